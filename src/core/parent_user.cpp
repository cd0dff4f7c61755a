// The parent's user ID, read from "/proc/<ppid>/status".
#include "core/parent_user.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

uid_t UidFromStatusText(const std::string& status)
{
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned int uid = 0;
        if (std::sscanf(line.c_str(), "Uid: %u", &uid) == 1)
            return static_cast<uid_t>(uid);
    }
    return 0;
}

uid_t ParentUserId()
{
    std::ifstream file("/proc/" + std::to_string(getppid()) + "/status");
    std::string status((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return UidFromStatusText(status);
}
