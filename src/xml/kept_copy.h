// Keeping a file that the core cannot read, instead of replacing it: the
// operator's file is never lost, and never lands on a copy kept before.
#pragma once

#include <string>

namespace xml {

// Moves `from` to the first free name of `keptName`, keptName.1, .2, ...
// (up to .999); never over an existing file. Returns the name taken, or ""
// when the move failed.
std::string MoveToFreeKeptName(const char* from, const std::string& keptName);

}  // namespace xml
