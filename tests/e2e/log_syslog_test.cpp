// Critical lines go to syslog, whether or not the console is a terminal.
// The core runs in a private mount namespace whose /dev/log is the test's
// own socket.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_private_mounts.h"
#include "core_process.h"

namespace dvrtest {
namespace {

// A datagram socket standing in for the system logger.
class FakeSyslog {
public:
    explicit FakeSyslog(const std::string& path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof address.sun_path)
            throw std::runtime_error("cannot create a socket at " + path);
        path.copy(address.sun_path, path.size());
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + path);
    }
    ~FakeSyslog()
    {
        close(fd_);
        unlink(path_.c_str());
    }

    // Every message that arrives within `quiet` of the previous one.
    std::vector<std::string> Messages(Millis quiet)
    {
        std::vector<std::string> messages;
        pollfd ready{fd_, POLLIN, 0};
        while (poll(&ready, 1, static_cast<int>(quiet.count())) == 1) {
            char buffer[2048];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0)
                break;
            messages.emplace_back(buffer, static_cast<size_t>(n));
        }
        return messages;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Gives the core a /dev of its own: the real entries as links into a copy
// of the real /dev, and "log" leading to `socketPath`.
std::vector<std::string> WithDevLog(const std::string& root, const std::string& socketPath)
{
    return InPrivateMounts("mkdir " + root + "/realdev\n"
                           "mount --rbind /dev " + root + "/realdev\n"
                           "mount -t tmpfs tmpfs /dev\n"
                           "for entry in " + root + "/realdev/*; do ln -s \"$entry\" /dev/; done\n"
                           "ln -s " + socketPath + " /dev/log");
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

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
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (messages.size() < 2 && std::chrono::steady_clock::now() < deadline)
        for (const std::string& m : logger.Messages(100ms))
            messages.push_back(m);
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
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (messages.empty() && std::chrono::steady_clock::now() < deadline)
        messages = logger.Messages(100ms);
    core.Signal(SIGTERM);
    ASSERT_EQ(core.WaitExit(), 0) << core.Output();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(EndsWith(messages[0], ": cam\\nforged\\x1B[2J\\x07\\x7F\tend")) << messages[0];
}

}  // namespace
}  // namespace dvrtest
