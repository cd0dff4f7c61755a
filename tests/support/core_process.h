// Test machinery for end-to-end tests: a temporary install tree, the real
// core executable started in it under a pseudo-terminal (so that console
// lines are captured as a user sees them), an optional parent on a
// socketpair, and the call records of the test plugins.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wait_until.h"

namespace dvrtest {

using Millis = std::chrono::milliseconds;

// The version this build of the core reports without a product.xml, and the
// console lines that end its start and begin its stop.
inline const std::string kCoreVersion = "1.0.0.0";
inline const std::string kStartedLine = "successfully started core version " + kCoreVersion;
inline const std::string kStoppingLine = "stopping core version " + kCoreVersion + "...";
// The start line whatever the version (a product.xml may set another).
inline constexpr char kStartedPrefix[] = "successfully started core version ";

// A temporary tree laid out as an installation:
//   <root>/bin/core                  a copy of the built core executable
//   <root>/bin/plugins/              plugin libraries
//   <root>/bin/protected-plugins/
//   <root>/work/                     the core's working directory (XML files)
// The destructor removes it (unless the environment has DVR_KEEP_TREES=1).
class InstallTree {
public:
    InstallTree();
    ~InstallTree();
    InstallTree(const InstallTree&) = delete;
    InstallTree& operator=(const InstallTree&) = delete;

    std::string root, binDir, exe, pluginsDir, protectedDir, workDir;

    // Copies a built test plugin variant (see tests/plugins/README.md) into
    // plugins/ (or protected-plugins/) as `fileName`, writes `config` into
    // "<copy>.conf" and returns the copy's full path.
    std::string AddPlugin(const std::string& fileName, const std::string& config,
                          const std::string& variant = "test_plugin", bool protectedPlugins = false);
    // Path of a plugin copy's call record ("<copy>.log") and command file ("<copy>.cmd").
    static std::string RecordPath(const std::string& pluginPath) { return pluginPath + ".log"; }
    static std::string CommandPath(const std::string& pluginPath) { return pluginPath + ".cmd"; }

    // Files relative to the working directory.
    void WriteWorkFile(const std::string& name, const std::string& content) const;
    std::string ReadWorkFile(const std::string& name) const;  // "" when missing
    bool WorkFileExists(const std::string& name) const;
};

struct CoreOptions {
    std::vector<std::string> args;  // extra arguments; the parent fd is appended when withParent
    bool withParent = false;        // create a socketpair and pass one end as the descriptor
    bool sendIdentity = true;       // with a parent: send an identity packet right after start
    std::string identityName = "korvad";
    std::string identityVersion = "9.8.7.6";
    bool usePty = true;             // stdout/stderr on a pseudo-terminal; else on a pipe
    std::vector<std::string> wrapper;  // e.g. {"setarch", "i686"}: run the core under it
    std::vector<std::string> env;   // extra KEY=VALUE entries
};

// The running core. The destructor kills (SIGKILL) and reaps it if still
// running, so a failing test never leaves a process behind; the core also
// gets SIGKILL when the thread that started it ends. A background thread
// drains the console all the time, so a chatty core never blocks on a full
// terminal. On a pty, lines end in "\r\n" (the terminal's default output
// translation is kept); PlainOutput() drops the "\r".
// The core runs in its own session with /dev/null as standard input and no
// descriptor of the test process but the ipc pipe (as descriptor 3).
// Use one CoreProcess from one test thread; Output() and friends may also be
// called from other threads.
class CoreProcess {
public:
    CoreProcess(const InstallTree& tree, CoreOptions options = {});
    ~CoreProcess();
    CoreProcess(const CoreProcess&) = delete;
    CoreProcess& operator=(const CoreProcess&) = delete;

    int pid() const { return pid_; }

    // Console output so far (both streams when on a pty), escape codes kept.
    std::string Output();
    // Output with ANSI colour sequences removed.
    std::string PlainOutput();
    // Waits until Output() contains `text`; false on time-out, and at once
    // when the console closed (the core exited) without it.
    bool WaitForOutput(const std::string& text, Millis timeout = 15s);
    // Number of occurrences of `text` in the output so far.
    int CountOutput(const std::string& text);

    void Signal(int signalNumber);
    // Waits for the process to end; returns its exit status, 128+signal if it
    // was killed, or -1 on time-out (the process is left running). Once it
    // returned a status, Output() holds everything the core wrote.
    int WaitExit(Millis timeout = 30s);
    bool Running();

    // --- the parent side (withParent only) ---
    int parentFd() const { return parentFd_; }
    // Sends one packet: the 16-byte header {length, target, kind, extra}
    // followed by `payload`. `length` 0 means 16 + payload size. Returns
    // false when the send failed (no pipe, the core closed its end, or the
    // socket stayed full for 10 s).
    bool SendPacket(uint32_t kind, const std::string& payload = "", uint32_t target = 0,
                    uint32_t extra = 0, uint32_t length = 0);
    bool SendRaw(const std::string& bytes);  // one send() of exactly these bytes
    // Receives one packet the core sent (its plugins' buffers); false on
    // time-out or once the core has closed its end (then ParentClosed()).
    // An empty packet gives true and an empty `packet`.
    bool ReceivePacket(std::string& packet, Millis timeout = 10s);
    // True once ReceivePacket found the core's end closed.
    bool ParentClosed() const { return parentClosed_; }
    void CloseParent();  // closes the parent's end of the socketpair

private:
    void ReadAvailable(Millis wait);  // one wait-and-drain step of the console reader
    void ReaderLoop();
    void Reaped(int waitStatus);
    void WaitForOutputEnd(Millis timeout);
    void StartChild(const InstallTree& tree, const CoreOptions& options);

    int pid_ = -1;
    int outputFd_ = -1;
    int parentFd_ = -1;
    bool exited_ = false;
    int status_ = -1;
    bool parentClosed_ = false;
    std::string output_;

    std::mutex outputMutex_;               // guards output_ and outputEnded_
    std::condition_variable outputChanged_;
    bool outputEnded_ = false;             // the console reached end of file
    int wakeFds_[2] = {-1, -1};            // wakes the reader for shutdown
    std::atomic<bool> stopReader_{false};
    std::thread reader_;
};

// Waits until the core has printed its start line (any version); on
// time-out, or when the core ended first, the failure shows the console.
// Use as ASSERT_TRUE(WaitForStart(core)).
testing::AssertionResult WaitForStart(CoreProcess& core, Millis timeout = 15s);
// Starts the core in `tree` into `core` and waits for its start line, as
// WaitForStart: ASSERT_TRUE(StartCore(core, tree, options)).
testing::AssertionResult StartCore(std::unique_ptr<CoreProcess>& core, const InstallTree& tree,
                                   CoreOptions options = {}, Millis timeout = 15s);

// The call record of one test-plugin copy: one line per call, see
// tests/plugins/README.md for the format.
class PluginRecord {
public:
    explicit PluginRecord(std::string pluginPath) : path_(InstallTree::RecordPath(pluginPath)) {}
    std::vector<std::string> Lines() const;
    // Lines that begin with `prefix` (for example "write " or "result label=e1").
    std::vector<std::string> LinesStartingWith(const std::string& prefix) const;
    bool WaitForLine(const std::string& substring, Millis timeout = 10s) const;
    int Count(const std::string& substring) const;

private:
    std::string path_;
};

// Appends command lines to a plugin copy's command file; the plugin's
// command thread executes them in order (tests/plugins/README.md).
void SendPluginCommand(const std::string& pluginPath, const std::string& command);

// Value of "key=value" in a record line ("" when absent).
std::string Field(const std::string& line, const std::string& key);

// A socketpair-free helper: the built core's path, the test plugins' directory.
std::string CoreExecutable();
std::string TestPluginDirectory();

}  // namespace dvrtest
