// An in-process core with hand-made plugin records whose entry points are
// test functions: they record every call (with the calling thread and the
// records as received) and answer as the test asks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/dvrcore.h"
#include "recording_core.h"
#include "xml_test_support.h"

namespace eventtest {

using namespace std::chrono_literals;

constexpr int kFakePlugins = 4;

struct Received {
    std::thread::id thread;
    _WriteParmsIn write{};
    _WriteParmsOut writeReply{};  // as the core prepared it
    _IoctlParmsIn ioctl{};
    _IoctlParmsOut ioctlReply{};
    _ReadParmsIn read{};
    std::string text;  // the dataLength bytes at data, read during the call
};

struct FakeBehaviour {
    int writeReturn = 0, writeError = 0;
    uint32_t writeKeep = 0;
    int ioctlReturn = 0, ioctlError = 0;
    uint32_t ioctlKeep = 0;
    std::function<void(const _ReadParmsIn&)> onRead;  // runs inside a broadcast Read
    std::function<void(const _WriteParmsIn&)> onWrite;  // runs inside Write, after the record
};

enum class Entry { Write, Ioctl, Read };

// The shared state of the fake plugins 0 to kFakePlugins - 1.
class FakePlugins {
public:
    static FakePlugins& Get();
    void Reset();
    FakeBehaviour behaviour[kFakePlugins];

    void Record(int plugin, Entry entry, Received received);
    std::vector<Received> Calls(int plugin, Entry entry);
    // Waits until `plugin` has had `count` calls of `entry`.
    bool WaitForCalls(int plugin, Entry entry, size_t count, std::chrono::milliseconds timeout = 10s);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> calls_[kFakePlugins][3];
};

// A plugin record whose Read, Write and IOCTL are those of fake `plugin`.
PLUGININFO FakePluginRecord(int plugin, uint32_t id, bool readEnabled, bool writeEnabled);

// An event record as plugins build them; `text` is sent with its NUL.
_EventParmsIn MakeEvent(uint32_t sourceId, uint32_t flags, uint32_t type, const char* text = nullptr,
                        uint32_t tag = 0);

int Send(_EventParmsIn event);
int SendRelease(void* data, uint32_t holder);

class EventBusTest : public ::testing::Test {
protected:
    EventBusTest();
    ~EventBusTest() override;

    PLUGININFO& AddPlugin(int fake, uint32_t id, bool readEnabled, bool writeEnabled);
    void StartLoop();
    // Requests the stop and waits for the loop to return; false on a hang.
    bool StopLoop(std::chrono::milliseconds timeout = 10s);
    // The stop sequence's part for handler threads, as Start runs it.
    bool StopHandlers(std::chrono::milliseconds timeout = 10s);
    // Copies of the queued records (their payloads stay in the queue).
    std::vector<_EventParmsIn> QueuedEvents();

    // Documents that change levels rewrite core.xml in the working directory.
    xmltest::TempDir workDir;
    xmltest::ScopedWorkingDirectory inWorkDir{workDir.path};
    dvrtest::RecordingCore core;  // records its lines instead of printing them
    FakePlugins& fakes = FakePlugins::Get();

private:
    std::future<void> loop_;
};

}  // namespace eventtest
