// The threads that a scheduling call is aimed at.
#pragma once

#include "kern/proc/proc.h"

// Calls change, under the process lock, with one thread or (lid 0) all threads of a process (pid 0: the
// caller's), until it returns an error. The kernel's own threads are out of bounds.
template <typename Change>
[[nodiscard]] int for_each_target(pid_t pid, lwpid_t lid, Change change)
{
    mutex_guard processes_held(proc_lock);
    proc* const p = pid == 0 ? curproc() : proc_find(pid);
    if (!p)
        return ESRCH;
    mutex_guard held(p->lock);
    if (p->flags & PF_SYSTEM)
        return EPERM;

    bool found = false;
    for (lwp* l : p->lwps) {
        if (lid == 0 || l->lid == lid) {
            found = true;
            TRY(change(l));
        }
    }
    return found ? 0 : ESRCH;
}
