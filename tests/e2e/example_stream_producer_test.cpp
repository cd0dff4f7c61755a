// The example stream producer: frames from its worker thread reach a
// subscriber, with a start every 25 frames; while the core throttles video
// the frames are refused and the producer says so, and it resumes after.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_process.h"
#include "example_support.h"

namespace dvrtest {
namespace {

// Subscribed to category 0 for the producer's frame type 0x01000100, whose
// queued selector is 0x02000100.
const char kViewerConfig[] = "id=0x10000\nmask0=0x2000100\nwrite=1\nworker=1\n";
const char kStreamSource[] = "0x220001";

std::vector<std::string> Frames(const PluginRecord& viewer)
{
    std::vector<std::string> frames;
    for (const std::string& line : viewer.LinesStartingWith("write "))
        if (Field(line, "src") == kStreamSource)
            frames.push_back(line);
    return frames;
}

TEST(ExampleStreamProducer, SendsFramesWithAStartEvery25)
{
    InstallTree tree;
    AddExample(tree, "stream_producer");
    PluginRecord viewer(tree.AddPlugin("viewer.so", kViewerConfig));
    CoreProcess core(tree);
    ASSERT_TRUE(WaitUntil([&] { return Frames(viewer).size() >= 30; })) << core.PlainOutput();
    core.Signal(SIGTERM);
    ASSERT_EQ(core.WaitExit(), 0);  // the worker returned after Close

    std::vector<std::string> frames = Frames(viewer);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(Field(frames[i], "text"), "frame%20" + std::to_string(i) + "%00") << frames[i];
        EXPECT_EQ(Field(frames[i], "start"), i % 25 == 0 ? "1" : "0") << frames[i];
        EXPECT_EQ(Field(frames[i], "flags"), "0x1") << frames[i];
    }
}

#ifdef DVR_HAVE_TCMALLOC

// The index of the first frame whose number does not follow its
// predecessor's; 0 when there is none.
size_t FirstFrameAfterGap(const std::vector<std::string>& frames)
{
    for (size_t i = 1; i < frames.size(); ++i) {
        const std::string before = Field(frames[i - 1], "text"), text = Field(frames[i], "text");
        if (std::stoi(text.substr(text.find("%20") + 3)) != std::stoi(before.substr(before.find("%20") + 3)) + 1)
            return i;
    }
    return 0;
}

// As in the monitoring tests: a block past any memory limit, allocated and
// not touched. A 32-bit core runs with a limit of at most 2 GiB.
constexpr bool k32Bit = sizeof(void*) == 4;
const char* const kAllocPastLimit = k32Bit ? "alloc mb=1100; alloc mb=1100" : "alloc mb=3584";

TEST(ExampleStreamProducer, ReportsThrottlingAndResumesAfterIt)
{
    InstallTree tree;
    AddExample(tree, "stream_producer");
    std::string viewerPath = tree.AddPlugin("viewer.so", kViewerConfig);
    PluginRecord viewer(viewerPath);
    CoreOptions options;
    if (k32Bit)
        options.wrapper = {"setarch", "i686"};
    CoreProcess core(tree, options);
    ASSERT_TRUE(WaitUntil([&] { return !Frames(viewer).empty(); })) << core.PlainOutput();

    SendPluginCommand(viewerPath, kAllocPastLimit);
    ASSERT_TRUE(core.WaitForOutput("video throttled by the core, dropping frames")) << core.PlainOutput();
    SendPluginCommand(viewerPath, "free");
    ASSERT_TRUE(core.WaitForOutput("stream resumed after ")) << core.PlainOutput();
    // The refused frames leave a gap in the numbers; the first frame after it
    // starts the stream again.
    size_t resumed = 0;
    ASSERT_TRUE(WaitUntil([&] { return (resumed = FirstFrameAfterGap(Frames(viewer))) != 0; }));
    EXPECT_EQ(Field(Frames(viewer)[resumed], "start"), "1");
    core.Signal(SIGTERM);
    EXPECT_EQ(core.WaitExit(), 0);
}

#endif

}  // namespace
}  // namespace dvrtest
