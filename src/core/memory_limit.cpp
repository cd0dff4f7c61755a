#include "core/memory_limit.h"

#include <cstring>

uint32_t ComputeMemoryLimit(uint64_t totalRamBytes, const char* machine, bool callsSucceeded)
{
    // A kernel that reports no RAM at all has told us nothing; a limit of 0
    // would throttle video for the whole run.
    if (!callsSucceeded || totalRamBytes == 0)
        return kTwoGiB;
    if (totalRamBytes <= kTwoGiB)
        return static_cast<uint32_t>(totalRamBytes);
    if (totalRamBytes <= kThreeGiB)
        return kTwoGiB;
    return std::strcmp(machine, "x86_64") == 0 ? kThreeGiB : kTwoGiB;
}

uint32_t QueryMemoryLimit(const MemoryLimitSystemCalls& calls)
{
    struct sysinfo info {};
    struct utsname name {};
    const bool succeeded = calls.sysinfo(&info) == 0 && calls.uname(&name) == 0;
    // totalram and mem_unit are 32-bit on the 32-bit target: multiply in
    // 64 bits, or a machine with 4 GiB or more wraps around.
    const uint64_t total = succeeded ? uint64_t(info.totalram) * info.mem_unit : 0;
    return ComputeMemoryLimit(total, name.machine, succeeded);
}
