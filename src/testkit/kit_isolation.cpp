// A test body in a child process: a crash or a hang there ends the child,
// and the calling test reports how, while the process that runs the tests
// goes on. The child's output reaches the caller's through a
// pseudo-terminal, because the core's crash report is written to a
// terminal only (and to syslog); where none can be opened, a pipe carries
// the rest.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "faults/crash_reporter.h"
#include "testkit/kit.h"

namespace {

constexpr int kSliceMs = 100;  // how often the child's end is looked for

struct Channel {
    int reading = -1, writing = -1;
};

// Raw mode: the text arrives as written, without "\r" before each "\n".
bool OpenTerminal(Channel& channel)
{
    channel.reading = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (channel.reading < 0 || grantpt(channel.reading) != 0 || unlockpt(channel.reading) != 0 ||
        ptsname_r(channel.reading, name, sizeof name) != 0) {
        if (channel.reading >= 0)
            close(channel.reading);
        return false;
    }
    channel.writing = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (channel.writing < 0 || tcgetattr(channel.writing, &mode) != 0) {
        close(channel.reading);
        if (channel.writing >= 0)
            close(channel.writing);
        return false;
    }
    cfmakeraw(&mode);
    tcsetattr(channel.writing, TCSANOW, &mode);
    return true;
}

bool OpenChannel(Channel& channel)
{
    if (OpenTerminal(channel))
        return true;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    channel.reading = ends[0];
    channel.writing = ends[1];
    return true;
}

[[noreturn]] void RunChild(const Channel& channel, DvrKitBody body, void* context, bool colour)
{
    close(channel.reading);
    dup2(channel.writing, STDOUT_FILENO);
    dup2(channel.writing, STDERR_FILENO);
    setvbuf(stdout, nullptr, _IOLBF, 0);  // a crash loses no finished line
    // Installed again even where the parent had it: whether the console is
    // a terminal is found out at the installation.
    faults::InstallCrashReporter(colour);
    InstallKitCrashReport(colour);
    const int result = body(context);
    DvrKitReset();  // a kit the body left alive closes its plugin
    fflush(stdout);
    fflush(stderr);
    _exit(result == 0 ? 0 : 1);
}

void Pass(std::string& output, const char* bytes, ssize_t count)
{
    output.append(bytes, static_cast<size_t>(count));
    ssize_t done = 0;
    while (done < count) {
        ssize_t n = write(STDOUT_FILENO, bytes + done, static_cast<size_t>(count - done));
        if (n <= 0 && errno != EINTR)
            return;
        done += n > 0 ? n : 0;
    }
}

// Reads what is there; false at the end of the output (a terminal whose
// last writer closed it answers EIO).
bool ReadSome(int reading, std::string& output)
{
    char bytes[4096];
    ssize_t n = read(reading, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR)
        return true;
    if (n > 0)
        Pass(output, bytes, n);
    return n > 0;
}

// Until the child has ended, passing its output on; then what it left. A
// process the child started may hold the channel open, so the child's end
// is what counts. The child is killed at the deadline.
int Collect(pid_t child, int reading, int timeoutMs, std::string& output, bool& killed)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    bool open = true;
    while (waitpid(child, &status, WNOHANG) != child) {
        pollfd ready{open ? reading : -1, POLLIN, 0};
        if (poll(&ready, 1, kSliceMs) > 0 && (ready.revents & (POLLIN | POLLHUP | POLLERR)))
            open = ReadSome(reading, output);
        if (timeoutMs > 0 && !killed && std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            killed = true;
        }
    }
    pollfd ready{reading, POLLIN, 0};
    while (open && poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN))
        open = ReadSome(reading, output);
    return status;
}

std::string Ending(int status, bool killed, int timeoutMs)
{
    if (killed)
        return "the test body did not end within " + std::to_string(timeoutMs) + " ms and was killed";
    if (WIFSIGNALED(status)) {
        const char* abbreviation = sigabbrev_np(WTERMSIG(status));
        return "the test body ended by signal " + std::to_string(WTERMSIG(status)) + " (SIG" +
               (abbreviation != nullptr ? abbreviation : "?") + ")";
    }
    return "the test body returned " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// The lines of the output that say what the core would have said: the
// crash report's first line and the kit's own lines (calls past their
// time limit), without the console's time and colours before them.
std::string ReportedLines(const std::string& output)
{
    std::string lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(start, end - start);
        const size_t crash = line.find("crash: ");
        if (crash != std::string::npos)
            lines += "\n" + line.substr(crash);
        else if (line.compare(0, 8, "dvrkit: ") == 0)
            lines += "\n" + line.substr(8);
        start = end + 1;
    }
    return lines;
}

void Tell(const std::string& text, char* outcome, size_t outcomeSize)
{
    if (outcome != nullptr && outcomeSize > 0)
        snprintf(outcome, outcomeSize, "%s", text.c_str());
}

}  // namespace

extern "C" int DvrKitRunInChild(DvrKitBody body, void* context, int timeoutMs, char* outcome, size_t outcomeSize)
{
    if (theKit.load() != nullptr) {
        Tell("a kit is alive in the calling process: destroy it before the child starts", outcome, outcomeSize);
        return -1;
    }
    Channel channel;
    if (!OpenChannel(channel)) {
        Tell(std::string("no channel for the child's output: ") + strerror(errno), outcome, outcomeSize);
        return -1;
    }
    const bool colour = isatty(STDOUT_FILENO) == 1;
    fflush(stdout);  // what the caller buffered is not written twice
    fflush(stderr);
    const pid_t child = fork();
    if (child == 0)
        RunChild(channel, body, context, colour);
    close(channel.writing);
    if (child < 0) {
        close(channel.reading);
        Tell(std::string("the child could not be started: ") + strerror(errno), outcome, outcomeSize);
        return -1;
    }
    std::string output;
    bool killed = false;
    const int status = Collect(child, channel.reading, timeoutMs, output, killed);
    close(channel.reading);
    if (!killed && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        Tell("", outcome, outcomeSize);
        return 0;
    }
    Tell(Ending(status, killed, timeoutMs) + ReportedLines(output), outcome, outcomeSize);
    return -1;
}
