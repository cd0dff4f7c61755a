// The core as a child process: its console on a pty (or a pipe), its ipc
// pipe on a socketpair, and the waits a test needs around both.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "core_process.h"

// Forks and execs the core with its console and ipc descriptors already set up, then lets a test
// wait on its output, its packets and its exit. Whatever allocates memory is built before the
// fork, because the child may only make async-signal-safe calls. A reader thread drains the
// console into a buffer that is shared with the test thread under one mutex, and a condition
// variable announces each change. Process state and the ipc socket are polled from the calling
// thread instead. Reaping the child also waits for the console to end, so that an exit status and
// the last output become available together.
extern char** environ;

namespace dvrtest {

namespace {

// The descriptor number under which the core inherits its ipc pipe.
constexpr int kChildPipeFd = 3;
constexpr uint32_t kIdentityKind = 7;

// Reads errno, so it must run before another call overwrites the error. StartChild saves the fork
// error across its close calls for that reason.
[[noreturn]] void Fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Does the PATH search in the test process, since execve does none and the child cannot allocate
// strings after fork. A name with a slash is taken as it is.
std::string FindInPath(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return program;
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty PATH element, as in "/bin::/usr/bin", stands for the current directory.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return program;  // execve reports it
        start = end + 1;
    }
}

// An entry without '=' is its own key, because substr with npos takes the whole text; "A=b=c"
// gives "A".
std::string KeyOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The test's own environment with the extra entries replacing or adding keys.
std::vector<std::string> Environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        bool replaced = std::any_of(extra.begin(), extra.end(),
                                    [&](const std::string& e) { return KeyOf(e) == KeyOf(text); });
        if (!replaced)
            env.push_back(text);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers refer to the strings' own buffers, so the vector must stay alive and unchanged
// until execve has used them. The closing null marks the end of the list for execve.
std::vector<char*> CStrings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// All the child needs after fork, gathered beforehand so that ExecChild has nothing to look up or
// allocate.
struct ChildFds {
    int devNull = -1;
    int output = -1;  // pty slave or pipe write end
    int pipe = -1;    // the core's end of the socketpair, or -1
    bool pty = false;
    int fdLimit = 1024;
    const char* workDir = nullptr;  // the core's working directory
};

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void ExecChild(const ChildFds& fds, pid_t parentPid, const char* program, char** argv,
                            char** envp)
{
    // A test that dies must not leave its core running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come. The child then has
    // another parent, which the pid taken before fork reveals.
    if (getppid() != parentPid)
        _exit(127);
    // A new session starts without a controlling terminal, which TIOCSCTTY below requires before
    // the pty can become one.
    setsid();
    if (chdir(fds.workDir) != 0) {
        static const char message[] = "test machinery: chdir to the work directory failed\n";
        ssize_t ignored = write(fds.output, message, sizeof message - 1);
        (void)ignored;
        _exit(127);
    }
    if (fds.pty)
        ioctl(fds.output, TIOCSCTTY, 0);

    // The standard streams are copied before descriptor 3 is filled: devNull or output may itself
    // be number 3, and the dup2 onto it would replace it.
    dup2(fds.devNull, STDIN_FILENO);
    dup2(fds.output, STDOUT_FILENO);
    dup2(fds.output, STDERR_FILENO);
    // dup2 onto the same number does nothing and would leave FD_CLOEXEC set, so execve would close
    // the pipe; here the flag is cleared directly.
    if (fds.pipe == kChildPipeFd)
        fcntl(kChildPipeFd, F_SETFD, 0);
    else if (fds.pipe >= 0)
        dup2(fds.pipe, kChildPipeFd);  // dup2 leaves the copy without FD_CLOEXEC
    // Closing starts at 4 when the core has a pipe and at 3 when it has none. The loop below is
    // the fallback where close_range fails, bounded by fdLimit.
    int firstClosed = fds.pipe >= 0 ? kChildPipeFd + 1 : kChildPipeFd;
    if (close_range(firstClosed, ~0U, 0) != 0)
        for (int fd = firstClosed; fd < fds.fdLimit; ++fd)
            close(fd);

    // The core's signal behaviour is under test: start it from the defaults.
    sigset_t none;
    // A blocked signal mask and ignored signals survive execve, so without this the core would
    // inherit them from the test process.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGHUP})
        signal(sig, SIG_DFL);

    // Returns only on failure. The message then goes to the captured console, and the exit status
    // 127 reaches WaitExit.
    execve(program, argv, envp);
    static const char message[] = "test machinery: exec of the core failed\n";
    ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
    _exit(127);
}

// Removes ESC sequences (CSI with parameters, or ESC and one character) and
// carriage returns.
std::string StripEscapes(const std::string& text)
{
    std::string plain;
    plain.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r')
            continue;
        if (c != '\x1b') {
            plain += c;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            // Stops on the final byte of the sequence, which the outer ++i then skips: in
            // "\x1b[1;32mok" it stops at 'm' and "ok" is kept. A sequence cut off at the end of
            // the text is dropped.
            while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e))
                ++i;
        } else {
            ++i;
        }
    }
    return plain;
}

}  // namespace

CoreProcess::CoreProcess(const InstallTree& tree, CoreOptions options)
{
    StartChild(tree, options);
    // Starts after StartChild, which opens the console and wake descriptors the reader polls.
    reader_ = std::thread(&CoreProcess::ReaderLoop, this);
    if (options.withParent && options.sendIdentity) {
        std::string payload = options.identityName + std::string(1, '\0') + options.identityVersion;
        SendPacket(kIdentityKind, payload);
    }
}

void CoreProcess::StartChild(const InstallTree& tree, const CoreOptions& options)
{
    std::vector<std::string> args = options.wrapper;
    // With the wrapper {"setarch", "i686"} the program is the setarch found in PATH and the
    // arguments are setarch, i686, the core's path, then the core's own arguments. Without a
    // wrapper the core is run directly.
    std::string program = args.empty() ? tree.exe : FindInPath(args.front());
    args.push_back(tree.exe);
    args.insert(args.end(), options.args.begin(), options.args.end());
    if (options.withParent)
        args.push_back(std::to_string(kChildPipeFd));
    std::vector<std::string> env = Environment(options.env);
    std::vector<char*> argv = CStrings(args);
    std::vector<char*> envp = CStrings(env);

    ChildFds fds;
    fds.pty = options.usePty;
    fds.workDir = tree.workDir.c_str();
    struct rlimit limit;
    // The cap of 1 << 20 keeps the child's fallback close loop finite under a huge limit; with no
    // limit the default 1024 stays.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        fds.fdLimit = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));

    fds.devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fds.devNull < 0)
        Fail("open /dev/null");
    if (options.usePty) {
        if (openpty(&outputFd_, &fds.output, nullptr, nullptr, nullptr) != 0)
            Fail("openpty");
        // openpty takes no close-on-exec flag, so it is set afterwards on both ends.
        fcntl(outputFd_, F_SETFD, FD_CLOEXEC);
        fcntl(fds.output, F_SETFD, FD_CLOEXEC);
    } else {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            Fail("pipe2");
        outputFd_ = ends[0];
        fds.output = ends[1];
    }
    // ReadAvailable reads until EAGAIN; on a blocking descriptor it would hang in read after the
    // last byte.
    fcntl(outputFd_, F_SETFL, fcntl(outputFd_, F_GETFL) | O_NONBLOCK);
    if (options.withParent) {
        int ends[2];
        // SOCK_SEQPACKET keeps packet boundaries, so one send arrives as one packet.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            Fail("socketpair");
        parentFd_ = ends[0];
        fds.pipe = ends[1];
    }
    if (pipe2(wakeFds_, O_CLOEXEC) != 0)
        Fail("pipe2");

    pid_t parentPid = getpid();
    pid_ = fork();
    if (pid_ == 0)
        ExecChild(fds, parentPid, program.c_str(), argv.data(), envp.data());
    // The closes below may change errno before Fail can report it.
    int forkError = errno;
    close(fds.devNull);
    close(fds.output);  // else the console never reaches end of file
    // While the test held a copy of the core's end, ReceivePacket would never see the hang-up
    // after the core exits.
    if (fds.pipe >= 0)
        close(fds.pipe);
    if (pid_ < 0) {
        errno = forkError;
        Fail("fork");
    }
}

CoreProcess::~CoreProcess()
{
    // Once reaped, the pid may belong to another process, so it must not be signalled again.
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        Reaped(status);
    }
    CloseParent();
    WaitForOutputEnd(2s);  // something the core started may still hold the pty
    // The flag is set before the wake byte, so the reader, once woken from poll, finds it and
    // returns. The descriptors are closed only after the join, since the reader still uses them
    // until then.
    stopReader_ = true;
    if (wakeFds_[1] >= 0) {
        ssize_t ignored = write(wakeFds_[1], "x", 1);
        (void)ignored;
    }
    if (reader_.joinable())
        reader_.join();
    // Only a failed test prints the console, cut to its last 20000 characters.
    if (::testing::Test::HasFailure()) {
        std::string output = PlainOutput();
        const size_t kShown = 20000;
        if (output.size() > kShown)
            output = "..." + output.substr(output.size() - kShown);
        std::fprintf(stderr, "--- core console (pid %d) ---\n%s--- end of core console ---\n", pid_,
                     output.c_str());
    }
    for (int fd : {outputFd_, wakeFds_[0], wakeFds_[1]})
        if (fd >= 0)
            close(fd);
}

// ---- the console --------------------------------------------------------

void CoreProcess::ReaderLoop()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(outputMutex_);
            if (outputEnded_)
                return;
        }
        if (stopReader_)
            return;
        // Waits without a time limit, so only console activity or the wake pipe gets the reader
        // back to the checks above.
        ReadAvailable(Millis(-1));
    }
}

void CoreProcess::ReadAvailable(Millis wait)
{
    struct pollfd fds[2] = {{outputFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    int ready = poll(fds, 2, static_cast<int>(wait.count()));
    // When only the wake pipe is ready there is nothing to read, and ReaderLoop goes on to check
    // stopReader_. A hang-up also sets revents, so the end of the console does reach read.
    if (ready <= 0 || fds[0].revents == 0)
        return;

    char buffer[4096];
    std::string chunk;
    bool ended = false;
    for (;;) {
        ssize_t n = read(outputFd_, buffer, sizeof buffer);
        if (n > 0) {
            chunk.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A pty master reports EIO once every slave is closed, a pipe 0;
        // buffered bytes come first in both cases.
        ended = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        break;
    }
    // The lock is not held while reading. Text and end flag are published together, so whoever
    // sees outputEnded_ also sees the last bytes.
    std::lock_guard<std::mutex> lock(outputMutex_);
    output_ += chunk;
    outputEnded_ = outputEnded_ || ended;
    outputChanged_.notify_all();
}

void CoreProcess::WaitForOutputEnd(Millis timeout)
{
    std::unique_lock<std::mutex> lock(outputMutex_);
    outputChanged_.wait_for(lock, timeout, [this] { return outputEnded_; });
}

std::string CoreProcess::Output()
{
    std::lock_guard<std::mutex> lock(outputMutex_);
    return output_;
}

std::string CoreProcess::PlainOutput() { return StripEscapes(Output()); }

bool CoreProcess::WaitForOutput(const std::string& text, Millis timeout)
{
    // The wait also ends when the console does, hence the second search, made under the same lock,
    // to tell a match from an end without one. The search covers the raw output, so escape codes
    // inside the text prevent a match.
    std::unique_lock<std::mutex> lock(outputMutex_);
    return outputChanged_.wait_for(lock, timeout, [&] {
        return output_.find(text) != std::string::npos || outputEnded_;
    }) && output_.find(text) != std::string::npos;
}

int CoreProcess::CountOutput(const std::string& text)
{
    std::string output = Output();
    int count = 0;
    // An empty text would match at the same position for ever, since the search advances by its
    // size.
    if (text.empty())
        return 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa".
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size()))
        ++count;
    return count;
}

// ---- the process --------------------------------------------------------

void CoreProcess::Reaped(int waitStatus)
{
    // From here on Signal, Running and the destructor leave the pid alone. An exit code of 3 is
    // kept as 3, while death by SIGKILL (9) becomes 137.
    exited_ = true;
    if (WIFEXITED(waitStatus))
        status_ = WEXITSTATUS(waitStatus);
    else if (WIFSIGNALED(waitStatus))
        status_ = 128 + WTERMSIG(waitStatus);
    else
        status_ = -1;
    // The core is gone; what it wrote last may still be in the terminal.
    WaitForOutputEnd(5s);
}

void CoreProcess::Signal(int signalNumber)
{
    if (pid_ > 0 && !exited_)
        kill(pid_, signalNumber);
}

bool CoreProcess::Running()
{
    if (exited_ || pid_ <= 0)
        return false;
    int status = 0;
    // Reaps the process as a side effect if it has ended, and may then block for up to 5 s in
    // Reaped while the console drains.
    if (waitpid(pid_, &status, WNOHANG) == pid_)
        Reaped(status);
    return !exited_;
}

int CoreProcess::WaitExit(Millis timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Millis pause = 1ms;
    for (;;) {
        // Checked before the deadline, so a zero timeout still tests once, and later calls return
        // the stored status again. The pause grows 1, 2, 4, 8 and then stays at 10 ms.
        if (!Running())
            return exited_ ? status_ : -1;
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(pause);
        pause = std::min<Millis>(pause * 2, 10ms);
    }
}

testing::AssertionResult WaitForStart(CoreProcess& core, Millis timeout)
{
    if (core.WaitForOutput(kStartedPrefix, timeout))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the core did not start; its console:\n" << core.PlainOutput();
}

testing::AssertionResult StartCore(std::unique_ptr<CoreProcess>& core, const InstallTree& tree,
                                   CoreOptions options, Millis timeout)
{
    // If `core` already holds a process, the new one is started before the old one is destroyed.
    core = std::make_unique<CoreProcess>(tree, std::move(options));
    return WaitForStart(*core, timeout);
}

// ---- the parent side ----------------------------------------------------

bool CoreProcess::SendPacket(uint32_t kind, const std::string& payload, uint32_t target, uint32_t extra,
                             uint32_t length)
{
    // The length counts the header too: a payload of "abc" gives 19. A nonzero `length` is sent
    // unchanged, so a test can announce a size that differs from the real one.
    uint32_t header[4] = {length != 0 ? length : static_cast<uint32_t>(16 + payload.size()), target, kind,
                          extra};
    std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
    return SendRaw(bytes + payload);
}

bool CoreProcess::SendRaw(const std::string& bytes)
{
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (parentFd_ >= 0) {
        // MSG_NOSIGNAL turns a send to a closed core into an error; otherwise SIGPIPE could end
        // the test process.
        ssize_t sent = send(parentFd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return static_cast<size_t>(sent) == bytes.size();
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Room for a whole packet may take several wake-ups to appear.
        struct pollfd writable = {parentFd_, POLLOUT, 0};
        // The short wait brings the loop back to its deadline check even if the socket never
        // becomes writable.
        poll(&writable, 1, 10);
    }
    return false;
}

bool CoreProcess::ReceivePacket(std::string& packet, Millis timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (parentFd_ >= 0) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        struct pollfd readable = {parentFd_, POLLIN | POLLRDHUP, 0};
        // Clamped at 0 because poll takes a negative timeout as no limit at all.
        int ready = poll(&readable, 1, static_cast<int>(std::max<Millis>(left, 0ms).count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        // The packet's true size, without taking it yet.
        ssize_t size = recv(parentFd_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (size < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return false;
        }
        // End of stream and an empty packet both read as 0 bytes; only the
        // end comes with a hang-up.
        if (size == 0 && (readable.revents & (POLLHUP | POLLRDHUP)) != 0) {
            parentClosed_ = true;
            return false;
        }
        packet.assign(static_cast<size_t>(size), '\0');
        // This read takes the packet off the queue, an empty one included, where 0 bytes match the
        // size 0.
        ssize_t got = recv(parentFd_, packet.data(), packet.size(), MSG_DONTWAIT);
        if (got != size)
            return false;
        return true;
    }
    return false;
}

void CoreProcess::CloseParent()
{
    if (parentFd_ >= 0)
        close(parentFd_);
    // With -1, SendRaw and ReceivePacket return false at once and a second call closes nothing.
    parentFd_ = -1;
}

}  // namespace dvrtest
