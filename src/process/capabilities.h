// The capability sets the core keeps (capabilities 0 to 31, one bit each):
// the network ones for the whole run, raw I/O only until the plugins are
// open.
#pragma once

#include <linux/capability.h>
#include <unistd.h>

#include <cstdint>

constexpr uint32_t CapabilityBit(int capability) { return uint32_t(1) << capability; }

constexpr uint32_t kRunningCapabilities = CapabilityBit(CAP_NET_ADMIN) | CapabilityBit(CAP_NET_RAW);
constexpr uint32_t kStartupCapabilities = kRunningCapabilities | CapabilityBit(CAP_SYS_RAWIO);

// Lowers the calling thread's effective and permitted capabilities to those
// in `mask` that it holds (capabilities 0 to 31; the rest and the
// inheritable set are emptied). Lowering cannot fail for want of rights.
void KeepOnlyCapabilities(uint32_t mask);

// Called first by each thread of the core's own that runs no plugin code
// (the watchdog, the core.xml writer): such a thread needs no more than the
// running set, whichever thread started it, so that a fault in the core's
// own code never has raw I/O. A core that runs as root keeps its rights,
// as it does on every other thread.
inline void KeepOnlyRunningCapabilities()
{
    if (getuid() != 0)
        KeepOnlyCapabilities(kRunningCapabilities);
}
