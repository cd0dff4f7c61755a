// Whether a stop is waiting behind a stuck I/O thread: a stop signal that
// arrived (seen by a small hook in front of the I/O service's own signal
// handler, whichever thread takes the signal) or a stop packet that is the
// next packet waiting on the ipc pipe (seen by a peek that leaves it there).
#pragma once

#include <string>

namespace faults {

// Puts the hook in front of the handlers now installed for SIGINT, SIGTERM
// and SIGQUIT. Call right after the I/O service's signal set is created.
void InstallStopSignalHook();

// "a stop signal (SIGTERM)", "a stop packet from the parent", both joined by
// " and ", or "" when neither waits. `ipcDescriptor` -1: no pipe.
std::string WaitingStop(int ipcDescriptor);

}  // namespace faults
