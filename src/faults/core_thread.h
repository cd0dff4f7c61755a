// A thread the core runs: it names its kind for the fault reports and gets
// an alternate signal stack, so that the crash handler can still run when
// the thread's own stack has overflowed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "faults/plugin_call.h"

namespace faults {

// Lives on the thread it describes, for as long as the thread runs.
class CoreThread {
public:
    explicit CoreThread(ThreadKind kind);
    ~CoreThread();
    CoreThread(const CoreThread&) = delete;
    CoreThread& operator=(const CoreThread&) = delete;

private:
    void* stack_ = nullptr;  // mmap'd; null when it could not be had
    ThreadKind savedKind_;
};

}  // namespace faults

namespace faults {

// Lowers the calling thread's effective and permitted capabilities to those
// in `mask` that it holds (capabilities 0 to 31; the rest and the
// inheritable set are emptied). Lowering cannot fail for want of rights.
void KeepOnlyCapabilities(uint32_t mask);

}  // namespace faults
