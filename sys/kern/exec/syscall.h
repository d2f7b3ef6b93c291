// Running a system call's handler, with the tracing around it, and installing handlers at run time.
#pragma once

#include "kern/exec/emul.h"
#include "kern/exec/sysent.h"
#include "kern/proc/proc.h"

// What every number beyond an emulation's table stands for.
inline constexpr struct sysent sysent_unknown = {.call = sys_nosys};

[[gnu::always_inline]] inline const struct sysent* syscall_find(const emul* e, unsigned code)
{
    return likely(code < e->calls.size()) ? &e->calls[code] : &sysent_unknown;
}

// Whether the process's calls must pass the two hooks below: the value for proc::trace_enabled.
bool trace_is_enabled(const proc* p);

// EJUSTRETURN if the tracer has carried out the call itself.
[[nodiscard]] int trace_enter(unsigned code, const struct sysent* call, const void* args);
void trace_exit(unsigned code, const struct sysent* call, const void* args, const syscall_result& result,
                int error);

[[nodiscard]] int syscall_invoke_traced(lwp* l, unsigned code, const struct sysent* call, const void* args,
                                        syscall_result& result);

[[nodiscard, gnu::always_inline]] inline int syscall_run(lwp* l, const struct sysent* call, const void* args,
                                                         syscall_result& result)
{
    l->current_call = call;
    const int error = call->call(l, args, result);
    l->current_call = nullptr;
    return error;
}

[[nodiscard, gnu::always_inline]] inline int syscall_invoke(lwp* l, unsigned code, const struct sysent* call,
                                                            const void* args, syscall_result& result)
{
    if (unlikely(l->process->trace_enabled))
        return syscall_invoke_traced(l, code, call, args, result);
    return syscall_run(l, call, args, result);
}

// A package ends with a null handler; a null emulation is the native one. The module framework serialises
// these. Both fail without changing anything: EBUSY if a slot is taken, or if a thread is inside a call.
[[nodiscard]] int syscall_establish(const emul* e, const syscall_set* package);
[[nodiscard]] int syscall_disestablish(const emul* e, const syscall_set* package);

// Takes a module's calls away, unless `in_use` says afterwards that objects remain: then they come back.
[[nodiscard]] inline int withdraw_calls(const syscall_set* calls, bool (*in_use)())
{
    TRY(syscall_disestablish(nullptr, calls));
    return in_use() ? syscall_establish(nullptr, calls) ?: EBUSY : 0;
}
