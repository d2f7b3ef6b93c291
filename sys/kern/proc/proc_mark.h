// A process named to be found again later, as the owner of the signals of asynchronous I/O. Its pid alone
// will not do: the pid may since have gone to a newer process, whose record may even lie where the old
// one's did.
#pragma once

#include "abi/types.h"

struct proc;

struct proc_mark {
    pid_t pid; // 0 for none
    uint64_t serial;

    explicit operator bool() const { return pid != 0; }
    bool operator==(const proc_mark&) const = default;
};

proc_mark proc_mark_of(const proc* p);
// With proc_lock: the marked process while it lives, else null.
proc* proc_find_marked(const proc_mark& mark);
