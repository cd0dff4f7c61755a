/*
 * Builds a throwaway install tree, starts a program under a pseudo-terminal and measures it from
 * outside. The forked child sends back its clock reading and execs; waiting and draining then both
 * append terminal output to one buffer, and the reported time runs from that reading until the
 * text is found. A tree has to outlive the processes started in it, because its destructor deletes
 * their files.
 */
#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

int64_t MonotonicNanoseconds()
{
    timespec now{};
    // The monotonic clock is common to all processes, so the child's reading can be subtracted
    // from one taken in the parent.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

namespace {

std::string MakeTempRoot()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/dvrbench-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    return fs::canonical(pattern).string();
}

void MakeDirectory(const fs::path& path)
{
    fs::create_directories(path);
    // This also widens the root, which mkdtemp creates as 0700 and create_directories leaves as it
    // is.
    fs::permissions(path, static_cast<fs::perms>(0755));
}

void CopyExecutable(const std::string& from, const fs::path& to)
{
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, static_cast<fs::perms>(0755));
}

}  // namespace

BenchTree::BenchTree(const std::string& coreExe, int plugins) : root(MakeTempRoot())
{
    const fs::path bin = fs::path(root) / "bin";
    exe = (bin / "core").string();
    pluginsDir = (bin / "plugins").string();
    workDir = (fs::path(root) / "work").string();
    for (const fs::path& dir : {fs::path(root), bin, fs::path(pluginsDir), bin / "protected-plugins", fs::path(workDir)})
        MakeDirectory(dir);
    CopyExecutable(coreExe, exe);
    for (int n = 1; n <= plugins; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "tiny_%03d.so", n);
        pluginPaths.push_back((fs::path(pluginsDir) / name).string());
        // Each plugin is a copy, not a link, because the loader recognises a library by its inode
        // and would load links to one file only once.
        CopyExecutable(DVR_TINY_PLUGIN, pluginPaths.back());
    }
}

void BenchTree::AddPlugin(const std::string& library, const std::string& name) const
{
    CopyExecutable(library, fs::path(pluginsDir) / name);
}

BenchTree::~BenchTree()
{
    // The error_code overload does not throw on a failed removal; an exception leaving a
    // destructor would end the program.
    std::error_code error;
    fs::remove_all(root, error);
}

void BenchTree::ClearWorkDirectory() const
{
    for (const auto& entry : fs::directory_iterator(workDir))
        fs::remove_all(entry.path());
}

// The child writes its clock reading just before exec through a pipe that
// exec closes.
pid_t SpawnOnTerminal(const std::string& exe, const std::vector<std::string>& args, const std::string& workDir,
                      int inheritedFd, int& terminal, int64_t& execTime)
{
    int clockPipe[2];
    if (pipe2(clockPipe, O_CLOEXEC) != 0)
        return -1;
    // Built before the fork, so the child need not allocate between fork and exec.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (chdir(workDir.c_str()) != 0 || (inheritedFd >= 0 && dup2(inheritedFd, 3) != 3))
            _exit(126);
        int64_t now = MonotonicNanoseconds();
        if (write(clockPipe[1], &now, sizeof now) != sizeof now)
            _exit(126);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    // The parent's write end must go before the read: while it is open, a child that exits without
    // writing would leave the read waiting forever.
    close(clockPipe[1]);
    if (pid < 0 || read(clockPipe[0], &execTime, sizeof execTime) != sizeof execTime)
        execTime = MonotonicNanoseconds();
    close(clockPipe[0]);
    return pid;
}

LaunchedProcess::LaunchedProcess(const std::string& exe, const std::vector<std::string>& args,
                                 const std::string& workDir)
{
    pid_ = SpawnOnTerminal(exe, args, workDir, -1, terminal_, execTime_);
}

LaunchedProcess::~LaunchedProcess()
{
    // After a failed start pid_ is -1, and kill(-1) would signal every process the user may
    // signal.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    const int64_t deadline = MonotonicNanoseconds() + 30 * int64_t(1000000000);
    // Reading on lets a process that is still printing finish instead of blocking on a full
    // terminal.
    while (MonotonicNanoseconds() < deadline && ReadSome(100)) {
    }
    if (waitpid(pid_, nullptr, WNOHANG) != pid_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(terminal_);
}

bool LaunchedProcess::ReadSome(int timeoutMs)
{
    pollfd poller{terminal_, POLLIN, 0};
    if (poll(&poller, 1, timeoutMs) <= 0)
        return true;
    char buffer[4096];
    ssize_t got = read(terminal_, buffer, sizeof buffer);
    if (got <= 0)
        return false;  // EIO once the terminal's other side is closed
    output_.append(buffer, static_cast<size_t>(got));
    return true;
}

int64_t LaunchedProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return -1;
    const int64_t deadline = MonotonicNanoseconds() + int64_t(timeout.count()) * 1000000;
    // Only the tail can newly contain the text; earlier output was searched.
    size_t searched = 0;
    while (output_.find(text, searched) == std::string::npos) {
        // With 100 bytes searched and a 10-character text, the next search starts at 91, the first
        // position whose match would need a new byte.
        searched = output_.size() >= text.size() ? output_.size() - text.size() + 1 : 0;
        if (MonotonicNanoseconds() >= deadline || !ReadSome(10))
            return -1;
    }
    return MonotonicNanoseconds() - execTime_;
}

void LaunchedProcess::Drain(std::chrono::milliseconds duration)
{
    const int64_t deadline = MonotonicNanoseconds() + int64_t(duration.count()) * 1000000;
    while (MonotonicNanoseconds() < deadline && ReadSome(10)) {
    }
}

long LaunchedProcess::ResidentKiB() const { return ResidentKiBOf(pid_); }

long ResidentKiBOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // A line such as "VmRSS:    1234 kB" gives 1234: strtol starts after the six-character label,
    // skips the blanks and stops at the unit.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}
