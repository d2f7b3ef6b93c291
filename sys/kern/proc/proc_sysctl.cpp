// The sysctl subtree proc.<pid>: a process's limits, core-file name and stop flags.

#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/proc/resource.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"

// Positions in a request's whole path.
enum : unsigned { PATH_PID = 1, PATH_SETTING, PATH_RESOURCE, PATH_BOUND };

// On success the caller holds ref_lock for reading and must release it. The lock is only tried
// because proc_lock is held; a writer in possession gives EBUSY. Taking it before proc_lock is
// dropped keeps the process from going away in between.
static int sysctl_proc_findproc(pid_t pid, proc** found)
{
    mutex_guard held(proc_lock);
    proc* p = pid == PROC_CURPROC ? curproc() : proc_find(pid);
    if (!p)
        return ESRCH;
    if (!rw_tryenter(&p->ref_lock, RW_READER))
        return EBUSY;
    *found = p;
    return 0;
}

// Runs a handler on the process that the path names, if the caller may see it.
template <int Handler(const sysctl_request&, proc*)>
static int with_process(const sysctl_request& rq)
{
    // The handler sits on a leaf, so no part of the path may be left over. The pid is therefore
    // taken from oname, which still has the whole path.
    if (rq.namelen != 0)
        return EINVAL;
    proc* p;
    TRY(sysctl_proc_findproc(rq.oname[PATH_PID], &p));
    // Covers every return below, including the handler's own, so handlers must not release
    // ref_lock themselves.
    scope_exit release([&] { rw_exit(&p->ref_lock); });
    TRY(kauth_authorize_process(curlwp->cred, KAUTH_PROCESS_VIEW, p, KAUTH_PROCESS_VIEW_ENTRY));
    return Handler(rq, p);
}

static int sysctl_proc_paxflags(const sysctl_request& rq, proc* p)
{
    uint32_t flags = p->pax_flags;
    // The exchange is given a copy, so p->pax_flags cannot change through it.
    return rq.is_write() ? EACCES : sysctl_exchange(rq, &flags);
}

// A process must not be made to overwrite just any file with its core.
static bool is_core_name(const char* name)
{
    constexpr char SUFFIX[] = "core";
    constexpr size_t SUFFIX_LENGTH = sizeof(SUFFIX) - 1;
    const size_t length = strlen(name);
    if (length < SUFFIX_LENGTH)
        return false;
    const char* suffix = name + length - SUFFIX_LENGTH;
    return strcmp(suffix, SUFFIX) == 0 && (suffix == name || suffix[-1] == '.' || suffix[-1] == '/');
}

static int sysctl_proc_corename(const sysctl_request& rq, proc* p)
{
    kauth_cred* cred = curlwp->cred;
    // The old name goes out on a plain read and also on a write that asks for it. A write without
    // a buffer for the old name needs only the permission to set.
    if (!rq.is_write() || rq.oldp)
        TRY(kauth_authorize_process(cred, KAUTH_PROCESS_CORENAME, p, KAUTH_PROCESS_CORENAME_GET));

    kmem_buffer name(CORENAME_MAX);
    {
        // The name can be replaced by another thread, so it is copied under the lock and the
        // exchange, which touches user memory, runs on the copy.
        mutex_guard held(p->limit->lock);
        strlcpy(name.data(), p->limit->corename, CORENAME_MAX);
    }
    TRY(sysctl_exchange(rq, name.data(), CORENAME_MAX));
    if (!rq.is_write())
        return 0;

    // By now the exchange has put the new name into the buffer, so both this check and the next
    // one judge the name about to be set.
    TRY(kauth_authorize_process(cred, KAUTH_PROCESS_CORENAME, p, KAUTH_PROCESS_CORENAME_SET, name.data()));
    if (!is_core_name(name.data()))
        return EINVAL;
    size_t size;
    char* copy = kmem_strdupsize(name.data(), &size, KM_NOSLEEP);
    if (!copy)
        return ENOMEM;
    // The copy is handed over with its size and is not freed here.
    lim_setcorename(p, copy, size);
    return 0;
}

static int sysctl_proc_plimit(const sysctl_request& rq, proc* p)
{
    // The tree numbers resources from 1 while the limits array starts at 0, so node 1 is
    // limits[0]. Nodes exist only for 1 to RLIM_NLIMITS, which keeps the index in range.
    const int which = rq.oname[PATH_RESOURCE] - 1;
    rlimit limit = p->limit->limits[which];
    if (!rq.is_write())
        TRY(kauth_authorize_process(curlwp->cred, KAUTH_PROCESS_RLIMIT, p, KAUTH_PROCESS_RLIMIT_GET, &limit,
                                    which));
    // Only the bound named in the path is exchanged. The other keeps its current value in the
    // local copy, so dosetrlimit receives a complete pair.
    TRY(sysctl_exchange(rq, rq.oname[PATH_BOUND] == PROC_LIMIT_HARD ? &limit.rlim_max : &limit.rlim_cur));
    return rq.is_write() ? dosetrlimit(curlwp, p, which, &limit) : 0;
}

template <uint32_t Flag>
static int sysctl_proc_stop(const sysctl_request& rq, proc* p)
{
    // Any nonzero value sets the flag, and reading gives 0 or 1 whatever bit Flag is.
    int stop = (p->state_flags & Flag) != 0;
    TRY(sysctl_exchange(rq, &stop));
    if (!rq.is_write())
        return 0;
    // state_flags holds other flags too. Without the lock, a change made to one of them between
    // the read and the write below would be lost.
    mutex_guard held(p->lock);
    TRY(kauth_authorize_process(curlwp->cred, KAUTH_PROCESS_STOP_FLAGS, p, Flag));
    p->state_flags = stop ? p->state_flags | Flag : p->state_flags & ~Flag;
    return 0;
}

void sysctl_proc_setup()
{
    constexpr uint32_t OPEN = SYSCTL_F_READWRITE | SYSCTL_F_ANYWRITE; // the handlers decide
    struct limit_names {
        const char *name, *both, *soft, *hard;
    };
#define LIMIT(name)                                                                                          \
    {                                                                                                        \
        name, "Process " name " limits", "Process soft " name " limit", "Process hard " name " limit"        \
    }
    // Indexed by resource number, so the order must be that of the RLIMIT_ constants; a swapped
    // pair would put a name on the wrong limit.
    static constexpr limit_names names[RLIM_NLIMITS] = {
        LIMIT("cputime"),      LIMIT("filesize"),  LIMIT("datasize"),     LIMIT("stacksize"),
        LIMIT("coredumpsize"), LIMIT("memoryuse"), LIMIT("memorylocked"), LIMIT("maxproc"),
        LIMIT("descriptors"),  LIMIT("sbsize"),    LIMIT("vmemoryuse"),   LIMIT("maxlwp"),
    };
#undef LIMIT

    // One node stands for all processes: SYSCTL_F_ANYNUMBER lets any pid take the place of
    // PROC_CURPROC, and with_process looks it up.
    const auto dir = sysctl_dir(nullptr, {CTL_PROC})
                         .node("curproc", "Per-process settings", {PROC_CURPROC, SYSCTL_F_ANYNUMBER});
    dir.computed<int>("paxflags", "Process PAX control flags", with_process<sysctl_proc_paxflags>,
                      {PROC_PID_PAXFLAGS});
    dir.computed<char>("corename", "Core file name", with_process<sysctl_proc_corename>,
                       {PROC_PID_CORENAME, OPEN});
    dir.computed<int>("stopfork", "Stop process at fork(2)", with_process<sysctl_proc_stop<PSF_STOPFORK>>,
                      {PROC_PID_STOPFORK, OPEN});
    dir.computed<int>("stopexec", "Stop process at execve(2)", with_process<sysctl_proc_stop<PSF_STOPEXEC>>,
                      {PROC_PID_STOPEXEC, OPEN});
    dir.computed<int>("stopexit", "Stop process before completing exit",
                      with_process<sysctl_proc_stop<PSF_STOPEXIT>>, {PROC_PID_STOPEXIT, OPEN});

    const auto limits = dir.node("rlimit", "Process limits", {PROC_PID_LIMIT});
    for (int which = 0; which < RLIM_NLIMITS; which++) {
        // Numbered from 1; sysctl_proc_plimit takes the 1 off again, so the two must change
        // together.
        const auto limit = limits.node(names[which].name, names[which].both, {which + 1});
        limit.computed<rlim_t>("soft", names[which].soft, with_process<sysctl_proc_plimit>,
                               {PROC_LIMIT_SOFT, OPEN});
        limit.computed<rlim_t>("hard", names[which].hard, with_process<sysctl_proc_plimit>,
                               {PROC_LIMIT_HARD, OPEN});
    }
}
