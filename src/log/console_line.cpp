#include "log/console_line.h"

#include <cstdio>
#include <cstring>

#include "log/control_escape.h"
#include "log/level_bands.h"

std::string_view LogText(const char* text, uint32_t maxLength)
{
    if (text == nullptr)
        return {};
    return std::string_view(text, strnlen(text, maxLength));
}

std::string FormatConsoleLine(const std::tm& utc, const std::string& name, int level,
                              std::string_view text, bool colour)
{
    // The name is a plugin's file name, which anyone who names a file
    // chooses: it is escaped like the text, and cut by characters rather
    // than bytes so that the column never ends inside a UTF-8 sequence.
    const std::string column = ColumnText(name, 6);
    // The prefix is short and bounded: time, escapes and the column (at
    // most six escapes of four bytes each).
    char prefix[80];
    if (colour && HasLevelBand(level))
        std::snprintf(prefix, sizeof prefix, "\033[3%dm%02d:%02d:%02d\033[3%dm %s\033[0m ",
                      LevelBandOf(level).colour, utc.tm_hour, utc.tm_min, utc.tm_sec, kSourceNameColour,
                      column.c_str());
    else
        std::snprintf(prefix, sizeof prefix, "%02d:%02d:%02d %s ", utc.tm_hour, utc.tm_min, utc.tm_sec,
                      column.c_str());
    std::string line(prefix);
    line.append(text.data(), text.size());
    line.push_back('\n');
    return line;
}
