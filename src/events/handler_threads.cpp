// The handler-thread table and the blocked tags, under the handler lock.
#include "events/handler_threads.h"

#include <new>

#include "process/contract_checks.h"

HandlerThreads::~HandlerThreads()
{
    for (EndedThread& ended : endedThreads)
        pthread_join(ended.thread, nullptr);
    FreeAll(endedThreads);
}

bool HandlerThreads::Block(uint32_t tag)
{
    std::lock_guard<std::mutex> lock(handlerLock);
    try {
        blockedTags.insert(tag);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool HandlerThreads::IsBlocked(uint32_t tag)
{
    std::lock_guard<std::mutex> lock(handlerLock);
    return blockedTags.count(tag) != 0;
}

bool HandlerThreads::BeginBroadcast(uint32_t tag)
{
    std::lock_guard<std::mutex> lock(handlerLock);
    blockedTags.erase(tag);
    if (handlersStopping)
        return false;
    ++liveHandlerThreads;
    return true;
}

void HandlerThreads::ReserveThread()
{
    std::lock_guard<std::mutex> lock(handlerLock);
    ++liveHandlerThreads;
}

void HandlerThreads::ThreadEnded()
{
    std::lock_guard<std::mutex> lock(handlerLock);
    CountEnded();
}

void HandlerThreads::CountEnded()
{
    AssertLocked(handlerLock);
    // Notified under the lock: the stop cannot return from its wait (and go
    // on to unload libraries) before this thread lets go of it.
    if (--liveHandlerThreads == 0)
        handlerThreadsDone.notify_all();
}

thread_local HandlerThreads::ThreadEntry* HandlerThreads::callingEntry = nullptr;

HandlerThreads::ThreadEntry::ThreadEntry(HandlerThreads& table, EndedThread& end) : table_(table), end_(end)
{
    callingEntry = this;
}

HandlerThreads::ThreadEntry::~ThreadEntry()
{
    callingEntry = nullptr;
    EndedList joined;
    {
        std::lock_guard<std::mutex> lock(table_.handlerLock);
        if (mailbox_.is_linked())
            table_.mailboxes.erase(table_.mailboxes.iterator_to(mailbox_));
        table_.JoinExited(joined);  // this thread's own record is not yet in the list
        end_.thread = pthread_self();
        table_.endedThreads.push_back(end_);
        table_.CountEnded();
    }
    FreeAll(joined);
}

void HandlerThreads::JoinExited(EndedList& joined)
{
    AssertLocked(handlerLock);
    for (auto it = endedThreads.begin(); it != endedThreads.end();) {
        EndedThread& ended = *it++;
        if (pthread_tryjoin_np(ended.thread, nullptr) == 0) {
            endedThreads.erase(endedThreads.iterator_to(ended));
            joined.push_back(ended);
        }
    }
}

void HandlerThreads::FreeAll(EndedList& joined)
{
    joined.clear_and_dispose([](EndedThread* ended) { delete ended; });
}

bool HandlerThreads::ClaimMailbox(uint32_t tag, void* copy)
{
    ThreadEntry* const entry = callingEntry;
    {
        std::lock_guard<std::mutex> lock(handlerLock);
        if (blockedTags.count(tag) != 0)
            return false;
        if (entry == nullptr || &entry->table_ != this)
            return false;
        if (copy == nullptr)
            return true;
        if (!entry->mailbox_.is_linked())
            mailboxes.push_back(entry->mailbox_);
    }
    // Only this thread ends its own entry, so the mailbox outlives the wait.
    Mailbox* const mailbox = &entry->mailbox_;
    // The wait holds the mailbox mutex alone: a sender never waits while it
    // holds the handler lock.
    std::unique_lock<std::mutex> lock(mailbox->mutex);
    mailbox->condition.wait(lock, [&] { return mailbox->slot == nullptr || mailboxesClosed.load(); });
    if (mailboxesClosed.load())
        return false;
    mailbox->slot = copy;
    return true;
}

void HandlerThreads::WakeMailboxes(void* address)
{
    if (address == nullptr)
        return;
    std::lock_guard<std::mutex> lock(handlerLock);
    for (Mailbox& mailbox : mailboxes) {
        std::lock_guard<std::mutex> slotLock(mailbox.mutex);
        if (mailbox.slot == address) {
            mailbox.slot = nullptr;
            mailbox.condition.notify_one();
        }
    }
}

void HandlerThreads::BeginStop()
{
    std::lock_guard<std::mutex> lock(handlerLock);
    handlersStopping = true;
}

void HandlerThreads::StopAndWait()
{
    std::unique_lock<std::mutex> lock(handlerLock);
    handlersStopping = true;
    mailboxesClosed.store(true);
    for (Mailbox& mailbox : mailboxes) {
        // Taking each mailbox's mutex orders the flag before a waiter's next
        // test of it, so no waiter misses this wake-up.
        std::lock_guard<std::mutex> slotLock(mailbox.mutex);
        mailbox.condition.notify_all();
    }
    handlerThreadsDone.wait(lock, [this] { return liveHandlerThreads == 0; });
    // No thread can join the list any more: every count has ended and no
    // broadcast may begin.
    EndedList ending;
    ending.swap(endedThreads);
    lock.unlock();
    for (EndedThread& ended : ending)
        pthread_join(ended.thread, nullptr);
    FreeAll(ending);
}
