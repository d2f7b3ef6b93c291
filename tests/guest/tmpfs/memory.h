// A memory file system mounted on "m" in the test's directory, for as long as the object lives.
#pragma once

#include "abi/dirent.h"
#include "abi/mount.h"
#include "abi/tmpfs.h"
#include "check.h"

inline constexpr char MOUNTED[] = "m";

inline tmpfs_args memory_arguments(int64_t size = 0, uint64_t nodes = 0, mode_t mode = 0777)
{
    tmpfs_args args{};
    args.ta_version = TMPFS_ARGS_VERSION;
    args.ta_size_max = size;
    args.ta_nodes_max = nodes;
    args.ta_root_mode = mode;
    return args;
}

inline int mount_memory(tmpfs_args args, uint32_t flags = 0)
{
    return mount(MOUNT_TMPFS, MOUNTED, flags, &args, sizeof args);
}

inline tmpfs_args mounted_arguments()
{
    tmpfs_args args = memory_arguments();
    // With MNT_GETARGS the call returns the size of the arguments it filled in, not 0.
    CHECK_EQ(mount(MOUNT_TMPFS, MOUNTED, MNT_GETARGS, &args, sizeof args), sizeof args);
    return args;
}

inline struct statvfs memory_counts()
{
    struct statvfs counts;
    CHECK_OK(statvfs1(MOUNTED, &counts, ST_WAIT));
    return counts;
}

// The directory is made here but not removed at the end, so a test can have one of these at most.
// The unmount is not forced: descriptors and child processes that still use the mount must be gone
// before the object is.
struct memory_mount {
    explicit memory_mount(tmpfs_args args = memory_arguments())
    {
        CHECK_OK(mkdir(MOUNTED, 0755));
        CHECK_OK(mount_memory(args));
    }
    memory_mount(const memory_mount&) = delete;
    ~memory_mount() { CHECK_OK(unmount(MOUNTED, 0)); }
};

// The records of one getdents call.
struct listing {
    struct entry {
        ino_t fileno;
        uint8_t type;
        char name[MAXNAMLEN + 1];
    };
    entry entries[16];
    int count = 0;

    listing(int fd, size_t size)
    {
        char buffer[1024];
        // The caller's size limits how many records one call may return, which lets a test stop in
        // the middle of a directory. It is cut to the buffer's 1024 bytes.
        const int length = CHECK_OK(getdents(fd, buffer, min(size, sizeof buffer)));
        // Records beyond the sixteenth are dropped without notice, so count tells the truth for
        // small directories only.
        for (int at = 0; at < length && count < int(countof(entries));) {
            const auto* record = reinterpret_cast<const dirent*>(buffer + at);
            entries[count].fileno = record->d_fileno;
            entries[count].type = record->d_type;
            strlcpy(entries[count].name, record->d_name, sizeof entries[count].name);
            count++;
            // Records vary in length with the name, so the step comes from the record itself.
            at += record->d_reclen;
        }
    }

    int find(const char* name) const
    {
        // Returns the first match, so a doubled name shows up in count and not here.
        for (int i = 0; i < count; i++)
            if (strcmp(entries[i].name, name) == 0)
                return i;
        return -1;
    }
};
