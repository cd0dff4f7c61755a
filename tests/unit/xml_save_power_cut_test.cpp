// Power cuts during the saves of core.xml and plugins.xml and during the
// load's repair of an interrupted save. The real code runs once under the
// recorder (power_cut_trace.h); every directory state that the persistence
// model (power_cut_states.h) allows a power cut to leave is then made in a
// directory of its own and loaded: core.xml must load as the old or the new
// version, complete, and the next save must succeed over whatever is there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "power_cut_states.h"
#include "power_cut_trace.h"
#include "traced_child.h"
#include "xml/xml_document.h"
#include "xml_test_support.h"

namespace {

using powercut::DirectoryState;
using powercut::Trace;
using xmltest::Exists;
using xmltest::ReadFile;
using xmltest::TempDir;
using xmltest::WriteFile;

// An operator's core.xml, longer than a sector, so that tearing shows.
std::string OldCoreXml()
{
    std::string text = "<?xml ?>\n<Zolt Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n"
                       "    <Modules>\n        <Module ID=\"-2147483648\" Name=\"Core\" Version=\"1.0.0.0\">\n";
    for (int source = 1; source <= 16; ++source)
        text += "            <Plugin ID=\"" + std::to_string(source << 16) + "\" LogLevel=\"75\" />\n";
    return text + "        </Module>\n    </Modules>\n</Zolt>\n";
}

// A core whose levels and throttling differ from the old file's, as the
// child of a recording builds it in `directory`.
std::unique_ptr<dvrcore> CoreIn(const std::string& directory)
{
    tracedchild::WorkIn(directory);
    auto core = std::make_unique<dvrcore>("/opt/dvr/bin/core");
    core->productVersion = "2.0.0.7";
    core->throttlingEnabled = false;
    for (int source = 0; source <= 24; ++source)
        core->SetLogLevel(source, static_cast<int8_t>(source * 4));
    for (int n = 0; n < 12; ++n)
        core->pluginHost.failedPlugins["lib" + std::to_string(n) + ".so"] = "cannot open shared object file: No such file";
    return core;
}

void Materialise(const DirectoryState& state, const std::string& directory)
{
    for (const auto& [name, content] : state) {
        WriteFile(directory + "/" + name, content);
        chmod((directory + "/" + name).c_str(), 0600);
    }
}

std::string Describe(const DirectoryState& state)
{
    std::string text;
    for (const auto& [name, content] : state)
        text += name + " (" + std::to_string(content.size()) + " bytes) ";
    return text.empty() ? "no files" : text;
}

Trace Record(const DirectoryState& start, const std::function<void(const std::string&)>& body)
{
    TempDir dir;
    Materialise(start, dir.path);
    Trace trace = powercut::RecordFileOperations(dir.path, [&] { body(dir.path); });
    EXPECT_EQ(trace.error, "");
    return trace;
}

// What a load finds in one state: the text of the loaded core.xml, or
// nothing; and whether the next save then succeeds and reads back.
struct Outcome {
    bool loaded = false;
    std::string text;
    bool backupLeft = false;
    bool nextSaveWorks = false;
};

Outcome LoadAndSaveAgain(const DirectoryState& state, const std::string& nextText)
{
    TempDir dir;
    Materialise(state, dir.path);
    const std::string path = dir / "core.xml";
    Outcome outcome;
    XmlDocument document;
    outcome.loaded = document.SafeLoadFile(path);
    outcome.text = outcome.loaded ? ReadFile(path) : "";
    outcome.backupLeft = Exists(path + ".bak");
    XmlDocument next;
    next.Parse(nextText.c_str());
    XmlDocument reread;
    outcome.nextSaveWorks =
        next.SafeSaveFile(path) && reread.SafeLoadFile(path) && ReadFile(path) == nextText && !Exists(path + ".pending");
    return outcome;
}

const std::string kNextText = "<?xml ?>\n<Zolt Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n</Zolt>\n";

// Checks every power-cut state of `trace`: core.xml loads as one of
// `versions` (or, when `noneAllowed`, as nothing); returns the count.
int CheckEveryState(const Trace& trace, const std::vector<std::string>& versions, bool noneAllowed)
{
    const auto states = powercut::PowerCutStates(trace);
    int failures = 0;
    for (const DirectoryState& state : states) {
        const Outcome outcome = LoadAndSaveAgain(state, kNextText);
        const bool known = outcome.loaded ? std::find(versions.begin(), versions.end(), outcome.text) != versions.end()
                                          : noneAllowed;
        if ((!known || outcome.backupLeft || !outcome.nextSaveWorks) && ++failures <= 5)
            ADD_FAILURE() << "after a cut leaving " << Describe(state) << ": "
                          << (outcome.loaded ? known ? "loaded" : "loaded a wrong version" : "nothing loaded")
                          << (outcome.backupLeft ? ", backup left" : "")
                          << (outcome.nextSaveWorks ? "" : ", the next save failed");
    }
    return static_cast<int>(states.size());
}

TEST(PowerCut, CoreXmlSaveLeavesTheOldOrTheNewVersionInEveryState)
{
    const std::string oldText = OldCoreXml();
    struct Start {
        const char* what;
        DirectoryState files;
    };
    const Start starts[] = {
        {"old file only", {{"core.xml", oldText}}},
        {"old file with stale side files",
         {{"core.xml", oldText}, {"core.xml.bak", "<stale backup />"}, {"core.xml.pending", "<half"}}},
        {"first save, no file yet", {}},
    };
    int checked = 0;
    for (const Start& start : starts) {
        SCOPED_TRACE(start.what);
        const Trace trace = Record(start.files, [](const std::string& dir) {
            auto core = CoreIn(dir);
            powercut::BeginRecording();
            core->WriteCoreDocument();
        });
        const std::string newText = powercut::FinalState(trace)["core.xml"];
        ASSERT_NE(newText.find("Throttling=\"0\""), std::string::npos) << newText;
        ASSERT_GT(newText.size(), 1024u);
        const bool hadFile = start.files.count("core.xml") > 0;
        checked += CheckEveryState(trace, hadFile ? std::vector<std::string>{oldText, newText}
                                                  : std::vector<std::string>{newText},
                                   !hadFile);
    }
    std::printf("core.xml save: %d power-cut states checked\n", checked);
}

// The load's repair of an interrupted save (the backup put back, a damaged
// file replaced, a stale backup removed), alone and followed by the save of
// a start: cut anywhere, the next load finds the version the first would
// have found, or, once the start's save has begun, the new one.
TEST(PowerCut, LoadsRepairAndTheStartsSaveLeaveAVersionInEveryState)
{
    const std::string oldText = OldCoreXml();
    const std::string newText = kNextText;
    const std::string damaged = oldText.substr(0, oldText.size() / 2);
    struct Start {
        const char* what;
        DirectoryState files;
        std::string expected;
    };
    const Start starts[] = {
        {"moved to the backup", {{"core.xml.bak", oldText}, {"core.xml.pending", newText}}, oldText},
        {"new file beside the backup", {{"core.xml", newText}, {"core.xml.bak", oldText}}, newText},
        {"damaged file beside the backup", {{"core.xml", damaged}, {"core.xml.bak", oldText}}, oldText},
    };
    int repairs = 0, startStates = 0;
    for (const Start& start : starts) {
        SCOPED_TRACE(start.what);
        for (const bool thenSave : {false, true}) {
            const Trace trace = Record(start.files, [thenSave](const std::string& dir) {
                auto core = CoreIn(dir);
                XmlDocument document;
                powercut::BeginRecording();
                document.SafeLoadFile("core.xml");
                if (thenSave)
                    core->WriteCoreDocument();
            });
            EXPECT_FALSE(trace.ops.empty());
            if (thenSave)
                startStates += CheckEveryState(trace, {start.expected, powercut::FinalState(trace)["core.xml"]}, false);
            else
                repairs += CheckEveryState(trace, {start.expected}, false);
        }
    }
    std::printf("core.xml load repair: %d power-cut states checked; load and save of a start: %d\n", repairs,
                startStates);
}

// plugins.xml is saved the safe way (a plain save would follow links); the
// core never reads it, and every start writes it afresh before anyone is
// told to read it. Whatever a cut leaves, the next start's save must still
// write it whole.
TEST(PowerCut, PluginsXmlIsWrittenWholeByTheNextStartWhateverACutLeft)
{
    const std::function<void(const std::string&)> save = [](const std::string& dir) {
        auto core = CoreIn(dir);
        powercut::BeginRecording();
        core->WritePluginsDocument();
    };
    const Trace first = Record({}, save);
    const std::string newText = powercut::FinalState(first)["plugins.xml"];
    ASSERT_GT(newText.size(), 1024u);
    const Trace trace = Record({{"plugins.xml", "<?xml ?>\n<Zolt>\n    <Modules />\n</Zolt>\n"}}, save);
    int checked = 0, incomplete = 0;
    for (const Trace* recorded : {&first, &trace}) {
        for (const DirectoryState& state : powercut::PowerCutStates(*recorded)) {
            ++checked;
            const auto file = state.find("plugins.xml");
            incomplete += file == state.end() || file->second != newText;
            const Trace next = Record(state, save);
            EXPECT_EQ(powercut::FinalState(next)["plugins.xml"], newText) << Describe(state);
        }
    }
    std::printf("plugins.xml save: %d power-cut states checked, %d without the new document, each written whole "
                "by the next save\n",
                checked, incomplete);
}

}  // namespace
