// The identity under which a new program runs.

#include "kern/exec/exec.h"
#include "kern/fd/filedesc.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/trace/ktrace.h"
#include "kern/vfs/syscalls.h"

// A privileged program must not open a file and find that it has become its standard output.
static int fd_checkstd(proc* p)
{
    constexpr int STANDARD_DESCRIPTORS = 3;
    char filled[sizeof(",0,1,2")];
    size_t length = 0;

    for (int fd = 0; fd < STANDARD_DESCRIPTORS; fd++) {
        if (p->fd->slots[fd]->file)
            continue;
        int opened;
        TRY(fd_open("/dev/null", O_RDWR, 0, &opened));
        KASSERT(opened == fd);
        length += snprintf(filled + length, sizeof(filled) - length, ",%d", fd);
    }
    if (length != 0) {
        mutex_guard tree(proc_lock);
        const proc* parent = p->parent;
        mutex_guard held(parent->lock);
        log(LOG_WARNING, "set{u,g}id pid %d (%s) was invoked by uid %d ppid %d (%s) with fd %s closed\n",
            p->pid, p->comm, kauth_cred_geteuid(parent->cred), parent->pid, parent->comm, filled + 1);
    }
    return 0;
}

static int prepare_for_privilege(proc* p, const exec_state* state)
{
    proc_crmod_enter();
    proc_crmod_leave(nullptr, nullptr, true);
    // A program that trusts argv[0] to exist would take its environment for arguments.
    if (state->argc == 0)
        return EINVAL;
    TRY(fd_checkstd(p));
    if (p->trace_target) {
        mutex_guard held(ktrace_lock);
        if (!(p->trace_flags & TRF_PERSISTENT))
            ktrderef(p);
    }
    return 0;
}

int exec_set_credentials(lwp* l, const exec_state* state)
{
    proc* p = l->process;
    // An LWP that has been ended since may have changed the process's credential.
    if (l->cred != p->cred)
        lwp_update_creds(l);

    const vattr& file = state->attributes;
    const bool honoured = !p->is_traced();
    const uid_t euid = honoured && (file.mode & S_ISUID) ? file.uid : kauth_cred_geteuid(l->cred);
    const gid_t egid = honoured && (file.mode & S_ISGID) ? file.gid : kauth_cred_getegid(l->cred);

    const bool changes = euid != kauth_cred_geteuid(l->cred) || egid != kauth_cred_getegid(l->cred);
    if (changes) {
        TRY(prepare_for_privilege(p, state));
    } else if (euid == kauth_cred_getuid(l->cred) && egid == kauth_cred_getgid(l->cred)) {
        mutex_guard held(p->lock);
        p->flags &= ~PF_SUGID;
    }
    if (!changes && euid == kauth_cred_getsvuid(l->cred) && egid == kauth_cred_getsvgid(l->cred))
        return 0;

    kauth_cred* cred = kauth_cred_dup(l->cred);
    kauth_cred_seteuid(cred, euid);
    kauth_cred_setsvuid(cred, euid);
    kauth_cred_setegid(cred, egid);
    kauth_cred_setsvgid(cred, egid);
    mutex_enter(p->lock);
    proc_crmod_leave(cred, p->cred, false);
    return 0;
}
