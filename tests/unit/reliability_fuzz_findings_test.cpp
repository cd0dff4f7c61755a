// What fuzzing the configuration reader and the configuration documents
// found, each kept as a test of its own (docs/reliability.md lists them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/dvrcore.h"
#include "xml_test_support.h"

namespace {

class FuzzFindings : public ::testing::Test {
protected:
    ~FuzzFindings() override
    {
        for (const _EventParmsIn& event : core.eventQueue.TakeAll())
            std::free(event.data);
    }

    // The levels as the next start reads core.xml back, in a fresh core's
    // state (the core object is reused: only one may exist at a time).
    void ReadBackAtNextStart()
    {
        for (auto& level : core.logLevels)
            level.store(kLogLevelUnset);
        core.throttlingEnabled = true;
        core.ReadConfiguration();
    }

    xmltest::TempDir dir;
    xmltest::ScopedWorkingDirectory workingDirectory{dir.path};
    dvrcore core{"/opt/dvr/bin/core"};
};

// A level that core.xml set for a plugin that did not load this time (taken
// out for a while, or failing to load) was dropped when the start rewrote
// core.xml, and so lost for good.
TEST_F(FuzzFindings, LevelOfAPluginNotLoadedSurvivesTheRewriteOfCoreXml)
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
TEST_F(FuzzFindings, LevelSetByADocumentForASourceWithoutPluginIsKept)
{
    core.ApplyLogLevelDocument(
        "<Zolt Delta=\"1\"><Modules><Module><Plugin ID=\"196608\" LogLevel=\"25\"/></Module></Modules></Zolt>");
    ASSERT_EQ(core.LogLevelAt(3), 25);
    core.coreSaves.WaitUntilSaved();  // the writer thread saves it

    ReadBackAtNextStart();
    EXPECT_EQ(core.LogLevelAt(3), 25) << xmltest::ReadFile(dir / "core.xml");
}

// A product.xml in Latin-1 (read fine: it has no declaration), whose
// version ends in a byte that starts a multi-byte sequence in UTF-8: the
// core.xml written with it declared itself UTF-8, and the parser took the
// closing quote for the rest of a character. The next start could not
// read core.xml at all. A plugin file name of that kind did the same.
TEST_F(FuzzFindings, LatinOneProductVersionAndFileNameLeaveCoreXmlReadable)
{
    xmltest::WriteFile(dir / "product.xml", "<P><Product Family=\"Soci\xe9t\xe9\" Version=\"2.0 \xe9\"/></P>");
    xmltest::WriteFile(dir / "core.xml", "<Zolt><Memory Throttling=\"0\"/></Zolt>");
    core.ReadConfiguration();
    ASSERT_EQ(core.productVersion, "2.0 \xe9");
    PLUGININFO plugin;
    plugin.info.id = 0x30000;
    plugin.filename = "cam\xdf";
    core.plugins.push_back(std::move(plugin));
    core.logLevels[3].store(50);
    core.WriteCoreDocument();

    ReadBackAtNextStart();
    EXPECT_FALSE(core.throttlingEnabled) << xmltest::ReadFile(dir / "core.xml");
    EXPECT_EQ(core.LogLevelAt(3), 50);
    EXPECT_FALSE(xmltest::Exists(dir / "core.xml.unreadable"));
}

}  // namespace
