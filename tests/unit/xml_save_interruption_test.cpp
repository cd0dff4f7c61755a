// core.xml saved by the real WriteCoreDocument, and loaded back, with the
// process killed at every file-changing system call in turn: the save runs
// in a forked child under ptrace, which the test kills as it enters the
// N-th open, write, flush, close, rename or unlink, for N = 1, 2, ... until
// the save runs to its end. After every kill the load must find a complete
// version, the old or the new one, and never lose the file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "xml/xml_document.h"
#include "traced_child.h"
#include "xml_test_support.h"

namespace {

using xmltest::Exists;
using xmltest::ReadFile;
using xmltest::TempDir;
using xmltest::WriteFile;

// The calls that create, fill, flush, close, move or remove files.
bool ChangesFiles(long number)
{
    static const std::vector<long> kCalls = {
#ifdef SYS_open
        SYS_open,
#endif
#ifdef SYS_creat
        SYS_creat,
#endif
#ifdef SYS_rename
        SYS_rename,
#endif
#ifdef SYS_unlink
        SYS_unlink,
#endif
        SYS_openat, SYS_write, SYS_writev, SYS_pwrite64, SYS_fsync, SYS_fdatasync, SYS_close,
        SYS_renameat, SYS_renameat2, SYS_unlinkat,
    };
    for (long call : kCalls)
        if (call == number)
            return true;
    return false;
}

long SyscallNumber(pid_t pid)
{
#if defined(__x86_64__)
    return ptrace(PTRACE_PEEKUSER, pid, offsetof(user_regs_struct, orig_rax), nullptr);
#elif defined(__i386__)
    return ptrace(PTRACE_PEEKUSER, pid, offsetof(user_regs_struct, orig_eax), nullptr);
#else
#error "only x86 targets are traced"
#endif
}

enum class Outcome { Killed, Completed, Failed };

void BeginInterruptions() { tracedchild::BeginTracing(); }

// Runs `body` in a forked child and kills it as it enters its `stop`-th
// file-changing call after BeginInterruptions(). The call itself never
// runs. Completed: the body ended first.
Outcome RunKilledAt(int stop, const std::function<void()>& body)
{
    int counted = 0;
    const auto end = tracedchild::TraceSystemCalls(body, [](pid_t) {}, [&](pid_t pid, bool entry) {
        return !(entry && ChangesFiles(SyscallNumber(pid)) && ++counted == stop);
    });
    return end == tracedchild::TraceEnd::Exited ? Outcome::Completed
           : end == tracedchild::TraceEnd::Killed ? Outcome::Killed
                                                  : Outcome::Failed;
}

// Runs `body` killed at every step in turn, calling `check` after each
// kill; returns the number of kills (0 when tracing failed).
int InterruptEveryStep(const std::function<void()>& prepare, const std::function<void()>& body,
                       const std::function<void(int step)>& check)
{
    for (int step = 1;; ++step) {
        prepare();
        const Outcome outcome = RunKilledAt(step, body);
        if (outcome == Outcome::Failed) {
            ADD_FAILURE() << "tracing failed at step " << step;
            return 0;
        }
        if (outcome == Outcome::Completed)
            return step - 1;
        check(step);
        if (step > 200) {
            ADD_FAILURE() << "the save never completes";
            return 0;
        }
    }
}

// A core.xml by hand, as an operator would keep it: the "old" version.
const std::string kOldCoreXml =
    "<?xml ?>\n<Zolt Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n"
    "    <Modules>\n        <Module ID=\"-2147483648\" Name=\"Core\" Version=\"1.0.0.0\">\n"
    "            <Plugin ID=\"196608\" LogLevel=\"75\" />\n        </Module>\n    </Modules>\n</Zolt>\n";

// The child's body: the real WriteCoreDocument of a core with levels and
// throttling that differ from the old file's, in `directory`.
void WriteCoreXmlIn(const std::string& directory)
{
    tracedchild::WorkIn(directory);
    auto core = std::make_unique<dvrcore>("/opt/dvr/bin/core");
    core->productVersion = "2.0.0.7";
    core->throttlingEnabled = false;
    core->SetLogLevel(0, 25);
    core->SetLogLevel(3, 50);
    BeginInterruptions();
    core->WriteCoreDocument();
}

std::string NewCoreXml(const TempDir& dir)
{
    std::remove((dir / "core.xml").c_str());
    EXPECT_EQ(RunKilledAt(-1, [&] { WriteCoreXmlIn(dir.path); }), Outcome::Completed);
    return ReadFile(dir / "core.xml");
}

bool ReadsAs(const std::string& path, const std::string& expected)
{
    XmlDocument document;
    return document.SafeLoadFile(path) && ReadFile(path) == expected && !Exists(path + ".bak");
}

// The files of a save, whichever exist, are their owner's alone: the old
// ones as the test makes them, the new ones as the save creates them.
void ExpectOwnerOnly(const std::string& path)
{
    for (const std::string& name : {path, path + ".pending", path + ".bak"}) {
        struct stat info;
        if (stat(name.c_str(), &info) == 0) {
            EXPECT_EQ(info.st_mode & 077, 0u) << name;
        }
    }
}

void WriteOwnerOnly(const std::string& path, const std::string& content)
{
    WriteFile(path, content);
    chmod(path.c_str(), 0600);
}

void RemoveSideFiles(const std::string& path)
{
    std::remove((path + ".pending").c_str());
    std::remove((path + ".bak").c_str());
}

struct StartState {
    const char* what;
    bool oldFile;
    const char* staleBackup;   // content of a core.xml.bak left by an earlier run, or null
    const char* stalePending;  // likewise core.xml.pending
};

TEST(SaveInterruption, CoreXmlKilledAtEveryStepLoadsAsTheOldOrTheNewVersion)
{
    TempDir dir;
    const std::string path = dir / "core.xml";
    const std::string newText = NewCoreXml(dir);
    ASSERT_NE(newText.find("Throttling=\"0\""), std::string::npos) << newText;
    ASSERT_NE(newText, kOldCoreXml);

    const StartState states[] = {
        {"old file only", true, nullptr, nullptr},
        {"old file with stale side files", true, "<stale backup />", "<half"},
        {"first save, no file yet", false, nullptr, nullptr},
    };
    int kills = 0;
    for (const StartState& state : states) {
        SCOPED_TRACE(state.what);
        int sawOld = 0, sawNew = 0;
        auto prepare = [&] {
            RemoveSideFiles(path);
            std::remove(path.c_str());
            if (state.oldFile)
                WriteOwnerOnly(path, kOldCoreXml);
            if (state.staleBackup)
                WriteOwnerOnly(path + ".bak", state.staleBackup);
            if (state.stalePending)
                WriteOwnerOnly(path + ".pending", state.stalePending);
        };
        auto check = [&](int step) {
            SCOPED_TRACE("killed at step " + std::to_string(step));
            ExpectOwnerOnly(path);
            if (ReadsAs(path, newText)) {
                ++sawNew;
            } else if (state.oldFile) {
                EXPECT_TRUE(ReadsAs(path, kOldCoreXml)) << "core.xml: " << ReadFile(path);
                ++sawOld;
            } else {
                XmlDocument document;
                EXPECT_FALSE(document.SafeLoadFile(path)) << "a partial file: " << ReadFile(path);
                EXPECT_FALSE(Exists(path));
                ++sawOld;
            }
            // The next save replaces whatever the killed one left behind.
            XmlDocument next;
            next.Parse(newText.c_str());
            ASSERT_EQ(next.ErrorId(), 0);
            EXPECT_TRUE(next.SafeSaveFile(path)) << next.ErrorDesc();
            EXPECT_TRUE(ReadsAs(path, newText));
            EXPECT_FALSE(Exists(path + ".pending"));
        };
        const int steps = InterruptEveryStep(prepare, [&] { WriteCoreXmlIn(dir.path); }, check);
        // Open, write, flush and close the pending file, remove the backup,
        // two renames, remove the backup: a kill before and after the swap.
        EXPECT_GE(steps, 8);
        EXPECT_GT(sawOld, 0);
        EXPECT_GT(sawNew, 0);
        kills += steps;
    }
    std::printf("core.xml saves killed and recovered: %d\n", kills);
}

// The load's own repair of an interrupted save (putting the backup back, or
// removing it) killed at every step: the next load still finds the version
// that the first would have given.
TEST(SaveInterruption, LoadKilledWhileRepairingStillFindsTheSameVersion)
{
    TempDir dir;
    const std::string path = dir / "core.xml";
    const std::string newText = NewCoreXml(dir);
    struct RepairState {
        const char* what;
        const char* file;  // core.xml, or null when absent
        const char* expected;
    };
    const std::string damaged = newText.substr(0, newText.size() / 2);
    const RepairState states[] = {
        {"moved to the backup", nullptr, kOldCoreXml.c_str()},
        {"new file beside the backup", newText.c_str(), newText.c_str()},
        {"damaged file beside the backup", damaged.c_str(), kOldCoreXml.c_str()},
    };
    int kills = 0;
    for (const RepairState& state : states) {
        SCOPED_TRACE(state.what);
        auto prepare = [&] {
            RemoveSideFiles(path);
            std::remove(path.c_str());
            WriteFile(path + ".bak", kOldCoreXml);
            WriteFile(path + ".pending", newText);
            if (state.file)
                WriteFile(path, state.file);
        };
        auto load = [&] {
            XmlDocument document;
            BeginInterruptions();
            document.SafeLoadFile(path);
        };
        auto check = [&](int step) {
            SCOPED_TRACE("killed at step " + std::to_string(step));
            EXPECT_TRUE(ReadsAs(path, state.expected)) << "core.xml: " << ReadFile(path);
        };
        const int steps = InterruptEveryStep(prepare, load, check);
        EXPECT_GE(steps, 1);
        kills += steps;
    }
    std::printf("core.xml loads killed while repairing and recovered: %d\n", kills);
}

}  // namespace
