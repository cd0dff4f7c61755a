// product.xml and core.xml as ReadConfiguration reads them, in a working
// directory of the test's own.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "core/dvrcore.h"
#include "recording_core.h"
#include "xml_test_support.h"

namespace {

constexpr const char* kBuiltIn = "1.0.0.0";

class ConfigurationTest : public ::testing::Test {
protected:
    ConfigurationTest() { core.productVersion = kBuiltIn; }

    void Read(const char* productXml, const char* coreXml)
    {
        if (productXml)
            xmltest::WriteFile(dir / "product.xml", productXml);
        if (coreXml)
            xmltest::WriteFile(dir / "core.xml", coreXml);
        core.ReadConfiguration();
    }

    // Every level entry that is set, by index.
    std::map<uint32_t, int> SetLevels() const
    {
        std::map<uint32_t, int> set;
        for (uint32_t index = 0; index < kLogLevelSlots; ++index)
            if (core.LogLevelAt(index) != kLogLevelUnset)
                set[index] = core.LogLevelAt(index);
        return set;
    }

    // The levels as the next start reads core.xml back, in a fresh core's
    // state (the core object is reused: only one may exist at a time).
    void ReadBackAtNextStart()
    {
        for (auto& level : core.levels.logLevels)
            level.store(kLogLevelUnset);
        core.throttlingEnabled = true;
        core.ReadConfiguration();
    }

    xmltest::TempDir dir;
    xmltest::ScopedWorkingDirectory workingDirectory{dir.path};
    dvrcore core{"/nonexistent/bin/core"};
};

TEST_F(ConfigurationTest, WithoutFilesEverythingKeepsItsDefault)
{
    Read(nullptr, nullptr);
    EXPECT_EQ(core.productFamily, "Brennokarta");
    EXPECT_EQ(core.productVersion, kBuiltIn);
    EXPECT_TRUE(core.throttlingEnabled);
    EXPECT_TRUE(SetLevels().empty());
}

TEST_F(ConfigurationTest, ProductTakesFamilyAndVersionEachOnItsOwn)
{
    Read("<!-- any root name --><Anything><Other/><Product Family=\"Fam\"/></Anything>", nullptr);
    EXPECT_EQ(core.productFamily, "Fam");
    EXPECT_EQ(core.productVersion, kBuiltIn);

    Read("<P><Product Version=\"2.3.4.5\"/><Product Family=\"Second\"/></P>", nullptr);
    EXPECT_EQ(core.productFamily, "Fam") << "only the first Product element counts";
    EXPECT_EQ(core.productVersion, "2.3.4.5");
}

TEST_F(ConfigurationTest, ThrottlingIsOnUnlessAnIntegerZeroSaysOtherwise)
{
    const std::vector<std::pair<const char*, bool>> cases = {
        {"<Memory Throttling=\"0\"/>", false},
        {"<Memory Throttling=\" 0x1\"/>", false},
        {"<Memory Throttling=\"2\"/>", true},
        {"<Memory Throttling=\"-1\"/>", true},
        {"<Memory Throttling=\"abc\"/>", true},
        {"<Memory Throttling=\"99999999999\"/>", true},
        {"<Memory/>", true},
        {"", true},
    };
    for (const auto& [memory, enabled] : cases) {
        core.throttlingEnabled = true;
        Read(nullptr, ("<Zolt>" + std::string(memory) + "</Zolt>").c_str());
        EXPECT_EQ(core.throttlingEnabled, enabled) << memory;
    }
}

struct LevelCase {
    const char* name;
    const char* content;  // inside the root of core.xml
    std::map<uint32_t, int> levels;
};

class ConfigurationLevels : public ConfigurationTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(ConfigurationLevels, SetOnlyValidEntries)
{
    Read(nullptr, ("<Zolt>" + std::string(GetParam().content) + "</Zolt>").c_str());
    EXPECT_EQ(SetLevels(), GetParam().levels);
}

#define PLUGIN(attributes) "<Plugin " attributes "/>"
#define ONE_MODULE(plugins) "<Modules><Module>" plugins "</Module></Modules>"

INSTANTIATE_TEST_SUITE_P(
    Entries, ConfigurationLevels,
    ::testing::Values(
        LevelCase{"DecimalId", ONE_MODULE(PLUGIN("ID=\"4653056\" LogLevel=\"50\"")), {{71, 50}}},
        LevelCase{"CoreIdIsIndexZero", ONE_MODULE(PLUGIN("ID=\"-2147483648\" LogLevel=\"25\"")), {{0, 25}}},
        LevelCase{"HexIdStopsAtTheX", ONE_MODULE(PLUGIN("ID=\"0x470000\" LogLevel=\"75\"")), {{0, 75}}},
        LevelCase{"Index255Ignored", ONE_MODULE(PLUGIN("ID=\"16711680\" LogLevel=\"50\"")), {}},
        LevelCase{"IndexAbove255Ignored", ONE_MODULE(PLUGIN("ID=\"268369920\" LogLevel=\"50\"")), {}},
        LevelCase{"IdTooBigIgnored", ONE_MODULE(PLUGIN("ID=\"4294967296\" LogLevel=\"50\"")), {}},
        LevelCase{"LevelsOutOfRangeIgnored",
                  ONE_MODULE(PLUGIN("ID=\"4653056\" LogLevel=\"101\"") PLUGIN("ID=\"4653056\" LogLevel=\"-2\"")),
                  {}},
        LevelCase{"AnyLevelInRange",
                  ONE_MODULE(PLUGIN("ID=\"65536\" LogLevel=\"100\"") PLUGIN("ID=\"131072\" LogLevel=\"37\"")),
                  {{1, 100}, {2, 37}}},
        LevelCase{"MinusOneResets",
                  ONE_MODULE(PLUGIN("ID=\"4653056\" LogLevel=\"50\"") PLUGIN("ID=\"4653056\" LogLevel=\"-1\"")),
                  {}},
        LevelCase{"LaterWinsAcrossModules",
                  "<Modules><Module>" PLUGIN("ID=\"4653056\" LogLevel=\"50\"") "</Module><Module>"
                  PLUGIN("ID=\"4653057\" LogLevel=\"75\"") "</Module></Modules>",
                  {{71, 75}}},
        LevelCase{"PluginWithoutIdIgnored", ONE_MODULE(PLUGIN("LogLevel=\"50\"")), {}},
        LevelCase{"PluginWithoutLevelIgnored", ONE_MODULE(PLUGIN("ID=\"4653056\"")), {}},
        LevelCase{"IntegerRules", ONE_MODULE(PLUGIN("ID=\" +4653056xyz\" LogLevel=\" 50.7\"")), {{71, 50}}},
        LevelCase{"OnlyTheFirstModulesCounts",
                  "<Modules/><Modules><Module>" PLUGIN("ID=\"4653056\" LogLevel=\"50\"") "</Module></Modules>",
                  {}},
        LevelCase{"OtherNodesPassedOver",
                  "<Modules><!-- c --><Other>" PLUGIN("ID=\"65536\" LogLevel=\"50\"") "</Other>"
                  PLUGIN("ID=\"131072\" LogLevel=\"50\"") "<Module>text<Plugin ID=\"196608\" LogLevel=\"25\">"
                  "<Plugin ID=\"262144\" LogLevel=\"25\"/></Plugin></Module></Modules>",
                  {{3, 25}}}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

TEST_F(ConfigurationTest, MemoryAndModulesDoNotDependOnEachOther)
{
    Read(nullptr, "<Zolt>" ONE_MODULE(PLUGIN("ID=\"65536\" LogLevel=\"50\"")) "</Zolt>");
    EXPECT_TRUE(core.throttlingEnabled);
    EXPECT_EQ(SetLevels(), (std::map<uint32_t, int>{{1, 50}}));

    Read(nullptr, "<Zolt><Memory Throttling=\"0\"/></Zolt>");
    EXPECT_FALSE(core.throttlingEnabled);
    EXPECT_EQ(SetLevels(), (std::map<uint32_t, int>{{1, 50}}));
}

TEST_F(ConfigurationTest, UnreadableCoreXmlLeavesDefaults)
{
    // Damaged, and nested deeper than any document may be.
    Read("<P><Product Family=\"Fam\"/></P>", "<Zolt><Memory Throttling=\"0\"/>");
    EXPECT_EQ(core.productFamily, "Fam");
    EXPECT_TRUE(core.throttlingEnabled);

    Read(nullptr, ("<Zolt><Memory Throttling=\"0\"/>" + xmltest::Nested(100, "") + "</Zolt>").c_str());
    EXPECT_TRUE(core.throttlingEnabled);
}

TEST_F(ConfigurationTest, BackupLeftByAnInterruptedSaveIsRead)
{
    xmltest::WriteFile(dir / "core.xml.bak", "<Zolt><Memory Throttling=\"0\"/></Zolt>");
    Read(nullptr, nullptr);
    EXPECT_FALSE(core.throttlingEnabled);
    EXPECT_TRUE(xmltest::Exists(dir / "core.xml"));
    EXPECT_FALSE(xmltest::Exists(dir / "core.xml.bak"));
}

// ---- what fuzzing the reader and the configuration documents found ------
// (docs/reliability.md lists them)

// A level that core.xml set for a plugin that did not load this time (taken
// out for a while, or failing to load) was dropped when the start rewrote
// core.xml, and so lost for good.
TEST_F(ConfigurationTest, LevelOfAPluginNotLoadedSurvivesTheRewriteOfCoreXml)
{
    xmltest::WriteFile(dir / "core.xml",
                       "<Zolt><Modules><Module><Plugin ID=\"4653056\" LogLevel=\"50\"/>"
                       "<Plugin ID=\"16646144\" LogLevel=\"-1\"/></Module></Modules></Zolt>");
    core.ReadConfiguration();
    ASSERT_EQ(core.LogLevelAt(71), 50);
    core.WriteCoreDocument();

    ReadBackAtNextStart();
    EXPECT_EQ(core.LogLevelAt(71), 50) << xmltest::ReadFile(dir / "core.xml");
    EXPECT_EQ(core.LogLevelAt(254), kLogLevelUnset);
}

// Likewise a level that a configuration document set for a source that has
// no plugin loaded: the document changed it, core.xml was rewritten, and
// the next start had forgotten it.
TEST_F(ConfigurationTest, LevelSetByADocumentForASourceWithoutPluginIsKept)
{
    core.ApplyLogLevelDocument(
        "<Zolt Delta=\"1\"><Modules><Module><Plugin ID=\"196608\" LogLevel=\"25\"/></Module></Modules></Zolt>");
    ASSERT_EQ(core.LogLevelAt(3), 25);
    core.documents.coreSaves.WaitUntilSaved();  // the writer thread saves it

    ReadBackAtNextStart();
    EXPECT_EQ(core.LogLevelAt(3), 25) << xmltest::ReadFile(dir / "core.xml");
}

// A product.xml in Latin-1 (read fine: it has no declaration), whose
// version ends in a byte that starts a multi-byte sequence in UTF-8: the
// core.xml written with it declared itself UTF-8, and the parser took the
// closing quote for the rest of a character. The next start could not
// read core.xml at all. A plugin file name of that kind did the same.
TEST_F(ConfigurationTest, LatinOneProductVersionAndFileNameLeaveCoreXmlReadable)
{
    xmltest::WriteFile(dir / "product.xml", "<P><Product Family=\"Soci\xe9t\xe9\" Version=\"2.0 \xe9\"/></P>");
    xmltest::WriteFile(dir / "core.xml", "<Zolt><Memory Throttling=\"0\"/></Zolt>");
    core.ReadConfiguration();
    ASSERT_EQ(core.productVersion, "2.0 \xe9");
    PLUGININFO plugin;
    plugin.info.id = 0x30000;
    plugin.filename = "cam\xdf";
    core.pluginHost.plugins.push_back(std::move(plugin));
    core.SetLogLevel(3, 50);
    core.WriteCoreDocument();

    ReadBackAtNextStart();
    EXPECT_FALSE(core.throttlingEnabled) << xmltest::ReadFile(dir / "core.xml");
    EXPECT_EQ(core.LogLevelAt(3), 50);
    EXPECT_FALSE(xmltest::Exists(dir / "core.xml.unreadable"));
}

// A core.xml that the core's user may not read (the operator saved it as
// root, say): the start must not replace it with the defaults and lose it.
// The core runs in a forked child as another user; the file stays root's.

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
            dvrtest::RecordingCore core;
            core.ReadConfiguration();
            core.WriteCoreDocument();
            result.clear();
            for (const std::string& line : core.LevelsAndTexts())
                result += line + "\n";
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
