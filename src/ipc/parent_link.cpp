// The parent link's construction, the adoption of the inherited pipe, and the
// parent's identity, which other threads read under its own lock.
#include "ipc/parent_link.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <vector>

ParentLink::ParentLink(boost::asio::io_context& io, Handlers handlers)
    : io(io), handlers(std::move(handlers)), ipcPipe(io)
{
}

namespace {

// Only a Unix sequenced-packet socket can be the pipe: a file, a terminal
// or a stream socket has no packet boundaries to read the headers by.
bool IsUnixSeqPacketSocket(int descriptor)
{
    int domain = 0, type = 0;
    socklen_t size = sizeof domain;
    if (getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0)
        return false;
    size = sizeof type;
    if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0)
        return false;
    return domain == AF_UNIX && type == SOCK_SEQPACKET;
}

}  // namespace

bool ParentLink::Attach(int descriptor)
{
    // Inherited without close-on-exec; a program a plugin starts must not get
    // the parent's link, read its packets or keep it open after the core.
    if (fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0 || !IsUnixSeqPacketSocket(descriptor))
        return false;
    boost::system::error_code error;
    ipcPipe.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), descriptor, error);
    if (error)
        return false;
    ipcDescriptor.store(descriptor);
    return true;
}

void ParentLink::StoreIdentity(const char* payload, std::size_t length)
{
    std::vector<std::string> fields = SplitString(payload, length, '\0');
    std::lock_guard<std::mutex> lock(identityLock);
    parentFilename = fields[0];
    if (fields.size() >= 2)
        parentVersion = fields[1];
    identityStored = true;
    identityArrived.notify_one();
}

ParentLink::Identity ParentLink::ParentIdentity() const
{
    std::lock_guard<std::mutex> lock(identityLock);
    return {parentFilename, parentVersion};
}

// Ends on the identity or the stop, never on an unrelated wake-up.
bool ParentLink::WaitForParentIdentity(std::chrono::system_clock::time_point deadline,
                                       const std::atomic<bool>& stop)
{
    std::unique_lock<std::mutex> lock(identityLock);
    identityArrived.wait_until(lock, deadline, [&] { return identityStored || stop.load(); });
    return identityStored;
}

void ParentLink::WakeIdentityWait()
{
    // Taking the lock between the caller's store and the notify closes the
    // window in which the waiter has tested the flag but not yet started to
    // wait.
    { std::lock_guard<std::mutex> lock(identityLock); }
    identityArrived.notify_one();
}
