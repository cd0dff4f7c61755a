// The reference program of the whole-process benchmarks: linked with the
// core's libraries, it uses each of them once and dlopens every library in
// the directory given as its argument (if any), resolving the eight entry
// points as the core does, then prints "ready with <n> libraries in <ns>
// ns" (the time of that loop) and idles until a signal ends it. Its
// resident size is what the libraries and the loaded plugins cost without
// the core; its loop is the loader's share of a start in a process with the
// core's libraries.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <tinyxml.h>
#include <wx/app.h>

#ifdef DVR_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace {

void UseEachLibrary()
{
    boost::system::error_code error;
    boost::filesystem::canonical("/proc/self/exe", error);
    TiXmlDocument document;
    document.Parse("<Core Version=\"1\"/>");
#ifdef DVR_HAVE_TCMALLOC
    size_t allocated = 0;
    MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &allocated);
#endif
}

std::vector<std::string> Libraries(const char* directory)
{
    std::vector<std::string> paths;
    DIR* dir = opendir(directory);
    if (dir == nullptr)
        return paths;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0)
            paths.push_back(std::string(directory) + "/" + name);
    }
    closedir(dir);
    std::sort(paths.begin(), paths.end());
    return paths;
}

int OpenLibraries(const std::vector<std::string>& paths)
{
    const char* const entryPoints[] = {"Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"};
    int opened = 0;
    for (const std::string& path : paths) {
        void* handle = dlopen(path.c_str(), RTLD_NOW);
        if (handle == nullptr)
            continue;
        for (const char* name : entryPoints)
            dlsym(handle, name);
        ++opened;
    }
    return opened;
}

long long Nanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv)
{
    wxInitialize();
    UseEachLibrary();
    const std::vector<std::string> paths = argc > 1 ? Libraries(argv[1]) : std::vector<std::string>();
    const long long start = Nanoseconds();
    int opened = OpenLibraries(paths);
    std::printf("ready with %d libraries in %lld ns\n", opened, Nanoseconds() - start);
    std::fflush(stdout);
    for (;;)
        pause();
}
