// The bare references that the end-to-end figures are divided by, run in
// this program on the same pinned cores as the core: the least that each
// path of the core must do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core_run.h"
#include "protocol.h"

namespace e2e {

// Events a second through a mutex, a condition variable and a deque to one
// consumer thread calling `subscribers` counting functions per event (the
// queue of bench/reference_queue.h), `events` from one producer thread.
double BareQueueRate(int subscribers, int64_t events);
// The same queue offered `load` from this thread, each event timed from its
// send to the last subscriber's call: p50 and p99 in `p50`, `p99`.
void BareQueueLatency(int subscribers, const Load& load, int64_t& p50, int64_t& p99);

// A plain `send` loop on a sequenced-packet socketpair offering `load`
// from this thread, and a thread in a plain `recv` loop receiving it: the
// reference of sends to the parent and of relayed packets alike.
std::vector<Arrival> PlainSocketLoop(const Load& load);
// The least that a sender which must never wait can do with the same load:
// a `send` from the offering thread that does not wait while nothing is
// queued, and otherwise an append to a queue that a writer thread sends
// from whenever the socket takes more. A plain `send` blocks while the
// socket is full, and so stamps the messages behind it only once there is
// room; here they are stamped when offered and wait in the queue.
std::vector<Arrival> UnblockedSocketLoop(const Load& load);

// Nanoseconds to dlopen (RTLD_NOW) every library and look up the eight
// entry points, as the core's loader does; dlclosed afterwards.
int64_t DlopenLoop(const std::vector<std::string>& paths);

}  // namespace e2e
