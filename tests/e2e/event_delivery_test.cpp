// The event bus through the real core and real plugins: who receives queued
// and broadcast events, kept buffers and the handler mailbox, the tag rules,
// stream admission and the answers given at once.
#include <signal.h>

#include <gtest/gtest.h>

#include "core_process.h"
#include "event_support.h"
#include "monitor_support.h"

namespace dvrtest {
namespace {

TEST(EventDelivery, SelectorsPickTheRecipientsOfQueuedAndBroadcastEvents)
{
    InstallTree tree;
    std::string sender = tree.AddPlugin("sender.so", "id=0x10000\nworker=1\n");
    std::string queued = tree.AddPlugin("queued.so", std::string("id=0x20000\nwrite=1\nread=1\nmask6=") + kQueuedLogMask);
    std::string broadcast =
        tree.AddPlugin("broadcast.so", std::string("id=0x30000\nwrite=1\nread=1\nmask6=") + kBroadcastLogMask);
    std::string zero = tree.AddPlugin("zero.so", "id=0x40000\nwrite=1\nread=1\n");
    std::string unread = tree.AddPlugin("unread.so", std::string("id=0x50000\nmask6=") + kBroadcastLogMask);
    CoreProcess core(tree);
    ASSERT_TRUE(WaitForStart(core));
    PluginRecord sent(sender), queuedRecord(queued), broadcastRecord(broadcast);
    ASSERT_TRUE(broadcastRecord.WaitForLine("reader tid="));

    SendPluginCommand(sender, "log level=50 text=queued%20line;" + BroadcastCommand(5, "b"));
    ASSERT_EQ(WaitForResult(sent, "b"), "0");
    ASSERT_TRUE(queuedRecord.WaitForLine("text=queued%20line"));
    ASSERT_TRUE(broadcastRecord.WaitForLine("broadcast tid="));
    EXPECT_TRUE(core.WaitForOutput("queued line"));
    core.Signal(SIGTERM);
    ASSERT_EQ(core.WaitExit(), 0);

    // Queued: only the mask with bits 25 and 1 matches the log line.
    auto writes = LinesWith(queuedRecord, "write ", "text=queued%20line");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(Field(writes[0], "src"), "0x10000");
    EXPECT_EQ(Field(writes[0], "flags"), "0x40");
    EXPECT_EQ(Field(writes[0], "type"), "0x1000002");
    EXPECT_EQ(Field(writes[0], "level"), "50");
    EXPECT_EQ(Field(writes[0], "text"), "queued%20line%00");
    EXPECT_TRUE(LinesWith(PluginRecord(broadcast), "write ", "queued").empty());
    EXPECT_TRUE(LinesWith(PluginRecord(zero), "write ", "queued").empty());

    // Broadcast: only the read-enabled plugin with bits 23 and 1, on a thread
    // that is neither the sender's nor the plugin's reader.
    auto received = broadcastRecord.LinesStartingWith("broadcast ");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(Field(received[0], "tag"), "5");
    EXPECT_EQ(Field(received[0], "text"), "gg");
    const std::string handlerTid = Field(received[0], "tid");
    EXPECT_NE(handlerTid, Field(sent.LinesStartingWith("result label=b ").at(0), "tid"));
    EXPECT_NE(handlerTid, Field(broadcastRecord.LinesStartingWith("reader ").at(0), "tid"));
    EXPECT_TRUE(queuedRecord.LinesStartingWith("broadcast ").empty());
    EXPECT_TRUE(PluginRecord(zero).LinesStartingWith("broadcast ").empty());
    EXPECT_TRUE(PluginRecord(unread).LinesStartingWith("broadcast ").empty());
}

// The keeper holds every queued buffer until told to release it; the
// answerer replies to a broadcast with two tagged payloads, and the second
// must wait in the handler's mailbox until the first is released.
TEST(EventDelivery, KeptBufferLivesUntilReleaseWhichWakesTheWaitingHandler)
{
    InstallTree tree;
    std::string sender = tree.AddPlugin("sender.so", "id=0x10000\nworker=1\n");
    std::string keeper = tree.AddPlugin("keeper.so", "id=0x20000\nworker=1\nwrite=1\nmask3=0x10\nwrite_keep=1\n");
    std::string answerer = tree.AddPlugin(
        "answerer.so", std::string("id=0x30000\nread=1\nmask6=") + kBroadcastLogMask +
                           "\non_broadcast=event flags=0x8 type=0x10 tag=1 len=3 fill=a label=first;"
                           "event flags=0x8 type=0x10 tag=1 len=3 fill=b label=second\n");
    CoreProcess core(tree);
    ASSERT_TRUE(WaitForStart(core));
    PluginRecord keeperRecord(keeper), answers(answerer);
    ASSERT_TRUE(answers.WaitForLine("reader tid="));

    SendPluginCommand(sender, BroadcastCommand(9, "b"));
    ASSERT_TRUE(keeperRecord.WaitForLine("text=aaa"));
    // The query's result line is written before the release is sent.
    SendPluginCommand(keeper, "query label=releasing;release label=rel1");
    ASSERT_TRUE(keeperRecord.WaitForLine("text=bbb"));
    SendPluginCommand(keeper, "release label=rel2");
    ASSERT_EQ(WaitForResult(keeperRecord, "rel2"), "0");
    core.Signal(SIGTERM);
    ASSERT_EQ(core.WaitExit(), 0);

    EXPECT_EQ(ResultOf(answers, "first"), "0");
    EXPECT_EQ(ResultOf(answers, "second"), "0");
    const auto lines = keeperRecord.Lines();
    const int first = LineIndex(lines, "write ", "text=aaa");
    const int release = LineIndex(lines, "result label=releasing ");
    const int second = LineIndex(lines, "write ", "text=bbb");
    EXPECT_LT(first, release);
    EXPECT_LT(release, second) << "the second payload was queued before the first was released";
    // Both buffers were given back, so none is reported.
    EXPECT_EQ(core.CountOutput("leaked by plugin"), 0) << core.PlainOutput();
}

TEST(EventDelivery, BlockedTagsAndTaggedEventsOutsideHandlerThreadsAreRefused)
{
    InstallTree tree;
    std::string tagger = tree.AddPlugin(
        "tagger.so", std::string("id=0x20000\nworker=1\nread=1\nmask6=") + kBroadcastLogMask +
                         "\nreader_actions=event flags=0x8 type=0x10 tag=3 len=2 fill=r label=fromreader\n"
                         "on_broadcast=event flags=0x8 type=0x10 tag=7 len=2 fill=t label=tagged\n");
    std::string sink = tree.AddPlugin("sink.so", "id=0x30000\nwrite=1\nmask3=0x10\n");
    CoreProcess core(tree);
    ASSERT_TRUE(WaitForStart(core));
    PluginRecord record(tagger), sinkRecord(sink);

    EXPECT_EQ(WaitForResult(record, "fromreader"), "1");
    SendPluginCommand(tagger, "event flags=0x8 type=0x10 tag=3 len=2 fill=w label=fromworker");
    EXPECT_EQ(WaitForResult(record, "fromworker"), "1");
    // Tag 7 blocked: a handler thread's event with tag 7 is refused...
    SendPluginCommand(tagger, "blocktag tag=7;" + BroadcastCommand(8, "b8"));
    ASSERT_TRUE(record.WaitForLine("result label=tagged "));
    EXPECT_EQ(ResultOf(record, "tagged"), "1");
    // ...until a broadcast with tag 7 unblocks it.
    SendPluginCommand(tagger, BroadcastCommand(7, "b7"));
    ASSERT_TRUE(sinkRecord.WaitForLine("text=tt"));
    // The handler thread records its result after the event was queued: the
    // main loop may deliver it to the sink first.
    ASSERT_TRUE(WaitUntil([&] { return record.Count("result label=tagged ") == 2; }));
    EXPECT_EQ(ResultOf(record, "tagged"), "0");
    core.Signal(SIGTERM);
    ASSERT_EQ(core.WaitExit(), 0);

    auto writes = sinkRecord.LinesStartingWith("write ");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(Field(writes[0], "tag"), "7");
    EXPECT_EQ(record.Count("result label=tagged "), 2);
}

TEST(EventDelivery, StreamAdmissionCountsEventsSinceTheStart)
{
    InstallTree tree;
    std::string streamer = tree.AddPlugin("streamer.so", "id=0x20000\nworker=1\n");
    CoreProcess core(tree);
    ASSERT_TRUE(WaitForStart(core));
    PluginRecord record(streamer);
    const std::string stream = "event flags=0x1 type=0x1000000 src=0x900000 len=4 fill=s ";
    SendPluginCommand(streamer, stream + "label=early;" + stream + "start=1 label=start;" +
                                    "events count=768 flags=0x1 type=0x1000000 src=0x900000 len=4 label=run");
    ASSERT_TRUE(record.WaitForLine("result label=run "));
    EXPECT_EQ(ResultOf(record, "early"), "3");
    EXPECT_EQ(ResultOf(record, "start"), "0");
    EXPECT_EQ(Field(record.LinesStartingWith("result label=run ").at(0), "values"), "0*766,4,3");
    core.Signal(SIGTERM);
    EXPECT_EQ(core.WaitExit(), 0);
}

TEST(EventDelivery, AnswersGivenAtOnce)
{
    InstallTree tree;
    tree.WriteWorkFile("core.xml",
                       "<Core><Modules><Module><Plugin ID=\"2162688\" LogLevel=\"75\"/></Module></Modules></Core>");
    std::string plugin = tree.AddPlugin("asker.so", "id=0x20000\nworker=1\n");
    CoreProcess core(tree);
    ASSERT_TRUE(WaitForStart(core));
    PluginRecord record(plugin);
    SendPluginCommand(plugin,
                      "query src=0x210000 label=set;query src=0x220000 label=unset;"
                      "parent len=10 label=noparent;release label=unknown init=9");
    ASSERT_TRUE(record.WaitForLine("result label=unknown "));
    EXPECT_EQ(ResultOf(record, "set"), "75");
    EXPECT_EQ(ResultOf(record, "unset"), "-1");
    EXPECT_EQ(ResultOf(record, "noparent"), "1");  // no pipe: freed and refused
    EXPECT_EQ(ResultOf(record, "unknown"), "0");
    core.Signal(SIGTERM);
    EXPECT_EQ(core.WaitExit(), 0);
}

}  // namespace
}  // namespace dvrtest

namespace dvrtest {
namespace {

// The core's own configuration document (core.xml as sent) carries the
// Memory element; plugins.xml does not. With `file`, only the documents
// whose row for that plugin file shows `level` count.
int CoreDocuments(const PluginRecord& record, const std::string& file = "", const std::string& level = "")
{
    std::string pattern = "Memory%20ID";
    if (!file.empty())
        pattern += ".*Filename=\"" + file + "\"[^/]*LogLevel=\"" + level + "\"";
    return CountMatching(record, "ioctl ", pattern);
}

TEST(EventDelivery, ConfigurationDocumentsReachEveryOtherPluginAndSetLevels)
{
    InstallTree tree;
    std::string sender = tree.AddPlugin("sender.so", "id=0x20000\nworker=1\nwrite=1\n");
    std::string plain = tree.AddPlugin("plain.so", "id=0x30000\n");
    std::string watcher = tree.AddPlugin("watcher.so", "id=0x40000\nworker=1\nwrite=1\ntext_limit=4000\n");
    CoreProcess core(tree);
    ASSERT_TRUE(WaitForStart(core));
    PluginRecord senderRecord(sender), plainRecord(plain), watcherRecord(watcher);
    ASSERT_TRUE(WaitUntil([&] { return CoreDocuments(watcherRecord) == 1; }));

    const std::string plainTo50 =
        "<Zolt%20Delta=\"1\"><Modules><Module><Plugin%20ID=\"196608\"%20LogLevel=\"50\"/></Module></Modules></Zolt>";
    SendPluginCommand(sender, "doc label=d1 xml=" + plainTo50);
    ASSERT_TRUE(plainRecord.WaitForLine("Delta=\"1\""));
    const auto delivered = LinesWith(plainRecord, "ioctl ", "Delta=\"1\"");
    EXPECT_EQ(Field(delivered.at(0), "code"), "2");
    EXPECT_EQ(Field(delivered.at(0), "len"), "94");  // the text without a NUL
    // The change rewrites core.xml (on the writer thread) and sends it once more.
    ASSERT_TRUE(WaitUntil([&] { return CoreDocuments(watcherRecord, "plain.so", "50") == 1; }));
    EXPECT_TRUE(WaitUntil([&] {
        return std::regex_search(tree.ReadWorkFile("core.xml"), std::regex("Filename=\"plain.so\"[^/]*LogLevel=\"50\""));
    })) << tree.ReadWorkFile("core.xml");

    // The same document again changes nothing; the next one changes the
    // watcher's level. The document re-sent for that change comes after any
    // that the unchanged one would have caused.
    const std::string watcherTo25 =
        "<Zolt%20Delta=\"1\"><Modules><Module><Plugin%20ID=\"262144\"%20LogLevel=\"25\"/></Module></Modules></Zolt>";
    SendPluginCommand(sender, "doc label=d2 xml=" + plainTo50 + ";doc label=d3 xml=" + watcherTo25);
    ASSERT_TRUE(WaitUntil([&] { return CoreDocuments(watcherRecord, "watcher.so", "25") == 1; }));
    EXPECT_EQ(CoreDocuments(watcherRecord), 3) << "one at start, one per changing document";
    EXPECT_EQ(RunLabelled(watcher, "query label=own", "own"), "25");
    core.Signal(SIGTERM);
    ASSERT_EQ(core.WaitExit(), 0);

    EXPECT_EQ(LinesWith(plainRecord, "ioctl ", "Delta=\"1\"").size(), 3u);
    EXPECT_EQ(LinesWith(watcherRecord, "ioctl ", "Delta=\"1\"").size(), 3u);
    EXPECT_TRUE(LinesWith(senderRecord, "ioctl ", "Delta=\"1\"").empty());
    EXPECT_TRUE(LinesWith(senderRecord, "write ", "Delta").empty());  // flags 0x100 selects no category
    EXPECT_EQ(ResultOf(senderRecord, "d3"), "0");
}

// Flag words one bit away from the three that are compared whole take the
// ordinary paths: nothing is released, blocked or sent to the parent, and
// the sender's buffer stays the sender's (the sender frees it after the
// call; a core that took it over would free it twice).
TEST(EventDelivery, FlagsNextToTheWholeWordValuesAreOrdinaryEvents)
{
    InstallTree tree;
    const std::string sender = tree.AddPlugin("sender.so", "id=0x10000\nworker=1\n");
    // Category 0 with type 0 and category 3 with type 0x10 reach it.
    const std::string sink = tree.AddPlugin("sink.so", "id=0x30000\nwrite=1\nmask0=0\nmask3=0x10\n");
    CoreOptions options;
    options.withParent = true;
    CoreProcess core(tree, options);
    ASSERT_TRUE(WaitForStart(core));
    EXPECT_EQ(RunLabelled(sender,
                          "event flags=0x201 len=4 fill=r label=release1;"
                          "event flags=0x2001 len=4 fill=s label=parent1;"
                          "event flags=0x2100 type=0x1000010 len=8 fill=%3Cc%20/%3E label=parentconfig;"
                          "event flags=0x1000 len=4 fill=k label=blockfromplugin;"
                          "event src=0 flags=0x1001 len=4 fill=o label=blockbroadcast;"
                          "parent len=6 fill=m label=marker",
                          "marker"),
              "0");
    PluginRecord record(sender), sinkRecord(sink);
    for (const char* label : {"release1", "parent1", "parentconfig", "blockfromplugin", "blockbroadcast"})
        EXPECT_EQ(ResultOf(record, label), "0") << label;
    ASSERT_TRUE(sinkRecord.WaitForLine("text=ssss"));
    EXPECT_EQ(sinkRecord.Count("text=rrrr"), 1);
    EXPECT_EQ(sinkRecord.Count("text=ssss"), 1);
    EXPECT_TRUE(sinkRecord.WaitForLine("text=<c%20/><c%20"));
    EXPECT_EQ(sinkRecord.Count("text=kkkk"), 0) << "no category bit: nobody gets it";
    // Only the real send reached the parent.
    std::string packet;
    ASSERT_TRUE(core.ReceivePacket(packet));
    EXPECT_EQ(packet, "mmmmmm");
    ASSERT_TRUE(core.SendPacket(8));
    EXPECT_EQ(core.WaitExit(), 0);
    EXPECT_EQ(core.PlainOutput().find("Sanitizer"), std::string::npos);
}

}  // namespace
}  // namespace dvrtest
