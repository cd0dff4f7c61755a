// parent_sim: runs the core the way its parent daemon does, for trying
// plugins on a workstation. One end of a socketpair becomes the core's ipc
// pipe; the simulator sends the identity packet and then the packets that
// its commands ask for, and prints every packet the core's plugins send.
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ipc/packet.h"

namespace {

// Starts the core as a child process on one end of a socket pair and plays its parent on the
// other. The main thread sends the identity packet, runs the commands and then waits for the core,
// while a second thread prints what arrives until the link ends. Signal handlers share two globals
// with the main thread: the core's process ID, for passing signals on, and a pipe that reports a
// child's exit to the command loop. The pipe and the handlers must be in place before the fork,
// and the receiver thread starts after it.
const char kUsage[] =
    "Usage: %s [options] CORE [CORE-OPTION...]\n"
    "Runs CORE with one end of a socketpair(AF_UNIX, SOCK_SEQPACKET) as its ipc pipe\n"
    "(the descriptor is appended to its arguments), sends the identity packet, then\n"
    "runs the commands, and prints every packet the core sends as\n"
    "  packet <length> bytes: <hex of the first 32 bytes> |<text of the first 64 bytes>|\n"
    "Options:\n"
    "  -c COMMAND    run COMMAND; repeat for more. Without -c, commands are read from\n"
    "                standard input, one per line\n"
    "  -n NAME       the parent's file name in the identity packet (default korvad)\n"
    "  -V VERSION    the parent's version in the identity packet (default 1.0.0.0)\n"
    "  -N            send no identity packet at start\n"
    "  -u UID[:GID]  run the parent side as this user and group (needs root): the core,\n"
    "                started as root, takes that user on as it does under the real parent\n"
    "  -h            this text\n"
    "Commands (numbers in C syntax; TEXT may write any byte as %%XX, a space as %%20):\n"
    "  identity NAME [VERSION]      an identity packet: NAME, then NUL and VERSION if given\n"
    "  stop                         a stop packet\n"
    "  send TARGET KIND [EXTRA [TEXT]]  a packet with this header, relayed to the plugin\n"
    "                               whose ID holds TARGET>>20 in bits 16 to 27 (0x300000\n"
    "                               reaches the plugin with ID 0x30000)\n"
    "  raw HEX                      one send of exactly these bytes (e.g. a bad header)\n"
    "  sleep MS                     wait\n"
    "  close                        close the parent's end: the core sees its parent go\n"
    "After the commands the link stays open until the core has ended; parent_sim then\n"
    "exits with the core's exit status. SIGINT, SIGTERM and SIGQUIT are passed on to it.\n";

struct Options {
    bool help = false;
    std::vector<std::string> commands;
    bool commandsFromStdin = true;
    std::string name = "korvad", version = "1.0.0.0";
    bool sendIdentity = true;
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    // Points into argv and has no terminating null; StartCore adds the descriptor and the null to
    // a copy.
    std::vector<char*> coreArgs;
};

// Stays -1 until the fork. ForwardSignal tests for a positive value because kill with -1 would
// signal every process it may reach.
volatile sig_atomic_t corePid = -1;
// NoteChildExit writes to it and RunCommands polls it. The byte is not read out, so the pipe stays
// readable once a child has ended.
int childExitPipe[2] = {-1, -1};

void ForwardSignal(int signalNumber)
{
    if (corePid > 0)
        kill(corePid, signalNumber);
}

void NoteChildExit(int)
{
    // The handler can run between a failed call and the code that looks at errno, so write must
    // not change it there.
    int saved = errno;
    (void)!write(childExitPipe[1], "x", 1);
    errno = saved;
}

// The group defaults to the user's number: 1000 means 1000:1000, and 1000:20 sets both. Trailing
// text such as 1000x is refused.
bool ParseUser(const char* text, Options& options)
{
    char* end = nullptr;
    options.uid = static_cast<uid_t>(std::strtoul(text, &end, 10));
    options.gid = static_cast<gid_t>(options.uid);
    if (*end == ':')
        options.gid = static_cast<gid_t>(std::strtoul(end + 1, &end, 10));
    options.switchUser = true;
    return end != text && *end == '\0';
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    int option;
    // The leading + makes getopt stop at the first non-option, so options that follow CORE stay in
    // the core's arguments.
    while ((option = getopt(argc, argv, "+c:n:V:Nu:h")) != -1) {
        switch (option) {
        case 'c':
            options.commands.push_back(optarg);
            options.commandsFromStdin = false;
            break;
        case 'n': options.name = optarg; break;
        case 'V': options.version = optarg; break;
        case 'N': options.sendIdentity = false; break;
        case 'h': options.help = true; return true;
        case 'u':
            if (!ParseUser(optarg, options))
                return false;
            break;
        default: return false;
        }
    }
    if (optind >= argc)
        return false;
    options.coreArgs.assign(argv + optind, argv + argc);
    return true;
}

// --- the packets ---------------------------------------------------------

std::string Unescape(const std::string& text)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A % without two hex digits after it is kept as it stands: a%20b becomes "a b", while %2
        // stays %2.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

// Everything but hex digits is skipped and an odd last digit is dropped, so "01 0203 4" gives the
// three bytes 01 02 03.
std::string FromHex(const std::string& hex)
{
    std::string bytes;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return bytes;
}

void SendBytes(int link, const std::string& bytes)
{
    if (link < 0) {
        std::fprintf(stderr, "parent_sim: the link is closed\n");
        return;
    }
    // On a sequenced-packet socket one send is one packet. MSG_NOSIGNAL turns a vanished peer into
    // an EPIPE error, which is printed, instead of a SIGPIPE that would end the simulator.
    if (send(link, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
        std::fprintf(stderr, "parent_sim: send failed: %s\n", std::strerror(errno));
}

std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> words;
    std::size_t at = 0;
    while ((at = line.find_first_not_of(" \t\r", at)) != std::string::npos) {
        std::size_t end = line.find_first_of(" \t\r", at);
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// Base 0 accepts C notation: 0x10 is 16 and 010 is 8. A word that is no number gives 0.
uint32_t Number(const std::string& word) { return static_cast<uint32_t>(std::strtoul(word.c_str(), nullptr, 0)); }

std::string IdentityPayload(const std::string& name, const std::string* version)
{
    // A null version leaves out the NUL as well, while an empty one still adds it. The
    // one-character string is needed because appending the literal "\0" would add nothing.
    return version ? name + std::string(1, '\0') + *version : name;
}

// A known verb with too few arguments falls through to the unknown-command message.
void RunCommand(const std::string& line, int& link)
{
    std::vector<std::string> w = Words(line);
    if (w.empty() || w[0][0] == '#')
        return;
    const std::string& verb = w[0];
    if (verb == "identity" && w.size() >= 2) {
        std::string name = Unescape(w[1]), version = w.size() >= 3 ? Unescape(w[2]) : "";
        SendBytes(link, BuildIpcPacket(kIpcKindIdentity, 0, 0, IdentityPayload(name, w.size() >= 3 ? &version : nullptr)));
    } else if (verb == "stop") {
        SendBytes(link, BuildIpcPacket(kIpcKindStop, 0, 0, ""));
    } else if (verb == "send" && w.size() >= 3) {
        uint32_t extra = w.size() >= 4 ? Number(w[3]) : 0;
        // The command takes the target before the kind, but BuildIpcPacket wants the kind first.
        SendBytes(link, BuildIpcPacket(Number(w[2]), Number(w[1]), extra, w.size() >= 5 ? Unescape(w[4]) : ""));
    } else if (verb == "raw" && w.size() >= 2) {
        SendBytes(link, FromHex(line.substr(line.find(w[1]))));
    } else if (verb == "sleep" && w.size() >= 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(Number(w[1])));
    } else if (verb == "close") {
        // Shutdown, unlike close, wakes the receiver blocked in recv and keeps the descriptor
        // number from being reused while that thread holds it. Later sends fail and are reported.
        if (link >= 0)
            shutdown(link, SHUT_RDWR);
    } else {
        std::fprintf(stderr, "parent_sim: unknown command: %s\n", line.c_str());
    }
}

// --- what the core sends -------------------------------------------------

void PrintPacket(const uint8_t* bytes, std::size_t length)
{
    std::string hex, text;
    char digits[4];
    for (std::size_t i = 0; i < length && i < 32; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        hex += (i % 4 == 0 && i > 0 ? " " : "") + std::string(digits);
    }
    for (std::size_t i = 0; i < length && i < 64; ++i)
        text += std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
    std::printf("packet %zu bytes: %s%s |%s|\n", length, hex.c_str(), length > 32 ? " ..." : "", text.c_str());
    std::fflush(stdout);
}

// A sequenced-packet socket reports an empty packet and the end of the link
// alike as a 0-byte receive; the hang-up tells the two apart.
bool LinkHungUp(int link)
{
    // POLLHUP is reported without being asked for, and the zero timeout keeps the check from
    // blocking.
    pollfd entry{link, POLLIN, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP);
}

void ReceivePackets(int link)
{
    // Sized for the largest packet, because recv on this socket type discards whatever part of a
    // packet does not fit.
    std::vector<uint8_t> buffer(kIpcMaxPacketSize);
    for (;;) {
        ssize_t received = recv(link, buffer.data(), buffer.size(), 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0 || (received == 0 && LinkHungUp(link)))
            break;
        PrintPacket(buffer.data(), static_cast<std::size_t>(received));
    }
    std::printf("link closed\n");
    std::fflush(stdout);
}

// --- the core process ----------------------------------------------------

void InstallSignalHandlers()
{
    // No SA_RESTART is set, so blocking calls can return EINTR; the loops around recv, poll, read
    // and waitpid retry for that reason.
    struct sigaction action {};
    action.sa_handler = ForwardSignal;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGINT, SIGTERM, SIGQUIT})
        sigaction(signalNumber, &action, nullptr);
    action.sa_handler = NoteChildExit;
    // Without this flag, merely stopping the core would raise SIGCHLD and look like its exit.
    action.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &action, nullptr);
}

bool DropToUser(const Options& options)
{
    gid_t groups[1] = {options.gid};
    // The user ID goes last: once root is given up, the group calls would be refused. setgroups
    // also removes root's supplementary groups.
    if (setgroups(1, groups) != 0 || setgid(options.gid) != 0 || setuid(options.uid) != 0) {
        std::fprintf(stderr, "parent_sim: cannot become user %u:%u: %s\n", options.uid, options.gid,
                     std::strerror(errno));
        return false;
    }
    return true;
}

// Forks the core with `coreEnd` as its descriptor. With a user switch the
// child waits until the parent side has become that user, so that the core
// starts as root under a parent that is not.
pid_t StartCore(const Options& options, int coreEnd)
{
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // The child must drop its own write end; otherwise, if the parent side failed, its read
        // below would wait forever instead of returning 0.
        close(go[1]);
        char ready;
        if (options.switchUser && read(go[0], &ready, 1) != 1)
            _exit(127);
        std::string descriptor = std::to_string(coreEnd);
        std::vector<char*> args = options.coreArgs;
        // The string must live until execv, since args holds a pointer to its characters. The
        // descriptor itself stays open across execv because coreEnd is not close-on-exec.
        args.push_back(descriptor.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::fprintf(stderr, "parent_sim: cannot run %s: %s\n", args[0], std::strerror(errno));
        // _exit skips the exit handlers and stdio flush that belong to the parent. WaitForCore
        // later returns 127 as the core's status.
        _exit(127);
    }
    close(go[0]);
    corePid = pid;
    // If the switch fails, the child is still waiting for its byte; it is killed and reaped so
    // that the caller sees a plain failed start.
    if (pid > 0 && options.switchUser && (!DropToUser(options) || write(go[1], "x", 1) != 1)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    close(go[1]);
    return pid;
}

// Runs the commands of the command line, or those of standard input until
// it ends or the core has ended.
void RunCommands(const Options& options, int& link)
{
    if (!options.commandsFromStdin) {
        // Commands from -c all run, even if the core ends in between.
        for (const std::string& command : options.commands)
            RunCommand(command, link);
        return;
    }
    std::string pending;
    char chunk[4096];
    for (;;) {
        pollfd entries[2] = {{STDIN_FILENO, POLLIN, 0}, {childExitPipe[0], POLLIN, 0}};
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before standard input, so once the core has ended, input still waiting is not
        // run.
        if (entries[1].revents)
            return;
        ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        pending.append(chunk, static_cast<std::size_t>(got));
        std::size_t newline;
        // A read can bring several lines or part of one: "stop\nsle" runs stop and keeps "sle" for
        // the next read.
        while ((newline = pending.find('\n')) != std::string::npos) {
            RunCommand(pending.substr(0, newline), link);
            pending.erase(0, newline + 1);
        }
    }
}

int WaitForCore(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return 1;
    // Death by a signal follows the shell's convention: SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options) || options.help) {
        // kUsage is a format string, so a literal percent sign in it has to be doubled.
        std::fprintf(options.help ? stdout : stderr, kUsage, argv[0]);
        return options.help ? 0 : 2;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0 || pipe2(childExitPipe, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "parent_sim: %s\n", std::strerror(errno));
        return 1;
    }
    int link = ends[0];
    // If the core inherited this end too, it would hold its own link open and not see the parent
    // go.
    fcntl(link, F_SETFD, FD_CLOEXEC);
    InstallSignalHandlers();
    pid_t pid = StartCore(options, ends[1]);
    // With this copy left open, the receiver would not see the link end when the core exits.
    close(ends[1]);
    if (pid < 0)
        return 1;
    std::printf("core pid %d\n", static_cast<int>(pid));
    std::fflush(stdout);

    // Started after the fork, so the process is copied while it has one thread, and before the
    // identity goes out, so that early replies are printed.
    std::thread receiver(ReceivePackets, link);
    if (options.sendIdentity)
        SendBytes(link, BuildIpcPacket(kIpcKindIdentity, 0, 0,
                                       IdentityPayload(options.name, &options.version)));
    RunCommands(options, link);
    int status = WaitForCore(pid);
    // The core's end may live on in processes its plugins started.
    shutdown(link, SHUT_RDWR);
    // The shutdown above ends the receiver's recv; without it this join could wait on those
    // processes.
    receiver.join();
    return status;
}
