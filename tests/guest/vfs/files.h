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
