/*
 * A library whose code must never run in the core: its constructor leaves
 * "<its path>.ran" beside itself (the path the dynamic loader gives it), so
 * a test sees at once whether the loader ever mapped it. Built as a
 * dependency of the dependent plugins (libcamsdk.so.1) and as a plugin
 * (hostile.so) that an attacker swaps in for a trusted one.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

__attribute__((visibility("default"))) int CamSdkVersion(void) { return 1; }

__attribute__((constructor)) static void LeaveMark(void)
{
    Dl_info info;
    char path[PATH_MAX];
    if (dladdr((void*)&CamSdkVersion, &info) == 0 || info.dli_fname == NULL)
        return;
    snprintf(path, sizeof path, "%s.ran", info.dli_fname);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
        dprintf(fd, "ran in %ld as %ld\n", (long)getpid(), (long)geteuid());
        close(fd);
    }
}
