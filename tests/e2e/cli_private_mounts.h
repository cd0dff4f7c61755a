// Running the core in a private mount namespace, to give it a /proc or a
// /dev of the test's making. Needs root and a working `unshare`.
#pragma once

#include <string>
#include <vector>

namespace dvrtest {

// Empty when private mount namespaces can be used here; otherwise why not,
// for the message of a skipped test.
std::string PrivateMountsUnavailable();

// A CoreOptions wrapper that runs `script` (shell commands, as root, in a
// fresh private mount namespace) and then execs the core in that namespace.
std::vector<std::string> InPrivateMounts(const std::string& script);

// A CoreOptions wrapper that moves the parent's end of the ipc socketpair
// from descriptor 3 to `descriptor` and closes 3, so that only a core that
// takes `descriptor` from its command line finds the pipe.
std::vector<std::string> PipeAtDescriptor(int descriptor);

}  // namespace dvrtest
