// Emulations: how a family of programs makes system calls, takes signals and lays out its address space.
#pragma once

#include "kern/exec/sysent.h"
#include "lib/base.h"

#include <span>

struct exec_state;
struct ksiginfo;
struct lwp;
struct proc;
struct sigset_t;
struct sysctlnode;
struct uvm_object;

inline constexpr int EMUL_HAS_SYS___SYSCALL = 0x1;
// Its programs may count on every register but at to come back from a call as it was.
inline constexpr int EMUL_KEEPS_REGISTERS = 0x2;

// Null hooks are skipped.
struct emul {
    const char* name;
    const char* root = nullptr; // path names are tried below this first
    int flags = 0;
    const int* errno_map = nullptr;
    std::span<struct sysent, SYS_NSYSENT> calls; // every list gives a table of the same size
    const uint32_t* nomodule_bits;
    const char* const* call_names = nullptr;
    void (*sendsig)(const ksiginfo* ksi, const sigset_t* mask);
    void (*trapsignal)(lwp* l, ksiginfo* ksi);
    const char* sigcode = nullptr; // the signal trampoline, mapped into every process
    const char* sigcode_end = nullptr;
    uvm_object** sigobject = nullptr;
    void (*setregs)(lwp* l, exec_state* state, vaddr_t stack);
    void (*proc_exec)(proc* p, exec_state* state) = nullptr;
    void (*proc_fork)(proc* child, lwp* parent, unsigned flags) = nullptr;
    void (*proc_exit)(proc* p) = nullptr;
    void (*lwp_fork)(lwp* creator, lwp* l) = nullptr;
    void (*lwp_exit)(lwp* l) = nullptr;
    void (*syscall_intern)(proc* p);
    sysctlnode* sysctl_overlay = nullptr;
    vaddr_t (*default_mapaddr)(proc* p, vaddr_t base, vsize_t size, bool topdown);
    int (*user_trap)(lwp* l, vaddr_t address, void* frame) = nullptr;
    size_t ucontext_size = 0;
    void (*startlwp)(void* context) = nullptr;
    void (*trace_signal)(int signo, vaddr_t handler, const sigset_t* mask, const ksiginfo* ksi) = nullptr;
};

extern emul emul_zorvik;
