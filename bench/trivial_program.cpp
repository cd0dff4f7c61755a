// The memory benchmark's reference: a program linked with the core's
// libraries that uses each of them once, dlopens every library in the
// directory given as its argument (if any), prints "ready" and then idles
// until a signal ends it. Its resident size is what the libraries and the
// loaded plugins cost without the core.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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

int OpenLibraries(const char* directory)
{
    int opened = 0;
    DIR* dir = opendir(directory);
    if (dir == nullptr)
        return 0;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0 &&
            dlopen((std::string(directory) + "/" + name).c_str(), RTLD_NOW) != nullptr)
            ++opened;
    }
    closedir(dir);
    return opened;
}

}  // namespace

int main(int argc, char** argv)
{
    wxInitialize();
    UseEachLibrary();
    int opened = argc > 1 ? OpenLibraries(argv[1]) : 0;
    std::printf("ready with %d libraries\n", opened);
    std::fflush(stdout);
    for (;;)
        pause();
}
