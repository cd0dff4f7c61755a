// The sending half of the parent link: plugin buffers written to the ipc
// pipe whole, one at a time, in the order their requests reached the core.
// Everything here runs on the I/O thread; the core owns every buffer it was
// handed and frees each exactly once.
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

#include <boost/asio/buffer.hpp>

#include "core/dvrcore.h"
#include "ipc/packet.h"

namespace {

// Sends the front buffer from `position` on, at most one packet's worth per
// send. The socket's send retries on EINTR and waits while it would block;
// a 0-byte send (of an empty buffer, or one the socket took none of) ends
// the write as complete.
void SendFrom(dvrcore& core, std::size_t position)
{
    const auto& [data, length] = core.sendQueue.front();
    std::size_t chunk = std::min<std::size_t>(length - position, kIpcMaxPacketSize);
    core.ipcPipe.async_send(
        boost::asio::buffer(static_cast<const uint8_t*>(data) + position, chunk), MSG_NOSIGNAL,
        [&core, position, total = length](const boost::system::error_code& error, std::size_t sent) {
            std::size_t reached = position + sent;
            if (error || sent == 0 || reached >= total)
                core.OnIpcSent(error, reached);
            else
                SendFrom(core, reached);
        });
}

}  // namespace

void dvrcore::QueueIpcSend(void* data, uint32_t length)
{
    // After a disconnect nothing will ever send it.
    if (ipcDescriptor.load() == -1) {
        std::free(data);
        return;
    }
    sendQueue.emplace_back(data, length);
    if (sendQueue.size() == 1)
        SendNextIpcPacket();
}

void dvrcore::SendNextIpcPacket()
{
    if (sendQueue.empty() || ipcDescriptor.load() == -1)
        return;
    SendFrom(*this, 0);
}

// After a failed write the writer stalls: the entries behind it stay queued
// until the stop sequence frees them.
void dvrcore::OnIpcSent(const boost::system::error_code& error, std::size_t bytes)
{
    std::free(sendQueue.front().first);
    sendQueue.pop_front();
    if (!error)
        SendNextIpcPacket();
}

void dvrcore::FreeSendQueue()
{
    for (auto& [data, length] : sendQueue)
        std::free(data);
    sendQueue.clear();
}
