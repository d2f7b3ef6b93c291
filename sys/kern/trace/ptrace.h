// Process tracing: the requests of a debugger. The traced side stops and reports in kern/signal/stop.cpp.
#pragma once

#include "abi/ptrace.h"
#include "kern/proc/proc.h"

struct uio;

[[nodiscard]] int do_ptrace(lwp* l, int request, pid_t pid, user_ptr<void> address, int data,
                            register_t* result);

// Moves data to or from the LWP's memory, at the transfer's offset, with a debugger's rights.
[[nodiscard]] int process_domem(lwp* target, uio* transfer);

void process_read_lwpstatus(const lwp* l, ptrace_lwpstatus* status);

// A request in progress. The process's ref_lock is held for reading, and `target` by lwp_addref().
struct ptrace_call {
    int request;
    user_ptr<void> address;
    int data;
    register_t* result;
    proc* p;
    lwp* target;
};

// The requests that only look at or change a stopped process. They run with no lock.
[[nodiscard]] int ptrace_inspect(ptrace_call* call);
