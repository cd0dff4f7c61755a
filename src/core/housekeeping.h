// The housekeeping tick's period and its own state.
#pragma once

#include <chrono>
#include <cstdint>

// The tick's period on the I/O thread. The core's constructor arms the timer
// this far ahead and every tick re-arms it so; the first tick, at Start,
// therefore normally runs at once.
constexpr auto kHousekeepingPeriod = std::chrono::milliseconds(100);

// What the tick keeps between runs. The I/O thread's alone (the tick and the
// stop sequence's last step on it); tests set it before a tick to prepare a
// case.
struct HousekeepingState {
    uint32_t memoryLimit = 0;  // bytes of heap before throttling; 0 until the first tick asks
    int64_t lastTickTime = 0;   // the wall clock at the last tick (seconds); 0 before it
    int64_t lastTickWall = 0;   // the same reading in nanoseconds since the epoch
    int64_t lastTickClock = 0;  // the core's monotonic clock (Now) at the last tick
    bool stopped = false;      // set by the stop sequence: no tick after it
};
