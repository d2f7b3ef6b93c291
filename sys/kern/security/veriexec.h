// Verified exec's consent to what is done with files. Each check returns 0 or the error to fail with.
//
// The policy installs its table when it starts; a kernel without it, or before then, allows everything.
#pragma once

#include "abi/veriexec.h"
#include "lib/base.h"

struct lwp;
struct mount;
struct vnode;

struct veriexec_checks {
    int (*verify)(lwp* l, vnode* vp, const char* name, int use, bool* found);
    int (*open)(lwp* l, vnode* vp, const char* path, int fmode);
    int (*remove)(lwp* l, vnode* vp, const char* path);
    int (*rename)(lwp* l, vnode* from, const char* from_name, vnode* to, const char* to_name);
    int (*unmount)(mount* mp);
};

void veriexec_init();

inline constinit const veriexec_checks* veriexec_policy = nullptr;

[[nodiscard]] inline int veriexec_verify(lwp* l, vnode* vp, const char* name, int use, bool* found)
{
    return veriexec_policy ? veriexec_policy->verify(l, vp, name, use, found) : 0;
}

// `vp` is null for a file that is to be created.
[[nodiscard]] inline int veriexec_openchk(lwp* l, vnode* vp, const char* path, int fmode)
{
    return veriexec_policy ? veriexec_policy->open(l, vp, path, fmode) : 0;
}

[[nodiscard]] inline int veriexec_removechk(lwp* l, vnode* vp, const char* path)
{
    return veriexec_policy ? veriexec_policy->remove(l, vp, path) : 0;
}

[[nodiscard]] inline int veriexec_renamechk(lwp* l, vnode* from, const char* from_name, vnode* to,
                                            const char* to_name)
{
    return veriexec_policy ? veriexec_policy->rename(l, from, from_name, to, to_name) : 0;
}

[[nodiscard]] inline int veriexec_unmountchk(mount* mp)
{
    return veriexec_policy ? veriexec_policy->unmount(mp) : 0;
}
