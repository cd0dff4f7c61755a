// The parent simulator as plugin authors run it: commands on its standard
// input, the core's packets on its standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core_process.h"

namespace dvrtest {
namespace {

TEST(ParentSimulator, RunsTheCoreAndRelaysBothWays)
{
    InstallTree tree;
    std::string plugin = tree.AddPlugin("p.so", "id=0x30000\nworker=1\nworker_actions=parent len=5 fill=z\n");
    // The simulator reads its commands from a FIFO the test writes to.
    std::string fifo = tree.root + "/commands";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int commands = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(commands, 0);
    auto command = [&](const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(write(commands, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    CoreOptions options;
    options.wrapper = {"/bin/sh", "-c", "exec \"$@\" <" + fifo, "sh", DVR_PARENT_SIM, "-n", "korvad", "-V", "4.3.2.1"};
    CoreProcess core(tree, options);

    ASSERT_TRUE(WaitForStart(core));
    EXPECT_NE(tree.ReadWorkFile("plugins.xml").find("Filename=\"korvad\" Version=\"4.3.2.1\""), std::string::npos);
    ASSERT_TRUE(core.WaitForOutput("packet 5 bytes: 7a7a7a7a 7a |zzzzz|"));

    command("send 0x300000 100 5 hello%20world");
    ASSERT_TRUE(PluginRecord(plugin).WaitForLine("text=hello%20world"));
    EXPECT_EQ(PluginRecord(plugin).Count("code=4 argsize=16 argversion=1 len=27 target=0x300000 kind=100 extra=5 "), 1);

    command("raw 04000000 00000000 64000000 00000000");
    ASSERT_TRUE(core.WaitForOutput("bad ipc packet length"));

    command("stop");
    EXPECT_EQ(core.WaitExit(), 0);
    EXPECT_TRUE(core.WaitForOutput("link closed"));
    close(commands);
}

}  // namespace
}  // namespace dvrtest
