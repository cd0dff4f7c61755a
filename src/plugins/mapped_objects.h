// The objects the dynamic loader has mapped into the process, by the names
// it gives them: taken before a library is opened and compared after, they
// show every object that opening mapped.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "plugins/dependency_judge.h"

using MappedObjects = std::unordered_set<std::string>;

MappedObjects CurrentlyMapped();

// The first object mapped since `before` that is none of `judged` (by name,
// else by device and inode); "" when there is none.
std::string FirstUnjudgedSince(const MappedObjects& before, const std::vector<JudgedFile>& judged);
