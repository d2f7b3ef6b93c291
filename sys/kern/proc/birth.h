// The steps in making a process, which fork and spawn share.
#pragma once

#include "kern/proc/proc.h"

// Counts one more process for the system and for the caller's user. With `complain`, a refusal is logged and
// may be slowed down. The count goes with the process; proc_uncount() is for one that never came to be.
[[nodiscard]] int proc_count_new(lwp* l, bool complain);
void proc_uncount(uid_t uid);

// A larval process with all it inherits from l's, as the FORK_ flags say, but no address space and no LWP.
proc* proc_inherit(lwp* l, unsigned flags);

// With proc_lock: links the child into the family, the group and the process list. `event` is what a debugger
// of the parent must have asked for to get the child too; the result says whether it has.
bool proc_publish(proc* parent, proc* child, int exit_signal, uint32_t event);

// With proc_lock: lets the child's first LWP run.
void proc_launch(proc* child, bool stopped);

// With proc_lock, which it releases: tells the caller's debugger about a child, if it asked.
void proc_report_child(bool wanted, uint32_t event, pid_t child);

// With proc_lock: lets a parent that waits in vfork go on.
void proc_release_vfork_parent(lwp* l);
