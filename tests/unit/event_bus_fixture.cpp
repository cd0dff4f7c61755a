/*
 * Puts test functions in the place of plugins around an in-process core and drives the core's
 * event entry. A fake entry point copies the records it was called with into the one FakePlugins
 * object, then answers with the values the test set for that fake. In the other direction,
 * MakeEvent builds a record and Send passes it to CoreEventEntry and returns the result. One mutex
 * guards the call lists, since calls can arrive on other threads while the test waits for them.
 * The fixture clears the fakes before a test and stops the loop, then the handler threads, after
 * it.
 */
#include "event_bus_fixture.h"

#include "plugins/plugin_records.h"

namespace eventtest {
namespace {

// What every fake entry records: the calling thread and the payload bytes.
Received Arrival(const void* data, uint32_t length)
{
    Received received;
    received.thread = std::this_thread::get_id();
    // The bytes are copied now because the buffer may be gone once the entry returns. A null
    // pointer leaves the text empty whatever the length says. The length counts the ending NUL, so
    // "two" is recorded as 4 bytes.
    if (data != nullptr)
        received.text.assign(static_cast<const char*>(data), length);
    return received;
}

// An entry point receives only its two records and no hint of which plugin was meant, so the
// fake's number is built into the function as N.
template <int N>
int FakeWrite(void* in, void* out)
{
    auto& request = *static_cast<_WriteParmsIn*>(in);
    auto& reply = *static_cast<_WriteParmsOut*>(out);
    Received received = Arrival(request.data, request.dataLength);
    received.write = request;
    // Copied before the answer is filled in below, so the test sees the reply as the caller
    // prepared it.
    received.writeReply = reply;
    const FakeBehaviour& behaviour = FakePlugins::Get().behaviour[N];
    reply.error = behaviour.writeError;
    reply.keep = behaviour.writeKeep;
    // Recorded before the hook runs, so a test can see the call while onWrite is still inside it.
    FakePlugins::Get().Record(N, Entry::Write, received);
    if (behaviour.onWrite)
        behaviour.onWrite(request);
    return behaviour.writeReturn;
}

template <int N>
int FakeIoctl(void* in, void* out)
{
    auto& request = *static_cast<_IoctlParmsIn*>(in);
    auto& reply = *static_cast<_IoctlParmsOut*>(out);
    Received received = Arrival(request.data, request.dataLength);
    received.ioctl = request;
    received.ioctlReply = reply;
    const FakeBehaviour& behaviour = FakePlugins::Get().behaviour[N];
    reply.error = behaviour.ioctlError;
    reply.keep = behaviour.ioctlKeep;
    FakePlugins::Get().Record(N, Entry::Ioctl, received);
    return behaviour.ioctlReturn;
}

template <int N>
int FakeRead(void* in, void*)
{
    auto& request = *static_cast<_ReadParmsIn*>(in);
    Received received = Arrival(request.data, request.dataLength);
    received.read = request;
    // The hook may block until the test has seen this call, so recording after it would leave both
    // sides waiting.
    FakePlugins::Get().Record(N, Entry::Read, received);
    const FakeBehaviour& behaviour = FakePlugins::Get().behaviour[N];
    if (behaviour.onRead)
        behaviour.onRead(request);
    return 0;
}

struct FakeEntries {
    PluginEntry read, write, ioctl;
};
// Row n must hold the functions built for n, as FakePluginRecord picks the row by the fake's
// number.
const FakeEntries kFakeEntries[kFakePlugins] = {
    {FakeRead<0>, FakeWrite<0>, FakeIoctl<0>},
    {FakeRead<1>, FakeWrite<1>, FakeIoctl<1>},
    {FakeRead<2>, FakeWrite<2>, FakeIoctl<2>},
    {FakeRead<3>, FakeWrite<3>, FakeIoctl<3>},
};

}  // namespace

FakePlugins& FakePlugins::Get()
{
    static FakePlugins fakes;
    return fakes;
}

void FakePlugins::Reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (int plugin = 0; plugin < kFakePlugins; ++plugin) {
        // Replacing the whole behaviour also drops the hooks, which may refer to locals of a test
        // that has ended.
        behaviour[plugin] = FakeBehaviour();
        for (auto& calls : calls_[plugin])
            calls.clear();
    }
}

void FakePlugins::Record(int plugin, Entry entry, Received received)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_[plugin][static_cast<int>(entry)].push_back(std::move(received));
    changed_.notify_all();
}

std::vector<Received> FakePlugins::Calls(int plugin, Entry entry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_[plugin][static_cast<int>(entry)];
}

bool FakePlugins::WaitForCalls(int plugin, Entry entry, size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The count runs from the last Reset, so calls that came before the wait count too and it may
    // return at once.
    return changed_.wait_for(lock, timeout,
                             [&] { return calls_[plugin][static_cast<int>(entry)].size() >= count; });
}

PLUGININFO FakePluginRecord(int plugin, uint32_t id, bool readEnabled, bool writeEnabled)
{
    PLUGININFO record;
    record.Read = kFakeEntries[plugin].read;
    record.Write = kFakeEntries[plugin].write;
    record.IOCTL = kFakeEntries[plugin].ioctl;
    record.info = LoadReply();
    record.info.id = id;
    record.info.readEnabled = readEnabled;
    record.info.writeEnabled = writeEnabled;
    record.filename = "fake" + std::to_string(plugin) + ".so";
    return record;
}

_EventParmsIn MakeEvent(uint32_t sourceId, uint32_t flags, uint32_t type, const char* text, uint32_t tag)
{
    _EventParmsIn event = EventRecord(sourceId, flags, type);
    event.tag = tag;
    event.data = const_cast<char*>(text);
    // The NUL is counted: "frame" gives 6, and an empty string gives 1. Only a null text gives 0.
    event.dataLength = text != nullptr ? static_cast<uint32_t>(std::strlen(text) + 1) : 0;
    return event;
}

int Send(_EventParmsIn event)
{
    _EventParmsOut reply = BlankRecord<_EventParmsOut>();
    CoreEventEntry(&event, &reply);
    return reply.result;
}

int SendRelease(void* data, uint32_t holder)
{
    // The holder travels as the source ID and the buffer as the data pointer; the length stays 0.
    _EventParmsIn event = MakeEvent(holder, kEventRelease, 0);
    event.data = data;
    return Send(event);
}

EventBusTest::EventBusTest() { fakes.Reset(); }

EventBusTest::~EventBusTest()
{
    // Both stops run here, while the core that the threads use still exists. A test that has
    // already stopped the loop gets true at once.
    EXPECT_TRUE(StopLoop());
    EXPECT_TRUE(StopHandlers());
}

PLUGININFO& EventBusTest::AddPlugin(int fake, uint32_t id, bool readEnabled, bool writeEnabled)
{
    core.pluginHost.plugins.push_back(FakePluginRecord(fake, id, readEnabled, writeEnabled));
    return core.pluginHost.plugins.back();
}

void EventBusTest::StartLoop()
{
    loop_ = std::async(std::launch::async, [this] { core.RunMainLoop(); });
}

bool EventBusTest::StopLoop(std::chrono::milliseconds timeout)
{
    core.RequestStop();
    if (!loop_.valid())
        return true;
    if (loop_.wait_for(timeout) != std::future_status::ready)
        return false;
    // Passes on an exception from the loop and leaves the future invalid, so a later StopLoop
    // finds nothing to wait for.
    loop_.get();
    return true;
}

bool EventBusTest::StopHandlers(std::chrono::milliseconds timeout)
{
    auto stopped = std::async(std::launch::async, [this] { core.StopHandlerThreads(); });
    return stopped.wait_for(timeout) == std::future_status::ready;
}

std::vector<_EventParmsIn> EventBusTest::QueuedEvents()
{
    return core.eventQueue.Queued();
}

}  // namespace eventtest
