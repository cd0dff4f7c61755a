// Broadcast handler threads.
//
// A handler thread runs one plugin's Read for one broadcast. Nobody waits
// for a thread while the core runs, but the stop sequence waits for them
// before any library is unloaded: every thread is counted in the handler
// table from before it starts until after its Read has returned, and so is
// every broadcast's walk of the plugin list; then the stop joins each thread,
// which has run the plugin's thread-specific-data destructors by then. Broadcasts run normally while the plugins are closed (a
// plugin may announce from its Close that it goes away); StopHandlerThreads,
// once the close pass is over, refuses every new broadcast, makes a thread
// waiting on its mailbox for a buffer that nobody will release any more give
// up, and waits for the rest. A plugin whose Read never returns still holds
// up the stop, just as its reader thread would.
//
// A thread that cannot be started (a 32-bit address space holds only some
// hundreds of thread stacks, and handler threads that wait on their
// mailboxes pile up while the main loop is behind) costs its plugin the
// broadcast, with a line naming it; the walk goes on with the other plugins,
// and the broadcast is answered -1, so that the sender knows that not every
// plugin got it. Each thread runs its Read as soon as it starts: holding the
// threads until the walk knew all had started would make every handler of a
// broadcast to several plugins sleep and wake once more, for a failure that
// is rare.
#include "events/broadcasts.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <memory>
#include <system_error>

#include "events/handler_threads.h"
#include "events/payload_copy.h"
#include "events/plugin_list_view.h"
#include "events/delivery_rules.h"
#include "log/core_log.h"
#include "plugins/deliveries.h"
#include "plugins/plugin_records.h"

namespace {

// What a handler thread runs, made by its starter; the table frees it once
// the thread has been joined.
struct HandlerStart : HandlerThreads::EndedThread {
    HandlerStart(HandlerThreads& table, PluginEntry entry, uint32_t size, void* payload, uint32_t eventTag)
        : handlers(table), read(entry), length(size), copy(payload), tag(eventTag)
    {
    }
    HandlerThreads& handlers;
    PluginEntry read;
    uint32_t length;
    void* copy;
    uint32_t tag;
};

// The handler thread's procedure: its entry (and mailbox) lives as long as
// the Read, and its end ends the thread's count. The copy, never a mailbox's
// buffer, is freed before.
void RunHandlerThread(HandlerStart& start)
{
    HandlerThreads& handlers = start.handlers;
    const PluginEntry read = start.read;
    void* const copy = start.copy;
    HandlerThreads::ThreadEntry entry(handlers, start);
    ReadBroadcast(read, start.length, copy, start.tag);
    std::free(copy);
}

void* HandlerThreadMain(void* start)
{
    RunHandlerThread(*static_cast<HandlerStart*>(start));
    return nullptr;
}

// Counted by the caller (ReserveThread); the count ends with the thread, or
// here when it cannot be started (then false). A POSIX thread, not a
// std::thread: the table joins it without waiting (pthread_tryjoin_np), and
// its handle is taken on the thread itself, which the starter never waits for.
bool StartHandlerThread(HandlerThreads& handlers, const PLUGININFO& plugin, const _EventParmsIn& event)
{
    void* copy = CopyPayload(event.data, event.dataLength);
    // Without a copy (none asked for, or none could be allocated) the plugin
    // is told that there is nothing to read, never to read a null buffer.
    uint32_t length = copy != nullptr ? event.dataLength : 0;
    try {
        auto start = std::make_unique<HandlerStart>(handlers, plugin.Read, length, copy, event.tag);
        pthread_t thread;
        const int error = pthread_create(&thread, nullptr, HandlerThreadMain, start.get());
        if (error != 0)
            throw std::system_error(error, std::generic_category());
        start.release();  // the thread's now, and the table's once it ended
    } catch (const std::exception& error) {  // std::system_error, or std::bad_alloc for its record
        std::free(copy);
        handlers.ThreadEnded();
        CoreLog(kLogError, "plugin %s broadcast thread could not be started: %s", plugin.filename.c_str(),
                error.what());
        return false;
    }
    return true;
}

// Starts the thread of every matching plugin; true when none failed.
bool StartMatchingThreads(HandlerThreads& handlers, const PluginListView& pluginList, const _EventParmsIn& event)
{
    const uint32_t selector = BroadcastSelector(event.type);
    bool everyOne = true;
    pluginList.ForEach([&](const PLUGININFO& plugin) {
        if (BroadcastReaches(plugin, event, selector)) {
            handlers.ReserveThread();
            everyOne = StartHandlerThread(handlers, plugin, event) && everyOne;
        }
    });
    return everyOne;
}

}  // namespace

int BroadcastEvent(HandlerThreads& handlers, const PluginListView& pluginList, const _EventParmsIn& event)
{
    if (!handlers.BeginBroadcast(event.tag))
        return kEventRefused;
    const bool everyOne = StartMatchingThreads(handlers, pluginList, event);
    handlers.ThreadEnded();  // the walk's own count
    return everyOne ? kEventOk : kEventNoMemory;
}
