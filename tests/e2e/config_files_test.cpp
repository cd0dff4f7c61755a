// product.xml and core.xml read by the real core at start, seen in its
// console, in what its plugins are told and in the core.xml it writes back.
#include "plugin_run.h"

namespace dvrtest {
namespace {

std::string QueriedLevel(const std::string& plugin)
{
    const std::vector<std::string> lines = PluginRecord(plugin).LinesStartingWith("result label=query");
    return lines.size() == 1 ? Field(lines[0], "value") : "?";
}

TEST(ConfigurationFiles, ProductAndLevelsTakeEffectAtStart)
{
    InstallTree tree;
    const std::string a = tree.AddPlugin("a.so", "id=0x470000\non_open=query src=0x470000\n");
    const std::string b = tree.AddPlugin("b.so", "id=0x480000\non_open=query src=0x480000\n");
    tree.WriteWorkFile("product.xml", "<Anything><Product Family=\"Fam\" Version=\"7.7.7.7\"/></Anything>");
    tree.WriteWorkFile("core.xml",
                       "<Zolt><Memory Throttling=\"abc\"/><Modules>"
                       "<Module><Plugin ID=\"4653056\" LogLevel=\"50\"/><Plugin ID=\"4718592\" LogLevel=\"101\"/>"
                       "</Module><Module><Plugin ID=\"4653056\" LogLevel=\"75\"/></Module></Modules></Zolt>");

    const FinishedRun run = RunUntilStopped(tree);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.plain.find("successfully started core version 7.7.7.7"), std::string::npos) << run.plain;
    EXPECT_EQ(QueriedLevel(a), "75") << "the later element wins";
    EXPECT_EQ(QueriedLevel(b), "-1") << "a level out of range is ignored";

    const std::string written = tree.ReadWorkFile("core.xml");
    EXPECT_NE(written.find("<Memory ID=\"-2147483648\" Throttling=\"1\" />"), std::string::npos) << written;
    EXPECT_NE(written.find("<Module ID=\"-2147483648\" Name=\"Core\" Version=\"7.7.7.7\">"), std::string::npos);
    EXPECT_EQ(written.find("Product"), std::string::npos) << "the stored file has no Product element";
}

TEST(ConfigurationFiles, DamagedCoreXmlFallsBackToItsBackup)
{
    InstallTree tree;
    const std::string a = tree.AddPlugin("a.so", "id=0x470000\non_open=query src=0x470000\n");
    tree.WriteWorkFile("core.xml", "<Zolt><Memory Throttling=\"0\"/><Modu");
    tree.WriteWorkFile("core.xml.bak", "<Zolt><Memory Throttling=\"0\"/><Modules><Module>"
                                       "<Plugin ID=\"4653056\" LogLevel=\"50\"/></Module></Modules></Zolt>");

    EXPECT_EQ(RunUntilStopped(tree).status, 0);
    EXPECT_EQ(QueriedLevel(a), "50");
    EXPECT_NE(tree.ReadWorkFile("core.xml").find("Throttling=\"0\""), std::string::npos);
    EXPECT_FALSE(tree.WorkFileExists("core.xml.bak"));
}

}  // namespace
}  // namespace dvrtest
