// The real core (or the trivial reference program) started as its parent
// would start it, for the start-up and memory benchmarks: an install tree in
// a temporary directory, and the process under a pseudo-terminal, because
// the core prints its console lines only to a terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// <root>/bin/core, <root>/bin/plugins/tiny_<n>.so for n = 1..plugins,
// <root>/bin/protected-plugins/ and <root>/work/, removed by the destructor.
class BenchTree {
public:
    explicit BenchTree(int plugins);
    ~BenchTree();
    BenchTree(const BenchTree&) = delete;
    BenchTree& operator=(const BenchTree&) = delete;

    // Removes what an earlier run wrote, so that every run starts alike.
    void ClearWorkDirectory() const;

    std::string root, exe, pluginsDir, workDir;
    std::vector<std::string> pluginPaths;
};

class LaunchedProcess {
public:
    LaunchedProcess(const std::string& exe, const std::vector<std::string>& args, const std::string& workDir);
    // Ends the process with SIGTERM (SIGKILL if it does not end in 30 s).
    ~LaunchedProcess();
    LaunchedProcess(const LaunchedProcess&) = delete;
    LaunchedProcess& operator=(const LaunchedProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Reads the terminal until `text` appears; returns the nanoseconds from
    // just before exec to the moment the text was read, or -1 on time-out
    // or when the process ended first.
    int64_t WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    // Keeps reading the terminal for `duration`, so the process never blocks on it.
    void Drain(std::chrono::milliseconds duration);
    // VmRSS from /proc/<pid>/status in KiB; -1 when unreadable.
    long ResidentKiB() const;

private:
    bool ReadSome(int timeoutMs);  // false at end of output

    pid_t pid_ = -1;
    int terminal_ = -1;
    int64_t execTime_ = 0;
    std::string output_;
};

int64_t MonotonicNanoseconds();
