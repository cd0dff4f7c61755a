// The dependencies of a library as the dynamic loader would find them:
// each DT_NEEDED name that no object already in the process answers to,
// searched for through DT_RPATH (the library's and those of the libraries
// that need it), LD_LIBRARY_PATH outside secure-execution mode, DT_RUNPATH
// (with `$ORIGIN`), the loader's cache, then its default directories, each
// directory with its glibc-hwcaps subdirectories first, as the loader looks. Every file found
// is judged like a plugin (`PathJudge`), and so is every run path entry:
// one that is relative, uses a token other than `$ORIGIN`, or leaves the
// directories already judged (the core's, those holding a judged library)
// and the default ones refuses the library, as the loader would search it.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "plugins/loader_cache.h"
#include "plugins/path_judge.h"

struct JudgedFile {
    std::string path;  // as the loader will name it
    dev_t device = 0;
    ino_t inode = 0;
};

class DependencyJudge {
public:
    DependencyJudge(PathJudge& paths, const std::string& coreDirectory);

    // `library` has been resolved and judged; `name` is the path it will be
    // opened by (its directory is its `$ORIGIN`). Appends each dependency the
    // loader would map, judged, to `files`; "" when all pass, else the
    // reason. A dependency that is nowhere to be found is left to the
    // loader, which then fails with its own message.
    std::string Judge(const std::string& name, const ResolvedPath& library, std::vector<JudgedFile>& files);

private:
    struct Object;
    std::string SearchDirectories(const Object& object, const struct ElfDynamic* dynamic,
                                  std::vector<std::string>& rpathChain, std::vector<std::string>& into);
    std::string EntryDirectories(const std::string& object, const std::string& list, bool fromRunPath,
                                 std::vector<std::string>& into);
    std::string Find(const std::string& name, const std::vector<std::string>& directories, ResolvedPath& found,
                     std::string& loaderName);
    std::string Try(const std::string& candidate, ResolvedPath& found);
    bool InJudgedDirectory(const std::string& resolved) const;
    void AddRoot(const std::string& directory);
    bool AlreadyLoaded(const std::string& name);

    PathJudge& paths_;
    std::vector<std::string> roots_;  // resolved: the core's directory, the default ones, those of judged libraries
    std::unordered_set<std::string> rootsAdded_;  // as named to AddRoot: each directory is resolved once
    std::vector<std::string> defaults_;
    LoaderCache cache_;
    std::unordered_set<std::string> loaded_;  // names the loader answers from what it holds
};
