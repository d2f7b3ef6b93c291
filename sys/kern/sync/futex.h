// Fast user mutexes: sleeping until a word of user memory changes, and waking those who do.
#pragma once

#include "abi/futex.h"
#include "lib/base.h"
#include "lib/user_ptr.h"

struct lwp;
struct timespec;

void futex_sys_init();
void futex_sys_fini();

[[nodiscard]] int do_futex(user_ptr<int> word, int op, int value, const timespec* timeout,
                           user_ptr<int> word2, int value2, int value3, register_t* result);
[[nodiscard]] int futex_robust_head_lookup(lwp* l, lwpid_t lid, vaddr_t* head);

// At exit and exec, in l's own address space: marks the robust locks that l still holds.
void futex_release_all_lwp(lwp* l);
