// Reading a directory.
#pragma once

#include "abi/dirent.h"
#include "runtime.h"

// Calls visit(const dirent&) for each entry, "." and ".." included. False, with errno set, on an error.
template <typename Visitor>
bool for_each_entry(const char* path, Visitor visit)
{
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;

    alignas(dirent) char buffer[4096];
    int size;
    while ((size = getdents(fd, buffer, sizeof(buffer))) > 0) {
        for (int offset = 0; offset < size;) {
            const auto& entry = *reinterpret_cast<const dirent*>(buffer + offset);
            if (entry.d_reclen == 0) // the rest of a damaged block
                break;
            if (entry.d_fileno != 0)
                visit(entry);
            offset += entry.d_reclen;
        }
    }
    close(fd);
    return size == 0;
}

inline bool is_dot_or_dot_dot(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }
