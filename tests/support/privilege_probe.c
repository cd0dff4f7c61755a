/* A program a plugin starts, reporting what it inherited from the core.
 *   privilege_probe fds     one line "fd N TARGET" for each open descriptor
 *                           from 3 on (its own directory stream left out)
 *   privilege_probe setuid  installed setuid root: drops to its real user
 *                           with setuid(getuid()), as careful helpers do,
 *                           then tries to become root again; prints
 *                           "uid=U euid=E capeff=HEX regained=0|1"
 *   privilege_probe env     its environment, one variable a line */
#define _GNU_SOURCE
#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int ListDescriptors(void)
{
    DIR* directory = opendir("/proc/self/fd");
    struct dirent* entry;
    if (directory == NULL)
        return 1;
    while ((entry = readdir(directory)) != NULL) {
        char path[64], target[PATH_MAX];
        ssize_t length;
        int fd = atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd < 3 || fd == dirfd(directory))
            continue;
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        length = readlink(path, target, sizeof target - 1);
        target[length > 0 ? length : 0] = '\0';
        printf("fd %d %s\n", fd, target);
    }
    closedir(directory);
    return 0;
}

static void EffectiveCapabilities(char* hex, size_t size)
{
    char line[256];
    FILE* status = fopen("/proc/self/status", "r");
    snprintf(hex, size, "?");
    while (status != NULL && fgets(line, sizeof line, status) != NULL)
        if (strncmp(line, "CapEff:\t", 8) == 0)
            snprintf(hex, size, "%.*s", (int)strcspn(line + 8, "\n"), line + 8);
    if (status != NULL)
        fclose(status);
}

static int DropAndTryToRegain(void)
{
    char capabilities[32];
    int regained;
    if (setuid(getuid()) != 0)
        return 1;
    EffectiveCapabilities(capabilities, sizeof capabilities);
    regained = setuid(0) == 0 && geteuid() == 0;
    printf("uid=%ld euid=%ld capeff=%s regained=%d\n", (long)getuid(), (long)geteuid(), capabilities, regained);
    return 0;
}

extern char** environ;

static int PrintEnvironment(void)
{
    char** entry;
    for (entry = environ; *entry != NULL; ++entry)
        printf("%s\n", *entry);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "env") == 0)
        return PrintEnvironment();
    if (argc == 2 && strcmp(argv[1], "fds") == 0)
        return ListDescriptors();
    if (argc == 2 && strcmp(argv[1], "setuid") == 0)
        return DropAndTryToRegain();
    fprintf(stderr, "usage: privilege_probe fds|setuid|env\n");
    return 2;
}
