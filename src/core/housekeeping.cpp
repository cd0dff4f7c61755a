// The housekeeping tick: clock-jump reports, the memory check and video
// throttling with its release delay, and the memory status document.
#include <chrono>
#include <climits>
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

// Seconds from `previous` to `now`, truncated toward zero; clamped so that a
// clock thrown decades off still gives a printable number.
int ClockDifferenceSeconds(time_t previous, time_t now)
{
    const double difference = difftime(now, previous);
    if (difference >= INT_MAX)
        return INT_MAX;
    if (difference <= INT_MIN)
        return INT_MIN;
    return static_cast<int>(difference);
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

    const time_t now = time(nullptr);
    if (housekeeping.lastTickTime != 0) {
        const int difference = ClockDifferenceSeconds(static_cast<time_t>(housekeeping.lastTickTime), now);
        if (std::abs(static_cast<long long>(difference)) > kClockJumpThreshold)
            CoreLog(kLogWarning, "system time changed by %d seconds", difference);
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
