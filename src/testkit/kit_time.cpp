// Time in the kit: the core's clock, which the test may drive, the memory
// check of the housekeeping tick with the core's throttling rule on that
// clock, and a thread's CPU time over an interval, by which a test sees a
// worker's pacing where the plugin's own clock reads cannot be driven.
#include <time.h>

#include <chrono>
#include <thread>

#include "core/throttle_rule.h"
#include "testkit/kit.h"

extern "C" {

int64_t DvrKitNow(DvrKit* kit)
{
    const int64_t set = kit->clock.load();
    if (set >= 0)
        return set;
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

void DvrKitSetClock(DvrKit* kit, int64_t nanoseconds) { kit->clock.store(nanoseconds >= 0 ? nanoseconds : 0); }

void DvrKitAdvanceClock(DvrKit* kit, int64_t milliseconds)
{
    kit->clock.store(DvrKitNow(kit) + milliseconds * 1000000);
}

// As the core's tick: the dispatcher follows the check at once, the
// announcement follows the rule.
int DvrKitHousekeepingCheck(DvrKit* kit, int memoryLow)
{
    kit->throttled.store(memoryLow != 0);
    const ThrottleNotice notice = CheckThrottling(kit->lastLowMemoryTime, memoryLow != 0, DvrKitNow(kit));
    if (notice == ThrottleNotice::kNone)
        return 0;
    kit->Report(notice == ThrottleNotice::kThrottling ? "available system memory is low, throttling video"
                                                      : "available system memory ok, not throttling video");
    DvrKitDeliverMemoryStatus(kit, memoryLow, nullptr);
    return 1;
}

int64_t DvrKitThreadCpuOver(pthread_t thread, int intervalMs)
{
    clockid_t clock;
    timespec before{}, after{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &before) != 0)
        return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    if (clock_gettime(clock, &after) != 0)
        return -1;
    return (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
}

}  // extern "C"
