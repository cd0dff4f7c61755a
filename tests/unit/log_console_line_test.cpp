// The console form of log lines: colours by level, the six-character name,
// and text that the sender did not terminate.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "log/console_line.h"

namespace {

std::tm At(int hour, int minute, int second)
{
    std::tm t{};
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(ConsoleLine, ColourFollowsLevel)
{
    struct Case {
        int level;
        const char* colour;  // "" for a line without colour
    };
    const Case cases[] = {
        {0, "35"},  {24, "35"}, {25, "32"}, {49, "32"}, {50, "33"}, {75, "31"},
        {99, "31"}, {100, "31"}, {101, ""}, {150, ""},  {-1, ""},   {-25, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        std::string line = FormatConsoleLine(At(7, 5, 9), "core", c.level, "started", true);
        if (*c.colour)
            EXPECT_EQ(line, std::string("\033[") + c.colour + "m07:05:09\033[36m core  \033[0m started\n");
        else
            EXPECT_EQ(line, "07:05:09 core   started\n");
    }
}

TEST(ConsoleLine, WithoutColourConsole)
{
    EXPECT_EQ(FormatConsoleLine(At(23, 59, 60), "core", 50, "leap", false), "23:59:60 core   leap\n");
}

TEST(ConsoleLine, NameIsPaddedOrCutToSix)
{
    EXPECT_EQ(FormatConsoleLine(At(0, 0, 0), "?", 200, "x", true), "00:00:00 ?      x\n");
    EXPECT_EQ(FormatConsoleLine(At(0, 0, 0), "recorder", 200, "x", true), "00:00:00 record x\n");
    EXPECT_EQ(FormatConsoleLine(At(0, 0, 0), "sixsix", 200, "x", true), "00:00:00 sixsix x\n");
}

TEST(LogText, StopsAtNulOrLength)
{
    // Heap buffers of exactly the given size, so that reading past them is
    // caught by the address sanitizer.
    auto unterminated = std::make_unique<char[]>(5);
    std::memcpy(unterminated.get(), "hello", 5);
    EXPECT_EQ(LogText(unterminated.get(), 5), "hello");
    EXPECT_EQ(LogText(unterminated.get(), 3), "hel");
    EXPECT_EQ(LogText(unterminated.get(), 0), "");

    auto early = std::make_unique<char[]>(8);
    std::memcpy(early.get(), "ab\0cdefg", 8);
    EXPECT_EQ(LogText(early.get(), 8), "ab");
    EXPECT_EQ(LogText(nullptr, 8), "");
}

TEST(ConsoleLine, LongTextIsWhole)
{
    std::string text(5000, 'd');
    std::string line = FormatConsoleLine(At(1, 2, 3), "core", 0, text, false);
    EXPECT_EQ(line, "01:02:03 core   " + text + "\n");
}

}  // namespace
