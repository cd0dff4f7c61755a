// The threading contracts' checks fire in debug builds: a contract broken
// through a real object's interface aborts there, and the lock checks tell
// a held lock from a free one. Release builds compile the checks out, so
// these tests skip there.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "events/event_queue.h"
#include "process/contract_checks.h"

namespace {

#ifdef NDEBUG
constexpr bool kChecked = false;
#else
constexpr bool kChecked = true;
#endif

#define SKIP_IN_RELEASE_BUILDS() \
    if (!kChecked)               \
    GTEST_SKIP() << "release build (NDEBUG): the contract checks are compiled out"

_EventParmsIn AnyEvent()
{
    _EventParmsIn event{};
    event.size = sizeof(event);
    return event;
}

// "Consumer only" and "while no consumer runs": a delivery that consumes
// again, or takes the queue's events, from inside a batch breaks the one
// consumer's bookkeeping (the ticket it delivers next).
TEST(ContractChecksDeathTest, TheEventQueuesSecondConsumerAborts)
{
    SKIP_IN_RELEASE_BUILDS();
    const struct {
        const char* name;
        void (*inside)(EventQueue&);
    } cases[] = {
        {"a nested batch", [](EventQueue& queue) { queue.DeliverBatch([](const _EventParmsIn&) {}); }},
        {"taking every event", [](EventQueue& queue) { queue.TakeAll(); }},
        {"a copy of the queued events", [](EventQueue& queue) { queue.Queued(); }},
    };
    for (const auto& broken : cases) {
        SCOPED_TRACE(broken.name);
        EXPECT_DEATH(
            {
                std::atomic<bool> stop{false};
                EventQueue queue(stop);
                queue.Append(AnyEvent());
                queue.Append(AnyEvent());
                queue.DeliverBatch([&](const _EventParmsIn&) { broken.inside(queue); });
            },
            "one thread at a time|must not overlap");
    }
}

// The same queue used as its contract says does not abort: a batch after a
// batch, and TakeAll once no consumer runs.
TEST(ContractChecksDeathTest, TheEventQueueUsedInTurnDoesNotAbort)
{
    std::atomic<bool> stop{false};
    EventQueue queue(stop);
    ASSERT_EQ(queue.Append(AnyEvent()), kEventOk);
    int delivered = 0;
    ASSERT_TRUE(queue.DeliverBatch([&](const _EventParmsIn&) { ++delivered; }));
    ASSERT_EQ(queue.Append(AnyEvent()), kEventOk);
    ASSERT_TRUE(queue.DeliverBatch([&](const _EventParmsIn&) { ++delivered; }));
    EXPECT_EQ(delivered, 2);
    EXPECT_TRUE(queue.TakeAll().empty());
}

TEST(ContractChecksDeathTest, TheLockChecksAbortOnlyWithoutTheLock)
{
    SKIP_IN_RELEASE_BUILDS();
    std::mutex mutex;
    std::shared_mutex shared;
    EXPECT_DEATH(AssertLocked(mutex), "without the lock");
    EXPECT_DEATH(AssertLocked(shared), "without the lock");
    {
        std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
        EXPECT_DEATH(AssertHolds(lock, mutex), "without the lock");
        lock.lock();
        AssertLocked(mutex);
        AssertHolds(lock, mutex);
        std::mutex other;
        EXPECT_DEATH(AssertHolds(lock, other), "without the lock");
    }
    std::shared_lock<std::shared_mutex> reading(shared);
    AssertLocked(shared);
}

}  // namespace
