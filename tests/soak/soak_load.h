// The steady mixed load of the soaks: what each tick has the load plugin
// send, the configuration documents, the plugins that carry it, and the
// samples of the core taken all along.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>
#include <fstream>
#include <string>
#include <utility>

#include "core_process.h"
#include "event_support.h"
#include "soak_figures.h"
#include "stress_support.h"
#include "xml/level_entries.h"
#include "xml/xml_document.h"

namespace dvrtest {

constexpr uint32_t kRelayKind = 100;
constexpr uint32_t kSinkTarget = 0x300000;  // plugin 0x30000's packets
constexpr Millis kTick = 250ms;

// What one tick has the load plugin send, with the count of each kind.
struct LoadKind {
    const char* label;
    int perTick;
    const char* action;  // without count and label
    const char* deliveredAs;  // what the receiver's record shows of one delivery
};
inline const LoadKind kKinds[] = {
    {"q", 20, "events flags=0x8 type=0x10 len=48 fill=q", "text=qqqqqqqq"},
    {"l", 10, "events flags=0x40 type=0x1000002 level=25 len=24 fill=l", "text=llllllll"},
    {"b", 2, "events src=0 flags=0x40 type=0x1000002 tag=9 len=6 fill=b", "broadcast "},
};
constexpr int kParentPerTick = 2;
constexpr int kRelaysPerTick = 2;
constexpr int kParentPacketBytes = 4000;

inline double SoakSeconds()
{
    const char* text = std::getenv("DVR_SOAK_SECONDS");
    const double seconds = text ? std::atof(text) : 0;
    return seconds > 0 ? seconds : 120;
}

inline std::string TickCommand()
{
    std::string command;
    for (const LoadKind& kind : kKinds)
        command += std::string(kind.action) + " count=" + std::to_string(kind.perTick) + " label=" + kind.label + ";";
    for (int level : {0, 20, 40, 60, 80, 100})
        command += "log level=" + std::to_string(level) + " text=soak%20line%20at%20" + std::to_string(level) + ";";
    for (int i = 0; i < kParentPerTick; ++i)
        command += "parent len=" + std::to_string(kParentPacketBytes) + " fill=p label=p;";
    // A stream (re)start: refused with 5 while video is throttled.
    return command + "event flags=0x1 type=0x1000000 start=1 label=st";
}

// Levels of the answering plugin (source 2) and the sink (source 3) set by
// the n-th configuration document.
inline std::pair<int, int> DocumentLevels(int n) { return {10 + n % 80, 90 - n % 70}; }

inline std::string DocumentCommand(int n)
{
    const auto [answerLevel, sinkLevel] = DocumentLevels(n);
    return "doc xml=<Zolt%20Delta=\"1\"><Modules><Module><Plugin%20ID=\"131072\"%20LogLevel=\"" +
           std::to_string(answerLevel) + "\"/><Plugin%20ID=\"196608\"%20LogLevel=\"" + std::to_string(sinkLevel) +
           "\"/></Module></Modules></Zolt>";
}

// The core's resident size, threads and open descriptors, from /proc.
inline Sample TakeSample(int pid, double seconds)
{
    Sample sample{seconds, 0, 0, 0};
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:")
            status >> sample.rssKiB;
        else if (key == "Threads:")
            status >> sample.threads;
        status.ignore(1 << 20, '\n');
    }
    if (DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = readdir(fds))
            sample.descriptors += entry->d_name[0] != '.';
        closedir(fds);
    }
    return sample;
}

// The three plugins of the load: the sender (its worker runs the ticks'
// commands), the one that answers broadcasts with tagged events, and the
// sink, which keeps every buffer it gets and gives it back within the same
// call.
inline const char kLoadConfig[] = "id=0x10000\nworker=1\n";
inline std::string AnswerConfig()
{
    return std::string("id=0x20000\nread=1\nmask6=") + kBroadcastLogMask +
           "\non_broadcast=event flags=0x8 type=0x10 tag=9 len=16 fill=t label=ta;event flags=0x8 type=0x10 tag=9 "
           "len=16 fill=u label=tb;log level=25 text=answered\n";
}
inline std::string SinkConfig()
{
    return std::string("id=0x30000\nwrite=1\nwrite_keep=1\non_write=release\nmask2=0x2000010\nmask3=0x10\nmask6=") +
           kQueuedLogMask + "\n";
}

    // Takes what the core sent to the parent, for at most `wait`.
inline void DrainParent(CoreProcess& core, Millis wait, int& parentPackets, int& badParentPackets)
{
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + wait;
    std::string packet;
    for (;;) {
        const auto left = std::chrono::duration_cast<Millis>(until - Clock::now());
        if (core.ReceivePacket(packet, std::clamp<Millis>(left, 0ms, 10ms))) {
            ++parentPackets;
            badParentPackets += packet != std::string(kParentPacketBytes, 'p');
        } else if (Clock::now() >= until) {
            return;
        } else if (core.ParentClosed()) {
            std::this_thread::sleep_for(5ms);
        }
    }
}

// The counts that differ between sent-and-accepted and delivered.
inline std::vector<std::string> UndeliveredCounts(const PluginRecord& loadRecord, const PluginRecord& answerRecord,
                                                  const PluginRecord& sinkRecord, int parentPackets, int relaysSent)
{
    std::vector<std::string> differences;
    const auto compare = [&](const std::string& what, int accepted, int delivered) {
        if (accepted != delivered)
            differences.push_back(what + ": accepted " + std::to_string(accepted) + ", delivered " +
                                  std::to_string(delivered));
    };
    for (const LoadKind& kind : kKinds)
        compare(kind.label, Accepted(loadRecord, kind.label),
                (kind.label == std::string("b") ? answerRecord : sinkRecord).Count(kind.deliveredAs));
    compare("ta", Accepted(answerRecord, "ta"), sinkRecord.Count("text=tttttttt"));
    compare("tb", Accepted(answerRecord, "tb"), sinkRecord.Count("text=uuuuuuuu"));
    compare("parent", Accepted(loadRecord, "p"), parentPackets);
    compare("relay", relaysSent, static_cast<int>(LinesWith(sinkRecord, "ioctl ", " code=4 ").size()));
    return differences;
}

// Every relayed packet reached the sink once: each number exactly once.
inline void ExpectEveryRelayOnce(const PluginRecord& sink, int sent)
{
    std::map<std::string, int> seen;
    for (const std::string& line : LinesWith(sink, "ioctl ", " code=4 "))
        ++seen[Field(line, "text")];
    int once = 0;
    for (int i = 0; i < sent; ++i)
        once += seen["relay" + std::to_string(i)] == 1;
    EXPECT_EQ(once, sent);
    EXPECT_EQ(seen.size(), static_cast<size_t>(sent));
}

// The levels of sources 2 and 3 in core.xml read as the next start reads
// it; false when it cannot be read.
inline bool CoreXmlLevels(const InstallTree& tree, std::pair<int, int>& found, std::string& why)
{
    XmlDocument document;
    if (!document.SafeLoadFile(tree.workDir + "/core.xml")) {
        why = document.ErrorDesc();
        return false;
    }
    std::map<uint32_t, int> levels;
    ForEachLevelEntry(document.RootElement(), [&](uint32_t index, int level) { levels[index] = level; });
    found = {levels[2], levels[3]};
    return true;
}

// core.xml holds the levels of the last configuration document.
inline void ExpectLastLevelsInCoreXml(const InstallTree& tree, int documents)
{
    ASSERT_GT(documents, 0);
    std::pair<int, int> levels;
    std::string why;
    ASSERT_TRUE(CoreXmlLevels(tree, levels, why)) << why;
    EXPECT_EQ(levels, DocumentLevels(documents - 1));
}

}  // namespace dvrtest
