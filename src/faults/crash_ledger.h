// The crash ledger: a short history of the core's runs in the working
// directory, one line per event, so that the next start can tell a plugin
// that crashed the core at every start from one that crashed once.
//
// Lines (fields separated by tabs, "-" where a field has no value):
//   kind  time  seconds  signal  plugin  entry  thread  device  inode  size  mtime
// kind: "start" (the core starts), "stable" (it ran for the stable window
// after its start, or stopped cleanly before), "crash" (the crash report),
// "quarantined" (the start refused that plugin for its crashes); time: Unix
// seconds; seconds: since the start line of the run. A plugin's file is
// named by its file name and identified by the four numbers of its stat,
// taken when it was loaded (the modification time as seconds.nanoseconds:
// a copy made in the same second on a reused inode is still a new file).
//
// The ledger is opened once at start, before any plugin is loaded; the
// crash line is written by the crash handler, async-signal-safely.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace faults {

struct Culprit;

constexpr char kLedgerFile[] = "crash-ledger";
constexpr int kDefaultStableSeconds = 60;
constexpr long long kNanosPerSecond = 1000000000;

// What identifies a library file: unchanged values, unchanged file.
struct FileIdentity {
    unsigned long long device = 0, inode = 0, size = 0;
    long long mtime = 0;  // nanoseconds since 1970
    bool known = false;
    bool operator==(const FileIdentity& other) const
    {
        return known && other.known && device == other.device && inode == other.inode && size == other.size &&
               mtime == other.mtime;
    }
};

// The identity of the file at `path` (links followed, as the loader does);
// not known when it cannot be read.
FileIdentity IdentityOf(const std::string& path);

enum class LedgerKind { kStart, kStable, kCrash, kQuarantined };
// The first field of a line of that kind ("start", "stable", ...).
const char* LedgerKindWord(LedgerKind kind);

struct LedgerLine {
    LedgerKind kind = LedgerKind::kStart;
    long long time = 0, seconds = 0;
    std::string signal, plugin, entry, thread;  // "-" where none
    FileIdentity file;
};

// Reads a ledger. False when the file is there but cannot be read or has a
// line that is no ledger line; `why` then says what (with the line number).
// A missing file is an empty ledger.
bool ReadLedger(const std::string& path, std::vector<LedgerLine>& lines, std::string& why);

// One ledger line as written (with its newline). Its fields are written as
// they stand: a plugin's name must be in its ledger form already.
std::string LedgerText(const LedgerLine& line);

// A file name in the form the ledger writes it: control bytes, DEL and the
// backslash as \xHH, so that no name can end a field or a line.
std::string LedgerName(const std::string& filename);

// Opens kLedgerFile in the working directory: reads it (the history below),
// keeps an unreadable or corrupt one aside as kLedgerFile.unreadable (then
// the history is empty), rewrites it to its last runs when it grew long,
// and appends this run's start line. Problems are told to `log` (level,
// text) and never stop the start. Call once, before any plugin is loaded.
void OpenCrashLedger(const std::function<void(int, const std::string&)>& log);

// The ledger's lines as they were before this start's own line.
const std::vector<LedgerLine>& LedgerHistory();

// Appends a line of this run (a quarantine) at once, stamped with the
// present; `line.plugin` in its ledger form. Not signal-safe.
void AppendLedgerLine(LedgerLine line);

// Appends this run's stable line, once per run; later calls do nothing.
void MarkRunStable();

// The stable window, from product.xml; kDefaultStableSeconds unless set.
void SetStableSeconds(int seconds);
int StableSeconds();

// Remembers a plugin file's identity as it is loaded, for the crash line.
void NoteLoadedFile(const std::string& filename, const FileIdentity& file);

// --- signal-safe ---

// Appends the crash line of a fault with one write, then fdatasync:
// `culprit` is the one the crash report names (see BlameFault). Does
// nothing when no ledger is open.
void AppendCrashLine(const char* signalName, const Culprit& culprit);

}  // namespace faults
