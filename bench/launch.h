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
// The root is canonical, because the core derives its plugin paths from its
// own canonical path, and every directory and copy is 0755 whatever the
// umask, because the core refuses plugins that others may change.
class BenchTree {
public:
    explicit BenchTree(int plugins) : BenchTree(DVR_CORE_EXE, plugins) {}
    BenchTree(const std::string& coreExe, int plugins);
    ~BenchTree();
    BenchTree(const BenchTree&) = delete;
    BenchTree& operator=(const BenchTree&) = delete;

    // Removes what an earlier run wrote, so that every run starts alike.
    void ClearWorkDirectory() const;
    // Copies `library` into plugins/ as `name`.
    void AddPlugin(const std::string& library, const std::string& name) const;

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
// VmRSS of the process from /proc/<pid>/status in KiB; -1 when unreadable.
long ResidentKiBOf(pid_t pid);

// Forks `exe` with `args` under a new pseudo-terminal (its master end in
// `terminal`), in `workDir`, with `inheritedFd` as descriptor 3 when it is
// not -1. `execTime` gets the child's clock reading just before exec, so
// that a start is timed from exec, not from fork. Returns the child's
// process ID, or -1.
pid_t SpawnOnTerminal(const std::string& exe, const std::vector<std::string>& args, const std::string& workDir,
                      int inheritedFd, int& terminal, int64_t& execTime);
