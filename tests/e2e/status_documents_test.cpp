// plugins.xml and core.xml as the real core writes them in its working
// directory, with real plugin libraries and a real parent.
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "plugin_run.h"

namespace dvrtest {
namespace {


// The file's content on one line: the indented form without its line breaks
// and indentation, which is the compact form the plugins receive.
std::string Flatten(const std::string& text)
{
    // Only spaces are removed after a line break, so a file indented with tabs would not flatten
    // to the compact form.
    return std::regex_replace(text, std::regex("\n *"), "");
}

// The load and open times are measured; each total must be the sum of its
// rows. Returns the text with every time replaced by "t".
std::string CheckAndMaskTimes(const std::string& text)
{
    // Load and open times are summed separately, since each kind has its own total.
    for (const char* kind : {"Load", "Open"}) {
        // The leading space keeps the totals out of the sum: in " TotalLoadTimeMs" the space is
        // followed by "Total", not by "Load".
        const std::regex row(std::string(" ") + kind + "TimeMs=\"(-?[0-9]+)\"");
        const std::regex total(std::string("Total") + kind + "TimeMs=\"(-?[0-9]+)\"");
        long sum = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end; ++it)
            sum += std::stol((*it)[1]);
        std::smatch match;
        // A document without totals, such as core.xml, skips the sum check and is just masked.
        if (std::regex_search(text, match, total)) {
            EXPECT_EQ(std::stol(match[1]), sum) << kind << " total of " << text;
        }
    }
    // The pattern starts at "TimeMs", so it masks the rows and the totals alike. It must come
    // after the sums, which need the real numbers.
    return std::regex_replace(text, std::regex("TimeMs=\"-?[0-9]+\""), "TimeMs=\"t\"");
}

std::string CoreModule(const std::string& version, const std::string& rows)
{
    return "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"" + version + "\">" + rows + "</Module>";
}

// Opened is fixed at 1, which also holds for the rows of libraries that failed to load; those
// differ in their code. IDs are decimal text, and the times are already "t" to match
// CheckAndMaskTimes.
std::string Row(const std::string& id, const std::string& file, const std::string& code,
                const std::string& level, const std::string& levelDefault)
{
    return "<Plugin ID=\"" + id + "\" Filename=\"" + file + "\" Opened=\"1\" LoadTimeMs=\"t\" OpenTimeMs=\"t\" " +
           "OpenCode=\"" + code + "\" LogLevel=\"" + level + "\" LogLevelDefault=\"" + levelDefault + "\" />";
}

std::string CoreRow(const std::string& level = "-1") { return Row("-2147483648", "core", "0", level, "-1"); }

// `rows` go inside the core's module, `after` behind its closing tag but still inside Modules,
// where the modules of failed libraries belong.
std::string PluginsDocument(const std::string& version, const std::string& rows, const std::string& after = "")
{
    return "<?xml ?><Zolt Delta=\"0\"><Modules TotalLoadTimeMs=\"t\" TotalOpenTimeMs=\"t\">" +
           CoreModule(version, rows) + after + "</Modules></Zolt>";
}

struct Documents {
    FinishedRun run;
    std::string version;             // as the core announced it
    std::string plugins, coreConfig;  // flattened, times masked
};

// The files are read after the core has exited, so they are in their final state. Failures here
// are EXPECTs and do not end the test; a missing start line gives the version "?", which then
// shows up in the caller's comparison.
Documents RunAndRead(const InstallTree& tree, CoreOptions options = {})
{
    Documents documents;
    documents.run = RunUntilStopped(tree, options);
    EXPECT_EQ(documents.run.status, 0);
    const std::vector<std::string> versions = After(documents.run.plain, kStartedPrefix);
    documents.version = versions.empty() ? "?" : versions.front();
    documents.plugins = CheckAndMaskTimes(Flatten(tree.ReadWorkFile("plugins.xml")));
    documents.coreConfig = CheckAndMaskTimes(Flatten(tree.ReadWorkFile("core.xml")));
    return documents;
}

// A failed stat leaves the zeroed struct, so the result is 0 and cannot pass for 0600. The mask
// drops the file type and the set-ID bits.
mode_t ModeOf(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

TEST(StatusDocuments, WithoutPluginsOnlyTheCoreIsListedInOwnerOnlyFiles)
{
    InstallTree tree;
    const Documents documents = RunAndRead(tree);
    EXPECT_EQ(documents.plugins, PluginsDocument(documents.version, CoreRow()));
    // Looks in the raw file, because masking turns the totals into "t" and would hide that both
    // are 0 when no plugin is loaded.
    EXPECT_NE(tree.ReadWorkFile("plugins.xml").find("<Modules TotalLoadTimeMs=\"0\" TotalOpenTimeMs=\"0\">"),
              std::string::npos);
    EXPECT_EQ(documents.coreConfig,
              "<?xml ?><Zolt Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" /><Modules>" +
                  CoreModule(documents.version, CoreRow()) + "</Modules></Zolt>");

    // Created under the core's file-creation mask 077.
    EXPECT_EQ(ModeOf(tree.workDir + "/plugins.xml"), 0600u);
    EXPECT_EQ(ModeOf(tree.workDir + "/core.xml"), 0600u);
    // Neither side file may remain beside core.xml once the core has exited.
    EXPECT_FALSE(tree.WorkFileExists("core.xml.pending"));
    EXPECT_FALSE(tree.WorkFileExists("core.xml.bak"));
}

// The loader's message for a library, as the console showed it.
std::string LoadError(const std::string& console, const std::string& file)
{
    // The message is taken from the console rather than spelled out here, so the test does not
    // depend on the loader's wording. "?" makes the comparison fail when the line is missing.
    const std::vector<std::string> found = After(console, "Core: Failed to load plugin '" + file + "': ");
    return found.empty() ? "?" : found.front();
}

// `n` is the running number of the failed library, used where a loaded plugin has its ID; the same
// number ties the row to its FailedModule.
std::string FailedRow(const std::string& n, const std::string& file) { return Row(n, file, "79", "-1", "-1"); }

// The Version attribute carries the loader's message. The element has no rows of its own, as the
// failed row sits in the core's module.
std::string FailedModule(const std::string& n, const std::string& file, const std::string& error)
{
    return "<Module ID=\"" + n + "\" Name=\"" + file + "\" Version=\"" + error + "\" />";
}

TEST(StatusDocuments, FailedLibrariesAreNumberedInByteOrderOfFileName)
{
    InstallTree tree;
    // Byte order puts "Z" before "a", unlike load order and unlike a
    // comparison that ignores case.
    std::ofstream(tree.protectedDir + "/alpha.so") << "not a library\n";
    // The two files lie in different directories but share one numbering: Zeta.so gets 1 and
    // alpha.so gets 2.
    std::ofstream(tree.pluginsDir + "/Zeta.so") << "not a library either\n";
    const Documents documents = RunAndRead(tree);
    const std::string& console = documents.run.plain;

    EXPECT_EQ(documents.plugins,
              PluginsDocument(documents.version, CoreRow() + FailedRow("1", "Zeta.so") + FailedRow("2", "alpha.so"),
                              FailedModule("1", "Zeta.so", LoadError(console, "Zeta.so")) +
                                  FailedModule("2", "alpha.so", LoadError(console, "alpha.so"))));
    EXPECT_EQ(documents.coreConfig.find("alpha.so"), std::string::npos) << "core.xml lists loaded plugins only";
}

// The Library element takes its Name from the last part of the path, so /usr/sbin/korvad gives
// korvad, and keeps the full path as Filename. ID 0x10000 appears as 65536.
TEST(StatusDocuments, ParentVersionAddsTheLibraryBetweenPluginsAndFailedRows)
{
    InstallTree tree;
    tree.AddPlugin("plain.so", "id=0x10000\n");
    std::ofstream(tree.pluginsDir + "/broken.so") << "not a library\n";
    CoreOptions options;
    options.withParent = true;
    options.identityName = "/usr/sbin/korvad";
    options.identityVersion = "9.8.7.6";
    const Documents documents = RunAndRead(tree, options);

    EXPECT_EQ(documents.plugins,
              PluginsDocument(documents.version,
                              CoreRow() + Row("65536", "plain.so", "0", "-1", "-1") +
                                  "<Library Name=\"korvad\" Filename=\"/usr/sbin/korvad\" Version=\"9.8.7.6\" />" +
                                  FailedRow("1", "broken.so"),
                              FailedModule("1", "broken.so", LoadError(documents.run.plain, "broken.so"))));
}

TEST(StatusDocuments, ParentWithoutVersionAddsNoLibrary)
{
    InstallTree tree;
    CoreOptions options;
    options.withParent = true;
    // An empty version is enough to leave the Library element out.
    options.identityVersion = "";
    const Documents documents = RunAndRead(tree, options);
    EXPECT_EQ(documents.plugins, PluginsDocument(documents.version, CoreRow()));
}

TEST(StatusDocuments, PluginLevelsAndTheIndexWithoutASlot)
{
    InstallTree tree;
    // 0x470000 is 4653056 in the rows. The nonzero open result 6 is shown as OpenCode, and the
    // plugin stays listed in both documents.
    tree.AddPlugin("a.so", "id=0x470000\ndefault_level=25\nopen_return=6\n");
    // 0xFF0000 is 16711680. Its default level of 50 is not taken up: the row shows -1 for both the
    // level and the default.
    tree.AddPlugin("edge.so", "id=0xFF0000\ndefault_level=50\n");
    const Documents documents = RunAndRead(tree);

    const std::string rows =
        CoreRow() + Row("4653056", "a.so", "6", "25", "25") + Row("16711680", "edge.so", "0", "-1", "-1");
    EXPECT_EQ(documents.plugins, PluginsDocument(documents.version, rows));
    EXPECT_EQ(documents.coreConfig, "<?xml ?><Zolt Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" />"
                                    "<Modules>" + CoreModule(documents.version, rows) + "</Modules></Zolt>");
}

TEST(StatusDocuments, CoreXmlCarriesLevelsAndThrottlingToTheNextStart)
{
    InstallTree tree;
    const std::string plugin = tree.AddPlugin("a.so", "id=0x470000\ndefault_level=25\non_open=query src=0x470000\n");
    // The root name differs and names, versions and times are missing, yet the levels and the
    // throttling must be picked up by ID. The 75 overrides the plugin's default of 25, which stays
    // visible as LogLevelDefault.
    tree.WriteWorkFile("core.xml", "<Hand><Memory Throttling=\"0\"/><Modules><Module>"
                                   "<Plugin ID=\"-2147483648\" LogLevel=\"0\"/>"
                                   "<Plugin ID=\"4653056\" LogLevel=\"75\"/></Module></Modules></Hand>");
    const Documents first = RunAndRead(tree);
    const std::string expected = "<?xml ?><Zolt Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"0\" /><Modules>" +
                                 CoreModule(first.version, CoreRow("0") + Row("4653056", "a.so", "0", "75", "25")) +
                                 "</Modules></Zolt>";
    EXPECT_EQ(first.coreConfig, expected);

    // The next start reads the file the core wrote and writes it back alike.
    const Documents second = RunAndRead(tree);
    // Compared with the text built from the first run, so nothing may be lost or added by reading
    // and rewriting.
    EXPECT_EQ(second.coreConfig, expected);
    // The plugin's record spans both runs, so it holds one query result per start, in order. The
    // query runs in the plugin's open step, which shows that the stored level already applies by
    // then.
    const std::vector<std::string> queries = PluginRecord(plugin).LinesStartingWith("result label=query");
    // Must stop the test on a wrong count, as the lines below index both entries.
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(Field(queries[0], "value"), "75");
    EXPECT_EQ(Field(queries[1], "value"), "75") << "the level in force at the second start";
}

}  // namespace
}  // namespace dvrtest
