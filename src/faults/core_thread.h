// A thread the core runs: it names its kind for the fault reports and gets
// an alternate signal stack, so that the crash handler can still run when
// the thread's own stack has overflowed.
//
// The alternate stack is the object itself: declared near the top of the
// thread's function, it lies in the thread's own stack above every frame the
// thread goes on to push, so an overflow (which ends at the guard page far
// below) leaves it intact. That costs one sigaltstack call at either end and
// no mapping, which matters for the broadcast handlers, one new thread each.
#pragma once

#include <cstddef>
#include <cstdint>

#include "faults/plugin_call.h"

namespace faults {

// Lives on the thread it describes, as a local of its outermost function,
// for as long as the thread runs; never on the heap.
class CoreThread {
public:
    explicit CoreThread(ThreadKind kind);
    ~CoreThread();
    CoreThread(const CoreThread&) = delete;
    CoreThread& operator=(const CoreThread&) = delete;

private:
    // The handler formats two short lines and walks at most a few dozen
    // frames; this leaves ample room, also for the large signal frames of
    // AVX-512.
    static constexpr size_t kAltStackSize = 64 * 1024;

    alignas(16) unsigned char stack_[kAltStackSize];
    bool installed_ = false;  // false when sigaltstack refused: only an overflow goes unreported
    ThreadKind savedKind_;
};

}  // namespace faults

namespace faults {

// Lowers the calling thread's effective and permitted capabilities to those
// in `mask` that it holds (capabilities 0 to 31; the rest and the
// inheritable set are emptied). Lowering cannot fail for want of rights.
void KeepOnlyCapabilities(uint32_t mask);

}  // namespace faults
