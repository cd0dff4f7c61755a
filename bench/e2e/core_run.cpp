/*
 * Starts a core process on a pseudo-terminal, talks to it over a socketpair and collects what
 * comes back. The constructor spawns the core, starts the two service threads and sends the
 * identity packet; the destructor sends the stop packet, waits for the exit and then ends the
 * threads. Both threads store their results under one mutex and signal one condition variable, on
 * which the Wait methods sleep with a time limit.
 */
#include "core_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace e2e {

namespace {

constexpr char kStartedLine[] = "successfully started core version";
// Packet kinds, sent in the third of the four header words.
constexpr uint32_t kIdentityKind = 7;
constexpr uint32_t kStopKind = 8;

std::string Numbered(const char* format, int number)
{
    char name[64];
    std::snprintf(name, sizeof name, format, number);
    return name;
}

}  // namespace

std::unique_ptr<BenchTree> MakeTree(const std::string& coreExe, int counters, int tinyPlugins)
{
    auto tree = std::make_unique<BenchTree>(coreExe, tinyPlugins);
    // Without counters the driver and the reader are left out too, so the tree holds just the tiny
    // plugins, if there are any.
    if (counters > 0) {
        tree->AddPlugin(DVR_E2E_PLUGIN, Numbered("e2e_%02d_driver.so", kDriverNumber));
        tree->AddPlugin(DVR_E2E_PLUGIN, Numbered("e2e_%02d_reader.so", kReaderNumber));
    }
    for (int n = 0; n < counters; ++n)
        tree->AddPlugin(DVR_E2E_PLUGIN, Numbered("e2e_%02d_counter.so", int(kFirstCounter) + n));
    return tree;
}

RunningCore::RunningCore(const BenchTree& tree)
{
    int pair[2];
    // Sequenced packets keep their boundaries, so each recv yields one whole packet and no
    // reassembly is needed.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("socketpair failed");
    parent_ = pair[0];
    pid_ = SpawnOnTerminal(tree.exe, {"3"}, tree.workDir, pair[1], terminal_, execTime_);
    // While this process held a copy of the core's end, recv on the parent's end would not report
    // the core's exit.
    close(pair[1]);
    if (pid_ <= 0)
        throw std::runtime_error("cannot start " + tree.exe);
    // Started only after the last throw: destroying a joinable std::thread during unwinding would
    // terminate the program.
    drainer_ = std::thread(&RunningCore::DrainTerminal, this);
    receiver_ = std::thread(&RunningCore::ReceiveFromCore, this);
    const char identity[] = "korvad\0" "9.8.7.6";
    // The NUL between the two strings is sent, the final one is not: 16 header bytes and 14 of
    // text make a packet of 30.
    std::vector<uint8_t> packet(16 + sizeof identity - 1);
    const uint32_t header[4] = {uint32_t(packet.size()), 0, kIdentityKind, 0};
    std::memcpy(packet.data(), header, sizeof header);
    std::memcpy(packet.data() + 16, identity, sizeof identity - 1);
    SendPacket(packet.data(), packet.size());
}

RunningCore::~RunningCore()
{
    const uint32_t stop[4] = {16, 0, kStopKind, 0};
    SendPacket(stop, sizeof stop);
    int status = 0;
    const int64_t deadline = Now() + 30 * int64_t(1000000000);
    // Both service threads keep running during this wait, so the core can still write its last
    // lines and packets while it stops.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Now() > deadline) {
            std::fprintf(stderr, "the core did not stop within 30 s: killed\n");
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        usleep(2000);
    }
    // The flag ends the drainer at its next quiet poll and the shutdown wakes the receiver out of
    // recv. The descriptors are closed only after both joins, so neither thread can use a number
    // that has been given out again.
    stopping_ = true;
    shutdown(parent_, SHUT_RDWR);
    receiver_.join();
    drainer_.join();
    close(parent_);
    close(terminal_);
}

// Only the tail can newly hold the start line; the rest is dropped.
void RunningCore::DrainTerminal()
{
    std::string tail;
    char buffer[16384];
    for (;;) {
        pollfd poller{terminal_, POLLIN, 0};
        // The stop flag is looked at only after 50 ms without output, so lines already waiting are
        // read first.
        if (poll(&poller, 1, 50) == 0) {
            if (stopping_)
                break;
            continue;
        }
        const ssize_t got = read(terminal_, buffer, sizeof buffer);
        if (got <= 0)
            break;  // EIO once the core's side is closed
        std::lock_guard<std::mutex> lock(mutex_);
        // Once the start time is known, output is still read but thrown away, to keep the terminal
        // from filling up.
        if (startedAt_ >= 0)
            continue;
        tail.append(buffer, size_t(got));
        if (tail.find(kStartedLine) != std::string::npos) {
            startedAt_ = Now() - execTime_;
            changed_.notify_all();
        } else if (tail.size() > sizeof kStartedLine) {
            // The start line has 33 characters, so a read can end with at most 32 of them; keeping
            // the last 34 is enough to find it across two reads.
            tail.erase(0, tail.size() - sizeof kStartedLine);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Lets WaitStarted return -1 at once instead of sitting out its time limit when the core ends
    // early.
    terminalEnded_ = true;
    changed_.notify_all();
}

void RunningCore::ReceiveFromCore()
{
    std::vector<uint8_t> packet(65536);
    for (;;) {
        const ssize_t got = recv(parent_, packet.data(), packet.size(), 0);
        // Taken before the mutex, so waiting for the lock does not count as message latency.
        const int64_t arrived = Now();
        if (got <= 0)
            return;  // the core closed its end, or the destructor shut ours
        uint32_t magic = 0;
        if (size_t(got) >= sizeof magic)
            std::memcpy(&magic, packet.data(), sizeof magic);
        std::lock_guard<std::mutex> lock(mutex_);
        if (magic == kReportMagic && size_t(got) >= sizeof(Report)) {
            Report report;
            std::memcpy(&report, packet.data(), sizeof report);
            reports_.push_back(report);
            changed_.notify_all();
        } else if (magic == kMessageMagic && size_t(got) >= sizeof(Message)) {
            Message message;
            std::memcpy(&message, packet.data(), sizeof message);
            // Messages beyond the expected count are counted but not stored, which keeps the index
            // inside arrivals_.
            if (arrived_ < expected_)
                arrivals_[size_t(arrived_)] = Arrival{message.stamp, arrived, message.burst};
            if (++arrived_ == expected_)
                changed_.notify_all();
        }
    }
}

int64_t RunningCore::WaitStarted(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [this] { return startedAt_ >= 0 || terminalEnded_; });
    return startedAt_;
}

bool RunningCore::SendPacket(const void* bytes, size_t length)
{
    // MSG_NOSIGNAL turns a core that has gone into a false result instead of a SIGPIPE that would
    // end the benchmark.
    return send(parent_, bytes, length, MSG_NOSIGNAL) == ssize_t(length);
}

bool RunningCore::Send(const Command& command)
{
    Command packet = command;
    packet.header[0] = sizeof packet;
    // The driver's id is its number shifted left by 20 bits: number 1 gives 0x100000.
    packet.header[1] = kDriverNumber << 20;
    packet.header[2] = kCommandKind;
    packet.header[3] = 0;
    return SendPacket(&packet, sizeof packet);
}

bool RunningCore::SendRelay(int64_t sequence, uint32_t burst)
{
    struct {
        uint32_t header[4];
        Message message;
    } packet{};
    packet.header[0] = sizeof packet;
    packet.header[1] = kDriverNumber << 20;
    packet.header[2] = kRelayKind;
    packet.message.magic = kMessageMagic;
    packet.message.sequence = sequence;
    packet.message.burst = burst;
    // Stamped last, so that filling in the packet is not part of the measured time.
    packet.message.stamp = Now();
    return SendPacket(&packet, sizeof packet);
}

bool RunningCore::WaitReports(Op op, size_t count, int timeoutMs, std::vector<Report>& reports)
{
    reports.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(mutex_);
    while (reports.size() < count) {
        while (!reports_.empty() && reports.size() < count) {
            // Reports of other operations that are met on the way are dropped, so waits must
            // follow the order in which the commands report.
            if (reports_.front().op == op)
                reports.push_back(reports_.front());
            reports_.pop_front();
        }
        if (reports.size() < count && changed_.wait_until(lock, deadline) == std::cv_status::timeout)
            return false;
    }
    return true;
}

void RunningCore::ExpectMessages(int64_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Resets the count as well, so a message arriving before this call would be lost to the next
    // WaitMessages.
    arrivals_.assign(size_t(count), Arrival{});
    expected_ = count;
    arrived_ = 0;
}

bool RunningCore::WaitMessages(int timeoutMs, std::vector<Arrival>& arrivals)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return arrived_ >= expected_; }))
        return false;
    arrivals = arrivals_;
    return true;
}

long RunningCore::ResidentKiB() const { return ResidentKiBOf(pid_); }

}  // namespace e2e
