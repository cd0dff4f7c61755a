// The registry of buffers lent out to plugins, and the report of those that
// were never given back.
#include "plugins/buffer_holders.h"

#include <iterator>

#include "core/dvrcore.h"
#include "log/core_log.h"

BufferHolders::BufferHolders() { spare.reserve(kSpareNodes); }

void BufferHolders::Add(void* address, uint32_t holder)
{
    if (address == nullptr)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    AddLocked(address, holder);
}

void BufferHolders::AddLocked(void* address, uint32_t holder)
{
    // A multimap inserts after the entries of an equal key, a reused node
    // too: insertion order is kept per address, which the leak report shows.
    if (spare.empty()) {
        holders.emplace(address, holder);
        return;
    }
    Holders::node_type node = std::move(spare.back());
    spare.pop_back();
    node.key() = address;
    node.mapped() = holder;
    holders.insert(std::move(node));
}

void BufferHolders::Recycle(Holders::node_type node)
{
    if (spare.size() < kSpareNodes)
        spare.push_back(std::move(node));
}

bool BufferHolders::Remove(void* address, uint32_t holder)
{
    if (address == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    bool freed = RemoveLocked(address, holder);
    // The plugin being called gives back the buffer it is being handed:
    // its holder was never entered, so remember that it is already gone.
    if (address == delivering && holder == callee.load(std::memory_order_acquire)) {
        calleeReleased = true;
        releasedByCallee = holder;
    }
    return freed;
}

bool BufferHolders::RemoveLocked(void* address, uint32_t holder)
{
    auto range = holders.equal_range(address);
    bool removed = false;
    for (auto entry = range.first; entry != range.second;) {
        auto next = std::next(entry);
        if (entry->second == holder) {
            Recycle(holders.extract(entry));
            removed = true;
        }
        entry = next;
    }
    return removed && holders.find(address) == holders.end();
}

void BufferHolders::BeginDelivery(void* address, uint32_t loopHolder)
{
    if (address == nullptr)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    AddLocked(address, loopHolder);
    delivering = address;
    calleeReleased = false;
    // No plugin is being called yet: a release before the first call is
    // that of a stale address and must change nothing.
    callee.store(loopHolder, std::memory_order_release);
}

void BufferHolders::Kept(void* address, uint32_t holder)
{
    if (address == nullptr)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    if (calleeReleased && releasedByCallee == holder)
        calleeReleased = false;
    else
        AddLocked(address, holder);
}

bool BufferHolders::EndDelivery(void* address, uint32_t loopHolder)
{
    if (address == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    delivering = nullptr;
    calleeReleased = false;
    return RemoveLocked(address, loopHolder);
}

std::vector<std::pair<void*, uint32_t>> BufferHolders::TakeAll()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::pair<void*, uint32_t>> entries(holders.begin(), holders.end());
    holders.clear();
    return entries;
}

void dvrcore::AddBufferHolder(void* address, uint32_t holder) { bufferHolders.Add(address, holder); }

bool dvrcore::RemoveBufferHolder(void* address, uint32_t holder) { return bufferHolders.Remove(address, holder); }

// The buffers are not freed: a plugin may still use them, and by now the
// process is about to end anyway.
void dvrcore::ReportLeakedBuffers()
{
    for (const auto& entry : bufferHolders.TakeAll())
        CoreLog(kLogDebug, "address %p leaked by plugin %08lX", entry.first, static_cast<unsigned long>(entry.second));
}
