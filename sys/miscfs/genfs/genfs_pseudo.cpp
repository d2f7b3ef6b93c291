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
    static constexpr genfs_pathconf_answer answers[] = {
        {_PC_LINK_MAX, LINKS},
        {_PC_MAX_CANON, LINE},
        {_PC_MAX_INPUT, LINE},
        {_PC_VDISABLE, DISABLED_CHARACTER},
        {_PC_PIPE_BUF, PIPE_BUFFER},
        {_PC_CHOWN_RESTRICTED, 1},
        {_PC_SYNC_IO, 1},
    };
    return genfs_pathconf_answer_of(ap, answers, genfs_pathconf);
}
