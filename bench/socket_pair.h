// Both ends of a Unix sequenced-packet socketpair, as the core inherits its
// link from the parent, closed when the benchmark is done. The core side is
// released to the core, which then closes it itself.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

struct SocketPair {
    SocketPair() { valid = socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == 0; }
    ~SocketPair()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    int TakeCoreEnd() { return std::exchange(fds[1], -1); }
    int parent() const { return fds[0]; }
    int fds[2] = {-1, -1};
    bool valid = false;
};
