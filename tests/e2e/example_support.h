// Shared pieces of the tests of the example plugins and the SDK: copying a
// built example into an install tree, reading files, waiting for a
// condition, running a command.
#pragma once

#include <chrono>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core_process.h"

namespace dvrtest {

inline const char kCoreStarted[] = "successfully started core version";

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

// Polls `condition` every 10 ms; false when it is still false after `timeout`.
inline bool WaitUntil(const std::function<bool()>& condition, Millis timeout = 15s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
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
