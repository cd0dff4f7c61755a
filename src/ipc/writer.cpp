// The sending half of the parent link: plugin buffers written to the ipc
// pipe whole, one at a time, in the order their requests reached the core.
// A send goes out from its caller's thread while nothing is queued; only a
// buffer behind a send in progress (or one the socket would block on) is
// queued, and the I/O thread's asynchronous write takes the queue over.
// sendLock keeps the order and the one write at a time; the link owns every
// buffer it was handed and frees each exactly once.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include "process/io_thread_check.h"
#include "dvrcore/plugin.h"
#include "ipc/packet.h"
#include "ipc/parent_link.h"
#include "log/core_log.h"
#include "process/contract_checks.h"

// Sends the front buffer from `position` on, at most one packet's worth per
// send. The socket's send retries on EINTR and waits while it would block;
// a 0-byte send (of an empty buffer, or one the socket took none of) ends
// the write as complete. I/O thread, under sendLock: the socket's
// asynchronous operations are the I/O thread's alone.
void ParentLink::SendFrom(std::size_t position)
{
    AssertOnIoThread(io);
    const auto& [data, length] = sendQueue.front();
    std::size_t chunk = std::min<std::size_t>(length - position, kIpcMaxPacketSize);
    ipcPipe.async_send(
        boost::asio::buffer(static_cast<const uint8_t*>(data) + position, chunk), MSG_NOSIGNAL,
        [this, position, total = length](const boost::system::error_code& error, std::size_t sent) {
            std::unique_lock<std::mutex> lock(sendLock);
            std::size_t reached = position + sent;
            if (error || sent == 0 || reached >= total)
                OnIpcSent(error, reached, lock);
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

int ParentLink::Send(void* data, uint32_t length)
{
    bool stalled = false;
    {
        std::unique_lock<std::mutex> lock(sendLock);
        // After a disconnect, or once the stop has freed the queue, nothing
        // will ever send it.
        if (ipcDescriptor.load() == -1 || sendsEnded) {
            std::free(data);
            return kEventRefused;
        }
        try {
            sendQueue.emplace_back(data, length);
        } catch (const std::bad_alloc&) {
            std::free(data);
            return kEventNoMemory;
        }
        if (sendQueue.size() == 1)
            stalled = !SendNextIpcPacket(lock);
    }
    if (stalled)
        CoreLog(kLogError, "out of memory: the sends to the parent wait for the stop");
    return kEventOk;
}

// What the socket takes at once is sent right here, in order, from the
// calling thread; the first buffer that the socket would block on goes on
// as an asynchronous write on the I/O thread, whose completion comes back
// here. Under sendLock. False when a buffer the socket would block on
// cannot be handed to the I/O thread: it stays queued and the writer
// stalls, as after a failed write, until the stop frees the queue.
bool ParentLink::SendNextIpcPacket(std::unique_lock<std::mutex>& lock)
{
    AssertHolds(lock, sendLock);
    const bool onIoThread = io.get_executor().running_in_this_thread();
    while (!sendQueue.empty() && ipcDescriptor.load() != -1) {
        const auto [data, length] = sendQueue.front();
        std::size_t position = 0;
        boost::system::error_code error;
        // While the front entry is queued no sender writes to the socket,
        // and the socket is closed on this thread only: the I/O thread's
        // sends leave the lock free, so that senders appending behind a
        // long queue are not held up for all of it.
        if (onIoThread)
            lock.unlock();
        const bool ended = SendWithoutWaiting(ipcPipe.native_handle(), data, length, position, error);
        if (onIoThread)
            lock.lock();
        if (!ended) {
            if (!onIoThread)
                return PostLocked([this, position](std::unique_lock<std::mutex>&) { SendFrom(position); });
            SendFrom(position);
            return true;
        }
        if (error) {
            // A failure ends the write as an asynchronous one would: later,
            // so that what is queued meanwhile stalls behind it; at once
            // when that cannot be arranged.
            if (!PostLocked([this, error, position](std::unique_lock<std::mutex>& held) {
                    OnIpcSent(error, position, held);
                })) {
                std::free(data);
                sendQueue.pop_front();
            }
            return true;
        }
        std::free(data);
        sendQueue.pop_front();
    }
    return true;
}

// Posts `step` to the I/O thread, to run there under sendLock; false when
// the task cannot be allocated.
template <typename Step>
bool ParentLink::PostLocked(Step step)
{
    try {
        boost::asio::post(io, [this, step] {
            std::unique_lock<std::mutex> lock(sendLock);
            step(lock);
        });
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// After a failed write the writer stalls: the entries behind it stay queued
// until the stop sequence frees them. Under sendLock.
void ParentLink::OnIpcSent(const boost::system::error_code& error, std::size_t, std::unique_lock<std::mutex>& lock)
{
    AssertOnIoThread(io);
    AssertHolds(lock, sendLock);
    std::free(sendQueue.front().first);
    sendQueue.pop_front();
    if (!error)
        SendNextIpcPacket(lock);
}

void ParentLink::FreeSendQueue()
{
    std::lock_guard<std::mutex> lock(sendLock);
    for (auto& [data, length] : sendQueue)
        std::free(data);
    sendQueue.clear();
    sendsEnded = true;
}

std::size_t ParentLink::QueuedSends() const
{
    std::lock_guard<std::mutex> lock(sendLock);
    return sendQueue.size();
}
