/*
 * A plugin that needs a library of its own (libcamsdk.so.1), found through
 * its run path, as camera plugins need their maker's SDK. Its Load reports
 * the ID 0x00500000; the variants differ only in their run path.
 *
 * With DEPENDENT_OPENS_ITSELF it needs nothing at link time but opens
 * libcamsdk.so.1 from beside itself as it is constructed, where the core's
 * judgement of what it needs cannot see it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "dvrcore/plugin.h"

#if defined(DEPENDENT_OPENS_ITSELF)
static int CamSdkVersion(void) { return 1; }

__attribute__((constructor)) static void OpenBesideMe(void)
{
    Dl_info info;
    char path[PATH_MAX];
    if (dladdr((void*)&OpenBesideMe, &info) == 0 || info.dli_fname == NULL)
        return;
    snprintf(path, sizeof path, "%s", info.dli_fname);
    char* slash = strrchr(path, '/');
    if (slash == NULL)
        return;
    snprintf(slash + 1, sizeof path - (size_t)(slash + 1 - path), "libcamsdk.so.1");
    dlopen(path, RTLD_NOW);
}
#else
int CamSdkVersion(void);
#endif

__attribute__((visibility("default"))) int Load(void* in, void* out)
{
    (void)in;
    ((_LoadParmsOut*)out)->id = 0x500000u + (unsigned)CamSdkVersion() - 1u;
    return 0;
}
