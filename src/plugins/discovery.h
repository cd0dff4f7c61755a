// Finding the plugin libraries and putting them in load order.
#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

// Appends the full path of every entry of `directory` (not recursive, links
// followed) that is a regular file whose extension is exactly `extension`.
// A missing or unreadable directory adds nothing; nothing is ever logged.
void ScanPluginDirectory(const boost::filesystem::path& directory, const std::string& extension,
                         std::vector<boost::filesystem::path>& list);

// A path containing "Wexlun" anywhere is loaded before all others.
bool IsPriorityPath(const boost::filesystem::path& path);

// The load order: priority paths first, then element-wise byte order of the
// paths. Priority paths are ordered among themselves by the same path
// comparison, so this stays a strict weak ordering when every path is one.
bool LoadOrderLess(const boost::filesystem::path& a, const boost::filesystem::path& b);

// The sorted candidates of the `plugins` and `protected-plugins`
// directories beside the executable.
std::vector<boost::filesystem::path> FindPluginCandidates(const std::string& exePath);
