// The requests of ptrace and the records they exchange.
#pragma once

#include "abi/signal.h"
#include "abi/types.h"

enum trace_request : int {
    TRQ_TRACE_ME = 0,
    TRQ_READ_TEXT = 1,
    TRQ_READ_DATA = 2,
    TRQ_WRITE_TEXT = 4,
    TRQ_WRITE_DATA = 5,
    TRQ_CONTINUE = 7,
    TRQ_KILL = 8,
    TRQ_ATTACH = 9,
    TRQ_DETACH = 10,
    TRQ_IO = 11,
    TRQ_DUMP_CORE = 12,
    TRQ_LWP_INFO = 13,
    TRQ_SYSCALL = 14,
    TRQ_SYSCALL_EMU = 15,
    TRQ_SET_EVENT_MASK = 16,
    TRQ_GET_EVENT_MASK = 17,
    TRQ_GET_PROCESS_STATE = 18,
    TRQ_SET_SIGINFO = 19,
    TRQ_GET_SIGINFO = 20,
    TRQ_RESUME = 21,
    TRQ_SUSPEND = 22,
    TRQ_STOP = 23,
    TRQ_LWP_STATUS = 24,
    TRQ_LWP_NEXT = 25,
    TRQ_SET_SIGPASS = 26,
    TRQ_GET_SIGPASS = 27,
    TRQ_GET_REGS = 33,
    TRQ_SET_REGS = 34,
    TRQ_GET_FPREGS = 35,
    TRQ_SET_FPREGS = 36,
};

// As the address of a request that resumes: go on from where it stopped.
inline constexpr uintptr_t TRACE_SAME_PC = 1;

// The event mask, and the event of a SIGTRAP with code TRAP_CHILD or TRAP_LWP.
inline constexpr uint32_t TRACE_EVENT_FORK = 0x01;
inline constexpr uint32_t TRACE_EVENT_VFORK = 0x02;
inline constexpr uint32_t TRACE_EVENT_VFORK_DONE = 0x04;
inline constexpr uint32_t TRACE_EVENT_LWP_CREATE = 0x08;
inline constexpr uint32_t TRACE_EVENT_LWP_EXIT = 0x10;
inline constexpr uint32_t TRACE_EVENT_SPAWN = 0x20;
inline constexpr uint32_t TRACE_EVENT_ALL = 0x3f;

enum ptrace_io_op : int {
    TRACE_IO_READ_DATA = 1,
    TRACE_IO_WRITE_DATA,
    TRACE_IO_READ_TEXT,
    TRACE_IO_WRITE_TEXT,
    TRACE_IO_READ_AUXV,
};

struct ptrace_io {
    ptrace_io_op op;
    uintptr_t offset; // in the traced process
    void* buffer;     // in the caller
    size_t length;    // updated to what was transferred
};
static_assert(sizeof(ptrace_io) == 16);

struct ptrace_siginfo {
    siginfo_t info;
    lwpid_t lid;
    int pad;
};
static_assert(sizeof(ptrace_siginfo) == 136);

struct ptrace_lwpstatus {
    lwpid_t lid;
    sigset_t pending;
    sigset_t mask;
    char name[20];
    uintptr_t thread_pointer;
};
static_assert(sizeof(ptrace_lwpstatus) == 60);

enum : int { TRACE_LWP_QUIET, TRACE_LWP_SIGNALLED, TRACE_LWP_SUSPENDED };

struct ptrace_lwpinfo {
    lwpid_t lid;
    int event;
};
static_assert(sizeof(ptrace_lwpinfo) == 8);

struct ptrace_state {
    int event;
    int other; // the process or LWP it concerns
};
static_assert(sizeof(ptrace_state) == 8);
