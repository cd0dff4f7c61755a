/*
 * Judge runs a chain of checks in which an empty reason means passed and the first text set ends
 * the chain: the library's directory, the core's, the resolved library file, then its
 * dependencies. Directory reasons are remembered in directories_, and one PathJudge serves both
 * this class and the dependency judge. After a trusted verdict's path has been opened, CheckMapped
 * compares what was really mapped with the verdict's judged files.
 */
#include "plugins/plugin_trust.h"

#include <cerrno>
#include <cstring>

namespace fs = boost::filesystem;

// The member order matters: paths_ is declared before dependencies_, which is built from it.
PluginTrust::PluginTrust(const fs::path& coreDirectory, TrustedOwners owners)
    : paths_(owners), coreDirectory_(coreDirectory.string()), dependencies_(paths_, coreDirectory.string())
{
}

// A directory judged trusted stays so for the pass (only a trusted owner
// can change it, see `PathJudge`), and one refused stays refused, as the
// path judge keeps its parts' judgements too.
std::string PluginTrust::JudgeDirectory(const std::string& directory)
{
    auto known = directories_.find(directory);
    if (known != directories_.end())
        return known->second;
    ResolvedPath resolved = paths_.Resolve(directory);
    std::string reason = !resolved.trusted ? resolved.reason
                         : resolved.missing ? "cannot check " + directory + ": " + std::strerror(ENOENT)
                                            : paths_.JudgeHolder(resolved.path);
    directories_.emplace(directory, reason);
    return reason;
}

TrustVerdict PluginTrust::Judge(const fs::path& library)
{
    TrustVerdict verdict;
    verdict.reason = JudgeDirectory(library.parent_path().string());
    if (verdict.reason.empty() && !coreDirectory_.empty())
        verdict.reason = JudgeDirectory(coreDirectory_);
    if (!verdict.reason.empty())
        return verdict;
    ResolvedPath resolved = paths_.Resolve(library.string());
    // The mode is read only for a path that is trusted and exists, so the order of these tests
    // counts.
    if (!resolved.trusted || resolved.missing || !S_ISREG(resolved.status.st_mode)) {
        const char* error = resolved.missing ? std::strerror(ENOENT) : "not a regular file";
        verdict.reason = !resolved.trusted ? resolved.reason : "cannot check " + library.string() + ": " + error;
        return verdict;
    }
    // The library itself goes in first, so that CheckMapped does not count its own mapping as
    // unjudged.
    verdict.judged.push_back(JudgedFile{library.string(), resolved.status.st_dev, resolved.status.st_ino});
    verdict.reason = dependencies_.Judge(library.string(), resolved, verdict.judged);
    verdict.trusted = verdict.reason.empty();
    if (verdict.trusted)
        verdict.path = library.string();
    return verdict;
}

std::string PluginTrust::CheckMapped(MappedObjects before, void* handle, const TrustVerdict& verdict)
{
    const std::string unjudged = FirstUnjudgedSince(before, handle, verdict.judged);
    return unjudged.empty() ? "" : unjudged + " was mapped without being judged";
}
