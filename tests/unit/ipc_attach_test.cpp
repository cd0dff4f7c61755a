// Which inherited descriptors Initialize accepts as the ipc pipe: only a
// Unix sequenced-packet socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "core/parent_user.h"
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

TEST(IpcAttach, OnlyAUnixSequencedPacketSocketBecomesThePipe)
{
    // Initialize takes on the parent's user; here both are the same.
    if (ParentUserId() != getuid())
        GTEST_SKIP() << "the test runner's parent runs as another user";
    mode_t savedMask = umask(022);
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
        {
            dvrtest::RecordingCore core;
            bool accepted = core.Initialize(fd);
            EXPECT_EQ(accepted, c.accepted);
            EXPECT_EQ(core.parentLink.Descriptor(), accepted ? fd : -1);
            EXPECT_EQ(WithoutCapsetWarning(core.LevelsAndTexts()), accepted ? std::vector<std::string>{}
                                           : std::vector<std::string>{"100 failed to open ipc pipe"});
        }
        // An accepted descriptor was closed with the core's socket.
        if (c.owned && !c.accepted)
            close(fd);
    }
    EXPECT_EQ(umask(savedMask), 077);
}

}  // namespace
