// The pseudo-terminal multiplexer, which finds a free pair for its caller and opens it.
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/module/compat_hooks.h"
#include "kern/proc/proc.h"
#include "kern/tty/pty.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/string.h"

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

// A descriptor being made for the caller. Its number stays reserved, and its file unseen by the process's
// other threads, until it is published: so a request that fails gives up only what it made, where closing
// by number might close a file that another thread has put there meanwhile.
class new_descriptor {
public:
    explicit new_descriptor(lwp* caller) : l(caller) {}
    ~new_descriptor()
    {
        if (!fp)
            return;
        file_hold(fp); // the open vnode goes with the file's last reference
        (void)closef(fp);
        fd_abort(l->process, nullptr, unsigned(fd));
    }
    new_descriptor(const new_descriptor&) = delete;
    new_descriptor& operator=(const new_descriptor&) = delete;

    // Reserves the number and gives the file the vnode that `open` produces.
    template <typename Open>
    int open(int flags, Open open)
    {
        file* made;
        vnode* vp;
        TRY(fd_allocfile(&made, &fd));
        if (const int error = open(&vp)) {
            fd_abort(l->process, made, unsigned(fd));
            return error;
        }
        made->flags = FREAD | FWRITE | (flags & FMASK);
        made->type = DTYPE_VNODE;
        made->ops = &vnops;
        made->data = vp;
        fd_set_exclose(l, unsigned(fd), flags & O_CLOEXEC);
        fp = made;
        return 0;
    }

    int number() const { return fd; }
    int publish()
    {
        fd_affix(l->process, std::exchange(fp, nullptr), unsigned(fd));
        return fd;
    }

private:
    lwp* l;
    int fd = -1;
    file* fp = nullptr; // built and not yet published
};

static int lowest_free_unit()
{
    mutex_guard held(pt_softc_mutex);
    int unit = 0;
    while (unit < npty && !pty_isfree(unit, false))
        unit++;
    return unit;
}

static int open_master(lwp* l, new_descriptor& master, dev_t* dev, mount* mp, int flags)
{
    return master.open(flags, [&](vnode** vpp) {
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

int pty_alloc_master(lwp* l, int* fd, dev_t* dev, mount* mp, int flags)
{
    new_descriptor master(l);
    TRY(open_master(l, master, dev, mp, flags));
    *fd = master.publish();
    return 0;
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
    dev_t master_dev;
    new_descriptor master(l);
    TRY(pty_getmp(l, &mp));
    TRY(open_master(l, master, &master_dev, mp, flags));
    if (minor(dev) == PTM_CLONE_GRANTED)
        TRY(pty_grant_slave(l, master_dev, mp));
    l->dupfd = master.publish();
    return EMOVEFD;
}

template <size_t N>
static bool fits(const char (&name)[N], size_t room)
{
    return strnlen(name, N) < room;
}

int pty_open_pair(lwp* l, ptmget* record, size_t name_room)
{
    mount* mp;
    dev_t dev;
    new_descriptor master(l), slave(l);
    TRY(pty_getmp(l, &mp));
    TRY(open_master(l, master, &dev, mp, 0));
    TRY(pty_grant_slave(l, dev, mp));
    TRY(slave.open(0, [&](vnode** vpp) { return open_node(l, dev, PTY_SLAVE, mp, vpp); }));
    TRY(pty_fill_ptmget(l, dev, master.number(), slave.number(), record, mp));
    if (!fits(record->master_path, name_room) || !fits(record->slave_path, name_room))
        return E2BIG;
    master.publish();
    slave.publish();
    return 0;
}

static int ptmioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    if (cmd == TIOCPTMGET)
        return pty_open_pair(l, static_cast<ptmget*>(data), sizeof(ptmget::master_path));
    const int error = tty_ptmioctl_60_hook.call_or(EPASSON, dev, cmd, data, flags, l);
    return error == EPASSON ? EINVAL : error;
}

extern const cdevsw ptm_cdevsw = {
    .open = ptmopen,
    .ioctl = ptmioctl,
    .flags = DEVSW_TYPE_TTY,
};
