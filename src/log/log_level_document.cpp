// The log levels that a configuration document carries, applied on the I/O
// thread. Only a document marked Delta="1" changes levels; the caller
// rewrites and re-sends the core's own configuration document after a
// change, once per document.
#include "log/log_levels.h"
#include "xml/level_entries.h"
#include "xml/xml_document.h"

bool LogLevels::ApplyLevelDocument(const std::string& text)
{
    XmlDocument document;
    document.Parse(text.c_str());
    if (document.ErrorId() != 0)  // a partial tree of a broken document carries no levels
        return false;
    const TiXmlElement* root = document.RootElement();
    int delta = 0;
    if (root == nullptr || !ReadIntAttribute(root, "Delta", delta) || delta != 1)
        return false;
    bool changed = false;
    ForEachLevelEntry(root, [&](uint32_t index, int level) {
        if (SetLogLevel(index, static_cast<int8_t>(level)))
            changed = true;
    });
    return changed;
}
