// The quarantine rule over ledger histories: which rows of starts keep a
// plugin out, and which break the row.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "faults/crash_ledger.h"
#include "plugins/crash_quarantine.h"

namespace {

using faults::FileIdentity;
using faults::LedgerKind;
using faults::LedgerLine;

const FileIdentity kFile{8, 1234, 4096, 1700000000123456789LL, true};
const FileIdentity kOtherFile{8, 1235, 4096, 1700000000123456789LL, true};

LedgerLine Line(LedgerKind kind, const std::string& plugin = "-", const FileIdentity& file = {})
{
    LedgerLine line;
    line.kind = kind;
    line.signal = kind == LedgerKind::kCrash || kind == LedgerKind::kQuarantined ? "SIGSEGV" : "-";
    line.plugin = plugin;
    line.entry = plugin != "-" ? "Open" : "-";
    line.thread = "-";
    line.file = file;
    return line;
}

// One word per run, oldest first; each letter one line after the start
// line: C a crash of x.so, F a crash of x.so's earlier file, O a crash of
// another plugin, N a crash of the core itself, S stable, Q quarantined,
// K nothing more (a kill). A leading '!' puts a crash of x.so before the
// first start line.
std::vector<LedgerLine> History(const std::string& runs)
{
    std::vector<LedgerLine> history;
    std::istringstream words(runs);
    for (std::string word; words >> word;) {
        if (word == "!") {
            history.push_back(Line(LedgerKind::kCrash, "x.so", kFile));
            continue;
        }
        history.push_back(Line(LedgerKind::kStart));
        for (char letter : word) {
            switch (letter) {
            case 'C': history.push_back(Line(LedgerKind::kCrash, "x.so", kFile)); break;
            case 'F': history.push_back(Line(LedgerKind::kCrash, "x.so", kOtherFile)); break;
            case 'O': history.push_back(Line(LedgerKind::kCrash, "y.so", kFile)); break;
            case 'N': history.push_back(Line(LedgerKind::kCrash)); break;
            case 'S': history.push_back(Line(LedgerKind::kStable)); break;
            case 'Q': history.push_back(Line(LedgerKind::kQuarantined, "x.so", kFile)); break;
            default: break;
            }
        }
    }
    return history;
}

struct RuleCase {
    const char* runs;
    bool quarantined;
    int crashedRuns;
};

const RuleCase kCases[] = {
    {"C C C", true, 3},
    {"C C", false, 2},
    {"K C C C", true, 3},
    {"C C S C C", false, 2},          // a stable run starts the count afresh
    {"C C K C C", false, 2},          // so does a killed run
    {"C C O C C", false, 2},          // and another plugin's crash
    {"C C SC", false, 0},             // a crash after the run was stable
    {"C F C", false, 1},              // the earlier file's crashes are not this file's
    {"N N N", false, 0},              // the core itself names no plugin
    {"C C C Q Q", true, 5},           // it stays out while the file is unchanged
    {"C C C QS QS", true, 5},         // stable runs without it do not lift it
    {"C C C Q S", false, 0},          // a stable run with it loaded (an edited ledger) does
    {"! ! ! C C", false, 2},          // lines before the first start belong to no run
    {"C C C K", false, 0},
};

void PrintTo(const RuleCase& rule, std::ostream* out) { *out << '"' << rule.runs << '"'; }

class QuarantineRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(QuarantineRule, CountsTheNewestRowOfCrashedStarts)
{
    const RuleCase& rule = GetParam();
    const QuarantineVerdict verdict = JudgeQuarantine(History(rule.runs), "x.so", kFile);
    EXPECT_EQ(verdict.quarantined, rule.quarantined);
    EXPECT_EQ(verdict.crashedRuns, rule.crashedRuns);
}

INSTANTIATE_TEST_SUITE_P(Histories, QuarantineRule, ::testing::ValuesIn(kCases));

TEST(QuarantineRule, AnotherFileOrAFileThatCannotBeReadIsNotQuarantined)
{
    EXPECT_FALSE(JudgeQuarantine(History("C C C"), "x.so", kOtherFile).quarantined);
    EXPECT_FALSE(JudgeQuarantine(History("C C C"), "x.so", FileIdentity{}).quarantined);
    EXPECT_FALSE(JudgeQuarantine(History("C C C"), "z.so", kFile).quarantined);
}

TEST(QuarantineRule, TheReasonNamesTheNewestCrash)
{
    const QuarantineVerdict verdict = JudgeQuarantine(History("C C C Q"), "x.so", kFile);
    EXPECT_EQ(QuarantineReason(verdict), "it crashed the core at each of its last 3 starts (SIGSEGV in its Open); "
                                         "replace the file or remove the ledger to load it again");
}

// A name with a tab or a line end cannot split the line it is written in.
TEST(CrashLedgerText, NamesAreWrittenSoThatTheyReadBackAsOneField)
{
    EXPECT_EQ(faults::LedgerName("a\tb\nc\\d.so"), "a\\x09b\\x0ac\\x5cd.so");
    LedgerLine line = Line(LedgerKind::kCrash, faults::LedgerName("a\tb.so"), kFile);
    line.time = 1797854846;
    line.seconds = 3;
    EXPECT_EQ(faults::LedgerText(line),
              "crash\t1797854846\t3\tSIGSEGV\ta\\x09b.so\tOpen\t-\t8\t1234\t4096\t1700000000.123456789\n");
    // The longest name of control bytes still leaves the line its end.
    line.plugin = faults::LedgerName(std::string(255, '\t'));
    const std::string text = faults::LedgerText(line);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\t'), 10);
}

}  // namespace
