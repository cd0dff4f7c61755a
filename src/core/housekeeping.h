// The housekeeping tick's one constant that lives outside its file.
#pragma once

#include <chrono>

// The tick's period on the I/O thread. The core's constructor arms the timer
// this far ahead and every tick re-arms it so; the first tick, at Start,
// therefore normally runs at once.
constexpr auto kHousekeepingPeriod = std::chrono::milliseconds(100);
