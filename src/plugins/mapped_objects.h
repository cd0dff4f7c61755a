// Which objects opening a library made the dynamic loader map. The loader
// counts every object it adds to the process; when opening a library
// changed the count, the objects added are the library and those after it
// in the loader's list, where it appends each object it maps.
#pragma once

#include <string>
#include <vector>

#include "plugins/dependency_judge.h"

using MappedObjects = unsigned long long;  // the loader's count of objects added

MappedObjects CurrentlyMapped();

// The first object mapped since `before` with the library of `handle`
// that is none of `judged` (by name, else by device and inode); "" when
// there is none.
std::string FirstUnjudgedSince(MappedObjects before, void* handle, const std::vector<JudgedFile>& judged);
