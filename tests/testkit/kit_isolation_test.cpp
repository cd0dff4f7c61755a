// What the kit catches as the core does and how a test is kept apart from
// the next: a kit that no early return leaves open, a body run in a child
// process whose crash or hang is that test's failure, the core's crash
// report and its watchdog's words for a call past its time limit.
#include <regex>

#include "core_process.h"
#include "kit_support.h"

namespace dvrtest {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCrashReport = false;  // the sanitizer reports the crash itself
#else
constexpr bool kCrashReport = true;
#endif

class KitIsolation : public ::testing::Test {
protected:
    // The test plugin as p.so, whose Write does `onWrite`.
    std::string Plugin(const std::string& onWrite)
    {
        return tree.AddPlugin("p.so", "write=1\nmask2=0x10\non_write=" + onWrite + "\n");
    }
    static int DeliverStatus(DvrKit* kit)
    {
        _EventParmsIn status;
        InitEvent(&status, kCoreSourceId, kEventFlagStatus, 0x10);
        return DvrKitDeliver(kit, &status, nullptr);
    }
    InstallTree tree;
};

TEST_F(KitIsolation, NoKitIsLeftOpenByAnEarlyReturnOrBeforeAReset)
{
    const std::string path = Plugin("log text=w");
    auto returnsEarly = [&] {
        Kit kit = HostedKit(path);
        if (kit != nullptr)
            return;  // as a failed ASSERT does
        DvrKitDestroy(kit.release());
    };
    returnsEarly();
    DvrKit* leftOpen = DvrKitCreate();
    ASSERT_NE(leftOpen, nullptr) << "the guard destroyed the kit";
    EXPECT_EQ(DvrKitOpenLibrary(leftOpen, path.c_str()), 0);
    EXPECT_EQ(DvrKitLoad(leftOpen), 0);
    EXPECT_EQ(DvrKitCreate(), nullptr) << "one kit at a time";
    DvrKitReset();
    EXPECT_NE(ReadText(InstallTree::RecordPath(path)).find("unload"), std::string::npos)
        << "the reset unloads the plugin: " << ReadText(InstallTree::RecordPath(path));
    DvrKitReset();  // with no kit: nothing
    Kit next(DvrKitCreate());
    EXPECT_NE(next, nullptr);
}

// Each body runs in its own child; a crash or hang fails it alone, and
// the cases after it still run in this process.
TEST_F(KitIsolation, ABodyInAChildFailsByItsCrashOrHangAlone)
{
    struct Case {
        const char* onWrite;
        int timeLimitMs;      // the kit's time limit per call, 0 for the core's
        int timeoutMs;        // the child's
        const char* outcome;  // a regular expression; "" for a pass
        const char* report;   // the core's words that follow, when it reports
    } cases[] = {
        {"log text=w", 0, 0, "", nullptr},
        {"crash", 0, 0, "the test body ended by signal 11 \\(SIGSEGV\\)",
         "crash: SIGSEGV \\(signal 11\\) at address 0x0 in plugin p\\.so, in its Write, on the main thread "
         "\\(p\\.so\\+0x[0-9a-f]+"},
        {"sleep ms=60000", 1000, 4000, "the test body did not end within 4000 ms and was killed",
         "plugin p\\.so has been in Write on the main loop for 1 s: no event is delivered meanwhile"},
        {"log text=w", 0, 0, "the test body returned 1", nullptr},  // the body's own failure
    };
    for (const Case& c : cases) {
        const std::string path = Plugin(c.onWrite);
        const bool failsItself = std::string(c.outcome).find("returned 1") != std::string::npos;
        const std::string outcome = dvrkit::RunInChild(
            [&] {
                Kit kit = HostedKit(path);
                if (c.timeLimitMs > 0)
                    DvrKitSetTimeLimit(kit.get(), c.timeLimitMs, 60000);
                return DeliverStatus(kit.get()) == 0 && !failsItself;
            },
            c.timeoutMs);
        if (*c.outcome == '\0') {
            EXPECT_EQ(outcome, "");
            continue;
        }
        const bool sanitized = c.report != nullptr && c.report[0] == 'c' && !kCrashReport;
        if (sanitized) {
            EXPECT_NE(outcome, "") << "the sanitizer's report ends the child";
            continue;
        }
        std::string pattern = std::string("^") + c.outcome + (c.report ? std::string("\n") + c.report : "");
        EXPECT_TRUE(std::regex_search(outcome, std::regex(pattern))) << outcome;
    }
    Kit kit(DvrKitCreate());
    EXPECT_NE(kit, nullptr) << "no kit is left in this process";
    EXPECT_NE(dvrkit::RunInChild([] { return true; }, 0), "") << "not with a kit alive";
}

// A call past the limit is reported at the limit in the watchdog's words,
// and its return once; a call within it is not.
TEST_F(KitIsolation, ReportsACallPastItsTimeLimitAsTheWatchdogDoes)
{
    Kit kit = HostedKit(Plugin("sleep ms=2500"));
    DvrKitSetTimeLimit(kit.get(), 1000, 60000);
    ASSERT_EQ(DeliverStatus(kit.get()), 0);
    EXPECT_EQ(DvrKitStallCount(kit.get()), 1u);
    std::vector<std::string> reports;
    for (int waited = 0; waited < 5000 && (reports = Reports(kit.get())).size() < 2; waited += 50)
        usleep(50000);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], "plugin p.so has been in Write on the main loop for 1 s: no event is delivered meanwhile");
    EXPECT_TRUE(std::regex_match(reports[1], std::regex("plugin p\\.so returned from Write after [2-9] s"))) << reports[1];

    Kit quick = (kit.reset(), HostedKit(Plugin("log text=w")));
    DvrKitSetTimeLimit(quick.get(), 1000, 60000);
    ASSERT_EQ(DeliverStatus(quick.get()), 0);
    usleep(300000);  // three samples of the watchdog
    EXPECT_EQ(DvrKitStallCount(quick.get()), 0u);
    EXPECT_EQ(Reports(quick.get()), std::vector<std::string>{});
}

}  // namespace
}  // namespace dvrtest
