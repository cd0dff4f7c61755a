// The plugin SDK's helpers build the events the core expects, its selector
// macros agree with the dispatcher's, and the plugin guide's record tables
// agree with the header for the architecture of this build.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "dvrcore/plugin_sdk.h"

namespace {

// CaptureEvent has no parameter through which a test could pass its own state, so what it saw and
// what it answers go through these globals. The event is copied so that it can be examined after
// the helper has returned.
_EventParmsIn captured;
int capturedCalls = 0;
int answer = 0;

extern "C" int CaptureEvent(_EventParmsIn* in, _EventParmsOut* out)
{
    captured = *in;
    ++capturedCalls;
    // The answer travels in the record while the function itself returns 0, so a helper has to
    // read out->result to pass the test.
    out->result = answer;
    return 0;
}

// One row per helper: the call to make and the event fields it must produce. Fields that are zero
// for every helper are checked in the loop instead.
struct Expected {
    const char* helper;
    std::function<int()> send;
    uint32_t flags, type, sourceId, dataLength;
    const void* data;
};

TEST(PluginSdk, HelpersSendTheDocumentedEventsAndReturnTheResult)
{
    // An array and not a pointer, so that sizeof gives its length; the closing zero byte is
    // counted too, hence the - 1 in the row.
    static const char document[] = "<Zolt Delta=\"1\"/>";
    void* parentBuffer = std::malloc(7);
    int kept = 0;
    const Expected cases[] = {
        {"SendXmlDocument",
         [&] { return SendXmlDocument(0x10000, CaptureEvent, kEventFlagConfig, document, sizeof document - 1); },
         kEventFlagConfig, kEventTypeXml, 0x10000, sizeof document - 1, document},
        {"SendToParent", [&] { return SendToParent(0x20000, CaptureEvent, parentBuffer, 7); },
         kEventSendToParent, 0, 0x20000, 7, parentBuffer},
        {"ReleaseBuffer", [&] { return ReleaseBuffer(0x30000, CaptureEvent, &kept); },
         kEventRelease, 0, 0x30000, 0, &kept},
    };
    answer = kEventThrottled;
    for (const Expected& c : cases) {
        // Wipes the previous row's event, so a helper that sent nothing would fail on the size
        // instead of being judged by old data.
        std::memset(&captured, 0xAB, sizeof captured);
        EXPECT_EQ(c.send(), kEventThrottled) << c.helper;
        EXPECT_EQ(captured.size, sizeof(_EventParmsIn)) << c.helper;
        EXPECT_EQ(captured.version, 1u) << c.helper;
        EXPECT_EQ(captured.flags, c.flags) << c.helper;
        EXPECT_EQ(captured.type, c.type) << c.helper;
        EXPECT_EQ(captured.sourceId, c.sourceId) << c.helper;
        EXPECT_EQ(captured.dataLength, c.dataLength) << c.helper;
        EXPECT_EQ(captured.data, c.data) << c.helper;
        EXPECT_EQ(captured.tag, 0u) << c.helper;
        EXPECT_EQ(captured.level, 0) << c.helper;
        EXPECT_EQ(captured.streamStart, 0) << c.helper;
    }
    std::free(parentBuffer);  // the capture, unlike the core, keeps nothing
}

TEST(PluginSdk, WithoutAnEventFunctionNothingIsSentAndNothingLeaks)
{
    capturedCalls = 0;
    // The buffer is the core's from the call on; with no core it is freed
    // here (the sanitizer build reports it otherwise).
    EXPECT_EQ(SendToParent(0x10000, nullptr, std::malloc(16), 16), kEventRefused);
    // The same refusal one level down: an event built by hand and sent without a function.
    _EventParmsIn event;
    InitEvent(&event, 0x10000, kEventFlagStream, kEventTypeBit24);
    EXPECT_EQ(SendEvent(nullptr, &event), kEventRefused);
    EXPECT_EQ(capturedCalls, 0);
}

// The rows "| `name` | i386 | x86_64 | ..." of the guide's tables.
std::map<std::string, size_t> GuideTable(const std::string& text, const std::string& namePattern)
{
    std::map<std::string, size_t> rows;
    // The caller's pattern becomes group 1, and the i386 and x86_64 columns are groups 2 and 3. A
    // pattern with a capturing group of its own would shift those numbers.
    const std::regex row("\\| `(" + namePattern + ")` \\| (\\d+) \\| (\\d+) \\|");
    // The pointer size of this build picks the column: a row with 20 and 24 gives 20 where
    // pointers have 4 bytes and 24 otherwise. A name listed twice keeps its last row.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it)
        rows[(*it)[1]] = std::stoul((*it)[sizeof(void*) == 4 ? 2 : 3]);
    return rows;
}

std::string PluginGuide()
{
    // A guide that cannot be opened gives an empty text and so empty tables, which fail the
    // comparison with the expected maps.
    std::ifstream in(std::string(DVR_SOURCE_DIR) + "/docs/plugin-guide.md");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PluginSdk, GuideListsTheRecordSizesAndOffsetsOfThisArchitecture)
{
// Writes each name once and uses it both as the text to look up in the guide and as the type to
// measure, so the two cannot drift apart.
#define RECORD(name) {#name, sizeof(name)}
    const std::map<std::string, size_t> sizes = {
        RECORD(_EventParmsIn),  RECORD(_EventParmsOut), RECORD(_LoadParmsIn),    RECORD(_LoadParmsOut),
        RECORD(_OpenParmsIn),   RECORD(_OpenParmsOut),  RECORD(_CloseParmsIn),   RECORD(_CloseParmsOut),
        RECORD(_UnloadParmsIn), RECORD(_UnloadParmsOut), RECORD(_IoctlParmsIn),  RECORD(_IoctlParmsOut),
        RECORD(_ReadParmsIn),   RECORD(_ReadParmsOut),  RECORD(_WriteParmsIn),   RECORD(_WriteParmsOut),
    };
#undef RECORD
// The key is spelled "record.field", as the guide's offset rows are.
#define FIELD(record, field) {#record "." #field, offsetof(record, field)}
    const std::map<std::string, size_t> offsets = {
        FIELD(_EventParmsIn, data),       FIELD(_EventParmsIn, sourceId), FIELD(_EventParmsIn, flags),
        FIELD(_EventParmsIn, type),       FIELD(_EventParmsIn, level),    FIELD(_EventParmsIn, streamStart),
        FIELD(_WriteParmsIn, dataLength), FIELD(_WriteParmsIn, data),     FIELD(_WriteParmsIn, level),
        FIELD(_IoctlParmsIn, data),       FIELD(_ReadParmsIn, data),
    };
#undef FIELD
    const std::string guide = PluginGuide();
    // Whole maps are compared, so a row missing from the guide, a row unknown here and a wrong
    // number all fail; a new record has to be added in both places. This pattern allows no dot
    // before the closing backtick, which keeps the offset rows out of the sizes.
    EXPECT_EQ(GuideTable(guide, "_[A-Za-z]+"), sizes);
    EXPECT_EQ(GuideTable(guide, "_[A-Za-z]+\\.[A-Za-z]+"), offsets);
}

}  // namespace
