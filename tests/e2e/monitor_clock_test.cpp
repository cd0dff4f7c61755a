// Reports of wall-clock jumps, with the core's wall clock moved for real by
// libfaketime. The clock is frozen at a time the test sets through a file,
// so each difference the core sees is exactly the one the test made; the
// monotonic clock is left alone, so the housekeeping timer runs as usual.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core_process.h"
#include "monitor_support.h"

namespace dvrtest {
namespace {

const char kChanged[] = "system time changed by ";

std::string FaketimeLibrary()
{
    return sizeof(void*) == 8 ? "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
                              : "/usr/lib/i386-linux-gnu/faketime/libfaketime.so.1";
}

// The file libfaketime reads on every clock call; replaced atomically so
// that the core never reads half a time stamp.
class FrozenClock {
public:
    explicit FrozenClock(const InstallTree& tree) : path_(tree.root + "/faketime") {}

    void Set(const std::string& stamp)
    {
        const std::string next = path_ + ".next";
        std::ofstream(next) << stamp << "\n";
        ASSERT_EQ(std::rename(next.c_str(), path_.c_str()), 0);
    }

    CoreOptions Options() const
    {
        CoreOptions options;
        // libfaketime resolves the real getpid lazily through dlsym, which
        // allocates; tcmalloc asks for the PID while it sets itself up, and
        // the two recurse until the stack overflows. A fixed fake PID, the
        // process's own, is answered without the lookup.
        options.wrapper = {"sh", "-c", "FAKETIME_FAKEPID=$$ exec \"$0\" \"$@\""};
        options.env = {"LD_PRELOAD=" + FaketimeLibrary(), "FAKETIME_TIMESTAMP_FILE=" + path_,
                       "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1"};
#if defined(__SANITIZE_ADDRESS__)
        // The address sanitizer insists on coming first among the preloads.
        const char* asan = std::getenv("ASAN_OPTIONS");
        options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
#endif
        return options;
    }

private:
    std::string path_;
};

class MonitorClock : public testing::Test {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "libfaketime wraps the pthread calls that ThreadSanitizer intercepts; "
                        "the thread sanitizer crashes under it";
#endif
        struct stat info;
        if (stat(FaketimeLibrary().c_str(), &info) != 0)
            GTEST_SKIP() << FaketimeLibrary() << " is missing (Debian package libfaketime for this architecture)";
        wallClock.Set("2024-03-01 12:00:00");
    }

    // Starts the core and waits for its first tick, which the memory status
    // document shows; the tick's wall-clock time is then the frozen one.
    void StartCore(CoreOptions options)
    {
        core = std::make_unique<CoreProcess>(tree, options);
        ASSERT_TRUE(core->WaitForOutput(kStarted));
        ASSERT_TRUE(WaitForDocuments(PluginRecord(plugin), 1));
    }

    InstallTree tree;
    FrozenClock wallClock{tree};
    std::string plugin = tree.AddPlugin("watcher.so", kStatusWatcherConfig);
    std::unique_ptr<CoreProcess> core;
};

TEST_F(MonitorClock, JumpsOfMoreThanOneSecondAreReportedWithTheirSign)
{
    ASSERT_NO_FATAL_FAILURE(StartCore(wallClock.Options()));

    // A first jump settles the baseline: libfaketime may answer the very
    // first clock read of a new thread with the real time, which then shows
    // up as one absurd report here and is not counted below.
    wallClock.Set("2024-03-01 12:00:10");
    ASSERT_TRUE(core->WaitForOutput(kChanged));
    std::this_thread::sleep_for(500ms);
    const int baseline = core->CountOutput(kChanged);

    // A step of one second is not reported. Normally ten ticks see it before
    // the clock moves on and the hour is reported as 3600; on a loaded
    // machine no tick may have run in between, and the hour then counts from
    // the step before (3601). Either way a report of 1 is a fault.
    wallClock.Set("2024-03-01 12:00:11");
    std::this_thread::sleep_for(1s);
    wallClock.Set("2024-03-01 13:00:11");
    ASSERT_TRUE(core->WaitForOutput("system time changed by 360"));
    EXPECT_EQ(core->CountOutput("system time changed by 3600 seconds") +
                  core->CountOutput("system time changed by 3601 seconds"),
              1)
        << core->PlainOutput();
    wallClock.Set("2024-03-01 13:00:01");
    ASSERT_TRUE(core->WaitForOutput("system time changed by -10 seconds"));

    EXPECT_EQ(core->CountOutput("system time changed by 1 seconds"), 0) << core->PlainOutput();
    EXPECT_EQ(core->CountOutput(kChanged) - baseline, 2) << core->PlainOutput();
}

TEST_F(MonitorClock, NoTickDuringTheDelayAfterTheParentWentAway)
{
    CoreOptions options = wallClock.Options();
    options.withParent = true;
    ASSERT_NO_FATAL_FAILURE(StartCore(options));
    // Any report shows that ticks run (the first may be libfaketime's
    // real-time glitch described above).
    wallClock.Set("2024-03-01 12:01:40");
    ASSERT_TRUE(core->WaitForOutput(kChanged));

    core->CloseParent();
    ASSERT_TRUE(core->WaitForOutput("stopping core version"));
    const int beforeTheDelay = core->CountOutput(kChanged);
    // The core now sleeps a minute before it closes its plugins; ten tick
    // periods with the clock moved show that the timer is gone.
    wallClock.Set("2024-03-01 13:01:40");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(core->Running());
    EXPECT_EQ(core->CountOutput(kChanged), beforeTheDelay) << core->PlainOutput();
}

}  // namespace
}  // namespace dvrtest
