// The core's XML document: the library's document with a parse depth limit
// applied to every parse, the crash-safe save and the load that falls back
// to the backup an interrupted save left.
#pragma once

#include <string>

#include <tinyxml.h>

class XmlDocument : public TiXmlDocument {
public:
    static constexpr int kDefaultMaxParseDepth = 100;
    // The error of too deep nesting, the entry after the library's own list.
    static constexpr int kErrorNestedTooDeeply = TIXML_ERROR_STRING_COUNT;
    static constexpr const char* kNestedTooDeeplyText =
        "Elements nested too deeply (exceeds the configured maximum parse depth).";

    XmlDocument() = default;
    XmlDocument(const XmlDocument& other);
    XmlDocument& operator=(const XmlDocument& other);

    // Parsing from text and, through the library's file load, from files.
    // Text whose markup would sit deeper than maxParseDepth (the root
    // element's content counts 2) is not parsed at all: the tree is left as
    // it was and the error is kNestedTooDeeply, with no row or column.
    const char* Parse(const char* text, TiXmlParsingData* data = nullptr,
                      TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING) override;

    // Writes the indented form to path + ".pending", flushes it to stable
    // storage and swaps it in through path + ".bak", so that at every moment
    // one complete version exists under one of the names (see the load).
    // False with ErrorId() 2 and a message in ErrorDesc() on failure, P as it
    // was. The tree is not changed.
    bool SafeSaveFile(const std::string& path);
    // Loads path; when that fails, loads path + ".bak" and moves it back to
    // path. A backup beside a good file is removed. True when the document
    // now holds one of them; otherwise the error is that of the backup.
    bool SafeLoadFile(const std::string& path);
    // Loads path alone, into an emptied document with no earlier error:
    // true when it holds the file now. Only a regular file is read.
    bool LoadFresh(const std::string& path);

    // The library's error accessors, which also report this layer's own
    // errors. Clear errors through this class, not through the base.
    int ErrorId() const;
    const char* ErrorDesc() const;
    void ClearError();

    int maxParseDepth = kDefaultMaxParseDepth;  // copied with the document

protected:
    TiXmlNode* Clone() const override;

private:
    void SetOwnError(int id, const std::string& text);

    // The library keeps its description text private, so the layer's own
    // errors set the library's error state and keep their text here.
    int ownErrorId_ = 0;  // 0: the library's own error (or none) is reported
    std::string ownErrorText_;
};

// The library printer's two forms: four spaces per level and "\n" after each
// line, or everything on one line without indentation.
std::string IndentedText(const TiXmlNode& node);
std::string CompactText(const TiXmlNode& node);
