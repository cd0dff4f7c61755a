// Walks a path the way the loader will follow it and judges every part of
// it: each directory from "/" down, each link and the file it ends at. A
// part passes when a trusted owner (`TrustedOwners`) owns it and no one
// else may change it; then no one else can make the path name another file
// after the judgement, so the resolved path judged is the file the loader
// opens. Judgements of directories are kept for the judge's life (one pass
// of the loader), which makes the common case one `lstat` of the library.
#pragma once

#include <sys/stat.h>

#include <string>
#include <unordered_map>

#include "plugins/trusted_owners.h"

struct ResolvedPath {
    bool trusted = false;
    bool missing = false;  // the path names nothing, and no one else can make it name something
    std::string path;      // every link replaced by its target; what to open
    std::string reason;    // when not trusted: "<part> is owned by user <uid>", "... is writable by ..."
    struct stat status {};  // of the file it ends at (of a directory, only its type is sure)
};

class PathJudge {
public:
    explicit PathJudge(TrustedOwners owners) : owners_(owners) {}

    // `path` must be absolute. Links are followed by hand (at most 40). A
    // sticky directory others may write is passed on the way down, since
    // only the owner of an entry may rename it and each entry is judged
    // itself; the directory holding the file the path ends at is judged
    // strictly (`JudgeHolder`). A path that names nothing is `missing` (and
    // trusted) only when its nearest directory is strictly trusted.
    ResolvedPath Resolve(const std::string& path);

    // The strict judgement of a resolved directory that holds libraries
    // (the plugin directories, the core's, a run path entry): no sticky
    // exception, as others could add files to it. "" when it passes.
    std::string JudgeHolder(const std::string& resolvedDirectory);

    const TrustedOwners& owners() const { return owners_; }

private:
    std::string JudgeRoot();
    std::string JudgePart(const std::string& path, const struct stat& status, bool passingThrough) const;
    std::string GroupWriteReason(const std::string& path) const;

    TrustedOwners owners_;
    std::unordered_map<std::string, std::string> passed_;  // resolved directory -> reason ("" passes)
    std::unordered_map<std::string, std::string> holders_;
};
