// product.xml and core.xml, read once at start before any plugin is loaded.
// Nothing here reports anything: what cannot be read keeps its default.
#include "core/dvrcore.h"
#include "xml/level_entries.h"
#include "xml/xml_document.h"

namespace {

// The first element child of the root with that name, or null.
const TiXmlElement* RootChild(const XmlDocument& document, const char* name)
{
    const TiXmlElement* root = document.RootElement();
    return root ? root->FirstChildElement(name) : nullptr;
}

}  // namespace

void dvrcore::ReadConfiguration()
{
    XmlDocument document;
    if (document.SafeLoadFile("product.xml")) {
        if (const TiXmlElement* product = RootChild(document, "Product")) {
            if (const char* family = product->Attribute("Family")) {
                productFamily = family;
            }
            if (const char* version = product->Attribute("Version")) {
                productVersion = version;
            }
        }
    }

    if (!document.SafeLoadFile("core.xml")) {
        return;
    }
    int throttling = 0;
    if (ReadIntAttribute(RootChild(document, "Memory"), "Throttling", throttling)) {
        throttlingEnabled = throttling != 0;
    }
    ForEachLevelEntry(document.RootElement(), [this](uint32_t index, int level) {
        logLevels[index].store(static_cast<int8_t>(level));
    });
}
