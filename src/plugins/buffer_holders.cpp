// The registry of buffers lent out to plugins, and the line that reports one
// that was never given back.
#include "plugins/buffer_holders.h"

#include <cstdio>
#include <iterator>

#include "process/contract_checks.h"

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
    AssertLocked(mutex);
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
    AssertLocked(mutex);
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

bool BufferHolders::Holds(void* address, uint32_t holder)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto range = holders.equal_range(address);
    for (auto entry = range.first; entry != range.second; ++entry) {
        if (entry->second == holder)
            return true;
    }
    return address != nullptr && address == delivering && !calleeReleased &&
           holder == callee.load(std::memory_order_acquire);
}

size_t BufferHolders::HeldBy(uint32_t holder)
{
    std::lock_guard<std::mutex> lock(mutex);
    size_t count = 0;
    for (const auto& entry : holders)
        count += entry.second == holder ? 1 : 0;
    return count;
}

std::string LeakReportLine(void* address, uint32_t holder)
{
    char line[64];
    std::snprintf(line, sizeof line, "address %p leaked by plugin %08lX", address, static_cast<unsigned long>(holder));
    return line;
}
