/*
 * Routes the program's unaligned operator new forms through Allocate, which decides from two
 * per-thread counters whether to throw or to call malloc. FailingAllocations sets both counters
 * and its destructor resets them, so the guard must end on the thread that made it. The delete
 * forms ignore the counters.
 */
#include "failing_allocator.h"

#include <cstdlib>
#include <new>

namespace {

// -1: allocations succeed; otherwise how many more may succeed.
thread_local int allowedAllocations = -1;
// Once none are allowed: -1, all fail; otherwise how many more fail.
thread_local int failingAllocations = -1;

void* Allocate(std::size_t size)
{
    // With allowed 1 and failures 2, the first call succeeds, the next two throw, and later ones
    // succeed because failingAllocations has reached 0.
    if (allowedAllocations == 0 && failingAllocations != 0) {
        if (failingAllocations > 0)
            --failingAllocations;
        throw std::bad_alloc();
    }
    if (allowedAllocations > 0)
        --allowedAllocations;
    // malloc(0) may return null, which would pass for a shortage.
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t size) noexcept
{
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

namespace alloctest {

FailingAllocations::FailingAllocations(int allowed, int failures)
{
    allowedAllocations = allowed;
    failingAllocations = failures;
}

FailingAllocations::~FailingAllocations()
{
    // Back to -1, not to earlier values: the end of a nested guard also ends the outer one's
    // shortage.
    allowedAllocations = -1;
    failingAllocations = -1;
}

}  // namespace alloctest

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
