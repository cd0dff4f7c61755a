/*
 * Moves a file aside under the first free numbered name, letting the move itself refuse a taken
 * name where the file system supports that.
 */
#include "kept_copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace xml {

namespace {
constexpr int kMaxKeptCopies = 1000;
}  // namespace

std::string MoveToFreeKeptName(const char* from, const std::string& keptName)
{
    for (int n = 0; n < kMaxKeptCopies; ++n) {
        const std::string name = n == 0 ? keptName : keptName + "." + std::to_string(n);
        if (::renameat2(AT_FDCWD, from, AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
            return name;
        if (errno == EEXIST)
            continue;
        // A file system without the no-replace move: test, then move.
        struct stat info;
        if (errno == EINVAL && ::lstat(name.c_str(), &info) != 0 && std::rename(from, name.c_str()) == 0)
            return name;
        // When lstat finds the name taken, errno is still EINVAL and the next number is tried;
        // other errors end the search.
        if (errno != EINVAL)
            return "";
    }
    return "";
}

}  // namespace xml
