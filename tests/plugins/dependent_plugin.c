/*
 * A plugin that needs a library of its own (libcamsdk.so.1), found through
 * its run path, as camera plugins need their maker's SDK. Its Load reports
 * the ID 0x00500000; the variants differ only in their run path.
 */
#include "dvrcore/plugin.h"

int CamSdkVersion(void);

__attribute__((visibility("default"))) int Load(void* in, void* out)
{
    (void)in;
    ((_LoadParmsOut*)out)->id = 0x500000u + (unsigned)CamSdkVersion() - 1u;
    return 0;
}
