// The quarantine of a plugin that crashes the core at every start: a
// plugin library that crashed the core before its run was stable in each of
// the last kQuarantineRuns runs in the crash ledger, with no other run
// between them, and whose file is the same file (device, inode, size and
// modification time) in all of them and now, is not loaded. A run in which
// it was already quarantined counts as one of those runs, so it stays out
// until its file changes or the ledger is removed. A crash blamed on the
// core itself names no plugin and quarantines nothing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "faults/crash_ledger.h"

constexpr int kQuarantineRuns = 3;

struct QuarantineVerdict {
    bool quarantined = false;
    int crashedRuns = 0;              // the newest runs in a row that count for the plugin
    std::string signal, entry;        // of its newest crash ("-" where none)
    std::vector<faults::LedgerLine> entries;  // the ledger's lines that name the plugin
};

// Judges `filename` (its name as the loader knows it) with the identity of
// its file now, against the runs of `history` (oldest first).
QuarantineVerdict JudgeQuarantine(const std::vector<faults::LedgerLine>& history, const std::string& filename,
                                  const faults::FileIdentity& file);

// "it crashed the core at each of its last 3 starts (SIGSEGV in its Open);
// replace the file or remove the ledger to load it again"
std::string QuarantineReason(const QuarantineVerdict& verdict);

// The loader's check before it opens the library at `path`: notes the
// file's identity for the crash ledger, and refuses a quarantined plugin
// (a critical line, its entry in `failedPlugins` for plugins.xml, a
// quarantine line in the ledger). True when the library may be opened.
bool PassesQuarantine(std::map<std::string, std::string>& failedPlugins, const std::string& path);
