#include "faults/core_thread.h"

#include <signal.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace faults {

namespace {
// The handler formats two short lines and walks at most a few dozen frames;
// this leaves ample room, also for the large signal frames of AVX-512.
constexpr size_t kAltStackSize = 64 * 1024;
}  // namespace

CoreThread::CoreThread(ThreadKind kind) : savedKind_(tFaultState.kind)
{
    tFaultState.kind = kind;
    void* stack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return;  // the thread still runs; only an overflow goes unreported
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = kAltStackSize;
    if (sigaltstack(&alternate, nullptr) != 0) {
        munmap(stack, kAltStackSize);
        return;
    }
    stack_ = stack;
}

CoreThread::~CoreThread()
{
    if (stack_ != nullptr) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(stack_, kAltStackSize);
    }
    tFaultState.kind = savedKind_;
}

void KeepOnlyCapabilities(uint32_t mask)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return;
    const uint32_t held = data[0].permitted & mask;
    __user_cap_data_struct lowered[_LINUX_CAPABILITY_U32S_3] = {};
    lowered[0].effective = data[0].effective & held;
    lowered[0].permitted = held;
    syscall(SYS_capset, &header, lowered);
}

}  // namespace faults
