// The heap limit above which the core throttles video, derived from the
// machine's RAM and kernel architecture.
#pragma once

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cstdint>

constexpr uint32_t kTwoGiB = 0x80000000u;
constexpr uint32_t kThreeGiB = 0xC0000000u;

// The limit for a machine with `totalRamBytes` of RAM whose kernel reports
// `machine`; 2 GiB when the system could not be asked (`callsSucceeded`
// false). A 32-bit process cannot use more than 3 GiB, and only a 64-bit
// kernel leaves it that much address space.
uint32_t ComputeMemoryLimit(uint64_t totalRamBytes, const char* machine, bool callsSucceeded);

// The two system calls the limit is read from; tests substitute their own.
struct MemoryLimitSystemCalls {
    int (*sysinfo)(struct sysinfo* info) = ::sysinfo;
    int (*uname)(struct utsname* name) = ::uname;
};

// Asks the system through `calls` and applies ComputeMemoryLimit.
uint32_t QueryMemoryLimit(const MemoryLimitSystemCalls& calls = {});
