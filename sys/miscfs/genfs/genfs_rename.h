// The rename protocol: locking order, second lookups, checks and events, for file systems that supply the
// rest.
//
// An "entry" is the file system's own record of where its lookup hook found, or would put, a name.
#pragma once

#include "kern/vfs/vnode_ops.h"

struct genfs_rename_ops {
    bool (*directory_empty_p)(mount* mp, kauth_cred* cred, vnode* vp, vnode* dvp);
    // The "possible" hooks look at the files' flags; the "permitted" ones advise the authorization framework.
    int (*rename_check_possible)(mount* mp, vnode* fdvp, vnode* fvp, vnode* tdvp, vnode* tvp);
    int (*rename_check_permitted)(mount* mp, kauth_cred* cred, vnode* fdvp, vnode* fvp, vnode* tdvp,
                                  vnode* tvp);
    int (*remove_check_possible)(mount* mp, vnode* dvp, vnode* vp);
    int (*remove_check_permitted)(mount* mp, kauth_cred* cred, vnode* dvp, vnode* vp);
    int (*rename)(mount* mp, kauth_cred* cred, vnode* fdvp, lookup_component* fcnp, void* fentry, vnode* fvp,
                  vnode* tdvp, lookup_component* tcnp, void* tentry, vnode* tvp, uint32_t* tvp_nlink);
    int (*remove)(mount* mp, kauth_cred* cred, vnode* dvp, lookup_component* cnp, void* entry, vnode* vp,
                  uint32_t* nlink);
    // Gives a referenced, unlocked vnode, or ENOENT.
    int (*lookup)(mount* mp, vnode* dvp, lookup_component* cnp, void* entry, vnode** vpp);
    // Gives the child of fdvp that tdvp is or lies below, referenced; null if fdvp is no ancestor of tdvp.
    int (*genealogy)(mount* mp, kauth_cred* cred, vnode* fdvp, vnode* tdvp, vnode** child);
    int (*lock_directory)(mount* mp, vnode* dvp);
};

using genfs_sane_rename_fn = int (*)(vnode* fdvp, lookup_component* fcnp, vnode* tdvp, lookup_component* tcnp,
                                     kauth_cred* cred, bool posixly_correct);

// Turns VOP_RENAME's mix of locked and unlocked vnodes into two referenced, unlocked directories.
int genfs_insane_rename(vop_rename_args* ap, genfs_sane_rename_fn sane_rename);
int genfs_sane_rename(const genfs_rename_ops* ops, vnode* fdvp, lookup_component* fcnp, void* fentry,
                      vnode* tdvp, lookup_component* tcnp, void* tentry, kauth_cred* cred,
                      bool posixly_correct);

void genfs_rename_knote(vnode* fdvp, vnode* fvp, vnode* tdvp, vnode* tvp, bool tvp_still_linked);
void genfs_rename_cache_purge(vnode* fdvp, vnode* fvp, vnode* tdvp, vnode* tvp);

int genfs_ufslike_rename_check_possible(uint32_t fdflags, uint32_t fflags, uint32_t tdflags, uint32_t tflags,
                                        bool target_exists, uint32_t immutable, uint32_t append);
int genfs_ufslike_rename_check_permitted(kauth_cred* cred, vnode* fdvp, mode_t fdmode, uid_t fduid,
                                         vnode* fvp, uid_t fuid, vnode* tdvp, mode_t tdmode, uid_t tduid,
                                         vnode* tvp, uid_t tuid);
int genfs_ufslike_remove_check_possible(uint32_t dflags, uint32_t flags, uint32_t immutable, uint32_t append);
int genfs_ufslike_remove_check_permitted(kauth_cred* cred, vnode* dvp, mode_t dmode, uid_t duid, vnode* vp,
                                         uid_t uid);

// The check hooks of a file system whose inodes keep UFS's flags, owner and mode. Attributes gives them for a
// vnode, flags and owner 0 for none, and names the flags that make a file immutable and append-only.
template <typename Attributes>
struct genfs_ufslike_checks {
    static int rename_check_possible(mount*, vnode* fdvp, vnode* fvp, vnode* tdvp, vnode* tvp)
    {
        return genfs_ufslike_rename_check_possible(Attributes::flags(fdvp), Attributes::flags(fvp),
                                                   Attributes::flags(tdvp), Attributes::flags(tvp),
                                                   tvp != nullptr, Attributes::IMMUTABLE, Attributes::APPEND);
    }
    static int rename_check_permitted(mount*, kauth_cred* cred, vnode* fdvp, vnode* fvp, vnode* tdvp,
                                      vnode* tvp)
    {
        return genfs_ufslike_rename_check_permitted(
            cred, fdvp, Attributes::mode(fdvp), Attributes::owner(fdvp), fvp, Attributes::owner(fvp), tdvp,
            Attributes::mode(tdvp), Attributes::owner(tdvp), tvp, Attributes::owner(tvp));
    }
    static int remove_check_possible(mount*, vnode* dvp, vnode* vp)
    {
        return genfs_ufslike_remove_check_possible(Attributes::flags(dvp), Attributes::flags(vp),
                                                   Attributes::IMMUTABLE, Attributes::APPEND);
    }
    static int remove_check_permitted(mount*, kauth_cred* cred, vnode* dvp, vnode* vp)
    {
        return genfs_ufslike_remove_check_permitted(cred, dvp, Attributes::mode(dvp), Attributes::owner(dvp),
                                                    vp, Attributes::owner(vp));
    }
};
