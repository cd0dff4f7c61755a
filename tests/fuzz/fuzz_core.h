// What the fuzz targets that run the core's own configuration code share:
// one quiet in-process core working in a private directory, and the check
// that what the core writes to core.xml reads back as the levels and the
// throttling setting in force.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/dvrcore.h"

namespace fuzzcore {

// Console lines would only slow the fuzzer down.
class QuietCore : public dvrcore {
public:
    QuietCore() : dvrcore("/opt/dvr/bin/core") {}
    void WriteLogLine(uint32_t, int, const char*, uint32_t) override {}
};

inline void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

inline void RemoveWorkFiles()
{
    for (const char* name : {"core.xml", "core.xml.bak", "core.xml.pending", "core.xml.unreadable", "product.xml"})
        std::remove(name);
}

inline std::string& WorkDirectory()
{
    static std::string directory;
    return directory;
}

// The one core, created at start-up in a fresh working directory (in
// memory where there is a tmpfs, as every save flushes its files), which
// is removed when the fuzzer exits.
inline QuietCore& Core()
{
    static QuietCore* core = [] {
        std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        pattern += "/dvrcore-fuzz.XXXXXX";
        Check(mkdtemp(&pattern[0]) != nullptr && chdir(pattern.c_str()) == 0, "private working directory");
        WorkDirectory() = pattern;
        std::atexit([] {
            RemoveWorkFiles();
            if (chdir("/") == 0)
                rmdir(WorkDirectory().c_str());
        });
        return new QuietCore;
    }();
    return *core;
}

inline void WriteWorkFile(const char* name, const std::string& content)
{
    FILE* file = std::fopen(name, "wb");
    Check(file != nullptr, "work file opened");
    Check(std::fwrite(content.data(), 1, content.size(), file) == content.size(), "work file written");
    std::fclose(file);
}

inline bool WorkFileExists(const char* name) { return access(name, F_OK) == 0; }

// Back to the state the constructor leaves, with the documents sent so far
// (their payload copies included) dropped.
inline void ResetCore(dvrcore& core)
{
    for (auto& level : core.levels.logLevels)
        level.store(kLogLevelUnset);
    core.throttlingEnabled = true;
    core.productFamily = "Brennokarta";
    core.productVersion = BuiltInVersion();
    for (const _EventParmsIn& event : core.eventQueue.TakeAll())
        std::free(event.data);
}

inline void CheckLevelRange(const dvrcore& core)
{
    for (const auto& level : core.levels.logLevels)
        Check(level.load() >= -1 && level.load() <= 100, "every level is -1 to 100");
}

// The core.xml that the core wrote, read back by a core reset to its
// defaults, gives the same levels and throttling: nothing set is lost at
// the next start. The core's own state is left as it was read back.
inline void CheckCoreXmlReadsBack(dvrcore& core)
{
    int8_t levels[kLogLevelSlots];
    for (uint32_t i = 0; i < kLogLevelSlots; ++i)
        levels[i] = core.LogLevelAt(i);
    const bool throttling = core.throttlingEnabled;
    const std::string family = core.productFamily, version = core.productVersion;
    ResetCore(core);
    std::remove("product.xml");
    core.ReadConfiguration();
    for (uint32_t i = 0; i < kLogLevelSlots; ++i)
        Check(core.LogLevelAt(i) == levels[i], "core.xml gives back every level");
    Check(core.throttlingEnabled == throttling, "core.xml gives back the throttling setting");
    core.productFamily = family;
    core.productVersion = version;
}

}  // namespace fuzzcore
