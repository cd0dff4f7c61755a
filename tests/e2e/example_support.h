// Shared pieces of the tests of the example plugins and the SDK: copying a
// built example into an install tree, reading and writing files, running a
// command. Waiting for a condition is WaitUntil (tests/support/wait_until.h).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core_process.h"
#include "event_support.h"

namespace dvrtest {

// Copies the built example `name` ("log_writer") into the tree's plugins/
// and returns the copy's path.
inline std::string AddExample(const InstallTree& tree, const std::string& name)
{
    const std::string copy = tree.pluginsDir + "/" + name + ".so";
    std::filesystem::copy_file(std::string(DVR_EXAMPLES_DIR) + "/" + name + ".so", copy,
                               std::filesystem::copy_options::overwrite_existing);
    return copy;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct CommandResult {
    int status = -1;     // the shell's exit status
    std::string output;  // standard output and standard error
};

// Runs `command` with /bin/sh, output captured.
inline CommandResult RunCommand(const std::string& command)
{
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace dvrtest
