// Cutting the receive buffer into packets, splitting the identity payload,
// and the target rule of relayed packets.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/packet.h"

namespace {

struct Cut {
    std::vector<std::string> packets;
    std::vector<uint32_t> badLengths;
    bool allAtFront = true;
};

// Puts `bytes` behind the `held` bytes already in `buffer` and cuts.
uint32_t CutInto(std::vector<uint8_t>& buffer, uint32_t held, const std::string& bytes, Cut& cut)
{
    std::memcpy(buffer.data() + held, bytes.data(), bytes.size());
    const uint8_t* front = buffer.data();
    return CutIpcPackets(
        buffer.data(), held + static_cast<uint32_t>(bytes.size()),
        [&](const uint8_t* packet, uint32_t length) {
            cut.allAtFront = cut.allAtFront && packet == front;
            cut.packets.emplace_back(reinterpret_cast<const char*>(packet), length);
        },
        [&](uint32_t length) { cut.badLengths.push_back(length); });
}

std::string Header(uint32_t length, uint32_t kind = 9)
{
    IpcHeader header{length, 0x300000, kind, 0};
    return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

class IpcCut : public testing::Test {
protected:
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kIpcMaxPacketSize);
    Cut cut;
};

TEST_F(IpcCut, HandlesEveryWholePacketInOrderEachAtTheFront)
{
    std::string first = BuildIpcPacket(9, 0x100000, 1, "one");
    std::string second = BuildIpcPacket(8, 0, 0, "");
    std::string third = BuildIpcPacket(7, 0, 0, std::string("a\0b", 3));
    EXPECT_EQ(CutInto(buffer, 0, first + second + third, cut), 0u);
    EXPECT_EQ(cut.packets, (std::vector<std::string>{first, second, third}));
    EXPECT_TRUE(cut.allAtFront);
    EXPECT_TRUE(cut.badLengths.empty());
}

TEST_F(IpcCut, KeepsAPacketUntilItsLastByteHasArrived)
{
    std::string whole = BuildIpcPacket(9, 0, 0, std::string(100, 'x'));
    std::string next = BuildIpcPacket(9, 0, 0, "next");
    // A whole packet, then the first 10 bytes of the next: not even its header.
    uint32_t held = CutInto(buffer, 0, whole + next.substr(0, 10), cut);
    EXPECT_EQ(held, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), held), next.substr(0, 10));
    // The header, but not the payload.
    held = CutInto(buffer, held, next.substr(10, 8), cut);
    EXPECT_EQ(held, 18u);
    EXPECT_EQ(cut.packets.size(), 1u);
    held = CutInto(buffer, held, next.substr(18), cut);
    EXPECT_EQ(held, 0u);
    EXPECT_EQ(cut.packets, (std::vector<std::string>{whole, next}));
}

TEST_F(IpcCut, AcceptsTheSmallestAndTheLargestPacket)
{
    std::string smallest = Header(kIpcHeaderSize);
    EXPECT_EQ(CutInto(buffer, 0, smallest, cut), 0u);
    std::string largest = Header(kIpcMaxPacketSize) + std::string(kIpcMaxPacketSize - kIpcHeaderSize, 'L');
    EXPECT_EQ(CutInto(buffer, 0, largest, cut), 0u);
    EXPECT_EQ(cut.packets, (std::vector<std::string>{smallest, largest}));
}

// A length outside 16 to 65536 empties the buffer as soon as the header is
// in; the packets before it are still handled. Every length below 16
// included (a length of 0 would otherwise never advance), and those far
// above the largest packet, with the top bit set.
TEST_F(IpcCut, BadLengthEmptiesTheBufferAfterTheGoodPackets)
{
    std::vector<uint32_t> badLengths = {kIpcMaxPacketSize + 1, 0x80000000u, 0xFFFFFFFFu};
    for (uint32_t length = 0; length < kIpcHeaderSize; ++length)
        badLengths.push_back(length);
    for (uint32_t bad : badLengths) {
        SCOPED_TRACE(bad);
        Cut cut;
        std::string good = BuildIpcPacket(9, 0, 0, "good");
        EXPECT_EQ(CutInto(buffer, 0, good + Header(bad) + good, cut), 0u);
        EXPECT_EQ(cut.packets, std::vector<std::string>{good});
        EXPECT_EQ(cut.badLengths, std::vector<uint32_t>{bad});
    }
}

TEST_F(IpcCut, WaitsForAWholeHeaderBeforeJudgingTheLength)
{
    std::string bad = Header(0);
    EXPECT_EQ(CutInto(buffer, 0, bad.substr(0, 15), cut), 15u);
    EXPECT_TRUE(cut.badLengths.empty());
    EXPECT_EQ(CutInto(buffer, 15, bad.substr(15), cut), 0u);
    EXPECT_EQ(cut.badLengths.size(), 1u);
}

TEST(IpcSplitString, FieldsBetweenDelimiters)
{
    struct Case {
        std::string text;
        std::vector<std::string> fields;
    };
    const std::string nul(1, '\0');
    const std::vector<Case> cases = {
        {"korvad" + nul + "1.2.3.4", {"korvad", "1.2.3.4"}},
        {"korvad", {"korvad"}},
        {"", {""}},
        {nul + "v", {"", "v"}},
        {"a" + nul + nul + "b", {"a", "", "b"}},
        {"a" + nul, {"a", ""}},
        {"a" + nul + "b" + nul, {"a", "b", ""}},
        {"a" + nul + "b" + nul + "c", {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(SplitString(c.text.data(), c.text.size(), '\0'), c.fields);
    }
}

TEST(IpcSplitString, NullGivesNoFieldAndAllOnesRunsToTheNul)
{
    EXPECT_TRUE(SplitString(nullptr, 5, ',').empty());
    EXPECT_EQ(SplitString("a,b,", SIZE_MAX, ','), (std::vector<std::string>{"a", "b", ""}));
}

TEST(IpcSplitString, ReadsNothingOutsideTheRange)
{
    // The text's own bytes only, in a heap block of exactly that size, so
    // that a sanitizer sees any read past its end.
    std::vector<char> text = {'a', ',', 'b'};
    EXPECT_EQ(SplitString(text.data(), text.size(), ','), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(SplitString(text.data(), 2, ','), (std::vector<std::string>{"a", ""}));
}

TEST(IpcTarget, ComparesTheTopTwelveBitsWithTheSourceIndex)
{
    EXPECT_TRUE(IpcTargetMatches(0x300000, 0x30000));
    EXPECT_TRUE(IpcTargetMatches(0x3FFFFF, 0x3FFFF));      // low 20 bits of the target, low 16 of the ID
    EXPECT_TRUE(IpcTargetMatches(0x300000, 0xF0030000u));  // ID bits 28 to 31 are not part of the index
    EXPECT_TRUE(IpcTargetMatches(0xFFF00000u, 0x0FFF0000));
    EXPECT_FALSE(IpcTargetMatches(0x300000, 0x40000));
    EXPECT_FALSE(IpcTargetMatches(0x400000, 0x30000));
    EXPECT_FALSE(IpcTargetMatches(0x80000000u, 0x30000));
}

TEST(IpcBuild, HeaderCountsItselfAndThePayload)
{
    std::string packet = BuildIpcPacket(7, 0x500000, 42, "abc");
    ASSERT_EQ(packet.size(), 19u);
    IpcHeader header = ReadIpcHeader(reinterpret_cast<const uint8_t*>(packet.data()));
    EXPECT_EQ(header.length, 19u);
    EXPECT_EQ(header.target, 0x500000u);
    EXPECT_EQ(header.kind, 7u);
    EXPECT_EQ(header.extra, 42u);
    EXPECT_EQ(packet.substr(16), "abc");
}

}  // namespace
