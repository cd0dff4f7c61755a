// The capability sets the core keeps (capabilities 0 to 31, one bit each):
// the network ones for the whole run, raw I/O only until the plugins are
// open.
#pragma once

#include <linux/capability.h>

#include <cstdint>

constexpr uint32_t CapabilityBit(int capability) { return uint32_t(1) << capability; }

constexpr uint32_t kRunningCapabilities = CapabilityBit(CAP_NET_ADMIN) | CapabilityBit(CAP_NET_RAW);
constexpr uint32_t kStartupCapabilities = kRunningCapabilities | CapabilityBit(CAP_SYS_RAWIO);
