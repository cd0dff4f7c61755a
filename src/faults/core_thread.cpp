/*
 * Sets the calling thread's fault kind and alternate signal stack, and undoes both at destruction.
 */
#include "faults/core_thread.h"

#include <signal.h>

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
    // Switched off before the free, or a later signal could run its handler on freed memory.
    if (installed_) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }
    std::free(stack_);
    tFaultState.kind = savedKind_;
}

}  // namespace faults
