/*
 * Walks XML text as TinyXML would parse it and finds how deep its markup nests, keeping the open
 * elements in a vector so that deep input does not deepen the call stack. DeepestMarkup pads the
 * text and gives it to a MarkupWalk, whose encoding, stack and stop flag carry state from step to
 * step, so one object serves one run. Each step hands the next its position, and null ends the
 * walk. BuiltMarkup lists a parsed tree in the same form, for comparison with the trace.
 */
#include "depth_check.h"

#include <algorithm>
#include <optional>
#include <string>

namespace xml {

namespace {

// The library's own lexical helpers, which are protected members of its
// base class; using them keeps this walk in step with the parser.
struct Lexer : TiXmlBase {
    using TiXmlBase::IsAlpha;
    using TiXmlBase::ReadName;
    using TiXmlBase::SkipWhiteSpace;
    using TiXmlBase::StringEqual;
};

constexpr unsigned char kUtf8Bom[] = {0xEF, 0xBB, 0xBF};

// Walks the text like TiXmlDocument::Parse and TiXmlElement::Parse/ReadValue,
// but with an explicit stack of open elements instead of recursion. Every
// function returns where the parser goes on, or null where it stops.
class MarkupWalk {
public:
    MarkupWalk(TiXmlEncoding encoding, int stopAbove, std::vector<MarkupNode>* trace)
        : encoding_(encoding), stopAbove_(stopAbove), trace_(trace)
    {
    }

    int Run(const char* p)
    {
        if (p == nullptr || *p == '\0') {
            return deepest_;
        }
        // The mark only settles the encoding here; the Skip below then passes over it as UTF-8.
        // The comparison ends at the first differing byte, so a shorter text ends it at its NUL.
        if (encoding_ == TIXML_ENCODING_UNKNOWN &&
            std::equal(std::begin(kUtf8Bom), std::end(kUtf8Bom), reinterpret_cast<const unsigned char*>(p))) {
            encoding_ = TIXML_ENCODING_UTF8;
        }
        p = Skip(p);
        while (p && *p && !stopped_) {
            const auto kind = Identify(p);
            // Plain text outside the root element is no node, and the walk ends there.
            if (!kind) {
                break;
            }
            // Markup at the top has depth 1, which deepest_ already holds from the start.
            Record(*kind, 1);
            p = ParseNode(*kind, p);
            p = Skip(p);
        }
        return deepest_;
    }

private:
    const char* Skip(const char* p) const { return Lexer::SkipWhiteSpace(p, encoding_); }
    bool StartsWith(const char* p, const char* tag, bool ignoreCase = false) const
    {
        return Lexer::StringEqual(p, tag, ignoreCase, encoding_);
    }

    // TiXmlNode::Identify: what the markup at p becomes.
    std::optional<MarkupKind> Identify(const char* p) const
    {
        p = Skip(p);
        if (p == nullptr || *p != '<') {
            return std::nullopt;
        }
        // The order matters: "<!--" and "<![CDATA[" also begin with "<!", so the general test must
        // come after them. Only the beginning is compared, so "<?xml-stylesheet" counts as a
        // declaration too, while "<?php" falls through to Unknown.
        if (StartsWith(p, "<?xml", true)) return MarkupKind::Declaration;
        if (StartsWith(p, "<!--")) return MarkupKind::Comment;
        if (StartsWith(p, "<![CDATA[")) return MarkupKind::Cdata;
        if (StartsWith(p, "<!")) return MarkupKind::Unknown;
        const unsigned char next = static_cast<unsigned char>(p[1]);
        if (Lexer::IsAlpha(next, encoding_) || next == '_') return MarkupKind::Element;
        return MarkupKind::Unknown;
    }

    void Record(MarkupKind kind, int depth)
    {
        if (trace_) {
            trace_->push_back({kind, depth});
        }
    }

    // Leaf markup is read by the library's own node classes into throwaway objects; only the
    // position they return is used, and for a declaration its encoding.
    const char* ParseNode(MarkupKind kind, const char* p)
    {
        switch (kind) {
        case MarkupKind::Element:
            return ParseElement(p);
        case MarkupKind::Declaration: {
            TiXmlDeclaration declaration;
            p = declaration.Parse(p, nullptr, encoding_);
            // With an element open, the declaration is just another leaf and leaves the encoding
            // alone.
            if (open_.empty()) {
                TakeEncodingFrom(declaration);
            }
            return p;
        }
        case MarkupKind::Comment: {
            TiXmlComment comment;
            return comment.Parse(p, nullptr, encoding_);
        }
        case MarkupKind::Cdata: {
            TiXmlText text("");
            text.SetCDATA(true);
            return text.Parse(p, nullptr, encoding_);
        }
        case MarkupKind::Unknown: {
            TiXmlUnknown unknown;
            return unknown.Parse(p, nullptr, encoding_);
        }
        }
        return nullptr;
    }

    // A declaration at the top of the document fixes an encoding not yet known.
    void TakeEncodingFrom(const TiXmlDeclaration& declaration)
    {
        if (encoding_ != TIXML_ENCODING_UNKNOWN) {
            return;
        }
        const char* name = declaration.Encoding();
        // A declaration that names no encoding counts as UTF-8; a name other than these two means
        // legacy.
        if (*name == '\0' || Lexer::StringEqual(name, "UTF-8", true, TIXML_ENCODING_UNKNOWN) ||
            Lexer::StringEqual(name, "UTF8", true, TIXML_ENCODING_UNKNOWN)) {
            encoding_ = TIXML_ENCODING_UTF8;
        } else {
            encoding_ = TIXML_ENCODING_LEGACY;
        }
    }

    // A whole element with everything inside it.
    const char* ParseElement(const char* p)
    {
        // Run gets here only for a root element. Nested elements are opened by ParseContentStep
        // and read by this same loop, which ends when the stack is back at its earlier height. A
        // root closed by "/>" never raises it, so the loop does not run.
        const std::size_t outer = open_.size();
        p = ParseStartTag(p);
        while (p && open_.size() > outer && !stopped_) {
            p = ParseContentStep(p);
        }
        return stopped_ ? nullptr : p;
    }

    // The start tag up to its ">" (the element stays open) or "/>".
    const char* ParseStartTag(const char* p)
    {
        p = Skip(p);
        if (p == nullptr || *p != '<') {
            return nullptr;
        }
        std::string name;
        p = Lexer::ReadName(Skip(p + 1), &name, encoding_);
        if (p == nullptr || *p == '\0') {
            return nullptr;
        }
        std::vector<std::string> attributeNames;
        while (true) {
            p = Skip(p);
            if (p == nullptr || *p == '\0') {
                return nullptr;
            }
            if (*p == '/') {
                return p[1] == '>' ? p + 2 : nullptr;
            }
            if (*p == '>') {
                // The ">" is left out because white space may come before it, as in "</name >".
                open_.push_back("</" + name);
                return p + 1;
            }
            TiXmlAttribute attribute;
            p = attribute.Parse(p, nullptr, encoding_);
            if (p == nullptr || *p == '\0') {
                return nullptr;
            }
            // The parser rejects a second attribute of the same name.
            if (std::find(attributeNames.begin(), attributeNames.end(), attribute.NameTStr()) !=
                attributeNames.end()) {
                return nullptr;
            }
            attributeNames.push_back(attribute.NameTStr());
        }
    }

    // One step of TiXmlElement::ReadValue for the innermost open element:
    // a text, a node (a child element opens), or the end tag (it closes).
    const char* ParseContentStep(const char* p)
    {
        // The start is kept because the text reader must see the leading white space when the
        // library is set not to condense it.
        const char* withWhiteSpace = p;
        p = Skip(p);
        if (p == nullptr || *p == '\0') {
            return nullptr;
        }
        if (*p != '<') {
            TiXmlText text("");
            return text.Parse(TiXmlBase::IsWhiteSpaceCondensed() ? p : withWhiteSpace, nullptr, encoding_);
        }
        if (StartsWith(p, "</")) {
            return ParseEndTag(p);
        }
        // Inside <a><b> two elements are open, so a <c> there gets depth 3.
        const int depth = static_cast<int>(open_.size()) + 1;
        deepest_ = std::max(deepest_, depth);
        // deepest_ is raised before this test, so the result shows the excess: with stopAbove 2,
        // markup at depth 3 ends the walk and 3 is returned. That node does not enter the trace.
        if (depth > stopAbove_) {
            stopped_ = true;
            return nullptr;
        }
        // p stands at "<" here, for which Identify always gives a kind.
        const auto kind = Identify(p);
        Record(*kind, depth);
        // A child element is only opened here; calling ParseElement instead would bring the
        // recursion back.
        return *kind == MarkupKind::Element ? ParseStartTag(p) : ParseNode(*kind, p);
    }

    const char* ParseEndTag(const char* p)
    {
        const std::string& endTag = open_.back();
        // This compares only the beginning: "</ab>" passes for an open "a", and the test for ">"
        // below then rejects it.
        if (!StartsWith(p, endTag.c_str())) {
            return nullptr;
        }
        p = Skip(p + endTag.size());
        if (p == nullptr || *p != '>') {
            return nullptr;
        }
        // endTag refers to the entry removed here, so it must not be used after this line.
        open_.pop_back();
        return p + 1;
    }

    TiXmlEncoding encoding_;
    const int stopAbove_;
    std::vector<MarkupNode>* trace_;
    std::vector<std::string> open_;  // end tags ("</name") of the open elements
    int deepest_ = 1;
    bool stopped_ = false;
};

// Lists each node before its children, the order in which the walk records them. It recurses once
// per level of the tree.
void CollectBuilt(const TiXmlNode& parent, int depth, std::vector<MarkupNode>& nodes)
{
    for (const TiXmlNode* node = parent.FirstChild(); node; node = node->NextSibling()) {
        MarkupKind kind;
        switch (node->Type()) {
        case TiXmlNode::TINYXML_ELEMENT: kind = MarkupKind::Element; break;
        case TiXmlNode::TINYXML_COMMENT: kind = MarkupKind::Comment; break;
        case TiXmlNode::TINYXML_DECLARATION: kind = MarkupKind::Declaration; break;
        case TiXmlNode::TINYXML_UNKNOWN: kind = MarkupKind::Unknown; break;
        case TiXmlNode::TINYXML_TEXT:
            // TinyXML keeps CDATA as a text node with a flag, so only the flag sets it apart from
            // plain text.
            if (!node->ToText()->CDATA())
                continue;
            kind = MarkupKind::Cdata;
            break;
        default: continue;
        }
        nodes.push_back({kind, depth});
        CollectBuilt(*node, depth + 1, nodes);
    }
}

}  // namespace

std::vector<MarkupNode> BuiltMarkup(const TiXmlNode& document)
{
    std::vector<MarkupNode> nodes;
    CollectBuilt(document, 1, nodes);
    return nodes;
}

std::string PadForParser(const char* text)
{
    std::string padded(text ? text : "");
    // The NULs count in size(), so the copy is four longer than the text; null text gives the NULs
    // alone.
    padded.append(4, '\0');
    return padded;
}

int DeepestMarkup(const char* text, TiXmlEncoding encoding, int stopAbove, std::vector<MarkupNode>* trace)
{
    if (text == nullptr) {
        return 1;
    }
    // The walk keeps pointers into this copy, so it must live until Run returns.
    const std::string padded = PadForParser(text);
    return MarkupWalk(encoding, stopAbove, trace).Run(padded.c_str());
}

bool ExceedsParseDepth(const char* text, int maxParseDepth, TiXmlEncoding encoding)
{
    // Passing the limit as stopAbove ends the walk at the first markup beyond it. The depth is at
    // least 1, so a limit of 0 is exceeded even by empty text.
    return DeepestMarkup(text, encoding, maxParseDepth) > maxParseDepth;
}

}  // namespace xml
