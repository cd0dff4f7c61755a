// The saves of core.xml land in the order they were asked for, whichever
// thread runs them: a save asked for later never lands before an earlier
// one, so the file never goes back to an older text.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "documents/ordered_saves.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

// A disk that records what it was given and holds the first save until the
// test lets it go, as a flush to a busy disk does.
class HeldDisk {
public:
    void Save(const std::string&, const std::string& text)
    {
        std::unique_lock<std::mutex> lock(mutex);
        saved.push_back(text);
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool Holds(size_t count)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return saved.size() >= count;
    }
    std::vector<std::string> Saved()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return saved;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> saved;
    bool released = false;
};

// A SaveNow waiting behind a slow save must not be overtaken by a
// SaveLater asked for after it, nor may that SaveLater's text be merged
// into a save that waits before it.
TEST(OrderedSaves, ASaveAskedForLaterNeverLandsBeforeAnEarlierOne)
{
    HeldDisk disk;
    std::vector<std::string> saved;
    {
        OrderedSaves saves([&disk](const std::string& path, const std::string& text) { disk.Save(path, text); });
        saves.SaveLater("core.xml", "1");
        ASSERT_TRUE(dvrtest::WaitUntil([&] { return disk.Holds(1); }));  // the writer is in the slow save
        saves.SaveLater("core.xml", "2");                              // waits behind it
        std::thread now([&saves] { saves.SaveNow("core.xml", "3"); });
        std::this_thread::sleep_for(200ms);  // the SaveNow has taken its place in line
        saves.SaveLater("core.xml", "4");
        disk.Release();
        now.join();
        saves.WaitUntilSaved();
        saved = disk.Saved();
    }
    EXPECT_EQ(saved, (std::vector<std::string>{"1", "2", "3", "4"}));
}

// Waiting saves of the same path still take the newest text when nothing
// was asked for between them.
TEST(OrderedSaves, AWaitingSaveTakesTheNewestText)
{
    HeldDisk disk;
    std::vector<std::string> saved;
    {
        OrderedSaves saves([&disk](const std::string& path, const std::string& text) { disk.Save(path, text); });
        saves.SaveLater("core.xml", "1");
        ASSERT_TRUE(dvrtest::WaitUntil([&] { return disk.Holds(1); }));
        saves.SaveLater("core.xml", "2");
        saves.SaveLater("core.xml", "3");
        disk.Release();
        saves.WaitUntilSaved();
        saved = disk.Saved();
    }
    EXPECT_EQ(saved, (std::vector<std::string>{"1", "3"}));
}

}  // namespace
