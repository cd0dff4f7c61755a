// The sending half of the parent link: plugin buffers written to the ipc
// pipe whole, one at a time, in the order their requests reached the core.
// Everything here runs on the I/O thread but FreeSendQueue; the link owns
// every buffer it was handed and frees each exactly once.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include "core/io_thread_check.h"
#include "ipc/packet.h"
#include "ipc/parent_link.h"

// Sends the front buffer from `position` on, at most one packet's worth per
// send. The socket's send retries on EINTR and waits while it would block;
// a 0-byte send (of an empty buffer, or one the socket took none of) ends
// the write as complete.
void ParentLink::SendFrom(std::size_t position)
{
    AssertOnIoThread(io);
    const auto& [data, length] = sendQueue.front();
    std::size_t chunk = std::min<std::size_t>(length - position, kIpcMaxPacketSize);
    ipcPipe.async_send(
        boost::asio::buffer(static_cast<const uint8_t*>(data) + position, chunk), MSG_NOSIGNAL,
        [this, position, total = length](const boost::system::error_code& error, std::size_t sent) {
            std::size_t reached = position + sent;
            if (error || sent == 0 || reached >= total)
                OnIpcSent(error, reached);
            else
                SendFrom(reached);
        });
}

namespace {

// Sends the buffer from `position` on with sends that do not wait, one
// packet's worth each. False when the socket would block: `position` is
// then where an asynchronous write goes on. True when the write ended,
// complete (a 0-byte send counts as complete) or with `error`.
bool SendWithoutWaiting(int fd, const void* data, std::size_t length, std::size_t& position,
                        boost::system::error_code& error)
{
    for (;;) {
        std::size_t chunk = std::min<std::size_t>(length - position, kIpcMaxPacketSize);
        ssize_t sent = ::send(fd, static_cast<const uint8_t*>(data) + position, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        if (sent < 0) {
            error.assign(errno, boost::system::system_category());
            return true;
        }
        position += static_cast<std::size_t>(sent);
        if (sent == 0 || position >= length)
            return true;
    }
}

}  // namespace

void ParentLink::QueueIpcSend(void* data, uint32_t length)
{
    AssertOnIoThread(io);
    // After a disconnect nothing will ever send it.
    if (ipcDescriptor.load() == -1) {
        std::free(data);
        return;
    }
    sendQueue.emplace_back(data, length);
    if (sendQueue.size() == 1)
        SendNextIpcPacket();
}

// What the socket takes at once is sent right here, in order, without an
// asynchronous write and its posted completion per buffer; the first buffer
// that the socket would block on goes on as an asynchronous write, whose
// completion comes back here.
void ParentLink::SendNextIpcPacket()
{
    AssertOnIoThread(io);
    while (!sendQueue.empty() && ipcDescriptor.load() != -1) {
        const auto [data, length] = sendQueue.front();
        std::size_t position = 0;
        boost::system::error_code error;
        if (!SendWithoutWaiting(ipcPipe.native_handle(), data, length, position, error)) {
            SendFrom(position);
            return;
        }
        if (error) {
            // A failure ends the write as an asynchronous one would: later,
            // so that what is queued meanwhile stalls behind it.
            boost::asio::post(io, [this, error, position] { OnIpcSent(error, position); });
            return;
        }
        std::free(data);
        sendQueue.pop_front();
    }
}

// After a failed write the writer stalls: the entries behind it stay queued
// until the stop sequence frees them.
void ParentLink::OnIpcSent(const boost::system::error_code& error, std::size_t)
{
    AssertOnIoThread(io);
    std::free(sendQueue.front().first);
    sendQueue.pop_front();
    if (!error)
        SendNextIpcPacket();
}

void ParentLink::FreeSendQueue()
{
    for (auto& [data, length] : sendQueue)
        std::free(data);
    sendQueue.clear();
}
