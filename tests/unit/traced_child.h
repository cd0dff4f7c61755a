// A forked child run under ptrace and stopped at each system call's entry
// and exit: the machinery of the tests that kill a save at every step and
// that record what a save does to its files.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace tracedchild {

enum class TraceEnd { Exited, Killed, Failed };

// Marks, in the traced child, where the tracing begins: what the body does
// before (building a core, say) is not traced.
inline void BeginTracing() { raise(SIGSTOP); }

// For the child's body: the directory becomes its working directory, and
// its creation mask the core's.
inline void WorkIn(const std::string& directory)
{
    if (chdir(directory.c_str()) != 0)
        _exit(98);
    umask(077);  // as the core's Initialize sets it
}

// Runs `body` in a forked child; once it has called BeginTracing(),
// `atStart` runs, then `atStop(pid, entry)` at every system call's entry
// and exit. When that returns false the child is killed there (the call
// does not run): Killed. Exited: the body ran to its end.
inline TraceEnd TraceSystemCalls(const std::function<void()>& body, const std::function<void(pid_t)>& atStart,
                                 const std::function<bool(pid_t, bool entry)>& atStop)
{
    const pid_t pid = fork();
    if (pid < 0)
        return TraceEnd::Failed;
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(99);
        body();
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) || WSTOPSIG(status) != SIGSTOP) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return TraceEnd::Failed;
    }
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    atStart(pid);
    bool entering = true;  // syscall stops alternate: entry, exit, entry, ...
    int signal = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal))) != 0)
            break;
        signal = 0;
        if (waitpid(pid, &status, 0) != pid)
            break;
        if (WIFEXITED(status))
            return WEXITSTATUS(status) == 0 ? TraceEnd::Exited : TraceEnd::Failed;
        if (WIFSIGNALED(status))
            return TraceEnd::Failed;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status);  // an ordinary signal: pass it on
            continue;
        }
        const bool entry = entering;
        entering = !entering;
        if (!atStop(pid, entry)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? TraceEnd::Killed : TraceEnd::Failed;
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return TraceEnd::Failed;
}

}  // namespace tracedchild
