// Video throttling's announcements: memory that runs low is announced at
// once, and its end only when memory has stayed sufficient for the release
// delay, so that a heap that hovers around the limit does not flood the
// plugins with documents. Whether stream events are refused follows every
// single check; only the announcement waits. The core's housekeeping tick
// and the test kit both decide by this rule.
#pragma once

#include <climits>
#include <cstdint>

constexpr int64_t kThrottleReleaseDelay = 60'000'000'000;  // nanoseconds
constexpr int64_t kNotThrottling = INT64_MAX;               // lastLowMemoryTime when not throttling

enum class ThrottleNotice { kNone, kThrottling, kReleased };

// One memory check at `now` (steady-clock nanoseconds). `lastLowMemoryTime`
// is the time of the last check that found memory low, or kNotThrottling;
// it is updated, and the announcement due is returned.
inline ThrottleNotice CheckThrottling(int64_t& lastLowMemoryTime, bool memoryLow, int64_t now)
{
    if (memoryLow) {
        const bool starts = lastLowMemoryTime == kNotThrottling;
        lastLowMemoryTime = now;
        return starts ? ThrottleNotice::kThrottling : ThrottleNotice::kNone;
    }
    if (lastLowMemoryTime > now - kThrottleReleaseDelay)
        return ThrottleNotice::kNone;  // within the release delay, or not throttling at all
    lastLowMemoryTime = kNotThrottling;
    return ThrottleNotice::kReleased;
}
