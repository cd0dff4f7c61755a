// Text made well-formed UTF-8 before it goes into the core's documents.
#include <gtest/gtest.h>

#include <string>

#include "xml/utf8_text.h"

namespace {

// Runs ValidUtf8 over a table of inputs and expected outputs: well-formed text passes unchanged,
// and each byte that belongs to no valid sequence becomes one replacement character, so the five
// overlong bytes give five.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(ValidUtf8, KeepsWellFormedTextAndReplacesEveryStrayByte)
{
    // The literal with \x9F is split before the a, which would otherwise be read as a further hex
    // digit of the escape.
    const struct {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"ascii and controls", std::string("a\x01\"<&\x7F", 6), std::string("a\x01\"<&\x7F", 6)},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"the last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"Latin-1 before a quote", "2.0 \xE9\"", "2.0 " + R + "\""},
        {"a lone continuation byte", "a\x80z", "a" + R + "z"},
        {"a sequence cut short at the end", "x\xE2\x82", "x" + R + R},
        {"a sequence cut short by ascii", "\xF0\x9F" "a", R + R + "a"},
        {"overlong forms", "\xC0\x80\xE0\x80\x80", R + R + R + R + R},
        {"a surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80\xF5", R + R + R + R + R},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ValidUtf8(c.in), c.out) << c.what;
}

}  // namespace
