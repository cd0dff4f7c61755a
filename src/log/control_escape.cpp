#include "log/control_escape.h"

namespace {

bool IsEscaped(unsigned char byte) { return (byte < 0x20 && byte != '\t') || byte == 0x7F; }

}  // namespace

std::string EscapeControlCharacters(std::string_view text)
{
    static const char kHexDigits[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!IsEscaped(byte)) {
            shown.push_back(c);
        } else if (byte == '\n') {
            shown += "\\n";
        } else {
            shown += "\\x";
            shown.push_back(kHexDigits[byte >> 4]);
            shown.push_back(kHexDigits[byte & 0xF]);
        }
    }
    return shown;
}
