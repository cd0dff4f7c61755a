// The state behind broadcasts: the blocked tags, the handler threads with
// their one-buffer mailboxes, the count of threads the stop must wait for,
// and the switch that ends broadcasts once the plugins are closed.
//
// Locks: `handlerLock` guards everything here but the mailboxes' slots; each
// mailbox's own mutex guards its slot. The one nesting of the event bus,
// the handler lock held while a mailbox mutex is taken, happens in
// handler_threads.cpp alone. A mailbox wait holds the mailbox mutex only, the
// stop's wait lets go of the handler lock while it waits, and no operation
// calls out while it holds either lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include <boost/intrusive/list.hpp>

class HandlerThreads {
public:
    HandlerThreads() = default;
    // Joins the threads that ended and were not joined yet (a table whose
    // stop never ran); every thread must have ended its count by then.
    ~HandlerThreads();
    HandlerThreads(const HandlerThreads&) = delete;
    HandlerThreads& operator=(const HandlerThreads&) = delete;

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
    // Ends one count of BeginBroadcast or ReserveThread: after the walk, or
    // when the thread could not be started (a started thread's ThreadEntry
    // ends its count once its Read has returned).
    void ThreadEnded();

    // --- a handler thread's own entry, on that thread ---
    // A local of the handler thread's outermost function, for as long as its
    // Read runs: it makes the calling thread a handler thread with an empty
    // mailbox, and its end removes the mailbox, hands the thread's
    // EndedThread to the table and ends the thread's count (as ThreadEnded).
    // See below.
    class ThreadEntry;

    // A handler thread's record of its own end, made with the thread by its
    // starter. The thread is started joinable: after its Read it still runs
    // the plugin's thread-specific-data destructors, so the stop must join
    // it, not only see its count end, before a library may be unloaded. The
    // table joins the threads that have ended at each later thread's end
    // (without waiting) and the rest in StopAndWait, and frees each record
    // once its thread is joined.
    struct EndedThread : boost::intrusive::list_base_hook<> {  // the hook under handlerLock
        virtual ~EndedThread() = default;
        pthread_t thread{};  // set on the thread itself, at its entry's end
    };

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
    // release any more), waits until no counted thread is live and joins
    // every handler thread, so that none runs any more. A Read that never
    // returns holds it up for good. Returns before any library is unloaded
    // may start; a later claim with a copy is refused.
    void StopAndWait();

private:
    // One handler thread's mailbox: a member of its ThreadEntry, which only
    // that thread ends, so the mailbox outlives every wait on it. The slot
    // holds an address only; the buffer belongs to the queue and its holders.
    // It joins the list with its thread's first claim of a copy: until then
    // its slot is empty, and neither a release nor the stop has to find it.
    struct Mailbox : boost::intrusive::list_base_hook<> {  // the hook under handlerLock
        std::mutex mutex;
        std::condition_variable condition;
        void* slot = nullptr;  // under mutex
    };

    void CountEnded();  // under handlerLock: one count of ThreadEnded
    using EndedList = boost::intrusive::list<EndedThread>;
    // Under handlerLock: moves the ended threads that have exited to `joined`.
    void JoinExited(EndedList& joined);
    static void FreeAll(EndedList& joined);

    static thread_local ThreadEntry* callingEntry;  // the calling handler thread's entry, or null

    std::mutex handlerLock;
    std::set<uint32_t> blockedTags;               // under handlerLock
    boost::intrusive::list<Mailbox> mailboxes;    // under handlerLock: the mailboxes that were claimed
    EndedList endedThreads;                       // under handlerLock: ended, not yet joined
    std::condition_variable handlerThreadsDone;                      // with handlerLock
    int liveHandlerThreads = 0;                                      // under handlerLock
    bool handlersStopping = false;                                   // under handlerLock
    std::atomic<bool> mailboxesClosed{false};  // set under handlerLock, read under a mailbox mutex
};

// A handler thread's mailbox lives in its frame, so that the thread's start
// allocates nothing for it and takes no lock: a new thread's first
// allocation sets up its allocator cache, and every lock a handler thread
// takes meets the broadcasting thread's walk. The end takes the handler lock
// once, for the mailbox and the count together.
class HandlerThreads::ThreadEntry {
public:
    ThreadEntry(HandlerThreads& table, EndedThread& end);
    ~ThreadEntry();
    ThreadEntry(const ThreadEntry&) = delete;
    ThreadEntry& operator=(const ThreadEntry&) = delete;

private:
    friend class HandlerThreads;
    HandlerThreads& table_;
    EndedThread& end_;
    Mailbox mailbox_;
};
