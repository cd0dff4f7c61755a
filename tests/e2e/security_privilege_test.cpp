// What a program that a plugin starts can inherit from the core, who the
// core takes for its parent, and the files it writes in a working
// directory that others may write: each tried the way an attacker would,
// through the real core.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core_process.h"
#include "parent_as_user.h"

namespace dvrtest {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Has the plugin run `program arg` on its worker thread, its output in
// `out`, and returns that output once the run has been recorded.
std::string RunFromPlugin(const std::string& plugin, const std::string& program, const std::string& arg,
                          const std::string& out)
{
    SendPluginCommand(plugin, "child how=run prog=" + program + " arg=" + arg + " out=" + out + " label=" + arg);
    if (!PluginRecord(plugin).WaitForLine("child label=" + arg + " how=run "))
        return "(no run recorded)";
    return ReadFile(out);
}

const char kRunner[] = "id=0x30000\nworker=1\n";

// The ipc pipe, the stop pipe, the I/O service's descriptors and the
// syslog socket: a helper the plugin starts once the core runs holds none.
TEST(Privilege, HelperOfAPluginInheritsNoDescriptorOfTheCore)
{
    InstallTree tree;
    const std::string plugin = tree.AddPlugin("runner.so", kRunner);
    CoreOptions options;
    options.withParent = true;
    CoreProcess core(tree, options);
    ASSERT_TRUE(WaitForStart(core));
    EXPECT_EQ(RunFromPlugin(plugin, DVR_PRIVILEGE_PROBE, "fds", tree.root + "/fds"), "");
    EXPECT_EQ(PluginRecord(plugin).Count("how=run pid="), 1);
    EXPECT_EQ(PluginRecord(plugin).Count(" status=0 "), 1);
    ASSERT_TRUE(core.SendPacket(8));
    EXPECT_EQ(core.WaitExit(), 0);
}

// A setuid-root program run by a plugin's helper that drops to its real
// user keeps no capability and cannot become root again: the secure bit the
// identity switch needed is gone, and no_new_privs keeps the setuid bit from
// raising anything in the first place.
TEST(Privilege, SetuidHelperOfAPluginNeitherKeepsNorRegainsRoot)
{
    if (std::string reason = ParentAsUserUnavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    InstallTree tree;
    const std::string plugin = tree.AddPlugin("runner.so", kRunner);
    GiveTreeTo(tree, kUser);
    const std::string probe = tree.root + "/probe";
    fs::copy_file(DVR_PRIVILEGE_PROBE, probe);
    ASSERT_EQ(chown(probe.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(probe.c_str(), 04755), 0);
    CoreProcess core(tree, ParentAsUser(tree, kUser));
    const int pid = CorePid(core);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForStart(core));
    EXPECT_EQ(RunFromPlugin(plugin, probe, "setuid", tree.workDir + "/setuid"),
              "uid=4711 euid=4711 capeff=" + std::string(kNoCapabilities) + " regained=0\n");
    EXPECT_EQ(StatusField(std::to_string(pid), "NoNewPrivs"), "1");
    core.Signal(SIGTERM);
    EXPECT_EQ(core.WaitExit(), 0);
}

// Waits up to `timeout` for the child `pid`; its wait status, or -1 after
// killing it when it did not end.
int WaitForChild(pid_t pid, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

// What the terminal's master end holds, once every writer has ended.
std::string Drain(int master)
{
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

// The parent makes the pipe, starts the core and ends before the core reads
// its status: the core, adopted by the test (a subreaper), must not take its
// adopter for its parent (as root, it would have run on as the adopter's
// user). The pipe's peer is the parent that ended, so the core stops.
TEST(Privilege, CoreWhoseParentEndedBeforeItWasIdentifiedStopsWithStatusOne)
{
    InstallTree tree;
    const std::string plugin = tree.AddPlugin("never.so", "id=0x30000\n");
    // The console: the core writes its lines only to a terminal.
    int console = -1, terminal = -1;
    ASSERT_EQ(openpty(&console, &terminal, nullptr, nullptr, nullptr), 0);
    int report[2];  // the parent tells the test the core's process ID
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const pid_t parent = fork();
    if (parent == 0) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0)
            _exit(3);
        const pid_t self = getpid();
        const pid_t child = fork();
        if (child == 0) {
            while (getppid() == self)  // until the parent has ended
                usleep(1000);
            if (dup2(terminal, 1) < 0 || dup2(terminal, 2) < 0 || chdir(tree.workDir.c_str()) != 0)
                _exit(4);
            const std::string descriptor = std::to_string(ends[0]);
            execl(tree.exe.c_str(), tree.exe.c_str(), descriptor.c_str(), static_cast<char*>(nullptr));
            _exit(5);
        }
        _exit(write(report[1], &child, sizeof child) == sizeof child ? 0 : 6);
    }
    ASSERT_GT(parent, 0);
    close(report[1]);
    close(terminal);
    pid_t core = -1;
    const bool reported = read(report[0], &core, sizeof core) == sizeof core;
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    ASSERT_TRUE(reported && status == 0);
    // The parent has ended: the core is the test's child now.
    status = WaitForChild(core, std::chrono::seconds(20));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    const std::string text = Drain(console);
    close(console);
    ASSERT_TRUE(WIFEXITED(status)) << "still running after 20 s: " << text;
    EXPECT_EQ(WEXITSTATUS(status), 1) << text;
    EXPECT_NE(text.find("unknown parent: the ipc pipe's peer is process " + std::to_string(parent) +
                        ", not the parent process " + std::to_string(getpid())),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("failed to initialize core"), std::string::npos) << text;
    EXPECT_TRUE(PluginRecord(plugin).Lines().empty());
}

// Someone else's links named plugins.xml and core.xml.pending in a working
// directory that everybody may write: the core writes neither target and
// leaves both files its own regular files.
TEST(Privilege, CoreWritesThroughNoLinkInItsWorkingDirectory)
{
    InstallTree tree;
    ASSERT_EQ(chmod(tree.workDir.c_str(), 0777), 0);
    struct Trap {
        std::string name, victim;
    };
    const Trap traps[] = {{"plugins.xml", tree.root + "/victim1"}, {"core.xml.pending", tree.root + "/victim2"}};
    for (const Trap& trap : traps) {
        std::ofstream(trap.victim) << "precious\n";
        const std::string link = tree.workDir + "/" + trap.name;
        ASSERT_EQ(symlink(trap.victim.c_str(), link.c_str()), 0);
        if (geteuid() == 0) {  // as root the links can be another user's
            ASSERT_EQ(lchown(link.c_str(), kUser, kUser), 0);
        }
    }
    CoreProcess core(tree, CoreOptions{});
    ASSERT_TRUE(WaitForStart(core));
    core.Signal(SIGTERM);
    EXPECT_EQ(core.WaitExit(), 0);

    for (const Trap& trap : traps)
        EXPECT_EQ(ReadFile(trap.victim), "precious\n") << trap.name;
    for (const char* name : {"plugins.xml", "core.xml"}) {
        struct stat info;
        ASSERT_EQ(lstat((tree.workDir + "/" + name).c_str(), &info), 0) << name;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
        EXPECT_EQ(info.st_uid, geteuid()) << name;
        EXPECT_NE(tree.ReadWorkFile(name).find("<Zolt"), std::string::npos) << name;
    }
    EXPECT_FALSE(tree.WorkFileExists("core.xml.pending"));
}

// The core's own threads that run no plugin code (the watchdog, the
// core.xml writer started by the I/O thread for a level change, the main
// thread after the start) hold only the running set; only the I/O thread
// and the worker, which run plugin code started before the reduction, keep
// raw I/O.
TEST(Privilege, OnlyThreadsThatRunPluginCodeKeepRawIo)
{
    if (std::string reason = ParentAsUserUnavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    InstallTree tree;
    const std::string plugin = tree.AddPlugin("caps.so", std::string(kRunner) + "on_ipc=caps\n");
    GiveTreeTo(tree, kUser);
    CoreOptions options = ParentAsUser(tree, kUser);
    options.wrapper.insert(options.wrapper.end(), {"-c", "send 0x300000 100 0 hello"});
    CoreProcess core(tree, options);
    const int pid = CorePid(core);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForStart(core));
    SendPluginCommand(plugin, "doc xml=<Zolt%20Delta=\"1\"><Modules><Module%20Name=\"m\"><Plugin%20ID=\"196608\""
                              "%20LogLevel=\"75\"/></Module></Modules></Zolt>");
    ASSERT_TRUE(WaitUntil([&] { return tree.ReadWorkFile("core.xml").find("LogLevel=\"75\"") != std::string::npos; }));
    const PluginRecord record(plugin);
    ASSERT_TRUE(record.WaitForLine("caps tid="));
    const std::set<std::string> pluginThreads = {Field(record.LinesStartingWith("worker tid=").at(0), "tid"),
                                                 Field(record.LinesStartingWith("caps tid=").at(0), "tid")};
#ifdef __SANITIZE_THREAD__
    int runtimeThreads = 1;  // ThreadSanitizer's background thread, started early in the start
#else
    int runtimeThreads = 0;
#endif
    int others = 0;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const std::string tid = entry.path().filename().string();
        const std::string thread = std::to_string(pid) + "/task/" + tid;
        const bool runsPluginCode = pluginThreads.count(tid) != 0;
        const std::string effective = StatusField(thread, "CapEff"), permitted = StatusField(thread, "CapPrm");
        if (!runsPluginCode && effective == kStartupSet && runtimeThreads > 0) {
            --runtimeThreads;
            continue;
        }
        const std::string held = runsPluginCode ? kStartupSet : kRunningSet;
        EXPECT_EQ(effective, held) << "thread " << tid;
        EXPECT_EQ(permitted, held) << "thread " << tid;
        others += !runsPluginCode;
    }
    EXPECT_GE(others, 3) << "the main thread, the watchdog and the writer";
    core.Signal(SIGTERM);
    EXPECT_EQ(core.WaitExit(), 0);
}

// A core with file capabilities started by an ordinary user runs in
// secure-execution mode: the environment that user gave it reaches no
// library (tcmalloc would write heap profiles and run its leak checker)
// and no program a plugin starts.
TEST(Privilege, CoreWithFileCapabilitiesReadsNoEnvironment)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: a core with file capabilities started by another user";
    InstallTree tree;
    const std::string plugin = tree.AddPlugin("runner.so", kRunner);
    const std::string probe = tree.root + "/probe";
    fs::copy_file(DVR_PRIVILEGE_PROBE, probe);
    GiveTreeTo(tree, kUser);
    // After the change of owner, which clears file capabilities.
    if (std::system(("setcap cap_net_admin,cap_net_raw,cap_sys_rawio+p " + tree.exe).c_str()) != 0)
        GTEST_SKIP() << "needs root: setcap cannot give the core file capabilities here";
    // The parent, and so the core, run as the user from the start: only the
    // file's capabilities raise the core, and the core switches no identity.
    CoreOptions options;
    options.wrapper = {"setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
                       "--clear-groups", DVR_PARENT_SIM};
    // In the working directory, which the user may write (the rest of the tree stays root's).
    options.env = {"HEAPPROFILE=" + tree.workDir + "/profile", "HEAPCHECK=normal", "DVR_PROBE=1"};
    CoreProcess core(tree, options);
    const int pid = CorePid(core);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForStart(core));
    EXPECT_EQ(StatusField(std::to_string(pid), "Uid"), "4711\t4711\t4711\t4711");
    EXPECT_EQ(StatusField(std::to_string(pid), "CapPrm"), kRunningSet) << "started with its file capabilities";
    // Only what the libraries set for themselves (tcmalloc sets GLIBCXX_FORCE_NEW
    // and GLIBCPP_FORCE_NEW) may be there, nothing of the starter's.
    const std::string environment = RunFromPlugin(plugin, probe, "env", tree.workDir + "/env");
    for (const char* given : {"HEAPPROFILE=", "HEAPCHECK=", "DVR_PROBE=", "PATH="})
        EXPECT_EQ(environment.find(given), std::string::npos) << environment;
    EXPECT_EQ(PluginRecord(plugin).Count(" status=0 "), 1);
    core.Signal(SIGTERM);
    EXPECT_EQ(core.WaitExit(), 0);
    for (const auto& entry : fs::directory_iterator(tree.workDir))
        EXPECT_EQ(entry.path().filename().string().rfind("profile", 0), std::string::npos) << entry.path();
    EXPECT_EQ(core.PlainOutput().find("heap"), std::string::npos) << core.PlainOutput();
}

}  // namespace
}  // namespace dvrtest
