#include "faults/crash_ledger.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "faults/culprit.h"
#include "faults/library_table.h"
#include "faults/plugin_call.h"
#include "faults/signal_safe_text.h"
#include "dvrcore/plugin.h"
#include "xml/kept_copy.h"

namespace faults {

namespace {

// Past kRewriteLines lines the start keeps only the runs in the last
// kKeptLines: a run takes a few lines, so the rule still sees many runs.
constexpr size_t kRewriteLines = 1000;
constexpr size_t kKeptLines = 300;
constexpr size_t kMaxNoted = 1024;
constexpr size_t kNameCapacity = 256;

struct NotedFile {
    char name[kNameCapacity];
    FileIdentity file;
};

std::atomic<int> gLedger{-1};
long long gStartMonotonic = 0;
std::atomic<bool> gStableWritten{false};
std::atomic<int> gStableSeconds{kDefaultStableSeconds};
std::vector<LedgerLine> gHistory;

// Filled under gNotedWriters and published by the release store of the
// count: the crash handler reads only complete records.
NotedFile gNoted[kMaxNoted];
std::atomic<uint32_t> gNotedCount{0};
std::mutex gNotedWriters;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "read in the signal handler");

long long MonotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec);
}

// A name escaped in full could take a whole line's room and its line end:
// past kNameRoom bytes of the line the rest of the name is left out.
constexpr size_t kNameRoom = 900;

void AddEscaped(SignalSafeText& line, const char* text)
{
    for (; *text != '\0' && line.size() < kNameRoom; ++text) {
        const unsigned char byte = static_cast<unsigned char>(*text);
        const char plain[2] = {static_cast<char>(byte), '\0'};
        const char hex[5] = {'\\', 'x', "0123456789abcdef"[byte >> 4], "0123456789abcdef"[byte & 0xF], '\0'};
        line.Add(byte >= 0x20 && byte != 0x7F && byte != '\\' ? plain : hex);
    }
}

// `escape`: a file name, written in its ledger form (see LedgerName).
void AddField(SignalSafeText& line, const char* text, bool escape = false)
{
    line.Add("\t");
    if (text == nullptr || *text == '\0')
        line.Add("-");
    else if (escape)
        AddEscaped(line, text);
    else
        line.Add(text);
}

void AddIdentity(SignalSafeText& line, const FileIdentity& file)
{
    if (!file.known) {
        line.Add("\t-\t-\t-\t-");
        return;
    }
    const long long numbers[] = {static_cast<long long>(file.device), static_cast<long long>(file.inode),
                                 static_cast<long long>(file.size), file.mtime / kNanosPerSecond};
    for (long long number : numbers)
        line.Add("\t").Decimal(number);
    line.Add(".");
    // Nine digits of nanoseconds, the zeros in front added here.
    const long long nanos = file.mtime % kNanosPerSecond;
    for (long long place = kNanosPerSecond / 10; place > 1 && nanos < place; place /= 10)
        line.Add("0");
    line.Decimal(nanos);
}

// `rawPlugin`: a file name as the file system has it, escaped here.
void FormatLine(SignalSafeText& text, LedgerKind kind, long long when, long long seconds, const char* signal,
                const char* plugin, const char* entry, const char* thread, const FileIdentity& file,
                bool rawPlugin = false)
{
    text.Add(LedgerKindWord(kind)).Add("\t").Decimal(when).Add("\t").Decimal(seconds);
    AddField(text, signal);
    AddField(text, plugin, rawPlugin);
    AddField(text, entry);
    AddField(text, thread);
    AddIdentity(text, file);
    text.Add("\n");
}

// One write, then the data to the disk: a line is there whole or not at all.
void WriteLine(const SignalSafeText& text)
{
    const int fd = gLedger.load(std::memory_order_acquire);
    if (fd < 0)
        return;
    while (write(fd, text.data(), text.size()) < 0 && errno == EINTR) {
    }
    fdatasync(fd);
}

long long Now() { return static_cast<long long>(time(nullptr)); }
long long SecondsSinceStart() { return MonotonicSeconds() - gStartMonotonic; }

// The newest noted file whose name the library table holds (the table
// keeps a name's first 63 bytes).
const NotedFile* NotedFor(const char* tableName)
{
    const size_t length = std::strlen(tableName);
    for (uint32_t i = gNotedCount.load(std::memory_order_acquire); i > 0; --i) {
        const NotedFile& noted = gNoted[i - 1];
        if (std::strncmp(noted.name, tableName, length) == 0 && (noted.name[length] == '\0' || length >= 63))
            return &noted;
    }
    return nullptr;
}

// The lines from the first start line within the last kKeptLines on.
std::string RecentRuns(const std::vector<LedgerLine>& lines)
{
    size_t from = lines.size() - kKeptLines;
    while (from < lines.size() && lines[from].kind != LedgerKind::kStart)
        ++from;
    std::string text;
    for (size_t i = from; i < lines.size(); ++i)
        text += LedgerText(lines[i]);
    return text;
}

// Replaces the ledger by `text`: written to a side file, flushed, moved
// over the ledger, the directory flushed; the old ledger stays on failure.
std::string RewriteLedger(const std::string& text)
{
    const std::string pending = std::string(kLedgerFile) + ".pending";
    ::unlink(pending.c_str());
    const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return "create error " + std::to_string(errno);
    const bool written = ::fchmod(fd, 0600) == 0 &&
                         ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fdatasync(fd) == 0;
    const int error = errno;
    if (::close(fd) != 0 || !written || ::rename(pending.c_str(), kLedgerFile) != 0) {
        ::unlink(pending.c_str());
        return "write error " + std::to_string(written ? errno : error);
    }
    const int directory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return "";
}

using Log = std::function<void(int, const std::string&)>;

// The history as read; a ledger that is no ledger is kept aside.
void ReadHistory(const Log& log)
{
    std::string why;
    if (ReadLedger(kLedgerFile, gHistory, why))
        return;
    gHistory.clear();
    const std::string kept = xml::MoveToFreeKeptName(kLedgerFile, std::string(kLedgerFile) + ".unreadable");
    if (!kept.empty())
        log(kLogWarning, std::string(kLedgerFile) + " could not be read (" + why + "), kept as " + kept +
                             "; no plugin is quarantined");
    else
        log(kLogWarning, std::string(kLedgerFile) + " could not be read (" + why + "); no plugin is quarantined");
}

}  // namespace

std::string LedgerText(const LedgerLine& line)
{
    SignalSafeText text;
    FormatLine(text, line.kind, line.time, line.seconds, line.signal.c_str(), line.plugin.c_str(), line.entry.c_str(),
               line.thread.c_str(), line.file);
    return std::string(text.data(), text.size());
}

std::string LedgerName(const std::string& filename)
{
    SignalSafeText text;
    AddEscaped(text, filename.c_str());
    return std::string(text.data(), text.size());
}

void OpenCrashLedger(const Log& log)
{
    gStartMonotonic = MonotonicSeconds();
    ReadHistory(log);
    if (gHistory.size() > kRewriteLines) {
        const std::string failure = RewriteLedger(RecentRuns(gHistory));
        if (!failure.empty())
            log(kLogWarning, std::string(kLedgerFile) + " could not be shortened: " + failure);
    }
    // No link is followed: whoever may put one in the working directory
    // would have the core append to a file of their choice.
    const int fd = ::open(kLedgerFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log(kLogWarning, std::string(kLedgerFile) + " could not be opened: " + std::strerror(errno) +
                             "; crashes are not recorded");
        return;
    }
    ::fchmod(fd, 0600);
    gLedger.store(fd, std::memory_order_release);
    SignalSafeText line;
    FormatLine(line, LedgerKind::kStart, Now(), 0, nullptr, nullptr, nullptr, nullptr, {});
    WriteLine(line);
}

const std::vector<LedgerLine>& LedgerHistory() { return gHistory; }

void AppendLedgerLine(LedgerLine line)
{
    SignalSafeText text;
    FormatLine(text, line.kind, Now(), SecondsSinceStart(), line.signal.c_str(), line.plugin.c_str(), line.entry.c_str(),
               line.thread.c_str(), line.file);
    WriteLine(text);
}

void MarkRunStable()
{
    if (gStableWritten.exchange(true))
        return;
    SignalSafeText line;
    FormatLine(line, LedgerKind::kStable, Now(), SecondsSinceStart(), nullptr, nullptr, nullptr, nullptr, {});
    WriteLine(line);
}

void SetStableSeconds(int seconds) { gStableSeconds.store(seconds); }
int StableSeconds() { return gStableSeconds.load(); }

void NoteLoadedFile(const std::string& filename, const FileIdentity& file)
{
    std::lock_guard<std::mutex> lock(gNotedWriters);
    const uint32_t count = gNotedCount.load(std::memory_order_relaxed);
    if (count == kMaxNoted)
        return;
    NotedFile& noted = gNoted[count];
    std::memset(noted.name, 0, sizeof noted.name);
    std::strncpy(noted.name, filename.c_str(), sizeof noted.name - 1);
    noted.file = file;
    gNotedCount.store(count + 1, std::memory_order_release);
}

void AppendCrashLine(const char* signalName, const Culprit& culprit)
{
    if (gLedger.load(std::memory_order_acquire) < 0)
        return;
    const char* plugin = nullptr;
    FileIdentity file;
    if (culprit.plugin != kNoLibrary) {
        plugin = LibraryName(culprit.plugin);
        if (const NotedFile* noted = NotedFor(plugin)) {
            plugin = noted->name;
            file = noted->file;
        }
    }
    const EntryPoint entry = culprit.OwnEntry();
    SignalSafeText line;
    FormatLine(line, LedgerKind::kCrash, Now(), SecondsSinceStart(), signalName, plugin,
               entry != EntryPoint::kNone ? EntryName(entry) : nullptr, culprit.thread, file, true);
    WriteLine(line);
}

}  // namespace faults
