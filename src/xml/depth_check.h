// The nesting check made on XML text before the library parses it.
//
// The library's parser recurses once per nested element and has no limit of
// its own, so the text is walked first, without recursion, exactly the way
// the parser will walk it: with the parser's own lexical helpers (names,
// white space, quoted values, entity references, UTF-8 lead bytes) and its
// own leaf-node readers (comments, CDATA, declarations, other "<!" and "<?"
// markup), so that markup hidden inside an attribute value, a comment or an
// entity reference is passed over just as the parser passes over it.
#pragma once

#include <climits>
#include <string>
#include <vector>

#include <tinyxml.h>

namespace xml {

enum class MarkupKind { Element, Comment, Declaration, Cdata, Unknown };

// One piece of markup the parser will turn into a node. `depth` counts the
// steps from the new node up to the top, the document included: a root
// element has 1, the markup inside the root 2, and so on.
struct MarkupNode {
    MarkupKind kind;
    int depth;
    bool operator==(const MarkupNode& other) const { return kind == other.kind && depth == other.depth; }
};

// The largest depth of any markup inside an element (1 when there is none),
// as the parser will meet it. The walk stops where the parser would stop
// (at its first error) or as soon as the depth exceeds `stopAbove`. When
// `trace` is given it receives every node in the order the parser builds them.
int DeepestMarkup(const char* text, TiXmlEncoding encoding, int stopAbove = INT_MAX,
                  std::vector<MarkupNode>* trace = nullptr);

// The nodes of a tree the parser built, in the form and order of the walk's
// trace (plain text nodes are not markup and not listed). With it the walk
// is checked against the parser.
std::vector<MarkupNode> BuiltMarkup(const TiXmlNode& document);

// True when parsing `text` would put markup deeper than `maxParseDepth`.
bool ExceedsParseDepth(const char* text, int maxParseDepth, TiXmlEncoding encoding);

// A copy of `text` followed by NUL bytes. The library's text reader steps
// over a whole UTF-8 sequence at once, so a lead byte at the very end of the
// text makes it read up to three bytes past the terminator; with the padding
// those reads stay inside the copy.
std::string PadForParser(const char* text);

}  // namespace xml
