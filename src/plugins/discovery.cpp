/*
 * Gathers plugin libraries from two fixed directories beside the executable into one load order.
 * FindPluginCandidates has both scans append to the same vector and sorts only afterwards, so
 * neither the order of the directories nor that of their entries on disk affects the result.
 */
#include "plugins/discovery.h"

#include <algorithm>

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace {
const char kPriorityMarker[] = "Wexlun";
const char* const kPluginDirectories[] = {"plugins", "protected-plugins"};
const char kPluginExtension[] = ".so";

bool QualifiesAsPlugin(const fs::directory_entry& entry, const std::string& extension)
{
    boost::system::error_code error;
    // status() follows links: a link to a regular file qualifies, a link to
    // a directory or a dangling one does not.
    fs::file_status status = fs::status(entry.path(), error);
    if (error || !fs::is_regular_file(status))
        return false;
    // The extension starts at the last dot and includes it: a.so qualifies, while a.so.1 has the
    // extension .1 and does not.
    return entry.path().filename().extension().native() == extension;
}
}  // namespace

void ScanPluginDirectory(const fs::path& directory, const std::string& extension, std::vector<fs::path>& list)
{
    boost::system::error_code error;
    if (!fs::is_directory(fs::status(directory, error)))
        return;
    fs::directory_iterator entry(directory, error);
    // An error while advancing ends the scan without throwing; paths appended before it stay in
    // the list.
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        if (QualifiesAsPlugin(*entry, extension))
            list.push_back(entry->path());
    }
}

bool IsPriorityPath(const fs::path& path)
{
    return path.native().find(kPriorityMarker) != std::string::npos;
}

bool LoadOrderLess(const fs::path& a, const fs::path& b)
{
    bool aFirst = IsPriorityPath(a);
    bool bFirst = IsPriorityPath(b);
    if (aFirst != bFirst)
        return aFirst;
    // Directory names are compared before file names: plugins/z.so precedes
    // protected-plugins/a.so, since l sorts before r.
    return a.compare(b) < 0;
}

std::vector<fs::path> FindPluginCandidates(const std::string& exePath)
{
    fs::path exeDirectory = fs::path(exePath).parent_path();
    std::vector<fs::path> candidates;
    for (const char* name : kPluginDirectories)
        ScanPluginDirectory(exeDirectory / name, kPluginExtension, candidates);
    std::sort(candidates.begin(), candidates.end(), LoadOrderLess);
    return candidates;
}
