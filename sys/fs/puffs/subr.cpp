// The nodes of a user-space file system: vnodes found by the server's cookies, the references that requests
// in flight hold, the times and size kept on the server's behalf, and the message form of names and
// credentials.
#include "abi/stat.h"
#include "arch/mips/intr.h"
#include "fs/puffs/puffs.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/vfs/namecache.h"
#include "kern/vfs/namei.h"
#include "lib/string.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/pager.h"

namespace {

constinit object_cache<puffs_node> puffs_pnpool{};
constinit object_cache<puffs_attributes> puffs_vapool{};

// The end is the size itself, with no rounding up to a block: a size of 1000 gives an end of 1000.
void puffs_gop_size(vnode*, off_t size, off_t* end, int) { *end = size; }

void puffs_gop_markupdate(vnode* vp, int which)
{
    int update = 0;
    if (which & GOP_UPDATE_ACCESSED)
        update |= PUFFS_UPDATE_ATIME;
    if (which & GOP_UPDATE_MODIFIED)
        update |= PUFFS_UPDATE_MTIME;
    puffs_updatenode(vnode_to_pnode(vp), update, 0);
}

constexpr genfsops puffs_genfsops = {
    .size = puffs_gop_size,
    .alloc = nullptr,
    .write = genfs_gop_write,
    .markupdate = puffs_gop_markupdate,
    .putrange = genfs_gop_putrange,
};

// The range test leans on the order of vtype. VNON must stay outside it, because that type marks a
// vnode whose identity has not been filled in yet.
bool valid_type(uint32_t type) { return type >= VREG && type <= VFIFO; }

bool ttl_given(const puffs_ttl* ttl) { return ttl && (ttl->sec != 0 || ttl->nsec != 0); }

// Works in 64 bits, as hz times the nanoseconds can overflow an int, and rounds down. With hz at
// 100, 1 s and 550000000 ns give 100 + 55 = 155 ticks, while 5 ms alone gives 0.
int ttl_ticks(const puffs_ttl& ttl)
{
    constexpr int64_t NANOSECONDS = 1000000000;
    return int(int64_t(hz) * ttl.sec + int64_t(hz) * ttl.nsec / NANOSECONDS);
}

timespec wire_to_time(const puffs_time& t) { return {.tv_sec = t.sec, .tv_nsec = t.nsec}; }

puffs_time time_to_wire(const timespec& t) { return {.sec = t.tv_sec, .nsec = int32_t(t.tv_nsec), .pad = 0}; }

} // namespace

// Called by the vnode cache when vcache_get meets a cookie it does not hold. It makes a node
// without type or size; puffs_getvnode1 fills those in. The key handed back lies in the node,
// since the caller's key may be a local variable.
int puffs_vfsop_loadvnode(mount* mp, vnode* vp, const void* key, size_t key_length, const void** new_key)
{
    KASSERT(key_length == sizeof(uint32_t));
    puffs_node* pn = puffs_pnpool.create();
    memcpy(&pn->cookie, key, sizeof pn->cookie);
    pn->vp = vp;
    // This first reference belongs to the vnode and is dropped by puffs_putvnode.
    pn->refs = 1;
    mutex_init(&pn->lock, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&pn->size_lock, MUTEX_DEFAULT, IPL_NONE);
    selinit(&pn->sel);
    vp->tag = VT_PUFFS;
    vp->type = VNON;
    vp->op = puffs_vnodeop_p;
    if (pn->cookie == mount_to_puffs(mp)->root_cookie)
        vp->vflag |= VF_ROOT;
    vp->data = pn;
    genfs_node_init(vp, &puffs_genfsops);
    uvm_vnp_setsize(vp, 0);
    *new_key = &pn->cookie;
    return 0;
}

// Looks up or loads the vnode of a cookie and, if it is still VNON, gives it its type and size. A
// vnode that already has a type is returned as it stands, or refused with EEXIST when may_exist is
// false. On success the caller owns a reference.
int puffs_getvnode1(mount* mp, uint32_t cookie, vtype type, uint64_t size, dev_t rdev, bool may_exist,
                    vnode** vpp)
{
    puffs_mount* pmp = mount_to_puffs(mp);
    if (!valid_type(type)) {
        puffs_senderr(pmp, PUFFS_ERROR_NEW_NODE, EINVAL, "bad node type", cookie);
        return EPROTO;
    }
    if (size == uint64_t(VNOVAL)) {
        puffs_senderr(pmp, PUFFS_ERROR_NEW_NODE, EINVAL, "VSIZENOTSET is not a valid size", cookie);
        return EPROTO;
    }
    vnode* vp;
    for (;;) {
        TRY(vcache_get(mp, &cookie, sizeof cookie, &vp));
        // puffs_putvnode clears data, so null means that the vnode is on its way out; the loop
        // asks again until it gets a live one.
        if (vp->data)
            break;
        vrele(vp); // being reclaimed
    }
    puffs_node* pn = vnode_to_pnode(vp);
    bool refused = false;
    {
        // The lock makes the test for VNON and the filling in one step, so of two threads with the
        // same new cookie just one sets the type. The result leaves the block in `refused`, and
        // vrele runs after the lock is dropped.
        mutex_guard held(pn->lock);
        if (vp->type != VNON) {
            refused = !may_exist;
        } else {
            vp->type = type;
            if (vnode_is_device(vp)) {
                vp->op = puffs_specop_p;
                spec_node_init(vp, rdev);
            } else if (type == VFIFO) {
                vp->op = puffs_fifoop_p;
            } else if (type == VREG) {
                uvm_vnp_setsize(vp, off_t(size));
            }
            pn->server_size = size;
        }
    }
    if (refused) {
        vrele(vp);
        return EEXIST;
    }
    *vpp = vp;
    return 0;
}

int puffs_getvnode(mount* mp, uint32_t cookie, vtype type, uint64_t size, dev_t rdev, vnode** vpp)
{
    return puffs_getvnode1(mp, cookie, type, size, rdev, true, vpp);
}

int puffs_newnode(mount* mp, vnode* dvp, vnode** vpp, uint32_t cookie, lookup_component* cnp, vtype type,
                  dev_t rdev)
{
    puffs_mount* pmp = mount_to_puffs(mp);
    if (cookie == 0)
        return EOPNOTSUPP;
    int error = cookie == pmp->root_cookie ? EEXIST : puffs_getvnode1(mp, cookie, type, 0, rdev, false, vpp);
    if (error == EEXIST) {
        puffs_senderr(pmp, PUFFS_ERROR_NEW_NODE, EEXIST, "cookie exists", cookie);
        return EPROTO;
    }
    TRY(error);
    if (!puffs_flag(pmp, PUFFS_MOUNT_NO_NAME_CACHE))
        cache_enter(dvp, *vpp, cnp->name, cnp->namelen, cnp->flags);
    puffs_updatenode(vnode_to_pnode(dvp), PUFFS_UPDATE_CTIME | PUFFS_UPDATE_MTIME, 0);
    return 0;
}

int puffs_cookie2vnode(puffs_mount* pmp, uint32_t cookie, vnode** vpp)
{
    mount* mp = pmp->mp;
    if (cookie == pmp->root_cookie) {
        vnode* vp;
        TRY(puffs_getvnode(mp, cookie, pmp->root_type, pmp->root_size, pmp->root_rdev, &vp));
        mutex_guard held(pmp->lock);
        if (!pmp->root)
            pmp->root = vp;
        *vpp = vp;
        return 0;
    }
    vnode* vp;
    TRY(vcache_get(mp, &cookie, sizeof cookie, &vp));
    // The lookup loads a vnode even for a cookie that has not been introduced yet; such a vnode is
    // still VNON and is dropped.
    if (vp->type == VNON) {
        vrele(vp);
        return PUFFS_NO_SUCH_NODE;
    }
    *vpp = vp;
    return 0;
}

// Takes no lock itself: the caller holds pn->lock, which also guards the decrement in
// puffs_releasenode.
void puffs_referencenode(puffs_node* pn) { pn->refs++; }

// Must be called without pn->lock, which it takes. The last reference frees the node, and the lock
// is left before it is destroyed.
void puffs_releasenode(puffs_node* pn)
{
    mutex_enter(&pn->lock);
    if (--pn->refs > 0) {
        mutex_exit(&pn->lock);
        return;
    }
    mutex_exit(&pn->lock);
    mutex_destroy(&pn->lock);
    mutex_destroy(&pn->size_lock);
    seldestroy(&pn->sel);
    if (pn->cached_attributes)
        puffs_vapool.put(pn->cached_attributes);
    pn->~puffs_node();
    puffs_pnpool.put(pn);
}

// Parts the vnode from its node. Requests in flight may keep the node alive after this, so just
// the vnode's own reference goes. The pointer is cleared first, so that no one reaches a freed
// node through the vnode.
void puffs_putvnode(vnode* vp)
{
    puffs_node* pn = vnode_to_pnode(vp);
    genfs_node_destroy(vp);
    {
        mutex_guard held(vp->interlock);
        vp->data = nullptr;
    }
    puffs_releasenode(pn);
}

void puffs_updatenode(puffs_node* pn, int which, uint64_t size)
{
    if (which == 0)
        return;
    timespec now;
    nanotime(&now);
    if (which & PUFFS_UPDATE_ATIME) {
        pn->mc_atime = now;
        pn->flags |= PNODE_MC_ATIME;
    }
    if (which & PUFFS_UPDATE_CTIME) {
        pn->mc_ctime = now;
        pn->flags |= PNODE_MC_CTIME;
    }
    if (which & PUFFS_UPDATE_MTIME) {
        pn->mc_mtime = now;
        pn->flags |= PNODE_MC_MTIME;
    }
    if (which & PUFFS_UPDATE_SIZE) {
        pn->mc_size = size;
        pn->flags |= PNODE_MC_SIZE;
    }
}

void puffs_to_vattr(vattr* out, const puffs_attributes& in)
{
    out->type = vtype(in.type);
    out->mode = in.mode;
    out->nlink = in.nlink;
    out->uid = in.uid;
    out->gid = in.gid;
    out->fsid = dev_t(in.fsid);
    out->fileid = in.fileid;
    out->size = in.size;
    out->blocksize = in.blocksize;
    out->atime = wire_to_time(in.atime);
    out->mtime = wire_to_time(in.mtime);
    out->ctime = wire_to_time(in.ctime);
    out->birthtime = wire_to_time(in.birthtime);
    out->gen = in.gen;
    out->flags = in.flags;
    out->rdev = dev_t(in.rdev);
    out->bytes = in.bytes;
    out->filerev = in.filerev;
    out->vaflags = in.vaflags;
    out->spare = in.spare;
}

void puffs_from_vattr(puffs_attributes* out, const vattr& in)
{
    *out = {};
    out->type = in.type;
    out->mode = in.mode;
    out->nlink = in.nlink;
    out->uid = in.uid;
    out->gid = in.gid;
    out->fsid = uint64_t(in.fsid);
    out->fileid = in.fileid;
    out->size = in.size;
    out->blocksize = in.blocksize;
    out->atime = time_to_wire(in.atime);
    out->mtime = time_to_wire(in.mtime);
    out->ctime = time_to_wire(in.ctime);
    out->birthtime = time_to_wire(in.birthtime);
    out->gen = in.gen;
    out->flags = in.flags;
    out->rdev = uint64_t(in.rdev);
    out->bytes = in.bytes;
    out->filerev = in.filerev;
    out->vaflags = in.vaflags;
    out->spare = in.spare;
}

void puffs_node_pools_init()
{
    puffs_pnpool.init("puffpnpl");
    puffs_vapool.init("puffvapl");
}

void puffs_node_pools_destroy()
{
    pool_cache_bootstrap_destroy(&puffs_vapool);
    pool_cache_bootstrap_destroy(&puffs_pnpool);
}

// The difference is taken unsigned and read as signed, so it holds when the counter wraps: from
// 0x7ffffff0 to 0x80000010 it is 32, and the time has passed. It works for distances below 2^31
// ticks.
bool puffs_tick_passed(int when) { return int(unsigned(getticks()) - unsigned(when)) >= 0; }

// Merges the server's answer with what is kept here: values marked by the PNODE_MC flags win in
// `out`, unless the metadata cache is off.
void puffs_update_va(vnode* vp, vattr* out, const puffs_attributes& server, const puffs_ttl* va_ttl,
                     const puffs_ttl* cn_ttl, int flags)
{
    puffs_mount* pmp = mount_to_puffs(vp->mount);
    puffs_node* pn = vnode_to_pnode(vp);
    if (ttl_given(cn_ttl)) {
        pn->name_expiry = int(unsigned(getticks()) + unsigned(ttl_ticks(*cn_ttl)));
        if (int(unsigned(pn->name_expiry) - unsigned(pn->name_grace)) > 0)
            pn->name_grace = pn->name_expiry;
    }
    puffs_attributes given = server;
    if (vnode_is_device(vp)) {
        given.size = uint64_t(vp->size);
        given.blocksize = vp->type == VBLK ? 2048 : 65536;
    }
    const bool metadata_cache = !puffs_flag(pmp, PUFFS_MOUNT_NO_METADATA_CACHE);
    if (out) {
        puffs_to_vattr(out, given);
        out->fsid = dev_t(int64_t(vp->mount->stat.f_fsidx.val[0]));
        if (metadata_cache) {
            if (pn->flags & PNODE_MC_ATIME)
                out->atime = pn->mc_atime;
            if (pn->flags & PNODE_MC_CTIME)
                out->ctime = pn->mc_ctime;
            if (pn->flags & PNODE_MC_MTIME)
                out->mtime = pn->mc_mtime;
            if (pn->flags & PNODE_MC_SIZE)
                out->size = pn->mc_size;
        }
    }
    // A size kept here outranks the server's. If the file has grown here to 10000 bytes and the
    // server still says 4096, taking 4096 would cut off the vnode's size and the pages beyond it.
    if (!((pn->flags & PNODE_MC_SIZE) && metadata_cache) && (flags & SETATTR_CHSIZE) &&
        given.size != uint64_t(VNOVAL) && !vnode_is_device(vp)) {
        uvm_vnp_setsize(vp, off_t(given.size));
        pn->server_size = given.size;
    }
    // What is cached is the server's answer and not the merged `out`, so times and size kept here
    // do not get frozen into it.
    if (ttl_given(va_ttl)) {
        if (!pn->cached_attributes)
            pn->cached_attributes = puffs_vapool.create();
        *pn->cached_attributes = given;
        pn->attr_expiry = int(unsigned(getticks()) + unsigned(ttl_ticks(*va_ttl)));
    }
}

void puffs_credcvt(puffs_credential* out, const kauth_cred* cred)
{
    *out = {};
    // NOCRED and FSCRED are marker values and not real credentials, so they must be sorted out
    // before kauth_cred_to_uucred reads through the pointer.
    if (cred == NOCRED || cred == FSCRED) {
        out->type = PUFFS_CRED_INTERNAL;
        out->internal = cred == NOCRED ? PUFFS_CRED_NONE : PUFFS_CRED_FILE_SYSTEM;
        return;
    }
    out->type = PUFFS_CRED_USER;
    kauth_cred_to_uucred(&out->user, cred);
}

void puffs_makecn(puffs_component* out, puffs_credential* out_cred, const lookup_component* cnp,
                  bool full_path)
{
    *out = {};
    out->nameiop = cnp->nameiop;
    out->flags = cnp->flags;
    // cnp->name may run on past the component. For "a/b/c" with a namelen of 1, full_path copies
    // five bytes and otherwise one; namelen goes out as 1 in both cases. The cap leaves room for
    // the terminator that the cleared buffer supplies.
    const size_t length =
        full_path ? strnlen(cnp->name, sizeof out->name - 1) : min(cnp->namelen, sizeof out->name - 1);
    memcpy(out->name, cnp->name, length);
    out->namelen = uint32_t(cnp->namelen);
    puffs_credcvt(out_cred, cnp->cred);
}
