// The crash report: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT in any
// thread the core writes one critical line naming whose code failed (a
// plugin, the core's event function called from a plugin, or the core
// itself), the signal, the address, the entry point and the kind of thread,
// then up to 16 lines with the first frames, on the console (when it is a
// terminal) and to syslog; then the process ends by the same signal with
// its default action, exactly as it would have without the report.
//
// Everything the handler does is async-signal-safe: it reads the library
// table and the faulting thread's call record (faults/plugin_call.h),
// formats into fixed buffers, writes with write(2) and sends one datagram
// to /dev/log.
#pragma once

namespace faults {

// Installs the handler for the five signals. `colour`: the console's level
// colours. Call once, from the main thread, before any plugin is loaded.
// Builds under a sanitizer leave the signals to the sanitizer's own report.
void InstallCrashReporter(bool colour);

// True when this build installs the handler (false under the sanitizers).
bool CrashReporterAvailable();

}  // namespace faults
