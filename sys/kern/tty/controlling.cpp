// /dev/tty: whichever terminal controls the calling process, looked up afresh for every operation.
#include "abi/tty.h"
#include "kern/device/devsw.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/tty/tty.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_ops.h"

// With a reference: the session may lose its terminal while the operation sleeps. A session goes on naming
// the terminal that a last close from outside it or a revoke has taken from it, and which another session
// may have taken since: that is none of its own.
static vnode* controlling_vnode(const proc* p)
{
    mutex_guard held(proc_lock);
    if (!(p->tree_flags & PTF_CONTROLT))
        return nullptr;
    const session* s = p->pgrp->session;
    {
        spin_guard terminals_held(tty_lock);
        if (!s->tty || s->tty->session != s)
            return nullptr;
    }
    vnode* vp = s->tty_vnode;
    if (vp)
        vref(vp);
    return vp;
}

template <typename Operation>
static int with_locked_terminal(const proc* p, int absent, Operation operation)
{
    const vnode_ref vp(controlling_vnode(p));
    if (!vp)
        return absent;
    vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
    const int error = operation(vp);
    VOP_UNLOCK(vp);
    return error;
}

static int cttyopen(dev_t, int flags, int, lwp* l)
{
    return with_locked_terminal(l->process, ENXIO, [=](vnode* vp) { return VOP_OPEN(vp, flags, NOCRED); });
}

static int cttyread(dev_t, uio* io, int ioflags)
{
    return with_locked_terminal(curproc(), EIO, [=](vnode* vp) { return VOP_READ(vp, io, ioflags, NOCRED); });
}

static int cttywrite(dev_t, uio* io, int ioflags)
{
    return with_locked_terminal(curproc(), EIO,
                                [=](vnode* vp) { return VOP_WRITE(vp, io, ioflags, NOCRED); });
}

static int give_up_terminal(proc* p)
{
    mutex_guard held(proc_lock);
    if (is_session_leader(p))
        return EINVAL;
    p->tree_flags &= ~PTF_CONTROLT;
    return 0;
}

static int cttyioctl(dev_t, ioctl_word cmd, void* data, int flags, lwp*)
{
    const vnode_ref vp(controlling_vnode(curproc()));
    if (!vp)
        return EIO;
    if (cmd == TIOCSCTTY)
        return EINVAL;
    return cmd == TIOCNOTTY ? give_up_terminal(curproc()) : VOP_IOCTL(vp, cmd, data, flags, NOCRED);
}

static int cttypoll(dev_t dev, int events, lwp* l)
{
    const vnode_ref vp(controlling_vnode(curproc()));
    return vp ? VOP_POLL(vp, events) : seltrue(dev, events, l);
}

static int cttykqfilter(dev_t, struct knote* kn)
{
    const vnode_ref vp(controlling_vnode(curproc()));
    return vp ? VOP_KQFILTER(vp, kn) : EPERM;
}

extern const cdevsw ctty_cdevsw = {
    .open = cttyopen,
    .read = cttyread,
    .write = cttywrite,
    .ioctl = cttyioctl,
    .poll = cttypoll,
    .kqfilter = cttykqfilter,
    .flags = DEVSW_TYPE_TTY,
};
