// A thread's user registers: signal frames, user contexts, tracing, exec and core dumps.
#pragma once

#include "abi/ucontext.h"
#include "arch/mips/param.h"

struct core_header;
struct coredump_iostate;
struct elf32_header;
struct exec_state;
struct ksiginfo;
struct lwp;
struct proc;
struct reg;
struct fpreg;

// Signal delivery, to the current thread. The process lock is held, and is dropped around the copy-out.
vaddr_t getframe(lwp* l, int signo, bool* onstack);
bool cpu_runs_on_stack(const lwp* l, const stack_t& stack); // by the thread's user stack pointer
// The mark alone may be stale, left by a handler that was left by a jump instead of a return: the thread
// is on its alternate stack only while its stack pointer is there too.
bool cpu_on_signal_stack(const lwp* l);
void sendsig_siginfo(const ksiginfo* ksi, const sigset_t* mask);
void sendsig_sigcontext(const ksiginfo* ksi, const sigset_t* mask);

// The bodies of the old calls that return from a handler; EJUSTRETURN on success.
[[nodiscard]] int cpu_sigreturn14(lwp* l, vaddr_t context);
[[nodiscard]] int cpu_sigreturn13(lwp* l, vaddr_t context);

// User code that makes those calls.
extern "C" const char sigcode[], esigcode[], ultrix_sigcode[], ultrix_esigcode[];

void cpu_getmcontext(lwp* l, mcontext_t* mc, uint32_t* flags);     // UC_CPU where the registers could be had
int cpu_setmcontext(lwp* l, const mcontext_t* mc, uint32_t flags); // takes the process lock; never fails
inline int cpu_mcontext_validate(lwp*, const mcontext_t*) { return 0; }

// Tracing. Reading the registers, or a step that needs them, fails with EIO where a thread stopped in a
// system call cannot have its frame completed (see frame.h); the rest never fail.
[[nodiscard]] int process_read_regs(lwp* l, reg* regs);
int process_write_regs(lwp* l, const reg* regs);
int process_read_fpregs(lwp* l, fpreg* regs, size_t* size);
int process_write_fpregs(lwp* l, const fpreg* regs, size_t size);
int process_sstep(lwp* l, int step);
int process_set_pc(lwp* l, vaddr_t pc);

// Exec.
void syscall_intern(proc* p);
void setregs(lwp* l, exec_state* state, vaddr_t stack);
[[nodiscard]] int cpu_exec_ecoff_probe(lwp* l, exec_state* state);
void cpu_exec_ecoff_setregs(lwp* l, exec_state* state, vaddr_t stack);
[[nodiscard]] int mips_zorvik_elf32_probe(lwp* l, exec_state* state, const elf32_header* header,
                                          char* interpreter, vaddr_t* position);

// Core dumps. Without `io`, cpu_coredump() only fills in the header.
void coredump_elf32_setup(lwp* l, elf32_header* header);
[[nodiscard]] int cpu_coredump(lwp* l, coredump_iostate* io, core_header* header);

[[nodiscard]] int mips_user_cacheflush(proc* p, vaddr_t va, size_t length, int which);
[[nodiscard]] int mips_user_cachectl(proc* p, vaddr_t va, size_t length, int control);
