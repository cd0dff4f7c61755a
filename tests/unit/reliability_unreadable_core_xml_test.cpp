// A core.xml that the core's user may not read (the operator saved it as
// root, say): the start must not replace it with the defaults and lose it.
// The core runs in a forked child as another user; the file stays root's.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/dvrcore.h"
#include "xml_test_support.h"

namespace {

class RecordingCore : public dvrcore {
public:
    RecordingCore() : dvrcore("/opt/dvr/bin/core") {}
    void WriteLogLine(uint32_t, int level, const char* text, uint32_t maxLength) override
    {
        lines += std::to_string(level) + " " + std::string(text, strnlen(text, maxLength)) + "\n";
    }
    std::string lines;
};

// Runs the configuration part of a start as user 65534 in `directory` and
// returns the core's log lines, or why it could not.
std::string StartAsNobody(const std::string& directory)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string result;
        // Without the secure bit an earlier test may have set, the switch
        // drops root's right to read every file.
        prctl(PR_SET_SECUREBITS, 0);
        if (chdir(directory.c_str()) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            result = "could not become user 65534";
        } else {
            RecordingCore core;
            core.ReadConfiguration();
            core.WriteCoreDocument();
            result = core.lines;
            for (const _EventParmsIn& event : core.eventQueue)
                std::free(event.data);
            core.eventQueue.clear();
        }
        ssize_t ignored = write(fds[1], result.data(), result.size());
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    std::string result;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return result;
}

TEST(UnreadableCoreXml, IsKeptAsideInsteadOfBeingReplaced)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the file belongs to root, the core runs as another user";
    xmltest::TempDir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    const std::string settings =
        "<Zolt><Memory Throttling=\"0\"/><Modules><Module><Plugin ID=\"196608\" LogLevel=\"50\"/>"
        "</Module></Modules></Zolt>";
    xmltest::WriteFile(dir / "core.xml", settings);
    ASSERT_EQ(chmod((dir / "core.xml").c_str(), 0600), 0);

    const std::string lines = StartAsNobody(dir.path);
    EXPECT_NE(lines.find("50 core.xml could not be read (Failed to open file), kept as core.xml.unreadable"),
              std::string::npos)
        << lines;
    EXPECT_EQ(xmltest::ReadFile(dir / "core.xml.unreadable"), settings);
    // The start wrote its defaults in a file of its own.
    EXPECT_NE(xmltest::ReadFile(dir / "core.xml").find("Throttling=\"1\""), std::string::npos);
}

}  // namespace
