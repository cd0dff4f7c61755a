// The core's own log sink: the console and syslog.
#pragma once

#include <cstdint>

class SourceNames;

// Any thread, with no lock held: writes a line that has passed its source's
// level to the console when standard output is a terminal (with the name of
// `sourceId` from `names`, coloured when `colour`), and a critical one to
// syslog, both with the text's control characters escaped.
void WriteToConsoleSink(const SourceNames& names, bool colour, uint32_t sourceId, int level, const char* text,
                        uint32_t maxLength);
