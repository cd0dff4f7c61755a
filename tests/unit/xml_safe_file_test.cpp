// The crash-safe save and the load with backup fallback, on real files and
// real faults: a directory the process may not write, a full file system,
// a file size limit, a backup name that cannot be removed.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "xml/xml_document.h"
#include "xml_test_support.h"

namespace {

using xmltest::Exists;
using xmltest::ReadFile;
using xmltest::TempDir;
using xmltest::WriteFile;

const std::string kOld = "<v n=\"old\" />\n";

XmlDocument NewVersion(std::size_t padding = 0)
{
    XmlDocument document;
    document.Parse(("<v n=\"new\" pad=\"" + std::string(padding, 'x') + "\"/>").c_str());
    return document;
}

// Runs `body` in a forked child and returns its result: for faults that
// belong to one process (another user, a file size limit, a private mount).
std::string InChild(const std::function<std::string()>& body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string result = body();
        ssize_t ignored = write(fds[1], result.data(), result.size());
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    std::string result;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return result;
}

// What a failed save must leave: the old file, no pending file, and the
// message in the document's error accessors; the tree is untouched.
std::string FailedSave(XmlDocument& document, const std::string& path)
{
    const std::string before = IndentedText(document);
    if (document.SafeSaveFile(path))
        return "saved";
    if (IndentedText(document) != before || ReadFile(path) != kOld || Exists(path + ".pending"))
        return "left damage";
    if (!document.Error() || document.ErrorId() != 2)
        return "error not recorded";
    return document.ErrorDesc();
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
    ~ScopedUmask() { umask(previous_); }

private:
    mode_t previous_;
};

TEST(SafeSaveTest, CreatesAnOwnerOnlyFileAndNoSideFiles)
{
    TempDir dir;
    const std::string path = dir / "core.xml";
    ScopedUmask mask(077);
    XmlDocument document = NewVersion();

    ASSERT_TRUE(document.SafeSaveFile(path));
    EXPECT_EQ(ReadFile(path), IndentedText(document));
    EXPECT_FALSE(Exists(path + ".pending"));
    EXPECT_FALSE(Exists(path + ".bak"));
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SafeSaveTest, ReplacesTheFileOverStaleSideFiles)
{
    TempDir dir;
    const std::string path = dir / "core.xml";
    WriteFile(path, kOld);
    WriteFile(path + ".bak", "<stale/>");
    WriteFile(path + ".pending", "<v n=\"ha");
    XmlDocument document = NewVersion();

    ASSERT_TRUE(document.SafeSaveFile(path));
    EXPECT_EQ(ReadFile(path), IndentedText(document));
    EXPECT_FALSE(Exists(path + ".pending"));
    EXPECT_FALSE(Exists(path + ".bak"));
}

TEST(SafeSaveTest, UnwritableDirectoryIsACreateError)
{
    TempDir dir;
    const std::string path = dir / "core.xml";
    WriteFile(path, kOld);
    ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
    XmlDocument document = NewVersion();

    // Root may write anywhere; the save runs as an ordinary user then. The
    // secure bits go first: a core initialised earlier in this process keeps
    // its capabilities across setuid, and with them the right to write.
    const std::string result = InChild([&] {
        if (geteuid() == 0 && (prctl(PR_SET_SECUREBITS, 0) != 0 || setuid(65534) != 0))
            return std::string("setuid failed");
        return FailedSave(document, path);
    });
    EXPECT_EQ(result, "create error 13");
}

TEST(SafeSaveTest, FileSizeLimitIsAWriteErrorOrAShortWrite)
{
    TempDir dir;
    const std::string path = dir / "core.xml";
    WriteFile(path, kOld);
    XmlDocument document = NewVersion(100);
    const std::size_t size = IndentedText(document).size();

    auto withLimit = [&](rlim_t limit) {
        return InChild([&] {
            signal(SIGXFSZ, SIG_IGN);  // the write then fails or stops short instead
            const rlimit fileSize{limit, limit};
            if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
                return std::string("setrlimit failed");
            return FailedSave(document, path);
        });
    };
    EXPECT_EQ(withLimit(0), "write error 27");
    EXPECT_EQ(withLimit(50), "only wrote 50 of " + std::to_string(size) + " bytes");
}

TEST(SafeSaveTest, FullFileSystemIsAWriteErrorOrAShortWrite)
{
    TempDir dir;
    const std::string disk = dir / "disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    const std::string path = disk + "/core.xml";
    XmlDocument document = NewVersion(6000);
    const std::size_t size = IndentedText(document).size();

    // A file system of two pages in a private mount namespace: the old file
    // takes one, and the filler (when given) the other.
    auto onSmallDisk = [&](std::size_t filler) {
        return InChild([&] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8k") != 0)
                return std::string("unavailable");
            WriteFile(path, kOld);
            WriteFile(disk + "/filler", std::string(filler, 'f'));
            return FailedSave(document, path);
        });
    };
    const std::string full = onSmallDisk(4096);
    if (full == "unavailable")
        GTEST_SKIP() << "no private tmpfs mounts here";
    EXPECT_EQ(full, "write error 28");
    EXPECT_EQ(onSmallDisk(0), "only wrote 4096 of " + std::to_string(size) + " bytes");
}

TEST(SafeSaveTest, BackupThatCannotBeRemovedFailsTheSwap)
{
    TempDir dir;
    const std::string path = dir / "core.xml";
    WriteFile(path, kOld);
    ASSERT_EQ(mkdir((path + ".bak").c_str(), 0700), 0);
    XmlDocument document = NewVersion();

    EXPECT_EQ(FailedSave(document, path), "xml file swap failed");
    EXPECT_TRUE(Exists(path + ".bak"));
}

// --- loading in every state an interrupted save leaves ---------------------

struct LoadCase {
    const char* name;
    std::optional<std::string> main, backup, pending;  // nullopt: absent
    std::optional<std::string> loads;                  // the version loaded; nullopt: fails
    std::string mainAfter;                             // "" : absent
    std::string errorAfter;                            // ErrorDesc when the load fails
};

const std::string kOldText = "<v n=\"old\" />";
const std::string kNewText = "<v n=\"new\" />";
const std::string kPartial = "<v n=\"ne";
const std::string kDamaged = "<v n=";

class SafeLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SafeLoad, FindsACompleteVersion)
{
    const LoadCase& c = GetParam();
    TempDir dir;
    const std::string path = dir / "core.xml";
    if (c.main) WriteFile(path, *c.main);
    if (c.backup) WriteFile(path + ".bak", *c.backup);
    if (c.pending) WriteFile(path + ".pending", *c.pending);

    XmlDocument document;
    document.Parse("<previous/>");
    const bool loaded = document.SafeLoadFile(path);
    ASSERT_EQ(loaded, c.loads.has_value()) << document.ErrorDesc();
    if (loaded) {
        EXPECT_EQ(CompactText(document), *c.loads);
        EXPECT_FALSE(Exists(path + ".bak"));
    } else {
        EXPECT_STREQ(document.ErrorDesc(), c.errorAfter.c_str());
    }
    EXPECT_EQ(Exists(path) ? ReadFile(path) : "", c.mainAfter);
    // A pending file is never read and never touched by a load.
    EXPECT_EQ(Exists(path + ".pending"), c.pending.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    States, SafeLoad,
    ::testing::Values(
        LoadCase{"BeforeTheSwap", kOldText, std::nullopt, kPartial, kOldText, kOldText, ""},
        LoadCase{"AfterTheMoveToTheBackup", std::nullopt, kOldText, kNewText, kOldText, kOldText, ""},
        LoadCase{"AfterThePendingFileWasMoved", kNewText, kOldText, std::nullopt, kNewText, kNewText, ""},
        LoadCase{"Done", kNewText, std::nullopt, std::nullopt, kNewText, kNewText, ""},
        LoadCase{"DamagedFileGoodBackup", kDamaged, kOldText, std::nullopt, kOldText, kOldText, ""},
        LoadCase{"NeitherFile", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "",
                 "Failed to open file"},
        LoadCase{"DamagedFileNoBackup", kDamaged, std::nullopt, std::nullopt, std::nullopt, kDamaged,
                 "Failed to open file"},
        LoadCase{"NoFileDamagedBackup", std::nullopt, kDamaged, std::nullopt, std::nullopt, "",
                 "Error reading Attributes."}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

}  // namespace
