/*
 * Builds command prefixes ending in "sh", which becomes $0, so the core's command line appended
 * after them is "$@" and replaces the shell through exec.
 */
#include "cli_private_mounts.h"

#include <unistd.h>

#include <cstdlib>

namespace dvrtest {

std::string PrivateMountsUnavailable()
{
    if (geteuid() != 0)
        return "needs root for a private mount namespace";
    // A container may forbid new namespaces even to root.
    if (std::system("unshare --mount --propagation private true >/dev/null 2>&1") != 0)
        return "`unshare --mount` is not permitted here";
    return "";
}

std::vector<std::string> InPrivateMounts(const std::string& script)
{
    // With -e, a script command that fails ends the shell before the core starts.
    return {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-ec",
            script + "\nexec \"$@\"", "sh"};
}

std::vector<std::string> PipeAtDescriptor(int descriptor)
{
    std::string d = std::to_string(descriptor);
    // Redirections apply left to right: 5 gives 5<&3, then 3 is closed, so passing 3 would lose
    // the pipe.
    return {"/bin/sh", "-c", "exec \"$@\" " + d + "<&3 3<&-", "sh"};
}

}  // namespace dvrtest
