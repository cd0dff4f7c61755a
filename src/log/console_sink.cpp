// The core's log sink: the console when standard output is a terminal, and
// syslog for critical lines. Both get the text with its control characters
// escaped: it comes from plugins, cameras and the parent, and must neither
// forge a line nor drive the operator's terminal. Subscribers get it as sent.
#include "log/console_sink.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>

#include "dvrcore/plugin.h"
#include "log/console_line.h"
#include "log/control_escape.h"
#include "log/source_names.h"

namespace {

bool StdoutIsTerminal()
{
    // Decided once per process; the initialisation of a local static is
    // thread-safe, and any thread may write the first line.
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal;
}

int PrintableLength(std::string_view text)
{
    return static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
}

}  // namespace

void WriteToConsoleSink(const SourceNames& names, bool colour, uint32_t sourceId, int level, const char* text,
                        uint32_t maxLength)
{
    const bool terminal = StdoutIsTerminal();
    if (text == nullptr)
        return;
    if (level != kLogCritical && !terminal)
        return;
    const std::string line = EscapeControlCharacters(LogText(text, maxLength));
    if (level == kLogCritical)
        syslog(LOG_CRIT, "%.*s", PrintableLength(line), line.data());
    if (!terminal)
        return;

    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::string out = FormatConsoleLine(utc, names.Name(sourceId), level, line, colour);
    // One write per line keeps lines of different threads whole; the flush
    // matters because standard output may be a pty or a pipe read live.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}
