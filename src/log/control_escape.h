// Log text as it may be shown to a person: on the console and in syslog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The length (1 to 4) of the well-formed UTF-8 sequence that starts `text`
// (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF), or 0
// when the first byte starts none. Reads at most `available` bytes.
inline size_t Utf8SequenceLength(const unsigned char* text, size_t available)
{
    const unsigned char lead = text[0];
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (available < length || text[1] < low || text[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (text[i] < 0x80 || text[i] > 0xBF)
            return 0;
    return length;
}

// The code point of a well-formed sequence of `length` bytes.
inline uint32_t Utf8CodePoint(const unsigned char* text, size_t length)
{
    static const unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t point = text[0] & kLeadBits[length];
    for (size_t i = 1; i < length; ++i)
        point = point << 6 | (text[i] & 0x3F);
    return point;
}

// Characters that drive a terminal or reorder what a reader sees: the C0
// controls but tab, DEL, the C1 controls (a terminal that reads UTF-8 takes
// U+009B as CSI) and the bidirectional embeddings, overrides, isolates and
// marks.
inline bool IsHiddenCodePoint(uint32_t point)
{
    return (point < 0x20 && point != '\t') || (point >= 0x7F && point <= 0x9F) || point == 0x061C ||
           point == 0x200E || point == 0x200F || (point >= 0x202A && point <= 0x202E) ||
           (point >= 0x2066 && point <= 0x2069);
}

// Calls `emit(const char* piece, size_t length)` with `text` split into
// pieces, each either shown as it is or made visible: a newline becomes the
// two characters "\n"; every other hidden character (above) and every byte
// that is not part of well-formed UTF-8 becomes "\xHH" per byte, with
// upper-case hex digits (ESC is "\x1B", U+202E is "\xE2\x80\xAE"). A
// well-formed sequence is never split between pieces. Allocates nothing and
// reads no locale, so the crash handler may use it.
template <typename Emit>
void EscapeForDisplay(std::string_view text, Emit&& emit)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t shownFrom = 0, at = 0;
    while (at < size) {
        const size_t length = Utf8SequenceLength(bytes + at, size - at);
        if (length != 0 && !IsHiddenCodePoint(Utf8CodePoint(bytes + at, length))) {
            at += length;
            continue;
        }
        if (at > shownFrom)
            emit(text.data() + shownFrom, at - shownFrom);
        const size_t escaped = length != 0 ? length : 1;
        for (size_t i = 0; i < escaped; ++i) {
            static const char kHexDigits[] = "0123456789ABCDEF";
            const unsigned char byte = bytes[at + i];
            const char visible[4] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
            if (byte == '\n')
                emit("\\n", 2);
            else
                emit(visible, 4);
        }
        at += escaped;
        shownFrom = at;
    }
    if (at > shownFrom)
        emit(text.data() + shownFrom, at - shownFrom);
}

// `text` made safe to show (EscapeForDisplay), so that text from a
// plugin, a camera or the parent can neither start a line of its own, nor
// drive the terminal, nor reverse what follows it. Tab stays, as do
// backslash and well-formed UTF-8 (names stay readable); text with nothing
// to escape comes back unchanged.
std::string EscapeControlCharacters(std::string_view text);

// A name for a column `width` characters wide: escaped as above, cut after
// `width` characters (a UTF-8 sequence is one, and never split) and padded
// with spaces to `width` characters.
std::string ColumnText(std::string_view name, size_t width);
