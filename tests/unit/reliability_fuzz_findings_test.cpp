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
        for (const _EventParmsIn& event : core.eventQueue)
            std::free(event.data);
        core.eventQueue.clear();
    }

    // The levels as the next start reads core.xml back, in a fresh core's
    // state (the core object is reused: only one may exist at a time).
    void ReadBackAtNextStart()
    {
        for (auto& level : core.logLevels)
            level.store(kLogLevelUnset);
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

    ReadBackAtNextStart();
    EXPECT_EQ(core.LogLevelAt(3), 25) << xmltest::ReadFile(dir / "core.xml");
}

}  // namespace
