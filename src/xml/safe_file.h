// Replacing a file's content so that an interrupted replacement, a power cut
// included, never leaves the file without one complete version.
#pragma once

#include <string>

namespace xml {

// Writes `text` to path + ".pending", flushes it to stable storage, moves the
// old file to path + ".bak", the new one to path, flushes the directory,
// removes the backup and flushes the directory again. No link is followed:
// the ".pending" file is created afresh (whatever had its name is removed
// first; a name that reappears in between is "create error 17"), and the
// renames move a link at path or ".bak" as a name, never its target. Returns "" on
// success, otherwise the first failure: "create error N", "write error N",
// "close error N" (N the system error number), "only wrote N of M bytes" or
// "xml file swap failed"; then path is as it was and no ".pending" file is
// left.
std::string SaveTextSafely(const std::string& path, const std::string& text);

}  // namespace xml
