#include "plugins/mapped_objects.h"

#include <link.h>
#include <sys/stat.h>

namespace {

int AddName(struct dl_phdr_info* info, size_t, void* names)
{
    static_cast<MappedObjects*>(names)->insert(info->dlpi_name != nullptr ? info->dlpi_name : "");
    return 0;
}

bool WasJudged(const std::string& name, const std::vector<JudgedFile>& judged)
{
    for (const JudgedFile& file : judged)
        if (file.path == name)
            return true;
    struct stat status {};
    if (stat(name.c_str(), &status) != 0)
        return false;
    for (const JudgedFile& file : judged)
        if (file.device == status.st_dev && file.inode == status.st_ino)
            return true;
    return false;
}

}  // namespace

MappedObjects CurrentlyMapped()
{
    MappedObjects names;
    dl_iterate_phdr(AddName, &names);
    return names;
}

std::string FirstUnjudgedSince(const MappedObjects& before, const std::vector<JudgedFile>& judged)
{
    for (const std::string& name : CurrentlyMapped())
        if (before.count(name) == 0 && !WasJudged(name, judged))
            return name;
    return "";
}
