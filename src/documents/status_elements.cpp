// The elements of the core's documents, shared by plugins.xml, core.xml and
// the plugin test kit, which sends the plugin under test core.xml as the
// core builds it.
#include "documents/status_documents.h"

#include <tinyxml.h>

#include "dvrcore/plugin.h"
#include "plugins/plugin_info.h"
#include "xml/utf8_text.h"

namespace {

// TinyXML's integer attributes take an int, so an unsigned value from 2^31 up comes out negative
// with the same 32 bits: 3000000000 is written as -1294967296.
int32_t Signed(uint32_t value) { return static_cast<int32_t>(value); }

}  // namespace

TiXmlElement* AppendElement(TiXmlNode* parent, const char* name)
{
    // The parent owns the new element and deletes it with itself, so callers must not free the
    // returned pointer or use it once the document is gone.
    return parent->LinkEndChild(new TiXmlElement(name))->ToElement();
}

void SetTextAttribute(TiXmlElement* element, const char* name, const std::string& value)
{
    // Markup characters need no care here: TinyXML escapes & and < when it prints the attribute.
    element->SetAttribute(name, ValidUtf8(value));
}

TiXmlElement* StartCoreDocument(TiXmlDocument& document)
{
    // Linking appends, so the declaration has to go in before the root: XML allows it only at the
    // very start.
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    TiXmlElement* root = AppendElement(&document, "Zolt");
    root->SetAttribute("Delta", 0);
    return root;
}

TiXmlElement* AddModuleElement(TiXmlElement* parent, uint32_t id, const std::string& name,
                               const std::string& version)
{
    TiXmlElement* module = AppendElement(parent, "Module");
    module->SetAttribute("ID", Signed(id));
    SetTextAttribute(module, "Name", name);
    SetTextAttribute(module, "Version", version);
    return module;
}

TiXmlElement* AddPluginElement(TiXmlElement* module, const PluginRow& row)
{
    TiXmlElement* plugin = AppendElement(module, "Plugin");
    // TinyXML prints attributes in the order they were first set, so moving these calls changes
    // the text of the row.
    plugin->SetAttribute("ID", Signed(row.id));
    SetTextAttribute(plugin, "Filename", row.filename);
    plugin->SetAttribute("Opened", 1);
    plugin->SetAttribute("LoadTimeMs", Signed(row.loadTimeMs));
    plugin->SetAttribute("OpenTimeMs", Signed(row.openTimeMs));
    plugin->SetAttribute("OpenCode", row.openCode);
    plugin->SetAttribute("LogLevel", row.logLevel);
    plugin->SetAttribute("LogLevelDefault", row.logLevelDefault);
    return plugin;
}

TiXmlElement* AddMemoryElement(TiXmlElement* root, bool throttling)
{
    TiXmlElement* memory = AppendElement(root, "Memory");
    memory->SetAttribute("ID", Signed(kCoreSourceId));
    memory->SetAttribute("Throttling", throttling ? 1 : 0);
    return memory;
}

// The element lands after whatever `root` already holds. WriteCoreDocument calls this once the
// text for the file is taken, so Product is in the document sent to the plugins but not in the
// saved core.xml.
TiXmlElement* AddProductElement(TiXmlElement* root, const std::string& family, const std::string& version)
{
    TiXmlElement* product = AppendElement(root, "Product");
    SetTextAttribute(product, "Family", family);
    SetTextAttribute(product, "Version", version);
    return product;
}

PluginRow LoadedPluginRow(const PLUGININFO& plugin, int logLevel, int logLevelDefault)
{
    PluginRow row;
    row.id = plugin.id();
    row.filename = plugin.filename;
    // The cast drops the high half: 4294967301 ms (2^32 + 5) becomes 5.
    row.loadTimeMs = static_cast<uint32_t>(plugin.loadTimeMs);
    row.openTimeMs = static_cast<uint32_t>(plugin.openTimeMs);
    row.openCode = plugin.openCode;
    row.logLevel = logLevel;
    row.logLevelDefault = logLevelDefault;
    return row;
}
