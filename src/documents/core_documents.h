// plugins.xml and core.xml: built afresh from the core's state at each
// write, stored, and sent to the plugins as configuration documents.
//
// Given at construction, and never the whole core: references to the state
// the documents show (owned by the core, outliving this object) and the
// callback that queues a document for the plugins. Threads: the main thread
// at start-up and the I/O thread after a level change; the two never write
// at once (the main thread's writes end before the I/O thread applies a
// configuration document). The plugin list is read without its lock: the
// loader has ended before the first write.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "documents/ordered_saves.h"
#include "log/log_levels.h"
#include "plugins/plugin_info.h"

class TiXmlDocument;

// What the documents show, read at every write.
struct DocumentSources {
    const std::string& exePath;  // its last component names the core row
    const std::string& productFamily;
    const std::string& productVersion;
    const bool& throttlingEnabled;
    const LogLevels& levels;
    const std::vector<PLUGININFO>& plugins;
    const std::map<std::string, std::string>& failedPlugins;  // file name to error text
};

class CoreDocuments {
public:
    // Queues `document` with `flags` as an event of the core; the document
    // stays the caller's.
    using SendFunction = std::function<void(const TiXmlDocument& document, uint32_t flags)>;
    // Now: saved on the calling thread, after any pending save. InBackground:
    // saved by the writer thread; the caller never waits for the disk.
    enum class SaveMode { Now, InBackground };

    CoreDocuments(DocumentSources sources, SendFunction send);
    CoreDocuments(const CoreDocuments&) = delete;
    CoreDocuments& operator=(const CoreDocuments&) = delete;

    // Stores plugins.xml and sends it; the parent's library row is written
    // only when `parentRelease` is not empty.
    void WritePluginsDocument(const std::string& parentName, const std::string& parentRelease);
    // Stores core.xml and sends the configuration document. Saves go
    // through coreSaves, in the order of the calls.
    void WriteCoreDocument(SaveMode mode);

    OrderedSaves coreSaves;  // every save of core.xml, in order

private:
    const DocumentSources sources_;
    const SendFunction send_;
};
