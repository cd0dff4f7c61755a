// The saves of the core's own files, in the order they were asked for, on
// one writer thread of their own: a flush to a disk that is busy with video
// can take seconds, and the thread that asks for a save (the I/O thread,
// for a level change) must not wait for it meanwhile.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

class OrderedSaves {
public:
    OrderedSaves() = default;
    // Waits for every pending save, then ends the writer thread.
    ~OrderedSaves();
    OrderedSaves(const OrderedSaves&) = delete;
    OrderedSaves& operator=(const OrderedSaves&) = delete;

    // Saves `text` as `path` (SaveTextSafely) on the writer thread, after
    // every save asked for before; returns at once. A save of the same path
    // that is still waiting takes the new text instead: the latest content
    // wins, and the file never goes back to an older one. Without a writer
    // thread (it cannot be started) the save runs as SaveNow.
    void SaveLater(const std::string& path, const std::string& text);
    // Saves on the calling thread, after every save asked for before (it
    // waits for them); returns once the file is saved or the save failed.
    void SaveNow(const std::string& path, const std::string& text);
    // Returns once every save asked for before has ended.
    void WaitUntilSaved();

private:
    void WriterLoop();
    void Enqueue(const std::string& path, const std::string& text);  // under mutex
    bool Idle() const { return waiting.empty() && !saving; }  // under mutex

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<std::string, std::string>> waiting;  // (path, text), oldest first
    bool saving = false;   // a save is running, on either thread
    bool ending = false;   // the destructor runs: the writer ends once idle
    std::thread writer;    // started by the first SaveLater
};
