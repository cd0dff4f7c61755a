// A thread the core runs: it names its kind for the fault reports and gets
// an alternate signal stack, so that the crash handler can still run when
// the thread's own stack has overflowed.
//
// The alternate stack is a heap block taken at the thread's start and given
// back at its end: one allocation that the allocator's caches serve from
// memory already resident, and one sigaltstack call at either end. A block
// in the thread's own frame would cost the broadcast handlers (one new
// thread each) a page fault per page: the compiler probes every page of so
// large a frame, and the C library returns the unused part of a thread's
// stack to the kernel when the thread ends.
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

    void* stack_;
    bool installed_ = false;  // false without a block or when sigaltstack refused: only an overflow goes unreported
    ThreadKind savedKind_;
};

}  // namespace faults
