// The temporary install tree of one test.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core_process.h"

namespace fs = std::filesystem;

namespace dvrtest {

namespace {

std::string TempBase()
{
    const char* dir = getenv("TMPDIR");
    return (dir != nullptr && dir[0] != '\0') ? dir : "/tmp";
}

// The core computes its plugin paths from its canonical executable path, so
// the tree's root is made canonical too: a test then compares the very paths
// that the plugins see.
std::string MakeTempRoot()
{
    std::string pattern = TempBase() + "/dvrcore-e2e.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    return fs::canonical(pattern).string();
}

void CopyFile(const std::string& from, const std::string& to, fs::perms mode)
{
    if (!fs::exists(from))
        throw std::runtime_error("missing build output " + from);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, mode);
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

InstallTree::InstallTree()
    : root(MakeTempRoot()),
      binDir(root + "/bin"),
      exe(binDir + "/core"),
      pluginsDir(binDir + "/plugins"),
      protectedDir(binDir + "/protected-plugins"),
      workDir(root + "/work")
{
    // 0755 whatever the caller's umask: the core refuses plugins that other
    // users can change and warns about those its group can.
    for (const std::string& dir : {binDir, pluginsDir, protectedDir, workDir}) {
        fs::create_directory(dir);
        fs::permissions(dir, static_cast<fs::perms>(0755));
    }
    CopyFile(CoreExecutable(), exe, static_cast<fs::perms>(0755));
}

InstallTree::~InstallTree()
{
    const char* keep = getenv("DVR_KEEP_TREES");
    if (keep != nullptr && std::strcmp(keep, "1") == 0)
        return;
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

std::string InstallTree::AddPlugin(const std::string& fileName, const std::string& config,
                                   const std::string& variant, bool protectedPlugins)
{
    // Every copy is a file of its own, so the loader maps it as a library of
    // its own with its own globals, even when two copies come from one variant.
    std::string source = TestPluginDirectory() + "/" + variant + (EndsWith(variant, ".so") ? "" : ".so");
    std::string copy = (protectedPlugins ? protectedDir : pluginsDir) + "/" + fileName;
    CopyFile(source, copy, static_cast<fs::perms>(0755));
    WriteFile(copy + ".conf", config);
    return copy;
}

void InstallTree::WriteWorkFile(const std::string& name, const std::string& content) const
{
    WriteFile(workDir + "/" + name, content);
}

std::string InstallTree::ReadWorkFile(const std::string& name) const
{
    std::ifstream in(workDir + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool InstallTree::WorkFileExists(const std::string& name) const
{
    return fs::exists(workDir + "/" + name);
}

std::string CoreExecutable() { return DVR_CORE_EXE; }
std::string TestPluginDirectory() { return DVR_TEST_PLUGIN_DIR; }

}  // namespace dvrtest
