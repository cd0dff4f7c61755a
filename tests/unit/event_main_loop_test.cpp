// The main loop: delivery by Write and by IOCTL code 2, the shared payload
// and its holders, the failure lines, and the return at the stop.
#include <tinyxml.h>

#include <cstring>
#include <thread>

#include "event_bus_fixture.h"

namespace eventtest {
namespace {

// Runs the core's main loop against fake plugins and checks what each of them was handed. A
// typical test registers fakes with their masks, queues events with Send, runs the loop between
// StartLoop and StopLoop, and then reads the recorded calls. An event reaches write-enabled
// plugins with matching masks through Write, while a configuration document goes through Ioctl to
// plugins other than its sender. Receivers share one payload buffer, and a plugin that keeps it
// has to release it under its own ID. The loop drains the queue before it returns, so the recorded
// calls are complete once StopLoop has succeeded.
constexpr uint32_t kLogType = kEventTypeLogText | kEventTypeBit24;

using MainLoop = EventBusTest;

// Type 0x10 has no bits in the top byte, so its queued selector is 0x10 too, and a plugin receives
// the event when its subscriptionMasks[3] contains 0x10. The payload includes the text's NUL.
_EventParmsIn CategoryEvent(uint32_t sourceId, const char* text)
{
    return MakeEvent(sourceId, kEventFlagCategory3, 0x10, text);
}

// The log line's type has bit 24 set, which the queued selector moves to bit 25. A mask written
// for the broadcast form, with bit 23 instead, must therefore stay silent here.
TEST_F(MainLoop, QueuedDeliveryMatchesThroughTheQueuedSelector)
{
    struct Case {
        uint32_t mask;
        bool writeEnabled, delivered;
    };
    const Case cases[] = {
        {0x02000002, true, true},   // bits 25 and 1
        {0x00800002, true, false},  // the broadcast form does not match
        {0, true, false},
        {0x02000002, false, false},  // not write-enabled
    };
    // The fakes get the IDs 0x10000 to 0x40000, so the sender 0x70000 used below is none of them.
    // Slot 6 is the category that kEventFlagLog selects.
    for (int fake = 0; fake < 4; ++fake)
        AddPlugin(fake, 0x10000 * (fake + 1), false, cases[fake].writeEnabled).info.subscriptionMasks[6] =
            cases[fake].mask;
    _EventParmsIn line = MakeEvent(0x70000, kEventFlagLog, kLogType, "to the log keepers");
    line.level = kLogInfo;
    ASSERT_EQ(Send(line), kEventOk);
    StartLoop();
    ASSERT_TRUE(StopLoop());
    for (int fake = 0; fake < 4; ++fake) {
        EXPECT_EQ(fakes.Calls(fake, Entry::Write).size(), cases[fake].delivered ? 1u : 0u) << "plugin " << fake;
        EXPECT_TRUE(fakes.Calls(fake, Entry::Ioctl).empty());
    }
}

// Fields are set to unusual values before sending, so that a field dropped or defaulted on the way
// from the queued record to the write record shows up.
TEST_F(MainLoop, WriteGetsTheQueuedRecordAndEveryPluginTheSameBuffer)
{
    for (int fake = 0; fake < 2; ++fake)
        AddPlugin(fake, 0x10000 * (fake + 1), false, true).info.subscriptionMasks[3] = 0x10;
    _EventParmsIn event = CategoryEvent(0x70000, "shared");
    event.tag = 0;
    event.level = -3;
    event.streamStart = 9;
    // This byte must come out at the same index of the write record's reserved59.
    event.reserved51[100] = 0x5A;
    ASSERT_EQ(Send(event), kEventOk);
    StartLoop();
    // Waiting for plugin 1 is enough to read plugin 0's call as well, because the loop writes to
    // plugin 0 first.
    ASSERT_TRUE(fakes.WaitForCalls(1, Entry::Write, 1));
    const Received first = fakes.Calls(0, Entry::Write).at(0);
    const Received second = fakes.Calls(1, Entry::Write).at(0);

    EXPECT_EQ(first.write.size, sizeof(_WriteParmsIn));
    EXPECT_EQ(first.write.version, 1u);
    EXPECT_EQ(first.write.reserved8, 0u);
    EXPECT_EQ(first.write.reserved12, 0u);
    for (uint8_t byte : first.write.reserved13)
        EXPECT_EQ(byte, 0u);
    // Length 7 is the six letters plus the NUL, which is part of the payload.
    EXPECT_EQ(first.text, std::string("shared", 7));
    EXPECT_EQ(first.write.sourceId, 0x70000u);
    EXPECT_EQ(first.write.flags, uint32_t(kEventFlagCategory3));
    EXPECT_EQ(first.write.type, 0x10u);
    EXPECT_EQ(first.write.level, -3);
    EXPECT_EQ(first.write.streamStart, 9);
    EXPECT_EQ(first.write.reserved59[100], 0x5A);
    EXPECT_EQ(first.writeReply.size, sizeof(_WriteParmsOut));
    EXPECT_EQ(first.writeReply.version, 1u);
    EXPECT_EQ(first.writeReply.keep, 0u);
    // Equal pointers, not just equal text: the payload is not copied for each plugin.
    EXPECT_EQ(first.write.data, second.write.data);
    EXPECT_NE(first.thread, std::this_thread::get_id());
}

// Plugin 0 answers its write with keep set and so stays a holder after the loop drops its own
// hold. Plugin 1 sees the same buffer but does not keep it, so its release must not count.
TEST_F(MainLoop, AKeptBufferLivesUntilItsHolderReleasesIt)
{
    AddPlugin(0, 0x10000, false, true).info.subscriptionMasks[3] = 0x10;
    AddPlugin(1, 0x20000, false, true).info.subscriptionMasks[3] = 0x10;
    fakes.behaviour[0].writeKeep = 1;
    ASSERT_EQ(Send(CategoryEvent(0x70000, "kept")), kEventOk);
    StartLoop();
    ASSERT_TRUE(StopLoop());
    void* kept = fakes.Calls(0, Entry::Write).at(0).write.data;
    // Still readable after the loop let go (a use after free shows under ASan).
    EXPECT_STREQ(static_cast<const char*>(kept), "kept");
    // The result is kEventOk for a non-holder too, so the return code does not tell whether
    // anything was released; the read after it does.
    EXPECT_EQ(SendRelease(kept, 0x20000), kEventOk);  // not a holder: nothing happens
    EXPECT_STREQ(static_cast<const char*>(kept), "kept");
    EXPECT_EQ(SendRelease(kept, 0x10000), kEventOk);
    EXPECT_TRUE(core.bufferHolders.TakeAll().empty());
}

// While a buffer is delivered only the loop's own holder is entered; a
// release naming the core's ID used to remove it, and the plugins after
// the releasing one were handed freed memory (shown under ASan).
TEST_F(MainLoop, AReleaseNamingTheCoreNeverFreesABufferInDelivery)
{
    AddPlugin(0, 0x10000, false, true).info.subscriptionMasks[3] = 0x10;
    AddPlugin(1, 0x20000, false, true).info.subscriptionMasks[3] = 0x10;
    fakes.behaviour[0].writeKeep = 1;
    // Starts at a value that fails the check below if the callback never runs.
    int releaseResult = -100;
    fakes.behaviour[0].onWrite = [&](const _WriteParmsIn& write) {
        // Joining inside the callback completes the release while plugin 0's write is still in
        // progress and before plugin 1 gets the buffer. It also means that a release must not wait
        // for anything the loop's thread holds during a write, or both threads would hang.
        std::thread([&] { releaseResult = SendRelease(write.data, kCoreSourceId); }).join();
    };
    ASSERT_EQ(Send(CategoryEvent(0x70000, "document")), kEventOk);
    StartLoop();
    ASSERT_TRUE(StopLoop());
    EXPECT_EQ(releaseResult, kEventOk);
    EXPECT_EQ(fakes.Calls(1, Entry::Write).at(0).text, std::string("document", 9));
    void* kept = fakes.Calls(0, Entry::Write).at(0).write.data;
    EXPECT_STREQ(static_cast<const char*>(kept), "document");
    EXPECT_EQ(SendRelease(kept, 0x10000), kEventOk);  // the plugin's own release frees it, once
    EXPECT_TRUE(core.bufferHolders.TakeAll().empty());
}

// Plugin 0 shows that masks and write-enabling do not matter for the Ioctl path, and plugin 2 that
// a matching mask does not add a second delivery through Write. Plugin 1 is the sender and is left
// out of the Ioctl round.
TEST_F(MainLoop, ConfigurationDocumentReachesEveryOtherPluginThroughIoctl)
{
    const uint32_t sender = 0x20000;
    AddPlugin(0, 0x10000, false, false);  // neither matching nor write-enabled
    AddPlugin(1, sender, false, true).info.subscriptionMasks[2] = 0x10;
    AddPlugin(2, 0x30000, false, true).info.subscriptionMasks[2] = 0x10;
    const char xml[] = "<Core/>";
    // The status flag gives the document a category as well, slot 2, which is what lets the
    // sender's mask match it.
    _EventParmsIn document = MakeEvent(sender, kEventFlagConfig | kEventFlagStatus, kEventTypeXml, xml);
    // The array has 8 bytes with its NUL, so 7 are sent, and the receivers must see exactly those
    // 7 characters.
    document.dataLength = sizeof(xml) - 1;
    ASSERT_EQ(Send(document), kEventOk);
    StartLoop();
    ASSERT_TRUE(StopLoop());

    for (int fake : {0, 2}) {
        auto calls = fakes.Calls(fake, Entry::Ioctl);
        ASSERT_EQ(calls.size(), 1u) << "plugin " << fake;
        const Received& call = calls[0];
        EXPECT_EQ(call.ioctl.size, sizeof(_IoctlParmsIn));
        EXPECT_EQ(call.ioctl.version, 1u);
        EXPECT_EQ(call.ioctl.code, uint32_t(kIoctlUpdateConfig));
        EXPECT_EQ(call.ioctl.argSize, 16u);
        EXPECT_EQ(call.ioctl.argVersion, 1u);
        EXPECT_EQ(call.text, "<Core/>");
        EXPECT_EQ(call.ioctlReply.code, uint32_t(kIoctlUpdateConfig));
        EXPECT_EQ(call.ioctlReply.replySize, 8u);
        EXPECT_EQ(call.ioctlReply.replyVersion, 1u);
        EXPECT_TRUE(fakes.Calls(fake, Entry::Write).empty());
    }
    // The sender gets it only by its masks, through Write.
    EXPECT_TRUE(fakes.Calls(1, Entry::Ioctl).empty());
    EXPECT_EQ(fakes.Calls(1, Entry::Write).size(), 1u);
}

// The keep answer works for Ioctl as it does for Write: the buffer outlives the loop until the
// plugin releases it. The core is the source here, so plugin 0 is not skipped as the sender.
TEST_F(MainLoop, AConfigurationKeptThroughIoctlIsReleasedLater)
{
    AddPlugin(0, 0x10000, false, false);
    fakes.behaviour[0].ioctlKeep = 1;
    ASSERT_EQ(Send(MakeEvent(kCoreSourceId, kEventFlagConfig, kEventTypeXml, "<Core/>")), kEventOk);
    StartLoop();
    ASSERT_TRUE(StopLoop());
    void* kept = fakes.Calls(0, Entry::Ioctl).at(0).ioctl.data;
    EXPECT_STREQ(static_cast<const char*>(kept), "<Core/>");
    EXPECT_EQ(SendRelease(kept, 0x10000), kEventOk);
}

// One fake fails by return value and the other way by error code, so the two log lines show that
// both numbers are reported separately. Plugin 1 comes after the failing plugin and must still get
// both events.
TEST_F(MainLoop, FailedDeliveriesAreLoggedAtDebugAndChangeNothingElse)
{
    AddPlugin(0, 0x10000, false, true).info.subscriptionMasks[3] = 0x10;
    AddPlugin(1, 0x20000, false, true).info.subscriptionMasks[3] = 0x10;
    fakes.behaviour[0].writeReturn = 5;
    fakes.behaviour[0].ioctlError = 7;
    ASSERT_EQ(Send(CategoryEvent(0x70000, "one")), kEventOk);
    ASSERT_EQ(Send(MakeEvent(kCoreSourceId, kEventFlagConfig, kEventTypeXml, "<Core/>")), kEventOk);
    StartLoop();
    ASSERT_TRUE(StopLoop());
    EXPECT_TRUE(core.HasLine(kCoreSourceId, kLogDebug, "plugin fake0.so write returned 5 error 0"));
    EXPECT_TRUE(core.HasLine(kCoreSourceId, kLogDebug, "plugin fake0.so update config returned 0 error 7"));
    // Only "one" arrives here; the document has no category 3 flag and comes through Ioctl.
    EXPECT_EQ(fakes.Calls(1, Entry::Write).size(), 1u);
    EXPECT_EQ(fakes.Calls(1, Entry::Ioctl).size(), 1u);
}

TEST_F(MainLoop, ReturnsOnlyOnceTheQueueIsEmpty)
{
    AddPlugin(0, 0x10000, false, true).info.subscriptionMasks[3] = 0x10;
    for (const char* text : {"first", "second", "third"})
        ASSERT_EQ(Send(CategoryEvent(0x70000, text)), kEventOk);
    // The stop has to come after the sends, since events are refused once it is requested. The
    // loop then starts with the stop already set and must still deliver all three, in order.
    core.RequestStop();
    StartLoop();
    ASSERT_TRUE(StopLoop());
    auto calls = fakes.Calls(0, Entry::Write);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].text, std::string("first", 6));
    EXPECT_EQ(calls[2].text, std::string("third", 6));
    EXPECT_TRUE(QueuedEvents().empty());
}

TEST_F(MainLoop, StopRequestedWhileWaitingEndsTheLoop)
{
    AddPlugin(0, 0x10000, false, true).info.subscriptionMasks[3] = 0x10;
    StartLoop();
    ASSERT_EQ(Send(CategoryEvent(0x70000, "wake")), kEventOk);
    // Once this write is seen, the loop is known to be running and has no other event to deliver,
    // so the stop has to end its wait for the next one.
    ASSERT_TRUE(fakes.WaitForCalls(0, Entry::Write, 1));
    ASSERT_TRUE(StopLoop());
}

// Producers that race the stop: every event they were told was accepted is
// delivered, and every other copy is freed (a leak shows under ASan).
TEST_F(MainLoop, EventsRacingTheStopAreEitherDeliveredOrRefused)
{
    AddPlugin(0, 0x10000, false, true).info.subscriptionMasks[3] = 0x10;
    StartLoop();
    std::atomic<int> accepted{0};
    std::vector<std::thread> producers;
    for (int producer = 0; producer < 4; ++producer) {
        producers.emplace_back([&] {
            for (int event = 0; event < 500; ++event)
                accepted += Send(CategoryEvent(0x70000, "race")) == kEventOk;
        });
    }
    // Requested while the producers may still be sending, so some sends can land before the stop
    // and others after it.
    core.RequestStop();
    // The count is final only after the joins, so they must come before it is compared with the
    // deliveries.
    for (auto& producer : producers)
        producer.join();
    ASSERT_TRUE(StopLoop());
    EXPECT_EQ(fakes.Calls(0, Entry::Write).size(), size_t(accepted.load()));
    EXPECT_TRUE(QueuedEvents().empty());
}

// The loop is not started, so the events stay in the queue, where QueuedEvents can look at them
// repeatedly without removing them.
TEST_F(MainLoop, SendDocumentQueuesTheCompactTextWithoutItsNul)
{
    TiXmlDocument document;
    document.Parse("<Core Version=\"1\">\n  <Modules>\n    <Module/>\n  </Modules>\n</Core>\n");
    core.SendDocument(document, kEventFlagConfig);
    auto queued = QueuedEvents();
    ASSERT_EQ(queued.size(), 1u);
    const _EventParmsIn& event = queued[0];
    // Line breaks and indentation between the elements are gone, and TinyXML prints an empty
    // element with a space before the slash.
    const std::string compact = "<Core Version=\"1\"><Modules><Module /></Modules></Core>";
    EXPECT_EQ(std::string(static_cast<const char*>(event.data), event.dataLength), compact);
    EXPECT_EQ(event.size, sizeof(_EventParmsIn));
    EXPECT_EQ(event.version, 1u);
    EXPECT_EQ(event.sourceId, kCoreSourceId);
    EXPECT_EQ(event.flags, uint32_t(kEventFlagConfig));
    EXPECT_EQ(event.type, 0x01000010u);
    EXPECT_EQ(event.tag, 0u);

    core.SendDocument(document, kEventFlagStatus);
    EXPECT_EQ(QueuedEvents().at(1).flags, uint32_t(kEventFlagStatus));
    core.RequestStop();
    core.SendDocument(document, kEventFlagStatus);  // refused while stopping
    // SendDocument gives no result here, so the refusal shows only in the queue staying at two
    // events.
    EXPECT_EQ(QueuedEvents().size(), 2u);
}

}  // namespace
}  // namespace eventtest
