// plugins.xml and core.xml as an in-process core with hand-made plugin
// records writes them, and the copies it sends to the plugins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/dvrcore.h"
#include "xml/xml_document.h"
#include "xml_test_support.h"

namespace {

constexpr const char* kCoreRow =
    "<Plugin ID=\"-2147483648\" Filename=\"core\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
    "OpenCode=\"0\" LogLevel=\"-1\" LogLevelDefault=\"-1\" />";

class StatusDocumentsTest : public ::testing::Test {
protected:
    StatusDocumentsTest() { core.productVersion = "1.0.0.0"; }
    ~StatusDocumentsTest() override
    {
        for (const _EventParmsIn& event : core.eventQueue.TakeAll())
            std::free(event.data);
    }

    PLUGININFO& AddPlugin(uint32_t id, const std::string& filename)
    {
        PLUGININFO plugin;
        plugin.info.id = id;
        plugin.filename = filename;
        core.plugins.push_back(std::move(plugin));
        return core.plugins.back();
    }

    // The file as the next start would read it, in compact form.
    std::string Stored(const char* name)
    {
        XmlDocument document;
        EXPECT_TRUE(document.LoadFile(dir / name)) << name << ": " << document.ErrorDesc();
        return CompactText(document);
    }

    // The documents the core sent, oldest first.
    std::vector<std::string> Sent()
    {
        std::vector<std::string> texts;
        for (const _EventParmsIn& event : core.eventQueue.Queued()) {
            EXPECT_EQ(event.flags, uint32_t(kEventFlagConfig));
            EXPECT_EQ(event.sourceId, kCoreSourceId);
            const char* data = static_cast<const char*>(event.data);
            texts.emplace_back(data, strnlen(data, event.dataLength));
        }
        return texts;
    }

    xmltest::TempDir dir;
    xmltest::ScopedWorkingDirectory workingDirectory{dir.path};
    dvrcore core{"/opt/server/bin/core"};
};

TEST_F(StatusDocumentsTest, PluginsDocumentWithNothingLoaded)
{
    core.WritePluginsDocument();
    const std::string expected =
        "<?xml ?><Zolt Delta=\"0\"><Modules TotalLoadTimeMs=\"0\" TotalOpenTimeMs=\"0\">"
        "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"1.0.0.0\">" +
        std::string(kCoreRow) + "</Module></Modules></Zolt>";
    EXPECT_EQ(Stored("plugins.xml"), expected);
    EXPECT_EQ(Sent(), std::vector<std::string>{expected});
    // The file is the indented form; the sent copy the compact one.
    EXPECT_NE(xmltest::ReadFile(dir / "plugins.xml").find("\n    <Modules"), std::string::npos);
}

TEST_F(StatusDocumentsTest, PluginsDocumentListsPluginsParentAndFailedLibraries)
{
    PLUGININFO& first = AddPlugin(0x470000, "Alpha.so");
    first.loadTimeMs = 0x100000005;  // the documents show the low 32 bits
    first.openTimeMs = 3;
    first.openCode = -7;
    core.levels.logLevels[0x47] = 50;
    core.levels.defaultLogLevels[0x47] = 25;
    PLUGININFO& second = AddPlugin(0x00FF0001, "Index255.so");  // no level slot
    second.loadTimeMs = 0xFFFFFFFF;
    second.openTimeMs = 0x80000000;
    core.levels.logLevels[0].store(75);
    core.failedPlugins = {{"a.so", "a.so: cannot open"}, {"B.so", "B.so: no Load"}};
    const std::string identity("/usr/sbin/korvad\0" "9.8.7.6", 24);
    core.parentLink.StoreIdentity(identity.data(), identity.size());

    core.WritePluginsDocument();
    const std::string expected =
        "<?xml ?><Zolt Delta=\"0\"><Modules TotalLoadTimeMs=\"4\" TotalOpenTimeMs=\"-2147483645\">"
        "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"1.0.0.0\">"
        "<Plugin ID=\"-2147483648\" Filename=\"core\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
        "OpenCode=\"0\" LogLevel=\"75\" LogLevelDefault=\"-1\" />"
        "<Plugin ID=\"4653056\" Filename=\"Alpha.so\" Opened=\"1\" LoadTimeMs=\"5\" OpenTimeMs=\"3\" "
        "OpenCode=\"-7\" LogLevel=\"50\" LogLevelDefault=\"25\" />"
        "<Plugin ID=\"16711681\" Filename=\"Index255.so\" Opened=\"1\" LoadTimeMs=\"-1\" "
        "OpenTimeMs=\"-2147483648\" OpenCode=\"0\" LogLevel=\"-1\" LogLevelDefault=\"-1\" />"
        "<Library Name=\"korvad\" Filename=\"/usr/sbin/korvad\" Version=\"9.8.7.6\" />"
        "<Plugin ID=\"1\" Filename=\"B.so\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
        "OpenCode=\"79\" LogLevel=\"-1\" LogLevelDefault=\"-1\" />"
        "<Plugin ID=\"2\" Filename=\"a.so\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
        "OpenCode=\"79\" LogLevel=\"-1\" LogLevelDefault=\"-1\" />"
        "</Module>"
        "<Module ID=\"1\" Name=\"B.so\" Version=\"B.so: no Load\" />"
        "<Module ID=\"2\" Name=\"a.so\" Version=\"a.so: cannot open\" />"
        "</Modules></Zolt>";
    EXPECT_EQ(Stored("plugins.xml"), expected);
    EXPECT_EQ(Sent(), std::vector<std::string>{expected});
}

TEST_F(StatusDocumentsTest, PluginsDocumentHasNoLibraryWithoutAParentVersion)
{
    core.parentLink.StoreIdentity("/usr/sbin/korvad", 16);
    core.WritePluginsDocument();
    EXPECT_EQ(Stored("plugins.xml").find("<Library"), std::string::npos);
}

TEST_F(StatusDocumentsTest, CoreDocumentIsStoredWithoutProductAndSentWithIt)
{
    PLUGININFO& plugin = AddPlugin(0x470000, "Alpha.so");
    plugin.loadTimeMs = 12;
    core.levels.logLevels[0x47] = 50;
    core.throttlingEnabled = false;
    core.productFamily = "Fam & Co";

    core.WriteCoreDocument();
    const std::string stored =
        "<?xml ?><Zolt Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"0\" /><Modules>"
        "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"1.0.0.0\">" +
        std::string(kCoreRow) +
        "<Plugin ID=\"4653056\" Filename=\"Alpha.so\" Opened=\"1\" LoadTimeMs=\"12\" OpenTimeMs=\"0\" "
        "OpenCode=\"0\" LogLevel=\"50\" LogLevelDefault=\"-1\" /></Module></Modules>";
    EXPECT_EQ(Stored("core.xml"), stored + "</Zolt>");
    EXPECT_EQ(Sent(), std::vector<std::string>{stored +
                                               "<Product Family=\"Fam &amp; Co\" Version=\"1.0.0.0\" /></Zolt>"});
    EXPECT_FALSE(xmltest::Exists(dir / "core.xml.pending"));
    EXPECT_FALSE(xmltest::Exists(dir / "core.xml.bak"));
}

TEST_F(StatusDocumentsTest, CoreDocumentReadsBackAsTheSameSettings)
{
    AddPlugin(0x470000, "Alpha.so");
    AddPlugin(0x00FF0000, "Index255.so");
    core.levels.logLevels[0] = 0;
    core.levels.logLevels[0x47] = 100;
    core.throttlingEnabled = false;
    core.WriteCoreDocument();

    for (auto& level : core.levels.logLevels)
        level = kLogLevelUnset;
    core.throttlingEnabled = true;
    core.ReadConfiguration();
    EXPECT_FALSE(core.throttlingEnabled);
    for (uint32_t index = 0; index < kLogLevelSlots; ++index)
        EXPECT_EQ(core.LogLevelAt(index), index == 0 ? 0 : index == 0x47 ? 100 : -1) << index;
}

}  // namespace
