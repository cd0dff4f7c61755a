#include "faults/stop_notice.h"

#include <signal.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>

#include "ipc/packet.h"

namespace faults {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};
struct sigaction gChained[sizeof kStopSignals / sizeof kStopSignals[0]];
std::atomic<int> gStopSignal{0};  // the first stop signal that arrived

void OnStopSignal(int signal, siginfo_t* info, void* context)
{
    int none = 0;
    gStopSignal.compare_exchange_strong(none, signal);
    for (size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i) {
        if (kStopSignals[i] != signal)
            continue;
        const struct sigaction& chained = gChained[i];
        if (chained.sa_flags & SA_SIGINFO)
            chained.sa_sigaction(signal, info, context);
        else if (chained.sa_handler != SIG_DFL && chained.sa_handler != SIG_IGN)
            chained.sa_handler(signal);
    }
}

}  // namespace

void InstallStopSignalHook()
{
    for (size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i) {
        struct sigaction hook = {};
        if (sigaction(kStopSignals[i], nullptr, &gChained[i]) != 0)
            continue;
        hook = gChained[i];
        hook.sa_sigaction = OnStopSignal;
        hook.sa_flags |= SA_SIGINFO;
        sigaction(kStopSignals[i], &hook, nullptr);
    }
}

std::string WaitingStop(int ipcDescriptor)
{
    std::string waiting;
    if (int signal = gStopSignal.load())
        waiting = std::string("a stop signal (SIG") + sigabbrev_np(signal) + ")";
    uint8_t header[kIpcHeaderSize];
    if (ipcDescriptor >= 0 &&
        recv(ipcDescriptor, header, sizeof header, MSG_PEEK | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof header) &&
        ReadIpcHeader(header).kind == kIpcKindStop)
        waiting += std::string(waiting.empty() ? "" : " and ") + "a stop packet from the parent";
    return waiting;
}

}  // namespace faults
