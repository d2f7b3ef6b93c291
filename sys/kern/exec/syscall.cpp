#include "kern/exec/syscall.h"

#include "abi/ktrace.h"
#include "kern/exec/emul.h"
#include "kern/signal/signal.h"
#include "kern/sync/xcall.h"
#include "kern/trace/ktrace.h"
#include "lib/bits.h"
#include "syscalls/machine.h"

static constexpr uint32_t STOPS_AT_CALLS = PDF_TRACED | PDF_SYSCALL;

bool trace_is_enabled(const proc* p)
{
    return (p->trace_flags & (trace_facility(TR_SYSCALL) | trace_facility(TR_SYSRET))) ||
           (p->debug_flags & PDF_SYSCALL);
}

int trace_enter(unsigned code, const struct sysent* call, const void* args)
{
    const proc* p = curproc();
    const auto* words = static_cast<const register_t*>(args);
    if (ktrace_on)
        ktr_syscall(code, words, call->narg);
    if ((p->debug_flags & STOPS_AT_CALLS) != STOPS_AT_CALLS)
        return 0;
    proc_stoptrace(TRAP_SYSCALL_ENTRY, code, words, nullptr, 0);
    return p->debug_flags & PDF_SYSCALL_EMU ? EJUSTRETURN : 0;
}

void trace_exit(unsigned code, const struct sysent*, const void* args, const syscall_result& result,
                int error)
{
    proc* p = curproc();
    if (ktrace_on)
        ktr_sysret(code, error, &result.first);
    if ((p->debug_flags & (STOPS_AT_CALLS | PDF_SYSCALL_EMU)) == STOPS_AT_CALLS)
        proc_stoptrace(TRAP_SYSCALL_EXIT, code, static_cast<const register_t*>(args), &result.first, error);
    p->debug_flags &= ~PDF_SYSCALL_EMU;
}

// An indirect call is traced as the call that it makes.
int syscall_invoke_traced(lwp* l, unsigned code, const struct sysent* call, const void* args,
                          syscall_result& result)
{
    if (call->flags & SYCALL_INDIRECT)
        return syscall_run(l, call, args, result);
    int error = trace_enter(code, call, args);
    if (error == 0)
        error = syscall_run(l, call, args, result);
    trace_exit(code, call, args, result, error);
    return error;
}

// The dispatcher unwraps the first level of indirection itself; these serve the second, and refuse a third.
template <typename Args>
static int call_indirectly(lwp* l, const Args& args, syscall_result& result)
{
    const unsigned code = unsigned(args.code);
    const struct sysent* call = syscall_find(l->process->emul, code);
    if (call->flags & SYCALL_INDIRECT)
        return ENOSYS;
    alignas(uint64_t)
        const register_t words[] = {args.a0, args.a1, args.a2, args.a3, args.a4, args.a5, args.a6, args.a7};
    return syscall_invoke(l, code, call, words, result);
}

int sys_syscall(lwp* l, const sys_syscall_args& args, syscall_result& result)
{
    return call_indirectly(l, args, result);
}

int sys___syscall(lwp* l, const sys___syscall_args& args, syscall_result& result)
{
    return call_indirectly(l, args, result);
}

int sys_nosys(lwp* l, const void*, syscall_result&)
{
    mutex_guard held(proc_lock);
    psignal(l->process, SIGSYS);
    return ENOSYS;
}

int sys_nomodule(lwp* l, const void* args, syscall_result& result) { return sys_nosys(l, args, result); }

static void install(const emul* e, const syscall_set* package)
{
    for (; package->call; package++)
        e->calls[package->code].call = package->call;
}

int syscall_establish(const emul* e, const syscall_set* package)
{
    e = e ? e : &emul_zorvik;
    for (const syscall_set* entry = package; entry->call; entry++) {
        if (entry->code >= SYS_NSYSENT)
            return EINVAL;
        if (const auto present = e->calls[entry->code].call; present != sys_nomodule && present != sys_nosys)
            return EBUSY;
    }
    install(e, package);
    return 0;
}

static bool in_use(const struct sysent* call)
{
    mutex_guard held(proc_lock);
    return alllwp.find([call](const lwp* l) { return l->current_call == call; });
}

int syscall_disestablish(const emul* e, const syscall_set* package)
{
    e = e ? e : &emul_zorvik;
    for (const syscall_set* entry = package; entry->call; entry++)
        e->calls[entry->code].call = bitmap_test(e->nomodule_bits, entry->code) ? sys_nomodule : sys_nosys;
    xc_barrier(0);
    for (const syscall_set* entry = package; entry->call; entry++) {
        if (in_use(&e->calls[entry->code])) {
            install(e, package);
            return EBUSY;
        }
    }
    return 0;
}
