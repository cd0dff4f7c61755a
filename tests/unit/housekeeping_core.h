// A core for the housekeeping tests: its steady clock is set by the test, and
// it keeps its log lines and the memory status documents it queued.
#pragma once

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/dvrcore.h"

class HousekeepingCore : public dvrcore {
public:
    HousekeepingCore() : dvrcore("/opt/dvr/bin/core") {}
    ~HousekeepingCore() override { TakeStatusDocuments(); }

    int64_t clock = 0;  // nanoseconds
    int64_t Now() override { return clock; }

    void WriteLogLine(uint32_t sourceId, int level, const char* text, uint32_t maxLength) override
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        if (sourceId == kCoreSourceId && level == kLogWarning)
            warnings_.emplace_back(text, strnlen(text, maxLength));
    }

    // The core's warnings since the last call, oldest first.
    std::vector<std::string> TakeWarnings()
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        return std::exchange(warnings_, {});
    }

    // The texts of the memory status documents queued since the last call,
    // oldest first; every queued event is taken off the queue and freed.
    std::vector<std::string> TakeStatusDocuments()
    {
        std::vector<std::string> documents;
        for (const auto& event : eventQueue.TakeAll()) {
            if (event.flags == kEventFlagStatus && event.data != nullptr)
                documents.emplace_back(static_cast<const char*>(event.data), event.dataLength);
            std::free(event.data);
        }
        return documents;
    }

private:
    std::mutex linesMutex_;
    std::vector<std::string> warnings_;
};
