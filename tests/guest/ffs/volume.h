// The second disk, which the system tests prepare and judge, and on which these programs work.
#pragma once

#include "abi/lfs.h"
#include "abi/mount.h"
#include "check.h"

inline constexpr char DEVICE[] = "/dev/sd1a", VOLUME[] = "/mnt";

// The volume holds a log-structured file system rather than the fast one.
inline bool log_structured_volume = false;

// Mounts it, or another disk, and goes there.
inline void enter_volume(uint32_t flags = 0, const char* device = DEVICE)
{
    CHECK_OK(mount_block_device(log_structured_volume ? MOUNT_LFS : "ffs", device, VOLUME, flags));
    CHECK_OK(chdir(VOLUME));
}

inline void leave_volume()
{
    CHECK_OK(chdir("/"));
    CHECK_OK(unmount(VOLUME, 0));
}

inline const struct statvfs& volume_counts()
{
    static struct statvfs counts;
    CHECK_OK(statvfs1(VOLUME, &counts, ST_WAIT));
    return counts;
}

// Nothing that is read afterwards comes from a cache.
inline void remount_volume()
{
    const uint32_t flags = volume_counts().f_flag & (MNT_LOG | MNT_ASYNC | MNT_SYNCHRONOUS | MNT_EXTATTR);
    leave_volume();
    enter_volume(flags);
}

inline uint32_t mount_flags(const char* options)
{
    uint32_t flags = 0;
    CHECK(parse_mount_options(options, &flags));
    return flags;
}

// The text is reused.
inline const char* numbered(const char* format, unsigned number)
{
    static char text[MAXPATHLEN];
    snprintf(text, sizeof text, format, number);
    return text;
}

inline void write_pattern(const char* path, size_t size, uint32_t seed)
{
    void* bytes = malloc(size + 1);
    fill_pattern(bytes, size, seed);
    write_file(path, bytes, size);
    free(bytes);
}

inline bool holds_pattern(const char* path, size_t size, uint32_t seed)
{
    size_t actual;
    char* bytes = read_file(path, &actual);
    const bool same = actual == size && has_pattern(bytes, size, seed);
    free(bytes);
    return same;
}
