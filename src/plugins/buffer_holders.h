// Who still holds each buffer lent out to plugins. A buffer is freed by the
// caller when Remove reports that its last holder let go.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

class BufferHolders {
public:
    // Adds (address, holder); nothing for a null address.
    void Add(void* address, uint32_t holder);
    // Removes every (address, holder) entry. True when at least one entry
    // was removed and none is left for the address: the caller frees it.
    bool Remove(void* address, uint32_t holder);
    // Every entry in ascending address order (insertion order per address),
    // leaving the registry empty.
    std::vector<std::pair<void*, uint32_t>> TakeAll();

private:
    std::mutex mutex;
    std::multimap<void*, uint32_t> holders;
};
