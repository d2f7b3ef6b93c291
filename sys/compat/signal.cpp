// Signal calls with one-word masks, and handlers that return through a trampoline of the kernel's.
#include "kern/signal/signal.h"

#include "abi/compat_process.h"
#include "arch/mips/process.h"
#include "compat/compat.h"
#include "compat/convert.h"
#include "kern/exec/emul.h"
#include "kern/exec/exec.h"
#include "kern/exec/syscall.h"
#include "kern/proc/proc.h"
#include "syscalls/kern_50.h"
#include "syscalls/kern_sig_13.h"
#include "syscalls/kern_sig_16.h"
#include "syscalls/kern_sig_43.h"
#include "syscalls/signal.h"

// The two names share one bit with opposite meanings: SV_INTERRUPT asks that a caught signal
// interrupt a call, SA_RESTART that the call be restarted. The sigvec43 conversions below turn one
// into the other by flipping that bit, which is right only while the values are equal.
static_assert(SV_INTERRUPT == SA_RESTART);

// The word becomes the first of the set, and the words left out of the initialiser become zero.
void native_sigset13_to_sigset(const uint32_t* mask, sigset_t* set) { *set = {{*mask}}; }
// Signals beyond the first word are dropped without any sign to the caller.
void native_sigset_to_sigset13(const sigset_t* set, uint32_t* mask) { *mask = set->bits[0]; }

static sigset_t widened(uint32_t mask)
{
    sigset_t set;
    native_sigset13_to_sigset(&mask, &set);
    return set;
}

static uint32_t narrowed(const sigset_t& set)
{
    uint32_t mask;
    native_sigset_to_sigset13(&set, &mask);
    return mask;
}

struct sigaction widen(const sigaction13& old)
{
    return {old.sa_handler, widened(old.sa_mask), old.sa_flags};
}

void narrow(const struct sigaction& action, sigaction13* old)
{
    *old = {action.sa_handler, narrowed(action.sa_mask), action.sa_flags};
}

// Flags of 0 become SA_RESTART, and flags of SV_INTERRUPT become 0; other bits pass unchanged. The
// rest is left to the sigaction13 conversion.
static struct sigaction widen(const sigvec43& old)
{
    return widen(sigaction13{old.sa_handler, old.sa_mask, old.sa_flags ^ SV_INTERRUPT});
}

static void narrow(const struct sigaction& action, sigvec43* old)
{
    // The cast picks the sigaction13 overload. Without it the call would choose this function
    // again and never end.
    narrow(action, static_cast<sigaction13*>(old));
    // Flipped last, because the call above overwrites the whole flag word.
    old->sa_flags ^= SV_INTERRUPT;
}

// The old record does not say how large the stack is.
static stack_t widen(const sigstack43& old)
{
    constexpr size_t ASSUMED_SIZE = 40960;
    return {old.ss_sp, ASSUMED_SIZE, old.ss_onstack ? SS_ONSTACK : 0};
}

// The size is dropped, as the old record has no field for it.
static void narrow(const stack_t& stack, sigstack43* old)
{
    *old = {stack.ss_sp, (stack.ss_flags & SS_ONSTACK) != 0};
}

// Actions

static int exchange_action(lwp* l, int signo, auto given, auto previous)
{
    // The types of given and previous decide which old record is read and written, so sigvec and
    // the 1.3 sigaction can share this body.
    optional_old<struct sigaction> action;
    struct sigaction old_action;
    // Fetched before anything changes, so a bad pointer leaves the signal's action as it was.
    TRY(action.fetch(given));
    TRY(sigaction1(l, signo, action.get(), &old_action, 0, SIGTRAMP_KERNEL));
    // The new action is already in force here: a failure to copy out the old one reports an error
    // but does not undo it.
    return copyout_old_if_wanted(old_action, previous);
}

int compat_43_sys_sigvec(lwp* l, const compat_43_sys_sigvec_args& args, syscall_result&)
{
    return exchange_action(l, args.signo, args.vector, args.old_vector);
}

int compat_13_sys_sigaction(lwp* l, const compat_13_sys_sigaction_args& args, syscall_result&)
{
    return exchange_action(l, args.signo, args.action, args.old_action);
}

int compat_16_sys___sigaction14(lwp* l, const compat_16_sys___sigaction14_args& args, syscall_result& result)
{
    // The action records go through unconverted; only the trampoline arguments, which the old call
    // lacks, are filled in.
    return sys___sigaction_sigtramp(l, {args.signo, args.action, args.old_action, nullptr, SIGTRAMP_KERNEL},
                                    result);
}

int compat_13_sys_sigreturn(lwp* l, const compat_13_sys_sigreturn_args& args, syscall_result&)
{
    return cpu_sigreturn13(l, args.context.address());
}

int compat_16_sys___sigreturn14(lwp* l, const compat_16_sys___sigreturn14_args& args, syscall_result&)
{
    return cpu_sigreturn14(l, args.context.address());
}

// Masks

int compat_13_sys_sigprocmask(lwp* l, const compat_13_sys_sigprocmask_args& args, syscall_result& result)
{
    const sigset_t set = widened(args.mask);
    sigset_t old_set;
    // Held until return, including the early return inside TRY.
    mutex_guard held(l->process->lock);
    TRY(sigprocmask1(l, args.how, &set, &old_set));
    // The previous mask is the call's return value, not something stored through a pointer.
    result = narrowed(old_set);
    return 0;
}

int compat_43_sys_sigblock(lwp* l, const compat_43_sys_sigblock_args& args, syscall_result& result)
{
    // A mask of 0 blocks nothing more, and so just reads the current mask.
    return compat_13_sys_sigprocmask(l, {SIG_BLOCK, args.mask}, result);
}

int compat_43_sys_sigsetmask(lwp* l, const compat_43_sys_sigsetmask_args& args, syscall_result& result)
{
    // The widened mask has zeros after its first word, so setting it also unblocks the signals
    // held there.
    return compat_13_sys_sigprocmask(l, {SIG_SETMASK, args.mask}, result);
}

int compat_13_sys_sigpending(lwp* l, const compat_13_sys_sigpending_args&, syscall_result& result)
{
    sigset_t set;
    sigpending1(l, &set);
    result = narrowed(set);
    return 0;
}

int compat_13_sys_sigsuspend(lwp* l, const compat_13_sys_sigsuspend_args& args, syscall_result&)
{
    const sigset_t set = widened(args.mask);
    // Signals beyond the first word are not blocked during the wait, as the mask cannot name them.
    return sigsuspend1(l, &set);
}

// Stacks

int compat_43_sys_sigstack(lwp* l, const compat_43_sys_sigstack_args& args, syscall_result&)
{
    optional_old<stack_t> stack;
    stack_t old_stack;
    TRY(stack.fetch(args.stack));
    TRY(sigaltstack1(l, stack.get(), &old_stack));
    return copyout_old_if_wanted(old_stack, args.old_stack);
}

// On this machine the record has not changed.
int compat_13_sys_sigaltstack(lwp* l, const compat_13_sys_sigaltstack_args& args, syscall_result& result)
{
    return sys___sigaltstack14(l, {args.stack, args.old_stack}, result);
}

// Sending and awaiting

int compat_43_sys_killpg(lwp* l, const compat_43_sys_killpg_args& args, syscall_result&)
{
    // The cast makes one comparison cover both ends: -1 becomes 4294967295 and is refused. 0
    // passes.
    if (unsigned(args.signo) >= NSIG)
        return EINVAL;
    ksiginfo ksi = ksiginfo_from(l, args.signo, SI_USER);
    return killpg1(l, &ksi, args.pgid, false);
}

// This one does not return the signal's number.
int compat_50_sys___sigtimedwait(lwp* l, const compat_50_sys___sigtimedwait_args& args, syscall_result&)
{
    // Only these two functions deal with the program's timeout, so sigtimedwait1 can serve callers
    // with different timeout layouts.
    static constexpr sigwait_timeout_ops old_timeout = {
        .fetch = [](user_ptr<void> from, timespec* to) { return tscopyin(from, to); },
        .store = tscopyout,
    };
    // Filled in because sigtimedwait1 needs somewhere to put the number, then dropped.
    int signo;
    return sigtimedwait1(l, args.set, args.info, args.timeout, &old_timeout, &signo);
}

// The trampoline

static uvm_object* emul_zorvik_object;

static void set_trampoline(const char* start, const char* end, uvm_object** object)
{
    emul_zorvik.sigcode = start;
    emul_zorvik.sigcode_end = end;
    emul_zorvik.sigobject = object;
}

static int offer_trampoline()
{
    rw_guard held(exec_lock, RW_WRITER);
    // Set before the allocation, since exec_sigcode_alloc is given only the emulation and must
    // find the code's bounds and the object's place there.
    set_trampoline(sigcode, esigcode, &emul_zorvik_object);
    const int error = exec_sigcode_alloc(&emul_zorvik);
    if (error)
        set_trampoline(nullptr, nullptr, nullptr);
    return error;
}

// Processes that have it mapped keep the object alive.
static void withdraw_trampoline()
{
    rw_guard held(exec_lock, RW_WRITER);
    // Freed while the fields are still set, for the same reason that they are set before the
    // allocation.
    exec_sigcode_free(&emul_zorvik);
    emul_zorvik_object = nullptr;
    set_trampoline(nullptr, nullptr, nullptr);
}

int kern_sig_16_init()
{
    TRY(syscall_establish(nullptr, kern_sig_16_syscalls));
    // The calls are established first, so they must be taken back if the trampoline cannot be had.
    // The first error is the one reported.
    if (const int error = offer_trampoline()) {
        (void)syscall_disestablish(nullptr, kern_sig_16_syscalls);
        return error;
    }
    // Set last, after the steps that can fail, so no error path has to unset it.
    sendsig_sigcontext_16_hook.set(sendsig_sigcontext);
    return 0;
}

static bool old_frames_in_use()
{
    mutex_guard held(proc_lock);
    // Markers are entries in the list that stand for no process, so their flags are not consulted.
    return allproc.find([](const proc* p) { return !p->is_marker() && (p->tree_flags & PTF_SIGCOMPAT); });
}

int kern_sig_16_fini()
{
    // If the calls cannot be withdrawn, perhaps because old_frames_in_use found a process, the
    // trampoline and the hook stay in place for those that still need them.
    TRY(withdraw_calls(kern_sig_16_syscalls, old_frames_in_use));
    withdraw_trampoline();
    sendsig_sigcontext_16_hook.unset();
    return 0;
}
