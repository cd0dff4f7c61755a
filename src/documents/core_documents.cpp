// plugins.xml and core.xml: built afresh from the core's state, stored and
// sent to the plugins as configuration documents.
#include "documents/core_documents.h"

#include <utility>
#include <vector>

#include "documents/status_documents.h"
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

PluginRow CoreRow(const DocumentSources& core)
{
    PluginRow row;
    row.id = kCoreSourceId;
    row.filename = LastPathComponent(core.exePath);
    row.logLevel = core.levels.LogLevelAt(0);
    row.logLevelDefault = core.levels.DefaultLogLevelAt(0);
    return row;
}

PluginRow RowOfLoadedPlugin(const DocumentSources& core, const PLUGININFO& plugin)
{
    const uint32_t index = DVR_SOURCE_INDEX(plugin.id());  // the entries are -1 for 255, which has no slot
    return LoadedPluginRow(plugin, core.levels.LogLevelAt(index), core.levels.DefaultLogLevelAt(index));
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
TiXmlElement* AddCoreModule(TiXmlElement* parent, const DocumentSources& core)
{
    TiXmlElement* module = AddModuleElement(parent, kCoreSourceId, "Core", core.productVersion);
    AddPluginElement(module, CoreRow(core));
    for (const PLUGININFO& plugin : core.plugins) {
        AddPluginElement(module, RowOfLoadedPlugin(core, plugin));
    }
    return module;
}

// Levels set for sources without a plugin loaded this time (one taken out
// or failing to load, or one that a configuration document named before it
// was installed) get rows of their own with only ID and LogLevel, all that
// the next start reads: without them the rewrite would forget the levels.
void AddLevelsWithoutPlugin(TiXmlElement* module, const DocumentSources& core)
{
    std::vector<bool> hasRow(kLogLevelSlots, false);
    hasRow[0] = true;  // the core row
    for (const PLUGININFO& plugin : core.plugins) {
        const uint32_t index = DVR_SOURCE_INDEX(plugin.id());
        if (index < kLogLevelSlots)
            hasRow[index] = true;
    }
    for (uint32_t index = 1; index < kLogLevelSlots; ++index) {
        const int level = core.levels.LogLevelAt(index);
        if (hasRow[index] || level == kLogLevelUnset)
            continue;
        TiXmlElement* row = AppendElement(module, "Plugin");
        row->SetAttribute("ID", Signed(index << 16));
        row->SetAttribute("LogLevel", level);
    }
}

}  // namespace

CoreDocuments::CoreDocuments(DocumentSources sources, SendFunction send)
    : sources_(sources), send_(std::move(send))
{
}

void CoreDocuments::WritePluginsDocument(const std::string& parentName, const std::string& parentRelease)
{
    const std::vector<PLUGININFO>& plugins = sources_.plugins;
    const std::map<std::string, std::string>& failedPlugins = sources_.failedPlugins;

    XmlDocument document;
    TiXmlElement* modules = AppendElement(StartCoreDocument(document), "Modules");
    uint32_t totalLoad = 0, totalOpen = 0;  // 32-bit sums, as the rows show them
    for (const PLUGININFO& plugin : plugins) {
        totalLoad += static_cast<uint32_t>(plugin.loadTimeMs);
        totalOpen += static_cast<uint32_t>(plugin.openTimeMs);
    }
    modules->SetAttribute("TotalLoadTimeMs", Signed(totalLoad));
    modules->SetAttribute("TotalOpenTimeMs", Signed(totalOpen));

    TiXmlElement* coreModule = AddCoreModule(modules, sources_);
    if (!parentRelease.empty()) {
        TiXmlElement* library = AppendElement(coreModule, "Library");
        library->SetAttribute("Name", "korvad");
        SetTextAttribute(library, "Filename", parentName);
        SetTextAttribute(library, "Version", parentRelease);
    }
    // failedPlugins is ordered by file name byte by byte, which numbers them.
    uint32_t n = 0;
    for (const auto& failed : failedPlugins) {
        AddPluginElement(coreModule, FailedLibraryRow(++n, failed.first));
    }
    n = 0;
    for (const auto& failed : failedPlugins) {
        AddModuleElement(modules, ++n, failed.first, failed.second);
    }

    // The safe save: a plain save would write through a link that someone
    // else put in a working directory others may write. A failure is silent.
    document.SafeSaveFile("plugins.xml");
    send_(document, kEventFlagConfig);
}

void CoreDocuments::WriteCoreDocument(SaveMode mode)
{
    XmlDocument document;
    TiXmlElement* root = StartCoreDocument(document);
    AddMemoryElement(root, sources_.throttlingEnabled);
    AddLevelsWithoutPlugin(AddCoreModule(AppendElement(root, "Modules"), sources_), sources_);

    // The file keeps what the next start reads back; a failed save leaves
    // the previous version in place and is not reported.
    if (mode == SaveMode::InBackground)
        coreSaves.SaveLater("core.xml", IndentedText(document));
    else
        coreSaves.SaveNow("core.xml", IndentedText(document));

    AddProductElement(root, sources_.productFamily, sources_.productVersion);
    send_(document, kEventFlagConfig);
}
