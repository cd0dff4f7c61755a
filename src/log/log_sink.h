// Where the log filter writes a line that has passed its source's level.
// The core's sink is its virtual WriteLogLine, which tests override; the
// filter is given this interface, fixed at construction, instead of the
// core.
#pragma once

#include <cstdint>

class LogSink {
public:
    // Any thread, with no lock held: `text` is at most `maxLength` bytes,
    // ending at the first NUL, and never null.
    virtual void WriteLogLine(uint32_t sourceId, int level, const char* text, uint32_t maxLength) = 0;

protected:
    ~LogSink() = default;
};
