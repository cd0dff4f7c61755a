// The parse depth limit: what counts as markup, where the limit lies, how
// the failure is reported, and that the walk agrees with the library's own
// parser on every node it builds.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "xml/depth_check.h"
#include "xml/xml_document.h"
#include "xml_test_support.h"

namespace {

using xml::BuiltMarkup;
using xml::DeepestMarkup;
using xml::MarkupNode;
using xml::PadForParser;
using xmltest::Nested;

// `name` becomes the suffix of the test's name, so it must be unique in the suite and hold no
// spaces or punctuation; `text` is parsed as it stands under the default limit.
struct DepthCase {
    const char* name;
    std::string text;
    bool parses;
};

// Elements 99 deep, and `inner` inside the innermost (at depth 99).
std::string At99(const std::string& inner) { return Nested(99, inner); }
// Elements 100 deep, and `inner` inside the innermost (at depth 100).
std::string At100(const std::string& inner) { return Nested(100, inner); }

class DepthLimit : public ::testing::TestWithParam<DepthCase> {};

TEST_P(DepthLimit, ParsesExactlyUpToTheLimit)
{
    XmlDocument document;
    document.Parse(GetParam().text.c_str());
    if (GetParam().parses) {
        EXPECT_FALSE(document.Error()) << document.ErrorDesc();
    } else {
        ASSERT_TRUE(document.Error());
        EXPECT_STREQ(document.ErrorDesc(),
                     "Elements nested too deeply (exceeds the configured maximum parse depth).");
        EXPECT_EQ(document.ErrorId(), XmlDocument::kErrorNestedTooDeeply);
        // TinyXML counts rows and columns from 1, so 0 in both means that the error carries no
        // position.
        EXPECT_EQ(document.ErrorRow(), 0);
        EXPECT_EQ(document.ErrorCol(), 0);
        EXPECT_EQ(document.FirstChild(), nullptr) << "no part of a too deep tree is built";
    }
}

// Paired rows put the same markup on both sides of the default limit of 100: a comment inside 99
// elements is the 100th level and passes, inside 100 it is the 101st and fails. Text adds no
// level. A tag that the parser takes for part of a value, comment, CDATA section, doctype or
// numeric entity must not count either: in "&#x<x>x1;" the entity runs to the semicolon and
// swallows <x>.
INSTANTIATE_TEST_SUITE_P(
    Markup, DepthLimit,
    ::testing::Values(
        DepthCase{"Elements100WithText", At100("text &amp; more"), true},
        DepthCase{"Elements100Empty", At99("<leaf/>"), true},
        DepthCase{"Elements101", At100("<leaf/>"), false},
        DepthCase{"ElementStartTagOnly", At100("<leaf>"), false},
        DepthCase{"CommentAt99", At99("<!-- c -->"), true},
        DepthCase{"CommentAt100", At100("<!-- c -->"), false},
        DepthCase{"CdataAt99", At99("<![CDATA[x]]>"), true},
        DepthCase{"CdataAt100", At100("<![CDATA[x]]>"), false},
        DepthCase{"DeclarationAt99", At99("<?xml version=\"1.0\"?>"), true},
        DepthCase{"DeclarationAt100", At100("<?xml version=\"1.0\"?>"), false},
        DepthCase{"DoctypeAt100", At100("<!DOCTYPE x>"), false},
        DepthCase{"ProcessingInstructionAt100", At100("<?pi x?>"), false},
        DepthCase{"StrayLessThanAt100", At100("< x>"), false},
        // Markup that the parser reads as part of something else.
        DepthCase{"TagsInDoubleQuotedValue", Nested(99, "<v a=\"<x><y>\" b='>'/>"), true},
        DepthCase{"TagsInSingleQuotedValue", Nested(99, "<v a='<x>\"<y>\"'/>"), true},
        DepthCase{"TagsInComment", At99("<!-- <x><y><z> -->"), true},
        DepthCase{"TagsInCdata", At99("<![CDATA[<x><y>]]>"), true},
        DepthCase{"TagsInDoctype", At99("<!DOCTYPE x [ <!ENTITY y> >"), true},
        DepthCase{"TagInNumericEntity", At100("&#x<x>x1;"), true},
        DepthCase{"TagInDecimalEntity", At100("&#<x>#1;"), true},
        DepthCase{"UnknownEntityHidesNothing", At100("&bogus <x/>"), false},
        DepthCase{"QuoteSwallowedByEntity", Nested(99, "<v a=\"&#x\" b=\"x1;\"><x/></v>"), false},
        DepthCase{"EndTagsDoNotCount", At99("<x>t</x  ><y/>"), true}),
    [](const ::testing::TestParamInfo<DepthCase>& info) { return info.param.name; });

TEST(DepthLimitTest, AppliesToFilesAndFollowsTheDocumentSetting)
{
    xmltest::TempDir dir;
    // Six elements around plain text, which adds no level: the file loads under the default limit,
    // fails at 5 and loads again at 6.
    xmltest::WriteFile(dir / "deep.xml", Nested(6, "x"));

    XmlDocument document;
    EXPECT_TRUE(document.LoadFile(dir / "deep.xml"));
    document.maxParseDepth = 5;
    EXPECT_FALSE(document.LoadFile(dir / "deep.xml"));
    EXPECT_EQ(document.ErrorId(), XmlDocument::kErrorNestedTooDeeply);

    // Reusing the document after its failure shows that each load reads the limit anew and that a
    // good load clears the earlier error.
    document.maxParseDepth = 6;
    EXPECT_TRUE(document.LoadFile(dir / "deep.xml"));
    EXPECT_FALSE(document.Error());
}

TEST(DepthLimitTest, IsCopiedWithTheDocument)
{
    XmlDocument original;
    original.maxParseDepth = 3;
    const std::string deep = Nested(4, "");

    XmlDocument copy(original);
    XmlDocument assigned;
    assigned = original;
    // Clone returns a new node, which the unique_ptr owns. The cast that follows proves that the
    // copy is an XmlDocument and not a plain TiXmlDocument, which has no limit to carry over.
    std::unique_ptr<TiXmlNode> clone(static_cast<const TiXmlNode&>(original).Clone());
    auto* cloned = dynamic_cast<XmlDocument*>(clone.get());
    ASSERT_NE(cloned, nullptr);

    // Four nested elements exceed the copied limit of 3 but not the default of 100, so a copy that
    // lost the setting would parse without error.
    for (XmlDocument* document : {&copy, &assigned, cloned}) {
        EXPECT_EQ(document->maxParseDepth, 3);
        document->Parse(deep.c_str());
        EXPECT_EQ(document->ErrorId(), XmlDocument::kErrorNestedTooDeeply);
    }
    EXPECT_EQ(XmlDocument().maxParseDepth, 100);
}

TEST(DepthLimitTest, LibraryErrorsStayTheLibrarys)
{
    XmlDocument document;
    document.Parse("<a><b></a>");
    EXPECT_TRUE(document.Error());
    EXPECT_EQ(document.ErrorId(), TiXmlBase::TIXML_ERROR_READING_END_TAG);
    EXPECT_STREQ(document.ErrorDesc(), "Error reading end tag.");

    // Each Parse replaces the error of the one before: good text clears it, then empty text sets
    // the library's own id.
    document.Parse("<a/>");
    EXPECT_FALSE(document.Error());
    document.Parse("");
    EXPECT_EQ(document.ErrorId(), TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY);
}

// --- agreement with the parser --------------------------------------------

std::string Describe(const std::vector<MarkupNode>& nodes)
{
    // One "kind@depth " per node, in list order, so equal strings mean the same nodes in number,
    // kind, depth and order.
    std::string text;
    for (const MarkupNode& node : nodes)
        text += std::to_string(static_cast<int>(node.kind)) + "@" + std::to_string(node.depth) + " ";
    return text;
}

TEST(DepthWalkTest, BuildsTheSameNodesAsTheParser)
{
    // Some texts are malformed or cut short on purpose. The encoding decides how far a lead byte
    // reaches: in UTF-8, \xE3 announces three bytes, so the text reader takes the "<b" after it as
    // part of the character and builds no b element; under latin1 each byte stands alone and b is
    // built.
    const std::vector<std::string> texts = {
        "<a><b/><c>t<d/></c></a>",
        "  <?xml version='1.0'?>\n<!-- top --><a/><b><c/></b>junk<d/>",
        "<a><!-- <b> --><![CDATA[<c>]]><!DOCTYPE <d> ><?pi <e>?><?XML v='<f>'?><g/></a>",
        "<a v='<b>' w=\"'<c>'\" x=y><d/></a>",
        "<a v=y'z><b/></a>",
        "<a x='1' x='2'><b/></a>",
        "<a></ab><c/>",
        "<a></a  ><b/>",
        "<a>&#x<b>x1;<c/>&#<d>#2;<e/>&#x<f>;<g/></a>",
        "<a v=\"&#x\" w=\"x1;\"><c/></a>",
        "<a>&amp;&lt;&unknown;<b/></a>",
        "<a>< b/><c/></a>",
        "<a><b/ ><c/></a>",
        "<a>text<",
        "<a><b><c>",
        "<a><![CDATA[x]]>",
        "<a><?xml ",
        "<_a><:b/><-c/></_a>",
        "\xEF\xBB\xBF<a>\xC3<b/>\xE3<c/>\xF0<d/><e/></a>",
        "<?xml encoding='utf-8'?><a>\xE3<b/><c/></a>",
        "<?xml encoding='latin1'?><a>\xE3<b/><c/></a>",
        "<?xml encoding='UTF&#45;8'?><a>\xE3<b/><c/></a>",
        "<a v='\xE3'><b/></a>",
        "\xEF\xBB\xBF<a v='\xE3'><b/></a><c v='\xE3' w='x'/>",
        "\xEF\xBB\xBF<a>\xEF\xBB\xBF<b/>\xEF\xBF\xBE<c/></a>",
        "<a>\x7F<\x7F/><\xC3/></a>",
    };
    for (const std::string& text : texts) {
        std::vector<MarkupNode> walked;
        // INT_MAX as the limit keeps the walk from stopping early, so it covers the whole text.
        DeepestMarkup(text.c_str(), TIXML_ENCODING_UNKNOWN, INT_MAX, &walked);
        const std::string padded = PadForParser(text.c_str());
        TiXmlDocument document;  // the library's own parse, no limit
        document.Parse(padded.c_str());
        // The library's error state is not checked: for malformed text, the nodes built before it
        // gave up must match the walk too.
        EXPECT_EQ(Describe(walked), Describe(BuiltMarkup(document))) << "text: " << text;
    }
}

// A UTF-8 lead byte at the very end makes the library's text reader step
// past the terminating NUL. With the text at the end of a readable page and
// nothing mapped behind it, such a read would fault.
TEST(DepthWalkTest, ParsingStaysInsideTheText)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char*>(pages) + page, page, PROT_NONE), 0);

    // The byte order mark makes the parser read UTF-8, so a final lead byte claims more than is
    // left: \xE3 claims three bytes, but only itself and the NUL remain.
    for (const char* text : {"\xEF\xBB\xBF<a>\xE3", "\xEF\xBB\xBF<a v='\xF0", "\xEF\xBB\xBF<a>&#x"}) {
        const std::size_t size = std::strlen(text) + 1;
        // The NUL lands on the last readable byte: the first text has 7 bytes, so `size` is 8 and
        // it starts 8 bytes before the protected page.
        char* placed = static_cast<char*>(pages) + page - size;
        std::memcpy(placed, text, size);
        XmlDocument document;
        document.Parse(placed);
        EXPECT_TRUE(document.Error());
    }
    munmap(pages, 2 * page);
}

}  // namespace
