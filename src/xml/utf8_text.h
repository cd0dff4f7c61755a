// Text that the core writes into its XML documents comes from outside
// (product.xml, plugin file names, the parent's identity) and may be in any
// byte encoding. The documents declare themselves UTF-8, and the parser
// steps over a character by the length its first byte announces: a stray
// byte above 127 just before a closing quote would swallow the quote and
// leave a file that no longer parses.
#pragma once

#include <string>

// `text` with every byte that is not part of a well-formed UTF-8 sequence
// (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF)
// replaced by U+FFFD; well-formed text comes back unchanged.
std::string ValidUtf8(const std::string& text);
