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

// Runs the configuration part of a start as user 65534 in `directory`; the
// core's log lines (or why it could not run) end up in its file "lines".
void StartAsNobody(const std::string& directory)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::string result = "could not become user 65534";
        // Without the secure bit an earlier test may have set, the switch
        // drops root's right to read every file.
        prctl(PR_SET_SECUREBITS, 0);
        if (chdir(directory.c_str()) == 0 && setgid(65534) == 0 && setuid(65534) == 0) {
            RecordingCore core;
            core.ReadConfiguration();
            core.WriteCoreDocument();
            result = core.lines;
            for (const _EventParmsIn& event : core.eventQueue.TakeAll())
                std::free(event.data);
        }
        xmltest::WriteFile(directory + "/lines", result);
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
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

    StartAsNobody(dir.path);
    const std::string lines = xmltest::ReadFile(dir / "lines");
    EXPECT_NE(lines.find("50 core.xml could not be read (Failed to open file), kept as core.xml.unreadable"),
              std::string::npos)
        << lines;
    EXPECT_EQ(xmltest::ReadFile(dir / "core.xml.unreadable"), settings);
    // The start wrote its defaults in a file of its own.
    EXPECT_NE(xmltest::ReadFile(dir / "core.xml").find("Throttling=\"1\""), std::string::npos);
}

}  // namespace
