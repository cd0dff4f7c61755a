// The example status watcher: one summary line per status document, the
// level changes of a re-sent core.xml, and its kept document given back.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "core_process.h"
#include "example_support.h"

namespace dvrtest {
namespace {

TEST(ExampleStatusWatcher, SummarizesEachStatusDocument)
{
    InstallTree tree;
    AddExample(tree, "status_watcher");
    std::string camera = tree.AddPlugin("camera.so", "id=0x10000\nworker=1\n");
    WriteFile(tree.pluginsDir + "/garbage.so", "not a library");
    tree.WriteWorkFile("product.xml", "<Zolt><Product Family=\"Testfam\" Version=\"4.3.2.1\"/></Zolt>");
    CoreOptions options;
    options.withParent = true;  // identity korvad 9.8.7.6
    CoreProcess core(tree, options);

    EXPECT_TRUE(core.WaitForOutput("plugins.xml: 2 loaded, 1 failed, load ")) << core.PlainOutput();
    EXPECT_TRUE(core.WaitForOutput(" ms, parent korvad 9.8.7.6\r\n")) << core.PlainOutput();
    EXPECT_TRUE(core.WaitForOutput("core.xml: Testfam 4.3.2.1, throttling on, 3 log sources\r\n"))
        << core.PlainOutput();
    EXPECT_TRUE(core.WaitForOutput("memory: video not throttled (as of ")) << core.PlainOutput();

    // A level change makes the core send core.xml again; the watcher compares
    // it with the one it kept.
    SendPluginCommand(camera,
                      "doc xml=<Zolt%20Delta=\"1\"><Modules><Module><Plugin%20ID=\"65536\"%20LogLevel=\"50\"/>"
                      "</Module></Modules></Zolt>");
    EXPECT_TRUE(core.WaitForOutput("core.xml: log level of source 65536 changed from -1 to 50\r\n"))
        << core.PlainOutput();
    EXPECT_EQ(core.CountOutput("core.xml: Testfam 4.3.2.1"), 2);

    core.Signal(SIGTERM);
    ASSERT_EQ(core.WaitExit(), 0);
    EXPECT_EQ(core.PlainOutput().find("leaked by plugin 00210000"), std::string::npos) << core.PlainOutput();
}

}  // namespace
}  // namespace dvrtest
