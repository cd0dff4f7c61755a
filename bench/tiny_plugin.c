/* The smallest useful plugin, copied many times into the start-up and memory
 * benchmarks' install trees as tiny_<n>.so. Each copy reports ID n << 16,
 * read from its own file name, so that every copy is accepted. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include "dvrcore/plugin.h"

#define EXPORT __attribute__((visibility("default")))

static uint32_t OwnNumber(void)
{
    Dl_info info;
    const char* name;
    if (dladdr((void*)OwnNumber, &info) == 0 || info.dli_fname == NULL)
        return 0;
    name = strrchr(info.dli_fname, '_');
    return name != NULL ? (uint32_t)strtoul(name + 1, NULL, 10) : 0;
}

EXPORT int Load(void* in, void* out)
{
    _LoadParmsOut* reply = (_LoadParmsOut*)out;
    (void)in;
    reply->id = OwnNumber() << 16;
    return 0;
}

EXPORT int Open(void* in, void* out)
{
    (void)in;
    (void)out;
    return 0;
}

EXPORT int Close(void* in, void* out)
{
    (void)in;
    (void)out;
    return 0;
}

EXPORT int Unload(void* in, void* out)
{
    (void)in;
    (void)out;
    return 0;
}
