/*
 * Times a bare event queue, two socket loops and a dlopen loop. The queue runs keep their results
 * in file-level variables that the subscriber functions update, so each run resets what it reads
 * before building its queue, and two runs must not overlap. The socket runs share a socket pair
 * whose thread records arrivals while the caller offers the load; collecting the arrivals joins
 * that thread. A failed send therefore has to shut the pair down, or the join would wait for
 * messages that never come.
 */
#include "references.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "reference_queue.h"
#include "samples.h"

namespace e2e {

namespace {

// Subscriber functions receive nothing but two parameter pointers, so the state of a run is
// global. A `bareEnd` of 0 means the last call is still to come.
std::atomic<int64_t> bareCalls{0};
int64_t bareExpected = 0;
std::atomic<int64_t> bareEnd{0};

// Only the consumer thread calls it; the last call notes the time.
int CountingEntry(void*, void*)
{
    // `fetch_add` returns the count before this call, hence the + 1: with 1000 events and 4
    // subscribers, the call that finds 3999 stores the end time.
    if (bareCalls.fetch_add(1, std::memory_order_relaxed) + 1 == bareExpected)
        bareEnd.store(Now());
    return 0;
}

Samples bareSamples;
std::atomic<int64_t> bareTimed{0};

int TimingEntry(void* in, void*)
{
    // Read first, so that copying the payload and recording the sample stay out of the latency.
    const int64_t arrived = Now();
    FloodEvent event;
    std::memcpy(&event, static_cast<_EventParmsIn*>(in)->data, sizeof event);
    bareSamples.Record(arrived - event.stamp);
    // Counted after the sample is stored, because BareQueueLatency takes a full count to mean that
    // the samples are in.
    bareTimed.fetch_add(1);
    return 0;
}

_EventParmsIn BareEvent(FloodEvent& payload)
{
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.dataLength = sizeof payload;
    // Points at the caller's payload, which both callers declare outside the queue's block so that
    // it outlives the queue.
    event.data = &payload;
    event.sourceId = kDriverNumber << 16;
    event.flags = kCategory;
    event.type = kTypeAll;
    return event;
}

}  // namespace

double BareQueueRate(int subscribers, int64_t events)
{
    bareCalls = 0;
    bareEnd = 0;
    // Set before the queue exists, as CountingEntry reads this plain integer without a lock. It
    // must be at least 1 for the wait below to end.
    bareExpected = events * subscribers;
    FloodEvent payload{};
    {
        ReferenceQueue queue(std::vector<PluginEntry>(size_t(subscribers), CountingEntry));
        const int64_t start = Now();
        for (int64_t i = 0; i < events; ++i)
            queue.Send(BareEvent(payload));
        while (bareEnd.load() == 0)
            std::this_thread::yield();
        // Events are counted, not calls: 1000 events whose last call comes after 2 ms give 500,000
        // a second, whatever the number of subscribers.
        return double(events) * 1e9 / double(bareEnd.load() - start);
    }  // the queue's destructor joins its consumer
}

void BareQueueLatency(int subscribers, const Load& load, int64_t& p50, int64_t& p99)
{
    const int64_t total = load.Messages();
    bareSamples.Reset(total);
    bareTimed = 0;
    // The entries before the last only add their calls to the delay. `subscribers` must be at
    // least 1; with 1 the timing entry stands alone.
    std::vector<PluginEntry> entries(size_t(subscribers - 1), CountingEntry);
    entries.push_back(TimingEntry);
    FloodEvent payload{};
    {
        ReferenceQueue queue(entries);
        Offer(load, [&](int64_t, uint32_t) {
            payload.stamp = Now();
            queue.Send(BareEvent(payload));
        });
        while (bareTimed.load() < total)
            std::this_thread::yield();
    }
    // Quantile indexes sorted values, so the sort comes first. Of 1000 samples, p50 is the one at
    // index 500.
    bareSamples.Finish();
    p50 = bareSamples.Quantile(0.5);
    p99 = bareSamples.Quantile(0.99);
}

namespace {

// A socketpair whose receiving end a thread drains in a plain `recv` loop,
// noting every message's stamp and arrival, until `total` have come or the
// sending end is shut.
class TimedSocketPair {
public:
    explicit TimedSocketPair(int64_t total) : arrivals_(static_cast<size_t>(total))
    {
        // Sequenced packets keep message boundaries, so one `recv` yields one message.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair_) != 0)
            throw std::runtime_error("socketpair failed");
        receiver_ = std::thread([this] { Receive(); });
    }
    ~TimedSocketPair()
    {
        // Still joinable if Arrivals was not called, as when an exception unwinds the caller; the
        // shutdown wakes a blocked `recv` so that the join returns.
        if (receiver_.joinable()) {
            shutdown(pair_[0], SHUT_RDWR);
            receiver_.join();
        }
        close(pair_[0]);
        close(pair_[1]);
    }
    int Sender() const { return pair_[0]; }
    // Ends the receiver rather than leaving it waiting for what never comes.
    void Fail() { shutdown(pair_[0], SHUT_RDWR); }
    // Call it once, after the load is offered. The receiver writes into the vector, so it is moved
    // out only after the join. Its size is the expected total even if the receiver stopped early.
    std::vector<Arrival> Arrivals()
    {
        receiver_.join();
        return std::move(arrivals_);
    }

private:
    void Receive()
    {
        char buffer[65536];
        // Fills slots made in the constructor, so the vector never grows between messages.
        for (Arrival& arrival : arrivals_) {
            const ssize_t got = recv(pair_[1], buffer, sizeof buffer, 0);
            const int64_t arrived = Now();
            // Also covers the 0 that follows a shutdown and the -1 of an error.
            if (got < ssize_t(sizeof(Message)))
                return;
            Message message;
            std::memcpy(&message, buffer, sizeof message);
            arrival = Arrival{message.stamp, arrived, message.burst};
        }
    }

    int pair_[2] = {-1, -1};
    std::vector<Arrival> arrivals_;
    std::thread receiver_;
};

// Sends `queue`'s messages from its front while the socket takes them
// without waiting; false on an error other than a full socket.
bool SendQueuedFront(int socket, std::deque<Message>& queue)
{
    while (!queue.empty()) {
        if (send(socket, &queue.front(), sizeof(Message), MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(sizeof(Message))) {
            queue.pop_front();
            continue;
        }
        // True can leave messages behind, so callers check the queue itself. The unsent message
        // stays at the front, which keeps the order.
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    return true;
}

}  // namespace

std::vector<Arrival> PlainSocketLoop(const Load& load)
{
    TimedSocketPair pair(load.Messages());
    Offer(load, [&](int64_t sequence, uint32_t burst) {
        const Message message = TimedMessage(sequence, burst);
        if (send(pair.Sender(), &message, sizeof message, MSG_NOSIGNAL) != ssize_t(sizeof message))
            pair.Fail();
    });
    return pair.Arrivals();
}

std::vector<Arrival> UnblockedSocketLoop(const Load& load)
{
    TimedSocketPair pair(load.Messages());
    // Guards the queue and both flags.
    std::mutex lock;
    std::condition_variable queued;
    std::deque<Message> queue;
    bool offered = false, failed = false;
    std::thread writer([&] {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            // A failed send leaves its message queued, so this wait ends after a failure too. Once
            // `offered` is set, the writer still drains the queue before returning.
            queued.wait(held, [&] { return !queue.empty() || offered; });
            if (queue.empty() || failed)
                return;
            // Released during the poll, so that the offering thread can append while the socket is
            // full.
            held.unlock();
            pollfd writable{pair.Sender(), POLLOUT, 0};
            poll(&writable, 1, -1);
            held.lock();
            failed = !SendQueuedFront(pair.Sender(), queue);
        }
    });
    Offer(load, [&](int64_t sequence, uint32_t burst) {
        const Message message = TimedMessage(sequence, burst);
        std::lock_guard<std::mutex> held(lock);
        // Sending directly past a non-empty queue would let this message overtake earlier ones.
        const bool idle = queue.empty();
        queue.push_back(message);
        if (!idle || failed)
            return;  // the writer thread has the queue
        failed = !SendQueuedFront(pair.Sender(), queue);
        if (!queue.empty())
            queued.notify_one();
    });
    {
        // Without the lock, the flag could change between the writer's check and its sleep, and
        // the wake-up would be lost.
        std::lock_guard<std::mutex> held(lock);
        offered = true;
    }
    queued.notify_one();
    writer.join();
    if (failed)
        pair.Fail();
    return pair.Arrivals();
}

// Written, so that no lookup can be left out.
void* volatile symbolSink = nullptr;

int64_t DlopenLoop(const std::vector<std::string>& paths)
{
    static const char* const kEntryPoints[] = {"Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"};
    std::vector<void*> handles;
    const int64_t start = Now();
    for (const std::string& path : paths) {
        void* handle = dlopen(path.c_str(), RTLD_NOW);
        if (handle == nullptr)
            throw std::runtime_error(dlerror());
        // Results go unchecked: a name that a library lacks still costs its lookup.
        for (const char* name : kEntryPoints)
            symbolSink = dlsym(handle, name);
        handles.push_back(handle);
    }
    // Taken before the handles are closed, which keeps dlclose out of the figure.
    const int64_t elapsed = Now() - start;
    for (void* handle : handles)
        dlclose(handle);
    return elapsed;
}

}  // namespace e2e
