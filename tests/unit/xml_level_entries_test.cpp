// The "%d" reading of integer attributes, shared by every reader of levels.
#include <gtest/gtest.h>

#include <optional>

#include <tinyxml.h>

#include "xml/level_entries.h"

namespace {

// Maps a false return to nullopt. A null `text` leaves the attribute out, whereas "" sets an empty
// one; the cases expect nullopt for both.
std::optional<int> Read(const char* text)
{
    TiXmlElement element("Plugin");
    if (text != nullptr)
        element.SetAttribute("ID", text);
    // No case expects 12345, so a changed variable shows up when the read fails.
    int value = 12345;
    if (!ReadIntAttribute(&element, "ID", value)) {
        EXPECT_EQ(value, 12345) << "an absent value leaves the variable alone";
        return std::nullopt;
    }
    return value;
}

// Leading whitespace and one sign are accepted, then digits up to the first other character:
// "50.7" gives 50 and "0x470000" gives 0. Without a digit right after the sign there is no value.
TEST(ReadIntAttributeTest, ScansLikePercentD)
{
    const std::vector<std::pair<const char*, std::optional<int>>> cases = {
        {"50", 50},
        {"  \t\n 7", 7},
        {"+5", 5},
        {"-1", -1},
        {"-0", 0},
        {"12abc", 12},
        {"50.7", 50},
        {"0x470000", 0},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+ 5", std::nullopt},
        {"x12", std::nullopt},
        // Too big for 32 bits: absent rather than a wrapped value.
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Read(text), expected) << "text: " << (text ? text : "(missing)");
    int value = 0;
    // A null element counts as an absent attribute.
    EXPECT_FALSE(ReadIntAttribute(nullptr, "ID", value));
}

}  // namespace
