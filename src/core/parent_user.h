// Which user the parent process runs as, from its status file under /proc.
#pragma once

#include <sys/types.h>

#include <string>

// The first number of the first line that matches "Uid: %u" (the real user
// ID; any white space may follow the colon), or 0 when no line matches.
uid_t UidFromStatusText(const std::string& status);

// The real user ID of the parent process, or 0 when its status file cannot
// be read or names none.
uid_t ParentUserId();
