#include "documents/ordered_saves.h"

#include <exception>
#include <utility>

#include "faults/core_thread.h"
#include "process/capabilities.h"
#include "process/contract_checks.h"
#include "process/stop_signal_set.h"
#include "xml/safe_file.h"

OrderedSaves::OrderedSaves() : OrderedSaves(xml::SaveTextSafely) {}

OrderedSaves::OrderedSaves(SaveFunction saveFunction) : save(std::move(saveFunction)) {}

OrderedSaves::~OrderedSaves()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
    }
    changed.notify_all();
    if (writer.joinable())
        writer.join();
}

void OrderedSaves::SaveLater(const std::string& path, const std::string& text)
{
    try {
        std::lock_guard<std::mutex> lock(mutex);
        if (!writer.joinable())
            writer = std::thread([this] { WriterLoop(); });
        Enqueue(path, text);
    } catch (const std::exception&) {
        // No writer thread (or no memory for the entry): saved here, still
        // in order, rather than lost or left for a writer that never runs.
        SaveNow(path, text);
        return;
    }
    changed.notify_all();
}

void OrderedSaves::Enqueue(const std::string& path, const std::string& text)
{
    AssertLocked(mutex);
    // Only a request that no SaveNow follows may take the newer text: one
    // before a SaveNow would otherwise put the newest text on disk first
    // and let the SaveNow's older one overwrite it.
    for (auto& request : waiting) {
        if (request.number > lastNow && request.path == path) {
            request.text = text;
            return;
        }
    }
    waiting.push_back(Request{next, path, text});
    ++next;
}

bool OrderedSaves::WriterMayStart() const
{
    AssertLocked(mutex);
    return !saving && !waiting.empty() && waiting.front().number == done + 1;
}

void OrderedSaves::SaveNow(const std::string& path, const std::string& text)
{
    std::uint64_t number;
    {
        std::unique_lock<std::mutex> lock(mutex);
        number = next++;
        lastNow = number;
        changed.wait(lock, [this, number] { return !saving && done + 1 == number; });
        saving = true;
    }
    save(path, text);
    {
        std::lock_guard<std::mutex> lock(mutex);
        saving = false;
        done = number;
    }
    changed.notify_all();
}

void OrderedSaves::WaitUntilSaved()
{
    std::unique_lock<std::mutex> lock(mutex);
    const std::uint64_t asked = next - 1;
    changed.wait(lock, [this, asked] { return done >= asked && !saving; });
}

void OrderedSaves::WriterLoop()
{
    const StopSignalsBlocked blocked;  // it sleeps in its own waits
    const faults::CoreThread role(faults::ThreadKind::kSaver);
    KeepOnlyRunningCapabilities();  // started by the I/O thread, which keeps raw I/O for plugins
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return WriterMayStart() || (ending && Idle()); });
        if (!WriterMayStart())
            return;
        Request request = std::move(waiting.front());
        waiting.pop_front();
        saving = true;
        lock.unlock();
        save(request.path, request.text);
        lock.lock();
        saving = false;
        done = request.number;
        changed.notify_all();
    }
}
