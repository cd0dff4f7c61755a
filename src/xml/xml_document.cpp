#include "xml_document.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include <sys/stat.h>
#include <unistd.h>

#include "depth_check.h"
#include "safe_file.h"

XmlDocument::XmlDocument(const XmlDocument& other)
    : TiXmlDocument(other),
      maxParseDepth(other.maxParseDepth),
      ownErrorId_(other.ownErrorId_),
      ownErrorText_(other.ownErrorText_)
{
}

XmlDocument& XmlDocument::operator=(const XmlDocument& other)
{
    if (this != &other) {
        TiXmlDocument::operator=(other);
        maxParseDepth = other.maxParseDepth;
        ownErrorId_ = other.ownErrorId_;
        ownErrorText_ = other.ownErrorText_;
    }
    return *this;
}

TiXmlNode* XmlDocument::Clone() const
{
    return new XmlDocument(*this);
}

const char* XmlDocument::Parse(const char* text, TiXmlParsingData* data, TiXmlEncoding encoding)
{
    ownErrorId_ = 0;
    if (text == nullptr || *text == '\0') {
        return TiXmlDocument::Parse(text, data, encoding);  // the library's "empty" error
    }
    if (xml::ExceedsParseDepth(text, maxParseDepth, encoding)) {
        ClearError();
        SetOwnError(kErrorNestedTooDeeply, kNestedTooDeeplyText);
        return nullptr;
    }
    const std::string padded = xml::PadForParser(text);
    const char* end = TiXmlDocument::Parse(padded.c_str(), data, encoding);
    if (end == nullptr) {
        return nullptr;
    }
    // The caller goes on in its own text, not in the padded copy.
    return text + std::min<std::size_t>(end - padded.c_str(), std::strlen(text));
}

bool XmlDocument::SafeSaveFile(const std::string& path)
{
    const std::string message = xml::SaveTextSafely(path, IndentedText(*this));
    if (!message.empty()) {
        ClearError();
        SetOwnError(TIXML_ERROR_OPENING_FILE, message);
        return false;
    }
    return true;
}

bool XmlDocument::SafeLoadFile(const std::string& path)
{
    const std::string backup = path + ".bak";
    if (LoadFresh(path)) {
        ::unlink(backup.c_str());
        return true;
    }
    if (!LoadFresh(backup)) {
        return false;
    }
    ::unlink(path.c_str());
    std::rename(backup.c_str(), path.c_str());
    return true;
}

// The library keeps the first error it records and, when the file cannot be
// opened, the previous tree; each attempt starts from an empty document so
// that the result describes that attempt alone.
//
// Only a regular file is handed to the library: it takes a directory for a
// file of the largest size and throws when it cannot allocate that, and
// opening a FIFO would block until something writes to it. Those, and a
// file too large to hold in memory, are files that cannot be opened.
bool XmlDocument::LoadFresh(const std::string& path)
{
    Clear();
    ClearError();
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        SetOwnError(TIXML_ERROR_OPENING_FILE, "Failed to open file: not a regular file");
        return false;
    }
    try {
        return LoadFile(path);
    } catch (const std::bad_alloc&) {
        Clear();
        ClearError();
        SetOwnError(TIXML_ERROR_OPENING_FILE, "Failed to open file: too large to load");
        return false;
    }
}

int XmlDocument::ErrorId() const
{
    return ownErrorId_ != 0 && Error() ? ownErrorId_ : TiXmlDocument::ErrorId();
}

const char* XmlDocument::ErrorDesc() const
{
    return ownErrorId_ != 0 && Error() ? ownErrorText_.c_str() : TiXmlDocument::ErrorDesc();
}

void XmlDocument::ClearError()
{
    ownErrorId_ = 0;
    ownErrorText_.clear();
    TiXmlDocument::ClearError();
}

void XmlDocument::SetOwnError(int id, const std::string& text)
{
    // Sets the library's error flag with no row or column; the identifier
    // given to the library only has to be one of its own.
    SetError(id < TIXML_ERROR_STRING_COUNT ? id : TIXML_ERROR_PARSING_ELEMENT, nullptr, nullptr,
             TIXML_ENCODING_UNKNOWN);
    ownErrorId_ = id;
    ownErrorText_ = text;
}

std::string IndentedText(const TiXmlNode& node)
{
    TiXmlPrinter printer;
    node.Accept(&printer);
    return printer.Str();
}

std::string CompactText(const TiXmlNode& node)
{
    TiXmlPrinter printer;
    printer.SetIndent("");
    printer.SetLineBreak("");
    node.Accept(&printer);
    return printer.Str();
}
