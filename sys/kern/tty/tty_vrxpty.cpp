// The traditional names of pseudo-terminals: /dev/ptyp0 and /dev/ttyp0, and so on to /dev/ttyTZ.
#include "abi/stat.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/tty/pty.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode.h"
#include "miscfs/specfs/specfs.h"

static constexpr size_t NAME_SIZE = sizeof("/dev/XtyXX");
static constexpr gid_t TTY_GROUP = 4;

static int pty_makename(mount*, lwp*, char* buffer, size_t size, dev_t dev, pty_side side)
{
    // Each bank had sixteen names at first; the later ones come after all of those.
    static constexpr char banks[] = "pqrstuvwxyzPQRST";
    static constexpr char first_series[] = "0123456789abcdef";
    static constexpr char second_series[] = "ghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    constexpr unsigned BANKS = sizeof(banks) - 1, FIRST = sizeof(first_series) - 1,
                       SECOND = sizeof(second_series) - 1;

    const bool is_later = minor(dev) >= BANKS * FIRST;
    const unsigned index = minor(dev) - (is_later ? BANKS * FIRST : 0), per_bank = is_later ? SECOND : FIRST;
    if (size < NAME_SIZE || index / per_bank >= BANKS)
        return EINVAL;
    snprintf(buffer, size, "/dev/%cty%c%c", side, banks[index / per_bank],
             (is_later ? second_series : first_series)[index % per_bank]);
    return 0;
}

// The caller's root may hold anything under that name, and the node is about to be opened, given away or
// revoked with the kernel's authority: it has to be the very device.
static int pty_allocvp(mount* mp, lwp* l, vnode** vpp, dev_t dev, pty_side side)
{
    char name[NAME_SIZE];
    TRY(pty_makename(mp, l, name, sizeof(name), dev, side));
    const pathbuf_ref path(pathbuf_create(name));
    if (!path)
        return ENOMEM;
    namei_data nd(NAMEI_LOOKUP, NF_LOCKRESULT, path);
    TRY(namei(&nd));
    if (nd.vp->type != VCHR || vnode_rdev(nd.vp) != pty_makedev(side, minor(dev))) {
        vput(nd.vp);
        return EINVAL;
    }
    *vpp = nd.vp;
    return 0;
}

static void pty_getvattr(mount*, lwp* l, vattr* attributes)
{
    vattr_null(attributes);
    attributes->uid = kauth_cred_getuid(l->cred);
    attributes->gid = TTY_GROUP;
    attributes->mode = S_IRUSR | S_IWUSR | S_IWGRP;
}

static int pty_no_mount(lwp*, mount** mpp)
{
    *mpp = nullptr;
    return 0;
}

const pty_ops ptm_vrxpty = {
    .allocvp = pty_allocvp,
    .makename = pty_makename,
    .getvattr = pty_getvattr,
    .getmp = pty_no_mount,
};
