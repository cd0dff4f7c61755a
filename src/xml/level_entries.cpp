#include "level_entries.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <tinyxml.h>

#include "dvrcore/plugin.h"

bool ReadIntAttribute(const TiXmlElement* element, const char* name, int& value)
{
    const char* text = element ? element->Attribute(name) : nullptr;
    if (text == nullptr) {
        return false;
    }
    // strtoll in base 10 scans exactly what "%d" accepts; unlike sscanf it
    // also tells us when the number is too big, which we treat as absent
    // rather than keep a wrapped value nobody wrote.
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

void ForEachLevelEntry(const TiXmlElement* root,
                       const std::function<void(uint32_t index, int level)>& apply)
{
    const TiXmlElement* modules = root ? root->FirstChildElement("Modules") : nullptr;
    if (modules == nullptr) {
        return;
    }
    for (const TiXmlElement* module = modules->FirstChildElement("Module"); module;
         module = module->NextSiblingElement("Module")) {
        for (const TiXmlElement* plugin = module->FirstChildElement("Plugin"); plugin;
             plugin = plugin->NextSiblingElement("Plugin")) {
            int id = 0;
            int level = 0;
            if (!ReadIntAttribute(plugin, "ID", id) || !ReadIntAttribute(plugin, "LogLevel", level)) {
                continue;
            }
            const uint32_t index = DVR_SOURCE_INDEX(static_cast<uint32_t>(id));
            if (index >= kLogLevelSlots || level < kLogLevelUnset || level > kLogCritical) {
                continue;
            }
            apply(index, level);
        }
    }
}
