// plugins.xml and core.xml as the documents object writes them from
// hand-made plugin records, and the copies it sends to the plugins; one
// round trip through the whole core.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "core/dvrcore.h"
#include "documents/core_documents.h"
#include "xml/xml_document.h"
#include "xml_test_support.h"

namespace {

// Sets up plugin records, log levels and failed-library messages, has the documents object write
// them, and compares the result with literal XML. A fixture test changes the shared members first
// and then calls a Write method; the result can be read back from the temporary working directory
// and from the texts collected by the send callback. The last two tests drive a whole dvrcore
// instead and must free the buffers they take from its event queue.
constexpr const char* kCoreRow =
    "<Plugin ID=\"-2147483648\" Filename=\"core\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
    "OpenCode=\"0\" LogLevel=\"-1\" LogLevelDefault=\"-1\" />";

// The returned reference points into the vector, and the next call may reallocate it. Fill in one
// record before adding another.
PLUGININFO& AddPlugin(std::vector<PLUGININFO>& plugins, uint32_t id, const std::string& filename)
{
    PLUGININFO plugin;
    plugin.info.id = id;
    plugin.filename = filename;
    plugins.push_back(std::move(plugin));
    return plugins.back();
}

class StatusDocumentsTest : public ::testing::Test {
protected:
    PLUGININFO& AddPlugin(uint32_t id, const std::string& filename) { return ::AddPlugin(plugins, id, filename); }

    // The file as the next start would read it, in compact form.
    std::string Stored(const char* name)
    {
        XmlDocument document;
        EXPECT_TRUE(document.LoadFile(dir / name)) << name << ": " << document.ErrorDesc();
        return CompactText(document);
    }

    // The documents sent, oldest first, in the compact text that the queue
    // carries.
    std::vector<std::string> Sent() { return sent; }

    // The order matters: the directory exists before it is entered, and on destruction the old
    // working directory is restored before the tree is removed.
    xmltest::TempDir dir;
    xmltest::ScopedWorkingDirectory workingDirectory{dir.path};
    // These members must be declared before documents, which is constructed from them. Tests
    // change them afterwards and expect the new values in the output, so documents has to refer to
    // them and not hold copies.
    std::string exePath = "/opt/server/bin/core", productFamily = "Brennokarta", productVersion = "1.0.0.0";
    bool throttlingEnabled = true;
    LogLevels levels;
    std::vector<PLUGININFO> plugins;
    std::map<std::string, std::string> failedPlugins;
    std::vector<std::string> sent;
    CoreDocuments documents{{exePath, productFamily, productVersion, throttlingEnabled, levels, plugins, failedPlugins},
                            [this](const TiXmlDocument& document, uint32_t flags) {
                                EXPECT_EQ(flags, uint32_t(kEventFlagConfig));
                                sent.push_back(CompactText(document));
                            }};
};

TEST_F(StatusDocumentsTest, PluginsDocumentWithNothingLoaded)
{
    // Even with no plugins the core lists itself. Its ID is 0x80000000 shown as a signed 32-bit
    // number, -2147483648.
    documents.WritePluginsDocument("", "");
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
    // The ID prints as 4653056, and its part from bit 16 up, 0x47, is the index of its log levels
    // below.
    PLUGININFO& first = AddPlugin(0x470000, "Alpha.so");
    first.loadTimeMs = 0x100000005;  // the documents show the low 32 bits
    first.openTimeMs = 3;
    first.openCode = -7;
    levels.logLevels[0x47] = 50;
    levels.defaultLogLevels[0x47] = 25;
    PLUGININFO& second = AddPlugin(0x00FF0001, "Index255.so");  // no level slot
    // Signed 32-bit output turns these into -1 and -2147483648. The totals wrap too: 5 +
    // 0xFFFFFFFF leaves 4, and 3 + 0x80000000 is 0x80000003, shown as -2147483645.
    second.loadTimeMs = 0xFFFFFFFF;
    second.openTimeMs = 0x80000000;
    // Slot 0 is the core's own level, so its row shows 75 where kCoreRow has -1.
    levels.logLevels[0].store(75);
    // The map sorts by byte value, so B.so comes before a.so and gets ID 1. Each failed library is
    // expected twice: as a plugin row with OpenCode 79 and as a module whose Version is the error
    // message.
    failedPlugins = {{"a.so", "a.so: cannot open"}, {"B.so", "B.so: no Load"}};

    documents.WritePluginsDocument("/usr/sbin/korvad", "9.8.7.6");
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
    documents.WritePluginsDocument("/usr/sbin/korvad", "");
    EXPECT_EQ(Stored("plugins.xml").find("<Library"), std::string::npos);
}

TEST_F(StatusDocumentsTest, CoreDocumentIsStoredWithoutProductAndSentWithIt)
{
    PLUGININFO& plugin = AddPlugin(0x470000, "Alpha.so");
    plugin.loadTimeMs = 12;
    levels.logLevels[0x47] = 50;
    throttlingEnabled = false;
    productFamily = "Fam & Co";

    documents.WriteCoreDocument(CoreDocuments::SaveMode::Now);
    // The closing Zolt tag is left off so that both expected texts can be built from this one; the
    // sent text has the Product row in front of that tag.
    const std::string stored =
        "<?xml ?><Zolt Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"0\" /><Modules>"
        "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"1.0.0.0\">" +
        std::string(kCoreRow) +
        "<Plugin ID=\"4653056\" Filename=\"Alpha.so\" Opened=\"1\" LoadTimeMs=\"12\" OpenTimeMs=\"0\" "
        "OpenCode=\"0\" LogLevel=\"50\" LogLevelDefault=\"-1\" /></Module></Modules>";
    EXPECT_EQ(Stored("core.xml"), stored + "</Zolt>");
    EXPECT_EQ(Sent(), std::vector<std::string>{stored +
                                               "<Product Family=\"Fam &amp; Co\" Version=\"1.0.0.0\" /></Zolt>"});
    // Exists uses lstat, so even a dangling symbolic link left under either name would fail here.
    EXPECT_FALSE(xmltest::Exists(dir / "core.xml.pending"));
    EXPECT_FALSE(xmltest::Exists(dir / "core.xml.bak"));
}

// Through the whole core: the parent's identity as the link stored it, the
// documents queued as the core's, and core.xml read back by the core.
TEST(StatusDocumentsOfTheCore, ParentIdentityReachesPluginsDocument)
{
    xmltest::TempDir dir;
    xmltest::ScopedWorkingDirectory workingDirectory{dir.path};
    dvrcore core{"/opt/server/bin/core"};
    // 16 bytes of path, one NUL and 7 of version make 24. Without the explicit length the string
    // would end at the NUL.
    const std::string identity("/usr/sbin/korvad\0" "9.8.7.6", 24);
    core.parentLink.StoreIdentity(identity.data(), identity.size());
    core.WritePluginsDocument();
    EXPECT_NE(xmltest::ReadFile(dir / "plugins.xml").find("Filename=\"/usr/sbin/korvad\" Version=\"9.8.7.6\""),
              std::string::npos);
    // TakeAll hands over the buffers, so the test frees them. The size is asserted because
    // queued[0] is read next.
    const std::vector<_EventParmsIn> queued = core.eventQueue.TakeAll();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].flags, uint32_t(kEventFlagConfig));
    EXPECT_EQ(queued[0].sourceId, kCoreSourceId);
    std::free(queued[0].data);
}

TEST(StatusDocumentsOfTheCore, CoreDocumentReadsBackAsTheSameSettings)
{
    xmltest::TempDir dir;
    xmltest::ScopedWorkingDirectory workingDirectory{dir.path};
    dvrcore core{"/opt/server/bin/core"};
    AddPlugin(core.pluginHost.plugins, 0x470000, "Alpha.so");
    // Index 0xFF has no slot, so reading the file back must not change a level on its account.
    AddPlugin(core.pluginHost.plugins, 0x00FF0000, "Index255.so");
    // Level 0 is a real setting, distinct from the unset -1, and has to survive the round trip.
    core.SetLogLevel(0, 0);
    core.SetLogLevel(0x47, 100);
    core.throttlingEnabled = false;
    core.WriteCoreDocument();

    // The settings in memory are wiped first, so the values checked below have to come from the
    // file.
    for (auto& level : core.levels.logLevels)
        level = kLogLevelUnset;
    core.throttlingEnabled = true;
    core.ReadConfiguration();
    EXPECT_FALSE(core.throttlingEnabled);
    for (uint32_t index = 0; index < kLogLevelSlots; ++index)
        EXPECT_EQ(core.LogLevelAt(index), index == 0 ? 0 : index == 0x47 ? 100 : -1) << index;
    for (const _EventParmsIn& event : core.eventQueue.TakeAll())
        std::free(event.data);
}

}  // namespace
