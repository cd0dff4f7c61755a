// SIGINT, SIGTERM and SIGQUIT: the one way from a stop signal to the stop.
//
// Plugin code, and every process it starts, runs with the signal mask of a
// plain process, so any thread may take a stop signal. Its handler only
// notes the arrival and writes a byte to a pipe that the I/O thread waits
// on in its reactor; the I/O thread then runs the stop. A thread of the
// core that sleeps for long in a wait of its own (the idle main loop, the
// wait for the parent's identity) blocks the three signals meanwhile
// (StopSignalsBlocked): under ThreadSanitizer, whose runtime holds back a
// signal that arrives in such a wait until the thread wakes, the stop
// would otherwise wait for that wake-up, possibly for ever. A child that
// plugin code forks gets the default dispositions back, as after an exec.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "process/stop_signal_set.h"

class StopSignals {
public:
    // Installs the handlers, unblocks the three signals on the calling
    // thread and starts the wait on `io`; `onStop` runs on the thread that
    // runs `io`, once, for the first signal. One instance at a time.
    StopSignals(boost::asio::io_context& io, std::function<void()> onStop);
    // Restores the dispositions found at construction.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    boost::asio::posix::stream_descriptor pipeReader_;
    std::function<void()> onStop_;
    unsigned char byte_ = 0;
    struct sigaction previous_[3] = {};
};
