#include "references.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "reference_queue.h"
#include "samples.h"

namespace e2e {

namespace {

std::atomic<int64_t> bareCalls{0};
int64_t bareExpected = 0;
std::atomic<int64_t> bareEnd{0};

// Only the consumer thread calls it; the last call notes the time.
int CountingEntry(void*, void*)
{
    if (bareCalls.fetch_add(1, std::memory_order_relaxed) + 1 == bareExpected)
        bareEnd.store(Now());
    return 0;
}

Samples bareSamples;
std::atomic<int64_t> bareTimed{0};

int TimingEntry(void* in, void*)
{
    const int64_t arrived = Now();
    FloodEvent event;
    std::memcpy(&event, static_cast<_EventParmsIn*>(in)->data, sizeof event);
    bareSamples.Record(arrived - event.stamp);
    bareTimed.fetch_add(1);
    return 0;
}

_EventParmsIn BareEvent(FloodEvent& payload)
{
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.dataLength = sizeof payload;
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
    bareExpected = events * subscribers;
    FloodEvent payload{};
    {
        ReferenceQueue queue(std::vector<PluginEntry>(size_t(subscribers), CountingEntry));
        const int64_t start = Now();
        for (int64_t i = 0; i < events; ++i)
            queue.Send(BareEvent(payload));
        while (bareEnd.load() == 0)
            std::this_thread::yield();
        return double(events) * 1e9 / double(bareEnd.load() - start);
    }  // the queue's destructor joins its consumer
}

void BareQueueLatency(int subscribers, const Load& load, int64_t& p50, int64_t& p99)
{
    const int64_t total = load.Messages();
    bareSamples.Reset(total);
    bareTimed = 0;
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
    bareSamples.Finish();
    p50 = bareSamples.Quantile(0.5);
    p99 = bareSamples.Quantile(0.99);
}

std::vector<Arrival> PlainSocketLoop(const Load& load)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("socketpair failed");
    const int64_t total = load.Messages();
    std::vector<Arrival> arrivals(static_cast<size_t>(total));
    std::thread receiver([&] {
        char buffer[65536];
        for (int64_t n = 0; n < total; ++n) {
            const ssize_t got = recv(pair[1], buffer, sizeof buffer, 0);
            const int64_t arrived = Now();
            if (got < ssize_t(sizeof(Message)))
                return;
            Message message;
            std::memcpy(&message, buffer, sizeof message);
            arrivals[size_t(n)] = Arrival{message.stamp, arrived, message.burst};
        }
    });
    Offer(load, [&](int64_t sequence, uint32_t burst) {
        const Message message = TimedMessage(sequence, burst);
        if (send(pair[0], &message, sizeof message, MSG_NOSIGNAL) != ssize_t(sizeof message))
            shutdown(pair[0], SHUT_RDWR);  // ends the receiver rather than leaving it waiting
    });
    receiver.join();
    close(pair[0]);
    close(pair[1]);
    return arrivals;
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
        for (const char* name : kEntryPoints)
            symbolSink = dlsym(handle, name);
        handles.push_back(handle);
    }
    const int64_t elapsed = Now() - start;
    for (void* handle : handles)
        dlclose(handle);
    return elapsed;
}

}  // namespace e2e
