// Taking on the parent's identity: its user and groups, a small fixed set of
// capabilities, and the inherited ipc pipe.
#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "process/capabilities.h"
#include "core/dvrcore.h"
#include "core/parent_user.h"
#include "log/core_log.h"

namespace {

constexpr int kMaxGroups = 256;

std::string ErrorText() { return std::strerror(errno); }

// Becomes `uid` with that user's primary group and group list. The user ID
// goes first: the secure bit set before keeps the capabilities across it,
// and with them the right to change the groups.
bool SwitchToUser(uid_t uid)
{
    errno = 0;
    const passwd* entry = getpwuid(uid);
    if (entry == nullptr) {
        // A user the database does not know leaves errno at 0, whose text
        // would be "Success".
        std::string reason = errno != 0 ? ErrorText() : "no user with ID " + std::to_string(uid);
        CoreLog(kLogCritical, "getpwuid failed: %s", reason.c_str());
        return false;
    }
    const std::string name = entry->pw_name;
    const uid_t userId = entry->pw_uid;
    const gid_t groupId = entry->pw_gid;

    if (setuid(userId) != 0 || setgid(groupId) != 0) {
        CoreLog(kLogCritical, "setuid/gid failed: %s", ErrorText().c_str());
        return false;
    }
    gid_t groups[kMaxGroups];
    int count = kMaxGroups;
    if (getgrouplist(name.c_str(), groupId, groups, &count) < 0) {
        CoreLog(kLogCritical, "getgrouplist failed");
        return false;
    }
    if (setgroups(static_cast<size_t>(count), groups) != 0) {
        CoreLog(kLogCritical, "setgroups failed: %s", ErrorText().c_str());
        return false;
    }
    return true;
}

// Once the switch is done, nothing a plugin starts may inherit a way back
// to privilege: without the secure bit a setuid program that drops to its
// real user also loses its capabilities again, and with no_new_privs no
// setuid or file-capability program gains any. Clearing the bits needs
// CAP_SETPCAP, which the process still holds here when it started as root.
void DropInheritablePrivilege()
{
    if (prctl(PR_SET_SECUREBITS, 0) != 0 && prctl(PR_GET_SECUREBITS) != 0)
        CoreLog(kLogWarning, "secure bits could not be cleared: %s", ErrorText().c_str());
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        CoreLog(kLogWarning, "no_new_privs could not be set: %s", ErrorText().c_str());
}

}  // namespace

bool dvrcore::Initialize(int descriptor)
{
    sourceNames.Set(kCoreSourceId, "core");
    umask(077);
    prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP);

    const ParentUser parent = IdentifyParent(descriptor);
    if (!parent.uid) {
        // Taking an unknown parent for root would run the plugins as root.
        CoreLog(kLogCritical, "unknown parent: %s", parent.problem.c_str());
        parentUnknown = true;
        return false;
    }
    const uid_t parentUid = *parent.uid;
    if (parentUid != getuid() && !SwitchToUser(parentUid))
        return false;
    DropInheritablePrivilege();
    if (parentUid != 0)
        SetCapabilities(kStartupCapabilities);

    if (descriptor == -1)
        return true;
    if (!parentLink.Attach(descriptor)) {
        CoreLog(kLogCritical, "failed to open ipc pipe");
        return false;
    }
    return true;
}

// Sets the calling thread's effective and permitted sets to `mask`
// (capabilities 0 to 31) and empties the inheritable set and everything
// from capability 32 up.
void dvrcore::SetCapabilities(uint32_t mask)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    data[0].effective = mask;
    data[0].permitted = mask;
    if (syscall(SYS_capset, &header, data) != 0)
        CoreLog(kLogWarning, "capset failed: %s", ErrorText().c_str());
}
