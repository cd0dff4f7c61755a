/*
 * Reads the thread's capability sets, intersects them with a mask and writes them back; if the
 * read fails, nothing changes.
 */
#include "process/capabilities.h"

#include <sys/syscall.h>

void KeepOnlyCapabilities(uint32_t mask)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return;
    const uint32_t held = data[0].permitted & mask;
    __user_cap_data_struct lowered[_LINUX_CAPABILITY_U32S_3] = {};
    // Effective must lie within permitted, or the kernel refuses the set.
    lowered[0].effective = data[0].effective & held;
    lowered[0].permitted = held;
    syscall(SYS_capset, &header, lowered);
}
