/*
 * Logging through an event function, for plugins and for the core alike.
 *
 * A log line is two events sent through the event function received at
 * Load: a level query for the source, and, when the line passes, the log
 * event itself. Filtered-out lines are never formatted. The core logs through
 * these same functions with its own source ID.
 */
#ifndef DVRCORE_PLUGIN_LOG_H
#define DVRCORE_PLUGIN_LOG_H

#include <stdarg.h>

#include "plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The effective log level of a source, or -1 when none is set. */
int QueryLogLevel(uint32_t sourceId, EventFunc handler);

/* printf-style log line of `level` for `sourceId`. Lines longer than 511
 * characters are cut to 511, except at kLogDebug, where they go out whole.
 * A NULL handler logs nothing. */
void LogMessage(uint32_t sourceId, EventFunc handler, int level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

void LogMessageV(uint32_t sourceId, EventFunc handler, int level, const char* format, va_list args);

#ifdef __cplusplus
}
#endif

#endif /* DVRCORE_PLUGIN_LOG_H */
