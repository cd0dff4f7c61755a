// The receiving half of the parent link: one receive outstanding on the ipc
// pipe, packets cut out of the receive buffer and acted on, and the rest
// handed to the owner's relay. Everything here runs on the I/O thread, except
// the first StartIpcRead (see ipc/parent_link.h).
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/buffer.hpp>

#include "process/io_thread_check.h"
#include "ipc/packet.h"
#include "ipc/parent_link.h"
#include "log/core_log.h"

void ParentLink::StartIpcRead()
{
    // rxCount is always below the buffer size here: a full buffer holds at
    // least one whole packet, which the previous pass has handled.
    ipcPipe.async_receive(boost::asio::buffer(rxBuffer + rxCount, kIpcBufferSize - rxCount), 0, rxFlags,
                          [this](const boost::system::error_code& error, std::size_t bytes) {
                              OnIpcRead(error, bytes);
                          });
}

namespace {

// Packets already waiting are taken with non-blocking receives, up to this
// many per completion, before the next asynchronous receive is armed: on a
// busy pipe a packet then costs one receive instead of a receive, a posted
// completion and a poll of the reactor. The bound keeps the timer, the
// sends and the signals from waiting behind a long stream of packets.
constexpr int kIpcReadBurst = 64;

}  // namespace

void ParentLink::OnIpcRead(const boost::system::error_code& error, std::size_t bytes)
{
    AssertOnIoThread(io);
    boost::system::error_code received = error;
    for (int burst = 0;; ++burst) {
        if (received || bytes == 0) {
            DisconnectIpc();
            return;
        }
        HandleIpcBytes(static_cast<uint32_t>(bytes));
        if (burst == kIpcReadBurst || !ReceiveWaitingIpc(bytes, received))
            break;
    }
    StartIpcRead();
}

void ParentLink::HandleIpcBytes(uint32_t bytes)
{
    AssertOnIoThread(io);
    rxCount += bytes;
    rxCount = CutIpcPackets(
        rxBuffer, rxCount,
        [this](const uint8_t* packet, uint32_t length) {
            IpcHeader header = ReadIpcHeader(packet);
            if (header.kind == kIpcKindStop)
                handlers.stopPacket();
            else if (header.kind == kIpcKindIdentity && length > kIpcHeaderSize)
                StoreIdentity(reinterpret_cast<const char*>(packet) + kIpcHeaderSize, length - kIpcHeaderSize);
            else
                handlers.relay.RelayPacket(packet, length);
        },
        [](uint32_t) { CoreLog(kLogWarning, "bad ipc packet length"); });
}

// One receive that does not wait; false when nothing was waiting (or the
// receive was interrupted: the asynchronous receive then takes over). A
// plain recv, without the message header that the asynchronous receive
// fills, is the cheapest call for a packet.
bool ParentLink::ReceiveWaitingIpc(std::size_t& bytes, boost::system::error_code& error)
{
    ssize_t got = ::recv(ipcPipe.native_handle(), rxBuffer + rxCount, kIpcBufferSize - rxCount, MSG_DONTWAIT);
    if (got >= 0) {
        bytes = static_cast<std::size_t>(got);
        return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return false;
    error.assign(errno, boost::system::system_category());
    return true;
}

// The parent has gone: the owner stops the core. The minute the second line
// announces is slept by the stop sequence, so that the parent's watchdogs
// expire before the plugins close.
void ParentLink::DisconnectIpc()
{
    AssertOnIoThread(io);
    CoreLog(kLogCritical, "korvad ipc pipe disconnected");
    CoreLog(kLogCritical, "sleeping for one minute to allow active watchdogs to expire...");
    handlers.parentGone();
    boost::system::error_code error;
    {
        std::lock_guard<std::mutex> lock(sendLock);  // no send on a descriptor that is gone
        ipcPipe.close(error);
        ipcDescriptor.store(-1);
    }
    if (error)
        CoreLog(kLogWarning, "failed to close ipc pipe: %s", error.message().c_str());
}
