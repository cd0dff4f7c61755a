/*
 * Finds out whether opening a library mapped an object that was not judged beforehand. The caller
 * takes CurrentlyMapped before the open and hands that count to FirstUnjudgedSince afterwards,
 * which walks the loader's list only when the count has changed.
 */
#include "plugins/mapped_objects.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cstddef>

namespace {

int TakeCount(struct dl_phdr_info* info, size_t size, void* count)
{
    // `size` is how much of the record the C library provides, so dlpi_adds is read only when it
    // lies wholly inside.
    if (size >= offsetof(dl_phdr_info, dlpi_adds) + sizeof info->dlpi_adds)
        *static_cast<MappedObjects*>(count) = info->dlpi_adds;
    return 1;  // the first object tells
}

bool WasJudged(const std::string& name, const std::vector<JudgedFile>& judged)
{
    for (const JudgedFile& file : judged)
        if (file.path == name)
            return true;
    // No path matched as text; device and inode still recognise a judged file reached under
    // another name.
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
    MappedObjects count = 0;
    dl_iterate_phdr(TakeCount, &count);
    return count;
}

std::string FirstUnjudgedSince(MappedObjects before, void* handle, const std::vector<JudgedFile>& judged)
{
    if (CurrentlyMapped() == before)
        return "";
    struct link_map* object = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &object) != 0 || object == nullptr)
        return "the library";
    for (; object != nullptr; object = object->l_next) {
        const std::string name = object->l_name != nullptr ? object->l_name : "";
        if (!WasJudged(name, judged))
            return name;
    }
    return "";
}
