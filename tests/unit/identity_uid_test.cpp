// The parent's user ID as read from its status text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "core/parent_user.h"

namespace {

TEST(ParentUser, FirstUidLineGivesItsFirstNumber)
{
    struct Case {
        const char* status;
        std::optional<uid_t> uid;  // none: the parent names no user and counts as unknown
    };
    const Case cases[] = {
        // The kernel's form: a tab after the colon, four tab-separated IDs.
        {"Name:\tkorvad\nUmask:\t0022\nUid:\t1000\t1001\t1002\t1003\nGid:\t5\t5\t5\t5\n", 1000},
        {"Uid: 42 0 0 0\n", 42},
        {"Uid:7", 7},                                    // the blank matches no white space too
        {"Uid:\t12\nUid:\t13\n", 12},                    // the first matching line counts
        {"Name:\tx\nUid:\tnone\nUid:\t99\n", 99},        // a line that does not match is skipped
        {"Name:\tx\nGid:\t5\n", std::nullopt},            // no Uid line
        {" Uid:\t5\n", std::nullopt},                     // the line must begin with it
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(UidFromStatusText(c.status), c.uid);
    }
}

// Who made the pipe decides: a pair that this process made itself has no
// parent at its other end, whatever the users; a descriptor that is no
// Unix socket is left to the pipe's own check.
TEST(ParentUser, APipeThatThisProcessMadeHasNoParentAtItsOtherEnd)
{
    int pair[2], plain[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    ASSERT_EQ(pipe(plain), 0);
    const ParentUser own = IdentifyParent(pair[0]);
    EXPECT_FALSE(own.uid.has_value());
    EXPECT_EQ(own.problem, "the ipc pipe's peer is process " + std::to_string(getpid()) + ", not the parent process " +
                               std::to_string(getppid()));
    for (int descriptor : {-1, plain[0]}) {
        const ParentUser parent = IdentifyParent(descriptor);
        EXPECT_TRUE(parent.uid.has_value()) << descriptor << ": " << parent.problem;
        EXPECT_EQ(parent.problem, "");
    }
    for (int fd : {pair[0], pair[1], plain[0], plain[1]})
        close(fd);
}

}  // namespace
