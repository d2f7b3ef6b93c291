// The attributes and file actions of posix_spawn.
#pragma once

#include "abi/signal.h"
#include "abi/types.h"

// Tells posix_spawn how to set up the new process. Bits in flags select which of the other
// attributes apply, and an array of tagged actions lists the work on descriptors and directories.
// The static_asserts pin both layouts, which count on 4-byte pointers.
inline constexpr uint16_t POSIX_SPAWN_RESETIDS = 0x01;
inline constexpr uint16_t POSIX_SPAWN_SETPGROUP = 0x02;
inline constexpr uint16_t POSIX_SPAWN_SETSCHEDPARAM = 0x04;
inline constexpr uint16_t POSIX_SPAWN_SETSCHEDULER = 0x08;
inline constexpr uint16_t POSIX_SPAWN_SETSIGDEF = 0x10;
inline constexpr uint16_t POSIX_SPAWN_SETSIGMASK = 0x20;
inline constexpr uint16_t POSIX_SPAWN_RETURNERROR = 0x40; // wait, and report the new process's errors

struct spawn_attributes {
    uint16_t flags;
    pid_t pgroup;
    int priority;
    int policy;
    sigset_t sigdefault;
    sigset_t sigmask;
};
static_assert(sizeof(spawn_attributes) == 48);

enum spawn_action_type : uint32_t { SPAWN_OPEN, SPAWN_DUP2, SPAWN_CLOSE, SPAWN_CHDIR, SPAWN_FCHDIR };

struct spawn_action {
    spawn_action_type type;
    int fd;
    // The type decides which member is meaningful; SPAWN_CLOSE and SPAWN_FCHDIR need only fd.
    union {
        const char* path; // SPAWN_OPEN, SPAWN_CHDIR
        int new_fd;       // SPAWN_DUP2
    };
    int open_flags;
    mode_t mode;
};
static_assert(sizeof(spawn_action) == 20);

struct spawn_file_actions {
    unsigned allocated;
    unsigned used;
    spawn_action* entries;
};
static_assert(sizeof(spawn_file_actions) == 12);
