#include "faults/core_thread.h"

#include <signal.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace faults {

CoreThread::CoreThread(ThreadKind kind) : stack_(std::malloc(kAltStackSize)), savedKind_(tFaultState.kind)
{
    tFaultState.kind = kind;
    if (stack_ == nullptr)
        return;
    stack_t alternate{};
    alternate.ss_sp = stack_;
    alternate.ss_size = kAltStackSize;
    installed_ = sigaltstack(&alternate, nullptr) == 0;
}

CoreThread::~CoreThread()
{
    if (installed_) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }
    std::free(stack_);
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
