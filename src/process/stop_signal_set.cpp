/*
 * Keeps the first stop signal in one lock-free atomic, which a handler sets and other code reads,
 * and lets a scope block the stop signals on its own thread, restoring the saved mask at its end.
 */
#include "process/stop_signal_set.h"

#include <pthread.h>

#include <atomic>

namespace {

// Written by the signal handler, so a plain lock-free atomic.
std::atomic<int> firstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler notes the signal");

}  // namespace

sigset_t StopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGQUIT})
        sigaddset(&set, signal);
    return set;
}

void NoteStopSignal(int signal)
{
    int none = 0;
    // Only the exchange from 0 succeeds: SIGTERM after SIGINT leaves SIGINT noted.
    firstSignal.compare_exchange_strong(none, signal);
}

int FirstStopSignal() { return firstSignal.load(); }

StopSignalsBlocked::StopSignalsBlocked()
{
    const sigset_t stop = StopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stop, &previous_);
}

StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
