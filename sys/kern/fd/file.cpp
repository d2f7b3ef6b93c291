// Open-file records, the default operations, and the owners that get a file's signals.

#include "kern/fd/file.h"

#include "abi/tty.h"
#include "abi/unistd.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/device/configuration.h"
#include "kern/fd/file_cache.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/proc/resource.h"
#include "kern/security/kauth.h"
#include "kern/signal/signal.h"
#include "kern/vfs/advlock.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/string.h"

constinit list<file, &file::link> filehead;
constinit mutex filelist_lock{};
int nfiles;
int maxfiles;

constinit object_cache<file> file_cache{};

int maxfiles_unprivileged()
{
    constexpr int LEAST_RESERVE = 10, RESERVE_SHARE = 20;
    return maxfiles - max(LEAST_RESERVE, maxfiles / RESERVE_SHARE);
}

static bool may_use_reserve(lwp* l)
{
    proc* p = l->process;
    return kauth_authorize_process(l->cred, KAUTH_PROCESS_RLIMIT, p, KAUTH_PROCESS_RLIMIT_BYPASS,
                                   &p->limit->limits[RLIMIT_NOFILE], RLIMIT_NOFILE) == 0;
}

static int file_ctor(void*, void* object, int)
{
    // Asked before the lock is taken: the listeners take locks of their own.
    const bool privileged = unlikely(nfiles >= maxfiles_unprivileged()) && may_use_reserve(curlwp);
    file* fp = new (object) file{};
    mutex_guard held(filelist_lock);
    if (unlikely(nfiles >= (privileged ? maxfiles : maxfiles_unprivileged()))) {
        tablefull("file", "increase kern.maxfiles or MAXFILES");
        return ENFILE;
    }
    nfiles++;
    filehead.push_front(fp);
    fp->cred = curlwp->cred;
    kauth_cred_hold(fp->cred);
    return 0;
}

static void file_dtor(void*, void* object)
{
    auto* fp = static_cast<file*>(object);
    {
        mutex_guard held(filelist_lock);
        nfiles--;
        filehead.remove(fp);
    }
    kauth_cred_free(fp->cred);
    mutex_destroy(&fp->lock);
}

void file_sys_init() { file_cache.init("file", IPL_NONE, 0, file_ctor, file_dtor); }

file* file_alloc() { return file_alloc_inline(); }

void file_free(file* fp) { file_free_inline(fp); }

void file_unlock_whole(file* fp)
{
    struct flock whole = {.l_start = 0, .l_len = 0, .l_pid = 0, .l_type = F_UNLCK, .l_whence = SEEK_SET};
    (void)VOP_ADVLOCK(fp->data_as<vnode>(), fp, F_UNLCK, &whole, ADVLOCK_FLOCK);
}

int closef(file* fp) { return closef_inline(fp); }

file* fgetdummy() { return kmem_new<file>(); }
void fputdummy(file* fp) { kmem_delete(fp); }

// The caller holds proc_lock.
static bool may_signal(kauth_cred* cred, proc* p, int signo)
{
    mutex_guard held(p->lock);
    return kauth_authorize_process(cred, KAUTH_PROCESS_SIGNAL, p, signo) == 0;
}

void fown_set(file_owner* owner, pid_t id, kauth_cred* cred)
{
    if (id != 0)
        kauth_cred_hold(cred);
    fown_clear(owner);
    *owner = {.id = id, .cred = id != 0 ? cred : nullptr};
}

void fown_clear(file_owner* owner)
{
    if (owner->cred)
        kauth_cred_free(owner->cred);
    *owner = {};
}

int fsetown(file_owner* owner, ioctl_word request, const void* data)
{
    pid_t id = *static_cast<const pid_t*>(data);
    if (id == INT32_MIN)
        return EINVAL;
    if (request == TIOCSPGRP) {
        if (id < 0)
            return EINVAL;
        id = -id;
    }
    kauth_cred* cred = curlwp->cred;
    if (id > 0) {
        mutex_guard held(proc_lock);
        proc* p = proc_find(id);
        if (!p)
            return ESRCH;
        if (!may_signal(cred, p, SIGIO))
            return EPERM;
    } else if (id < 0) {
        TRY(pgid_in_session(curproc(), -id));
    }
    fown_set(owner, id, cred);
    return 0;
}

int fgetown(const file_owner& owner, ioctl_word request, void* data)
{
    *static_cast<pid_t*>(data) = request == TIOCGPGRP ? -owner.id : owner.id;
    return 0;
}

void fownsignal(const file_owner& owner, int signo, int code, int band, void* file_data)
{
    if (owner.id == 0)
        return;
    const auto post = [&](proc* p) {
        if (!may_signal(owner.cred, p, signo))
            return;
        ksiginfo ksi = ksiginfo::with_code(signo, code);
        ksi.info.io.band = band;
        kpsignal(p, &ksi, file_data);
    };

    mutex_guard held(proc_lock);
    if (owner.id > 0) {
        if (proc* p = proc_find(owner.id))
            post(p);
    } else if (pgrp* group = pgrp_find(-owner.id)) {
        for (proc* p : group->members)
            post(p);
    }
}

int fbadop_read(file*, off_t*, uio*, kauth_cred*, int) { return EOPNOTSUPP; }
int fbadop_write(file*, off_t*, uio*, kauth_cred*, int) { return EOPNOTSUPP; }
int fbadop_ioctl(file*, ioctl_word, void*) { return EOPNOTSUPP; }
int fbadop_stat(file*, struct stat*) { return EOPNOTSUPP; }
int fbadop_close(file*) { return EOPNOTSUPP; }
int fnullop_fcntl(file*, unsigned command, void*) { return command == F_SETFL ? 0 : EOPNOTSUPP; }
int fnullop_poll(file*, int) { return 0; }
int fnullop_kqfilter(file*, struct knote*) { return EOPNOTSUPP; }
void fnullop_restart(file*) {}
