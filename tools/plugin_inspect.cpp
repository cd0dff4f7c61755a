// plugin_inspect: checks plugin libraries before they are deployed.
//
//   plugin_inspect [--ledger <file>] <library.so> [<library.so> ...]
//
// For each library, in the order given, however its path is spelled: judges
// who can change it and what would be loaded with it as the core would,
// were it running as the inspector does (every part of its path, its
// dependencies, and the directory above when the one holding it is a
// "plugins" or "protected-plugins" directory, as in an installation), and
// refuses to open one the core would refuse; says whether it was built with
// the core's hardening (plugin_hardening.h, from the file alone); then opens it the way the core does
// (dlopen with RTLD_NOW), lists the entry points it exports, calls Load with
// a stub event function (which prints what the plugin sends, answers level
// queries with "no level set" and refuses sends to the parent like a core
// without a parent), prints what the plugin reported, whether the core would
// accept it (with the core's message if not) and hints on settings that do
// not do what they seem to, then calls Unload and releases the library.
// Later libraries are judged with the IDs of the earlier accepted ones
// known, as if they were installed together. Before all that it shows the
// library's lines in the crash ledger (--ledger, else "crash-ledger" in the
// current directory, the core's working directory) and whether the core's
// next start would quarantine it; a quarantined library is not opened.
//
// Exit status: 0 when every library would be accepted, 1 when one would be
// rejected, 2 on a usage error. Nothing but Load and Unload is called: no
// worker thread, no Open or Close.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "dvrcore/plugin_sdk.h"
#include "events/selector.h"
#include "log/control_escape.h"
#include "log/level_bands.h"
#include "faults/crash_ledger.h"
#include "plugins/close_order.h"
#include "plugins/crash_quarantine.h"
#include "plugins/load_verdict.h"
#include "plugins/plugin_names.h"
#include "plugins/plugin_records.h"
#include "plugins/plugin_trust.h"
#include "plugins/reserved_ids.h"
#include "plugin_hardening.h"

namespace {

const char* const kEntryNames[] = {"Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"};
enum Entry { kLoad, kUnload, kOpen, kClose, kRead, kWrite, kSeek, kIoctl, kEntryCount };


struct Library {
    std::string path, filename;
    void* handle = nullptr;
    PluginEntry entries[kEntryCount] = {};
};

// The stub event function may be called from threads the plugin starts.
std::mutex outputLock;
int eventsSeen = 0;  // under outputLock

// Every report line: an indented, aligned label, then the value.
void Label(const char* label) { std::printf("  %-15s ", label); }

std::string Bounded(const void* data, uint32_t length)
{
    if (data == nullptr)
        return "(no data)";
    std::string text(static_cast<const char*>(data), length);
    return text.substr(0, text.find('\0'));
}

const char* LevelName(int level)
{
    return HasLevelBand(level) ? LevelBandOf(level).name : "no standard name";
}

extern "C" int StubEventFunc(_EventParmsIn* in, _EventParmsOut* out)
{
    std::lock_guard<std::mutex> lock(outputLock);
    ++eventsSeen;
    if (in->flags == kEventSendToParent) {
        std::printf("    send to parent, %u bytes: refused (no parent), buffer freed\n", in->dataLength);
        std::free(in->data);
        out->result = kEventRefused;
    } else if (in->flags == kEventRelease) {
        std::printf("    release of buffer %p\n", in->data);
        out->result = kEventOk;
    } else if ((in->flags & kEventFlagLog) && (in->type & kEventTypeLogText)) {
        // Shown as the core's console shows it: the inspector may run as
        // root on a terminal, and the text is the plugin's.
        std::printf("    log %d (%s) from 0x%08X: %s\n", in->level, LevelName(in->level), in->sourceId,
                    EscapeControlCharacters(Bounded(in->data, in->dataLength)).c_str());
        out->result = kEventOk;
    } else if ((in->flags & kEventFlagLog) && (in->type & kEventTypeLevelQuery)) {
        out->result = kLogLevelUnset;  // quiet: every log call asks first
    } else {
        std::printf("    event source 0x%08X flags 0x%04X type 0x%08X tag %u, %u bytes\n", in->sourceId,
                    in->flags, in->type, in->tag, in->dataLength);
        out->result = kEventOk;
    }
    std::fflush(stdout);
    return 0;
}

bool OpenLibrary(Library& library, const TrustVerdict& verdict, std::string& message)
{
    const MappedObjects before = CurrentlyMapped();
    library.handle = dlopen(verdict.path.c_str(), RTLD_NOW);
    if (library.handle == nullptr) {
        const char* reason = dlerror();
        message = OpenFailureMessage(library.filename, reason ? reason : "unknown error");
        return false;
    }
    if (std::string unjudged = PluginTrust::CheckMapped(before, library.handle, verdict); !unjudged.empty()) {
        dlclose(library.handle);
        message = OpenFailureMessage(library.filename, unjudged);
        return false;
    }
    for (int entry = 0; entry < kEntryCount; ++entry)
        library.entries[entry] = reinterpret_cast<PluginEntry>(dlsym(library.handle, kEntryNames[entry]));
    return true;
}

void PrintEntryPoints(const Library& library)
{
    std::string exported, missing;
    for (int entry = 0; entry < kEntryCount; ++entry)
        (library.entries[entry] ? exported : missing) += std::string(" ") + kEntryNames[entry];
    Label("entry points");
    std::printf("%s\n", exported.empty() ? "none" : exported.c_str() + 1);
    if (!missing.empty()) {
        Label("not exported");
        std::printf("%s (the core skips these calls)\n", missing.c_str() + 1);
    }
}

const char* CategoryName(int category)
{
    switch (category) {
    case 0: return "stream";
    case 2: return "status";
    case 6: return "log";
    case 8: return "category 8";
    default: return "";
    }
}

// Which of the core's own events a mask of this category receives.
std::string CoreEventsReceived(const _LoadParmsOut& reply, int category)
{
    if (category == 6 && MatchesSelector(reply.subscriptionMasks, kEventFlagLog, QueuedSelector(kLogLineType)))
        return "receives log lines through Write";
    if (category == 2 && MatchesSelector(reply.subscriptionMasks, kEventFlagStatus, QueuedSelector(kCoreDocumentType)))
        return "receives the memory status document through Write";
    return "";
}

// Why the plugin does not serve a delivery path, or "" when it does: queued
// events need write-enabled with Write, broadcasts read-enabled with Read.
std::string Unserved(bool enabled, PluginEntry entry, const char* flag, const char* name)
{
    if (!enabled)
        return std::string("not ") + flag + "-enabled";
    return entry ? "" : std::string("exports no ") + name;
}

// Which paths a mask serves, named by the type whose selector it is on each.
// Every mask is matched on both paths, so a mask in neither form alone is
// shown by the paths the plugin serves; a queued selector never holds bit 24
// and a broadcast one never bit 31, so a mask holding one is meant for the
// other path alone, and it is flagged when the plugin cannot serve that path.
std::string MaskPaths(const Library& library, const _LoadParmsOut& reply, uint32_t mask)
{
    struct Path {
        bool form;
        uint32_t type;
        std::string unserved;
        const char* words;
    };
    const Path paths[] = {
        {(mask & 0x01000000u) == 0, (mask & 0x00FFFFFFu) | ((mask >> 1) & 0x7F000000u),
         Unserved(reply.writeEnabled, library.entries[kWrite], "write", "Write"), "queued events of type 0x%08X by Write"},
        {(mask & 0x80000000u) == 0, (mask & 0x007FFFFFu) | ((mask << 1) & 0xFF000000u),
         Unserved(reply.readEnabled, library.entries[kRead], "read", "Read"),
         "broadcasts of type 0x%08X by Read on a handler thread"},
    };
    bool anyServed = false;
    for (const Path& path : paths)
        anyServed = anyServed || (path.form && path.unserved.empty());
    std::string text;
    for (const Path& path : paths) {
        if (!path.form || (anyServed && !path.unserved.empty()))
            continue;
        char line[96];
        std::snprintf(line, sizeof line, path.words, path.type);
        text += (text.empty() ? "" : "; ") + std::string(line);
        if (!path.unserved.empty())
            text += " - not served: " + path.unserved;
    }
    return text.empty() ? "no event type has this selector on either path" : text;
}

void PrintReport(const Library& library, const _LoadParmsOut& reply)
{
    uint32_t index = DVR_SOURCE_INDEX(reply.id);
    Label("ID");
    std::printf("0x%08X, source index 0x%03X (%u), shown as \"%s\"\n", reply.id, index, index,
                DisplayName(library.filename).c_str());
    bool anyMask = false;
    for (int category = 0; category < kSubscriptionCategories; ++category) {
        if (reply.subscriptionMasks[category] == 0)
            continue;
        anyMask = true;
        std::string received = CoreEventsReceived(reply, category);
        std::string label = "mask " + std::to_string(category);
        Label(label.c_str());
        std::printf("0x%08X (flags bit 0x%04X%s%s)%s%s\n",
                    reply.subscriptionMasks[category], kCategoryFlags[category], *CategoryName(category) ? ", " : "",
                    CategoryName(category), received.empty() ? "" : ": ", received.c_str());
        Label((label + " paths").c_str());
        std::printf("%s\n", MaskPaths(library, reply, reply.subscriptionMasks[category]).c_str());
    }
    if (!anyMask) {
        Label("masks");
        std::printf("all 0: no subscriptions\n");
    }
    Label("close order");
    std::printf("key 0x%08X (mask %d; larger keys close first)\n", reply.subscriptionMasks[kCloseOrderMaskIndex],
                kCloseOrderMaskIndex);
    Label("flags");
    std::printf("worker %s, read %s, write %s\n", reply.workerEnabled ? "yes" : "no",
                reply.readEnabled ? "yes" : "no", reply.writeEnabled ? "yes" : "no");
    Label("default level");
    if (reply.defaultLogLevel == 0)
        std::printf("none (0)\n");
    else
        std::printf("%d (%s)\n", reply.defaultLogLevel, LevelName(reply.defaultLogLevel));
}

// Settings the core accepts but that do not do what the author probably meant.
std::vector<std::string> Hints(const Library& library, const _LoadParmsOut& reply)
{
    std::vector<std::string> hints;
    const PluginEntry* entries = library.entries;
    bool anyMask = false;
    for (uint32_t mask : reply.subscriptionMasks)
        anyMask = anyMask || mask != 0;

    if (reply.id == 0)
        hints.push_back("ID 0: events it sends with its own ID as sourceId are broadcasts, and its log lines never reach the log");
    if (reply.workerEnabled && !entries[kIoctl])
        hints.push_back("asks for a worker thread but exports no IOCTL: the core starts none");
    if (reply.readEnabled && !entries[kRead])
        hints.push_back("read-enabled but exports no Read: no reader thread and no broadcasts");
    if (reply.writeEnabled && !entries[kWrite])
        hints.push_back("write-enabled but exports no Write: no queued events are delivered");
    bool threads = (reply.workerEnabled && entries[kIoctl]) || (reply.readEnabled && entries[kRead]);
    if (threads && !entries[kClose])
        hints.push_back("its worker or reader thread must return once Close is called, but it exports no Close: "
                        "the core's stop waits for that thread");
    if (anyMask && !reply.writeEnabled && !reply.readEnabled)
        hints.push_back("subscribes but is neither write- nor read-enabled: it receives no events");
    if (reply.subscriptionMasks[6] != 0 && reply.writeEnabled && CoreEventsReceived(reply, 6).empty())
        hints.push_back("mask 6 does not match the core's log lines through Write: that needs the bits 0x02000002 "
                        "(DVR_QUEUED_SELECTOR(kEventTypeLogText | kEventTypeBit24))");
    if (reply.subscriptionMasks[2] != 0 && reply.writeEnabled && CoreEventsReceived(reply, 2).empty())
        hints.push_back("mask 2 does not match the memory status document through Write: that needs the bits "
                        "0x02000010 (DVR_QUEUED_SELECTOR(kEventTypeXml | kEventTypeBit24))");
    if (reply.defaultLogLevel < kLogLevelUnset || reply.defaultLogLevel > kLogCritical)
        hints.push_back("default level outside -1 to 100: ignored");
    if (DVR_SOURCE_INDEX(reply.id) == 255)
        hints.push_back("source index 255 has no log level slot: its level can be neither set nor shown");
    if (reply.id == kHeadOfListId)
        hints.push_back("ID 0x00060000 is loaded first and heads the plugin list");
    if (reply.id == kResidentPluginId)
        hints.push_back("ID 0x00470000: its library stays loaded after Unload until the process ends");
    if (entries[kSeek])
        hints.push_back("exports Seek, which the core never calls");
    return hints;
}

void CallUnload(const Library& library)
{
    if (!library.entries[kUnload])
        return;
    _UnloadParmsIn request = UnloadRequest();
    _UnloadParmsOut reply = UnloadReply();
    int result = library.entries[kUnload](&request, &reply);
    std::lock_guard<std::mutex> lock(outputLock);
    Label("Unload");
    std::printf("returned %d, error %d\n", result, reply.error);
}

void PrintVerdict(bool accepted, const std::string& message)
{
    Label("core's verdict");
    if (accepted)
        std::printf("accepted\n");
    else
        std::printf("rejected: %s\n", message.c_str());
}

int CallLoad(const Library& library, _LoadParmsOut& reply)
{
    _LoadParmsIn request = LoadRequest(nullptr, StubEventFunc);
    reply = LoadReply();
    {
        std::lock_guard<std::mutex> lock(outputLock);
        eventsSeen = 0;
        Label("Load");
        std::printf("called; the events it sends follow\n");
        std::fflush(stdout);
    }
    int result = library.entries[kLoad](&request, &reply);
    std::lock_guard<std::mutex> lock(outputLock);
    if (eventsSeen == 0)
        std::printf("    (none)\n");
    Label("Load");
    std::printf("returned %d, loadError %d\n", result, reply.loadError);
    return result;
}

// Prints what the plugin reported and the core's verdict; true when accepted.
bool ReportLoad(const Library& library, int result, const _LoadParmsOut& reply, std::set<uint32_t>& knownIds)
{
    std::lock_guard<std::mutex> lock(outputLock);
    PrintReport(library, reply);
    LoadVerdict verdict = JudgeLoad(library.filename, result, reply, knownIds.count(reply.id) != 0);
    PrintVerdict(verdict.accepted, verdict.message);
    if (verdict.accepted) {
        knownIds.insert(reply.id);
        for (const std::string& hint : Hints(library, reply)) {
            Label("hint");
            std::printf("%s\n", hint.c_str());
        }
    }
    std::fflush(stdout);
    return verdict.accepted;
}

// The core's directory when `library` sits in one of its plugin directories.
boost::filesystem::path CoreDirectoryOf(const boost::filesystem::path& library)
{
    const boost::filesystem::path directory = library.parent_path();
    const std::string name = directory.filename().string();
    return name == "plugins" || name == "protected-plugins" ? directory.parent_path() : boost::filesystem::path();
}

// False, with the core's message, when the core would not even open it.
bool JudgeTrust(const Library& library, TrustVerdict& verdict, std::string& message)
{
    PluginTrust trust(CoreDirectoryOf(library.path));
    verdict = trust.Judge(library.path);
    if (!verdict.trusted)
        message = OpenFailureMessage(library.filename, verdict.reason);
    return verdict.trusted;
}

// The path as the core's scan would give it, whatever the spelling: the
// directory made canonical (as the core's own directory is), the file's
// name kept, so that a link is judged as the link it is.
std::string AsTheCoreFindsIt(const std::string& path)
{
    const boost::filesystem::path absolute = boost::filesystem::absolute(path);
    boost::system::error_code error;
    const boost::filesystem::path directory = boost::filesystem::canonical(absolute.parent_path(), error);
    return error ? absolute.lexically_normal().string() : (directory / absolute.filename()).string();
}

// The crash ledger as the core's next start would read it.
struct Ledger {
    std::string path;
    bool readable = true;
    std::vector<faults::LedgerLine> lines;
};

std::string UtcTime(long long seconds)
{
    const time_t when = static_cast<time_t>(seconds);
    tm parts{};
    char text[32] = "?";
    if (gmtime_r(&when, &parts) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

void PrintLedgerEntry(const faults::LedgerLine& line, const faults::FileIdentity& file)
{
    Label("ledger");
    const char* sameFile = line.file == file ? "this file" : "another file";
    if (line.kind == faults::LedgerKind::kCrash)
        std::printf("crash at %s, %lld s after the start: %s in its %s on %s (%s)\n", UtcTime(line.time).c_str(),
                    line.seconds, line.signal.c_str(), line.entry.c_str(), line.thread.c_str(), sameFile);
    else
        std::printf("quarantined at %s (%s)\n", UtcTime(line.time).c_str(), sameFile);
}

// Prints the library's ledger lines and the quarantine rule's answer; false,
// with the core's message, when the next start would not load it.
bool JudgeLedger(const Library& library, const Ledger& ledger, std::string& message)
{
    if (!ledger.readable) {
        Label("ledger");
        std::printf("%s cannot be read: the core keeps it aside and quarantines nothing\n", ledger.path.c_str());
        return true;
    }
    const faults::FileIdentity file = faults::IdentityOf(library.path);
    const QuarantineVerdict verdict = JudgeQuarantine(ledger.lines, library.filename, file);
    for (const faults::LedgerLine& line : verdict.entries)
        PrintLedgerEntry(line, file);
    Label("quarantine");
    if (verdict.quarantined) {
        message = OpenFailureMessage(library.filename, QuarantineReason(verdict));
        std::printf("the next start would not load it\n");
    } else {
        std::printf("no: %d of the last %d starts crashed by it before they were stable\n", verdict.crashedRuns,
                    kQuarantineRuns);
    }
    return !verdict.quarantined;
}

// Returns whether the core would accept the library.
bool Inspect(const std::string& path, const Ledger& ledger, std::set<uint32_t>& knownIds)
{
    Library library;
    // The core opens full paths; a bare file name would make dlopen search
    // the library path instead of the current directory.
    library.path = AsTheCoreFindsIt(path);
    library.filename = boost::filesystem::path(library.path).filename().string();
    std::printf("%s\n", path.c_str());

    std::string message;
    TrustVerdict verdict;
    if (!JudgeLedger(library, ledger, message) || !JudgeTrust(library, verdict, message)) {
        PrintVerdict(false, message);
        return false;
    }
    // Judged from the file before any of its code runs.
    Label("hardened");
    std::printf("%s\n", HardeningSummary(JudgeHardening(library.path)).c_str());
    std::fflush(stdout);  // shown even if the loader fails hard on the file
    if (!OpenLibrary(library, verdict, message)) {
        PrintVerdict(false, message);
        return false;
    }
    PrintEntryPoints(library);
    if (!library.entries[kLoad]) {
        dlclose(library.handle);
        PrintVerdict(false, MissingLoadMessage(library.filename));
        return false;
    }
    _LoadParmsOut reply;
    int result = CallLoad(library, reply);
    if (!ReportLoad(library, result, reply, knownIds)) {
        dlclose(library.handle);  // as the core: no Unload for a rejected plugin
        return false;
    }
    CallUnload(library);
    if (reply.id != kResidentPluginId)
        dlclose(library.handle);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Ledger ledger;
    ledger.path = faults::kLedgerFile;
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "--ledger") {
        ledger.path = argv[2];
        first = 3;
    }
    if (argc <= first || argv[first][0] == '-') {
        std::fprintf(stderr, "Usage: %s [--ledger <file>] <plugin.so> [<plugin.so> ...]\n", argv[0]);
        return 2;
    }
    std::string why;
    ledger.readable = faults::ReadLedger(ledger.path, ledger.lines, why);
    std::set<uint32_t> knownIds = {kCoreSourceId};  // the core's own ID is always taken
    bool allAccepted = true;
    for (int i = first; i < argc; ++i) {
        if (!Inspect(argv[i], ledger, knownIds))
            allAccepted = false;
        std::fflush(stdout);
    }
    return allAccepted ? 0 : 1;
}
