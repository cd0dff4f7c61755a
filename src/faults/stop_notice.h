// Whether a stop is waiting behind a stuck I/O thread: a stop signal that
// arrived (noted by the stop signals' handler, whichever thread takes the
// signal) or a stop packet that is the next packet waiting on the ipc pipe
// (seen by a peek that leaves it there).
#pragma once

#include <string>

namespace faults {

// "a stop signal (SIGTERM)", "a stop packet from the parent", both joined by
// " and ", or "" when neither waits. `ipcDescriptor` -1: no pipe.
std::string WaitingStop(int ipcDescriptor);

}  // namespace faults
