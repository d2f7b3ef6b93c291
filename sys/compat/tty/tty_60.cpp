// The pseudo-terminal requests of before 6.0, whose record has room for short names only.
#include "abi/tty_compat.h"
#include "compat/tty/tty.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/module/compat_hooks.h"
#include "kern/tty/pty.h"
#include "kern/tty/tty.h"
#include "lib/string.h"

template <size_t N>
static bool copy_name(char (&to)[N], const char* from)
{
    return strlcpy(to, from, N) < N;
}

// E2BIG when a name does not fit the old record.
static int shorten(const ptmget& pair, ptmget_60* old)
{
    old->master = pair.master;
    old->slave = pair.slave;
    const bool master_fits = copy_name(old->master_path, pair.master_path);
    return copy_name(old->slave_path, pair.slave_path) && master_fits ? 0 : E2BIG;
}

static int compat_60_ptmget_ioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    const cdevsw* driver = cdevsw_lookup(dev);
    if (!driver)
        return ENXIO;
    kmem_ptr<ptmget> pair;
    TRY(driver->ioctl(dev, cmd == TIOCPTMGET_60 ? TIOCPTMGET : TIOCPTSNAME, pair.get(), flags, l));
    return shorten(*pair, static_cast<ptmget_60*>(data));
}

static int compat_60_ttioctl(tty* tp, ioctl_word cmd, void* data, int flags, lwp* l)
{
    if (cmd != TIOCPTMGET_60 && cmd != TIOCPTSNAME_60)
        return EPASSON;
    return compat_60_ptmget_ioctl(tp->dev, cmd, data, flags, l);
}

// The caller is not told of a pair whose names do not fit, so none is made: the request fails before the
// two descriptors are the process's.
static int compat_60_ptmioctl(dev_t, ioctl_word cmd, void* data, int, lwp* l)
{
    if (cmd != TIOCPTMGET_60)
        return EPASSON;
    kmem_ptr<ptmget> pair;
    TRY(pty_open_pair(l, pair.get(), sizeof(ptmget_60::master_path)));
    return shorten(*pair, static_cast<ptmget_60*>(data));
}

void kern_tty_60_init()
{
    tty_ttioctl_60_hook.set(compat_60_ttioctl);
    tty_ptmioctl_60_hook.set(compat_60_ptmioctl);
}

void kern_tty_60_fini()
{
    tty_ptmioctl_60_hook.unset();
    tty_ttioctl_60_hook.unset();
}
