// The event queue on its own: the order of delivery across producer
// threads, and the end after the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/allocator_stats.h"
#include "events/event_queue.h"

namespace {

_EventParmsIn Numbered(uint32_t number)
{
    _EventParmsIn event{};
    event.size = sizeof(event);
    event.type = number;
    return event;
}

// Threads append in turns, each number after the previous one was
// appended by another thread, while the consumer takes batches: the queue
// must hand them over in that order, also when a batch is taken between
// two turns (the appended-too-early entries of a lane wait for the next).
TEST(EventQueue, DeliversInTheOrderOfAppendAcrossThreads)
{
    std::atomic<bool> stop{false};
    EventQueue queue(stop);
    constexpr uint32_t kThreads = 6, kEvents = 30000;
    std::atomic<uint32_t> turn{0};
    std::vector<std::thread> producers;
    for (uint32_t thread = 0; thread < kThreads; ++thread) {
        producers.emplace_back([&, thread] {
            for (uint32_t number = thread; number < kEvents; number += kThreads) {
                while (turn.load() != number)
                    std::this_thread::yield();
                ASSERT_EQ(queue.Append(Numbered(number)), kEventOk);
                turn.store(number + 1);
            }
        });
    }
    std::vector<uint32_t> delivered;
    while (delivered.size() < kEvents)
        ASSERT_TRUE(queue.DeliverBatch([&](const _EventParmsIn& event) { delivered.push_back(event.type); }));
    for (auto& producer : producers)
        producer.join();
    for (uint32_t number = 0; number < kEvents; ++number)
        ASSERT_EQ(delivered[number], number);
}

TEST(EventQueue, AfterTheStopTheConsumerEndsOnceEmptyAndAppendsAreRefused)
{
    std::atomic<bool> stop{false};
    EventQueue queue(stop);
    std::thread other([&] { ASSERT_EQ(queue.Append(Numbered(1)), kEventOk); });
    other.join();
    ASSERT_EQ(queue.Append(Numbered(2)), kEventOk);
    EXPECT_EQ(queue.Queued().size(), 2u);
    stop.store(true);
    queue.WakeConsumer();
    EXPECT_EQ(queue.Append(Numbered(3)), kEventRefused);
    std::vector<uint32_t> delivered;
    while (queue.DeliverBatch([&](const _EventParmsIn& event) { delivered.push_back(event.type); })) {
    }
    EXPECT_EQ(delivered, (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(queue.TakeAll().empty());
}

// Floods from sixteen threads, each taken in one batch: once a flood is
// delivered, the heap is back within what the queue keeps for reuse
// (a few chunks), flood after flood.
TEST(EventQueue, HeapReturnsToItsIdleSizeAfterEachFlood)
{
    if (!AllocatedHeapBytes())
        GTEST_SKIP() << "the allocator gives no count of allocated bytes in this build";
    std::atomic<bool> stop{false};
    EventQueue queue(stop);
    constexpr uint32_t kThreads = 16, kEventsEach = 5000;
    constexpr uint64_t kIdleRoom = 1u << 19;  // the pool's chunks and the allocator's slack
    const uint64_t idle = *AllocatedHeapBytes();
    for (int flood = 0; flood < 4; ++flood) {
        std::vector<std::thread> producers;
        for (uint32_t thread = 0; thread < kThreads; ++thread) {
            producers.emplace_back([&] {
                for (uint32_t number = 0; number < kEventsEach; ++number)
                    ASSERT_EQ(queue.Append(Numbered(number)), kEventOk);
            });
        }
        for (auto& producer : producers)
            producer.join();
        uint32_t delivered = 0;
        while (delivered < kThreads * kEventsEach)
            ASSERT_TRUE(queue.DeliverBatch([&](const _EventParmsIn&) { ++delivered; }));
        const uint64_t after = *AllocatedHeapBytes();
        EXPECT_LE(after, idle + kIdleRoom) << "flood " << flood << ": " << (after - idle) << " bytes kept";
    }
}

}  // namespace
