// Stress: broadcasts from many threads at once, as the core's handler
// threads run a plugin's Read side by side while its main thread goes on;
// sends from many threads at once, as several plugins' threads send to the
// core together; and the check that every tagged broadcast got its answers.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "faults/core_thread.h"
#include "testkit/kit.h"

namespace {

// Holds every thread until all have started, so that they run together.
class StartLine {
public:
    explicit StartLine(int count) : waiting_(count) {}
    void Arrive()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0)
            go_.notify_all();
        go_.wait(lock, [this] { return waiting_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable go_;
    int waiting_;
};

// A burst thread's part as one of the core's handler threads: its role in
// fault reports, and its ID among the broadcast threads while it runs.
class HandlerRole {
public:
    explicit HandlerRole(DvrKit* kit) : kit_(kit)
    {
        std::lock_guard<std::mutex> lock(kit_->mutex);
        kit_->broadcastIds.insert(std::this_thread::get_id());
    }
    ~HandlerRole()
    {
        std::lock_guard<std::mutex> lock(kit_->mutex);
        kit_->broadcastIds.erase(std::this_thread::get_id());
    }
    HandlerRole(const HandlerRole&) = delete;
    HandlerRole& operator=(const HandlerRole&) = delete;

private:
    faults::CoreThread role_{faults::ThreadKind::kHandler};
    DvrKit* kit_;
};

// Runs `threads` threads, started together, each calling `once` with
// `event` (its tag, when it has one, made the call's own: tag + t *
// perThread + i) `perThread` times, while it holds what `enter` returns.
// Returns the calls for which `once` returned true.
template <typename Enter, typename Once>
size_t RunTogether(const _EventParmsIn& event, int threads, int perThread, Enter enter, Once once)
{
    if (threads <= 0 || perThread <= 0)
        return 0;
    StartLine start(threads);
    std::mutex countMutex;
    size_t counted = 0;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            size_t mine = 0;
            {
                [[maybe_unused]] auto held = enter();
                start.Arrive();
                for (int i = 0; i < perThread; ++i) {
                    _EventParmsIn one = event;
                    if (one.tag != 0)
                        one.tag += static_cast<uint32_t>(t * perThread + i);
                    mine += once(one) ? 1 : 0;
                }
            }
            std::lock_guard<std::mutex> lock(countMutex);
            counted += mine;
        });
    for (std::thread& thread : running)
        thread.join();
    return counted;
}

}  // namespace

extern "C" {

size_t DvrKitBroadcastBurst(DvrKit* kit, const _EventParmsIn* event, int threads, int perThread)
{
    return RunTogether(
        *event, threads, perThread, [kit] { return HandlerRole(kit); },
        [kit](const _EventParmsIn& one) { return DvrKitBroadcast(kit, &one, 0) != DVR_KIT_NOT_DELIVERED; });
}

size_t DvrKitSendBurst(DvrKit* kit, const _EventParmsIn* event, int threads, int perThread)
{
    const size_t accepted = RunTogether(*event, threads, perThread, [] { return 0; },
                                        [kit](const _EventParmsIn& one) { return DvrKitSend(kit, &one) == kEventOk; });
    DvrKitWaitBroadcasts(kit);
    return accepted;
}

size_t DvrKitCheckTaggedAnswers(DvrKit* kit, uint32_t firstTag, size_t count, size_t each)
{
    std::vector<size_t> answers(count, 0);
    {
        std::lock_guard<std::mutex> lock(kit->mutex);
        for (const KitRecord& record : kit->events) {
            const DvrKitEvent& event = record.event;
            if (event.tag >= firstTag && event.tag - firstTag < count && event.sourceId != 0 &&
                event.result == kEventOk)
                ++answers[event.tag - firstTag];
        }
    }
    size_t wrong = 0;
    for (size_t i = 0; i < count; ++i)
        if (answers[i] != each) {
            if (wrong == 0)
                kit->Report(KitFormat("tag %u has %zu accepted answers, not %zu", firstTag + static_cast<unsigned>(i),
                                      answers[i], each));
            ++wrong;
        }
    return wrong;
}

}  // extern "C"
