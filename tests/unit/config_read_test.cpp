// product.xml and core.xml as ReadConfiguration reads them, in a working
// directory of the test's own.
#include <gtest/gtest.h>

#include <map>

#include "core/dvrcore.h"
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

}  // namespace
