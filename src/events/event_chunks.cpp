/*
 * Chains and the pool's free list both link chunks through the chunk's own next field, so moving
 * one allocates nothing and a chunk can be in only one list at a time.
 */
#include "events/event_chunks.h"

#include <new>

void ChunkChain::Push(EventChunk* chunk)
{
    chunk->next = nullptr;
    if (tail != nullptr)
        tail->next = chunk;
    else
        head = chunk;
    tail = chunk;
}

void ChunkChain::Splice(ChunkChain& other)
{
    if (other.Empty())
        return;
    if (tail != nullptr)
        tail->next = other.head;
    else
        head = other.head;
    tail = other.tail;
    other.head = other.tail = nullptr;
}

// The chain must not be empty: head is read without a test.
EventChunk* ChunkChain::PopFront()
{
    EventChunk* chunk = head;
    head = chunk->next;
    if (head == nullptr)
        tail = nullptr;
    chunk->next = nullptr;
    return chunk;
}

ChunkPool::~ChunkPool()
{
    // Takes no lock, so no other thread may still be using the pool.
    while (free_ != nullptr) {
        EventChunk* chunk = free_;
        free_ = chunk->next;
        delete chunk;
    }
}

EventChunk* ChunkPool::Take()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_ != nullptr) {
            EventChunk* chunk = free_;
            free_ = chunk->next;
            --freeCount_;
            chunk->next = nullptr;
            // Resetting the count is enough: old entries stay in place until overwritten.
            chunk->count = 0;
            return chunk;
        }
    }
    try {
        return new EventChunk;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void ChunkPool::Give(EventChunk* chunk)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (freeCount_ < kept_) {
            chunk->next = free_;
            free_ = chunk;
            ++freeCount_;
            return;
        }
    }
    // Reached with the mutex released, so the free holds up no other Take or Give.
    delete chunk;
}
