// Reports of wall-clock jumps, with the core's wall clock moved for real by
// libfaketime. The wall clock runs, shifted by an offset the test sets
// through a file, so each jump the core sees is exactly the step the test
// made; the monotonic clock is left alone, so the housekeeping timer runs
// as usual and a tick that comes late on a loaded machine is no jump.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_process.h"
#include "monitor_support.h"

namespace dvrtest {
namespace {

const char kChanged[] = "system time changed by ";

// The jumps the core reported, in order, without libfaketime's glitches:
// the first clock read of a new thread may be answered with the real time,
// which shows up as a pair of absurd reports, years one way and back, and
// on a loaded machine one read may be off for a tick, a pair of reports
// that cancel out. Neither is a jump the test made.
std::vector<long> ReportedJumps(const std::string& output)
{
    static const std::regex report("system time changed by (-?[0-9]+) seconds");
    std::vector<long> jumps;
    for (std::sregex_iterator it(output.begin(), output.end(), report), end; it != end; ++it) {
        const long seconds = std::stol((*it)[1]);
        if (seconds <= -1000000 || seconds >= 1000000)
            continue;
        if (!jumps.empty() && jumps.back() == -seconds)
            jumps.pop_back();
        else
            jumps.push_back(seconds);
    }
    return jumps;
}

std::string FaketimeLibrary()
{
    return sizeof(void*) == 8 ? "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
                              : "/usr/lib/i386-linux-gnu/faketime/libfaketime.so.1";
}

// The file libfaketime reads on every clock call; replaced atomically so
// that the core never reads half an offset.
class ShiftedClock {
public:
    explicit ShiftedClock(const InstallTree& tree) : path_(tree.root + "/faketime") {}

    // The wall clock from now on reads the real time plus `seconds`.
    void Shift(long seconds)
    {
        const std::string next = path_ + ".next";
        std::ofstream(next) << (seconds < 0 ? "" : "+") << seconds << "\n";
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
        wallClock.Shift(0);
    }

    // Starts the core and waits for its first tick, which the memory status
    // document shows.
    void StartUntilFirstTick(CoreOptions options)
    {
        ASSERT_TRUE(StartCore(core, tree, options));
        ASSERT_TRUE(WaitForDocuments(PluginRecord(plugin), 1));
    }

    InstallTree tree;
    ShiftedClock wallClock{tree};
    std::string plugin = tree.AddPlugin("watcher.so", kStatusWatcherConfig);
    std::unique_ptr<CoreProcess> core;
};

TEST_F(MonitorClock, JumpsOfMoreThanOneSecondAreReportedWithTheirSign)
{
    ASSERT_NO_FATAL_FAILURE(StartUntilFirstTick(wallClock.Options()));
    auto jumps = [this] { return ReportedJumps(core->PlainOutput()); };
    auto waitForJumps = [&](size_t count) {
        for (int i = 0; i < 300 && jumps().size() < count; ++i)
            std::this_thread::sleep_for(50ms);
        return jumps().size() >= count;
    };
    // Until no report came for a second: a glitch's second half, which
    // cancels its first, follows it within a tick or two.
    auto settle = [&] {
        int before = -1;
        for (int i = 0; i < 10 && core->CountOutput(kChanged) != before; ++i) {
            before = core->CountOutput(kChanged);
            std::this_thread::sleep_for(1s);
        }
    };

    // A first jump settles the baseline (its report may be lost in a glitch).
    wallClock.Shift(10);
    ASSERT_TRUE(core->WaitForOutput(kChanged));
    settle();
    const size_t baseline = jumps().size();

    // A step of one second is not reported; an hour forward and 10 s back
    // are, each exactly once and with its sign.
    wallClock.Shift(11);
    std::this_thread::sleep_for(1s);
    wallClock.Shift(3611);
    ASSERT_TRUE(waitForJumps(baseline + 1)) << core->PlainOutput();
    wallClock.Shift(3601);
    ASSERT_TRUE(waitForJumps(baseline + 2)) << core->PlainOutput();
    settle();

    const std::vector<long> reported = jumps();
    ASSERT_EQ(reported.size(), baseline + 2) << core->PlainOutput();
    EXPECT_EQ(reported[baseline], 3600) << core->PlainOutput();
    EXPECT_EQ(reported[baseline + 1], -10) << core->PlainOutput();
}

TEST_F(MonitorClock, NoTickDuringTheDelayAfterTheParentWentAway)
{
    CoreOptions options = wallClock.Options();
    options.withParent = true;
    ASSERT_NO_FATAL_FAILURE(StartUntilFirstTick(options));
    // Any report shows that ticks run (the first may be libfaketime's
    // real-time glitch described above).
    wallClock.Shift(100);
    ASSERT_TRUE(core->WaitForOutput(kChanged));

    core->CloseParent();
    ASSERT_TRUE(core->WaitForOutput("stopping core version"));
    const int beforeTheDelay = core->CountOutput(kChanged);
    // The core now sleeps a minute before it closes its plugins; ten tick
    // periods with the clock moved show that the timer is gone.
    wallClock.Shift(3700);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(core->Running());
    EXPECT_EQ(core->CountOutput(kChanged), beforeTheDelay) << core->PlainOutput();
}

}  // namespace
}  // namespace dvrtest
