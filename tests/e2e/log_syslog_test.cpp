// Critical lines go to syslog, whether or not the console is a terminal.
// The core runs in a private mount namespace whose /dev/log is the test's
// own socket.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_private_mounts.h"
#include "core_process.h"
#include "syslog_support.h"

namespace dvrtest {
namespace {

TEST(SyslogLog, CriticalLinesAloneReachSyslog)
{
    std::string why = PrivateMountsUnavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    InstallTree tree;
    FakeSyslog logger(tree.root + "/log.sock");
    // The plugin logs an error line and a critical one, then fails its Load,
    // which the core reports at the critical level itself.
    tree.AddPlugin("failing.so",
                   "id=0x10000\nload_return=1\nload_error=7\n"
                   "on_load=log level=75 text=error%20line;log level=100 text=disk%20failing\n");
    CoreOptions options;
    options.usePty = false;  // syslog does not depend on the terminal
    options.wrapper = WithDevLog(tree.root, tree.root + "/log.sock");
    CoreProcess core(tree, options);

    std::vector<std::string> messages;
    WaitUntil(
        [&] {
            for (const std::string& m : logger.Messages(100ms))
                messages.push_back(m);
            return messages.size() >= 2;
        },
        15s, 0ms);
    ASSERT_EQ(messages.size(), 2u) << core.Output();
    core.Signal(SIGTERM);
    ASSERT_EQ(core.WaitExit(), 0) << core.Output();
    for (const std::string& m : logger.Messages(200ms))
        messages.push_back(m);

    // "<10>": the user facility at the critical priority.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rfind("<10>", 0), 0u) << messages[0];
    EXPECT_TRUE(EndsWith(messages[0], ": disk failing")) << messages[0];
    EXPECT_EQ(messages[1].rfind("<10>", 0), 0u) << messages[1];
    EXPECT_TRUE(EndsWith(messages[1], ": plugin failing.so load returned 1 error 7")) << messages[1];
    EXPECT_EQ(core.Output(), "");
}

// Control characters cannot split a syslog message or reach the terminal
// of whoever reads the log: they arrive escaped.
TEST(SyslogLog, ControlCharactersArriveEscaped)
{
    std::string why = PrivateMountsUnavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    InstallTree tree;
    FakeSyslog logger(tree.root + "/log.sock");
    tree.AddPlugin("camera.so", "id=0x10000\non_load=log level=100 text=cam%0Aforged%1B[2J%07%7F%09end\n");
    CoreOptions options;
    options.usePty = false;
    options.wrapper = WithDevLog(tree.root, tree.root + "/log.sock");
    CoreProcess core(tree, options);

    std::vector<std::string> messages;
    WaitUntil([&] { return !(messages = logger.Messages(100ms)).empty(); }, 15s, 0ms);
    core.Signal(SIGTERM);
    ASSERT_EQ(core.WaitExit(), 0) << core.Output();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(EndsWith(messages[0], ": cam\\nforged\\x1B[2J\\x07\\x7F\tend")) << messages[0];
}

}  // namespace
}  // namespace dvrtest
