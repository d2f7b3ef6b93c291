// The records of kern.file and kern.file2. Kernel addresses in them are replaced by keyed hashes unless the
// caller may see them.
#pragma once

#include "abi/types.h"

// kern.file gives one word, the address of the file list, and then these.
struct old_file_info {
    off_t offset;
    uint32_t cred;
    uint32_t ops;
    uint32_t data;
    uint32_t link[2];
    uint32_t lock[3];
    uint32_t flags;
    uint32_t marker;
    uint32_t type;
    uint32_t advice;
    uint32_t count;
    uint32_t message_count;
    uint32_t deferred_closes;
    uint32_t deferred_next;
};
static_assert(sizeof(old_file_info) == 72);

// kern.file2 is followed by one of these, a process id (0 for all), a record size and a count.
inline constexpr int KERN_FILE_BYFILE = 1; // each open file once
inline constexpr int KERN_FILE_BYPID = 2;  // each descriptor

struct file_info {
    uint64_t address;
    uint32_t flags;
    uint32_t internal_flags;
    uint32_t type;
    uint32_t count;
    uint32_t message_count;
    uint32_t users; // of the descriptor
    uint64_t cred;
    uid_t euid;
    gid_t egid;
    uint64_t ops;
    off_t offset;
    uint64_t data;
    uint64_t vnode_typedata;
    off_t vnode_size;
    uint32_t vnode_type;
    uint32_t vnode_tag;
    uint64_t vnode_data;
    pid_t pid;
    int fd;
    uint32_t exclose;
    uint32_t pad;
};
static_assert(sizeof(file_info) == 120);
