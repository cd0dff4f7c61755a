// The handler-thread table and the blocked tags, under the handler lock.
#include "events/handler_table.h"

#include <new>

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
    // Notified under the lock: the stop cannot return from its wait (and go
    // on to unload libraries) before this thread lets go of it.
    if (--liveHandlerThreads == 0)
        handlerThreadsDone.notify_all();
}

void HandlerThreads::EnterCallingThread()
{
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(handlerLock);
    try {
        if (mailboxes.count(self) == 0)
            mailboxes.emplace(self, std::make_unique<Mailbox>());
    } catch (const std::bad_alloc&) {
        // Without a mailbox the Read still runs; its tagged replies are refused.
    }
}

void HandlerThreads::LeaveCallingThread()
{
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(handlerLock);
    mailboxes.erase(self);
}

bool HandlerThreads::ClaimMailbox(uint32_t tag, void* copy)
{
    Mailbox* mailbox = nullptr;
    {
        std::lock_guard<std::mutex> lock(handlerLock);
        if (blockedTags.count(tag) != 0)
            return false;
        auto entry = mailboxes.find(std::this_thread::get_id());
        if (entry == mailboxes.end())
            return false;
        // Only this thread removes its own entry, so the mailbox outlives the wait.
        mailbox = entry->second.get();
    }
    if (copy == nullptr)
        return true;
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
    for (auto& entry : mailboxes) {
        Mailbox& mailbox = *entry.second;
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
    for (auto& entry : mailboxes) {
        // Taking each mailbox's mutex orders the flag before a waiter's next
        // test of it, so no waiter misses this wake-up.
        std::lock_guard<std::mutex> slotLock(entry.second->mutex);
        entry.second->condition.notify_all();
    }
    handlerThreadsDone.wait(lock, [this] { return liveHandlerThreads == 0; });
}
