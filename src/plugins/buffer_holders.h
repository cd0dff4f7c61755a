// Who still holds each buffer lent out to plugins. A buffer is freed by the
// caller when Remove reports that its last holder let go.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Aligned to a cache line of its own: the main loop takes this mutex for
// every event, and sharing a line with the event queue that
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
    // True when `holder` may release `address` now: it has an entry, or it
    // is the plugin being handed that buffer and has not released it yet.
    bool Holds(void* address, uint32_t holder);
    // The number of entries of `holder`.
    size_t HeldBy(uint32_t holder);

    // The main loop's delivery of one buffer to the plugins in turn, with
    // no registry work for a plugin that does not keep the buffer. It has
    // the effect of adding each plugin's holder before its call and removing
    // it after (when the plugin does not keep the buffer), because only the
    // plugin being called can release the buffer in between: a release by
    // that plugin is remembered, and a later Kept of it then adds nothing.
    //   BeginDelivery: Add(address, loopHolder), address is being delivered.
    //   Calling: `holder` is the plugin being called; no lock.
    //   Kept: after the call, the plugin kept the buffer.
    //   EndDelivery: Remove(address, loopHolder), the delivery is over.
    void BeginDelivery(void* address, uint32_t loopHolder);
    void Calling(uint32_t holder) { callee.store(holder, std::memory_order_release); }
    void Kept(void* address, uint32_t holder);
    bool EndDelivery(void* address, uint32_t loopHolder);

private:
    using Holders = std::multimap<void*, uint32_t>;
    void Recycle(Holders::node_type node);

    // Every delivery adds and removes the loop's own entry. Nodes of removed
    // entries are kept (up to kSpareNodes) and reused by later adds, so that
    // a delivery allocates nothing here.
    static constexpr size_t kSpareNodes = 64;

    bool RemoveLocked(void* address, uint32_t holder);
    void AddLocked(void* address, uint32_t holder);

    std::mutex mutex;
    Holders holders;
    void* delivering = nullptr;            // under mutex: the buffer of BeginDelivery
    bool calleeReleased = false;           // under mutex: a callee released `delivering` ...
    uint32_t releasedByCallee = 0;         // ... this one
    std::atomic<uint32_t> callee{0};       // the plugin being called
    std::vector<Holders::node_type> spare;  // capacity reserved: never grows
};

// The core's report line for a buffer still held at exit:
// "address <address> leaked by plugin <holder, 8 hex digits>".
std::string LeakReportLine(void* address, uint32_t holder);

// The core's leak report at exit: a debug line (LeakReportLine) for every
// buffer still held, in TakeAll's order, leaving `holders` empty. Frees none.
void LogLeakedBuffers(BufferHolders& holders);
