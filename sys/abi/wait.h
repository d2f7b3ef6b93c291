// Waiting for children: options and the status word. Also the flags of clone.
#pragma once

#include "abi/types.h"

inline constexpr int WNOHANG = 0x00001;
inline constexpr int WSTOPPED = 0x00002;
inline constexpr int WUNTRACED = WSTOPPED;
inline constexpr int WALTSIG = 0x00004; // only children whose exit signal is not SIGCHLD
inline constexpr int WALLSIG = 0x00008; // children with any exit signal
inline constexpr int WCONTINUED = 0x00010;
inline constexpr int WEXITED = 0x00020;
inline constexpr int WTRAPPED = 0x00040;
inline constexpr int WNOWAIT = 0x10000;
inline constexpr int WNOZOMBIE = 0x20000;

inline constexpr pid_t WAIT_ANY = -1;

// What the id given to wait6 names.
enum : int { P_ALL = 0, P_PID = 1, P_LWPID = 2, P_PGID = 4, P_SID = 5, P_UID = 7, P_GID = 8 };

inline constexpr int WAIT_SIGNAL_MASK = 0x7f;
inline constexpr int WAIT_STOPPED = 0x7f;
inline constexpr int WAIT_CORE_FLAG = 0x80;
inline constexpr int WAIT_CONTINUED = 0xffff;
inline constexpr int WAIT_CODE_SHIFT = 8;
inline constexpr int WAIT_CODE_MASK = 0xff;

constexpr int wait_exit_status(int code, int signo, bool dumped_core)
{
    return code << WAIT_CODE_SHIFT | signo | (dumped_core ? WAIT_CORE_FLAG : 0);
}
constexpr int wait_stop_status(int signo) { return signo << WAIT_CODE_SHIFT | WAIT_STOPPED; }

constexpr int WTERMSIG(int status) { return status & WAIT_SIGNAL_MASK; }
constexpr int WEXITSTATUS(int status) { return status >> WAIT_CODE_SHIFT & WAIT_CODE_MASK; }
constexpr int WSTOPSIG(int status) { return WEXITSTATUS(status); }
constexpr bool WIFCONTINUED(int status) { return status == WAIT_CONTINUED; }
constexpr bool WIFSTOPPED(int status) { return WTERMSIG(status) == WAIT_STOPPED && !WIFCONTINUED(status); }
constexpr bool WIFEXITED(int status) { return WTERMSIG(status) == 0; }
constexpr bool WIFSIGNALED(int status) { return WTERMSIG(status) != WAIT_STOPPED && !WIFEXITED(status); }
constexpr bool WCOREDUMP(int status) { return (status & WAIT_CORE_FLAG) != 0; }

inline constexpr int CLONE_SIGNAL_MASK = 0x00ff; // the child's exit signal
inline constexpr int CLONE_VM = 0x0100;
inline constexpr int CLONE_FS = 0x0200;
inline constexpr int CLONE_FILES = 0x0400;
inline constexpr int CLONE_SIGHAND = 0x0800;
inline constexpr int CLONE_PTRACE = 0x2000; // refused
inline constexpr int CLONE_VFORK = 0x4000;
