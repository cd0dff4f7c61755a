/*
 * Trusts the effective user only if it is not root, started the process as both real and effective
 * user, without secure execution, and no capability is held.
 */
#include "plugins/trusted_owners.h"

#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool HoldsAnyCapability()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the call fills two 32-bit words, so both are tested.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return true;  // unknown: assume the worse
    for (const auto& word : data)
        if (word.permitted != 0 || word.effective != 0)
            return true;
    return false;
}

}  // namespace

TrustedOwners OwnersForThisProcess()
{
    TrustedOwners owners;
    owners.user = geteuid();
    const bool startedAsUser = getauxval(AT_UID) == owners.user && getauxval(AT_EUID) == owners.user;
    owners.userTrusted = owners.user != 0 && startedAsUser && getauxval(AT_SECURE) == 0 && !HoldsAnyCapability();
    return owners;
}
