// Whether a plugin library is safe to open, judged by who can change what
// the loader would map for it. A plugin runs with everything the core holds
// (its user, its capabilities), so the core opens only libraries that
// nobody but the trusted owners (`TrustedOwners`) can replace or alter:
// the library, every directory and link on its path, and every dependency
// the loader would map with it. The loader acts on the verdict; the plugin
// inspector reports it.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "plugins/dependency_judge.h"
#include "plugins/mapped_objects.h"
#include "plugins/path_judge.h"
#include "plugins/trusted_owners.h"

struct TrustVerdict {
    bool trusted = false;
    std::string reason;              // when refused: "<path> is writable by other users", ...
    std::string path;                // when trusted: the path to open, as judged (links and all)
    std::vector<JudgedFile> judged;  // when trusted: the library and every dependency the loader would map
};

// One judge per pass over the plugins: it keeps the judgements of the
// directories it has walked, which no one but a trusted owner can change.
class PluginTrust {
public:
    explicit PluginTrust(const boost::filesystem::path& coreDirectory, TrustedOwners owners = OwnersForThisProcess());

    // Judges, in this order: the directory the library was found in and
    // `coreDirectory` (unless empty), each walked from "/" and judged as a
    // directory holding libraries; the library's path, walked and judged
    // component by component (`PathJudge`); then its dependencies (`DependencyJudge`).
    // The first that fails refuses the library with its reason: "<path> is
    // owned by user <uid>", "<path> is writable by other users", "<path> is
    // writable by its group", "<path> is writable by user <uid> through its
    // access control list", "cannot check <path>: <error>", or a run path's.
    TrustVerdict Judge(const boost::filesystem::path& library);

    // Every link and directory the path follows has been judged, so it
    // leads to the judged file until a trusted owner changes it: opening
    // the path as found keeps the name dladdr gives a plugin (which finds
    // its own files beside it). After `verdict.path` was opened as
    // `handle`, with `before` taken just ahead: "" when every object mapped
    // since was judged, else the reason "<object> was mapped without being
    // judged". A backstop: should the loader find a file the judgement did
    // not, the library is refused all the same.
    static std::string CheckMapped(MappedObjects before, void* handle, const TrustVerdict& verdict);

private:
    std::string JudgeDirectory(const std::string& directory);

    PathJudge paths_;
    std::string coreDirectory_;
    // Directory as named -> its judgement ("" passes): every plugin of a
    // directory, and every plugin with the core's, asks for the same one.
    std::unordered_map<std::string, std::string> directories_;
    DependencyJudge dependencies_;
};
