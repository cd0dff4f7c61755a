// Control characters in log text, made visible for the console and syslog.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "faults/signal_safe_text.h"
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
        // Well-formed UTF-8 stays readable, up to four-byte sequences.
        {"Kamera S\xC3\xBC" "d \xE2\x82\xAC \xF0\x9F\x93\xB7", "Kamera S\xC3\xBC" "d \xE2\x82\xAC \xF0\x9F\x93\xB7"},
        // C1 controls as UTF-8: CSI (U+009B) erases and forges lines, OSC sets the title.
        {"cam\xC2\x9B" "2K\xC2\x9D" "0;t\xC2\x9C", "cam\\xC2\\x9B2K\\xC2\\x9D0;t\\xC2\\x9C"},
        {"\xC2\x80\xC2\x9F\xC2\xA0", "\\xC2\\x80\\xC2\\x9F\xC2\xA0"},  // U+00A0 is shown
        // Bidirectional controls reorder what follows them.
        {"a\xE2\x80\xAE" "b\xE2\x80\xAA\xE2\x80\xAD", "a\\xE2\\x80\\xAEb\\xE2\\x80\\xAA\\xE2\\x80\\xAD"},
        {"\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C",
         "\\xE2\\x81\\xA6\\xE2\\x81\\xA9\\xE2\\x80\\x8E\\xE2\\x80\\x8F\\xD8\\x9C"},
        {"\xE2\x80\xA9\xE2\x81\xAA\xD8\x9B", "\xE2\x80\xA9\xE2\x81\xAA\xD8\x9B"},  // their neighbours are shown
        // Bytes that are not well-formed UTF-8: each one escaped, what follows kept.
        {"raw\x9B" "2J", "raw\\x9B2J"},
        {"\x80\xFF\xFE\xC0\xAF", "\\x80\\xFF\\xFE\\xC0\\xAF"},        // stray, never valid, overlong
        {"\xE0\x80\xAF\xED\xA0\x80", "\\xE0\\x80\\xAF\\xED\\xA0\\x80"},  // overlong, surrogate
        {"\xF4\x90\x80\x80\xF5", "\\xF4\\x90\\x80\\x80\\xF5"},            // past U+10FFFF
        {"cut \xE2\x82", "cut \\xE2\\x82"},                                  // a sequence cut short
        {"\xC3" "A\xC3\xBC", "\\xC3A\xC3\xBC"},                              // a lead without its tail
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(EscapeControlCharacters(c.text), c.shown);
    }
}

// A forged line needs a line break; the escaped text holds none at all. A
// lone byte from 0x80 is no UTF-8, so an 8-bit terminal never sees one.
TEST(ControlEscape, EveryControlByteIsEscaped)
{
    for (int byte = 0; byte < 0x100; ++byte) {
        const std::string shown = EscapeControlCharacters(std::string(1, static_cast<char>(byte)));
        const bool control = (byte < 0x20 && byte != '\t') || byte >= 0x7F;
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

// Every code point from U+0080 to U+FFFF (and a few beyond), encoded as
// UTF-8: shown as it is unless it is a C1 or bidirectional control, and
// then escaped byte by byte into plain ASCII.
TEST(ControlEscape, EveryCodePointIsShownOrEscapedWhole)
{
    for (uint32_t point = 0x80; point < 0x110000; point += point < 0x10000 ? 1 : 0x1111) {
        if (point >= 0xD800 && point <= 0xDFFF)
            continue;  // surrogates have no UTF-8 form
        std::string encoded;
        if (point < 0x800) {
            encoded = {static_cast<char>(0xC0 | point >> 6), static_cast<char>(0x80 | (point & 0x3F))};
        } else if (point < 0x10000) {
            encoded = {static_cast<char>(0xE0 | point >> 12), static_cast<char>(0x80 | (point >> 6 & 0x3F)),
                       static_cast<char>(0x80 | (point & 0x3F))};
        } else {
            encoded = {static_cast<char>(0xF0 | point >> 18), static_cast<char>(0x80 | (point >> 12 & 0x3F)),
                       static_cast<char>(0x80 | (point >> 6 & 0x3F)), static_cast<char>(0x80 | (point & 0x3F))};
        }
        const bool hidden = point <= 0x9F || point == 0x061C || point == 0x200E || point == 0x200F ||
                            (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
        const std::string shown = EscapeControlCharacters(encoded);
        SCOPED_TRACE(point);
        if (!hidden) {
            ASSERT_EQ(shown, encoded);
        } else {
            ASSERT_EQ(shown.size(), 4 * encoded.size());
            for (char c : shown)
                ASSERT_TRUE(c >= 0x20 && c < 0x7F);
        }
    }
}

// The console's name column: escaped, cut and padded by characters, so that
// a name never hides the text after it nor ends inside a UTF-8 sequence.
TEST(ControlEscape, ColumnTextIsEscapedAndCutByCharacters)
{
    struct Case {
        std::string name, column;
    };
    const Case cases[] = {
        {"core", "core  "},
        {"recorder", "record"},
        {"", "      "},
        {"cam\x1B[8m", "cam\\x1"},
        {"\xC2\x9B" "2J", "\\xC2\\x"},
        {"k\xC3\xA4mera-s\xC3\xBC" "d", "k\xC3\xA4mera"},
        {"\xC3\xA4\xC3\xB6\xC3\xBC", "\xC3\xA4\xC3\xB6\xC3\xBC   "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        EXPECT_EQ(ColumnText(c.name, 6), c.column);
    }
}

// The crash handler's fixed buffer escapes names exactly as the sink does,
// and a name cut at its capacity never ends inside a UTF-8 sequence.
TEST(ControlEscape, CrashReportTextEscapesLikeTheSink)
{
    const std::string name = "Crash\x1B[2J\x1B]0;owned\aHere\xC2\x9B\xE2\x80\xAE\xFF S\xC3\xBC" "d";
    faults::SignalSafeText line;
    line.Add("frame: ").AddEscaped(name.c_str()).Add("+").AddEscaped(nullptr).AddEscaped("");
    EXPECT_EQ(std::string(line.data(), line.size()), "frame: " + EscapeControlCharacters(name) + "+");

    faults::SignalSafeText full;
    const std::string filler(997, 'x');
    full.Add(filler.c_str()).AddEscaped("\xC3\xBC\xC3\xBC");  // room for one of the two characters
    EXPECT_EQ(std::string(full.data(), full.size()), filler + "\xC3\xBC");
}

}  // namespace
