// The storage of the event queue: fixed-size chunks of entries, chained in
// the order of their appends, and a small pool that recycles them.
//
// An append writes into the room left in its lane's last chunk and never
// moves an entry written before it; a chunk that the consumer has
// delivered goes back to the pool, which keeps a few for the next appends
// (so that a steady stream of events reuses warm memory instead of taking
// fresh pages) and frees the rest (so that the heap shrinks again after a
// flood).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "dvrcore/plugin.h"

struct QueuedEntry {
    uint64_t ticket;  // the append's place in the order of all appends
    _EventParmsIn event;
};

struct EventChunk {
    static constexpr size_t kEntries = 64;
    EventChunk* next = nullptr;
    size_t count = 0;  // entries written; final once the chunk left its lane
    QueuedEntry entries[kEntries];

    bool Full() const { return count == kEntries; }
};

// Chunks in append order; owns none of them (the queue moves them between
// its lanes, its consumer and the pool).
struct ChunkChain {
    EventChunk* head = nullptr;
    EventChunk* tail = nullptr;

    bool Empty() const { return head == nullptr; }
    void Push(EventChunk* chunk);
    // Moves every chunk of `other` behind this chain's, leaving `other` empty.
    void Splice(ChunkChain& other);
    // Unlinks the first chunk and returns it.
    EventChunk* PopFront();
};

// Thread-safe. Keeps at most `kept` chunks between uses.
class ChunkPool {
public:
    explicit ChunkPool(size_t kept) : kept_(kept) {}
    ~ChunkPool();
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    // An empty chunk, recycled or new; nullptr when no memory is left.
    // Never throws.
    EventChunk* Take();
    // Takes `chunk` back: kept for a later Take, or freed when the pool
    // already holds its share.
    void Give(EventChunk* chunk);

private:
    const size_t kept_;
    std::mutex mutex_;
    EventChunk* free_ = nullptr;  // under mutex_, linked through next
    size_t freeCount_ = 0;        // under mutex_
};
