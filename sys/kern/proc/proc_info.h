// Process information for user programs: the records, and who may see kernel addresses in them.
#pragma once

#include "abi/procinfo.h"
#include "kern/proc/proc.h"

struct sysctl_request;

// kern.expose_address
enum : int { EXPOSE_TO_PRIVILEGED, EXPOSE_TO_KMEM, EXPOSE_TO_ALL };
extern int kern_expose_address;

// With proc_lock and the process lock.
void fill_kproc2(proc* p, proc2_info* info, bool expose);
void fill_eproc(proc* p, extended_proc_info* info, bool expose);

[[nodiscard]] int sysctl_kern_proc_args(const sysctl_request& rq);

// Where the auxiliary vector lies in the process.
[[nodiscard]] int proc_auxv_address(proc* p, vaddr_t* address);

// Hands the argument or environment strings of a process to `consume` in pieces, up to *limit bytes; *limit
// becomes the number handed over.
using procargs_consumer = int (*)(void* cookie, const void* piece, size_t offset, size_t length);
[[nodiscard]] int copy_procargs(proc* p, int which, size_t* limit, procargs_consumer consume, void* cookie);
