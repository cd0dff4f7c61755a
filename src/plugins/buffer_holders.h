// Who still holds each buffer lent out to plugins. A buffer is freed by the
// caller when Remove reports that its last holder let go.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

// Aligned to a cache line of its own: the main loop takes this mutex for
// every plugin of every event, and sharing a line with the event queue that
// producers write would make each of those locks a cache miss.
class alignas(64) BufferHolders {
public:
    BufferHolders();
    // Adds (address, holder); nothing for a null address.
    void Add(void* address, uint32_t holder);
    // Removes every (address, holder) entry. True when at least one entry
    // was removed and none is left for the address: the caller frees it.
    bool Remove(void* address, uint32_t holder);
    // Every entry in ascending address order (insertion order per address),
    // leaving the registry empty.
    std::vector<std::pair<void*, uint32_t>> TakeAll();

private:
    using Holders = std::multimap<void*, uint32_t>;
    void Recycle(Holders::node_type node);

    // Every delivery adds and removes one entry per plugin. Nodes of removed
    // entries are kept (up to kSpareNodes) and reused by later adds, so that
    // a delivery allocates nothing here.
    static constexpr size_t kSpareNodes = 64;

    std::mutex mutex;
    Holders holders;
    std::vector<Holders::node_type> spare;  // capacity reserved: never grows
};
