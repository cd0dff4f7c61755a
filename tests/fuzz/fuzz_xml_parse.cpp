// Parsing arbitrary text with the depth limit. Beyond crashes, hangs and
// leaks it checks what the limit promises: the walk that enforces it meets
// exactly the nodes the library's parser builds, at the same depths, and no
// tree deeper than the limit is ever built.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "xml/depth_check.h"
#include "xml/xml_document.h"

namespace {

using xml::BuiltMarkup;
using xml::DeepestMarkup;
using xml::MarkupNode;
using xml::PadForParser;

// A small limit, so that inputs reach it easily.
constexpr int kLimit = 8;
// Above this the library's recursive parse itself could exhaust the stack.
constexpr int kDeepestForLibrary = 400;

int Deepest(const std::vector<MarkupNode>& nodes)
{
    int deepest = 1;
    for (const MarkupNode& node : nodes)
        deepest = std::max(deepest, node.depth);
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);  // parsed up to a NUL

    std::vector<MarkupNode> walked;
    const int deepest = DeepestMarkup(text.c_str(), TIXML_ENCODING_UNKNOWN, INT_MAX, &walked);
    if (deepest <= kDeepestForLibrary) {
        const std::string padded = PadForParser(text.c_str());
        TiXmlDocument plain;
        plain.Parse(padded.c_str());
        if (walked != BuiltMarkup(plain))
            std::abort();  // the walk and the parser disagree about the markup
    }

    XmlDocument limited;
    limited.maxParseDepth = kLimit;
    limited.Parse(text.c_str());
    const std::vector<MarkupNode> built = BuiltMarkup(limited);
    const bool tooDeep = limited.ErrorId() == XmlDocument::kErrorNestedTooDeeply;
    if (tooDeep != (deepest > kLimit) || Deepest(built) > kLimit)
        std::abort();  // a tree deeper than the limit, or a refusal without cause

    XmlDocument copy(limited);
    (void)CompactText(copy);
    return 0;
}
