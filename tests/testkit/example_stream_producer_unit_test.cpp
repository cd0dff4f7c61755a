// The example stream producer under the test kit: frames from its worker
// thread, and its handling of each refusal the core can answer.
#include "kit_support.h"

namespace dvrtest {
namespace {

constexpr uint32_t kStreamId = 0x00220001;
constexpr int kWaitMs = 5000;

const DvrKitEvent* NextFrame(DvrKit* kit) { return DvrKitNextEvent(kit, kEventFlagStream, kEventTypeBit24, kWaitMs); }

TEST(StreamProducerUnit, SendsStartedFramesFromItsWorkerThread)
{
    Kit kit = HostedKit(ExamplePlugin("stream_producer"));
    const DvrKitEvent* frame = NextFrame(kit.get());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->sourceId, kStreamId);
    EXPECT_EQ(frame->streamStart, 1);
    EXPECT_EQ(frame->result, kEventOk);
    EXPECT_EQ(frame->thread, kDvrKitWorkerThread);
    EXPECT_STREQ(static_cast<const char*>(frame->data), "frame 0");
    frame = NextFrame(kit.get());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->streamStart, 0);
    EXPECT_EQ(frame->result, kEventOk);
    // Close ends the worker, which Unload waits for.
    EXPECT_EQ(DvrKitClose(kit.get()), 0);
    EXPECT_EQ(DvrKitUnload(kit.get()), 0);
}

TEST(StreamProducerUnit, ReportsThrottlingAndResumes)
{
    Kit kit = HostedKit(ExamplePlugin("stream_producer"));
    ASSERT_NE(NextFrame(kit.get()), nullptr);
    DvrKitSetThrottled(kit.get(), 1);
    EXPECT_NE(NextLogLine(kit.get(), "^video throttled by the core, dropping frames$"), "");
    const DvrKitEvent* refused = NextFrame(kit.get());
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->result, kEventThrottled);
    EXPECT_EQ(refused->streamStart, 1) << "a refusal closed the stream";
    DvrKitSetThrottled(kit.get(), 0);
    EXPECT_NE(NextLogLine(kit.get(), "^stream resumed after [1-9][0-9]* frames dropped while throttled$"), "");
}

// Every other refusal also closed the stream: the next frame starts it.
TEST(StreamProducerUnit, StartsTheStreamAgainAfterARefusal)
{
    for (int result : {kEventStreamExpired, kEventNoMemory, kEventStreamNotStarted}) {
        Kit kit = HostedKit(ExamplePlugin("stream_producer"));
        const DvrKitEvent* frame = NextFrame(kit.get());
        ASSERT_NE(frame, nullptr);
        DvrKitSetResult(kit.get(), kDvrKitStream, result);
        while ((frame = NextFrame(kit.get())) != nullptr && frame->result != result) {
        }
        ASSERT_NE(frame, nullptr) << result;
        DvrKitSetResult(kit.get(), kDvrKitStream, DVR_KIT_AS_CORE);
        while ((frame = NextFrame(kit.get())) != nullptr && frame->result == result) {
        }
        ASSERT_NE(frame, nullptr) << result;
        EXPECT_EQ(frame->streamStart, 1) << result;
        EXPECT_EQ(frame->result, kEventOk) << result;
    }
}

// A refusal with 1 means that the core is stopping: the producer stops.
TEST(StreamProducerUnit, StopsProducingWhenRefused)
{
    Kit kit = HostedKit(ExamplePlugin("stream_producer"));
    ASSERT_NE(NextFrame(kit.get()), nullptr);
    DvrKitSetResult(kit.get(), kDvrKitStream, kEventRefused);
    const DvrKitEvent* frame;
    while ((frame = NextFrame(kit.get())) != nullptr && frame->result != kEventRefused) {
    }
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(DvrKitNextEvent(kit.get(), kEventFlagStream, kEventTypeBit24, 400), nullptr);
}

}  // namespace
}  // namespace dvrtest
