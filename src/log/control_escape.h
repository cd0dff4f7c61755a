// Log text as it may be shown to a person: on the console and in syslog.
#pragma once

#include <string>
#include <string_view>

// `text` with its control characters made visible, so that text from a
// plugin, a camera or the parent can neither start a line of its own nor
// drive the terminal: a newline becomes the two characters "\n", every
// other byte below 0x20 and 0x7F (DEL) becomes "\xHH" with upper-case hex
// digits (ESC is "\x1B"). Tab stays, as do all other bytes, backslash and
// bytes from 0x80 (UTF-8) included. Text without control characters comes
// back unchanged.
std::string EscapeControlCharacters(std::string_view text);
