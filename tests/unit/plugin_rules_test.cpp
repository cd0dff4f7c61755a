// The pure rules of plugin management: records, names, levels, close order.
#include <gtest/gtest.h>

#include <cstring>

#include "log/default_levels.h"
#include "plugins/close_order.h"
#include "plugins/plugin_names.h"
#include "plugins/plugin_records.h"

namespace {

// Bytes of a record outside [from, to) must all be zero.
template <typename Record>
bool ZeroFrom(const Record& record, size_t from)
{
    // Looks at raw bytes, so padding counts as well as named fields. Callers mostly pass 8 to
    // start just past size and version.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    for (size_t i = from; i < sizeof record; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

// Serves only as a recognisable address and is not called; its signature is not that of EventFunc,
// which is why the casts are needed.
int Marker(void*, void*) { return 0; }

TEST(PluginRecords, LoadRecords)
{
    int core = 0;
    _LoadParmsIn in = LoadRequest(&core, reinterpret_cast<EventFunc>(&Marker));
    EXPECT_EQ(in.size, sizeof(_LoadParmsIn));
    EXPECT_EQ(in.version, 3u);
    EXPECT_EQ(in.coreHandle, &core);
    EXPECT_EQ(reinterpret_cast<void*>(in.eventFunc), reinterpret_cast<void*>(&Marker));

    _LoadParmsOut out = LoadReply();
    // A literal size where the record is to be the same on every architecture; records holding
    // pointers, such as the request above, are compared with sizeof instead.
    EXPECT_EQ(out.size, 68u);
    EXPECT_EQ(out.version, 2u);
    EXPECT_TRUE(ZeroFrom(out, 8));
}

TEST(PluginRecords, OpenCloseUnloadRecordsCarryOnlySizeAndVersion1)
{
    // A generic lambda, because the six records are unrelated types that share only the names size
    // and version.
    auto check = [](const auto& record, uint32_t size) {
        EXPECT_EQ(record.size, size);
        EXPECT_EQ(record.version, 1u);
        EXPECT_TRUE(ZeroFrom(record, 8));
    };
    check(OpenRequest(), 20);
    check(OpenReply(), 16);
    check(CloseRequest(), 12);
    check(CloseReply(), 12);
    check(UnloadRequest(), 8);
    check(UnloadReply(), 12);
}

TEST(PluginRecords, WorkerIoctlHasNoBuffer)
{
    _IoctlParmsIn in = WorkerIoctlRequest();
    EXPECT_EQ(in.size, sizeof(_IoctlParmsIn));
    EXPECT_EQ(in.version, 1u);
    EXPECT_EQ(in.code, 1u);
    EXPECT_EQ(in.argSize, 8u);
    EXPECT_EQ(in.argVersion, 1u);
    EXPECT_EQ(in.dataLength, 0u);
    EXPECT_EQ(in.data, nullptr);

    _IoctlParmsOut out = WorkerIoctlReply();
    // The whole reply as seven 32-bit words. Its first word, 28, is the record's own size: 7 * 4
    // bytes.
    const uint32_t expected[] = {28, 1, 1, 0, 0, 8, 1};
    EXPECT_EQ(std::memcmp(&out, expected, sizeof expected), 0);
}

TEST(PluginRecords, ReaderReadSetsByte12AndNothingElse)
{
    _ReadParmsIn in = ReaderReadRequest();
    EXPECT_EQ(in.size, sizeof(_ReadParmsIn));
    EXPECT_EQ(in.version, 1u);
    EXPECT_EQ(in.reserved8, 0u);
    EXPECT_EQ(in.reserved12, 1);
    // Starts at the byte right after the one that is set, so together with the two checks above
    // everything past the version is covered.
    EXPECT_TRUE(ZeroFrom(in, offsetof(_ReadParmsIn, reserved13)));

    _ReadParmsOut out = ReaderReadReply();
    EXPECT_EQ(out.size, 20u);
    EXPECT_EQ(out.version, 1u);
    EXPECT_TRUE(ZeroFrom(out, 8));
}

TEST(PluginNames, DisplayNameDropsLastExtensionAndLowersAsciiOnly)
{
    // Only the last dot counts, so "a.b.so" keeps "a.b" and ".so" is left with nothing. In the
    // last row X is lowered while the two bytes of the accented letter stay as they are.
    const std::pair<const char*, const char*> cases[] = {
        {"Media-Server.so", "media-server"}, {"a.b.so", "a.b"},     {"NoDot", "nodot"},
        {".so", ""},                         {"\xC3\x89X.so", "\xC3\x89x"},
    };
    for (const auto& [file, shown] : cases)
        EXPECT_EQ(DisplayName(file), shown) << file;
}

class DefaultLevels : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both arrays start as unset in every slot; RulesTable calls this again for each row so
        // that no row sees the one before.
        for (size_t i = 0; i < kLogLevelSlots; ++i) {
            levels[i].store(kLogLevelUnset);
            defaults[i].store(kLogLevelUnset);
        }
    }
    LogLevelArray levels;
    LogLevelArray defaults;
};

TEST_F(DefaultLevels, RulesTable)
{
    struct Case {
        int32_t reported;
        int8_t configured;  // logLevels before Load, as core.xml left it
        int8_t level, defaultLevel;
    };
    const Case cases[] = {
        {25, -1, 25, 25},  // no configured level: the default becomes effective
        {25, 50, 50, 25},  // a configured level wins
        {100, -1, 100, 100},
        {1, -1, 1, 1},
        {-1, -1, -1, -1},  // -1 only marks the default as unset
        {-1, 50, 50, -1},
        {0, -1, -1, -1},   // 0 means none
        {101, -1, -1, -1}, // out of range: ignored
        {-2, 50, 50, -1},
    };
    for (const Case& c : cases) {
        SetUp();
        levels[3].store(c.configured);
        // For the other values the slot starts unset, so a row such as 101 or 0 that expects -1
        // shows that nothing was stored.
        defaults[3].store(c.reported == -1 ? 7 : kLogLevelUnset);  // shows -1 being written
        RecordDefaultLogLevel(levels, defaults, 3, c.reported);
        EXPECT_EQ(levels[3].load(), c.level) << c.reported << "/" << int(c.configured);
        EXPECT_EQ(defaults[3].load(), c.defaultLevel) << c.reported << "/" << int(c.configured);
    }
}

TEST_F(DefaultLevels, IndexWithoutSlotIsIgnored)
{
    // 254 is the last slot and 255 is past it. Were 255 clamped to 254, its 25 would count as a
    // configured level and the 30 below would not replace it; were it to land in a lower slot, the
    // loop would find it.
    RecordDefaultLogLevel(levels, defaults, 255, 25);
    RecordDefaultLogLevel(levels, defaults, 254, 30);
    EXPECT_EQ(levels[254].load(), 30);
    for (size_t i = 0; i < 254; ++i)
        ASSERT_EQ(levels[i].load(), kLogLevelUnset) << i;
}

TEST(CloseOrder, DescendingUnsignedKeysAndStableForEqualKeys)
{
    // The result lists indices into the input, not keys: 0x20 at index 2 comes first, then 7 at 1,
    // then 0 at 0.
    EXPECT_EQ(DescendingKeyOrder({0, 7, 0x20}), (std::vector<size_t>{2, 1, 0}));
    // As signed numbers 0x80000000 and 0xFFFFFFFF would be negative and fall behind 1.
    EXPECT_EQ(DescendingKeyOrder({0x80000000u, 1, 0xFFFFFFFFu}), (std::vector<size_t>{2, 0, 1}));
    // The 9 at index 1 leads, and the three equal keys keep their order 0, 2, 3.
    EXPECT_EQ(DescendingKeyOrder({5, 9, 5, 5}), (std::vector<size_t>{1, 0, 2, 3}));
    EXPECT_TRUE(DescendingKeyOrder({}).empty());
}

}  // namespace
