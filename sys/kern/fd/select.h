// Waiting for descriptors to become ready: what a pollable object embeds and calls.
//
// A poll operation that finds nothing ready calls selrecord(), and the object calls selnotify() when its
// state changes; both with the object's own lock held. selnotify() may run in an interrupt.
#pragma once

#include "abi/poll.h"
#include "kern/fd/klist.h"
#include "lib/base.h"
#include "lib/user_ptr.h"

struct cpu_info;
struct lwp;
struct sigset_t;
struct syncobj;
struct timespec;

// Valid when zeroed. It names one waiter; more only mark a collision, which wakes every selecting LWP.
struct selinfo {
    bool collision;
    klist knotes;
    lwp* waiter;
    uintptr_t descriptor; // the waiter's, for direct delivery
    selinfo* next;        // on the waiter's chain
};

void selsysinit(cpu_info* ci);

void selinit(selinfo* sel);
void seldestroy(selinfo* sel);
void selrecord(lwp* l, selinfo* sel);
// `events` are the poll events now true, or 0 if not known; `hint` goes to the knotes. Costs a test when
// nothing watches the object, the usual case: what watches it is recorded under the object's lock.
void selnotify_watchers(selinfo* sel, int events, long hint);
// Whether anything watches `sel`, as a word that is 0 if not. The three are joined before the one test, so
// that the loads overlap and no branch is taken for each.
inline uintptr_t sel_watchers(const selinfo* sel)
{
    return reinterpret_cast<uintptr_t>(sel->waiter) | reinterpret_cast<uintptr_t>(sel->knotes.first) |
           uintptr_t{sel->collision};
}

inline void selnotify(selinfo* sel, int events, long hint)
{
    if (unlikely(sel_watchers(sel) != 0))
        selnotify_watchers(sel, events, hint);
}

inline void selrecord_knote(selinfo* sel, struct knote* kn) { klist_insert(&sel->knotes, kn); }

// Returns whether that was the last knote.
inline bool selremove_knote(selinfo* sel, struct knote* kn) { return klist_remove(&sel->knotes, kn); }

// The bodies of the system calls. The time-out and the mask may be null.
[[nodiscard]] int selcommon(int* ready, int count, user_ptr<fd_set> read, user_ptr<fd_set> write,
                            user_ptr<fd_set> except, timespec* timeout, const sigset_t* mask);
[[nodiscard]] int pollcommon(int* ready, user_ptr<pollfd> records, unsigned count, timespec* timeout,
                             const sigset_t* mask);

extern const syncobj select_sobj;
