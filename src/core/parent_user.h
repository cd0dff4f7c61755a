// Which user the parent process runs as, from its status file under /proc,
// and whether the process read is the one that started the core.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// The first number of the first line that matches "Uid: %u" (the real user
// ID; any white space may follow the colon), or none when no line matches.
std::optional<uid_t> UidFromStatusText(const std::string& status);

// The parent as the core found it: its real user ID, or none and the reason
// why the process read cannot be taken for the core's parent.
struct ParentUser {
    std::optional<uid_t> uid;
    std::string problem;  // empty when `uid` holds a value
};

// Reads the real user ID of the parent process. The parent counts as
// unknown (no uid, a problem text) when its status file cannot be read or
// names no user, when the parent process ID changed across the read (the
// parent ended and another process adopted the core), or when `descriptor`
// is a Unix socket whose peer, by SO_PEERCRED, is another process than the
// parent. Process IDs are compared, never user IDs: a parent may create
// the socket pair before it drops its privilege. A descriptor that is no
// Unix socket is left to the pipe's own check.
ParentUser IdentifyParent(int descriptor);
