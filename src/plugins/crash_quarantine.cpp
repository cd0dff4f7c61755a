#include "plugins/crash_quarantine.h"

#include <boost/filesystem/path.hpp>

#include "log/core_log.h"
#include "plugins/load_verdict.h"

namespace {

using faults::LedgerKind;
using faults::LedgerLine;

// Whether one run (its lines after the start line) counts for the plugin:
// it crashed the core before the run was stable, or it was quarantined;
// either with the same file. `newest` takes its crash, when it has one.
bool RunCounts(const std::vector<LedgerLine>& run, const std::string& name, const faults::FileIdentity& file,
               const LedgerLine*& newest)
{
    for (const LedgerLine& line : run) {
        if (line.kind == LedgerKind::kStable)
            return false;
        const bool ours = line.plugin == name && line.file == file;
        if (ours && line.kind == LedgerKind::kCrash && newest == nullptr)
            newest = &line;
        if (ours && (line.kind == LedgerKind::kCrash || line.kind == LedgerKind::kQuarantined))
            return true;
    }
    return false;
}

// The runs of the history, oldest first; lines before the first start line
// belong to no run.
std::vector<std::vector<LedgerLine>> Runs(const std::vector<LedgerLine>& history)
{
    std::vector<std::vector<LedgerLine>> runs;
    for (const LedgerLine& line : history) {
        if (line.kind == LedgerKind::kStart)
            runs.emplace_back();
        else if (!runs.empty())
            runs.back().push_back(line);
    }
    return runs;
}

}  // namespace

QuarantineVerdict JudgeQuarantine(const std::vector<LedgerLine>& history, const std::string& filename,
                                  const faults::FileIdentity& file)
{
    QuarantineVerdict verdict;
    const std::string name = faults::LedgerName(filename);
    for (const LedgerLine& line : history)
        if (line.plugin == name)
            verdict.entries.push_back(line);
    const std::vector<std::vector<LedgerLine>> runs = Runs(history);
    const LedgerLine* newestCrash = nullptr;
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
        const LedgerLine* crash = nullptr;
        if (!RunCounts(*run, name, file, crash))
            break;
        if (newestCrash == nullptr)
            newestCrash = crash;
        ++verdict.crashedRuns;
    }
    // Quarantine lines carry the crash they stand for.
    if (newestCrash == nullptr)
        for (auto line = verdict.entries.rbegin(); line != verdict.entries.rend() && newestCrash == nullptr; ++line)
            if (line->kind == LedgerKind::kQuarantined && line->file == file)
                newestCrash = &*line;
    verdict.quarantined = verdict.crashedRuns >= kQuarantineRuns;
    verdict.signal = newestCrash != nullptr ? newestCrash->signal : "-";
    verdict.entry = newestCrash != nullptr ? newestCrash->entry : "-";
    return verdict;
}

std::string QuarantineReason(const QuarantineVerdict& verdict)
{
    // A fault outside the plugin's entry points happened in its own code.
    const std::string where = verdict.entry != "-" ? verdict.entry : "own code";
    return "it crashed the core at each of its last " + std::to_string(kQuarantineRuns) + " starts (" +
           verdict.signal + " in its " + where + "); replace the file or remove the ledger to load it again";
}

bool PassesQuarantine(std::map<std::string, std::string>& failedPlugins, const std::string& path)
{
    const std::string filename = boost::filesystem::path(path).filename().string();
    const faults::FileIdentity file = faults::IdentityOf(path);
    faults::NoteLoadedFile(filename, file);
    const QuarantineVerdict verdict = JudgeQuarantine(faults::LedgerHistory(), filename, file);
    if (!verdict.quarantined)
        return true;
    const std::string reason = QuarantineReason(verdict);
    CoreLog(kLogCritical, "%s", OpenFailureMessage(filename, reason).c_str());
    failedPlugins[filename] = reason;
    LedgerLine line;
    line.kind = LedgerKind::kQuarantined;
    line.signal = verdict.signal;
    line.plugin = faults::LedgerName(filename);
    line.entry = verdict.entry;
    line.thread = "-";
    line.file = file;
    faults::AppendLedgerLine(line);
    return false;
}
