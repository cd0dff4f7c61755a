// Broadcast handler threads and their mailboxes.
//
// A handler thread runs one plugin's Read for one broadcast. The threads are
// detached, but the stop sequence still waits for them before any library is
// unloaded: every thread is counted in liveHandlerThreads from before it
// starts until after its Read has returned, and so is every broadcast's walk
// of the plugin list. Broadcasts run normally while the plugins are closed (a
// plugin may announce from its Close that it goes away); StopHandlerThreads,
// once the close pass is over, refuses every new broadcast (handlersStopping),
// makes a thread waiting on its mailbox for a buffer that nobody will release
// any more give up, and waits for the rest. A plugin whose Read never returns
// still holds up the stop, just as its reader thread would.
#include "events/handler_threads.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <thread>

#include "core/dvrcore.h"
#include "plugins/plugin_records.h"
#include "events/payload_copy.h"
#include "events/selector.h"
#include "faults/core_thread.h"
#include "faults/library_table.h"
#include "log/core_log.h"

namespace {

void HandlerThreadEnded(dvrcore& core)
{
    std::lock_guard<std::mutex> lock(core.handlerLock);
    // Notified under the lock: the stop sequence cannot return from its wait
    // (and go on to unload libraries) before this thread lets go of it.
    if (--core.liveHandlerThreads == 0)
        core.handlerThreadsDone.notify_all();
}

// The refusal is decided once per broadcast, before its walk, and the walk
// itself counts as a live thread until it is over: a broadcast that passed
// here reaches every matching plugin even if the stop switches meanwhile.
bool BeginBroadcast(dvrcore& core, uint32_t tag)
{
    std::lock_guard<std::mutex> lock(core.handlerLock);
    core.blockedTags.erase(tag);
    if (core.handlersStopping)
        return false;
    ++core.liveHandlerThreads;
    return true;
}

void CountHandlerThread(dvrcore& core)
{
    std::lock_guard<std::mutex> lock(core.handlerLock);
    ++core.liveHandlerThreads;
}

void StartHandlerThread(dvrcore& core, const PLUGININFO& plugin, const _EventParmsIn& event)
{
    void* copy = CopyPayload(event.data, event.dataLength);
    // Without a copy (none asked for, or none could be allocated) the plugin
    // is told that there is nothing to read, never to read a null buffer.
    uint32_t length = copy != nullptr ? event.dataLength : 0;
    PluginEntry read = plugin.Read;
    uint32_t tag = event.tag;
    try {
        std::thread([&core, read, length, copy, tag] { core.RunHandlerThread(read, length, copy, tag); }).detach();
    } catch (const std::exception& error) {  // std::system_error, or std::bad_alloc for its state
        std::free(copy);
        HandlerThreadEnded(core);
        CoreLog(kLogError, "plugin %s broadcast thread could not be started: %s", plugin.filename.c_str(),
                error.what());
    }
}

}  // namespace

int BroadcastEvent(dvrcore& core, const _EventParmsIn& event)
{
    if (!BeginBroadcast(core, event.tag))
        return kEventRefused;
    const uint32_t selector = BroadcastSelector(event.type);
    {
        // A worker may broadcast while the loader still adds plugins.
        std::shared_lock<std::shared_mutex> listLock(core.pluginsLock);
        for (const PLUGININFO& plugin : core.plugins) {
            if (!plugin.readEnabled() || !MatchesSelector(plugin.info.subscriptionMasks, event.flags, selector))
                continue;
            CountHandlerThread(core);
            StartHandlerThread(core, plugin, event);
        }
    }
    HandlerThreadEnded(core);  // the walk's own count
    return kEventOk;
}

int ClaimMailbox(dvrcore& core, uint32_t tag, void* copy)
{
    HandlerMailbox* mailbox = nullptr;
    {
        std::lock_guard<std::mutex> lock(core.handlerLock);
        if (core.blockedTags.count(tag) != 0)
            return kEventRefused;
        auto entry = core.handlerThreads.find(std::this_thread::get_id());
        if (entry == core.handlerThreads.end())
            return kEventRefused;
        // Only this thread removes its own entry, so the mailbox outlives the wait.
        mailbox = entry->second.get();
    }
    if (copy == nullptr)
        return kEventOk;
    std::unique_lock<std::mutex> lock(mailbox->mutex);
    mailbox->condition.wait(lock, [&] { return mailbox->slot == nullptr || core.mailboxesClosed.load(); });
    if (core.mailboxesClosed.load())
        return kEventRefused;
    mailbox->slot = copy;
    return kEventOk;
}

void dvrcore::RunHandlerThread(PluginEntry read, uint32_t length, void* copy, uint32_t tag)
{
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(handlerLock);
        try {
            if (handlerThreads.count(self) == 0)
                handlerThreads.emplace(self, std::make_unique<HandlerMailbox>());
        } catch (const std::bad_alloc&) {
            // Without a mailbox the Read still runs; its tagged replies are refused.
        }
    }
    _ReadParmsIn request = BroadcastReadRecord(length, copy, tag);
    _ReadParmsOut reply = BlankRecord<_ReadParmsOut>();
    {
        // For the fault reports: whose Read this thread runs, and how many run.
        faults::CoreThread thread(faults::ThreadKind::kHandler);
        const uint16_t library = faults::FindLibrary(reinterpret_cast<uintptr_t>(read));
        faults::HandlerReadBegins(library);
        faults::PluginCall call(library, faults::EntryPoint::kRead);
        read(&request, &reply);
        faults::HandlerReadEnds(library);
    }
    {
        std::lock_guard<std::mutex> lock(handlerLock);
        handlerThreads.erase(self);
    }
    std::free(copy);
    HandlerThreadEnded(*this);
}

void dvrcore::WakeMailboxes(void* address)
{
    if (address == nullptr)
        return;
    std::lock_guard<std::mutex> lock(handlerLock);
    for (auto& entry : handlerThreads) {
        HandlerMailbox& mailbox = *entry.second;
        std::lock_guard<std::mutex> slotLock(mailbox.mutex);
        if (mailbox.slot == address) {
            mailbox.slot = nullptr;
            mailbox.condition.notify_one();
        }
    }
}

// Runs right after the close pass and before any library is unloaded.
void dvrcore::StopHandlerThreads()
{
    std::unique_lock<std::mutex> lock(handlerLock);
    handlersStopping = true;
    mailboxesClosed.store(true);
    for (auto& entry : handlerThreads) {
        // Taking each mailbox's mutex orders the flag before a waiter's next
        // test of it, so no waiter misses this wake-up.
        std::lock_guard<std::mutex> slotLock(entry.second->mutex);
        entry.second->condition.notify_all();
    }
    handlerThreadsDone.wait(lock, [this] { return liveHandlerThreads == 0; });
}
