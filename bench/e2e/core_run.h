// The real core as the benchmarks run it: copied into a temporary install
// tree with real plugin libraries, started as its parent starts it (the
// core's end of a sequenced-packet socketpair as descriptor 3, an identity
// packet at once) under a pseudo-terminal, because the core writes its
// console only to a terminal. Two threads of this program serve it all the
// time: one drains the terminal (so console lines never block the core)
// and notes when the start line appears, one receives what the core sends
// to the parent: the plugins' reports and the timed messages.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launch.h"
#include "protocol.h"

namespace e2e {

// An install tree (bench/launch.h) with `tinyPlugins` copies of the tiny
// plugin, or with the benchmark's own plugins: e2e_01_driver.so,
// e2e_02_reader.so and `counters` counters from e2e_10_counter.so on.
std::unique_ptr<BenchTree> MakeTree(const std::string& coreExe, int counters, int tinyPlugins = 0);

// A timed message as it arrived at the parent.
struct Arrival {
    int64_t stamp = 0, arrived = 0;
    uint32_t burst = 0;
};

class RunningCore {
public:
    explicit RunningCore(const BenchTree& tree);
    // Sends the stop packet and waits for the exit (SIGKILL after 30 s).
    ~RunningCore();
    RunningCore(const RunningCore&) = delete;
    RunningCore& operator=(const RunningCore&) = delete;

    // Nanoseconds from just before exec to the start line on the
    // terminal; -1 when it did not come within `timeoutMs`.
    int64_t WaitStarted(int timeoutMs);
    bool Send(const Command& command);
    bool SendRelay(int64_t sequence, uint32_t burst);
    // Waits for `count` reports of `op`; false on time-out.
    bool WaitReports(Op op, size_t count, int timeoutMs, std::vector<Report>& reports);
    // The timed messages: Expect before they are sent, then wait for all.
    void ExpectMessages(int64_t count);
    bool WaitMessages(int timeoutMs, std::vector<Arrival>& arrivals);
    long ResidentKiB() const;

private:
    void DrainTerminal();
    void ReceiveFromCore();
    bool SendPacket(const void* bytes, size_t length);

    pid_t pid_ = -1;
    int terminal_ = -1, parent_ = -1;
    int64_t execTime_ = 0;
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    int64_t startedAt_ = -1;
    bool terminalEnded_ = false;
    std::deque<Report> reports_;
    std::vector<Arrival> arrivals_;
    int64_t expected_ = 0, arrived_ = 0;

    std::thread drainer_, receiver_;
};

}  // namespace e2e
