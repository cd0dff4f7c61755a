// The state behind broadcasts: the blocked tags, the handler threads with
// their one-buffer mailboxes, the count of threads the stop must wait for,
// and the switch that ends broadcasts once the plugins are closed.
//
// Locks: `handlerLock` guards everything here but the mailboxes' slots; each
// mailbox's own mutex guards its slot. The one nesting of the event bus,
// the handler lock held while a mailbox mutex is taken, happens in
// handler_table.cpp alone. A mailbox wait holds the mailbox mutex only, the
// stop's wait lets go of the handler lock while it waits, and no operation
// calls out while it holds either lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

class HandlerThreads {
public:
    // --- blocked tags (any thread) ---
    // Blocks `tag` for queued events until the next broadcast with it. False
    // when the set could not grow (no memory); a tag already blocked stays
    // once.
    bool Block(uint32_t tag);
    // Whether `tag` is blocked now: a snapshot, for checks.
    bool IsBlocked(uint32_t tag);

    // --- broadcasts and their threads (any thread) ---
    // The start of a broadcast's walk of the plugins: unblocks `tag`, then,
    // unless the stop has begun, counts the walk as one live thread and
    // returns true; false once BeginStop ran (no thread may start then). The
    // walk ends with ThreadEnded, so that a broadcast that passed here reaches
    // every matching plugin even if the stop begins meanwhile.
    bool BeginBroadcast(uint32_t tag);
    // Counts one handler thread of a begun broadcast, before it starts; never
    // refused, since the walk's own count holds the stop off.
    void ReserveThread();
    // Ends one count of BeginBroadcast or ReserveThread: after the thread's
    // Read returned (or the thread could not be started), or after the walk.
    void ThreadEnded();

    // --- a handler thread's own calls, on that thread ---
    // Enters the calling thread with an empty mailbox (if it has none yet).
    // Without memory for it the thread has no mailbox: its tagged events are
    // refused.
    void EnterCallingThread();
    // Removes the calling thread's entry and destroys its mailbox.
    void LeaveCallingThread();

    // --- mailboxes ---
    // The tag rules of a queued event with a non-zero `tag`, on the sender's
    // thread: false when the tag is blocked or the caller is no entered
    // handler thread. Otherwise `copy`, when not null, takes the caller's
    // mailbox slot, waiting (without the handler lock) until the slot is
    // free; false when the stop ends that wait. The slot holds the address
    // until WakeMailboxes(copy).
    bool ClaimMailbox(uint32_t tag, void* copy);
    // Frees every slot that holds `address` and wakes its waiter; nothing for
    // null. Called before the buffer is freed: a freed address may come back
    // as a new copy that must not be mistaken for it.
    void WakeMailboxes(void* address);

    // --- the stop (the main thread, after the close pass) ---
    // Refuses every later broadcast; the broadcasts that began still run.
    void BeginStop();
    // BeginStop, then makes every mailbox wait give up (a buffer nobody will
    // release any more), and waits until no counted thread is live. A Read
    // that never returns holds it up for good. Returns before any library is
    // unloaded may start; a later claim with a copy is refused.
    void StopAndWait();

private:
    // One handler thread's mailbox: owned by its entry, which only that
    // thread removes, so the mailbox outlives every wait on it. The slot
    // holds an address only; the buffer belongs to the queue and its holders.
    struct Mailbox {
        std::mutex mutex;
        std::condition_variable condition;
        void* slot = nullptr;  // under mutex
    };

    std::mutex handlerLock;
    std::set<uint32_t> blockedTags;                                  // under handlerLock
    std::map<std::thread::id, std::unique_ptr<Mailbox>> mailboxes;  // under handlerLock: the handler threads
    std::condition_variable handlerThreadsDone;                      // with handlerLock
    int liveHandlerThreads = 0;                                      // under handlerLock
    bool handlersStopping = false;                                   // under handlerLock
    std::atomic<bool> mailboxesClosed{false};  // set under handlerLock, read under a mailbox mutex
};
