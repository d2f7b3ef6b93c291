// Process states and the sizes of the names a process carries.
#pragma once

#include "abi/types.h"

enum proc_state : int8_t {
    PROC_LARVAL = 1, // being created or freed
    PROC_ACTIVE = 2,
    PROC_DYING = 3, // exit has begun
    PROC_STOPPED = 4,
    PROC_ZOMBIE = 5,
    PROC_DEAD = 6, // about to become a zombie
};

inline constexpr size_t MAXCOMLEN = 16;  // a command name, without its terminator
inline constexpr size_t MAXLOGNAME = 16; // a login name
inline constexpr int NZERO = 20;         // nice values are kept with this added
inline constexpr pid_t PID_MAX = 30000;
