// The core object of the in-process tests: its log sink records every line
// instead of printing it, its steady clock can be the test's, and what it
// queued can be taken off the queue. Header-only, as only the tests that
// link the core library use it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/dvrcore.h"

namespace dvrtest {

struct LoggedLine {
    uint32_t sourceId;
    int level;
    std::string text;    // up to the NUL or maxLength, whichever comes first
    uint32_t maxLength;  // as the core passed it to the sink
};

class RecordingCore : public dvrcore {
public:
    explicit RecordingCore(const std::string& exePath = "/nonexistent/bin/core") : dvrcore(exePath) {}

    // The test's clock: once set, every reading first moves it on by `step`
    // nanoseconds and then returns it (a step of 0 leaves it where the test
    // put it). The test moves it between calls into the core only.
    void SetClock(int64_t start, int64_t step = 0)
    {
        testClock_ = true;
        clock = start;
        clockStep = step;
    }
    int64_t clock = 0, clockStep = 0;  // nanoseconds
    int64_t Now() override { return testClock_ ? clock += clockStep : dvrcore::Now(); }

    void WriteLogLine(uint32_t sourceId, int level, const char* text, uint32_t maxLength) override
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        lines_.push_back({sourceId, level, std::string(text, strnlen(text, maxLength)), maxLength});
    }

    // Every line since the start or the last ClearLines, oldest first.
    std::vector<LoggedLine> Lines()
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        return lines_;
    }
    // The same lines as "<level> <text>".
    std::vector<std::string> LevelsAndTexts()
    {
        std::vector<std::string> texts;
        for (const LoggedLine& line : Lines())
            texts.push_back(std::to_string(line.level) + " " + line.text);
        return texts;
    }
    bool HasLine(uint32_t sourceId, int level, const std::string& text)
    {
        for (const LoggedLine& line : Lines())
            if (line.sourceId == sourceId && line.level == level && line.text == text)
                return true;
        return false;
    }
    void ClearLines()
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        lines_.clear();
    }
    // The texts of the lines of `sourceId` at `level` since the last take or
    // clear, oldest first; every line recorded so far is dropped.
    std::vector<std::string> TakeTexts(uint32_t sourceId, int level)
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        std::vector<std::string> texts;
        for (const LoggedLine& line : std::exchange(lines_, {}))
            if (line.sourceId == sourceId && line.level == level)
                texts.push_back(line.text);
        return texts;
    }

    // The payloads of the queued events whose flags are `flags`, oldest
    // first; every queued event is taken off the queue and freed.
    std::vector<std::string> TakeQueued(uint32_t flags)
    {
        std::vector<std::string> payloads;
        for (const _EventParmsIn& event : eventQueue.TakeAll()) {
            if (event.flags == flags && event.data != nullptr)
                payloads.emplace_back(static_cast<const char*>(event.data), event.dataLength);
            std::free(event.data);
        }
        return payloads;
    }

private:
    bool testClock_ = false;
    std::mutex linesMutex_;
    std::vector<LoggedLine> lines_;
};

}  // namespace dvrtest
