#include "documents/ordered_saves.h"

#include <exception>

#include "core/capabilities.h"
#include "core/stop_signals.h"
#include "faults/core_thread.h"
#include "xml/safe_file.h"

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
    for (auto& save : waiting) {
        if (save.first == path) {
            save.second = text;
            return;
        }
    }
    waiting.emplace_back(path, text);
}

void OrderedSaves::SaveNow(const std::string& path, const std::string& text)
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return Idle(); });
        saving = true;
    }
    dvr::xml::SaveTextSafely(path, text);  // a failed save leaves the previous version; not reported
    {
        std::lock_guard<std::mutex> lock(mutex);
        saving = false;
    }
    changed.notify_all();
}

void OrderedSaves::WaitUntilSaved()
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return Idle(); });
}

void OrderedSaves::WriterLoop()
{
    const StopSignalsBlocked blocked;  // it sleeps in its own waits
    const faults::CoreThread role(faults::ThreadKind::kSaver);
    KeepOnlyRunningCapabilities();  // started by the I/O thread, which keeps raw I/O for plugins
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return (!waiting.empty() && !saving) || (ending && Idle()); });
        if (waiting.empty())
            return;
        std::pair<std::string, std::string> save = std::move(waiting.front());
        waiting.pop_front();
        saving = true;
        lock.unlock();
        dvr::xml::SaveTextSafely(save.first, save.second);
        lock.lock();
        saving = false;
        changed.notify_all();
    }
}
