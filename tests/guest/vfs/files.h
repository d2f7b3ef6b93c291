// Small things that the file-system tests share.
#pragma once

#include <initializer_list>

#include "check.h"

inline struct stat status_of(const char* path)
{
    struct stat status;
    CHECK_OK(lstat(path, &status));
    return status;
}

inline bool exists(const char* path)
{
    struct stat status;
    return lstat(path, &status) == 0;
}

// The error number of a call, or 0.
inline int outcome(int64_t result) { return result == -1 ? errno : 0; }

inline int try_open(const char* path, int flags)
{
    const int fd = open(path, flags, 0644);
    return fd == -1 ? errno : close(fd);
}

// A name that ends in a slash becomes a directory; a file holds its own name.
inline void make_tree(std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        if (name[strlen(name) - 1] == '/')
            CHECK_OK(mkdir(name, 0755));
        else
            write_text(name, name);
    }
}

inline const char* working_directory()
{
    static char path[1024];
    CHECK_OK(__getcwd(path, sizeof(path)));
    return path;
}

template <typename Body>
void as_user(uid_t uid, Body body)
{
    CHECK_CHILD(spawn([&] {
        become_user(uid);
        body();
    }));
}

struct numbered {
    numbered(const char* prefix, int number) { snprintf(text, sizeof(text), "%s%d", prefix, number); }
    operator const char*() const { return text; }

    char text[32];
};

// For a child, whose root it changes for good: a root whose path is 1000 bytes long, so that the directory
// made beneath it, whose name is given back, has a path too long for a mount to record.
inline const char* beneath_a_deep_root()
{
    static constexpr size_t ROOT_PATH = 1000, LONGEST_STEP = 200, MOUNT_POINT = 150;
    static char name[LONGEST_STEP + 1];
    for (size_t left = ROOT_PATH - strlen(working_directory()); left > 1;) {
        const size_t length = min(left - 1, LONGEST_STEP);
        memset(name, 'd', length);
        name[length] = '\0';
        mkdir(name, 0755);
        CHECK_OK(chdir(name));
        left -= length + 1;
    }
    CHECK_OK(chroot("."));
    memset(name, 'm', MOUNT_POINT);
    name[MOUNT_POINT] = '\0';
    mkdir(name, 0755);
    return name;
}
