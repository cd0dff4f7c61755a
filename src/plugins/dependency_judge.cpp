#include "plugins/dependency_judge.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>

#include <cstdlib>
#include <deque>
#include <unordered_set>

#include "plugins/elf_dynamic.h"

namespace {

// The subdirectories the loader tries first in every directory it searches.
#if defined(__x86_64__)
const std::vector<std::string> kHardwareLevels = {"glibc-hwcaps/x86-64-v4/", "glibc-hwcaps/x86-64-v3/",
                                                  "glibc-hwcaps/x86-64-v2/"};
#else
const std::vector<std::string> kHardwareLevels;
#endif

std::string DirectoryOf(const std::string& path) { return path.substr(0, std::max<size_t>(path.rfind('/'), 1)); }

// The loader's own default directories, as it reports them for the core.
std::vector<std::string> DefaultDirectories()
{
    std::vector<std::string> directories;
    void* self = dlopen(nullptr, RTLD_LAZY);
    Dl_serinfo size{};
    if (self == nullptr || dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0)
        return directories;
    std::vector<char> buffer(size.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (dlinfo(self, RTLD_DI_SERINFO, info) == 0)
        for (unsigned i = 0; i < info->dls_cnt; ++i)
            if ((info->dls_serpath[i].dls_flags & LA_SER_DEFAULT) != 0) {
                std::string name = info->dls_serpath[i].dls_name;
                while (name.size() > 1 && name.back() == '/')
                    name.pop_back();
                directories.push_back(name);
            }
    dlclose(self);
    return directories;
}

std::vector<std::string> Split(const std::string& list)
{
    std::vector<std::string> entries;
    size_t start = 0;
    for (size_t colon; (colon = list.find(':', start)) != std::string::npos; start = colon + 1)
        entries.push_back(list.substr(start, colon - start));
    entries.push_back(list.substr(start));
    return entries;
}

// `$ORIGIN` and `${ORIGIN}` replaced; false when another token remains.
bool ExpandOrigin(std::string& entry, const std::string& origin)
{
    for (const char* token : {"${ORIGIN}", "$ORIGIN"})
        for (size_t at; (at = entry.find(token)) != std::string::npos;)
            entry.replace(at, std::char_traits<char>::length(token), origin);
    return entry.find('$') == std::string::npos;
}

bool Below(const std::string& path, const std::string& root)
{
    return path == root || root == "/" ||
           (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

}  // namespace

struct DependencyJudge::Object {
    std::string name;                     // the loader's, whose directory is `$ORIGIN`
    std::string path;                     // resolved
    std::vector<std::string> rpathChain;  // DT_RPATH directories of the libraries that need it
};

DependencyJudge::DependencyJudge(PathJudge& paths, const std::string& coreDirectory)
    : paths_(paths), defaults_(DefaultDirectories())
{
    for (const std::string& directory : defaults_)
        AddRoot(directory);
    if (!coreDirectory.empty())
        AddRoot(coreDirectory);
}

// Only a name found loaded is kept: a library that an earlier plugin
// brought in answers for later ones.
bool DependencyJudge::AlreadyLoaded(const std::string& name)
{
    if (loaded_.count(name) != 0)
        return true;
    // The loader answers a name with an object it holds before it searches;
    // asked not to load, it maps nothing and runs nothing.
    void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    dlclose(handle);
    loaded_.insert(name);
    return true;
}

bool DependencyJudge::InJudgedDirectory(const std::string& resolved) const
{
    for (const std::string& root : roots_)
        if (Below(resolved, root))
            return true;
    return false;
}

// The judged, resolved directories of one search path list.
std::string DependencyJudge::EntryDirectories(const std::string& object, const std::string& list, bool fromRunPath,
                                              std::vector<std::string>& into)
{
    const char* what = fromRunPath ? " has the run path entry '" : " is searched through the entry '";
    for (std::string entry : Split(list)) {
        const std::string written = entry;
        if (!ExpandOrigin(entry, DirectoryOf(object)) || entry.empty() || entry[0] != '/')
            return object + what + written + "', which is relative or not a path";
        ResolvedPath directory = paths_.Resolve(entry);
        if (!directory.trusted)
            return directory.reason;
        if (directory.missing)
            continue;
        if (fromRunPath && !InJudgedDirectory(directory.path))
            return object + what + written + "', which leaves the judged directories";
        if (std::string reason = paths_.JudgeHolder(directory.path); !reason.empty())
            return reason;
        into.push_back(directory.path);
    }
    return "";
}

std::string DependencyJudge::SearchDirectories(const Object& object, const ElfDynamic* dynamic,
                                               std::vector<std::string>& rpathChain, std::vector<std::string>& into)
{
    rpathChain = object.rpathChain;
    if (dynamic == nullptr)
        return "";
    if (!dynamic->runpath && dynamic->rpath) {
        std::vector<std::string> own;
        if (std::string reason = EntryDirectories(object.name, *dynamic->rpath, true, own); !reason.empty())
            return reason;
        rpathChain.insert(rpathChain.begin(), own.begin(), own.end());
    }
    if (!dynamic->runpath)
        into = rpathChain;
    const char* libraryPath = getauxval(AT_SECURE) == 0 ? std::getenv("LD_LIBRARY_PATH") : nullptr;
    if (libraryPath != nullptr && *libraryPath != '\0')
        if (std::string reason = EntryDirectories("the core", libraryPath, false, into); !reason.empty())
            return reason;
    if (dynamic->runpath)
        if (std::string reason = EntryDirectories(object.name, *dynamic->runpath, true, into); !reason.empty())
            return reason;
    return "";
}

// A file the loader would try, judged: "" and `found` trusted and not
// missing when it is the one the loader takes, `found.missing` when the
// loader would go on looking.
std::string DependencyJudge::Try(const std::string& candidate, ResolvedPath& found)
{
    found = paths_.Resolve(candidate);
    if (!found.trusted)
        return found.reason;
    if (!found.missing && S_ISREG(found.status.st_mode)) {
        std::optional<ElfDynamic> dynamic = ReadElfDynamic(found.path);
        if (!dynamic || dynamic->sameMachine)
            return "";
    }
    found.missing = true;
    return "";
}

// The first judged file named `name` of this machine in `directories`,
// then in the loader's cache, then in its default directories;
// `loaderName` is the name the loader will give it.
std::string DependencyJudge::Find(const std::string& name, const std::vector<std::string>& directories,
                                  ResolvedPath& found, std::string& loaderName)
{
    std::vector<std::string> candidates;
    auto search = [&](const std::vector<std::string>& in) {
        for (const std::string& directory : in) {
            for (const std::string& level : kHardwareLevels)
                candidates.push_back(directory + "/" + level + name);
            candidates.push_back(directory + "/" + name);
        }
    };
    search(directories);
    if (std::optional<std::string> cached = cache_.Find(name))
        candidates.push_back(*cached);
    search(defaults_);
    for (const std::string& candidate : candidates) {
        if (std::string reason = Try(candidate, found); !reason.empty() || !found.missing) {
            loaderName = candidate;
            return reason;
        }
    }
    found.missing = true;
    return "";
}

// Every plugin of a directory names it again: it is resolved once.
void DependencyJudge::AddRoot(const std::string& directory)
{
    if (!rootsAdded_.insert(directory).second)
        return;
    const std::string resolved = paths_.Resolve(directory).path;
    if (!resolved.empty() && !InJudgedDirectory(resolved))
        roots_.push_back(resolved);
}

std::string DependencyJudge::Judge(const std::string& name, const ResolvedPath& library, std::vector<JudgedFile>& files)
{
    std::deque<Object> pending = {Object{name, library.path, {}}};
    std::unordered_set<std::string> names;
    while (!pending.empty()) {
        const Object object = pending.front();
        pending.pop_front();
        AddRoot(DirectoryOf(object.name));
        AddRoot(DirectoryOf(object.path));
        const std::optional<ElfDynamic> dynamic = ReadElfDynamic(object.path);
        if (!dynamic)
            continue;  // the loader refuses it before it runs anything
        std::vector<std::string> rpathChain, directories;
        if (std::string reason = SearchDirectories(object, &*dynamic, rpathChain, directories); !reason.empty())
            return reason;
        for (const std::string& needed : dynamic->needed) {
            const bool bare = needed.find('/') == std::string::npos;
            if (!names.insert(needed).second || (bare && AlreadyLoaded(needed)))
                continue;
            if (!bare && needed[0] != '/')
                return object.name + " needs " + needed + " by a relative path";
            ResolvedPath found;
            std::string loaderName = needed;
            std::string reason =
                bare ? Find(needed, directories, found, loaderName) : (found = paths_.Resolve(needed)).reason;
            if (!reason.empty())
                return reason;
            if (found.missing)
                continue;
            files.push_back(JudgedFile{loaderName, found.status.st_dev, found.status.st_ino});
            pending.push_back(Object{loaderName, found.path, rpathChain});
        }
    }
    return "";
}
