// The element builders shared by the plugin status document (plugins.xml)
// and the core's configuration document (core.xml).
#pragma once

#include <cstdint>
#include <string>

class TiXmlElement;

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

// Appends Module with ID, Name and Version to `parent`; returns it.
TiXmlElement* AddModuleElement(TiXmlElement* parent, uint32_t id, const std::string& name,
                               const std::string& version);
// Appends Plugin with ID, Filename, Opened (1), LoadTimeMs, OpenTimeMs,
// OpenCode, LogLevel and LogLevelDefault, in that order, to `module`.
TiXmlElement* AddPluginElement(TiXmlElement* module, const PluginRow& row);
