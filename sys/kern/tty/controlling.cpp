// /dev/tty: whichever terminal controls the calling process, looked up afresh for every operation.
#include "abi/tty.h"
#include "kern/device/devsw.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/tty/tty.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_ops.h"

// A session goes on naming the terminal that a last close from outside it or a revoke has taken from it, and
// which another session may have taken since: that is none of its own. Under proc_lock.
static vnode* held_terminal(const proc* p)
{
    if (!(p->tree_flags & PTF_CONTROLT))
        return nullptr;
    const session* s = p->pgrp->session;
    spin_guard terminals_held(tty_lock);
    return s->tty && s->tty->session == s ? s->tty_vnode : nullptr;
}

// With a reference: the session may lose its terminal while the operation sleeps.
static vnode* controlling_vnode(const proc* p)
{
    mutex_guard held(proc_lock);
    vnode* vp = held_terminal(p);
    if (vp)
        vref(vp);
    return vp;
}

// The terminal is looked at again once locked: vn_lock() may sleep, and the session lose it meanwhile.
template <typename Operation>
static int with_locked_terminal(const proc* p, int absent, Operation operation)
{
    const vnode_ref vp(controlling_vnode(p));
    if (!vp)
        return absent;
    vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
    bool still_held;
    {
        mutex_guard held(proc_lock);
        still_held = held_terminal(p) == vp;
    }
    const int error = still_held ? operation(vp) : absent;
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
