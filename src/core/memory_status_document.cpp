#include "core/memory_status_document.h"

#include <string>

#include <tinyxml.h>

#include "dvrcore/plugin.h"

void BuildMemoryStatusDocument(TiXmlDocument& document, bool throttled, time_t now)
{
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    auto* root = new TiXmlElement("Zolt");
    document.LinkEndChild(root);
    auto* memory = new TiXmlElement("Memory");
    root->LinkEndChild(memory);
    memory->SetAttribute("ID", static_cast<int>(static_cast<int32_t>(kCoreSourceId)));
    memory->SetAttribute("Throttling", throttled ? 1 : 0);
    // Written from the full time_t so that the value stays right after 2038
    // where time_t is 64-bit.
    memory->SetAttribute("Time", std::to_string(static_cast<long long>(now)));
}
