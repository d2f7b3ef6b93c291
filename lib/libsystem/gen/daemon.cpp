/*
 * Forks and lets the parent exit, so that the child, which leads no process group, may start its
 * own session with setsid().
 */
#include "daemon.h"

#include "runtime.h"

extern "C" int _daemon(int keep_directory, int keep_descriptors)
{
    const pid_t child = fork();
    if (child > 0)
        _exit(0);
    if (child < 0 || setsid() < 0)
        return -1;

    if (!keep_directory)
        chdir("/");

    const int null_device = keep_descriptors ? -1 : open("/dev/null", O_RDWR);
    if (null_device >= 0) {
        for (int fd = STDIN; fd <= STDERR; ++fd)
            dup2(null_device, fd);
        // If one of descriptors 0 to 2 was closed before, open() may have returned it, and it must
        // then stay open.
        if (null_device > STDERR)
            close(null_device);
    }
    return 0;
}

[[gnu::weak, gnu::alias("_daemon")]] int daemon(int keep_directory, int keep_descriptors);
