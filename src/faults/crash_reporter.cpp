#include "faults/crash_reporter.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstring>

#include "faults/crash_ledger.h"
#include "faults/culprit.h"
#include "faults/library_table.h"
#include "faults/plugin_call.h"
#include "faults/signal_safe_text.h"
#include "log/level_bands.h"

namespace faults {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kInstall = false;  // the sanitizer reports these signals itself
#else
constexpr bool kInstall = true;
#endif

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kShownFrames = 16;
constexpr int kWalkedFrames = 64;  // the handler's own frames come first

bool gTerminal = false;
bool gColour = true;
std::atomic<int> gReporting{0};
static_assert(std::atomic<int>::is_always_lock_free, "read in the signal handler");

const char* SignalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

uintptr_t FaultingInstruction(const void* context)
{
    const ucontext_t* state = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(state->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(state->uc_mcontext.gregs[REG_EIP]);
#else
    (void)state;
    return 0;
#endif
}

// "libc.so.6+0x1234 memcpy+0x14"; the symbol only where the library's
// dynamic symbols cover the address. `lookup` is the address to look up.
void AddLocation(SignalSafeText& line, uintptr_t address, uintptr_t lookup)
{
    uint16_t library = FindLibrary(lookup);
    if (library == kNoLibrary) {
        line.Hex(address);
        return;
    }
    line.AddEscaped(LibraryName(library)).Add("+").Hex(LibraryOffset(library, address));
    uintptr_t offset = 0;
    if (const char* symbol = SymbolAt(library, lookup, &offset))
        line.Add(" ").AddEscaped(symbol).Add("+").Hex(offset + (address - lookup));
}


struct FrameWalk {
    uintptr_t addresses[kWalkedFrames];
    int count = 0;
    int first = 0;  // the faulting instruction's frame; the handler's own come before it
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* walk)
{
    FrameWalk& frames = *static_cast<FrameWalk*>(walk);
    if (frames.count == kWalkedFrames)
        return _URC_END_OF_STACK;
    int beforeInstruction = 0;
    frames.addresses[frames.count++] = static_cast<uintptr_t>(_Unwind_GetIPInfo(context, &beforeInstruction));
    return _URC_NO_REASON;
}

_Unwind_Reason_Code IgnoreFrame(_Unwind_Context*, void*) { return _URC_END_OF_STACK; }

// The frames from the faulting instruction on (the unwinder walks through
// the signal frame); none when the walk does not reach it.
void WalkFrames(FrameWalk& walk, uintptr_t pc)
{
    _Unwind_Backtrace(CollectFrame, &walk);
    while (walk.first < walk.count && walk.addresses[walk.first] != pc)
        ++walk.first;
}

// On a thread a plugin started, with no core code on its stack: the plugin
// whose frame is nearest the top, or kNoLibrary.
uint16_t NearestPluginFrame(const FrameWalk& walk)
{
    uint16_t nearest = kNoLibrary;
    for (int i = walk.first; i < walk.count && walk.addresses[i] != 0; ++i) {
        // A return address may lie just past its function's end.
        const uint16_t library = FindLibrary(i == walk.first ? walk.addresses[i] : walk.addresses[i] - 1);
        if (IsCore(library))
            return kNoLibrary;
        if (nearest == kNoLibrary && IsPlugin(library))
            nearest = library;
    }
    return nearest;
}

// The culprit's words: "in plugin libx.so, in its Open, on the main thread".
void AddCulprit(SignalSafeText& line, const Culprit& culprit)
{
    const char* inside = culprit.library != kNoLibrary ? LibraryName(culprit.library) : "unknown code";
    switch (culprit.blame) {
    case Blame::kPluginCode:
        line.Add(" in plugin ").AddEscaped(LibraryName(culprit.plugin));
        if (culprit.caller == culprit.plugin)
            line.Add(", in its ").Add(EntryName(culprit.entry));
        else if (culprit.caller != kNoLibrary)
            line.Add(", during a call of ").Add(EntryName(culprit.entry)).Add(" of plugin ").AddEscaped(LibraryName(culprit.caller));
        else
            line.Add(", outside its entry points");
        break;
    case Blame::kEventFunction:
        line.Add(" in the core's event function, called from ");
        if (culprit.caller != kNoLibrary)
            line.Add("plugin ").AddEscaped(LibraryName(culprit.caller)).Add(" in its ").Add(EntryName(culprit.entry));
        else
            line.Add("a thread a plugin started");
        break;
    case Blame::kInitOrFini:
        line.Add(" in plugin ").AddEscaped(LibraryName(culprit.plugin)).Add(", in its ").Add(EntryName(culprit.entry));
        break;
    case Blame::kInsideCall:
        line.Add(" in plugin ").AddEscaped(LibraryName(culprit.plugin)).Add(", in its ").Add(EntryName(culprit.entry)).Add(", inside ").AddEscaped(inside);
        break;
    case Blame::kPluginThread:
        line.Add(" in plugin ").AddEscaped(LibraryName(culprit.plugin)).Add(", outside its entry points, inside ").AddEscaped(inside);
        break;
    case Blame::kCore:
        line.Add(" in the core itself");
        break;
    }
    line.Add(", on ").Add(culprit.thread);
}

// The time as the console shows it and as syslog wants it, in UTC: the
// conversions of the C library take locks.
struct ClockText {
    char console[9];   // "HH:MM:SS"
    char syslog[16];   // "Mmm dd HH:MM:SS"
};

ClockText ClockNow()
{
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const long long now = static_cast<long long>(time(nullptr));
    const long long seconds = now % 86400, days = now / 86400;
    // Days since 1970 to a civil date (proleptic Gregorian).
    const long long z = days + 719468, era = z / 146097, dayOfEra = z - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthIndex = (5 * dayOfYear + 2) / 153;  // from March
    const long long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const long long month = monthIndex < 10 ? monthIndex + 2 : monthIndex - 10;  // 0 = January
    SignalSafeText clock;
    clock.Decimal(seconds / 3600, 2).Add(":").Decimal(seconds / 60 % 60, 2).Add(":").Decimal(seconds % 60, 2);
    ClockText text{};
    std::memcpy(text.console, clock.data(), 8);
    std::memcpy(text.syslog, kMonths + 3 * month, 3);
    text.syslog[3] = ' ';
    text.syslog[4] = day < 10 ? ' ' : static_cast<char>('0' + day / 10);
    text.syslog[5] = static_cast<char>('0' + day % 10);
    text.syslog[6] = ' ';
    std::memcpy(text.syslog + 7, text.console, 8);
    return text;
}

// Where the lines go: the console in the usual line format when it is a
// terminal, and the system logger by one datagram per line.
class ReportSink {
public:
    ReportSink() : clock_(ClockNow())
    {
        logger_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, "/dev/log", sizeof "/dev/log");
        if (logger_ >= 0 && connect(logger_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(logger_);
            logger_ = -1;
        }
    }
    ~ReportSink()
    {
        if (logger_ >= 0)
            close(logger_);
    }
    ReportSink(const ReportSink&) = delete;
    ReportSink& operator=(const ReportSink&) = delete;

    void Line(const SignalSafeText& text)
    {
        if (gTerminal) {
            SignalSafeText out;
            if (gColour)
                out.Add("\033[3").Decimal(LevelBandOf(kLogCritical).colour).Add("m").Add(clock_.console)
                    .Add("\033[3").Decimal(kSourceNameColour).Add("m core  \033[0m ");
            else
                out.Add(clock_.console).Add(" core   ");
            out.Add(text).Add("\n");
            Write(STDOUT_FILENO, out);
        }
        if (logger_ >= 0) {
            // "<10>": the user facility at the critical priority, as syslog(3) sends it.
            SignalSafeText out;
            out.Add("<10>").Add(clock_.syslog).Add(" ").Add(program_invocation_short_name).Add("[")
                .Decimal(getpid()).Add("]: ");
            out.Add(text);
            send(logger_, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }

private:
    static void Write(int fd, const SignalSafeText& text)
    {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    ClockText clock_;
    int logger_ = -1;
};

void ReportFrames(ReportSink& sink, const FrameWalk& walk)
{
    for (int shown = 0; shown < kShownFrames && walk.first + shown < walk.count; ++shown) {
        const uintptr_t address = walk.addresses[walk.first + shown];
        SignalSafeText line;
        if (address == 0)
            break;
        line.Add("crash frame ").Decimal(shown).Add(": ");
        // A return address may lie just past its function's end.
        AddLocation(line, address, shown == 0 ? address : address - 1);
        sink.Line(line);
    }
}

void ReportCrash(int signal, const siginfo_t* info, uintptr_t pc)
{
    ReportSink sink;
    // Only a thread the core did not start may run without core code on its
    // stack; elsewhere the line goes out before the walk, so that a walk
    // that faults on a corrupt stack still leaves it.
    FrameWalk walk;
    const bool walked = tFaultState.kind == ThreadKind::kForeign && CallEntry(tFaultState.call) == EntryPoint::kNone &&
                        !IsPlugin(FindLibrary(pc));
    if (walked)
        WalkFrames(walk, pc);
    SignalSafeText line;
    line.Add("crash: ").Add(SignalName(signal)).Add(" (signal ").Decimal(signal).Add(")");
    if (info->si_code > 0 && signal != SIGABRT)
        line.Add(" at address ").Hex(reinterpret_cast<uintptr_t>(info->si_addr));
    else
        line.Add(" sent by process ").Decimal(info->si_pid);
    const Culprit culprit = BlameFault(pc, walked ? NearestPluginFrame(walk) : kNoLibrary);
    AddCulprit(line, culprit);
    line.Add(" (");
    AddLocation(line, pc, pc);
    line.Add(")");
    sink.Line(line);
    AppendCrashLine(SignalName(signal), culprit);
    if (!walked)
        WalkFrames(walk, pc);
    ReportFrames(sink, walk);
}

// Ends the process by `signal` with its default action, whether or not the
// fault would recur: a retried instruction may no longer fault (its page
// became readable meanwhile), and the process must not run on with the
// reporter taken.
[[noreturn]] void EndBySignal(int signal)
{
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    // Pending from here on; delivered (and fatal) as soon as it is unblocked.
    raise(signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // Not reached: every one of the five ends the process by default.
    _exit(128 + signal);
}

void OnFault(int signal, siginfo_t* info, void* context)
{
    if (gReporting.exchange(1) != 0) {
        // Another thread is reporting; it ends the process. The five signals
        // are blocked here, so a fault of this thread cannot end it sooner.
        for (;;)
            pause();
    }
    ReportCrash(signal, info, FaultingInstruction(context));
    EndBySignal(signal);
}

}  // namespace

bool CrashReporterAvailable() { return kInstall; }

void InstallCrashReporter(bool colour)
{
    if (!kInstall)
        return;
    gColour = colour;
    gTerminal = isatty(STDOUT_FILENO) == 1;
    RecordLoadedObjects();
    // The unwinder sets itself up on its first walk; that part is not safe
    // in a signal handler, the walks after it find frames without locks.
    _Unwind_Backtrace(IgnoreFrame, nullptr);
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    // No SA_RESETHAND: its reset is process-wide, and a second thread that
    // takes the same signal while the first reports would end the process
    // at once. A fault inside the handler still ends the process with the
    // default action: the kernel forces a synchronous signal that is blocked
    // (all five are, in the handler).
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kFaultSignals)
        sigaddset(&action.sa_mask, signal);
    for (int signal : kFaultSignals)
        sigaction(signal, &action, nullptr);
}

}  // namespace faults
