// plugins.xml and core.xml: built afresh from the core's state, stored and
// sent to the plugins as configuration documents.
#include "documents/status_documents.h"

#include <mutex>
#include <vector>

#include "core/dvrcore.h"
#include "xml/xml_document.h"

namespace {

// A library failure row's OpenCode.
constexpr int32_t kFailedLibraryOpenCode = 79;

int32_t Signed(uint32_t value) { return static_cast<int32_t>(value); }

std::string LastPathComponent(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

PluginRow CoreRow(const dvrcore& core)
{
    PluginRow row;
    row.id = kCoreSourceId;
    row.filename = LastPathComponent(core.exePath);
    row.logLevel = core.LogLevelAt(0);
    row.logLevelDefault = core.DefaultLogLevelAt(0);
    return row;
}

PluginRow LoadedPluginRow(const dvrcore& core, const PLUGININFO& plugin)
{
    const uint32_t index = DVR_SOURCE_INDEX(plugin.id());
    PluginRow row;
    row.id = plugin.id();
    row.filename = plugin.filename;
    row.loadTimeMs = static_cast<uint32_t>(plugin.loadTimeMs);
    row.openTimeMs = static_cast<uint32_t>(plugin.openTimeMs);
    row.openCode = plugin.openCode;
    row.logLevel = core.LogLevelAt(index);  // -1 for index 255, which has no slot
    row.logLevelDefault = core.DefaultLogLevelAt(index);
    return row;
}

PluginRow FailedLibraryRow(uint32_t n, const std::string& filename)
{
    PluginRow row;
    row.id = n;
    row.filename = filename;
    row.openCode = kFailedLibraryOpenCode;
    return row;
}

// The Core module with the core row and one row per loaded plugin.
TiXmlElement* AddCoreModule(TiXmlElement* parent, const dvrcore& core)
{
    TiXmlElement* module = AddModuleElement(parent, kCoreSourceId, "Core", core.productVersion);
    AddPluginElement(module, CoreRow(core));
    for (const PLUGININFO& plugin : core.pluginHost.plugins) {
        AddPluginElement(module, LoadedPluginRow(core, plugin));
    }
    return module;
}

// Levels set for sources without a plugin loaded this time (one taken out
// or failing to load, or one that a configuration document named before it
// was installed) get rows of their own with only ID and LogLevel, all that
// the next start reads: without them the rewrite would forget the levels.
void AddLevelsWithoutPlugin(TiXmlElement* module, const dvrcore& core)
{
    std::vector<bool> hasRow(kLogLevelSlots, false);
    hasRow[0] = true;  // the core row
    for (const PLUGININFO& plugin : core.pluginHost.plugins) {
        const uint32_t index = DVR_SOURCE_INDEX(plugin.id());
        if (index < kLogLevelSlots)
            hasRow[index] = true;
    }
    for (uint32_t index = 1; index < kLogLevelSlots; ++index) {
        const int level = core.LogLevelAt(index);
        if (hasRow[index] || level == kLogLevelUnset)
            continue;
        TiXmlElement* row = AppendElement(module, "Plugin");
        row->SetAttribute("ID", Signed(index << 16));
        row->SetAttribute("LogLevel", level);
    }
}

}  // namespace

void dvrcore::WritePluginsDocument()
{
    const auto [parentName, parentRelease] = parentLink.ParentIdentity();

    XmlDocument document;
    TiXmlElement* modules = AppendElement(StartCoreDocument(document), "Modules");
    uint32_t totalLoad = 0, totalOpen = 0;  // 32-bit sums, as the rows show them
    for (const PLUGININFO& plugin : pluginHost.plugins) {
        totalLoad += static_cast<uint32_t>(plugin.loadTimeMs);
        totalOpen += static_cast<uint32_t>(plugin.openTimeMs);
    }
    modules->SetAttribute("TotalLoadTimeMs", Signed(totalLoad));
    modules->SetAttribute("TotalOpenTimeMs", Signed(totalOpen));

    TiXmlElement* coreModule = AddCoreModule(modules, *this);
    if (!parentRelease.empty()) {
        TiXmlElement* library = AppendElement(coreModule, "Library");
        library->SetAttribute("Name", "korvad");
        SetTextAttribute(library, "Filename", parentName);
        SetTextAttribute(library, "Version", parentRelease);
    }
    // failedPlugins is ordered by file name byte by byte, which numbers them.
    uint32_t n = 0;
    for (const auto& failed : pluginHost.failedPlugins) {
        AddPluginElement(coreModule, FailedLibraryRow(++n, failed.first));
    }
    n = 0;
    for (const auto& failed : pluginHost.failedPlugins) {
        AddModuleElement(modules, ++n, failed.first, failed.second);
    }

    // The safe save: a plain save would write through a link that someone
    // else put in a working directory others may write. A failure is silent.
    document.SafeSaveFile("plugins.xml");
    SendDocument(document, kEventFlagConfig);
}

void dvrcore::WriteCoreDocument(SaveMode mode)
{
    XmlDocument document;
    TiXmlElement* root = StartCoreDocument(document);
    AddMemoryElement(root, throttlingEnabled);
    AddLevelsWithoutPlugin(AddCoreModule(AppendElement(root, "Modules"), *this), *this);

    // The file keeps what the next start reads back; a failed save leaves
    // the previous version in place and is not reported.
    if (mode == SaveMode::InBackground)
        coreSaves.SaveLater("core.xml", IndentedText(document));
    else
        coreSaves.SaveNow("core.xml", IndentedText(document));

    AddProductElement(root, productFamily, productVersion);
    SendDocument(document, kEventFlagConfig);
}
