// The vnode operations of the user-space file system: each becomes a request to the server, and the reply is
// applied to the vnode and the node's caches. Operations the server does not answer are decided here.
#include "abi/dirent.h"
#include "abi/poll.h"
#include "fs/puffs/request.h"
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

// Turns vnode calls on a puffs mount into messages to a user-space server and applies the replies
// to vnodes, attributes and the name cache. Calls on ordinary nodes mostly enter through
// puffs_vnop_checkop, which consults the server's operation mask and then dispatches through the
// table behind puffs_msgop_p. Device and fifo nodes have tables of their own that share the node
// operations and leave the data transfer to specfs and fifofs. Counts that come back from the
// server are checked against the room that was offered before data is copied by them. A node's
// size lock is held around attribute changes, and tick values in the node decide how long names
// and attributes count.
vnodeop_p puffs_vnodeop_p, puffs_specop_p, puffs_fifoop_p, puffs_msgop_p;

using namespace puffs_request;

namespace {

// Undoes at the server a node the kernel cannot take.
void abort_new_node(puffs_mount* pmp, puffs_node* dpn, lookup_component* cnp, uint32_t cookie, uint16_t made)
{
    // Only a creation left a name behind at the server. Lookup passes PUFFS_VN_LOOKUP, which skips
    // this part and goes straight to inactive and reclaim, so a file that was merely found is not
    // deleted.
    if (made == PUFFS_VN_MKDIR || made == PUFFS_VN_CREATE || made == PUFFS_VN_MKNOD ||
        made == PUFFS_VN_SYMLINK) {
        message<puffs_vn_remove> m;
        if (m.error == 0) {
            puffs_makecn(&m->cn, &m->cn_cred, cnp, puffs_flag(pmp, PUFFS_MOUNT_FULL_PATH));
            m->target_cookie = cookie;
            const bool directory = made == PUFFS_VN_MKDIR;
            // The message is addressed to the directory and the new node travels as the target. A
            // directory has to go through rmdir, the other kinds through remove.
            puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, directory ? PUFFS_VN_RMDIR : PUFFS_VN_REMOVE,
                              dpn->cookie);
            // Waiting keeps the removal ahead of the inactive and reclaim messages below. The
            // result is dropped because the caller returns the error that led here.
            puffs_msg_enqueue(pmp, m.park);
            (void)puffs_check_result(pmp, puffs_msg_wait(pmp, m.park), directory ? "callrmdir" : "callremove",
                                     cookie);
        }
    }
    // The same test as in puffs_vnop_inactive, except that inactive on demand is never sent: there
    // is no puffs_node here whose PNODE_DO_INACTIVE could have asked for it.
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
            // The one reply that announced this cookie. No puffs_node exists to have counted it,
            // so the number is given directly, where puffs_vnop_reclaim sends pn->lookups.
            m->nlookup = 1;
            puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, PUFFS_VN_RECLAIM, cookie);
            puffs_msg_setfaf(m.park);
            puffs_msg_enqueue(pmp, m.park);
        }
    }
}

// Tries the answers from cheapest to dearest: the directory itself, the kept parent, the name
// cache, then the server. On success *vpp carries a reference for the caller. A missing last
// component of a create or rename gives EJUSTRETURN, which tells the caller that the name is free
// to be made. The directory's lock is held again on return, even where it was dropped on the way.
int puffs_vnop_lookup(vop_lookup_args* ap)
{
    vnode* dvp = ap->dvp;
    lookup_component* cnp = ap->cnp;
    puffs_mount* pmp = pmp_of(dvp);
    puffs_node* dpn = vnode_to_pnode(dvp);
    const bool last = cnp->flags & NF_LASTCOMP;
    *ap->vpp = nullptr;
    // Create is not refused yet, since the name may turn out to exist and then nothing has to be
    // made. Its EROFS waits until the server has answered ENOENT.
    if (last && read_only(dvp) && (cnp->nameiop == NAMEI_DELETE || cnp->nameiop == NAMEI_RENAME))
        return EROFS;
    if (cnp->namelen == 1 && cnp->name[0] == '.') {
        if (last && cnp->nameiop == NAMEI_RENAME)
            return EISDIR;
        // The result is the directory itself, so it needs a second reference that the caller can
        // drop apart from the one on dvp.
        vref(dvp);
        *ap->vpp = dvp;
        return 0;
    }
    const bool dotdot = cnp->flags & NF_DOTDOT;
    // The node owns a reference to its parent, so the pointer stays good while it is set; the
    // caller gets another one.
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
        // A true result with a null vnode is a negative entry: the name is known not to exist.
        const bool known =
            cache_lookup(dvp, cnp->name, cnp->namelen, cnp->nameiop, cnp->flags, &is_whiteout, &cached);
        if (is_whiteout)
            cnp->flags |= NF_WHITEOUTENTRY;
        // Without the server's times a hit is final in both directions, so a null vnode becomes
        // ENOENT with no message sent.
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
            // The time has run out, so the vnode's names are dropped and the server is asked
            // again. The reference from the cache moves into candidate, where it stays until
            // return, so that the comparison after puffs_getvnode can tell whether the same node
            // came back.
            cache_purge(cached);
            candidate.reset(cached);
        }
    }

    message<puffs_vn_lookup> m;
    TRY(m.error);
    puffs_makecn(&m->cn, &m->cn_cred, cnp, puffs_flag(pmp, PUFFS_MOUNT_FULL_PATH));
    // Locks are taken from parent to child. Waiting for the parent while holding the child could
    // deadlock against a thread on its way down, so the lock is given up for "..".
    if (dotdot)
        VOP_UNLOCK(dvp);
    int error = send_and_wait(pmp, m, PUFFS_VN_LOOKUP, dpn, "puffs_vnop_lookup");
    // Retaken before the error is looked at, so that each return below leaves dvp locked as the
    // caller expects.
    if (dotdot)
        vn_lock(dvp, VL_EXCLUSIVE | VL_RETRY);

    // Only create needs the read-only test here, because a rename in a read-only directory was
    // already refused at the top.
    if (error == ENOENT) {
        if (last && (cnp->nameiop == NAMEI_CREATE || cnp->nameiop == NAMEI_RENAME))
            return read_only(dvp) && cnp->nameiop == NAMEI_CREATE ? EROFS : EJUSTRETURN;
        // With the server's times a negative entry would be ignored by the test above, so none is
        // entered. Names about to be created have returned already and leave no negative entry
        // either.
        if (name_cache && !ttl)
            cache_enter(dvp, nullptr, cnp->name, cnp->namelen, cnp->flags);
        return ENOENT;
    }
    TRY(error);
    // "." was answered without the server, so a reply naming the directory itself breaks the
    // protocol. Taking it would make the directory its own child.
    if (m->new_cookie == dpn->cookie) {
        puffs_senderr(pmp, PUFFS_ERROR_LOOKUP, EINVAL, "lookup produced parent cookie", m->new_cookie);
        return EPROTO;
    }
    vnode* vp;
    error =
        puffs_getvnode(dvp->mount, m->new_cookie, vtype(m->vtype), uint64_t(m->size), dev_t(m->rdev), &vp);
    if (error) {
        // The server has counted this lookup, but no vnode will ever send the matching reclaim, so
        // it is sent from here.
        abort_new_node(pmp, dpn, cnp, m->new_cookie, PUFFS_VN_LOOKUP);
        return error;
    }
    // The expired name led to the same node again, so the node gets a grace time that
    // keep_until_names_expire also waits for. The sum is unsigned so that a wrapping tick counter
    // stays defined: ticks of 2147483000 plus a span of 1000 give -2147483296, which tick
    // comparisons by difference still read as later.
    if (vp == candidate.get())
        vnode_to_pnode(vp)->name_grace =
            int(unsigned(getticks()) + unsigned(10 * puffs_sopreq_expire_timeout));
    // The reply's attributes and both lifetimes are applied before the name is entered below,
    // since a later hit on that name is judged by the node's name_expiry.
    if (ttl)
        puffs_update_va(vp, nullptr, m->va, &m->va_ttl, &m->cn_ttl, SETATTR_CHSIZE);
    if (name_cache)
        cache_enter(dvp, vp, cnp->name, cnp->namelen, cnp->flags);
    // The server may lift the demand that the name be a directory. Only the clearing is carried
    // back; a flag it sets in its copy has no effect.
    if (!(m->cn.flags & NF_MUSTBEDIR))
        cnp->flags &= ~NF_MUSTBEDIR;
    if (m->cn.consumed)
        printf("puffs: warning: ignoring cn_consume of %zu chars\n", size_t(m->cn.consumed));
    puffs_node* pn = vnode_to_pnode(vp);
    // Counts replies that named this cookie, for the nlookup that reclaim sends. Answers from the
    // cache return earlier and are not counted, because the server never saw them.
    pn->lookups++;
    // The new parent is referenced before it is stored, and the old one released only after it is
    // replaced, so pn->parent never points at a vnode without a reference.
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
    // A failure up to this point leaves nothing to undo, as the server reported that it made no
    // node.
    TRY(send_and_wait(pmp, m, op, dpn, name));
    // From here on the node exists at the server. If the kernel cannot make its side,
    // abort_new_node takes it back, choosing rmdir or remove by the operation that made it.
    if (const int error = puffs_newnode(dvp->mount, dvp, vpp, m->new_cookie, cnp, type, rdev)) {
        abort_new_node(pmp, dpn, cnp, m->new_cookie, op);
        return error;
    }
    puffs_node* pn = vnode_to_pnode(*vpp);
    if (puffs_flag(pmp, PUFFS_MOUNT_TTL_CACHE))
        puffs_update_va(*vpp, nullptr, m->va, &m->va_ttl, &m->cn_ttl, SETATTR_CHSIZE);
    // The creation reply handed out the cookie just as a lookup reply does, so it counts as one in
    // the total sent at reclaim.
    pn->lookups++;
    // The node is new, so there is no older parent to release as in lookup.
    if (puffs_flag(pmp, PUFFS_MOUNT_PARENT_CACHE)) {
        vref(dvp);
        pn->parent = dvp;
    }
    return 0;
}

// One message layout serves create, mknod and mkdir: a name, credentials and the wanted
// attributes. The type is a parameter because mkdir fixes it to VDIR while the other two take it
// from the attributes.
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

// Has a message of its own because the link's target travels with the name. After that it joins
// the common path in finish_creation, with VLNK as the fixed type and no device number.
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

// Lets the server refuse an open or ask for direct I/O. A server that does not implement open
// accepts each one that passes the write test.
int puffs_vnop_open(vop_open_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    const int mode = ap->mode;
    const bool all = puffs_flag(pmp, PUFFS_MOUNT_ALL_OPERATIONS);
    // Must come before the test for the open operation, or a server with neither open nor write
    // would let a file be opened for writing and fail only at the first write.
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
            // The cached pages are flushed before the direct flags are set, so that later
            // transfers that bypass the cache do not miss data still waiting in it. If the flush
            // fails, the open fails and the flags stay as they were.
            mutex_guard held(pn->size_lock);
            TRY(flushvncache(vp, 0, 0, true));
        }
        // Each direction is switched on its own: an open for reading only leaves writes on the
        // cached path. The flags belong to the node, not to this open, and last until
        // puffs_vnop_inactive clears them.
        if (mode & FREAD)
            pn->flags |= PNODE_RDIRECT;
        if (mode & FWRITE)
            pn->flags |= PNODE_WDIRECT;
    }
    return 0;
}

// Tells the server without waiting for it. Close returns 0 even when no message could be had, as
// the caller is done with the file either way.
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
    // Devices, fifos and sockets are left out because writing to them does not write to this file
    // system. For the listed types a server without a write operation counts as read-only.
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

// Answers from the kept attributes while they are fresh and otherwise asks the server. The size
// lock is taken first because applying a reply may change the vnode's size, and the hold keeps the
// puffs_node through the wait.
int puffs_vnop_getattr(vop_getattr_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    mutex_guard sized(pn->size_lock);
    node_hold hold(pn);
    const bool ttl = puffs_flag(pmp, PUFFS_MOUNT_TTL_CACHE);
    if (ttl && pn->cached_attributes && !puffs_tick_passed(pn->attr_expiry)) {
        // Flags of 0 and no lifetimes: this only fills the caller's attributes, without resizing
        // the vnode or making the kept copy look younger.
        puffs_update_va(vp, ap->vap, *pn->cached_attributes, nullptr, nullptr, 0);
        return 0;
    }
    message<puffs_vn_getattr> m;
    TRY(m.error);
    // The request carries attributes that are all marked unset, so a field the server leaves alone
    // comes back as VNOVAL rather than as a plausible zero.
    vattr unset;
    vattr_null(&unset);
    puffs_from_vattr(&m->va, unset);
    puffs_credcvt(&m->cred, ap->cred);
    TRY(send_and_wait(pmp, m, PUFFS_VN_GETATTR, pn, "puffs_vnop_getattr"));
    // The attribute lifetime is passed on only on mounts that use the server's times; elsewhere
    // the reply is applied without one.
    puffs_update_va(vp, ap->vap, m->va, ttl ? &m->va_ttl : nullptr, nullptr, SETATTR_CHSIZE);
    return 0;
}

} // namespace

// The changes go to the server, with what was kept here; the size lock is held.
int send_setattr(vnode* vp, const vattr* given, kauth_cred* cred, int flags)
{
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    vattr va = *given;
    // VNOVAL marks a field that is not being set, so only real changes are refused. A size counts
    // for regular files alone: opening a device with truncation on a read-only mount still works.
    if (read_only(vp) &&
        (va.uid != VNOVAL || va.gid != VNOVAL || va.atime.tv_sec != VNOVAL || va.mtime.tv_sec != VNOVAL ||
         va.mode != VNOVAL || (vp->type == VREG && va.size != VNOVAL)))
        return EROFS;
    // Changes kept in the node ride along in the fields the caller left unset, and a value the
    // caller gave wins. A chmod with a kept mtime, for instance, sends both in one message. The
    // flags are then cleared because the message now carries what they stood for.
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
    // No reply will come back to refresh the attributes. On mounts with the server's times
    // attr_expiry stays at now, so a later getattr asks the server.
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
        // Only a shrink that ends inside a page needs zeros. A cut at a page boundary leaves no
        // partly used page behind.
        if ((flags & SETATTR_CHSIZE) && vp->type == VREG && !puffs_flag(pmp, PUFFS_MOUNT_NO_PAGE_CACHE) &&
            size < old_size && size % PAGE_SIZE) {
            // A later extension must read zeros where the file was cut, not what the cached page still holds.
            const off_t end = min<off_t>(old_size, round_page(size));
            // With 4096-byte pages, cutting 9000 bytes to 5000 clears from 5000 to 8192, the end
            // of the page that is kept, which is 3192 bytes. If the old size was 6000, the minimum
            // stops the range there and 1000 bytes are cleared.
            ubc_zerorange(&vp->uobj, size, size_t(end - size), vp->vflag & VF_MAPPED ? UBC_UNMAP : 0);
        }
        // The size the server has been told is recorded whatever the flags. The vnode's own size
        // moves only with SETATTR_CHSIZE, and after the zeroing above, which works on the page
        // that holds the new end.
        pn->server_size = va.size;
        if (flags & SETATTR_CHSIZE)
            uvm_vnp_setsize(vp, size);
        puffs_updatenode(pn, PUFFS_UPDATE_CTIME | PUFFS_UPDATE_MTIME, 0);
    }
    return 0;
}

namespace {

// Takes the size lock that send_setattr expects its caller to hold.
int puffs_vnop_setattr(vop_setattr_args* ap)
{
    puffs_node* pn = vnode_to_pnode(ap->vp);
    mutex_guard sized(pn->size_lock);
    return send_setattr(ap->vp, ap->vap, ap->cred, SETATTR_CHSIZE);
}

int puffs_vnop_seek(vop_seek_args* ap)
{
    vnode* vp = ap->vp;
    message<puffs_vn_seek> m;
    TRY(m.error);
    // Both offsets go to the server, which may refuse the move; nothing kept in the node changes.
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
        // This call owns the target, which arrives locked and referenced, so even the early way
        // out has to give it back. The directory stays with the caller.
        vput(vp);
        return m.error;
    }
    puffs_makecn(&m->cn, &m->cn_cred, ap->cnp, puffs_flag(pmp, PUFFS_MOUNT_FULL_PATH));
    m->target_cookie = pn->cookie;
    vref(dvp);
    // The holds last until return, past the vrele calls at the end, so both puffs_nodes remain
    // usable while the server works and while the vnodes are let go.
    node_hold hold_dir(dpn), hold_target(pn);
    // When both are the same vnode, unlocking it would drop the lock on the directory that the
    // caller still relies on.
    if (vp != dvp)
        VOP_UNLOCK(vp);
    puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, op, dpn->cookie);
    puffs_msg_enqueue(pmp, m.park);
    // rmdir is checked like the rest: a server's -1 to -5 must not reach the system call as its own codes.
    const int error = puffs_check_result(pmp, puffs_msg_wait2(pmp, m.park, dpn, pn), name, dpn->cookie);
    puffs_updatenode(dpn, PUFFS_UPDATE_CTIME | PUFFS_UPDATE_MTIME, 0);
    // After a failure the name still exists, so its cache entries remain right and are kept.
    if (error == 0 && !puffs_flag(pmp, PUFFS_MOUNT_NO_NAME_CACHE))
        cache_purge(vp);
    // Drops the extra reference taken above. The next line drops the target's own, without an
    // unlock because the lock was given up before the message went out.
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
    // A link request needs the same fields as a removal, a name and the cookie of an existing
    // node, so it uses the same layout.
    message<puffs_vn_remove> m;
    TRY(m.error);
    puffs_makecn(&m->cn, &m->cn_cred, ap->cnp, puffs_flag(pmp, PUFFS_MOUNT_FULL_PATH));
    m->target_cookie = pn->cookie;
    TRY(send_and_wait(pmp, m, PUFFS_VN_LINK, dpn, "puffs_vnop_link", pn));
    // The target changes only in its link count, which is a ctime matter. The directory gains an
    // entry and so changes its contents as well.
    puffs_updatenode(pn, PUFFS_UPDATE_CTIME, 0);
    puffs_updatenode(dpn, PUFFS_UPDATE_CTIME | PUFFS_UPDATE_MTIME, 0);
    return 0;
}

int puffs_vnop_rename(vop_rename_args* ap)
{
    vnode *fdvp = ap->fdvp, *fvp = ap->fvp, *tdvp = ap->tdvp, *tvp = ap->tvp;
    // A rename owns all four vnodes and must give them back on each way out. The target side
    // arrives locked and is released with vput, the source side is only referenced.
    const auto release_all = [&] {
        if (tvp)
            vput(tvp);
        // When the target is its own directory, the vput above has already dropped the one lock,
        // so only the second reference is left to release.
        if (tdvp == tvp)
            vrele(tdvp);
        else
            vput(tdvp);
        vrele(fdvp);
        vrele(fvp);
    };
    // Cookies mean something only within one mount, so a rename across mounts is refused before a
    // message is built.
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
        // A cookie of 0 tells the server that there is no existing target to replace.
        m->target_cookie = tvp ? vnode_to_pnode(tvp)->cookie : 0;
        m->target_directory = vnode_to_pnode(tdvp)->cookie;
        error = send_and_wait(pmp, m, PUFFS_VN_RENAME, vnode_to_pnode(fdvp), "puffs_vnop_rename");
    }
    if (!error) {
        puffs_node* fpn = vnode_to_pnode(fvp);
        puffs_updatenode(fpn, PUFFS_UPDATE_CTIME, 0);
        puffs_updatenode(vnode_to_pnode(fdvp), PUFFS_UPDATE_CTIME | PUFFS_UPDATE_MTIME, 0);
        // Within one directory the times were already updated by the line above.
        if (tdvp != fdvp)
            puffs_updatenode(vnode_to_pnode(tdvp), PUFFS_UPDATE_CTIME | PUFFS_UPDATE_MTIME, 0);
        if (!puffs_flag(pmp, PUFFS_MOUNT_NO_NAME_CACHE)) {
            // The old name of the moved node and the name of the replaced node are both stale now.
            // A target that did not exist has nothing to purge.
            cache_purge(fvp);
            if (tvp)
                cache_purge(tvp);
        }
        // A move to another directory changes what ".." means, so the kept parent follows. The new
        // reference is taken before the old one is dropped.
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
        // A tail shorter than the fixed part of a record is refused before it is read. The loop
        // condition keeps at below length, so the subtraction cannot wrap.
        if (length - at < header)
            return false;
        // Only the fixed fields are copied to a local record, so they can be read whatever the
        // alignment of the buffer.
        memcpy(&entry, entries + at, header);
        // The minimum is the header, a one-character name and its NUL. It also makes sure the loop
        // moves forward, as a length of 0 would repeat the same record for ever. The upper bound
        // keeps the next step within the buffer.
        if (entry.d_reclen % 8 != 0 || entry.d_reclen < header + 2 || entry.d_reclen > length - at)
            return false;
        // The name and its NUL must lie inside the record: a name of 3 characters needs at least
        // header + 4 bytes.
        if (entry.d_namlen == 0 || entry.d_namlen > 255 || header + entry.d_namlen + 1 > entry.d_reclen)
            return false;
        // A NUL within the name would make it shorter for a reader of strings than for one that
        // goes by d_namlen.
        if (memchr(entries + at + header, '\0', entry.d_namlen))
            return false;
        at += entry.d_reclen;
    }
    return true;
}

// The reply area holds the cookies first and the entries after them, both in one message. The
// server's counts and records are checked before the caller's buffer is touched.
int puffs_vnop_readdir(vop_readdir_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    uio* transfer = ap->uio;
    const bool cookies = ap->cookies != nullptr;
    // Directory cookies are given out only on mounts whose server has file handles, shown by a
    // handle size other than 0.
    if (cookies && pmp->args.handle_size == 0)
        return EOPNOTSUPP;
    // With cookies, half the room goes to entries and a quarter to offsets. A room of 4096 gives
    // 128 cookies of 8 bytes, which is 1024, and 2048 for entries, so data is 3072. Without
    // cookies the entries get all of it.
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
    // The remaining room can only shrink. A larger value would make the length computed below wrap
    // to a huge number.
    if (m->resid > resid) {
        puffs_senderr(pmp, PUFFS_ERROR_READDIR, E2BIG, "resid grew", pn->cookie);
        return EPROTO;
    }
    // More cookies than were asked for would make the copy at the end run past their area and into
    // the entries.
    if (m->ncookies > ncookies) {
        puffs_senderr(pmp, PUFFS_ERROR_READDIR, E2BIG, "too many cookies", pn->cookie);
        return EPROTO;
    }
    // Untouched room means that no entries came back, which is the end of the directory even if
    // the server did not set its flag.
    if (m->eofflag || m->resid == resid)
        *ap->eofflag = 1;
    if (m->resid == resid)
        return 0;
    const uint8_t* entries = m->data + cookie_bytes;
    // What was offered less what is left: 2048 offered with 1500 left means 548 bytes of entries.
    const size_t length = resid - m->resid;
    if (!entries_sound(entries, length)) {
        puffs_senderr(pmp, PUFFS_ERROR_READDIR, EPROTO, "bad dirent", pn->cookie);
        return EPROTO;
    }
    // Entries without cookies leave the caller no place to go on from: its own guess from the records'
    // lengths need not be the server's offsets.
    if (cookies && m->ncookies == 0) {
        puffs_senderr(pmp, PUFFS_ERROR_READDIR, EPROTO, "no cookies", pn->cookie);
        return EPROTO;
    }
    TRY(uiomove(const_cast<uint8_t*>(entries), length, transfer));
    if (cookies) {
        // Callers free the array with kern_free, as every file system's.
        *ap->ncookies = int(m->ncookies);
        *ap->cookies = static_cast<off_t*>(kern_malloc(m->ncookies * sizeof(off_t), M_WAITOK));
        // The cookies lie at the front of the data, so they are copied from there and not from
        // behind the entries.
        memcpy(*ap->cookies, m->data, m->ncookies * sizeof(off_t));
    }
    // uiomove has advanced the offset by the bytes copied, but a directory position is whatever
    // the server says, so its value replaces that. This must stay after the copy.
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
    // The field goes out as the room for the link and comes back as its length.
    m->linklen = sizeof m->link;
    TRY(send_and_wait(pmp, m, PUFFS_VN_READLINK, pn, "puffs_vnop_readlink"));
    // Checked before the copy, which would otherwise read beyond m->link. A length that fills the
    // room exactly is fine, as the copy goes by length and needs no NUL.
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
    // The server is only informed: no reply is awaited and a message that cannot be had is
    // skipped. genfs_abortop does the kernel's part in each case.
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
    // Both times have to be over. The grace time covers a node that a lookup has just found again
    // after its name expired.
    if (puffs_tick_passed(pn->name_expiry) && puffs_tick_passed(pn->name_grace)) {
        pn->flags |= PNODE_DYING;
        *recycle = true;
        return;
    }
    // May not sleep for memory. Without a request the node is simply kept, with no timed release.
    auto* request = kmem_new<puffs_sopreq>(KM_NOSLEEP);
    if (!request)
        return;
    request->type = sopreq_type::node_release;
    // The request names the node by its cookie and holds no pointer, so it takes no reference that
    // would keep the node alive.
    memcpy(request->frame, &pn->cookie, sizeof pn->cookie);
    // Picks the later time by the sign of the difference, which holds across a wrap of the tick
    // counter. A grace of -2147483296 against an expiry of 2147483000 differs by 1000 in unsigned
    // arithmetic, so the grace is later although it is the smaller number.
    request->due =
        int(unsigned(pn->name_grace) - unsigned(pn->name_expiry)) > 0 ? pn->name_grace : pn->name_expiry;
    mutex_guard held(pmp->sop_lock);
    // Tested under the lock that guards the queue. With no thread left nobody would take the
    // request out again, so it is freed and the node is kept as it is.
    if (pmp->sop_threads == 0) {
        kmem_delete(request);
        return;
    }
    pmp->node_queue.push_back(request);
    // Marks that a release is queued, so that puffs_vnop_inactive does not queue a second one the
    // next time the node falls idle.
    pn->flags |= PNODE_SOP_RELEASE;
}

// Runs when the last user of the vnode is gone and decides through *recycle whether the node goes
// at once or stays cached. Failures on the way to the server are ignored, as there is no caller
// who could act on them.
int puffs_vnop_inactive(vop_inactive_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    *ap->recycle = false;
    if (vp->type == VNON)
        return 0;
    mutex_guard sized(pn->size_lock);
    // A mount with inactive on demand is spared the round trip unless PNODE_DO_INACTIVE was set on
    // this node. A mount that sends all operations sends this one too.
    const bool send = puffs_flag(pmp, PUFFS_MOUNT_ALL_OPERATIONS) ||
                      (pmp->args.operations[PUFFS_VN_INACTIVE] &&
                       (!puffs_flag(pmp, PUFFS_MOUNT_INACTIVE_ON_DEMAND) || (pn->flags & PNODE_DO_INACTIVE)));
    // The cached data is flushed first, so that the server has it before it hears that the node is
    // idle.
    if (send) {
        (void)flushvncache(vp, 0, 0, false);
        message<puffs_header> m;
        if (m.error == 0) {
            puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, PUFFS_VN_INACTIVE, pn->cookie);
            puffs_msg_enqueue(pmp, m.park);
            (void)puffs_msg_wait2(pmp, m.park, pn, nullptr);
        }
    }
    // Read after the exchange with the server, so that a flag set during it still counts.
    if (pn->flags & PNODE_NO_REF) {
        pn->flags |= PNODE_DYING;
        *ap->recycle = true;
    }
    // Only for nodes that are staying, that are not the root, and that have no release queued yet.
    if (puffs_flag(pmp, PUFFS_MOUNT_TTL_CACHE) && !(vp->vflag & VF_ROOT) && !*ap->recycle &&
        !(pn->flags & PNODE_SOP_RELEASE))
        keep_until_names_expire(pmp, pn, ap->recycle);
    // The request for inactive has been met, and direct I/O ends with the opens that asked for it;
    // the next open decides anew.
    pn->flags &= ~(PNODE_DO_INACTIVE | PNODE_RDIRECT | PNODE_WDIRECT);
    return 0;
}

// Takes the kernel's side of the node apart. The vnode arrives locked and is unlocked first. The
// server is told without waiting, and the node itself goes last.
int puffs_vnop_reclaim(vop_reclaim_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    puffs_node* pn = vnode_to_pnode(vp);
    VOP_UNLOCK(vp);
    const bool root = vp->vflag & VF_ROOT;
    // The mount's pointer to the root is cleared under the mount's lock, so that no one who takes
    // that lock finds a vnode that is going away.
    if (root) {
        mutex_guard held(pmp->lock);
        pmp->root = nullptr;
    }
    if (!puffs_flag(pmp, PUFFS_MOUNT_NO_NAME_CACHE))
        cache_purge(vp);
    // The root never came from a lookup, and a vnode of type VNON has nothing at the server, so
    // neither is reported.
    if (vp->type != VNON && !root && puffs_implements(pmp, PUFFS_VN_RECLAIM)) {
        message<puffs_vn_reclaim> m;
        if (m.error == 0) {
            // The number of replies that handed out this cookie. A server with its own count can
            // tell from it that a newer lookup reply is still on its way.
            m->nlookup = uint32_t(pn->lookups);
            puffs_msg_setinfo(m.park, PUFFS_CLASS_VNODE, PUFFS_VN_RECLAIM, pn->cookie);
            puffs_msg_setfaf(m.park);
            puffs_msg_enqueue(pmp, m.park);
        }
    }
    if (vnode* parent = std::exchange(pn->parent, nullptr))
        vrele(parent);
    lf_purge(&pn->locks);
    // Comes last because the lines above still use pn; neither pn nor vp may be touched
    // afterwards.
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
    // The server may print its own line about the node. Waiting for it keeps that line next to the
    // one above, and the answer itself does not matter.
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
    // Without the server's help the locks are kept in the kernel, in the node's own list, which
    // reclaim purges. The size is needed for ranges given relative to the end of the file.
    if (!puffs_implements(pmp, PUFFS_VN_ADVLOCK))
        return lf_advlock(ap, &pn->locks, vp->size);
    message<puffs_vn_advlock> m;
    TRY(m.error);
    memcpy(&m->lock, ap->fl, sizeof m->lock);
    m->id = uint32_t(reinterpret_cast<uintptr_t>(ap->id));
    m->op = ap->op;
    m->flags = ap->flags;
    TRY(send_and_wait(pmp, m, PUFFS_VN_ADVLOCK, pn, "puffs_vnop_advlock"));
    // A query's answer is the lock in the way, or the request with no lock type.
    if (ap->op == F_GETLK)
        *ap->fl = m->lock;
    return 0;
}

int puffs_vnop_mmap(vop_mmap_args* ap)
{
    vnode* vp = ap->vp;
    puffs_mount* pmp = pmp_of(vp);
    // A mapping lives on cached pages, so a mount without a page cache cannot offer one. This
    // comes first because the server's consent would not change it.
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

// Runs when the answer to a poll request arrives, not in the thread that polled. It records the
// events, wakes the waiters and drops the node reference that puffs_vnop_poll took for it.
void puffs_parkdone_poll(puffs_mount* pmp, puffs_header* reply, void* argument)
{
    auto* pn = static_cast<puffs_node*>(argument);
    const auto* poll = reinterpret_cast<const puffs_vn_poll*>(reply);
    int result = reply->result;
    // The result is the server's own number, so one outside the range of error codes is reported
    // and replaced before it is used.
    if (result < 0 || result > PUFFS_RESULT_MAX) {
        puffs_senderr_later(pmp, PUFFS_ERROR_RESULT, result, "puffs_parkdone_poll", pn->cookie);
        result = EPROTO;
    }
    const uint16_t ready = result ? uint16_t(POLLERR) : uint16_t(poll->events);
    {
        // The events are stored before the wakeup below, because a woken poller calls
        // puffs_vnop_poll again and looks for them here.
        mutex_guard held(pn->lock);
        pn->ready_events |= ready;
    }
    selnotify(&pn->sel, ready, 0);
    // Must be the last use of pn, as this may be the last reference.
    puffs_releasenode(pn);
}

// Never waits for the server. It returns events that an earlier answer left behind, or sends a
// request, registers the thread and returns 0; puffs_parkdone_poll completes the work.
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
            // Events are handed out once. With POLLIN and POLLOUT ready and only POLLIN asked for,
            // POLLIN is returned and POLLOUT stays for a later call.
            pn->ready_events &= uint16_t(~ready);
            return ready;
        }
        // This reference belongs to puffs_parkdone_poll, since the reply can arrive long after
        // this call has returned.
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
    // The thread is registered before the request goes out. In the other order a quick reply could
    // notify before anyone was recorded, and the wakeup would be lost.
    selrecord(curlwp, &pn->sel);
    puffs_msg_enqueue(pmp, m.park);
    // With the error flag set the reference meant for the callback is given back here.
    if (m.park->flags & PARK_HAS_ERROR)
        puffs_releasenode(pn);
    return 0;
}

// The node's times are kept here while the transfer itself belongs to specfs. The write and fifo
// versions below follow the same pattern, with mtime for a write and fifofs for fifos.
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
    // No uio means that the caller asks only for the size, so no room for data is added to the
    // message.
    const size_t room = transfer ? transfer->resid : 0;
    if (room > puffs_bulk(pmp))
        return E2BIG;
    message<T> m(sizeof(T) + room);
    TRY(m.error);
    m->attrnamespace = attrnamespace;
    // The checks at compile time let one body serve both messages, each filling just the fields
    // its type has. The list call passes a null name, which must not reach strlcpy.
    if constexpr (requires { m->name; })
        strlcpy(m->name, name, PUFFS_EXTATTR_NAME_ROOM - 1);
    if constexpr (requires { m->flags; })
        m->flags = uint32_t(list_flags);
    (void)name;
    (void)list_flags;
    puffs_credcvt(&m->cred, cred);
    // On the way out the field only says whether the size is wanted; in the reply it holds the
    // size.
    m->size = size ? 1 : 0;
    m->resid = uint32_t(room);
    puffs_msg_setdelta(m.park, room);
    TRY(send_and_wait(pmp, m, op, pn, operation));
    // A larger remainder than was offered would make the length of the copy below wrap.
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
    // The value is copied in before the message is sent. A fault in the caller's buffer therefore
    // ends the call with the server never having heard of it.
    TRY(uiomove(m->data, length, ap->uio));
    TRY(send_and_wait(pmp, m, PUFFS_VN_SETEXTATTR, vnode_to_pnode(vp), "puffs_vnop_setextattr"));
    // The server counts down what it has stored, so anything left means that only part of the
    // value was taken: 100 bytes sent and 20 left is an EIO.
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
    // True where doing nothing is a proper answer. A server that does not implement access, for
    // instance, permits it, while a missing mkdir has to be an error.
    bool succeeds_locally;
};

// An operation routed to puffs_vnop_checkop needs an entry here, or it panics when first called.
// Reading pages depends on the server's read operation, so getpages shares its bit.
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

// Stands in many slots at once and learns from the descriptor which operation was called. If the
// server implements it, the real handler is taken from the same slot of the puffs_msgop_p table;
// if not, the entry's flag decides between success and an unsupported error.
int puffs_vnop_checkop(vop_args* ap)
{
    const vop_desc* desc = ap->desc;
    const checked_op* checked = nullptr;
    for (const checked_op& entry : checked_ops)
        if (entry.desc == desc)
            checked = &entry;
    if (!checked)
        panic("puffs_checkop: unhandled vnop %u", desc->slot);
    // The argument structures differ from one operation to the next, so the first vnode is found
    // through the offset in the descriptor. It serves only to reach the mount and its mask.
    vnode* vp = *reinterpret_cast<vnode**>(reinterpret_cast<char*>(ap) + desc->vnode_offsets[0]);
    // A handler must therefore be listed in puffs_msgop_entries as well; without it the call ends
    // in that table's fallback.
    if (puffs_implements(pmp_of(vp), checked->op))
        return (*puffs_msgop_p)[desc->slot](ap);
    return checked->succeeds_locally ? 0 : genfs_eopnotsupp(ap);
}

// The operations every kind of node shares.
constexpr vnodeops with_node_operations(vnodeops ops)
{
    // Replaces these slots whatever the argument held in them, so a table that needs another value
    // in one of them has to set it after this call.
    ops.access = puffs_vnop_checkop;
    ops.accessx = genfs_accessx;
    ops.getattr = puffs_vnop_checkop;
    ops.setattr = puffs_vnop_checkop;
    ops.fcntl = genfs_fcntl;
    // Inactive and reclaim bypass the mask test because the kernel has its own work to do there.
    // They ask the mask themselves before they send a message.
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

// The table for ordinary nodes. Slots that name a handler directly, such as lookup, open, poll and
// advlock, have something to do even when the server lacks the operation; those set to
// puffs_vnop_checkop depend on the mask.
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

// Starts from the specfs table, so a device behaves as on any other file system, while its
// attributes, permissions and lifetime come from the server. Read and write are wrapped only to
// keep the times.
constexpr vnodeops puffs_specop_entries = [] {
    vnodeops ops = with_node_operations(spec_vnodeop_entries);
    ops.bwrite = vn_bwrite;
    ops.read = puffs_vnop_spec_read;
    ops.write = puffs_vnop_spec_write;
    return ops;
}();

// Slots not named here fall through to vn_fifo_bypass, which passes them on to fifofs. A fifo has
// no pages and no names below it, so getpages and parsepath are set to genfs_badop.
constexpr vnodeops puffs_fifoop_entries = [] {
    vnodeops ops = with_node_operations({.fallback = vn_fifo_bypass});
    ops.bwrite = vn_bwrite;
    ops.parsepath = genfs_badop;
    ops.getpages = genfs_badop;
    ops.read = puffs_vnop_fifo_read;
    ops.write = puffs_vnop_fifo_write;
    return ops;
}();

// The handlers behind puffs_vnop_checkop, found by the slot number of the operation. No slot may
// hold puffs_vnop_checkop itself, or the dispatch would call itself without end.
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

// Each descriptor ties a table to the pointer through which it is used. The kernel sets the
// pointer when it attaches the file system, and puffs_vnop_checkop depends on the last of them.
constexpr opv_desc puffs_vnodeop_opv_desc = {&puffs_vnodeop_p, &puffs_vnodeop_entries};
constexpr opv_desc puffs_specop_opv_desc = {&puffs_specop_p, &puffs_specop_entries};
constexpr opv_desc puffs_fifoop_opv_desc = {&puffs_fifoop_p, &puffs_fifoop_entries};
constexpr opv_desc puffs_msgop_opv_desc = {&puffs_msgop_p, &puffs_msgop_entries};

} // namespace

// The list handed to the kernel at attach time, ended by a null pointer. A new table takes effect
// only once its descriptor stands here.
const opv_desc* const puffs_vnodeopv_descs[] = {&puffs_vnodeop_opv_desc, &puffs_specop_opv_desc,
                                                &puffs_fifoop_opv_desc, &puffs_msgop_opv_desc, nullptr};
