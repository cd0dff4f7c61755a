// The element builders shared by the plugin status document (plugins.xml)
// and the core's configuration document (core.xml).
#pragma once

#include <cstdint>
#include <string>

struct PLUGININFO;
class TiXmlDocument;
class TiXmlElement;
class TiXmlNode;

// One Plugin element's values. Numbers are written as signed 32-bit decimals.
struct PluginRow {
    uint32_t id = 0;
    std::string filename;
    uint32_t loadTimeMs = 0;  // the low 32 bits of the record's 64-bit times
    uint32_t openTimeMs = 0;
    int32_t openCode = 0;
    int logLevel = -1;
    int logLevelDefault = -1;
};

// The row of a loaded plugin, with the level entries of its source slot
// (-1 where it has none); the core and the test kit both write it.
PluginRow LoadedPluginRow(const PLUGININFO& plugin, int logLevel, int logLevelDefault);

// Appends an element `name` to `parent`; returns it.
TiXmlElement* AppendElement(TiXmlNode* parent, const char* name);
// Sets a text attribute from outside (product.xml, file names, the parent),
// made well-formed UTF-8 as the documents declare it: a stray byte could
// otherwise leave a core.xml that the next start cannot read.
void SetTextAttribute(TiXmlElement* element, const char* name, const std::string& value);
// Fills an empty document with a declaration without version, encoding or
// standalone, then the root "Zolt" with Delta="0"; returns the root.
TiXmlElement* StartCoreDocument(TiXmlDocument& document);
// core.xml's Memory element (the core's ID, Throttling 0 or 1) and its
// Product element (Family, Version), appended to `root`.
TiXmlElement* AddMemoryElement(TiXmlElement* root, bool throttling);
TiXmlElement* AddProductElement(TiXmlElement* root, const std::string& family, const std::string& version);
// Appends Module with ID, Name and Version to `parent`; returns it.
TiXmlElement* AddModuleElement(TiXmlElement* parent, uint32_t id, const std::string& name,
                               const std::string& version);
// Appends Plugin with ID, Filename, Opened (1), LoadTimeMs, OpenTimeMs,
// OpenCode, LogLevel and LogLevelDefault, in that order, to `module`.
TiXmlElement* AddPluginElement(TiXmlElement* module, const PluginRow& row);
