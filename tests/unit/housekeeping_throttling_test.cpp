// The throttling decision: videoThrottled follows every check, while the
// announcement (warning and status document) has a 60-second release delay
// measured on the core's own clock.
#include <gtest/gtest.h>

#include <tinyxml.h>

#include "recording_core.h"

namespace {

using dvrtest::RecordingCore;

constexpr int64_t kSecond = 1'000'000'000;
const char* const kLow = "available system memory is low, throttling video";
const char* const kOk = "available system memory ok, not throttling video";

// The Throttling attribute of a memory status document, -1 if it has none.
int ThrottlingOf(const std::string& text)
{
    TiXmlDocument document;
    document.Parse(text.c_str());
    const TiXmlElement* root = document.RootElement();
    const TiXmlElement* memory = root ? root->FirstChildElement("Memory") : nullptr;
    int value = -1;
    if (memory)
        memory->QueryIntAttribute("Throttling", &value);
    return value;
}

}  // namespace

TEST(Throttling, AnnouncesOnceAndReleasesSixtySecondsAfterTheLastLowCheck)
{
    struct Step {
        int64_t at;           // core clock
        bool low;             // the check's finding
        const char* warning;  // the one warning expected, or none
        int document;         // Throttling of the one document expected, or -1 for none
    } steps[] = {
        {0, false, nullptr, -1},  // not throttling: a good reading says nothing
        {1 * kSecond, true, kLow, 1},
        {2 * kSecond, true, nullptr, -1},  // still low: announced once
        {3 * kSecond, false, nullptr, -1},
        {62 * kSecond - 1, false, nullptr, -1},  // the delay runs from the last low check
        {62 * kSecond, false, kOk, 0},
        {63 * kSecond, false, nullptr, -1},
        {64 * kSecond, true, kLow, 1},  // a new episode is announced again
        {100 * kSecond, true, nullptr, -1},
        {101 * kSecond, false, nullptr, -1},
        {159 * kSecond, false, nullptr, -1},
        {160 * kSecond, false, kOk, 0},
    };
    RecordingCore core;
    core.SetClock(0);
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << "at " << step.at << " ns, low " << step.low);
        core.clock = step.at;
        core.UpdateThrottling(step.low);
        EXPECT_EQ(core.videoThrottled.load(), step.low);

        auto warnings = core.TakeTexts(kCoreSourceId, kLogWarning);
        if (step.warning) {
            EXPECT_EQ(warnings, std::vector<std::string>{step.warning});
        } else {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        }

        auto documents = core.TakeQueued(kEventFlagStatus);
        ASSERT_EQ(documents.size(), step.document < 0 ? 0u : 1u);
        if (step.document >= 0) {
            EXPECT_EQ(ThrottlingOf(documents[0]), step.document) << documents[0];
        }
    }
}
