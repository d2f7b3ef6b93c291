// Process tracing: the requests of a debugger. The traced side stops and reports in kern/signal/stop.cpp.
#pragma once

#include "abi/ptrace.h"
#include "kern/proc/proc.h"

struct uio;

// What depends on the layout of the calling program's records. Sizes are those the caller gave; registers
// move through a transfer in the caller's space.
struct ptrace_methods {
    int (*ptrace_copyin_piod)(ptrace_io* io, user_ptr<void> address, size_t size);
    int (*ptrace_copyout_piod)(const ptrace_io* io, user_ptr<void> address, size_t size);
    int (*ptrace_copyin_siginfo)(ptrace_siginfo* info, user_ptr<void> address, size_t size);
    int (*ptrace_copyout_siginfo)(const ptrace_siginfo* info, user_ptr<void> address, size_t size);
    int (*ptrace_copyout_lwpstatus)(const ptrace_lwpstatus* status, user_ptr<void> address, size_t size);
    int (*process_doregs)(lwp* caller, lwp* target, uio* transfer);
    int (*process_dofpregs)(lwp* caller, lwp* target, uio* transfer);
    int (*process_dodbregs)(lwp* caller, lwp* target, uio* transfer);
};

extern const ptrace_methods native_ptm;

[[nodiscard]] int do_ptrace(const ptrace_methods* ptm, lwp* l, int request, pid_t pid, user_ptr<void> address,
                            int data, register_t* result);

// Moves data to or from the LWP's memory, at the transfer's offset, with a debugger's rights. A write that
// starts inside one of its restartable sequences is refused with EACCES.
[[nodiscard]] int process_domem(lwp* target, uio* transfer);

void process_read_lwpstatus(const lwp* l, ptrace_lwpstatus* status);

// A request in progress. The process's ref_lock is held for reading, and `target` by lwp_addref().
struct ptrace_call {
    const ptrace_methods* ptm;
    int request;
    user_ptr<void> address;
    int data;
    register_t* result;
    proc* p;
    lwp* target;
};

// The requests that only look at or change a stopped process. They run with no lock.
[[nodiscard]] int ptrace_inspect(ptrace_call* call);
