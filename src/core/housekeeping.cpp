// The housekeeping tick: clock-jump reports, the memory check and video
// throttling with its release delay, and the memory status document.
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <tinyxml.h>

#include "core/allocator_stats.h"
#include "core/dvrcore.h"
#include "core/housekeeping.h"
#include "core/memory_limit.h"
#include "core/memory_status_document.h"
#include "core/throttle_rule.h"
#include "log/core_log.h"

namespace {

constexpr int kClockJumpThreshold = 1;                    // seconds

// How far the wall clock moved beyond the time that really passed: its
// advance over an interval less the monotonic clock's advance over the same
// interval (both in nanoseconds), rounded to whole seconds. A tick that runs
// late (a plugin held the I/O thread) sees both clocks advance alike and no
// jump. Clamped so that a clock thrown decades off still gives a printable
// number.
int ClockJumpSeconds(int64_t wallAdvance, int64_t monotonicAdvance)
{
    const double jump = (static_cast<double>(wallAdvance) - static_cast<double>(monotonicAdvance)) / 1e9;
    if (jump >= INT_MAX)
        return INT_MAX;
    if (jump <= INT_MIN)
        return INT_MIN;
    return static_cast<int>(std::lround(jump));
}

int64_t WallClockNanoseconds()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void dvrcore::OnHousekeepingTimer(const boost::system::error_code& error)
{
    // A wait whose expiry was already queued when the stop cancelled the
    // timer completes with success; the flag keeps it from ticking.
    if (error || housekeeping.stopped)
        return;
    Housekeeping();
}

void dvrcore::Housekeeping()
{
    if (housekeeping.memoryLimit == 0)
        housekeeping.memoryLimit = QueryMemoryLimit();

    const int64_t wall = WallClockNanoseconds();
    const int64_t now = wall / 1'000'000'000 - (wall % 1'000'000'000 < 0 ? 1 : 0);  // whole seconds, as time()
    const int64_t clock = Now();
    if (housekeeping.lastTickTime != 0) {
        const int jump = ClockJumpSeconds(wall - housekeeping.lastTickWall, clock - housekeeping.lastTickClock);
        if (std::abs(static_cast<long long>(jump)) > kClockJumpThreshold)
            CoreLog(kLogWarning, "system time changed by %d seconds", jump);
    } else if (throttlingEnabled) {
        PublishMemoryStatus();  // the plugins learn the initial state
    }

    // The wall clock has whole seconds, so the allocator is asked about once
    // a second, not on every tick.
    if (throttlingEnabled && now != housekeeping.lastTickTime) {
        if (const auto allocated = AllocatedHeapBytes())
            UpdateThrottling(*allocated > housekeeping.memoryLimit);
    }
    housekeeping.lastTickTime = now;
    housekeeping.lastTickWall = wall;
    housekeeping.lastTickClock = clock;

    // Measured from the end of the tick: late ticks are not made up.
    housekeepingTimer.expires_after(kHousekeepingPeriod);
    housekeepingTimer.async_wait([this](const boost::system::error_code& e) { OnHousekeepingTimer(e); });
}

void dvrcore::UpdateThrottling(bool memoryLow)
{
    const int64_t now = Now();
    videoThrottled.store(memoryLow);
    const ThrottleNotice notice = CheckThrottling(lastLowMemoryTime, memoryLow, now);
    if (notice == ThrottleNotice::kNone)
        return;
    CoreLog(kLogWarning, notice == ThrottleNotice::kThrottling ? "available system memory is low, throttling video"
                                                               : "available system memory ok, not throttling video");
    PublishMemoryStatus();
}

void dvrcore::PublishMemoryStatus()
{
    TiXmlDocument document;
    BuildMemoryStatusDocument(document, videoThrottled.load(), time(nullptr));
    SendDocument(document, kEventFlagStatus);
}
