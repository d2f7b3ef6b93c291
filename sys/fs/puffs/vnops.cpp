// The vnode operations of the user-space file system: each becomes a request to the server, and the reply is
// applied to the vnode and the node's caches. Operations the server does not answer are decided here.
#include "abi/dirent.h"
#include "abi/poll.h"
#include "fs/puffs/puffs.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/vfs/advlock.h"
#include "kern/vfs/buf.h"
#include "kern/vfs/namecache.h"
#include "kern/vfs/namei.h"
#include "lib/string.h"
#include "miscfs/fifofs/fifofs.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/pager.h"
#include "uvm/ubc.h"
#include "uvm/uvm.h"

vnodeop_p puffs_vnodeop_p, puffs_specop_p, puffs_fifoop_p, puffs_msgop_p;

namespace {

puffs_mount* pmp_of(const vnode* vp) { return mount_to_puffs(vp->mount); }
bool read_only(const vnode* vp) { return vp->mount->flag & MNT_RDONLY; }

// A message of type T, or longer for the data behind it; released at the end of the scope.
template <typename T>
struct message {
    puffs_park* park = nullptr;
    T* msg = nullptr;
    int error;

    explicit message(size_t length = sizeof(T), bool may_sleep = true)
    {
        error = puffs_msgmem_alloc(length, &park, reinterpret_cast<void**>(&msg), may_sleep);
    }
    message(const message&) = delete;
    ~message() { puffs_msgmem_release(park); }
    T* operator->() const { return msg; }
};

// Sends a vnode request about `pn` and waits; the result is checked as the protocol demands.
template <typename T>
int send_and_wait(puffs_mount* pmp, message<T>& m, uint16_t op, puffs_node* pn, const char* name,
                  puffs_node* second = nullptr)
{
    puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, op, pn->cookie);
    puffs_msg_enqueue(pmp, m.park);
    return puffs_check_result(pmp, puffs_msg_wait2(pmp, m.park, pn, second), name, pn->cookie);
}

// Holds a node while a request that names it is out.
class node_hold {
public:
    explicit node_hold(puffs_node* pn) : pn_(pn)
    {
        mutex_guard held(pn->lock);
        puffs_referencenode(pn);
    }
    node_hold(const node_hold&) = delete;
    ~node_hold() { puffs_releasenode(pn_); }

private:
    puffs_node* pn_;
};

int send_setattr(vnode* vp, const vattr* vap, kauth_cred* cred, int flags);

// The times and size kept here travel to the server, then the pages of the range.
int flushvncache(vnode* vp, off_t start, off_t end, bool wait)
{
    puffs_node* pn = vnode_to_pnode(vp);
    if ((pn->flags & PNODE_METADATA) && !(pn->flags & PNODE_DYING)) {
        vattr va;
        vattr_null(&va);
        TRY(send_setattr(vp, &va, FSCRED, SETATTR_CHSIZE | (wait ? 0 : SETATTR_ASYNC)));
    }
    if (vp->type != VREG)
        return 0;
    rw_enter(vp->uobj.lock, RW_WRITER);
    return VOP_PUTPAGES(vp, trunc_page(start), end ? round_page(end) : 0,
                        PGF_CLEANIT | (wait ? PGF_SYNCIO : 0));
}

// Undoes at the server a node the kernel cannot take.
void abort_new_node(puffs_mount* pmp, puffs_node* dpn, lookup_component* cnp, uint32_t cookie, uint16_t made)
{
    if (made == PUFFS_VN_MKDIR || made == PUFFS_VN_CREATE || made == PUFFS_VN_MKNOD ||
        made == PUFFS_VN_SYMLINK) {
        message<puffs_vn_remove> m;
        if (m.error == 0) {
            puffs_makecn(&m->cn, &m->cn_cred, cnp, puffs_flag(pmp, PUFFS_MOUNT_FULL_PATH));
            m->target_cookie = cookie;
            const bool directory = made == PUFFS_VN_MKDIR;
            puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, directory ? PUFFS_VN_RMDIR : PUFFS_VN_REMOVE,
                              dpn->cookie);
            puffs_msg_enqueue(pmp, m.park);
            (void)puffs_check_result(pmp, puffs_msg_wait(pmp, m.park), directory ? "callrmdir" : "callremove",
                                     cookie);
        }
    }
    if (puffs_flag(pmp, PUFFS_MOUNT_ALL_OPERATIONS) ||
        (pmp->args.operations[PUFFS_VN_INACTIVE] && !puffs_flag(pmp, PUFFS_MOUNT_INACTIVE_ON_DEMAND))) {
        message<puffs_header> m;
        if (m.error == 0) {
            puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, PUFFS_VN_INACTIVE, cookie);
            puffs_msg_enqueue(pmp, m.park);
            (void)puffs_msg_wait(pmp, m.park);
        }
    }
    if (puffs_implements(pmp, PUFFS_VN_RECLAIM)) {
        message<puffs_vn_reclaim> m;
        if (m.error == 0) {
            m->nlookup = 1;
            puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, PUFFS_VN_RECLAIM, cookie);
            puffs_msg_setfaf(m.park);
            puffs_msg_enqueue(pmp, m.park);
        }
    }
}

int puffs_vnop_lookup(vop_lookup_args* ap)
{
    vnode* dvp = ap->dvp;
    lookup_component* cnp = ap->cnp;
    puffs_mount* pmp = pmp_of(dvp);
    puffs_node* dpn = vnode_to_pnode(dvp);
    const bool last = cnp->flags & NF_LASTCOMP;
    *ap->vpp = nullptr;
    if (last && read_only(dvp) && (cnp->nameiop == NAMEI_DELETE || cnp->nameiop == NAMEI_RENAME))
        return EROFS;
    if (cnp->namelen == 1 && cnp->name[0] == '.') {
        if (last && cnp->nameiop == NAMEI_RENAME)
            return EISDIR;
        vref(dvp);
        *ap->vpp = dvp;
        return 0;
    }
    const bool dotdot = cnp->flags & NF_DOTDOT;
    if (dotdot && puffs_flag(pmp, PUFFS_MOUNT_PARENT_CACHE) && dpn->parent) {
        vref(dpn->parent);
        *ap->vpp = dpn->parent;
        return 0;
    }
    const bool name_cache = !puffs_flag(pmp, PUFFS_MOUNT_NO_NAME_CACHE);
    const bool ttl = puffs_flag(pmp, PUFFS_MOUNT_TTL_CACHE);
    vnode_ref candidate; // a name kept here whose time has run out
    if (name_cache) {
        bool is_whiteout = false;
        vnode* cached = nullptr;
        const bool known =
            cache_lookup(dvp, cnp->name, cnp->namelen, cnp->nameiop, cnp->flags, &is_whiteout, &cached);
        if (is_whiteout)
            cnp->flags |= NF_WHITEOUTENTRY;
        if (known && !ttl) {
            *ap->vpp = cached;
            return cached ? 0 : ENOENT;
        }
        if (known && cached) {
            // Under the server's times a negative entry is not trusted, and a positive one only until it
            // expires.
            if (!puffs_tick_passed(vnode_to_pnode(cached)->name_expiry)) {
                *ap->vpp = cached;
                return 0;
            }
            cache_purge(cached);
            candidate.reset(cached);
        }
    }

    message<puffs_vn_lookup> m;
    TRY(m.error);
    puffs_makecn(&m->cn, &m->cn_cred, cnp, puffs_flag(pmp, PUFFS_MOUNT_FULL_PATH));
    if (dotdot)
        VOP_UNLOCK(dvp);
    int error = send_and_wait(pmp, m, PUFFS_VN_LOOKUP, dpn, "puffs_vnop_lookup");
    if (dotdot)
        vn_lock(dvp, VL_EXCLUSIVE | VL_RETRY);

    if (error == ENOENT) {
        if (last && (cnp->nameiop == NAMEI_CREATE || cnp->nameiop == NAMEI_RENAME))
            return read_only(dvp) && cnp->nameiop == NAMEI_CREATE ? EROFS : EJUSTRETURN;
        if (name_cache && !ttl)
            cache_enter(dvp, nullptr, cnp->name, cnp->namelen, cnp->flags);
        return ENOENT;
    }
    TRY(error);
    if (m->new_cookie == dpn->cookie) {
        puffs_senderr(pmp, PUFFS_ERROR_LOOKUP, EINVAL, "lookup produced parent cookie", m->new_cookie);
        return EPROTO;
    }
    vnode* vp;
    error =
        puffs_getvnode(dvp->mount, m->new_cookie, vtype(m->vtype), uint64_t(m->size), dev_t(m->rdev), &vp);
    if (error) {
        abort_new_node(pmp, dpn, cnp, m->new_cookie, PUFFS_VN_LOOKUP);
        return error;
    }
    if (vp == candidate.get())
        vnode_to_pnode(vp)->name_grace =
            int(unsigned(getticks()) + unsigned(10 * puffs_sopreq_expire_timeout));
    if (ttl)
        puffs_update_va(vp, nullptr, m->va, &m->va_ttl, &m->cn_ttl, SETATTR_CHSIZE);
    if (name_cache)
        cache_enter(dvp, vp, cnp->name, cnp->namelen, cnp->flags);
    if (!(m->cn.flags & NF_MUSTBEDIR))
        cnp->flags &= ~NF_MUSTBEDIR;
    if (m->cn.consumed)
        printf("puffs: warning: ignoring cn_consume of %zu chars\n", size_t(m->cn.consumed));
    puffs_node* pn = vnode_to_pnode(vp);
    pn->lookups++;
    if (puffs_flag(pmp, PUFFS_MOUNT_PARENT_CACHE) && pn->parent != dvp) {
        vref(dvp);
        if (vnode* old = std::exchange(pn->parent, dvp))
            vrele(old);
    }
    *ap->vpp = vp;
    return 0;
}

// Create, mknod, mkdir and symlink share the making of the node the server announced.
template <typename T>
int finish_creation(vnode* dvp, vnode** vpp, lookup_component* cnp, message<T>& m, uint16_t op, vtype type,
                    dev_t rdev, const char* name)
{
    puffs_mount* pmp = pmp_of(dvp);
    puffs_node* dpn = vnode_to_pnode(dvp);
    *vpp = nullptr;
    TRY(send_and_wait(pmp, m, op, dpn, name));
    if (const int error = puffs_newnode(dvp->mount, dvp, vpp, m->new_cookie, cnp, type, rdev)) {
        abort_new_node(pmp, dpn, cnp, m->new_cookie, op);
        return error;
    }
    puffs_node* pn = vnode_to_pnode(*vpp);
    if (puffs_flag(pmp, PUFFS_MOUNT_TTL_CACHE))
        puffs_update_va(*vpp, nullptr, m->va, &m->va_ttl, &m->cn_ttl, SETATTR_CHSIZE);
    pn->lookups++;
    if (puffs_flag(pmp, PUFFS_MOUNT_PARENT_CACHE)) {
        vref(dvp);
        pn->parent = dvp;
    }
    return 0;
}

template <typename Args>
int create_like(Args* ap, uint16_t op, vtype type, const char* name)
{
    vnode* dvp = ap->dvp;
    puffs_mount* pmp = pmp_of(dvp);
    message<puffs_vn_create> m;
    TRY(m.error);
    puffs_makecn(&m->cn, &m->cn_cred, ap->cnp, puffs_flag(pmp, PUFFS_MOUNT_FULL_PATH));
    puffs_from_vattr(&m->va, *ap->vap);
    return finish_creation(dvp, ap->vpp, ap->cnp, m, op, type, ap->vap->rdev, name);
}

int puffs_vnop_create(vop_create_args* ap)
{
    return create_like(ap, PUFFS_VN_CREATE, ap->vap->type, "puffs_vnop_create");
}
int puffs_vnop_mknod(vop_mknod_args* ap)
{
    return create_like(ap, PUFFS_VN_MKNOD, ap->vap->type, "puffs_vnop_mknod");
}
int puffs_vnop_mkdir(vop_mkdir_args* ap) { return create_like(ap, PUFFS_VN_MKDIR, VDIR, "puffs_vnop_mkdir"); }

int puffs_vnop_symlink(vop_symlink_args* ap)
{
    vnode* dvp = ap->dvp;
    puffs_mount* pmp = pmp_of(dvp);
    *ap->vpp = nullptr;
    message<puffs_vn_symlink> m;
    TRY(m.error);
    puffs_makecn(&m->cn, &m->cn_cred, ap->cnp, puffs_flag(pmp, PUFFS_MOUNT_FULL_PATH));
    puffs_from_vattr(&m->va, *ap->vap);
    strlcpy(m->link, ap->target, sizeof m->link);
    return finish_creation(dvp, ap->vpp, ap->cnp, m, PUFFS_VN_SYMLINK, VLNK, 0, "puffs_vnop_symlink");
}

int puffs_vnop_open(vop_open_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    const int mode = ap->mode;
    const bool all = puffs_flag(pmp, PUFFS_MOUNT_ALL_OPERATIONS);
    if (vp->type == VREG && (mode & FWRITE) && !all && !pmp->args.operations[PUFFS_VN_WRITE])
        return EROFS;
    if (!all && !pmp->args.operations[PUFFS_VN_OPEN])
        return 0;
    message<puffs_vn_open> m;
    TRY(m.error);
    m->mode = uint32_t(mode);
    puffs_credcvt(&m->cred, ap->cred);
    TRY(send_and_wait(pmp, m, PUFFS_VN_OPEN, pn, "puffs_vnop_open"));
    if (m->result_flags & PUFFS_OPEN_DIRECT_IO) {
        {
            mutex_guard held(pn->size_lock);
            TRY(flushvncache(vp, 0, 0, true));
        }
        if (mode & FREAD)
            pn->flags |= PNODE_RDIRECT;
        if (mode & FWRITE)
            pn->flags |= PNODE_WDIRECT;
    }
    return 0;
}

int puffs_vnop_close(vop_close_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    message<puffs_vn_close> m;
    if (m.error)
        return 0;
    m->fflag = uint32_t(ap->fflag);
    puffs_credcvt(&m->cred, ap->cred);
    puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, PUFFS_VN_CLOSE, vnode_to_pnode(vp)->cookie);
    puffs_msg_setfaf(m.park);
    puffs_msg_enqueue(pmp, m.park);
    return 0;
}

int puffs_vnop_access(vop_access_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    const bool all = puffs_flag(pmp, PUFFS_MOUNT_ALL_OPERATIONS);
    if ((ap->accmode & AM_WRITE) && (vp->type == VREG || vp->type == VDIR || vp->type == VLNK) &&
        (read_only(vp) || (!all && !pmp->args.operations[PUFFS_VN_WRITE])))
        return EROFS;
    if (!all && !pmp->args.operations[PUFFS_VN_ACCESS])
        return 0;
    message<puffs_vn_access> m;
    TRY(m.error);
    m->mode = uint32_t(ap->accmode);
    puffs_credcvt(&m->cred, ap->cred);
    return send_and_wait(pmp, m, PUFFS_VN_ACCESS, vnode_to_pnode(vp), "puffs_vnop_access");
}

int puffs_vnop_getattr(vop_getattr_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    mutex_guard sized(pn->size_lock);
    node_hold hold(pn);
    const bool ttl = puffs_flag(pmp, PUFFS_MOUNT_TTL_CACHE);
    if (ttl && pn->cached_attributes && !puffs_tick_passed(pn->attr_expiry)) {
        puffs_update_va(vp, ap->vap, *pn->cached_attributes, nullptr, nullptr, 0);
        return 0;
    }
    message<puffs_vn_getattr> m;
    TRY(m.error);
    vattr unset;
    vattr_null(&unset);
    puffs_from_vattr(&m->va, unset);
    puffs_credcvt(&m->cred, ap->cred);
    TRY(send_and_wait(pmp, m, PUFFS_VN_GETATTR, pn, "puffs_vnop_getattr"));
    puffs_update_va(vp, ap->vap, m->va, ttl ? &m->va_ttl : nullptr, nullptr, SETATTR_CHSIZE);
    return 0;
}

// The changes go to the server, with what was kept here; the size lock is held.
int send_setattr(vnode* vp, const vattr* given, kauth_cred* cred, int flags)
{
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    vattr va = *given;
    if (read_only(vp) &&
        (va.uid != VNOVAL || va.gid != VNOVAL || va.atime.tv_sec != VNOVAL || va.mtime.tv_sec != VNOVAL ||
         va.mode != VNOVAL || (vp->type == VREG && va.size != VNOVAL)))
        return EROFS;
    if (!puffs_flag(pmp, PUFFS_MOUNT_NO_METADATA_CACHE)) {
        if ((pn->flags & PNODE_MC_ATIME) && va.atime.tv_sec == VNOVAL)
            va.atime = pn->mc_atime;
        if ((pn->flags & PNODE_MC_CTIME) && va.ctime.tv_sec == VNOVAL)
            va.ctime = pn->mc_ctime;
        if ((pn->flags & PNODE_MC_MTIME) && va.mtime.tv_sec == VNOVAL)
            va.mtime = pn->mc_mtime;
        if ((pn->flags & PNODE_MC_SIZE) && va.size == VNOVAL)
            va.size = pn->mc_size;
        pn->flags &= ~PNODE_METADATA;
    }
    const bool ttl = puffs_flag(pmp, PUFFS_MOUNT_TTL_CACHE);
    if (ttl)
        pn->attr_expiry = getticks(); // what was kept is stale from here on
    message<puffs_vn_getattr> m;
    TRY(m.error);
    puffs_from_vattr(&m->va, va);
    puffs_credcvt(&m->cred, cred);
    if (flags & SETATTR_ASYNC) {
        puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, PUFFS_VN_SETATTR, pn->cookie);
        puffs_msg_setfaf(m.park);
        puffs_msg_enqueue(pmp, m.park);
    } else {
        TRY(send_and_wait(pmp, m, PUFFS_VN_SETATTR, pn, "dosetattr"));
        if (ttl)
            puffs_update_va(vp, nullptr, m->va, &m->va_ttl, nullptr, flags);
    }
    if (va.size != VNOVAL) {
        const off_t size = off_t(va.size), old_size = vp->size;
        if ((flags & SETATTR_CHSIZE) && vp->type == VREG && !puffs_flag(pmp, PUFFS_MOUNT_NO_PAGE_CACHE) &&
            size < old_size && size % PAGE_SIZE) {
            // A later extension must read zeros where the file was cut, not what the cached page still holds.
            const off_t end = min<off_t>(old_size, round_page(size));
            ubc_zerorange(&vp->uobj, size, size_t(end - size), vp->vflag & VF_MAPPED ? UBC_UNMAP : 0);
        }
        pn->server_size = va.size;
        if (flags & SETATTR_CHSIZE)
            uvm_vnp_setsize(vp, size);
        puffs_updatenode(pn, PUFFS_UPDATE_CTIME | PUFFS_UPDATE_MTIME, 0);
    }
    return 0;
}

int puffs_vnop_setattr(vop_setattr_args* ap)
{
    puffs_node* pn = vnode_to_pnode(ap->vp);
    mutex_guard sized(pn->size_lock);
    return send_setattr(ap->vp, ap->vap, ap->cred, SETATTR_CHSIZE);
}

bool uses_page_cache(const vnode* vp, uint32_t direct_flag)
{
    return vp->type == VREG && !puffs_flag(pmp_of(vp), PUFFS_MOUNT_NO_PAGE_CACHE) &&
           !(vnode_to_pnode(vp)->flags & direct_flag);
}

// Moves the data through the server in pieces of one message each, reusing that message.
int transfer_with_server(vnode* vp, uio* transfer, int ioflag, kauth_cred* cred)
{
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    const bool reading = transfer->rw == UIO_READ;
    const size_t piece = min<size_t>(transfer->resid, puffs_bulk(pmp));
    message<puffs_vn_read> m(sizeof(puffs_vn_read) + piece);
    TRY(m.error);
    while (transfer->resid > 0) {
        const size_t length = min<size_t>(transfer->resid, piece);
        memset(m.msg, 0, sizeof(puffs_vn_read) + piece);
        m->offset = transfer->offset;
        m->resid = uint32_t(length);
        m->ioflag = uint32_t(ioflag);
        puffs_credcvt(&m->cred, cred);
        if (!reading)
            TRY(uiomove(m->data, length, transfer));
        puffs_msg_setdelta(m.park, reading ? piece : piece - length); // a read sends only its head
        TRY(send_and_wait(pmp, m, reading ? PUFFS_VN_READ : PUFFS_VN_WRITE, pn,
                          reading ? "puffs_vnop_read" : "puffs_vnop_write"));
        if (m->resid > length) {
            puffs_senderr(pmp, reading ? PUFFS_ERROR_READ : PUFFS_ERROR_WRITE, E2BIG, "resid grew",
                          pn->cookie);
            return EPROTO;
        }
        if (reading) {
            TRY(uiomove(m->data, length - m->resid, transfer));
            if (m->resid != 0)
                break; // a short piece is the end of the file
            continue;
        }
        if (transfer->offset > vp->size) {
            uvm_vnp_setsize(vp, transfer->offset);
            puffs_updatenode(pn, PUFFS_UPDATE_SIZE, uint64_t(transfer->offset));
        }
        if (m->resid != 0)
            return EIO;
    }
    return 0;
}

int puffs_vnop_read(vop_read_args* ap)
{
    vnode* vp = ap->vp;
    uio* transfer = ap->uio;
    if (transfer->resid == 0)
        return 0;
    if (transfer->offset < 0)
        return EFBIG;
    if (uses_page_cache(vp, PNODE_RDIRECT) && vp->size != 0) {
        while (transfer->resid > 0 && transfer->offset < vp->size) {
            const vsize_t length = min<vsize_t>(transfer->resid, vp->size - transfer->offset);
            TRY(ubc_uiomove(&vp->uobj, transfer, length, ap->ioflag & VIO_ADVICE_MASK,
                            UBC_READ | UBC_PARTIALOK));
        }
        if (!(vp->mount->flag & MNT_NOATIME))
            puffs_updatenode(vnode_to_pnode(vp), PUFFS_UPDATE_ATIME, 0);
        return 0;
    }
    return transfer_with_server(vp, transfer, ap->ioflag, ap->cred);
}

int write_through_cache(vnode* vp, uio* transfer, int ioflag)
{
    puffs_node* pn = vnode_to_pnode(vp);
    constexpr off_t STEP = 65536;
    const off_t first = transfer->offset;
    while (transfer->resid > 0) {
        const off_t old_offset = transfer->offset;
        const vsize_t length = transfer->resid;
        const off_t end = old_offset + off_t(length);
        const off_t old_size = vp->size;
        if (end > vp->size)
            uvm_vnp_setwritesize(vp, end);
        const int error = ubc_uiomove(&vp->uobj, transfer, length, 1, UBC_WRITE | UBC_PARTIALOK);
        if (error) {
            if (end > old_size)
                uvm_vnp_setwritesize(vp, old_size);
            return error;
        }
        if (transfer->offset > vp->size) {
            uvm_vnp_setsize(vp, transfer->offset);
            puffs_updatenode(pn, PUFFS_UPDATE_SIZE, uint64_t(transfer->offset));
        }
        if ((old_offset / STEP) != (transfer->offset / STEP)) {
            rw_enter(vp->uobj.lock, RW_WRITER);
            TRY(VOP_PUTPAGES(vp, old_offset & ~(STEP - 1), transfer->offset & ~(STEP - 1),
                             PGF_CLEANIT | PGF_SYNCIO));
        }
    }
    const bool sync = ioflag & (VIO_SYNC | VIO_DSYNC);
    if (sync || puffs_flag(pmp_of(vp), PUFFS_MOUNT_WRITE_THROUGH)) {
        rw_enter(vp->uobj.lock, RW_WRITER);
        return VOP_PUTPAGES(vp, trunc_page(first), round_page(transfer->offset),
                            PGF_CLEANIT | (sync ? PGF_SYNCIO : 0));
    }
    return 0;
}

int puffs_vnop_write(vop_write_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    uio* transfer = ap->uio;
    mutex_guard sized(pn->size_lock);
    if (transfer->resid == 0)
        return 0;
    if (ap->ioflag & VIO_APPEND)
        transfer->offset = vp->size;
    if (transfer->offset < 0)
        return EFBIG;
    const off_t old_size = vp->size;
    const off_t first = transfer->offset;
    int error;
    if (uses_page_cache(vp, PNODE_WDIRECT)) {
        error = write_through_cache(vp, transfer, ap->ioflag);
    } else {
        error = transfer_with_server(vp, transfer, ap->ioflag, ap->cred);
        // The cached pages of the range are stale now, for reads through the cache and for mappings alike,
        // which use the cache even while reads go to the server.
        if (vp->type == VREG && !puffs_flag(pmp, PUFFS_MOUNT_NO_PAGE_CACHE)) {
            rw_enter(vp->uobj.lock, RW_WRITER);
            (void)VOP_PUTPAGES(vp, trunc_page(first), round_page(transfer->offset), PGF_FREE);
        }
    }
    puffs_updatenode(pn, PUFFS_UPDATE_CTIME | PUFFS_UPDATE_MTIME, 0);
    if (vp->size != old_size) {
        puffs_updatenode(pn, PUFFS_UPDATE_SIZE, uint64_t(vp->size));
        if (puffs_flag(pmp, PUFFS_MOUNT_NO_METADATA_CACHE)) {
            vattr va;
            vattr_null(&va);
            va.size = uint64_t(vp->size);
            (void)send_setattr(vp, &va, FSCRED, 0);
        }
    }
    return error;
}

int puffs_vnop_seek(vop_seek_args* ap)
{
    vnode* vp = ap->vp;
    message<puffs_vn_seek> m;
    TRY(m.error);
    m->oldoff = ap->oldoff;
    m->newoff = ap->newoff;
    puffs_credcvt(&m->cred, ap->cred);
    return send_and_wait(pmp_of(vp), m, PUFFS_VN_SEEK, vnode_to_pnode(vp), "puffs_vnop_seek");
}

// Remove and rmdir: the server may look both nodes up while it works, so the target is unlocked.
template <typename Args>
int remove_like(Args* ap, uint16_t op, const char* name)
{
    vnode *dvp = ap->dvp, *vp = ap->vp;
    puffs_mount* pmp = pmp_of(dvp);
    puffs_node *dpn = vnode_to_pnode(dvp), *pn = vnode_to_pnode(vp);
    message<puffs_vn_remove> m;
    if (m.error) {
        vput(vp);
        return m.error;
    }
    puffs_makecn(&m->cn, &m->cn_cred, ap->cnp, puffs_flag(pmp, PUFFS_MOUNT_FULL_PATH));
    m->target_cookie = pn->cookie;
    vref(dvp);
    node_hold hold_dir(dpn), hold_target(pn);
    if (vp != dvp)
        VOP_UNLOCK(vp);
    puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, op, dpn->cookie);
    puffs_msg_enqueue(pmp, m.park);
    // rmdir is checked like the rest: a server's -1 to -5 must not reach the system call as its own codes.
    const int error = puffs_check_result(pmp, puffs_msg_wait2(pmp, m.park, dpn, pn), name, dpn->cookie);
    puffs_updatenode(dpn, PUFFS_UPDATE_CTIME | PUFFS_UPDATE_MTIME, 0);
    if (error == 0 && !puffs_flag(pmp, PUFFS_MOUNT_NO_NAME_CACHE))
        cache_purge(vp);
    vrele(dvp);
    vrele(vp);
    return error;
}

int puffs_vnop_remove(vop_remove_args* ap) { return remove_like(ap, PUFFS_VN_REMOVE, "puffs_vnop_remove"); }
int puffs_vnop_rmdir(vop_rmdir_args* ap) { return remove_like(ap, PUFFS_VN_RMDIR, "puffs_vnop_rmdir"); }

int puffs_vnop_link(vop_link_args* ap)
{
    vnode *dvp = ap->dvp, *vp = ap->vp;
    puffs_mount* pmp = pmp_of(dvp);
    puffs_node *dpn = vnode_to_pnode(dvp), *pn = vnode_to_pnode(vp);
    message<puffs_vn_remove> m;
    TRY(m.error);
    puffs_makecn(&m->cn, &m->cn_cred, ap->cnp, puffs_flag(pmp, PUFFS_MOUNT_FULL_PATH));
    m->target_cookie = pn->cookie;
    TRY(send_and_wait(pmp, m, PUFFS_VN_LINK, dpn, "puffs_vnop_link", pn));
    puffs_updatenode(pn, PUFFS_UPDATE_CTIME, 0);
    puffs_updatenode(dpn, PUFFS_UPDATE_CTIME | PUFFS_UPDATE_MTIME, 0);
    return 0;
}

int puffs_vnop_rename(vop_rename_args* ap)
{
    vnode *fdvp = ap->fdvp, *fvp = ap->fvp, *tdvp = ap->tdvp, *tvp = ap->tvp;
    const auto release_all = [&] {
        if (tvp)
            vput(tvp);
        if (tdvp == tvp)
            vrele(tdvp);
        else
            vput(tdvp);
        vrele(fdvp);
        vrele(fvp);
    };
    if (fvp->mount != tdvp->mount || (tvp && tvp->mount != fvp->mount)) {
        release_all();
        return EXDEV;
    }
    puffs_mount* pmp = pmp_of(fdvp);
    message<puffs_vn_rename> m;
    int error = m.error;
    if (!error) {
        const bool full = puffs_flag(pmp, PUFFS_MOUNT_FULL_PATH);
        puffs_makecn(&m->source_cn, &m->source_cred, ap->fcnp, full);
        puffs_makecn(&m->target_cn, &m->target_cred, ap->tcnp, full);
        m->source_cookie = vnode_to_pnode(fvp)->cookie;
        m->target_cookie = tvp ? vnode_to_pnode(tvp)->cookie : 0;
        m->target_directory = vnode_to_pnode(tdvp)->cookie;
        error = send_and_wait(pmp, m, PUFFS_VN_RENAME, vnode_to_pnode(fdvp), "puffs_vnop_rename");
    }
    if (!error) {
        puffs_node* fpn = vnode_to_pnode(fvp);
        puffs_updatenode(fpn, PUFFS_UPDATE_CTIME, 0);
        puffs_updatenode(vnode_to_pnode(fdvp), PUFFS_UPDATE_CTIME | PUFFS_UPDATE_MTIME, 0);
        if (tdvp != fdvp)
            puffs_updatenode(vnode_to_pnode(tdvp), PUFFS_UPDATE_CTIME | PUFFS_UPDATE_MTIME, 0);
        if (!puffs_flag(pmp, PUFFS_MOUNT_NO_NAME_CACHE)) {
            cache_purge(fvp);
            if (tvp)
                cache_purge(tvp);
        }
        if (puffs_flag(pmp, PUFFS_MOUNT_PARENT_CACHE) && fpn->parent != tdvp) {
            vref(tdvp);
            if (vnode* old = std::exchange(fpn->parent, tdvp))
                vrele(old);
        }
    }
    release_all();
    return error;
}

// Every record the server returned is checked before anything walks them.
bool entries_sound(const uint8_t* entries, size_t length)
{
    for (size_t at = 0; at < length;) {
        dirent entry;
        constexpr size_t header = offsetof(dirent, d_name);
        if (length - at < header)
            return false;
        memcpy(&entry, entries + at, header);
        if (entry.d_reclen % 8 != 0 || entry.d_reclen < header + 2 || entry.d_reclen > length - at)
            return false;
        if (entry.d_namlen == 0 || entry.d_namlen > 255 || header + entry.d_namlen + 1 > entry.d_reclen)
            return false;
        if (memchr(entries + at + header, '\0', entry.d_namlen))
            return false;
        at += entry.d_reclen;
    }
    return true;
}

int puffs_vnop_readdir(vop_readdir_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    uio* transfer = ap->uio;
    const bool cookies = ap->cookies != nullptr;
    if (cookies && pmp->args.handle_size == 0)
        return EOPNOTSUPP;
    const size_t room = min<size_t>(transfer->resid, puffs_bulk(pmp));
    const uint32_t ncookies = cookies ? uint32_t(room / 32) : 0;
    const uint32_t resid = cookies ? uint32_t(room / 2) : uint32_t(room);
    const size_t cookie_bytes = size_t(ncookies) * sizeof(off_t);
    const size_t data = cookie_bytes + resid;

    message<puffs_vn_readdir> m(sizeof(puffs_vn_readdir) + data);
    TRY(m.error);
    m->offset = transfer->offset;
    m->resid = resid;
    m->ncookies = ncookies;
    m->cookie_room = uint32_t(cookie_bytes);
    puffs_credcvt(&m->cred, ap->cred);
    puffs_msg_setdelta(m.park, data);
    TRY(send_and_wait(pmp, m, PUFFS_VN_READDIR, pn, "puffs_vnop_readdir"));
    if (m->resid > resid) {
        puffs_senderr(pmp, PUFFS_ERROR_READDIR, E2BIG, "resid grew", pn->cookie);
        return EPROTO;
    }
    if (m->ncookies > ncookies) {
        puffs_senderr(pmp, PUFFS_ERROR_READDIR, E2BIG, "too many cookies", pn->cookie);
        return EPROTO;
    }
    if (m->eofflag || m->resid == resid)
        *ap->eofflag = 1;
    if (m->resid == resid)
        return 0;
    const uint8_t* entries = m->data + cookie_bytes;
    const size_t length = resid - m->resid;
    if (!entries_sound(entries, length)) {
        puffs_senderr(pmp, PUFFS_ERROR_READDIR, EPROTO, "bad dirent", pn->cookie);
        return EPROTO;
    }
    TRY(uiomove(const_cast<uint8_t*>(entries), length, transfer));
    if (cookies) {
        *ap->ncookies = int(m->ncookies);
        *ap->cookies = kmem_new_array<off_t>(m->ncookies);
        if (m->ncookies)
            memcpy(*ap->cookies, m->data, m->ncookies * sizeof(off_t));
    }
    transfer->offset = m->offset;
    return 0;
}

int puffs_vnop_readlink(vop_readlink_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    message<puffs_vn_readlink> m;
    TRY(m.error);
    puffs_credcvt(&m->cred, ap->cred);
    m->linklen = sizeof m->link;
    TRY(send_and_wait(pmp, m, PUFFS_VN_READLINK, pn, "puffs_vnop_readlink"));
    if (m->linklen > sizeof m->link) {
        puffs_senderr(pmp, PUFFS_ERROR_READLINK, E2BIG, "linklen too big", pn->cookie);
        return EPROTO;
    }
    return uiomove(m->link, m->linklen, ap->uio);
}

int puffs_vnop_abortop(vop_abortop_args* ap)
{
    vnode* dvp = ap->dvp;
    puffs_mount* pmp = pmp_of(dvp);
    if (puffs_implements(pmp, PUFFS_VN_ABORTOP)) {
        message<puffs_vn_abortop> m;
        if (m.error == 0) {
            puffs_makecn(&m->cn, &m->cn_cred, ap->cnp, puffs_flag(pmp, PUFFS_MOUNT_FULL_PATH));
            puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, PUFFS_VN_ABORTOP, vnode_to_pnode(dvp)->cookie);
            puffs_msg_setfaf(m.park);
            puffs_msg_enqueue(pmp, m.park);
        }
    }
    return genfs_abortop(ap);
}

// A node whose names may still be trusted stays until they expire; the server-operation thread lets it go
// then.
void keep_until_names_expire(puffs_mount* pmp, puffs_node* pn, bool* recycle)
{
    if (puffs_tick_passed(pn->name_expiry) && puffs_tick_passed(pn->name_grace)) {
        pn->flags |= PNODE_DYING;
        *recycle = true;
        return;
    }
    auto* request = kmem_new<puffs_sopreq>(KM_NOSLEEP);
    if (!request)
        return;
    request->type = sopreq_type::node_release;
    memcpy(request->frame, &pn->cookie, sizeof pn->cookie);
    request->due =
        int(unsigned(pn->name_grace) - unsigned(pn->name_expiry)) > 0 ? pn->name_grace : pn->name_expiry;
    mutex_guard held(pmp->sop_lock);
    if (pmp->sop_threads == 0) {
        kmem_delete(request);
        return;
    }
    pmp->node_queue.push_back(request);
    pn->flags |= PNODE_SOP_RELEASE;
}

int puffs_vnop_inactive(vop_inactive_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    *ap->recycle = false;
    if (vp->type == VNON)
        return 0;
    mutex_guard sized(pn->size_lock);
    const bool send = puffs_flag(pmp, PUFFS_MOUNT_ALL_OPERATIONS) ||
                      (pmp->args.operations[PUFFS_VN_INACTIVE] &&
                       (!puffs_flag(pmp, PUFFS_MOUNT_INACTIVE_ON_DEMAND) || (pn->flags & PNODE_DO_INACTIVE)));
    if (send) {
        (void)flushvncache(vp, 0, 0, false);
        message<puffs_header> m;
        if (m.error == 0) {
            puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, PUFFS_VN_INACTIVE, pn->cookie);
            puffs_msg_enqueue(pmp, m.park);
            (void)puffs_msg_wait2(pmp, m.park, pn, nullptr);
        }
    }
    if (pn->flags & PNODE_NO_REF) {
        pn->flags |= PNODE_DYING;
        *ap->recycle = true;
    }
    if (puffs_flag(pmp, PUFFS_MOUNT_TTL_CACHE) && !(vp->vflag & VF_ROOT) && !*ap->recycle &&
        !(pn->flags & PNODE_SOP_RELEASE))
        keep_until_names_expire(pmp, pn, ap->recycle);
    pn->flags &= ~(PNODE_DO_INACTIVE | PNODE_RDIRECT | PNODE_WDIRECT);
    return 0;
}

int puffs_vnop_reclaim(vop_reclaim_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    VOP_UNLOCK(vp);
    const bool root = vp->vflag & VF_ROOT;
    if (root) {
        mutex_guard held(pmp->lock);
        pmp->root = nullptr;
    }
    if (!puffs_flag(pmp, PUFFS_MOUNT_NO_NAME_CACHE))
        cache_purge(vp);
    if (vp->type != VNON && !root && puffs_implements(pmp, PUFFS_VN_RECLAIM)) {
        message<puffs_vn_reclaim> m;
        if (m.error == 0) {
            m->nlookup = uint32_t(pn->lookups);
            puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, PUFFS_VN_RECLAIM, pn->cookie);
            puffs_msg_setfaf(m.park);
            puffs_msg_enqueue(pmp, m.park);
        }
    }
    if (vnode* parent = std::exchange(pn->parent, nullptr))
        vrele(parent);
    puffs_putvnode(vp);
    return 0;
}

int puffs_vnop_print(vop_print_args* ap)
{
    vnode* vp = ap->vp;
    puffs_node* pn = vnode_to_pnode(vp);
    printf("tag VT_PUFFS, vnode %p, puffs node: %p,\n\tuserspace cookie: %p", vp, pn,
           reinterpret_cast<void*>(uintptr_t(pn->cookie)));
    printf("\n");
    puffs_mount* pmp = pmp_of(vp);
    if (puffs_implements(pmp, PUFFS_VN_PRINT)) {
        message<puffs_header> m;
        if (m.error == 0) {
            puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, PUFFS_VN_PRINT, pn->cookie);
            puffs_msg_enqueue(pmp, m.park);
            (void)puffs_msg_wait(pmp, m.park);
        }
    }
    return 0;
}

int puffs_vnop_pathconf(vop_pathconf_args* ap)
{
    vnode* vp = ap->vp;
    message<puffs_vn_pathconf> m;
    TRY(m.error);
    m->name = ap->name;
    TRY(send_and_wait(pmp_of(vp), m, PUFFS_VN_PATHCONF, vnode_to_pnode(vp), "puffs_vnop_pathconf"));
    *ap->retval = m->value;
    return 0;
}

int puffs_vnop_advlock(vop_advlock_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    if (!puffs_implements(pmp, PUFFS_VN_ADVLOCK))
        return lf_advlock(ap, &pn->locks, vp->size);
    message<puffs_vn_advlock> m;
    TRY(m.error);
    memcpy(&m->lock, ap->fl, sizeof m->lock);
    m->id = uint32_t(reinterpret_cast<uintptr_t>(ap->id));
    m->op = ap->op;
    m->flags = ap->flags;
    return send_and_wait(pmp, m, PUFFS_VN_ADVLOCK, pn, "puffs_vnop_advlock");
}

int puffs_vnop_mmap(vop_mmap_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    if (puffs_flag(pmp, PUFFS_MOUNT_NO_PAGE_CACHE))
        return genfs_eopnotsupp(vop_generic(ap));
    if (!puffs_implements(pmp, PUFFS_VN_MMAP))
        return genfs_mmap(ap);
    message<puffs_vn_mmap> m;
    TRY(m.error);
    m->prot = uint32_t(ap->prot);
    puffs_credcvt(&m->cred, ap->cred);
    return send_and_wait(pmp, m, PUFFS_VN_MMAP, vnode_to_pnode(vp), "puffs_vnop_mmap");
}

int puffs_vnop_fsync(vop_fsync_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    if (vp->type == VNON)
        return 0;
    const bool wait = ap->flags & FSYNC_WAIT;
    if (wait)
        mutex_enter(&pn->size_lock);
    else if (!mutex_tryenter(&pn->size_lock))
        return EDEADLK;
    scope_exit unlock([pn] { mutex_exit(&pn->size_lock); });
    int error = flushvncache(vp, ap->offlo, ap->offhi, wait);
    if (error || (pn->flags & PNODE_DYING) || !puffs_implements(pmp, PUFFS_VN_FSYNC))
        return error;
    message<puffs_vn_fsync> m;
    TRY(m.error);
    puffs_credcvt(&m->cred, ap->cred);
    m->offlo = ap->offlo;
    m->offhi = ap->offhi;
    m->flags = uint32_t(ap->flags);
    if (!wait || ap->flags == FSYNC_LAZY || (ap->flags & FSYNC_RECLAIM)) {
        puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, PUFFS_VN_FSYNC, pn->cookie);
        puffs_msg_setfaf(m.park);
        puffs_msg_enqueue(pmp, m.park);
        return 0;
    }
    return send_and_wait(pmp, m, PUFFS_VN_FSYNC, pn, "puffs_vnop_fsync");
}

void puffs_parkdone_poll(puffs_mount* pmp, puffs_header* reply, void* argument)
{
    auto* pn = static_cast<puffs_node*>(argument);
    const auto* poll = reinterpret_cast<const puffs_vn_poll*>(reply);
    int result = reply->result;
    if (result < 0 || result > PUFFS_RESULT_MAX) {
        puffs_senderr_later(pmp, PUFFS_ERROR_RESULT, result, "puffs_parkdone_poll", pn->cookie);
        result = EPROTO;
    }
    const uint16_t ready = result ? uint16_t(POLLERR) : uint16_t(poll->events);
    {
        mutex_guard held(pn->lock);
        pn->ready_events |= ready;
    }
    selnotify(&pn->sel, ready, 0);
    puffs_releasenode(pn);
}

int puffs_vnop_poll(vop_poll_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    if (!puffs_implements(pmp, PUFFS_VN_POLL))
        return genfs_poll(ap);
    {
        mutex_guard held(pn->lock);
        if (const int ready = pn->ready_events & ap->events) {
            pn->ready_events &= uint16_t(~ready);
            return ready;
        }
        puffs_referencenode(pn);
    }
    message<puffs_vn_poll> m;
    if (m.error) {
        puffs_releasenode(pn);
        return 0;
    }
    m->events = uint32_t(ap->events);
    puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, PUFFS_VN_POLL, pn->cookie);
    puffs_msg_setcall(m.park, puffs_parkdone_poll, pn);
    selrecord(curlwp, &pn->sel);
    puffs_msg_enqueue(pmp, m.park);
    if (m.park->flags & PARK_HAS_ERROR)
        puffs_releasenode(pn);
    return 0;
}

// Completes a buffer with what the server answered; also the completion of an asynchronous buffer, which runs
// with the park's lock held and so leaves its error notices to the server-operation thread.
void complete_buffer(puffs_mount* pmp, buf* bp, const puffs_vn_read* reply, size_t length, bool reading,
                     bool in_completion)
{
    const auto notice = [&](puffs_error_kind kind, int error, const char* text) {
        if (in_completion)
            puffs_senderr_later(pmp, kind, error, text, reply->header.cookie);
        else
            puffs_senderr(pmp, kind, error, text, reply->header.cookie);
    };
    int error = reply->header.result;
    size_t moved = 0;
    if (error < 0 || error > PUFFS_RESULT_MAX) {
        notice(PUFFS_ERROR_RESULT, error,
               reading ? "puffs_parkdone_asyncbioread" : "puffs_parkdone_asyncbiowrite");
        error = EPROTO;
    } else if (error == 0 && reply->resid > length) {
        notice(reading ? PUFFS_ERROR_READ : PUFFS_ERROR_WRITE, E2BIG, "resid grew");
        error = in_completion ? E2BIG : EPROTO;
    } else if (error == 0) {
        moved = length - reply->resid;
        if (reading)
            memcpy(bp->b_data, reply->data, moved); // the reply lies over the request: never past its buffer
    }
    bp->b_resid = bp->b_bcount - moved;
    if (!error && !reading && bp->b_resid != 0)
        error = EIO;
    bp->b_error = error;
    biodone(bp);
}

template <bool Reading>
void puffs_parkdone_asyncbio(puffs_mount* pmp, puffs_header* reply, void* argument)
{
    auto* bp = static_cast<buf*>(argument);
    const size_t length = min<size_t>(bp->b_bcount, puffs_bulk(pmp));
    complete_buffer(pmp, bp, reinterpret_cast<const puffs_vn_read*>(reply), length, Reading, true);
}

void fail_buffer(buf* bp, int error)
{
    bp->b_error = error;
    bp->b_resid = bp->b_bcount;
    biodone(bp);
}

int puffs_vnop_strategy(vop_strategy_args* ap)
{
    vnode* vp = ap->vp;
    buf* bp = ap->bp;
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    const bool reading = bp->b_flags & B_READ;
    if (!puffs_implements(pmp, reading ? PUFFS_VN_READ : PUFFS_VN_WRITE)) {
        fail_buffer(bp, EOPNOTSUPP);
        return EOPNOTSUPP;
    }
    if (pn->flags & PNODE_DYING) {
        bp->b_resid = 0;
        biodone(bp);
        return 0;
    }
    bool reclaiming;
    {
        mutex_guard held(vp->interlock);
        reclaiming = vp->state == VS_RECLAIMING;
    }
    const bool faf = !reading && ((pn->flags & PNODE_FAF) || reclaiming);
    const bool async = !faf && (bp->b_flags & B_ASYNC);
    const bool may_sleep = !uvm_lwp_is_pagedaemon(curlwp) && !faf;
    const size_t length = min<size_t>(bp->b_bcount, puffs_bulk(pmp));
    message<puffs_vn_read> m(sizeof(puffs_vn_read) + length, may_sleep);
    if (m.error) {
        fail_buffer(bp, m.error);
        return m.error;
    }
    m->offset = off_t(bp->b_blkno) * DEV_BSIZE;
    m->resid = uint32_t(length);
    puffs_credcvt(&m->cred, FSCRED);
    if (reading)
        puffs_msg_setdelta(m.park, length);
    else
        memcpy(m->data, bp->b_data, length);
    const uint16_t op = reading ? PUFFS_VN_READ : PUFFS_VN_WRITE;
    puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, op, pn->cookie);

    if (faf || async) {
        if (faf)
            puffs_msg_setfaf(m.park);
        else
            puffs_msg_setcall(m.park,
                              reading ? puffs_parkdone_asyncbio<true> : puffs_parkdone_asyncbio<false>, bp);
        puffs_msg_enqueue(pmp, m.park);
        if (m.park->flags & PARK_HAS_ERROR) {
            const int error = m->header.result;
            fail_buffer(bp, error);
            return error;
        }
        if (faf) {
            bp->b_resid = bp->b_bcount - length;
            biodone(bp);
        }
        return 0;
    }
    puffs_msg_enqueue(pmp, m.park);
    const int result = puffs_msg_wait2(pmp, m.park, pn, nullptr);
    if (result < 0 || result > PUFFS_RESULT_MAX) {
        puffs_senderr(pmp, PUFFS_ERROR_RESULT, result, "puffs_vnop_strategy", pn->cookie);
        fail_buffer(bp, EPROTO);
        return EPROTO;
    }
    m->header.result = result;
    complete_buffer(pmp, bp, m.msg, length, reading, false);
    return bp->b_error;
}

int puffs_vnop_bmap(vop_bmap_args* ap)
{
    if (ap->vpp)
        *ap->vpp = ap->vp;
    if (ap->bnp)
        *ap->bnp = ap->bn;
    if (ap->runp)
        *ap->runp = int(puffs_bulk(pmp_of(ap->vp)) / DEV_BSIZE) - 1;
    return 0;
}

int puffs_vnop_getpages(vop_getpages_args* ap)
{
    vnode* vp = ap->vp;
    puffs_node* pn = vnode_to_pnode(vp);
    const off_t offset = ap->offset;
    if (offset >= off_t(pn->server_size) && offset < vp->size) {
        if (ap->flags & PGF_LOCKED)
            return EBUSY;
        rw_exit(vp->uobj.lock);
        vattr va;
        vattr_null(&va);
        va.size = uint64_t(vp->size);
        TRY(send_setattr(vp, &va, FSCRED, 0));
        rw_enter(vp->uobj.lock, RW_WRITER);
    }
    return genfs_getpages(ap);
}

template <uint16_t Op>
int allocate_like(vnode* vp, off_t offset, off_t length, const char* name)
{
    message<puffs_vn_fallocate> m;
    TRY(m.error);
    m->offset = offset;
    m->length = length;
    return send_and_wait(pmp_of(vp), m, Op, vnode_to_pnode(vp), name);
}

int puffs_vnop_fallocate(vop_fallocate_args* ap)
{
    vnode* vp = ap->vp;
    puffs_node* pn = vnode_to_pnode(vp);
    mutex_guard sized(pn->size_lock);
    const int error = allocate_like<PUFFS_VN_FALLOCATE>(vp, ap->pos, ap->len, "puffs_vnop_fallocate");
    if (error == EAGAIN)
        return EIO;
    TRY(error);
    if (ap->pos + ap->len > vp->size) {
        uvm_vnp_setsize(vp, ap->pos + ap->len);
        puffs_updatenode(pn, PUFFS_UPDATE_SIZE, uint64_t(vp->size));
    }
    return 0;
}

int puffs_vnop_fdiscard(vop_fdiscard_args* ap)
{
    return allocate_like<PUFFS_VN_FDISCARD>(ap->vp, ap->pos, ap->len, "puffs_vnop_fdiscard");
}

int puffs_vnop_spec_read(vop_read_args* ap)
{
    puffs_updatenode(vnode_to_pnode(ap->vp), PUFFS_UPDATE_ATIME, 0);
    return vop_call(spec_vnodeop_p, ap);
}

int puffs_vnop_spec_write(vop_write_args* ap)
{
    puffs_updatenode(vnode_to_pnode(ap->vp), PUFFS_UPDATE_MTIME, 0);
    return vop_call(spec_vnodeop_p, ap);
}

int puffs_vnop_fifo_read(vop_read_args* ap)
{
    puffs_updatenode(vnode_to_pnode(ap->vp), PUFFS_UPDATE_ATIME, 0);
    return vop_call(fifo_vnodeop_p, ap);
}

int puffs_vnop_fifo_write(vop_write_args* ap)
{
    puffs_updatenode(vnode_to_pnode(ap->vp), PUFFS_UPDATE_MTIME, 0);
    return vop_call(fifo_vnodeop_p, ap);
}

// Extended attributes: the whole value travels in one message, so one larger than that is refused.
template <typename T>
int extattr_transfer(vnode* vp, int attrnamespace, const char* name, uio* transfer, size_t* size,
                     kauth_cred* cred, uint16_t op, puffs_error_kind kind, const char* operation,
                     int list_flags = 0)
{
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    const size_t room = transfer ? transfer->resid : 0;
    if (room > puffs_bulk(pmp))
        return E2BIG;
    message<T> m(sizeof(T) + room);
    TRY(m.error);
    m->attrnamespace = attrnamespace;
    if constexpr (requires { m->name; })
        strlcpy(m->name, name, PUFFS_EXTATTR_NAME_ROOM - 1);
    if constexpr (requires { m->flags; })
        m->flags = uint32_t(list_flags);
    (void)name;
    (void)list_flags;
    puffs_credcvt(&m->cred, cred);
    m->size = size ? 1 : 0;
    m->resid = uint32_t(room);
    puffs_msg_setdelta(m.park, room);
    TRY(send_and_wait(pmp, m, op, pn, operation));
    if (m->resid > room) {
        puffs_senderr(pmp, kind, E2BIG, "resid grew", pn->cookie);
        return EPROTO;
    }
    if (size)
        *size = m->size;
    return transfer ? uiomove(m->data, room - m->resid, transfer) : 0;
}

int puffs_vnop_getextattr(vop_getextattr_args* ap)
{
    return extattr_transfer<puffs_vn_getextattr>(ap->vp, ap->attrnamespace, ap->name, ap->uio, ap->size,
                                                 ap->cred, PUFFS_VN_GETEXTATTR, PUFFS_ERROR_GETEXTATTR,
                                                 "puffs_vnop_getextattr");
}

int puffs_vnop_listextattr(vop_listextattr_args* ap)
{
    return extattr_transfer<puffs_vn_listextattr>(ap->vp, ap->attrnamespace, nullptr, ap->uio, ap->size,
                                                  ap->cred, PUFFS_VN_LISTEXTATTR, PUFFS_ERROR_LISTEXTATTR,
                                                  "puffs_vnop_listextattr", ap->flags);
}

int puffs_vnop_setextattr(vop_setextattr_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    const size_t length = ap->uio->resid;
    if (length > puffs_bulk(pmp))
        return E2BIG;
    message<puffs_vn_getextattr> m(sizeof(puffs_vn_getextattr) + length);
    TRY(m.error);
    m->attrnamespace = ap->attrnamespace;
    strlcpy(m->name, ap->name, PUFFS_EXTATTR_NAME_ROOM - 1);
    puffs_credcvt(&m->cred, ap->cred);
    m->resid = uint32_t(length);
    TRY(uiomove(m->data, length, ap->uio));
    TRY(send_and_wait(pmp, m, PUFFS_VN_SETEXTATTR, vnode_to_pnode(vp), "puffs_vnop_setextattr"));
    return m->resid != 0 ? EIO : 0;
}

int puffs_vnop_deleteextattr(vop_deleteextattr_args* ap)
{
    vnode* vp = ap->vp;
    message<puffs_vn_deleteextattr> m;
    TRY(m.error);
    m->attrnamespace = ap->attrnamespace;
    strlcpy(m->name, ap->name, PUFFS_EXTATTR_NAME_ROOM - 1);
    puffs_credcvt(&m->cred, ap->cred);
    return send_and_wait(pmp_of(vp), m, PUFFS_VN_DELETEEXTATTR, vnode_to_pnode(vp),
                         "puffs_vnop_deleteextattr");
}

// What the server's operation mask decides, and the answer when it does not implement an operation.
struct checked_op {
    const vop_desc* desc;
    unsigned op;
    bool succeeds_locally;
};

constexpr checked_op checked_ops[] = {
    {&vop_create_desc, PUFFS_VN_CREATE, false},
    {&vop_mknod_desc, PUFFS_VN_MKNOD, false},
    {&vop_close_desc, PUFFS_VN_CLOSE, true},
    {&vop_access_desc, PUFFS_VN_ACCESS, true},
    {&vop_getattr_desc, PUFFS_VN_GETATTR, false},
    {&vop_setattr_desc, PUFFS_VN_SETATTR, false},
    {&vop_read_desc, PUFFS_VN_READ, false},
    {&vop_getpages_desc, PUFFS_VN_READ, false},
    {&vop_write_desc, PUFFS_VN_WRITE, false},
    {&vop_ioctl_desc, PUFFS_VN_IOCTL, false},
    {&vop_fcntl_desc, PUFFS_VN_FCNTL, false},
    {&vop_seek_desc, PUFFS_VN_SEEK, true},
    {&vop_remove_desc, PUFFS_VN_REMOVE, false},
    {&vop_link_desc, PUFFS_VN_LINK, false},
    {&vop_rename_desc, PUFFS_VN_RENAME, false},
    {&vop_mkdir_desc, PUFFS_VN_MKDIR, false},
    {&vop_rmdir_desc, PUFFS_VN_RMDIR, false},
    {&vop_symlink_desc, PUFFS_VN_SYMLINK, false},
    {&vop_readdir_desc, PUFFS_VN_READDIR, false},
    {&vop_readlink_desc, PUFFS_VN_READLINK, false},
    {&vop_print_desc, PUFFS_VN_PRINT, false},
    {&vop_pathconf_desc, PUFFS_VN_PATHCONF, false},
    {&vop_getextattr_desc, PUFFS_VN_GETEXTATTR, false},
    {&vop_listextattr_desc, PUFFS_VN_LISTEXTATTR, false},
    {&vop_deleteextattr_desc, PUFFS_VN_DELETEEXTATTR, false},
    {&vop_setextattr_desc, PUFFS_VN_SETEXTATTR, false},
};

int puffs_vnop_checkop(vop_args* ap)
{
    const vop_desc* desc = ap->desc;
    const checked_op* checked = nullptr;
    for (const checked_op& entry : checked_ops)
        if (entry.desc == desc)
            checked = &entry;
    if (!checked)
        panic("puffs_checkop: unhandled vnop %u", desc->slot);
    vnode* vp = *reinterpret_cast<vnode**>(reinterpret_cast<char*>(ap) + desc->vnode_offsets[0]);
    if (puffs_implements(pmp_of(vp), checked->op))
        return (*puffs_msgop_p)[desc->slot](ap);
    return checked->succeeds_locally ? 0 : genfs_eopnotsupp(ap);
}

// The operations every kind of node shares.
constexpr vnodeops with_node_operations(vnodeops ops)
{
    ops.access = puffs_vnop_checkop;
    ops.accessx = genfs_accessx;
    ops.getattr = puffs_vnop_checkop;
    ops.setattr = puffs_vnop_checkop;
    ops.fcntl = genfs_fcntl;
    ops.inactive = puffs_vnop_inactive;
    ops.reclaim = puffs_vnop_reclaim;
    ops.lock = genfs_lock;
    ops.unlock = genfs_unlock;
    ops.islocked = genfs_islocked;
    ops.print = puffs_vnop_print;
    ops.getextattr = puffs_vnop_checkop;
    ops.setextattr = puffs_vnop_checkop;
    ops.listextattr = puffs_vnop_checkop;
    ops.deleteextattr = puffs_vnop_checkop;
    return ops;
}

constexpr vnodeops puffs_vnodeop_entries = with_node_operations({
    .fallback = vn_default_error,
    .bwrite = genfs_nullop,
    .parsepath = genfs_parsepath,
    .lookup = puffs_vnop_lookup,
    .create = puffs_vnop_checkop,
    .mknod = puffs_vnop_checkop,
    .open = puffs_vnop_open,
    .close = puffs_vnop_checkop,
    .read = puffs_vnop_checkop,
    .write = puffs_vnop_checkop,
    .fallocate = puffs_vnop_fallocate,
    .fdiscard = puffs_vnop_fdiscard,
    .poll = puffs_vnop_poll,
    .kqfilter = genfs_eopnotsupp,
    .revoke = genfs_revoke,
    .mmap = puffs_vnop_mmap,
    .fsync = puffs_vnop_fsync,
    .seek = puffs_vnop_checkop,
    .remove = puffs_vnop_checkop,
    .link = puffs_vnop_checkop,
    .rename = puffs_vnop_checkop,
    .mkdir = puffs_vnop_checkop,
    .rmdir = puffs_vnop_checkop,
    .symlink = puffs_vnop_checkop,
    .readdir = puffs_vnop_checkop,
    .readlink = puffs_vnop_checkop,
    .abortop = puffs_vnop_abortop,
    .bmap = puffs_vnop_bmap,
    .strategy = puffs_vnop_strategy,
    .pathconf = puffs_vnop_checkop,
    .advlock = puffs_vnop_advlock,
    .getpages = puffs_vnop_checkop,
    .putpages = genfs_putpages,
});

constexpr vnodeops puffs_specop_entries = [] {
    vnodeops ops = with_node_operations(spec_vnodeop_entries);
    ops.bwrite = vn_bwrite;
    ops.read = puffs_vnop_spec_read;
    ops.write = puffs_vnop_spec_write;
    return ops;
}();

constexpr vnodeops puffs_fifoop_entries = [] {
    vnodeops ops = with_node_operations({.fallback = vn_fifo_bypass});
    ops.bwrite = vn_bwrite;
    ops.parsepath = genfs_badop;
    ops.getpages = genfs_badop;
    ops.read = puffs_vnop_fifo_read;
    ops.write = puffs_vnop_fifo_write;
    return ops;
}();

constexpr vnodeops puffs_msgop_entries = {
    .fallback = vn_default_error,
    .parsepath = genfs_parsepath,
    .create = puffs_vnop_create,
    .mknod = puffs_vnop_mknod,
    .open = puffs_vnop_open,
    .close = puffs_vnop_close,
    .access = puffs_vnop_access,
    .accessx = genfs_accessx,
    .getattr = puffs_vnop_getattr,
    .setattr = puffs_vnop_setattr,
    .read = puffs_vnop_read,
    .write = puffs_vnop_write,
    .seek = puffs_vnop_seek,
    .remove = puffs_vnop_remove,
    .link = puffs_vnop_link,
    .rename = puffs_vnop_rename,
    .mkdir = puffs_vnop_mkdir,
    .rmdir = puffs_vnop_rmdir,
    .symlink = puffs_vnop_symlink,
    .readdir = puffs_vnop_readdir,
    .readlink = puffs_vnop_readlink,
    .print = puffs_vnop_print,
    .islocked = genfs_islocked,
    .pathconf = puffs_vnop_pathconf,
    .getpages = puffs_vnop_getpages,
    .getextattr = puffs_vnop_getextattr,
    .listextattr = puffs_vnop_listextattr,
    .deleteextattr = puffs_vnop_deleteextattr,
    .setextattr = puffs_vnop_setextattr,
};

constexpr opv_desc puffs_vnodeop_opv_desc = {&puffs_vnodeop_p, &puffs_vnodeop_entries};
constexpr opv_desc puffs_specop_opv_desc = {&puffs_specop_p, &puffs_specop_entries};
constexpr opv_desc puffs_fifoop_opv_desc = {&puffs_fifoop_p, &puffs_fifoop_entries};
constexpr opv_desc puffs_msgop_opv_desc = {&puffs_msgop_p, &puffs_msgop_entries};

} // namespace

const opv_desc* const puffs_vnodeopv_descs[] = {&puffs_vnodeop_opv_desc, &puffs_specop_opv_desc,
                                                &puffs_fifoop_opv_desc, &puffs_msgop_opv_desc, nullptr};
