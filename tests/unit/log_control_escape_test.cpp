// Control characters in log text, made visible for the console and syslog.
#include <gtest/gtest.h>

#include <string>

#include "log/control_escape.h"

namespace {

TEST(ControlEscape, ControlBytesBecomeVisible)
{
    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {"camera 3 online", "camera 3 online"},
        {"", ""},
        {"a\nb", "a\\nb"},
        {"\x1B]0;owned\a", "\\x1B]0;owned\\x07"},
        {"\x1B[2J\x1B[H", "\\x1B[2J\\x1B[H"},
        {"cr\rlf", "cr\\x0Dlf"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x01\x1F\x7F", "\\x01\\x1F\\x7F"},
        {"col\tumn", "col\tumn"},                        // tab stays
        {" ~\\x41", " ~\\x41"},                          // printable ASCII, backslash included
        {"Kamera S\xC3\xBC" "d \x80\xFF", "Kamera S\xC3\xBC" "d \x80\xFF"},  // bytes from 0x80 stay
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(EscapeControlCharacters(c.text), c.shown);
    }
}

// A forged line needs a line break; the escaped text holds none at all.
TEST(ControlEscape, EveryControlByteIsEscaped)
{
    for (int byte = 0; byte < 0x100; ++byte) {
        const std::string shown = EscapeControlCharacters(std::string(1, static_cast<char>(byte)));
        const bool control = (byte < 0x20 && byte != '\t') || byte == 0x7F;
        SCOPED_TRACE(byte);
        if (!control) {
            EXPECT_EQ(shown, std::string(1, static_cast<char>(byte)));
        } else {
            EXPECT_EQ(shown[0], '\\');
            for (char c : shown)
                EXPECT_TRUE(c >= 0x20 && c < 0x7F);
        }
    }
}

}  // namespace
