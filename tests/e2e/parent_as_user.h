// A parent that runs as an ordinary user while the core starts as root, as
// under the real parent: the parent simulator as that user, in a private
// mount namespace whose /etc/passwd and /etc/group are the test's own, so
// that the machine's user database is never touched. Needs root.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cli_private_mounts.h"
#include "core_process.h"

namespace dvrtest {

inline constexpr uid_t kUser = 4711;       // dvrtest: its own group and two more
inline constexpr uid_t kManyGroups = 4712;  // dvrmany: member of 300 groups
inline constexpr uid_t kUnknown = 4242;    // in no passwd file

inline constexpr char kNoCapabilities[] = "0000000000000000";
inline constexpr char kStartupSet[] = "0000000000023000";
inline constexpr char kRunningSet[] = "0000000000003000";

inline std::string PasswdFile()
{
    return "root:x:0:0:root:/root:/bin/sh\n"
           "dvrtest:x:4711:4711:dvr test:/nonexistent:/bin/false\n"
           "dvrmany:x:4712:4712:dvr many:/nonexistent:/bin/false\n";
}

inline std::string GroupFile()
{
    std::string groups = "root:x:0:\ndvrtest:x:4711:\ndvra:x:4801:dvrtest\ndvrb:x:4802:dvrtest\ndvrmany:x:4712:\n";
    for (int i = 0; i < 300; ++i)
        groups += "many" + std::to_string(i) + ":x:" + std::to_string(5000 + i) + ":dvrmany\n";
    return groups;
}

inline void WriteTextFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// What the user must write once the core has switched to it: the working
// directory and each test plugin's call record. The rest stays root's, as
// an installation must be for a core that starts as root (a core with
// privilege to gain opens root's plugins only).
inline void GiveTreeTo(const InstallTree& tree, uid_t uid)
{
    namespace fs = std::filesystem;
    ASSERT_EQ(chmod(tree.root.c_str(), 0755), 0);
    ASSERT_EQ(chown(tree.workDir.c_str(), uid, uid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(tree.workDir))
        ASSERT_EQ(lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
    for (const std::string& directory : {tree.pluginsDir, tree.protectedDir})
        for (const auto& entry : fs::directory_iterator(directory)) {
            if (entry.path().extension() != ".so")
                continue;
            const std::string record = InstallTree::RecordPath(entry.path().string());
            WriteTextFile(record, "");
            ASSERT_EQ(chown(record.c_str(), uid, uid), 0) << record;
        }
}

// The parent simulator as the core's parent, running as `uid` in a private
// mount namespace whose /etc/passwd and /etc/group are the files above.
inline CoreOptions ParentAsUser(const InstallTree& tree, uid_t uid)
{
    std::string passwd = tree.root + "/passwd", group = tree.root + "/group";
    WriteTextFile(passwd, PasswdFile());
    WriteTextFile(group, GroupFile());
    chmod(passwd.c_str(), 0644);
    chmod(group.c_str(), 0644);
    CoreOptions options;
    options.wrapper = InPrivateMounts("mount --bind " + passwd + " /etc/passwd\nmount --bind " + group + " /etc/group");
    options.wrapper.insert(options.wrapper.end(), {DVR_PARENT_SIM, "-u", std::to_string(uid) + ":" + std::to_string(uid)});
    return options;
}

inline std::string ParentAsUserUnavailable()
{
    if (geteuid() != 0)
        return "needs root: the core must start as root under a parent that is not";
    return PrivateMountsUnavailable();
}

// The parent simulator announces the core's process ID.
inline int CorePid(CoreProcess& core)
{
    if (!core.WaitForOutput("core pid "))
        return -1;
    std::string output = core.PlainOutput();
    return std::stoi(output.substr(output.find("core pid ") + 9));
}

// The value of one "Name:\tvalue" line of /proc/<pid>/status ("self" too).
inline std::string StatusField(const std::string& pid, const std::string& name)
{
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return "";
}

}  // namespace dvrtest
