// The console form of a log line, as pure functions of their inputs.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// The text of a log event: at most `maxLength` bytes (the event's
// dataLength), ending at the first NUL. A plugin's buffer need not be
// terminated, so nothing past maxLength is ever read.
std::string_view LogText(const char* text, uint32_t maxLength);

// One console line, "HH:MM:SS name   text\n" with the UTC time and the name
// escaped like log text and padded or cut to six characters (`ColumnText`);
// `text` comes already escaped. With `colour` and a level of 0 to 100 the
// time is coloured by severity and the name cyan.
std::string FormatConsoleLine(const std::tm& utc, const std::string& name, int level,
                              std::string_view text, bool colour);
