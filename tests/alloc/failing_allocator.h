// An operator new that fails on demand, for the paths that must survive an
// allocation failure. It replaces the program's unaligned operator new and
// delete (with malloc and free), so it lives in a test program of its own.
#pragma once

namespace alloctest {

// While the returned guard lives, every operator new on the calling thread
// after the first `allowed` ones throws std::bad_alloc; with `failures` not
// -1, only that many fail, and the ones after them succeed again (a
// shortage that passes). Other threads allocate as usual.
class FailingAllocations {
public:
    explicit FailingAllocations(int allowed = 0, int failures = -1);
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace alloctest
