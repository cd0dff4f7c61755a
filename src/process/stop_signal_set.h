// The three stop signals (SIGINT, SIGTERM, SIGQUIT) as facts of the process
// that threads below the core's own stop handling need: which of them came
// first, and a way to keep them off a thread that sleeps. The handler that
// turns a signal into the stop is the core's (core/stop_signals.h); it notes
// each arrival here.
#pragma once

#include <signal.h>

// The set of the three stop signals.
sigset_t StopSignalSet();

// Notes `signal` as the first stop signal of this run unless one came
// before. Async-signal-safe: the stop handler calls it on whichever thread
// took the signal.
void NoteStopSignal(int signal);

// The first stop signal of this run (SIGINT, SIGTERM or SIGQUIT), noted by
// the handler on whichever thread took it; 0 before. Safe to read from any
// thread, a signal handler included: it tells a stop that the I/O thread has
// not run yet (the watchdog names it) apart from one never asked for.
int FirstStopSignal();

// Blocks the three stop signals on the calling thread for its lifetime and
// then restores the thread's previous mask. For the core's own long waits
// only: never around plugin code.
class StopSignalsBlocked {
public:
    StopSignalsBlocked();
    ~StopSignalsBlocked();
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};
