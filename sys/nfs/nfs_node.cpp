// The client's nodes: a vnode for each file handle, found through the vnode cache, and the end of its life.
#include "arch/mips/pmap.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/vfs/advlock.h"
#include "lib/string.h"
#include "nfs/nfs.h"
#include "uvm/page.h"
#include "uvm/pager.h"

static pool nfs_node_pool{}, nfs_vattr_pool{};

static void nfs_gop_size(vnode* vp, off_t size, off_t* end, int) { *end = max(size, vp->size); }

static int nfs_gop_alloc(vnode*, off_t, off_t, int, kauth_cred*) { return 0; }

// A later store must fault and dirty the page again, so that it is written again.
static int nfs_gop_write(vnode* vp, vm_page** pages, int count, int flags)
{
    {
        rw_enter(vp->uobj.lock, RW_WRITER);
        for (int i = 0; i < count; ++i)
            pmap_page_protect(pages[i], VM_PROT_READ);
        rw_exit(vp->uobj.lock);
    }
    return genfs_gop_write(vp, pages, count, flags);
}

// A write cluster stays within one transfer: pages that went out unstable are dirty again until their COMMIT,
// and would otherwise be sent again with each neighbour.
static void nfs_gop_putrange(vnode* vp, off_t offset, off_t* low, off_t* high)
{
    const off_t unit = off_t(round_page(VFSTONFS(vp->mount)->write_size));
    *low = offset / unit * unit;
    *high = *low + unit;
}

static constexpr genfsops nfs_genfsops = {
    .size = nfs_gop_size,
    .alloc = nfs_gop_alloc,
    .write = nfs_gop_write,
    .markupdate = nullptr,
    .putrange = nfs_gop_putrange,
};

void nfs_node_init()
{
    pool_init(&nfs_node_pool, sizeof(nfsnode), 0, 0, 0, "nfsnodepl", &pool_allocator_nointr, IPL_NONE);
    pool_init(&nfs_vattr_pool, sizeof(vattr), 0, 0, 0, "nfsvapl", &pool_allocator_nointr, IPL_NONE);
    nfs_names_init();
}

void nfs_node_done()
{
    pool_destroy(&nfs_node_pool);
    pool_destroy(&nfs_vattr_pool);
    nfs_names_done();
}

int nfs_loadvnode(mount*, vnode* vp, const void* key, size_t key_length, const void** new_key)
{
    auto* np = static_cast<nfsnode*>(pool_get(&nfs_node_pool, PR_WAITOK | PR_ZEROFILL));
    np->fh = key_length > size_t(NFSX_V3FHMAX) ? static_cast<uint8_t*>(kmem_alloc(key_length, KM_SLEEP))
                                               : np->fh_inline;
    vp->tag = VT_NFS;
    vp->type = VNON;
    vp->op = nfsv2_vnodeop_p;
    vp->data = np;
    memcpy(np->fh, key, key_length);
    np->fh_size = int16_t(key_length);
    np->access_stamp = -1;
    // A fresh record: the generation of a version 3 file is never written, and must not be stale memory.
    np->attrs = static_cast<vattr*>(pool_get(&nfs_vattr_pool, PR_WAITOK | PR_ZEROFILL));
    np->vp = vp;
    genfs_node_init(vp, &nfs_genfsops);
    kauth_cred* cred = kauth_cred_get();
    kauth_cred_hold(cred);
    np->read_cred = cred;
    kauth_cred_hold(cred);
    np->write_cred = cred;
    np->attr_stamp = 0;
    uvm_vnp_setsize(vp, 0);
    *new_key = np->fh;
    return 0;
}

int nfs_nget1(mount* mp, const uint8_t* fh, int size, nfsnode** npp, int lock_flags)
{
    vnode* vp;
    TRY(vcache_get(mp, fh, size_t(size), &vp));
    if (const int error = vn_lock(vp, VL_EXCLUSIVE | lock_flags); error != 0) {
        vrele(vp);
        return error;
    }
    *npp = VTONFS(vp);
    return 0;
}

int nfs_inactive(vop_inactive_args* ap)
{
    vnode* vp = ap->vp;
    nfsnode* np = VTONFS(vp);
    nfs_delayedtruncate(vp);
    sillyrename* sp = nfs_take_sillyrename(vp);
    if (sp)
        (void)nfs_vinvalbuf(vp, 0, nfs_sillyrename_cred(sp), curlwp, true);
    *ap->recycle = np->flags & NN_REMOVED;
    np->flags &= NN_KEPT_BY_INACTIVE;
    if (vp->type == VDIR)
        nfs_invaldircache(vp, NFS_INVALDIRCACHE_FORCE | NFS_INVALDIRCACHE_KEEPEOF);
    // The temporary name is removed by the queue's thread: inactivation must not wait for the server.
    if (sp)
        nfs_queue_sillyrename(sp);
    return 0;
}

int nfs_reclaim(vop_reclaim_args* ap)
{
    vnode* vp = ap->vp;
    nfsnode* np = VTONFS(vp);
    VOP_UNLOCK(vp);
    if (vp->type == VDIR)
        nfs_dircache_free(vp);
    lf_purge(reinterpret_cast<lockf**>(&np->locks));
    if (np->fh != np->fh_inline)
        kmem_free(np->fh, size_t(np->fh_size));
    pool_put(&nfs_vattr_pool, np->attrs);
    if (np->read_cred)
        kauth_cred_free(np->read_cred);
    if (np->write_cred)
        kauth_cred_free(np->write_cred);
    if (vp->type == VREG)
        mutex_destroy(&np->commit_mutex);
    genfs_node_destroy(vp);
    pool_put(&nfs_node_pool, np);
    vp->data = nullptr;
    return 0;
}
