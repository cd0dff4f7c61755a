// Checks of the threading contracts written beside the state they guard
// ("under mutex", "consumer only"), for debug builds. Release builds
// (NDEBUG) test nothing and keep no extra state, so that a check costs a
// hot path nothing; io_thread_check.h is the I/O thread's counterpart.
#pragma once

#include <atomic>
#include <cassert>
#include <mutex>

// Debug builds: asserts that `mutex` is held, for a function whose contract
// is "under mutex". A non-recursive mutex: POSIX try-locks fail on a mutex
// held by any thread, the caller included, so the check is sound for
// std::mutex and std::shared_mutex (held shared or not). It catches the
// fault that matters, a call with no lock taken; a call while another
// thread happens to hold the lock passes unseen. The try-lock changes
// nothing when it fails, and a success aborts, so `const` is kept.
template <typename Mutex>
inline void AssertLocked(const Mutex& mutex)
{
    assert(!const_cast<Mutex&>(mutex).try_lock() && "called without the lock its contract names");
    static_cast<void>(mutex);
}

// Debug builds: asserts that `lock` holds `mutex`, for a function that is
// handed the lock it runs under. Exact: the lock object says what it holds.
template <typename Mutex>
inline void AssertHolds(const std::unique_lock<Mutex>& lock, const Mutex& mutex)
{
    assert(lock.owns_lock() && lock.mutex() == &mutex && "called without the lock its contract names");
    static_cast<void>(lock);
    static_cast<void>(mutex);
}

// The mark of a role that one thread at a time may play (a queue's single
// consumer): debug builds assert that no two Scopes of it overlap, on one
// thread (a nested call) or on two. Empty in release builds.
class SoleRole {
public:
    // A call that plays the role, for as long as the object lives.
    class Scope {
    public:
        explicit Scope(SoleRole& role)
#ifndef NDEBUG
            : role(role)
        {
            assert(!role.busy.exchange(true) && "a second thread plays a role that one thread at a time may");
        }
        ~Scope() { role.busy.store(false); }
#else
        {
            static_cast<void>(role);
        }
#endif
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
#ifndef NDEBUG
        SoleRole& role;
#endif
    };

    // Debug builds: asserts that nobody plays the role now, for an operation
    // whose contract is "while no consumer runs".
    void AssertIdle() const
    {
#ifndef NDEBUG
        assert(!busy.load() && "called while the role it must not overlap is played");
#endif
    }

private:
#ifndef NDEBUG
    std::atomic<bool> busy{false};
#endif
};
