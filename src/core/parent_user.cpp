// The parent's user ID, read from "/proc/<ppid>/status", and the checks that
// the process read is the core's parent.
#include "core/parent_user.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

std::optional<uid_t> UidFromStatusText(const std::string& status)
{
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned int uid = 0;
        if (std::sscanf(line.c_str(), "Uid: %u", &uid) == 1)
            return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

namespace {

bool ReadStatus(pid_t pid, std::string& status)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    if (!file)
        return false;
    status.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

bool IsUnixSocket(int descriptor)
{
    int domain = 0;
    socklen_t size = sizeof domain;
    return getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
}

// The process at the other end of the pipe as the kernel recorded it when
// the pair was made or the socket connected; 0 when the peer is in no
// process ID namespace the core can see, or there is none.
pid_t PeerProcess(int descriptor)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.pid : 0;
}

ParentUser Unknown(const std::string& problem) { return {std::nullopt, problem}; }

}  // namespace

ParentUser IdentifyParent(int descriptor)
{
    const pid_t parent = getppid();
    const std::string name = "process " + std::to_string(parent);
    std::string status;
    if (!ReadStatus(parent, status))
        return Unknown("the status of " + name + " cannot be read");
    const std::optional<uid_t> uid = UidFromStatusText(status);
    if (!uid)
        return Unknown("the status of " + name + " names no user");
    if (getppid() != parent)
        return Unknown(name + " ended while its status was read");
    if (descriptor != -1 && IsUnixSocket(descriptor)) {
        const pid_t peer = PeerProcess(descriptor);
        if (peer != parent)
            return Unknown("the ipc pipe's peer is process " + std::to_string(peer) + ", not the parent " + name);
    }
    return {uid, ""};
}
