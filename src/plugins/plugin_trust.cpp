#include "plugins/plugin_trust.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace {

// The judgement of one path; false when it refuses the library.
bool JudgePath(const fs::path& path, uid_t user, TrustVerdict& verdict)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        verdict.reason = "cannot check " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    if (status.st_uid != 0 && status.st_uid != user) {
        verdict.reason = path.string() + " is owned by user " + std::to_string(status.st_uid);
        return false;
    }
    if ((status.st_mode & S_IWOTH) != 0) {
        verdict.reason = path.string() + " is writable by other users";
        return false;
    }
    if ((status.st_mode & S_IWGRP) != 0)
        verdict.warnings.push_back(path.string() + " is writable by its group");
    return true;
}

std::vector<fs::path> PathsToJudge(const fs::path& library, const fs::path& coreDirectory)
{
    // A link is judged by its target, and whoever may change the directory
    // of the target may replace it, however well the link itself is kept.
    boost::system::error_code targetError, directoryError;
    const fs::path target = fs::canonical(library, targetError);
    const fs::path directory = fs::canonical(library.parent_path(), directoryError);
    std::vector<fs::path> paths = {targetError ? library : target};
    if (!targetError && !directoryError && target.parent_path() != directory)
        paths.push_back(target.parent_path());
    paths.push_back(library.parent_path());
    if (!coreDirectory.empty())
        paths.push_back(coreDirectory);
    return paths;
}

// What the common case needs: a library that is not a link and every path
// kept by root or `user` and not writable by group or others. Then the full
// judgement could only say "trusted, no warnings", and its canonical paths
// (a walk of every component for the library and its directory, about
// twenty system calls a plugin) are needed only to name a path in a reason
// or a warning; false sends the caller to that judgement.
bool PlainlyTrusted(const fs::path& library, const fs::path& coreDirectory, uid_t user)
{
    auto kept = [user](const struct stat& status) {
        return (status.st_uid == 0 || status.st_uid == user) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    struct stat status {};
    if (lstat(library.c_str(), &status) != 0 || S_ISLNK(status.st_mode) || !kept(status))
        return false;
    if (stat(library.parent_path().c_str(), &status) != 0 || !kept(status))
        return false;
    return coreDirectory.empty() || (stat(coreDirectory.c_str(), &status) == 0 && kept(status));
}

}  // namespace

TrustVerdict JudgePluginTrust(const fs::path& library, const fs::path& coreDirectory, uid_t user)
{
    TrustVerdict verdict;
    if (PlainlyTrusted(library, coreDirectory, user))
        return verdict;
    for (const fs::path& path : PathsToJudge(library, coreDirectory)) {
        if (!JudgePath(path, user, verdict)) {
            verdict.trusted = false;
            verdict.warnings.clear();
            break;
        }
    }
    return verdict;
}
