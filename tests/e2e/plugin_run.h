// Shared steps of the plugin management end-to-end tests: a whole run of the
// core, and reading its console in order.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core_process.h"

namespace dvrtest {

// The console of a finished run: `raw` keeps the colour codes that show
// each line's level, `plain` has them removed.
struct FinishedRun {
    std::string raw, plain;
    int status = -1;
};

// Starts the core in `tree`, lets it start fully, stops it with SIGINT and
// waits for it to end.
inline FinishedRun RunUntilStopped(const InstallTree& tree, CoreOptions options = {})
{
    FinishedRun run;
    CoreProcess core(tree, options);
    const testing::AssertionResult started = WaitForStart(core);
    if (started)
        core.Signal(SIGINT);
    run.status = core.WaitExit();
    run.raw = core.Output();
    run.plain = core.PlainOutput();
    EXPECT_TRUE(started);
    return run;
}

inline std::vector<std::string> ConsoleLines(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// What follows `prefix` on every console line that contains it, in order.
inline std::vector<std::string> After(const std::string& output, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& line : ConsoleLines(output)) {
        size_t at = line.find(prefix);
        if (at != std::string::npos)
            found.push_back(line.substr(at + prefix.size()));
    }
    return found;
}

// The ANSI colour of the first console line ending in `message`: 35 debug,
// 32 info, 33 warning, 31 error and critical; 0 when there is no such line.
inline int ColourOf(const std::string& raw, const std::string& message)
{
    for (const std::string& line : ConsoleLines(raw)) {
        if (line.size() < message.size() || line.compare(line.size() - message.size(), message.size(), message) != 0)
            continue;
        if (line.compare(0, 3, "\033[3") == 0 && line.size() > 3)
            return 30 + (line[3] - '0');
    }
    return 0;
}

inline bool HasLine(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

// Index of the first record line starting with `prefix`, or -1.
inline int IndexOfLine(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].compare(0, prefix.size(), prefix) == 0)
            return static_cast<int>(i);
    return -1;
}

}  // namespace dvrtest
