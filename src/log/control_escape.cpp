/*
 * Collects the pieces that the allocation-free escaper emits into strings, and fits escaped names
 * to a fixed-width column.
 */
#include "log/control_escape.h"

std::string EscapeControlCharacters(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    EscapeForDisplay(text, [&shown](const char* piece, size_t length) { shown.append(piece, length); });
    return shown;
}

std::string ColumnText(std::string_view name, size_t width)
{
    const std::string escaped = EscapeControlCharacters(name);
    const auto* bytes = reinterpret_cast<const unsigned char*>(escaped.data());
    size_t end = 0, characters = 0;
    // Every escaped text is well-formed UTF-8, so each step is one character.
    while (end < escaped.size() && characters < width) {
        // A length of 0 would loop forever; escaping beforehand rules it out.
        end += Utf8SequenceLength(bytes + end, escaped.size() - end);
        ++characters;
    }
    std::string column = escaped.substr(0, end);
    // The loop stops at `width`, so the subtraction cannot wrap: "cam" at width 6 gains three
    // spaces.
    column.append(width - characters, ' ');
    return column;
}
