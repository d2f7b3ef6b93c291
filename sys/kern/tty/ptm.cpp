// The pseudo-terminal multiplexer, which finds a free pair for its caller and opens it.
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/module/compat_hooks.h"
#include "kern/proc/proc.h"
#include "kern/tty/pty.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ops.h"

enum ptm_minor {
    PTM_CLONE,         // opening it gives a master
    PTM_CONTROL,       // for TIOCPTMGET
    PTM_CLONE_GRANTED, // a master whose slave is the caller's already
};

static const pty_ops* ptm;
static int pts_major, ptc_major;

void ptmattach(int)
{
    if ((pts_major = cdevsw_lookup_major(&pts_cdevsw)) == DEVSW_NO_MAJOR)
        panic("%s: Can't find pty slave in cdevsw", __func__);
    if ((ptc_major = cdevsw_lookup_major(&ptc_cdevsw)) == DEVSW_NO_MAJOR)
        panic("%s: Can't find pty master in cdevsw", __func__);
    ptm = &ptm_vrxpty;
}

const pty_ops* pty_sethandler(const pty_ops* ops) { return std::exchange(ptm, ops); }

dev_t pty_makedev(pty_side side, int unit)
{
    return makedev(side == PTY_SLAVE ? pts_major : ptc_major, unit);
}

int pty_getmp(lwp* l, mount** mpp) { return ptm ? ptm->getmp(l, mpp) : EOPNOTSUPP; }

// With the kernel's credentials: the node's permissions say nothing yet about who may have it. The vnode
// comes back unlocked.
static int open_node(lwp* l, dev_t dev, pty_side side, mount* mp, vnode** vpp)
{
    if (!ptm)
        return EOPNOTSUPP;
    vnode* vp;
    TRY(ptm->allocvp(mp, l, &vp, dev, side));
    if (const int error = vp->type == VCHR ? VOP_OPEN(vp, FREAD | FWRITE, lwp0.cred) : EINVAL) {
        vput(vp);
        return error;
    }
    {
        mutex_guard held(vp->interlock);
        vp->writecount++;
    }
    VOP_UNLOCK(vp);
    *vpp = vp;
    return 0;
}

// Gives the caller a descriptor for the vnode that `open` produces.
template <typename Open>
static int open_descriptor(lwp* l, int* fd, int flags, Open open)
{
    file* fp;
    vnode* vp;
    TRY(fd_allocfile(&fp, fd));
    if (const int error = open(&vp)) {
        fd_abort(l->process, fp, *fd);
        return error;
    }
    fp->flags = FREAD | FWRITE | (flags & FMASK);
    fp->type = DTYPE_VNODE;
    fp->ops = &vnops;
    fp->data = vp;
    fd_set_exclose(l, *fd, flags & O_CLOEXEC);
    fd_affix(l->process, fp, *fd);
    return 0;
}

static void close_descriptor(int fd)
{
    if (fd_getfile(fd))
        fd_close(fd);
}

static int lowest_free_unit()
{
    mutex_guard held(pt_softc_mutex);
    int unit = 0;
    while (unit < npty && !pty_isfree(unit, false))
        unit++;
    return unit;
}

int pty_alloc_master(lwp* l, int* fd, dev_t* dev, mount* mp, int flags)
{
    return open_descriptor(l, fd, flags, [&](vnode** vpp) {
        for (;;) {
            const int unit = lowest_free_unit();
            *dev = pty_makedev(PTY_MASTER, unit);
            TRY(pty_check(unit));
            // Whoever opens the master first has the pair; the other looks again.
            if (const int error = open_node(l, *dev, PTY_MASTER, mp, vpp);
                error != EIO || pty_isfree(unit, true))
                return error;
        }
    });
}

int pty_grant_slave(lwp* l, dev_t dev, mount* mp)
{
    if (!ptm)
        return EOPNOTSUPP;
    vnode* vp;
    TRY(ptm->allocvp(mp, l, &vp, dev, PTY_SLAVE));
    int error = 0;
    if (!(vp->mount->flag & MNT_RDONLY)) {
        vattr attributes;
        ptm->getvattr(mp, l, &attributes);
        error = VOP_SETATTR(vp, &attributes, lwp0.cred);
    }
    VOP_UNLOCK(vp);
    if (error == 0)
        (void)VOP_REVOKE(vp, REVOKEALL); // the last user may still have it open
    vrele(vp);
    return error;
}

int pty_fill_ptmget(lwp* l, dev_t dev, int master, int slave, ptmget* record, mount* mp)
{
    if (!ptm)
        return EOPNOTSUPP;
    record->master = master == -1 ? minor(dev) : master;
    record->slave = slave == -1 ? minor(dev) : slave;
    TRY(ptm->makename(mp, l, record->master_path, sizeof(record->master_path), dev, PTY_MASTER));
    return ptm->makename(mp, l, record->slave_path, sizeof(record->slave_path), dev, PTY_SLAVE);
}

static int ptmopen(dev_t dev, int flags, int, lwp* l)
{
    if (minor(dev) == PTM_CONTROL)
        return 0;
    if (minor(dev) != PTM_CLONE && minor(dev) != PTM_CLONE_GRANTED)
        return ENODEV;
    mount* mp;
    int fd;
    dev_t master;
    TRY(pty_getmp(l, &mp));
    TRY(pty_alloc_master(l, &fd, &master, mp, flags));
    if (const int error = minor(dev) == PTM_CLONE_GRANTED ? pty_grant_slave(l, master, mp) : 0) {
        close_descriptor(fd);
        return error;
    }
    l->dupfd = fd;
    return EMOVEFD;
}

static int open_pair(lwp* l, ptmget* record)
{
    mount* mp;
    int master, slave;
    dev_t dev;
    TRY(pty_getmp(l, &mp));
    TRY(pty_alloc_master(l, &master, &dev, mp, 0));
    scope_exit close_master([=] { close_descriptor(master); });
    TRY(pty_grant_slave(l, dev, mp));
    TRY(open_descriptor(l, &slave, 0, [&](vnode** vpp) { return open_node(l, dev, PTY_SLAVE, mp, vpp); }));
    scope_exit close_slave([=] { close_descriptor(slave); });
    TRY(pty_fill_ptmget(l, dev, master, slave, record, mp));
    close_slave.dismiss();
    close_master.dismiss();
    return 0;
}

static int ptmioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    if (cmd == TIOCPTMGET)
        return open_pair(l, static_cast<ptmget*>(data));
    const int error = tty_ptmioctl_60_hook.call_or(EPASSON, dev, cmd, data, flags, l);
    return error == EPASSON ? EINVAL : error;
}

extern const cdevsw ptm_cdevsw = {
    .open = ptmopen,
    .ioctl = ptmioctl,
    .flags = DEVSW_TYPE_TTY,
};
