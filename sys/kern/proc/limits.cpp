// Resource limits and nice values.

#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/fd/file.h"
#include "kern/proc/resource.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "syscalls/resource.h"
#include "uvm/page.h"
#include "uvm/uvm.h"

// Keeps the resource limits of processes and applies nice values. A plimit record is reference
// counted and shared until a process changes it; lim_privatise() then swaps in a copy, chained to
// the record it replaced, and lim_free() walks back along that chain. dosetrlimit() checks, asks
// kauth, privatises, clamps and stores, while donice() is reached through a walk over the selected
// processes. A corename that points at this array was not allocated and is not freed.
char defcorename[CORENAME_MAX] = "%n.core";

static constinit object_cache<plimit> plimit_cache{};

static bool shares_user(const kauth_cred* cred, const proc* p)
{
    const uid_t owner = kauth_cred_geteuid(p->cred);
    return kauth_cred_geteuid(cred) == owner || kauth_cred_getuid(cred) == owner;
}

static kauth_result resource_listener_cb(const kauth_request& rq)
{
    const proc* p = rq.arg0.as<proc*>();
    // Nice values are in their stored form here, and a larger one is less urgent. An owner may
    // therefore go from 20 to 25 but not back from 25 to 20.
    if (rq.action == KAUTH_PROCESS_NICE)
        return kauth_allow_if(shares_user(rq.cred, p) && rq.arg1.as<int>() >= p->nice);
    if (rq.action != KAUTH_PROCESS_RLIMIT)
        return KAUTH_RESULT_DEFER;
    if (rq.arg1 != KAUTH_PROCESS_RLIMIT_SET)
        return kauth_allow_if(rq.arg1 == KAUTH_PROCESS_RLIMIT_GET);
    // Lowering a hard limit passes and raising it does not. The soft limit needs no test, because
    // dosetrlimit() has already refused one above the hard limit.
    const bool raises = rq.arg2.as<const rlimit*>()->rlim_max > p->limit->limits[rq.arg3.as<int>()].rlim_max;
    return kauth_allow_if(!raises && (p == curproc() || proc_uidmatch(rq.cred, p->cred) == 0));
}

void resource_init()
{
    plimit_cache.init("plimitpl");
    pstats_init();
    kauth_listen_scope(KAUTH_SCOPE_PROCESS, resource_listener_cb);
    sysctl_proc_setup();
}

// Records.

void lim_init_first(plimit* lim)
{
    constexpr int DEFAULT_DESCRIPTORS = 128;
    constexpr int DEFAULT_PROCESSES = 160;
    const rlim_t memory = min<rlim_t>(VM_MAXUSER_ADDRESS, ptoa<rlim_t>(uvm_availmem(false)));

    for (rlimit& limit : lim->limits)
        limit = {RLIM_INFINITY, RLIM_INFINITY};
    lim->limits[RLIMIT_NOFILE] = {min(maxfiles, DEFAULT_DESCRIPTORS), maxfiles_unprivileged()};
    lim->limits[RLIMIT_NPROC] = {min(maxproc, DEFAULT_PROCESSES), maxproc};
    lim->limits[RLIMIT_RSS].rlim_max = memory;
    lim->limits[RLIMIT_MEMLOCK] = {memory / 3, memory};
    lim->limits[RLIMIT_NTHR] = {maxlwp / 2, maxlwp};
    lim->corename = defcorename;
    lim->refcnt = 1;
}

plimit* lim_copy(plimit* lim, bool may_sleep)
{
    plimit* copy = plimit_cache.create(may_sleep ? PR_WAITOK : PR_NOWAIT);
    if (!copy)
        return nullptr;
    copy->refcnt = 1;

    // The name's copy is allocated with the lock dropped, and made again if the name changed size meanwhile.
    char* name = nullptr;
    size_t length = 0;
    for (;;) {
        size_t wanted;
        {
            mutex_guard held(lim->lock);
            // Zero stands for the default name, which is shared. With a 12-byte name, the first
            // pass sees 12 against 0 and allocates, and the second matches and copies. Had the
            // name grown to 20 bytes in between, the 12 would be freed and a third pass made.
            wanted = lim->corename == defcorename ? 0 : lim->corename_len;
            if (wanted == length) {
                memcpy(copy->limits, lim->limits, sizeof(copy->limits));
                copy->corename =
                    wanted == 0 ? defcorename : static_cast<char*>(memcpy(name, lim->corename, length));
                copy->corename_len = length;
                return copy;
            }
        }
        if (name)
            kmem_free(name, length);
        length = 0;
        name =
            wanted == 0 ? nullptr : static_cast<char*>(kmem_alloc(wanted, may_sleep ? KM_SLEEP : KM_NOSLEEP));
        if (wanted != 0 && !name) {
            plimit_cache.put(copy);
            return nullptr;
        }
        length = wanted;
    }
}

void lim_addref(plimit* lim) { atomic_inc_uint(&lim->refcnt); }

static void free_corename(char* name, size_t length)
{
    if (name != defcorename)
        kmem_free(name, length);
}

// A private record owns a reference to the one it replaced, so freeing it drops one there too. The
// loop ends at the first record still in use, and null is accepted.
void lim_free(plimit* lim)
{
    while (lim && atomic_dec_uint_nv(&lim->refcnt) == 0) {
        plimit* previous = lim->previous;
        free_corename(lim->corename, lim->corename_len);
        plimit_cache.put(lim);
        lim = previous;
    }
}

// The copy may sleep, so it is made before the process lock is taken. Of two LWPs racing here, the
// later finds is_private set under the lock and frees its own copy.
void lim_privatise(proc* p)
{
    if (p->limit->is_private)
        return;
    plimit* copy = lim_copy(p->limit);
    {
        mutex_guard held(p->lock);
        if (!p->limit->is_private) {
            copy->is_private = true;
            // The old record keeps its reference, because readers such as sys_getrlimit() follow
            // p->limit without a lock and may still be using it.
            copy->previous = std::exchange(p->limit, copy);
            return;
        }
    }
    lim_free(copy);
}

// Takes no lock and does not sleep, so it can fail: false means no memory, with p->limit
// unchanged.
bool lim_privatise_locked(proc* p)
{
    if (p->limit->is_private)
        return true;
    plimit* copy = lim_copy(p->limit, false);
    if (!copy)
        return false;
    copy->is_private = true;
    copy->previous = std::exchange(p->limit, copy);
    return true;
}

void lim_setcorename(proc* p, char* name, size_t length)
{
    lim_privatise(p);
    {
        mutex_guard held(p->limit->lock);
        // The pair changes under the lock that lim_copy() takes, so a pointer is not seen with the
        // other name's length. Afterwards the arguments hold the old name, ready to be freed.
        std::swap(p->limit->corename, name);
        std::swap(p->limit->corename_len, length);
    }
    free_corename(name, length);
}

bool proc_may_have(kauth_cred* cred, proc* p, int resource, rlim_t count)
{
    rlimit* limit = &p->limit->limits[resource];
    return likely(count <= limit->rlim_cur) ||
           kauth_authorize_process(cred, KAUTH_PROCESS_RLIMIT, p, KAUTH_PROCESS_RLIMIT_BYPASS, limit,
                                   resource) == 0;
}

// Setting a limit.

static rlim_t system_ceiling(int which)
{
    switch (which) {
    case RLIMIT_DATA:
        return maxdmap;
    case RLIMIT_STACK:
        return maxsmap;
    case RLIMIT_NPROC:
        return maxproc;
    case RLIMIT_NOFILE:
        return maxfiles;
    case RLIMIT_NTHR:
        return maxlwp;
    default:
        return RLIM_INFINITY;
    }
}

// Exec reserved the largest stack; only the part within the soft limit is accessible.
static int resize_stack(proc* p, rlimit* limit)
{
    vmspace* vm = p->vmspace;
    *limit = {round_page(limit->rlim_cur), round_page(limit->rlim_max)};
    if (atop(limit->rlim_cur) < vm->ssize)
        return EINVAL;

    const rlim_t reserved = vm->minsaddr - vm->maxsaddr;
    // The stack grows down from minsaddr. With 64 MB reserved, going from 8 MB to 16 MB opens the
    // range from 16 to 8 MB below minsaddr, and going back closes it. A limit beyond the
    // reservation counts as 64 MB.
    const vaddr_t old_bottom = vm->minsaddr - min(proc_limit(p, RLIMIT_STACK), reserved);
    const vaddr_t new_bottom = vm->minsaddr - min(limit->rlim_cur, reserved);
    if (new_bottom < old_bottom)
        return uvm_map_protect(&vm->map, new_bottom, old_bottom, VM_PROT_RW, false);
    if (new_bottom > old_bottom)
        return uvm_map_protect(&vm->map, old_bottom, new_bottom, VM_PROT_NONE, false);
    return 0;
}

int dosetrlimit(lwp* l, proc* p, int which, rlimit* limit)
{
    if (unsigned(which) >= RLIM_NLIMITS || limit->rlim_cur < 0 || limit->rlim_cur > limit->rlim_max)
        return EINVAL;
    const rlimit current = p->limit->limits[which];
    // Setting the values already in force succeeds without asking kauth.
    if (limit->rlim_cur == current.rlim_cur && limit->rlim_max == current.rlim_max)
        return 0;
    TRY(kauth_authorize_process(l->cred, KAUTH_PROCESS_RLIMIT, p, KAUTH_PROCESS_RLIMIT_SET, limit, which));

    lim_privatise(p);
    const rlim_t ceiling = system_ceiling(which);
    *limit = {min(limit->rlim_cur, ceiling), min(limit->rlim_max, ceiling)};
    // This has to precede the store: resize_stack() works out the old bottom from the limit still
    // in the record, and if it fails the limits stay as they were.
    if (which == RLIMIT_STACK)
        TRY(resize_stack(p, limit));

    mutex_guard held(p->limit->lock);
    p->limit->limits[which] = *limit;
    return 0;
}

int sys_setrlimit(lwp* l, const sys_setrlimit_args& args, syscall_result&)
{
    rlimit limit;
    TRY(copyin(args.limit, &limit));
    return dosetrlimit(l, l->process, args.which, &limit);
}

int sys_getrlimit(lwp* l, const sys_getrlimit_args& args, syscall_result&)
{
    if (unsigned(args.which) >= RLIM_NLIMITS)
        return EINVAL;
    const rlimit limit = l->process->limit->limits[args.which];
    return copyout(limit, args.limit);
}

// Nice values.

int donice(lwp* l, proc* p, int nice)
{
    kauth_cred* cred = l->cred;
    if (kauth_cred_geteuid(cred) != 0 && kauth_cred_getuid(cred) != 0 && !shares_user(cred, p))
        return EPERM;
    // A value out of range is clamped, not refused. If PRIO_MIN is -20 and NZERO is 20, a request
    // for -30 is stored as 0.
    const int biased = clamp(nice, PRIO_MIN, PRIO_MAX) + NZERO;
    if (kauth_authorize_process(cred, KAUTH_PROCESS_NICE, p, biased) != 0)
        return EACCES;
    sched_nice(p, biased);
    return 0;
}

// Calls visit(p), with the process locked, for each that `which` and `who` select, until one fails.
template <typename Visit>
static int for_each_selected(lwp* l, int which, id_t who, Visit visit)
{
    mutex_guard tree(proc_lock);
    int result = ESRCH;
    const auto offer = [&](proc* p) {
        mutex_guard held(p->lock);
        if (which != PRIO_USER || kauth_cred_geteuid(p->cred) == who)
            result = visit(p);
        // The result is still ESRCH while nothing has matched. That must not end the walk, so TRY
        // is given 0, but an empty selection still reports ESRCH at the end.
        return result == ESRCH ? 0 : result;
    };

    switch (which) {
    case PRIO_PROCESS:
        if (proc* p = who == 0 ? l->process : proc_find(who))
            offer(p);
        return result;
    case PRIO_PGRP:
        if (const pgrp* group = who == 0 ? l->process->pgrp : pgrp_find(who))
            for (proc* p : group->members)
                TRY(offer(p));
        return result;
    case PRIO_USER:
        if (who == 0)
            who = kauth_cred_geteuid(l->cred);
        for (proc* p : allproc)
            if (!p->is_marker())
                TRY(offer(p));
        return result;
    default:
        return EINVAL;
    }
}

int sys_getpriority(lwp* l, const sys_getpriority_args& args, syscall_result& result)
{
    // The lowest number is the most favourable. With NZERO at 20, stored values of 15 and 25 give
    // -5 and 5, and -5 is returned.
    int lowest = PRIO_MAX;
    TRY(for_each_selected(l, args.which, args.who, [&](const proc* p) {
        lowest = min(lowest, p->nice - NZERO);
        return 0;
    }));
    result = lowest;
    return 0;
}

int sys_setpriority(lwp* l, const sys_setpriority_args& args, syscall_result&)
{
    // The walk ends at the first refusal, and processes visited before it keep their new value.
    return for_each_selected(l, args.which, args.who, [&](proc* p) { return donice(l, p, args.priority); });
}
