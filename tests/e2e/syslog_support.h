// A stand-in for the system logger: a datagram socket that the core finds
// as /dev/log in a private mount namespace.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cli_private_mounts.h"
#include "core_process.h"

namespace dvrtest {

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
inline std::vector<std::string> WithDevLog(const std::string& root, const std::string& socketPath)
{
    return InPrivateMounts("mkdir " + root + "/realdev\n"
                           "mount --rbind /dev " + root + "/realdev\n"
                           "mount -t tmpfs tmpfs /dev\n"
                           "for entry in " + root + "/realdev/*; do ln -s \"$entry\" /dev/; done\n"
                           "ln -s " + socketPath + " /dev/log");
}

inline bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace dvrtest
