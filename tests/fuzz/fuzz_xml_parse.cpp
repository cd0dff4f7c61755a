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

// A small limit, so that inputs reach it easily.
constexpr int kLimit = 8;
// Above this the library's recursive parse itself could exhaust the stack.
constexpr int kDeepestForLibrary = 400;

void Collect(const TiXmlNode* parent, int depth, std::vector<MarkupNode>& out)
{
    for (const TiXmlNode* node = parent->FirstChild(); node; node = node->NextSibling()) {
        MarkupKind kind;
        switch (node->Type()) {
        case TiXmlNode::TINYXML_ELEMENT: kind = MarkupKind::Element; break;
        case TiXmlNode::TINYXML_COMMENT: kind = MarkupKind::Comment; break;
        case TiXmlNode::TINYXML_DECLARATION: kind = MarkupKind::Declaration; break;
        case TiXmlNode::TINYXML_UNKNOWN: kind = MarkupKind::Unknown; break;
        case TiXmlNode::TINYXML_TEXT:
            if (!node->ToText()->CDATA())
                continue;
            kind = MarkupKind::Cdata;
            break;
        default: continue;
        }
        out.push_back({kind, depth});
        Collect(node, depth + 1, out);
    }
}

bool Same(const std::vector<MarkupNode>& a, const std::vector<MarkupNode>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].depth != b[i].depth)
            return false;
    return true;
}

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
        std::vector<MarkupNode> built;
        Collect(&plain, 1, built);
        if (!Same(walked, built))
            std::abort();  // the walk and the parser disagree about the markup
    }

    XmlDocument limited;
    limited.maxParseDepth = kLimit;
    limited.Parse(text.c_str());
    std::vector<MarkupNode> built;
    Collect(&limited, 1, built);
    const bool tooDeep = limited.ErrorId() == XmlDocument::kErrorNestedTooDeeply;
    if (tooDeep != (deepest > kLimit) || Deepest(built) > kLimit)
        std::abort();  // a tree deeper than the limit, or a refusal without cause

    XmlDocument copy(limited);
    (void)CompactText(copy);
    return 0;
}
