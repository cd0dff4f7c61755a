// The saves of the core's own files, in the order they were asked for, on
// one writer thread of their own: a flush to a disk that is busy with video
// can take seconds, and the thread that asks for a save (the I/O thread,
// for a level change) must not wait for it meanwhile.
//
// Order: every request (SaveLater or SaveNow) takes the next number when it
// is asked for, and the saves run strictly in that order, on whichever
// thread runs them: a save asked for later never lands before one asked
// for earlier, so the file never goes back to an older text.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class OrderedSaves {
public:
    // Writes `text` as the file `path`; a failure leaves the previous
    // version in place and is not reported.
    using SaveFunction = std::function<void(const std::string& path, const std::string& text)>;

    OrderedSaves();  // saves with SaveTextSafely
    explicit OrderedSaves(SaveFunction save);
    // Waits for every pending save, then ends the writer thread.
    ~OrderedSaves();
    OrderedSaves(const OrderedSaves&) = delete;
    OrderedSaves& operator=(const OrderedSaves&) = delete;

    // Saves `text` as `path` on the writer thread, after every save asked
    // for before; returns at once. A save of the same path that is still
    // waiting, with no SaveNow asked for after it, takes the new text
    // instead: the latest content wins. Without a writer thread or the
    // memory for the entry, the save runs as SaveNow.
    void SaveLater(const std::string& path, const std::string& text);
    // Saves on the calling thread once every save asked for before has
    // ended, and before any asked for after it; returns once the file is
    // saved or the save failed. Allocates nothing.
    void SaveNow(const std::string& path, const std::string& text);
    // Returns once every save asked for before has ended.
    void WaitUntilSaved();

private:
    struct Request {
        std::uint64_t number;
        std::string path;
        std::string text;
    };

    void WriterLoop();
    void Enqueue(const std::string& path, const std::string& text);  // under mutex
    bool WriterMayStart() const;  // under mutex: the oldest waiting request is next in line
    bool Idle() const { return done + 1 == next && !saving; }  // under mutex

    SaveFunction save;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Request> waiting;   // SaveLater's requests, oldest first
    std::uint64_t next = 1;        // the number the next request takes
    std::uint64_t done = 0;        // every request up to this number has ended
    std::uint64_t lastNow = 0;     // the number of the latest SaveNow
    bool saving = false;           // a save is running, on either thread
    bool ending = false;           // the destructor runs: the writer ends once idle
    std::thread writer;            // started by the first SaveLater
};
