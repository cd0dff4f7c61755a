#include "log/console_line.h"

#include <cstdio>
#include <cstring>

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
    // The prefix is short and bounded: time, escapes and a six-character name.
    char prefix[64];
    if (colour && HasLevelBand(level))
        std::snprintf(prefix, sizeof prefix, "\033[3%dm%02d:%02d:%02d\033[3%dm %-6.6s\033[0m ",
                      LevelBandOf(level).colour, utc.tm_hour, utc.tm_min, utc.tm_sec, kSourceNameColour,
                      name.c_str());
    else
        std::snprintf(prefix, sizeof prefix, "%02d:%02d:%02d %-6.6s ", utc.tm_hour, utc.tm_min,
                      utc.tm_sec, name.c_str());
    std::string line(prefix);
    line.append(text.data(), text.size());
    line.push_back('\n');
    return line;
}
