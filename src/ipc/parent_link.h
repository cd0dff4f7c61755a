// The parent link: the ipc pipe to the parent, its receive buffer, its send
// queue and the parent's identity, behind the few operations the rest of the
// core calls. The packet rules it applies are in ipc/packet.h.
//
// Threads and locks:
//   - The socket's reading and the receive buffer belong to the I/O
//     thread and have no lock; the operations marked "I/O thread" assert
//     their thread in debug builds. Before the I/O thread starts and after
//     it has ended, the main thread may use them (Attach, the first
//     StartIpcRead).
//   - The send queue and every write on the socket are under sendLock:
//     any thread sends while nothing is queued, the I/O thread's
//     asynchronous write takes over what is. The disconnect closes the
//     socket under it too, so no send reaches a descriptor that is gone.
//   - The descriptor is atomic: any thread may test Connected().
//   - The identity has a lock of its own, identityLock, never held while
//     anything else is called: the I/O thread stores it, the main thread
//     waits for it at start-up and reads it for plugins.xml.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_context.hpp>

#include "ipc/packet.h"

// Where the link hands every packet it does not act on itself: fixed at the
// link's construction and called directly, once a packet.
class PacketRelay {
public:
    // I/O thread: `packet`, header included, `length` bytes; it lies in the
    // receive buffer, valid until the call returns.
    virtual void RelayPacket(const uint8_t* packet, uint32_t length) = 0;

protected:
    ~PacketRelay() = default;
};

class ParentLink {
public:
    // What the link hands back to its owner; each runs on the I/O thread.
    struct Handlers {
        std::function<void()> stopPacket;  // the parent asked for the stop
        // The pipe broke or the parent closed it: after the two log lines,
        // before the socket is closed.
        std::function<void()> parentGone;
        // Any other packet; it outlives the link.
        PacketRelay& relay;
    };

    struct Identity {
        std::string filename, version;
    };

    ParentLink(boost::asio::io_context& io, Handlers handlers);
    // Frees what is still queued: a core that never ran its stop (a failed
    // start) leaves its sends there.
    ~ParentLink() { FreeSendQueue(); }
    ParentLink(const ParentLink&) = delete;
    ParentLink& operator=(const ParentLink&) = delete;

    // Main thread, before the I/O thread starts: adopts `descriptor` as the
    // pipe. Only a Unix sequenced-packet socket is taken; false otherwise,
    // and the link stays unconnected. The socket closes with the link.
    bool Attach(int descriptor);

    // Any thread: true from a successful Attach until the parent has gone.
    bool Connected() const { return ipcDescriptor.load() != -1; }
    // Any thread: the pipe's descriptor, -1 without a pipe. Only for peeking
    // (the stop report); reading and writing are the link's.
    int Descriptor() const { return ipcDescriptor.load(); }

    // Arms the one outstanding receive. The main thread calls it once, while
    // connected and before the I/O thread starts; afterwards only the
    // reader's own completion calls it.
    void StartIpcRead();

    // Any thread (the event entry): the link owns the `malloc` buffer
    // `data` from here on, sends it after everything sent before it and
    // frees it. kEventOk when it is sent or queued; kEventRefused, freed
    // at once, when the parent has gone or the stop has freed the queue;
    // kEventNoMemory, freed, when it cannot be queued.
    int Send(void* data, uint32_t length);

    // Main thread, after the I/O thread has ended: frees every buffer still
    // queued (a stalled writer leaves them) and empties the queue; later
    // sends are refused.
    void FreeSendQueue();

    // Any thread: the number of buffers queued, the one being written
    // included.
    std::size_t QueuedSends() const;

    // Where received packets lie, also while a plugin's IOCTL reads one.
    const uint8_t* ReceiveBuffer() const { return rxBuffer; }

    // Any thread: the fields of an identity payload (`length` bytes, not
    // NUL-terminated) become the parent's identity: field 0 its file name,
    // field 1, when there is one, its version. Wakes the start-up wait.
    void StoreIdentity(const char* payload, std::size_t length);

    // Any thread: a copy of the parent's identity, empty until one came.
    Identity ParentIdentity() const;

    // Main thread, at start-up: waits until an identity has been stored (also
    // one stored before the call), `stop` is set or `deadline` passes; a
    // setter of `stop` calls WakeIdentityWait. True when an identity came.
    bool WaitForParentIdentity(std::chrono::system_clock::time_point deadline, const std::atomic<bool>& stop);

    // Any thread, after setting the flag that WaitForParentIdentity tests.
    void WakeIdentityWait();

private:
    // The reader (ipc/reader.cpp), all on the I/O thread.
    void OnIpcRead(const boost::system::error_code& error, std::size_t bytes);
    void HandleIpcBytes(uint32_t bytes);
    bool ReceiveWaitingIpc(std::size_t& bytes, boost::system::error_code& error);
    void DisconnectIpc();

    // The writer (ipc/writer.cpp), all under sendLock (`lock` holds it;
    // the I/O thread lets it go while it sends); SendFrom and OnIpcSent on
    // the I/O thread.
    bool SendNextIpcPacket(std::unique_lock<std::mutex>& lock);
    void SendFrom(std::size_t position);
    void OnIpcSent(const boost::system::error_code& error, std::size_t bytes, std::unique_lock<std::mutex>& lock);
    template <typename Step>
    bool PostLocked(Step step);

    boost::asio::io_context& io;
    const Handlers handlers;

    boost::asio::generic::seq_packet_protocol::socket ipcPipe;  // AF_UNIX, SOCK_SEQPACKET
    std::atomic<int> ipcDescriptor{-1};                          // -1: no pipe
    mutable std::mutex sendLock;
    std::deque<std::pair<void*, uint32_t>> sendQueue;  // under sendLock; front: the buffer being written
    bool sendsEnded = false;                           // under sendLock: FreeSendQueue ran
    uint8_t rxBuffer[kIpcBufferSize] = {};
    uint32_t rxCount = 0;  // bytes held: the start of a packet whose rest is still to come
    boost::asio::socket_base::message_flags rxFlags = 0;  // the pending receive's out-flags

    mutable std::mutex identityLock;
    std::condition_variable identityArrived;  // with identityLock
    std::string parentFilename, parentVersion;  // under identityLock
    bool identityStored = false;                // under identityLock; ends the start-up wait
};
