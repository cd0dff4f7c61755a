// Where a log line goes, decided by its source's threshold.
#pragma once

struct LogRouting {
    bool write;  // to the core's sink (console, syslog)
    bool pass;   // on to the event queue and the plugins that keep logs
};

// With no threshold (negative) every line is written and all but debug lines
// are passed on; with a threshold a line at or above it goes both ways and a
// line below it goes nowhere.
LogRouting RouteLogLine(int threshold, int level);
