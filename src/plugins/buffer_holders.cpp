// The registry of buffers lent out to plugins, and the report of those that
// were never given back.
#include "plugins/buffer_holders.h"

#include "core/dvrcore.h"
#include "log/core_log.h"

void BufferHolders::Add(void* address, uint32_t holder)
{
    if (address == nullptr)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    // A multimap inserts after the entries of an equal key: insertion order
    // is kept per address, which the leak report shows.
    holders.emplace(address, holder);
}

bool BufferHolders::Remove(void* address, uint32_t holder)
{
    if (address == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    auto range = holders.equal_range(address);
    bool removed = false;
    for (auto entry = range.first; entry != range.second;) {
        if (entry->second == holder) {
            entry = holders.erase(entry);
            removed = true;
        } else {
            ++entry;
        }
    }
    return removed && holders.count(address) == 0;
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
