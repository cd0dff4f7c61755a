// Finding plugin libraries and their load order, on real directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <boost/filesystem.hpp>

#include "plugins/discovery.h"

namespace fs = boost::filesystem;

namespace {

// Builds a throwaway install tree in which bin is the executable's directory. SetUp leaves the two
// plugin directories out and Touch makes them on demand, so a test can also run without them or
// put a link or a plain file in their place.
class PluginDirectories : public ::testing::Test {
protected:
    void SetUp() override
    {
        // unique_path replaces each % with a random hex digit, so runs side by side do not share a
        // tree.
        root = fs::temp_directory_path() / fs::unique_path("dvr-discovery-%%%%-%%%%");
        bin = root / "bin";
        fs::create_directories(bin);
    }
    // remove_all deletes a link itself and not its target; the targets used below go too because
    // they also lie under root.
    void TearDown() override { fs::remove_all(root); }

    fs::path Touch(const fs::path& path)
    {
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before any scan looks for it.
        std::ofstream(path.string()) << "x";
        return path;
    }
    fs::path Plugin(const std::string& name) { return Touch(bin / "plugins" / name); }
    fs::path Protected(const std::string& name) { return Touch(bin / "protected-plugins" / name); }

    // Candidates as paths relative to bin, in load order.
    std::vector<std::string> Candidates(const fs::path& exeDirectory)
    {
        std::vector<std::string> names;
        // The search is given the path of the executable and works from its directory. No test
        // creates the file "core", so its name alone has to be enough.
        for (const auto& path : FindPluginCandidates((exeDirectory / "core").string()))
            names.push_back(path.lexically_relative(exeDirectory).string());
        return names;
    }
    std::vector<std::string> Candidates() { return Candidates(bin); }

    fs::path root, bin;
};

using Names = std::vector<std::string>;

TEST_F(PluginDirectories, NeitherDirectoryGivesNoCandidates)
{
    EXPECT_TRUE(Candidates().empty());
}

TEST_F(PluginDirectories, PluginsBeforeProtectedEachInByteOrder)
{
    // Created out of order, so the sorting must come from the search. By first byte the names
    // compare as 0x31, 0x41, 0x62 and 0xC3.
    Plugin("b.so");
    Plugin("A.so");
    Plugin("1.so");
    Plugin("\xC3\xA9.so");  // high bytes compare unsigned: after every ASCII name
    Protected("a.so");
    Protected("B.so");
    EXPECT_EQ(Candidates(), (Names{"plugins/1.so", "plugins/A.so", "plugins/b.so", "plugins/\xC3\xA9.so",
                                   "protected-plugins/B.so", "protected-plugins/a.so"}));
}

TEST_F(PluginDirectories, MarkerPutsProtectedLibraryFirst)
{
    Plugin("a.so");
    // The marker counts anywhere in the name and lifts this library above the whole plugins
    // directory; the lower-case one keeps its usual place at the end.
    Protected("xWexlunx.so");
    Protected("wexlun.so");  // the marker is case-sensitive
    EXPECT_EQ(Candidates(), (Names{"protected-plugins/xWexlunx.so", "plugins/a.so", "protected-plugins/wexlun.so"}));
}

TEST_F(PluginDirectories, SameNameInBothDirectoriesGivesTwoCandidates)
{
    // The protected one is created first, so its second place is not owed to creation order. Equal
    // file names are not merged.
    Protected("same.so");
    Plugin("same.so");
    EXPECT_EQ(Candidates(), (Names{"plugins/same.so", "protected-plugins/same.so"}));
}

TEST_F(PluginDirectories, OnlyRegularFilesEndingInDotSoQualify)
{
    Plugin("good.so");
    // A name that is nothing but the suffix qualifies, so only the ending matters.
    Plugin(".so");
    for (const char* name : {"libx.so.1", "X.SO", "x.so.txt", "x.so~", "so", "x_so"})
        Plugin(name);
    Touch(bin / "plugins" / "sub" / "inner.so");      // no recursion
    fs::create_directories(bin / "plugins" / "dir.so");  // a directory named like a library
    Touch(root / "elsewhere" / "target.txt");
    // A link is judged by its own name and by the kind of its target: this one qualifies although
    // the target ends in .txt, while links to a directory or to nothing do not.
    fs::create_symlink(root / "elsewhere" / "target.txt", bin / "plugins" / "linked.so");
    fs::create_symlink(root / "elsewhere", bin / "plugins" / "linkdir.so");
    fs::create_symlink(root / "missing", bin / "plugins" / "dangling.so");
    EXPECT_EQ(Candidates(), (Names{"plugins/.so", "plugins/good.so", "plugins/linked.so"}));
}

TEST_F(PluginDirectories, LinkedPluginDirectoryIsFollowed)
{
    Touch(root / "real" / "a.so");
    fs::create_symlink(root / "real", bin / "plugins");
    // The candidate keeps the link's name, plugins, rather than the real directory's.
    EXPECT_EQ(Candidates(), (Names{"plugins/a.so"}));
}

TEST_F(PluginDirectories, PluginDirectoryThatIsAFileIsSkipped)
{
    Touch(bin / "plugins");
    Protected("a.so");
    EXPECT_EQ(Candidates(), (Names{"protected-plugins/a.so"}));
}

TEST_F(PluginDirectories, MarkerInInstallPathKeepsPathOrder)
{
    // The marker is now in the path of all three candidates, so none gains on the others and the
    // plain path decides: "plugins" sorts before "protected-plugins" because 'l' < 'r'.
    fs::path marked = root / "Wexlun" / "bin";
    Touch(marked / "protected-plugins" / "a.so");
    Touch(marked / "plugins" / "b.so");
    Touch(marked / "plugins" / "A.so");
    EXPECT_EQ(Candidates(marked), (Names{"plugins/A.so", "plugins/b.so", "protected-plugins/a.so"}));
}

TEST_F(PluginDirectories, ScanAppendsToTheGivenList)
{
    Plugin("a.so");
    Plugin("a.txt");
    // The entry already there must stay in front, and the suffix is the caller's choice, so a.so
    // is passed over here.
    std::vector<fs::path> list{"/kept"};
    ScanPluginDirectory(bin / "plugins", ".txt", list);
    EXPECT_EQ(list, (std::vector<fs::path>{"/kept", bin / "plugins" / "a.txt"}));
}

TEST(LoadOrder, ComparesPathsElementByElement)
{
    // As strings "x/ab-c.so" < "x/ab/c.so" ('-' < '/'); as elements "ab" is a
    // proper prefix of "ab-c.so" and comes first.
    EXPECT_TRUE(LoadOrderLess("x/ab/c.so", "x/ab-c.so"));
    EXPECT_FALSE(LoadOrderLess("x/ab-c.so", "x/ab/c.so"));
    EXPECT_TRUE(LoadOrderLess("x/a.so", "x/a.so.so"));
    EXPECT_TRUE(LoadOrderLess("x/Z.so", "x/a.so"));
    // Holds only for unsigned bytes: 0x80 is 128 and above 'z' (122), but as a signed char it
    // would be -128 and come first.
    EXPECT_TRUE(LoadOrderLess("x/z.so", "x/\x80.so"));
}

TEST(LoadOrder, IsAStrictWeakOrderingAmongPriorityPaths)
{
    // Four paths carry the marker, in a directory or in the file name. "/a/b.so" does not and must
    // sort last, although by plain path it would be among the first.
    std::vector<fs::path> paths{"/Wexlun/p/c.so", "/Wexlun/p/A.so", "/Wexlun/a/z.so", "/q/Wexlun.so", "/a/b.so"};
    // std::sort has undefined behaviour with a comparison that breaks these rules, so every pair
    // is tried both ways before sorting.
    for (const auto& a : paths) {
        EXPECT_FALSE(LoadOrderLess(a, a)) << a;
        for (const auto& b : paths)
            EXPECT_FALSE(LoadOrderLess(a, b) && LoadOrderLess(b, a)) << a << " " << b;
    }
    std::sort(paths.begin(), paths.end(), LoadOrderLess);
    EXPECT_EQ(paths, (std::vector<fs::path>{"/Wexlun/a/z.so", "/Wexlun/p/A.so", "/Wexlun/p/c.so", "/q/Wexlun.so",
                                            "/a/b.so"}));
}

}  // namespace
