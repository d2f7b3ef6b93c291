// The birth and death of processes: fork, exit and wait.
#pragma once

#include "abi/resource.h"
#include "abi/signal.h"
#include "lib/base.h"

struct lwp;
struct proc;

inline constexpr unsigned FORK_PPWAIT = 0x01; // the parent waits for the child's exec or exit
inline constexpr unsigned FORK_SHAREVM = 0x02;
inline constexpr unsigned FORK_SHARECWD = 0x04;
inline constexpr unsigned FORK_SHAREFILES = 0x08;
inline constexpr unsigned FORK_SHARESIGS = 0x10;
inline constexpr unsigned FORK_NOWAIT = 0x20; // init is the parent
inline constexpr unsigned FORK_CLEANFILES = 0x40;
inline constexpr unsigned FORK_SYSTEM = 0x80;

extern int forkfsleep; // ticks to sleep after a refused fork

// The child starts in func(arg), or returns to user mode when func is null.
[[nodiscard]] int fork1(lwp* l, unsigned flags, int exit_signal, void* stack, size_t stack_size,
                        void (*func)(void*), void* arg, pid_t* child);
void child_return(void* arg);

// With the process lock.
[[noreturn]] void exit1(lwp* l, int exit_code, int signo);
void exit_lwps(lwp* l);

// With proc_lock. The second gives a process to a debugger, and the third back to its original parent, or
// init.
void proc_reparent(proc* child, proc* parent);
void proc_changeparent(proc* traced, proc* debugger);
void proc_untrace(proc* p);

// With proc_lock: tells the parent of a zombie.
void exit_psignal(proc* p);
// With proc_lock: a traced zombie goes back to the parent it was taken from, which learns of its end as it
// would have without the debugger.
void proc_return_zombie(proc* p);

// What SIGCHLD and wait6 say about a child.
signal_info child_info(const proc* p, int code, int status);
signal_info child_exit_info(const proc* p);

// `usage` and `info` may be null. *pid is 0 when WNOHANG found nothing.
[[nodiscard]] int do_sys_waitid(int idtype, int id, pid_t* pid, int* status, int options, wrusage* usage,
                                siginfo_t* info);
[[nodiscard]] int do_sys_wait(pid_t* pid, int* status, int options, rusage* usage);
