// Process records: the first one, making and freeing the others, and changing their credentials.

#include "kern/proc/proc.h"

#include "abi/wait.h"
#include "arch/mips/pmap.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/device/configuration.h"
#include "kern/exec/emul.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/pid_table.h"
#include "kern/proc/proc_info.h"
#include "kern/proc/resource.h"
#include "kern/security/kauth.h"
#include "kern/signal/signal.h"
#include "kern/vfs/cwd.h"
#include "lib/string.h"
#include "uvm/uvm.h"

// Holds the global process state and builds process records on top of the identifier table.
// procinit() has to run first, because it sets up the table, the specific-data domain and the
// cache that proc0_init() and proc_alloc() draw on. Walks of a process list keep their place with
// a marker record, so the callback may drop proc_lock. A credential change is a bracket:
// proc_crmod_enter() returns with the process lock held, and proc_crmod_leave() installs the
// result and unlocks.
constinit mutex proc_lock{};
constinit proclist allproc;
constinit proclist zombproc;
constinit proclist* const proclists[] = {&allproc, &zombproc, nullptr};
proc* initproc;
int maxproc;
// Starts at one because proc0 is built statically and is never counted by a fork.
int nprocs = 1;

static constinit session session0 = [] {
    session s{};
    // The one reference is that of pgrp0.
    s.refcnt = 1;
    return s;
}();
constinit pgrp pgrp0 = {.members = {}, .session = &session0, .id = 0, .job_count = 0};
static constinit plimit limit0{};
static constinit pstats pstat0{};
static constinit sigacts sigacts0{};
static constinit vmspace vmspace0{};

// Much of the kernel looks at this before proc0_init() has run.
constinit proc proc0 = [] {
    proc p{};
    p.fd = &filedesc0;
    p.cwdi = &cwdi0;
    p.stats = &pstat0;
    p.limit = &limit0;
    p.vmspace = &vmspace0;
    p.sigacts = &sigacts0;
    p.flags = PF_SYSTEM | PF_NOCLDWAIT;
    p.state = PROC_ACTIVE;
    p.lwp_count = p.running_lwps = 1;
    p.emul = &emul_zorvik;
    p.nice = NZERO;
    p.pgrp = &pgrp0;
    // The range covers the literal's terminating null as well, so seven characters are copied and
    // comm ends properly.
    for (char* to = p.comm; char c : "system")
        *to++ = c;
    return p;
}();

static constinit object_cache<proc> proc_cache{};
static specificdata_domain* proc_specificdata_domain;

int proc::wait_status() const
{
    return wait_exit_status(exit_code & WAIT_CODE_MASK, xsig, state_flags & PSF_COREDUMPED);
}

// The traditional rules of the process scope.

int proc_uidmatch(kauth_cred* cred, kauth_cred* target)
{
    // The caller's real uid must equal both the real and the saved uid of the target. For a caller
    // with uid 100, a target with real uid 100 and saved uid 0 fails with EPERM, so running a
    // set-id program does not expose it to its invoker.
    const uid_t uid = kauth_cred_getuid(cred);
    const gid_t gid = kauth_cred_getgid(target);
    const bool same_user = uid == kauth_cred_getuid(target) && uid == kauth_cred_getsvuid(target);
    const bool same_group = gid == kauth_cred_getsvgid(target) &&
                            (gid == kauth_cred_getgid(cred) || kauth_cred_ismember_gid(cred, gid));
    return same_user && same_group ? 0 : EPERM;
}

static bool may_view(kauth_cred* cred, const proc* p, kauth_process_request what)
{
    switch (what) {
    case KAUTH_PROCESS_VIEW_ARGS:
    case KAUTH_PROCESS_VIEW_ENTRY:
    case KAUTH_PROCESS_VIEW_OPEN_FILES:
    case KAUTH_PROCESS_VIEW_EPROC:
        return true;
    case KAUTH_PROCESS_VIEW_ENV:
        return kauth_cred_getuid(cred) == kauth_cred_getuid(p->cred) &&
               kauth_cred_getuid(cred) == kauth_cred_getsvuid(p->cred);
    case KAUTH_PROCESS_VIEW_KERNEL_ADDRESSES:
        return kern_expose_address == EXPOSE_TO_ALL ||
               (kern_expose_address == EXPOSE_TO_KMEM && (p->flags & PF_KMEM));
    default:
        return false;
    }
}

static kauth_result proc_listener_cb(const kauth_request& rq)
{
    constexpr int RESERVED_PROCESSES = 5; // for the privileged
    const proc* p = rq.arg0.as<proc*>();

    switch (rq.action) {
    case KAUTH_PROCESS_VIEW:
        return kauth_allow_if(may_view(rq.cred, p, rq.arg1.as<kauth_process_request>()));
    case KAUTH_PROCESS_FORK:
        // With maxproc at 100, this allows a fork while nprocs is at most 94.
        return kauth_allow_if(nprocs < maxproc - RESERVED_PROCESSES);
    case KAUTH_PROCESS_CORENAME:
    case KAUTH_PROCESS_STOP_FLAGS:
        return kauth_allow_if(proc_uidmatch(rq.cred, p->cred) == 0);
    default:
        return KAUTH_RESULT_DEFER;
    }
}

// Records.

void procinit()
{
    pid_table_init();
    proc_specificdata_domain = specificdata_domain_create();
    proc_cache.init("procpl");
    kauth_listen_scope(KAUTH_SCOPE_PROCESS, proc_listener_cb);
}

// Covers what proc0 and allocated processes have in common. The process lock is not part of it:
// proc0_init() allocates one for proc0, and proc_alloc() sets none.
static void init_synchronisation(proc* p)
{
    mutex_init(&p->stat_lock, MUTEX_DEFAULT, IPL_HIGH);
    cv_init(&p->wait_cv, "wait");
    cv_init(&p->lwp_cv, "lwpwait");
    proc_initspecific(p);
}

void proc0_init()
{
    proc* p = &proc0;
    init_synchronisation(p);
    p->lock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_NONE);
    p->lwps.push_front(&lwp0);
    allproc.push_front(p);
    pgrp0.members.push_front(p);
    p->emul->syscall_intern(p);
    p->cred = kauth_cred_alloc();

    lim_init_first(&limit0);
    uvm_init_limits(p);
    fd_init(&filedesc0);
    uvmspace_init(&vmspace0, pmap_kernel(), VM_MIN_ADDRESS, VM_MAXUSER_ADDRESS, true);
    siginit(p);
}

proc* proc_alloc()
{
    proc* p = proc_cache.create();
    // Must precede proc_alloc_pid(), which makes the record reachable through the table. While it
    // is larval, proc_find() does not return it, though proc_find_raw() does.
    p->state = PROC_LARVAL;
    p->creds_due = false;
    init_synchronisation(p);
    proc_alloc_pid(p);
    return p;
}

// Gives back only the memory. The identifier is released separately, by proc_free_pid().
void proc_free_mem(proc* p) { proc_cache.put(p); }

int proclist_foreach_call(proclist* processes, int (*fn)(proc*, void*), void* arg)
{
    // Declared before the lock guard, so the marker is allocated before proc_lock is taken and
    // freed after it is released.
    kmem_ptr<proc> marker;
    marker->flags = PF_MARKER;

    mutex_guard held(proc_lock);
    for (proc* p = processes->first(); p;) {
        // Another walker may have dropped the lock inside its callback and left its marker here.
        // It is no real process and must not reach fn.
        if (p->is_marker()) {
            p = proclist::next(p);
            continue;
        }
        processes->insert_after(p, marker.get());
        const int result = fn(p, arg);
        // Continue from the marker, not from p, which fn may have unlinked or freed.
        p = proclist::next(marker.get());
        // Unlink before TRY can return early, or the list would keep a pointer to a freed marker.
        processes->remove(marker.get());
        TRY(result);
    }
    return 0;
}

int proc_vmspace_getref(proc* p, vmspace** vm)
{
    // A process may still take a reference to its own space while exiting, but others may not. On
    // success the caller owns one reference.
    if ((p != curproc() && (p->state_flags & PSF_EXITING)) || p->vmspace->refs < 1)
        return EFAULT;
    uvmspace_addref(p->vmspace);
    *vm = p->vmspace;
    return 0;
}

// A higher rank is more worth reporting. A state absent from the list, such as that of an LWP on a
// processor, gets 6, above LWP_RUNNABLE at 5.
static int report_rank(const lwp* l)
{
    constexpr lwp_state by_rank[] = {LWP_ZOMBIE,  LWP_LARVAL,   LWP_SUSPENDED,
                                     LWP_STOPPED, LWP_SLEEPING, LWP_RUNNABLE};
    unsigned rank = 0;
    while (rank < countof(by_rank) && by_rank[rank] != l->state)
        rank++;
    return rank;
}

lwp* proc_active_lwp(proc* p)
{
    lwp* best = p->lwps.first();
    for (lwp* l : p->lwps) {
        const int lead = report_rank(l) - report_rank(best);
        // Ticks only break ties in rank: of two sleeping LWPs with 5 and 9 ticks the second wins,
        // but a runnable one with 0 beats both.
        if (lead > 0 || (lead == 0 && l->cpu_ticks > best->cpu_ticks))
            best = l;
    }
    return best;
}

// Credentials.

// Points the LWP's cache at `cred`, and returns the credential that the caller is to release.
static kauth_cred* recache(lwp* l, kauth_cred* cred)
{
    kauth_cred_hold(cred);
    return std::exchange(l->cred, cred);
}

void proc_crmod_enter()
{
    proc* p = curproc();
    // The name was chosen by the old identity, which must not steer the new one's core file.
    if (p->limit->corename != defcorename)
        lim_setcorename(p, defcorename, 0);

    mutex_enter(p->lock);
    // Another LWP may have changed the process's credential since this one cached it. Refreshing
    // under the lock lets the caller build on the current identity.
    if (curlwp->cred != p->cred)
        kauth_cred_free(recache(curlwp, p->cred));
}

void proc_crmod_leave(kauth_cred* install, kauth_cred* release, bool sugid)
{
    proc* p = curproc();
    kauth_cred* old_cached = nullptr;
    // A null `install` leaves the credential as it was, and the call then only unlocks and
    // releases. Otherwise the caller's reference passes to the process, while recache() takes a
    // separate one for this LWP. The process's previous credential is not released here unless the
    // caller passes it as `release`.
    if (install) {
        p->cred = install;
        for (lwp* l : p->lwps)
            if (l != curlwp)
                l->process_flags |= LRF_CRED_CHANGED;
        lwp_note_cred_updates(p);
        old_cached = recache(curlwp, install);
    }
    if (sugid)
        p->flags |= PF_SUGID;
    mutex_exit(p->lock);

    // Both references are dropped only after the process lock is released.
    if (release)
        kauth_cred_free(release);
    if (old_cached)
        kauth_cred_free(old_cached);
}

// Specific data.

int proc_specific_key_create(specificdata_key* key, void (*destructor)(void*))
{
    return specificdata_key_create(proc_specificdata_domain, key, destructor);
}

void proc_specific_key_delete(specificdata_key key)
{
    specificdata_key_delete(proc_specificdata_domain, key);
}

// One domain serves every process, so a key made once works with any process's holder.
void proc_initspecific(proc* p) { specificdata_init(proc_specificdata_domain, &p->specific); }

void proc_finispecific(proc* p) { specificdata_fini(proc_specificdata_domain, &p->specific); }

void* proc_getspecific(proc* p, specificdata_key key)
{
    return specificdata_getspecific(proc_specificdata_domain, &p->specific, key);
}

void proc_setspecific(proc* p, specificdata_key key, void* value)
{
    specificdata_setspecific(proc_specificdata_domain, &p->specific, key, value);
}
