// Which inherited descriptors Initialize accepts as the ipc pipe: only a
// Unix sequenced-packet socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "recording_core.h"

namespace {

// One end of a socket pair of `type`; the other end is closed.
int SocketOf(int type)
{
    int ends[2];
    if (socketpair(AF_UNIX, type, 0, ends) != 0)
        return -1;
    close(ends[1]);
    return ends[0];
}

int PtySlave()
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return -1;
    close(master);
    return slave;
}

int ClosedDescriptor()
{
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

// Without root the core cannot give itself its capabilities and says so;
// that warning is no part of what this test looks at.
std::vector<std::string> WithoutCapsetWarning(std::vector<std::string> lines)
{
    if (geteuid() != 0)
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& line) { return line.rfind("50 capset failed: ", 0) == 0; }),
                    lines.end());
    return lines;
}

struct Outcome {
    bool accepted = false;
    int descriptor = -2;
    std::vector<std::string> lines;
    mode_t mask = 0;
};

// Initialize in a child of the test, so that the test, which made the
// socket pair, is the parent the core identifies; the outcome comes back as
// text through a pipe: "accepted descriptor mask", then one line each.
Outcome InitializeInChild(int fd)
{
    int results[2];
    if (pipe(results) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(results[0]);
        umask(022);  // Initialize must set its own
        std::string text;
        {
            dvrtest::RecordingCore core;
            const bool accepted = core.Initialize(fd);
            text = std::to_string(accepted) + " " + std::to_string(core.parentLink.Descriptor()) + " ";
            const mode_t mask = umask(0);
            text += std::to_string(mask) + "\n";
            for (const std::string& line : WithoutCapsetWarning(core.LevelsAndTexts()))
                text += line + "\n";
        }
        const bool written = write(results[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(written ? 0 : 1);
    }
    close(results[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(results[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(results[0]);
    int status = 0;
    waitpid(child, &status, 0);
    Outcome outcome;
    std::istringstream in(text);
    int accepted = 0;
    unsigned mask = 0;
    in >> accepted >> outcome.descriptor >> mask;
    outcome.accepted = accepted != 0;
    outcome.mask = static_cast<mode_t>(mask);
    in.ignore(1);
    for (std::string line; std::getline(in, line);)
        outcome.lines.push_back(line);
    return outcome;
}

TEST(IpcAttach, OnlyAUnixSequencedPacketSocketBecomesThePipe)
{
    struct Case {
        const char* what;
        std::function<int()> open;
        bool accepted;
        bool owned = true;  // the test closes it afterwards
    };
    const std::vector<Case> cases = {
        {"seqpacket socket", [] { return SocketOf(SOCK_SEQPACKET); }, true},
        {"stream socket", [] { return SocketOf(SOCK_STREAM); }, false},
        {"datagram socket", [] { return SocketOf(SOCK_DGRAM); }, false},
        {"file", [] { return open("/proc/self/status", O_RDONLY); }, false},
        {"terminal", PtySlave, false},
        {"closed descriptor", ClosedDescriptor, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = c.open();
        ASSERT_GE(fd, 0);
        const Outcome outcome = InitializeInChild(fd);
        EXPECT_EQ(outcome.accepted, c.accepted);
        EXPECT_EQ(outcome.descriptor, c.accepted ? fd : -1);
        EXPECT_EQ(outcome.lines, c.accepted ? std::vector<std::string>{}
                                            : std::vector<std::string>{"100 failed to open ipc pipe"});
        EXPECT_EQ(outcome.mask, 077u);
        if (c.owned)
            close(fd);
    }
}

}  // namespace
