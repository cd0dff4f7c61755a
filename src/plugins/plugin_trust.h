// Whether a plugin library is safe to open, judged by who can change it. A
// plugin runs with everything the core holds (its user, its capabilities),
// so the core opens only libraries that nobody but root and its own user
// can replace or alter. The loader acts on the verdict; the plugin
// inspector reports it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

struct TrustVerdict {
    bool trusted = true;
    std::string reason;                 // when refused: "<path> is writable by other users"
    std::vector<std::string> warnings;  // when trusted: "<path> is writable by its group", one per path
};

// Judges, in this order: the library (links followed, as the scan follows
// them, and named by its target), the directory holding the link's target
// when the library is a link elsewhere, the directory the library was found in, and
// `coreDirectory` unless it is empty. Each must be owned by root or by
// `user` (the core's effective user when it loads its plugins) and must not
// be writable by other users; the first that fails refuses the library,
// with the reason "<path> is owned by user <uid>", "<path> is writable by
// other users" or "cannot check <path>: <error>". Writable by the group
// refuses nothing but adds a warning: sites share plugin directories with
// an administrators' group.
TrustVerdict JudgePluginTrust(const boost::filesystem::path& library,
                              const boost::filesystem::path& coreDirectory, uid_t user);
