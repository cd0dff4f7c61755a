// Console log lines as they appear on a terminal, and their absence when
// standard output is not one.
#include <signal.h>

#include <ctime>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "cli_private_mounts.h"
#include "core_process.h"
#include "syslog_support.h"

namespace dvrtest {
namespace {

const std::string kEsc = "\x1b";

// A console message as a regular expression that matches it alone.
std::string Literally(const std::string& text) { return std::regex_replace(text, std::regex("\\."), "\\."); }

int UtcSecondOfDay()
{
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    return utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
}

// Seconds from `from` forward to `to` on a 24-hour clock.
int SecondsBetween(int from, int to) { return ((to - from) % 86400 + 86400) % 86400; }

TEST(ConsoleLog, CoreLinesAreColouredWithUtcTime)
{
    InstallTree tree;
    CoreOptions options;
    // A local time far from UTC: a line stamped in local time shows.
    options.env = {"TZ=XYZ-5:30"};
    int before = UtcSecondOfDay();
    CoreProcess core(tree, options);
    ASSERT_TRUE(WaitForStart(core));
    int after = UtcSecondOfDay();

    std::smatch match;
    std::string output = core.Output();
    const std::regex started(kEsc + "\\[32m(\\d\\d):(\\d\\d):(\\d\\d)" + kEsc + "\\[36m core  " + kEsc +
                             "\\[0m " + Literally(kStartedLine) + "\r\n");
    ASSERT_TRUE(std::regex_search(output, match, started)) << output;
    int stamped = std::stoi(match[1]) * 3600 + std::stoi(match[2]) * 60 + std::stoi(match[3]);
    EXPECT_LE(SecondsBetween(before, stamped), SecondsBetween(before, after));

    core.Signal(SIGTERM);
    ASSERT_EQ(core.WaitExit(), 0);
    const std::regex stopping(kEsc + "\\[32m\\d\\d:\\d\\d:\\d\\d" + kEsc + "\\[36m core  " + kEsc +
                              "\\[0m " + Literally(kStoppingLine) + "\r\n");
    output = core.Output();
    EXPECT_TRUE(std::regex_search(output, stopping)) << output;
}

TEST(ConsoleLog, PluginLinesShowTheirSourceAndLevel)
{
    InstallTree tree;
    // The event carries 12 bytes of text and no NUL: exactly those 12 print.
    // Source 0x990000 has no name.
    std::string plugin = tree.AddPlugin(
        "Recorder_Main.so",
        "id=0x10000\n"
        "on_open=log level=50 text=disk%20slow;log level=150 text=odd%20level;"
        "event src=0x990000 flags=0x40 type=0x1000002 len=12 fill=x;log level=75 text=done\n");
    CoreProcess core(tree);
    ASSERT_TRUE(core.WaitForOutput("done\r\n"));
    std::string output = core.Output();
    const std::string time = "\\d\\d:\\d\\d:\\d\\d";
    const std::string lines[] = {
        kEsc + "\\[33m" + time + kEsc + "\\[36m record" + kEsc + "\\[0m disk slow\r\n",
        "\n" + time + " record odd level\r\n",
        kEsc + "\\[35m" + time + kEsc + "\\[36m \\?     " + kEsc + "\\[0m x{12}\r\n",
        kEsc + "\\[31m" + time + kEsc + "\\[36m record" + kEsc + "\\[0m done\r\n",
    };
    for (const std::string& line : lines)
        EXPECT_TRUE(std::regex_search(output, std::regex(line))) << line << "\nin\n" << output;
    core.Signal(SIGTERM);
    EXPECT_EQ(core.WaitExit(), 0);
}

TEST(ConsoleLog, NothingIsPrintedWhenStdoutIsNoTerminal)
{
    InstallTree tree;
    std::string plugin = tree.AddPlugin("chatty.so", "id=0x10000\non_open=log level=50 text=opened\n");
    PluginRecord record(plugin);
    CoreOptions options;
    options.usePty = false;
    CoreProcess core(tree, options);
    ASSERT_TRUE(record.WaitForLine("open tid="));
    core.Signal(SIGTERM);
    ASSERT_EQ(core.WaitExit(), 0);
    ASSERT_EQ(record.LinesStartingWith("unload ").size(), 1u);
    EXPECT_EQ(core.Output(), "");
}

// A camera name with a line break and terminal controls: the console shows
// one line with them made visible, so nothing can forge a line or set the
// terminal's title; a subscriber's Write still gets the bytes as sent.
TEST(ConsoleLog, ControlCharactersAreEscapedButSubscribersGetTheBytes)
{
    // "cam\n09:00:00 core   successfully started" + OSC title + clear screen + bell.
    const std::string sent = "cam%0A09:00:00%20core%20%20%20successfully%20started%1B]0%3Bowned%07%1B[2Jbell%07";
    const std::string shown = "cam\\n09:00:00 core   successfully started\\x1B]0;owned\\x07\\x1B[2Jbell\\x07";
    InstallTree tree;
    tree.AddPlugin("camera.so", "id=0x10000\non_open=log level=50 text=" + sent + "\n");
    const std::string subscriber = tree.AddPlugin("subscriber.so", "id=0x20000\nwrite=1\nmask6=0x2000002\n");
    CoreProcess core(tree);
    ASSERT_TRUE(WaitForStart(core));
    const PluginRecord record(subscriber);
    // The record shows the bytes as the test plugin writes them: ';' as it is.
    const std::string received = "cam%0A09:00:00%20core%20%20%20successfully%20started%1B]0;owned%07%1B[2Jbell%07%00";
    ASSERT_TRUE(record.WaitForLine("text=" + received)) << "the subscriber's Write got other bytes";
    core.Signal(SIGTERM);
    ASSERT_EQ(core.WaitExit(), 0);

    const std::string output = core.Output();
    const std::string line = kEsc + "[36m camera" + kEsc + "[0m " + shown + "\r\n";
    EXPECT_NE(output.find(line), std::string::npos) << output;
    EXPECT_EQ(output.find('\a'), std::string::npos) << output;
    EXPECT_EQ(output.find(kEsc + "]"), std::string::npos) << output;
    for (const std::string& printed : {std::string("\n09:00:00"), std::string("\r09:00:00")})
        EXPECT_EQ(output.find(printed), std::string::npos) << output;
}

// Text a terminal reading UTF-8 (or 8 bits) would obey, in the two places
// nobody but an attacker controls: a plugin's file name, shown in the name
// column, and a camera name the parent sends, which a plugin logs as a
// critical line. C1 controls (CSI erases lines, OSC sets the title), a
// right-to-left override and a raw CSI byte all arrive escaped, on the
// console and in syslog alike, and the well-formed UTF-8 around them stays.
TEST(ConsoleLog, NamesAndTheParentsTextCannotDriveTheTerminal)
{
    const std::string sent = std::string("cam\xC2\x9B") + "2K\xC2\x9D" + "0;t\a\xE2\x80\xAE" + "evil\x9B" + "2J S\xC3\xBC" + "d";
    const std::string shown = "cam\\xC2\\x9B2K\\xC2\\x9D0;t\\x07\\xE2\\x80\\xAEevil\\x9B2J S\xC3\xBC" "d";
    InstallTree tree;
    tree.AddPlugin("\x1B[8m.so", "id=0x10000\non_open=log level=50 text=after-the-name\n");
    tree.AddPlugin("camera.so", "id=0x20000\non_ipc=log level=100 packet=1\n");
    const std::string why = PrivateMountsUnavailable();
    std::unique_ptr<FakeSyslog> logger;
    CoreOptions options;
    options.withParent = true;
    if (why.empty()) {
        logger = std::make_unique<FakeSyslog>(tree.root + "/log.sock");
        options.wrapper = WithDevLog(tree.root, tree.root + "/log.sock");
    }
    CoreProcess core(tree, options);
    ASSERT_TRUE(core.SendPacket(7, std::string("korvad") + '\0' + "2.0"));
    ASSERT_TRUE(WaitForStart(core));
    ASSERT_TRUE(core.SendPacket(100, sent, 0x200000));
    ASSERT_TRUE(core.WaitForOutput("S\xC3\xBC" "d\r\n")) << core.PlainOutput();
    ASSERT_TRUE(core.SendPacket(8));
    ASSERT_EQ(core.WaitExit(), 0);

    const std::string output = core.Output();
    EXPECT_NE(output.find(kEsc + "[36m \\x1B[8" + kEsc + "[0m after-the-name\r\n"), std::string::npos) << output;
    EXPECT_NE(output.find(kEsc + "[36m camera" + kEsc + "[0m " + shown + "\r\n"), std::string::npos) << output;
    for (const std::string& raw : {kEsc + "[8m", std::string("\a"), std::string("\x9B"), std::string("\xE2\x80\xAE")})
        EXPECT_EQ(output.find(raw), std::string::npos) << ::testing::PrintToString(raw) << "\n" << output;
    if (!logger) {
        std::cout << "[ NOTE     ] syslog not checked: " << why << "\n";
        return;
    }
    bool inSyslog = false;
    for (const std::string& message : logger->Messages(500ms))
        inSyslog |= EndsWith(message, ": " + shown);
    EXPECT_TRUE(inSyslog) << shown;
}

}  // namespace
}  // namespace dvrtest
