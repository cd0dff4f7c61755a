/* Loaded with LD_PRELOAD by the tests that watch the core while a save is
 * flushed: every fsync of a regular file first sleeps DVR_SLOW_FSYNC_MS
 * milliseconds, as on a disk that is busy with video. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

int fsync(int fd)
{
    int (*next)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    const char* delay = getenv("DVR_SLOW_FSYNC_MS");
    struct stat info;
    if (delay != NULL && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        long ms = strtol(delay, NULL, 10);
        struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    return next(fd);
}
