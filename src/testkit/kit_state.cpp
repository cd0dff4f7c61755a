// The kit object's own state: its construction, its level entries and its
// reports, which the kit's event function and its deliveries both use.
#include <cstdarg>
#include <cstdio>

#include "core/throttle_rule.h"
#include "testkit/kit.h"

std::atomic<DvrKit*> theKit{nullptr};

std::string KitFormat(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}

DvrKit::DvrKit() : lastLowMemoryTime(kNotThrottling), testThread(std::this_thread::get_id())
{
    for (auto& level : levels)
        level.store(kLogLevelUnset);
    for (auto& level : defaults)
        level.store(kLogLevelUnset);
    for (auto& result : results)
        result.store(DVR_KIT_AS_CORE);
}

int DvrKit::LevelAt(uint32_t index) const
{
    return index < kLogLevelSlots ? static_cast<int>(levels[index].load()) : static_cast<int>(kLogLevelUnset);
}

int DvrKit::DefaultLevelAt(uint32_t index) const
{
    return index < kLogLevelSlots ? static_cast<int>(defaults[index].load()) : static_cast<int>(kLogLevelUnset);
}

void DvrKit::Report(std::string line)
{
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(std::move(line));
}
