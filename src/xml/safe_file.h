// Replacing a file's content so that an interrupted replacement, a power cut
// included, never leaves the file without one complete version.
#pragma once

#include <string>

namespace dvr::xml {

// Writes `text` to path + ".pending", flushes it to stable storage, moves the
// old file to path + ".bak", the new one to path, flushes the directory,
// removes the backup and flushes the directory again. Returns "" on
// success, otherwise the first failure: "create error N", "write error N",
// "close error N" (N the system error number), "only wrote N of M bytes" or
// "xml file swap failed"; then path is as it was and no ".pending" file is
// left.
std::string SaveTextSafely(const std::string& path, const std::string& text);

}  // namespace dvr::xml
