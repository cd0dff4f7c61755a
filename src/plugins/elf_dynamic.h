// What the dynamic loader reads from a library to find its dependencies:
// the DT_NEEDED names and the DT_RUNPATH and DT_RPATH search paths, read
// from the file without mapping it. Both ELF classes are read, so one
// build judges libraries of either kind the same way.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct ElfDynamic {
    bool sameMachine = false;  // the class and machine of this process: the loader skips others
    std::vector<std::string> needed;
    std::optional<std::string> runpath;  // DT_RUNPATH; when set, DT_RPATH is ignored
    std::optional<std::string> rpath;    // DT_RPATH
};

// Nothing when `path` is no ELF shared object or its dynamic section cannot
// be read: the loader refuses such a file itself, before any code runs.
std::optional<ElfDynamic> ReadElfDynamic(const std::string& path);
