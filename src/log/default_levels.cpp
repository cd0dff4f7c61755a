/*
 * Range-checks a plugin's reported level before storing it.
 */
#include "log/default_levels.h"

void RecordDefaultLogLevel(LogLevelArray& levels, LogLevelArray& defaults, uint32_t index, int32_t level)
{
    if (index >= kLogLevelSlots || level < kLogLevelUnset || level > kLogCritical || level == 0)
        return;
    auto value = static_cast<int8_t>(level);
    defaults[index].store(value);
    int8_t unset = kLogLevelUnset;
    // Fails harmlessly when the slot already holds a level, even one set concurrently.
    levels[index].compare_exchange_strong(unset, value);
}
