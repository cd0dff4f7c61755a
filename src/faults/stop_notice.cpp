/*
 * Puts into words which stop signal or stop packet is waiting, the signal first.
 */
#include "faults/stop_notice.h"

#include <signal.h>
#include <string.h>
#include <sys/socket.h>

#include "ipc/packet.h"
#include "process/stop_signal_set.h"

namespace faults {

std::string WaitingStop(int ipcDescriptor)
{
    std::string waiting;
    if (int signal = FirstStopSignal())
        waiting = std::string("a stop signal (SIG") + sigabbrev_np(signal) + ")";
    uint8_t header[kIpcHeaderSize];
    // An empty pipe, an error or fewer than 16 bytes fails the size comparison, so only a whole
    // header is parsed.
    if (ipcDescriptor >= 0 &&
        recv(ipcDescriptor, header, sizeof header, MSG_PEEK | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof header) &&
        ReadIpcHeader(header).kind == kIpcKindStop)
        waiting += std::string(waiting.empty() ? "" : " and ") + "a stop packet from the parent";
    return waiting;
}

}  // namespace faults
