// What the file systems of processes, descriptors, terminals and kernel values share: their files have no
// store, so permissions come from the attributes they make up, and their limits are those of terminals.
#include "abi/unistd.h"
#include "kern/security/kauth.h"
#include "miscfs/genfs/genfs.h"

int genfs_pseudo_access(vop_access_args* ap)
{
    static constexpr mode_t ANY_EXECUTE = S_IXUSR | S_IXGRP | S_IXOTH;
    vnode* vp = ap->vp;
    vattr va;
    TRY(VOP_GETATTR(vp, &va, ap->cred));
    kauth_action action = kauth_accmode_to_action(ap->accmode);
    if (va.type == VDIR || (va.mode & ANY_EXECUTE))
        action |= KAUTH_VNODE_FILE_IS_EXECUTABLE;
    const int verdict = genfs_can_access(vp, ap->cred, va.uid, va.gid, va.mode, nullptr, ap->accmode);
    return kauth_authorize_vnode(ap->cred, action, vp, nullptr, verdict);
}

int genfs_pseudo_pathconf(vop_pathconf_args* ap)
{
    static constexpr int LINKS = 32767, LINE = 255, DISABLED_CHARACTER = 0xff, PIPE_BUFFER = 512;
    switch (ap->name) {
    case _PC_LINK_MAX:
        *ap->retval = LINKS;
        return 0;
    case _PC_MAX_CANON:
    case _PC_MAX_INPUT:
        *ap->retval = LINE;
        return 0;
    case _PC_VDISABLE:
        *ap->retval = DISABLED_CHARACTER;
        return 0;
    case _PC_PIPE_BUF:
        *ap->retval = PIPE_BUFFER;
        return 0;
    case _PC_CHOWN_RESTRICTED:
    case _PC_SYNC_IO:
        *ap->retval = 1;
        return 0;
    default:
        return genfs_pathconf(ap);
    }
}
