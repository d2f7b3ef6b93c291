// The client's vnode operations that need no data transfer: lookup with the name cache, attributes and
// access with their caches, open and close, pathconf, and the wrappers of device and FIFO nodes.
#include "abi/fcntl.h"
#include "abi/stat.h"
#include "abi/unistd.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/vfs/advlock.h"
#include "kern/vfs/namecache.h"
#include "kern/vfs/namei.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "miscfs/fifofs/fifofs.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/specfs/specfs.h"
#include "nfs/nfs.h"
#include "nfs/nfs_call.h"
#include "uvm/pager.h"

// Answers from state kept in each nfsnode where it can, and calls the server when that state has
// expired or does not cover the question. A name passes through lookup_in_cache, then
// lookup_on_server, and nfs_lookup turns a missing last component into EJUSTRETURN or EROFS when
// it was to be created. For a call, start_call begins the arguments, call sends them, and the
// reply is parsed in wire order, because each step advances the same position. Three operation
// tables at the end pick the functions for ordinary nodes, devices and FIFOs, with one common set
// laid over each.
int nfs_inactive(vop_inactive_args* ap);
int nfs_reclaim(vop_reclaim_args* ap);

static bool is_readonly(const vnode* vp) { return vp->mount->flag & MNT_RDONLY; }

// A null vp records that the name does not exist. Two times let lookup_in_cache judge the entry
// later: the target's ctime in seconds and the directory's mtime.
void nfs_cache_enter(vnode* dvp, vnode* vp, const lookup_component* cnp)
{
    if (!(cnp->flags & NF_CACHEIT))
        return;
    if (vp)
        VTONFS(vp)->name_cache_ctime = VTONFS(vp)->attrs->ctime.tv_sec;
    nfsnode* dnp = VTONFS(dvp);
    // The mtime is taken only while the field is zero, that is, for the first entry after a purge.
    // Renewing it with each entry would make older entries look current although the directory had
    // changed since they were made.
    if (dnp->name_cache_mtime.tv_sec == 0 && dnp->name_cache_mtime.tv_nsec == 0)
        dnp->name_cache_mtime = dnp->attrs->mtime;
    cache_enter(dvp, vp, cnp->name, cnp->namelen, cnp->flags);
}

static bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A hit of the name cache, believed only while the directory and the target are as they were; 0 with
// *found set when it is, ENOENT for a believed negative entry, and -1 when the server must be asked.
static int lookup_in_cache(vnode* dvp, lookup_component* cnp, vnode** found)
{
    bool whiteout;
    vnode* vp = nullptr;
    if (!cache_lookup_raw(dvp, cnp->name, cnp->namelen, cnp->flags, &whiteout, &vp))
        return -1;
    // A cached name must not get round search permission on the directory. The error is positive,
    // so nfs_lookup returns it without asking the server.
    if (const int error = VOP_ACCESS(dvp, AM_EXEC, cnp->cred); error != 0) {
        if (vp)
            vrele(vp);
        return error;
    }
    nfsnode* dnp = VTONFS(dvp);
    vattr va;
    // One mtime vouches for all cached names of the directory, negative ones included, so a
    // mismatch drops them all and zeroes the time for the next nfs_cache_enter to set. VOP_GETATTR
    // may answer from the attribute cache, so an entry is believed only as far as those attributes
    // are.
    if (VOP_GETATTR(dvp, &va, cnp->cred) != 0 || !same_time(va.mtime, dnp->name_cache_mtime)) {
        if (vp)
            vrele(vp);
        cache_purge1(dvp, nullptr, 0, PURGE_CHILDREN);
        dnp->name_cache_mtime = {};
        return -1;
    }
    if (!vp)
        return ENOENT;

    int error;
    // For ".." the node found is the parent, and a parent is locked before its child. Waiting for
    // it with dvp held could deadlock against a lookup on its way down, so dvp is let go and
    // retaken.
    if (cnp->flags & NF_DOTDOT) {
        VOP_UNLOCK(dvp);
        error = vn_lock(vp, VL_SHARED);
        (void)vn_lock(dvp, VL_EXCLUSIVE | VL_RETRY);
    } else {
        error = vn_lock(vp, VL_SHARED);
    }
    if (error != 0) {
        vrele(vp);
        return -1;
    }
    // An unchanged directory does not prove that the target is unchanged, so its ctime is compared
    // too, in whole seconds as nfs_cache_enter stored it. On a mismatch the names leading to vp
    // are purged and the server is asked.
    if (VOP_GETATTR(vp, &va, cnp->cred) == 0 && va.ctime.tv_sec == VTONFS(vp)->name_cache_ctime) {
        nfsstats.lookupcache_hits++;
        VOP_UNLOCK(vp);
        *found = vp;
        return 0;
    }
    cache_purge1(vp, nullptr, 0, PURGE_PARENTS);
    vput(vp);
    return -1;
}

// The object's attributes and then the directory's, as a version 3 LOOKUP reply has them.
static int load_lookup_attributes(vnode* dvp, vnode* vp, nfsm_parse_position& pos, bool v3)
{
    // Version 2 sends the object's attributes alone, with no flag to say whether they are present.
    if (!v3)
        return nfsm_loadattrcache(&vp, pos, nullptr, 0);
    bool present;
    TRY(nfsm_postop_attr(&vp, pos, &present, 0));
    return nfsm_postop_attr(&dvp, pos, &present, 0);
}

// The caller keeps dvp locked. When the node found is the directory itself, only the extra
// reference may go, since vput would also drop the caller's lock.
static void release_found(vnode* dvp, vnode* vp)
{
    if (vp == dvp)
        vrele(vp);
    else
        vput(vp);
}

// LOOKUP on the server. The node comes back referenced and locked.
static int lookup_on_server(vnode* dvp, lookup_component* cnp, vnode** vpp)
{
    nfsnode* dnp = VTONFS(dvp);
    const bool v3 = nfs_is_v3(VFSTONFS(dvp->mount));
    const bool last = cnp->flags & NF_LASTCOMP;
    const uint32_t op = cnp->nameiop;
    nfsstats.lookupcache_misses++;
    if (cnp->namelen > size_t(NFS_MAXNAMLEN))
        return ENAMETOOLONG;
    mbuf* arguments;
    nfsm_build_position build =
        start_call(dnp, v3, NFSX_UNSIGNED + nfsm_rndup(int(cnp->namelen)), &arguments);
    build.put_opaque(cnp->name, int(cnp->namelen));
    call_reply reply;
    TRY(call(dnp, arguments, NFSPROC_LOOKUP, cnp->cred, reply));
    nfsm_parse_position& pos = reply.pos;
    if (reply.nfs_error != 0) {
        // A version 3 failure still carries the directory's attributes. They matter for ENOENT,
        // where nfs_lookup may enter a negative name that takes its time from them.
        bool present;
        if (v3)
            TRY(nfsm_postop_attr(&dvp, pos, &present, 0));
        return reply.nfs_error;
    }
    uint8_t* fh;
    int size;
    TRY(nfsm_getfh(pos, v3, &fh, &size));
    const bool own_handle = same_handle(dnp, fh, size);
    if (own_handle)
        return op == NAMEI_RENAME && last ? EISDIR : EBADRPC; // "." never reaches the server

    // A parent is locked before its child. A server may name an ancestor under any name (a loop of
    // handles), so a node that someone else holds is waited for with the directory let go, as for "..".
    nfsnode* np;
    // EBUSY is set by hand for "..", which sends it down the same path as a node that could not be
    // locked at once.
    int error = cnp->flags & NF_DOTDOT ? EBUSY : nfs_nget1(dvp->mount, fh, size, &np, VL_NOWAIT);
    if (error == EBUSY) {
        VOP_UNLOCK(dvp);
        error = nfs_nget1(dvp->mount, fh, size, &np, 0);
        (void)vn_lock(dvp, VL_EXCLUSIVE | VL_RETRY);
    }
    // Checked only after dvp is locked again, so the caller finds it locked on failure as well.
    TRY(error);
    vnode* vp = np->vp;
    if (const int failed = load_lookup_attributes(dvp, vp, pos, v3); failed != 0) {
        release_found(dvp, vp);
        return failed;
    }
    // A last component about to be removed or renamed is not entered, as the entry would be out of
    // date as soon as the operation succeeded.
    const bool renaming = op == NAMEI_RENAME && last;
    if (!renaming && !(op == NAMEI_DELETE && last))
        nfs_cache_enter(dvp, vp, cnp);
    *vpp = vp;
    return 0;
}

// Gives the node the handle the server now has for its file; the vnode cache is told of the new key.
static int rekey(vnode* vp, const uint8_t* fh, int size)
{
    nfsnode* np = VTONFS(vp);
    if (same_handle(np, fh, size))
        return 0;
    // The old handle is copied because vcache_rekey_exit still needs it as the former key after
    // np->fh has been overwritten.
    uint8_t old[NFSX_V3FHMAX];
    const int old_size = np->fh_size;
    memcpy(old, np->fh, size_t(old_size));
    TRY(vcache_rekey_enter(vp->mount, vp, old, size_t(old_size), fh, size_t(size)));
    if (np->fh != np->fh_inline) {
        kmem_free(np->fh, size_t(old_size));
        np->fh = np->fh_inline;
    }
    memcpy(np->fh, fh, size_t(size));
    np->fh_size = int16_t(size);
    vcache_rekey_exit(vp->mount, vp, old, size_t(old_size), np->fh, size_t(size));
    return 0;
}

// Looks a name up on the server without the name cache. With a null npp it only tells whether the
// name exists; with a node in *npp it gives that node the handle and attributes from the reply;
// with *npp null it stores the node found there, referenced and locked.
int nfs_lookitup(vnode* dvp, const char* name, int length, kauth_cred* cred, lwp*, nfsnode** npp)
{
    nfsnode* dnp = VTONFS(dvp);
    const bool v3 = nfs_is_v3(VFSTONFS(dvp->mount));
    if (length > NFS_MAXNAMLEN)
        return ENAMETOOLONG;
    mbuf* arguments;
    nfsm_build_position build = start_call(dnp, v3, NFSX_UNSIGNED + nfsm_rndup(length), &arguments);
    build.put_opaque(name, length);
    call_reply reply;
    TRY(call(dnp, arguments, NFSPROC_LOOKUP, cred, reply));
    if (!npp || reply.nfs_error != 0)
        return reply.nfs_error;
    uint8_t* fh;
    int size;
    TRY(nfsm_getfh(reply.pos, v3, &fh, &size));
    if (nfsnode* np = *npp) {
        vnode* vp = np->vp;
        TRY(rekey(vp, fh, size));
        if (!v3)
            return nfsm_loadattrcache(&vp, reply.pos, nullptr, 0);
        bool present;
        return nfsm_postop_attr(&vp, reply.pos, &present, 0);
    }
    vnode* vp;
    // The directory is already locked by the caller, so asking nfs_nget1 for it would wait on our
    // own lock. An extra reference is enough.
    if (same_handle(dnp, fh, size)) {
        vref(dvp);
        vp = dvp;
    } else {
        nfsnode* found;
        TRY(nfs_nget1(dvp->mount, fh, size, &found, 0));
        vp = found->vp;
    }
    int error;
    if (v3) {
        bool present = false;
        error = nfsm_postop_attr(&vp, reply.pos, &present, 0);
        // Version 3 may leave the attributes out. A node fetched here is then released and
        // reported as ENOENT, whereas a node passed in through *npp is accepted without them.
        if (error == 0 && !present)
            error = ENOENT;
    } else {
        error = nfsm_loadattrcache(&vp, reply.pos, nullptr, 0);
    }
    if (error != 0) {
        release_found(dvp, vp);
        return error;
    }
    *npp = VTONFS(vp);
    return 0;
}

// On success the node is referenced but not locked by this lookup, and dvp stays locked.
// EJUSTRETURN says that the last component is missing and may be created.
static int nfs_lookup(vop_lookup_args* ap)
{
    vnode* dvp = ap->dvp;
    lookup_component* cnp = ap->cnp;
    *ap->vpp = nullptr;
    const bool last = cnp->flags & NF_LASTCOMP;
    const uint32_t op = cnp->nameiop;
    // NAMEI_CREATE is not refused here, because the name may already exist and then nothing has to
    // be made. Its EROFS comes at the end, once the name is known to be missing.
    if (last && is_readonly(dvp) && (op == NAMEI_DELETE || op == NAMEI_RENAME))
        return EROFS;
    if (dvp->type != VDIR)
        return ENOTDIR;
    if (cnp->namelen == 1 && cnp->name[0] == '.') {
        TRY(VOP_ACCESS(dvp, AM_EXEC, cnp->cred));
        if (op == NAMEI_RENAME && last)
            return EISDIR;
        vref(dvp);
        *ap->vpp = dvp;
        return 0;
    }

    int error;
    vnode* vp = nullptr;
    const int cached = lookup_in_cache(dvp, cnp, &vp);
    if (cached == 0) {
        *ap->vpp = vp;
        return 0;
    }
    if (cached == ENOENT) {
        error = ENOENT;
    } else if (cached > 0) {
        return cached;
    } else {
        error = lookup_on_server(dvp, cnp, &vp);
        if (error == 0) {
            // A node whose attributes were not in the reply has no type yet. Callers depend on the
            // type, so it is fetched before the node is handed out.
            if (vp->type == VNON) {
                vattr va;
                if (const int failed = VOP_GETATTR(vp, &va, cnp->cred); failed != 0) {
                    release_found(dvp, vp);
                    return failed;
                }
            }
            if (vp != dvp)
                VOP_UNLOCK(vp);
            *ap->vpp = vp;
            return 0;
        }
        // No negative entry is made for NAMEI_CREATE, since the name is likely to exist a moment
        // later.
        if (error == ENOENT && op != NAMEI_CREATE)
            nfs_cache_enter(dvp, nullptr, cnp);
    }
    if ((op == NAMEI_CREATE || op == NAMEI_RENAME) && last && error == ENOENT)
        return is_readonly(dvp) ? EROFS : EJUSTRETURN;
    return error;
}

static int nfs_getattr(vop_getattr_args* ap)
{
    vnode* vp = ap->vp;
    nfsnode* np = VTONFS(vp);
    if (np->flags & (NN_ACC | NN_UPD))
        np->flags |= NN_CHG;
    nfs_delayedtruncate(vp);
    if (nfs_getattrcache(vp, ap->vap) == 0)
        return 0;
    const bool v3 = nfs_is_v3(VFSTONFS(vp->mount));
    mbuf* arguments;
    (void)start_call(np, v3, 0, &arguments);
    call_reply reply;
    TRY(call(np, arguments, NFSPROC_GETATTR, ap->cred, reply));
    TRY(reply.nfs_error);
    TRY(nfsm_loadattrcache(&vp, reply.pos, ap->vap, 0));
    // A directory block size of 128 from the server, for example, is returned as 512.
    if (vp->type == VDIR && ap->vap->blocksize < 512)
        ap->vap->blocksize = 512;
    return 0;
}

// A field holding VNOVAL is left as it is on the server. Version 3 says so with a false flag in
// place of the value, version 2 with a word of all ones.
int nfs_setattrrpc(vnode* vp, vattr* vap, kauth_cred* cred, lwp*)
{
    nfsnode* np = VTONFS(vp);
    const bool v3 = nfs_is_v3(VFSTONFS(vp->mount));
    mbuf* arguments;
    nfsm_build_position build = start_call(np, v3, 25 * NFSX_UNSIGNED, &arguments);
    if (v3) {
        put_optional(build, vap->mode, vap->mode != mode_t(VNOVAL));
        put_optional(build, vap->uid, vap->uid != uid_t(VNOVAL));
        put_optional(build, vap->gid, vap->gid != gid_t(VNOVAL));
        const bool sized = vap->size != uint64_t(VNOVAL);
        build.put32(sized ? nfs_true : nfs_false);
        if (sized)
            build.put_hyper(vap->size);
        put_v3_time(build, vap->atime);
        put_v3_time(build, vap->mtime);
        build.put32(nfs_false); // no guard
    } else {
        // The version 2 mode word carries the file type as well, so mode 0644 on a regular file
        // goes out as 0100644. That protocol has no FIFO type, and a FIFO is sent as a character
        // device.
        const vtype type = vp->type == VFIFO ? VCHR : vp->type;
        build.put32(vap->mode != mode_t(VNOVAL) ? htonl(vttoif(type) | vap->mode) : nfs_xdrneg1);
        build.put32(vap->uid != uid_t(VNOVAL) ? htonl(vap->uid) : nfs_xdrneg1);
        build.put32(vap->gid != gid_t(VNOVAL) ? htonl(vap->gid) : nfs_xdrneg1);
        build.put32(vap->size != uint64_t(VNOVAL) ? htonl(uint32_t(vap->size)) : nfs_xdrneg1);
        put_v2_time(build, vap->atime);
        put_v2_time(build, vap->mtime);
    }
    call_reply reply;
    TRY(call(np, arguments, NFSPROC_SETATTR, cred, reply));
    // Version 3 returns attributes with a failure too, so they are parsed before the server's
    // error is returned. Version 2 has them only on success.
    if (v3)
        TRY(nfsm_wcc_data(&vp, reply.pos, LOADATTR_NOTRUNC));
    else if (reply.nfs_error == 0)
        TRY(nfsm_loadattrcache(&vp, reply.pos, nullptr, LOADATTR_NOTRUNC));
    return reply.nfs_error;
}

static int nfs_setattr(vop_setattr_args* ap)
{
    vnode* vp = ap->vp;
    vattr* vap = ap->vap;
    nfsnode* np = VTONFS(vp);
    const nfsmnt* nmp = VFSTONFS(vp->mount);
    if (vap->flags != uint32_t(VNOVAL))
        return EOPNOTSUPP;
    // Size is left out of this test. A request for size alone on a read-only mount is decided by
    // the node's type below: 0 for a device, EROFS for a regular file.
    const bool other_change = vap->uid != uid_t(VNOVAL) || vap->gid != gid_t(VNOVAL) ||
                              vap->atime.tv_sec != time_t(VNOVAL) || vap->mtime.tv_sec != time_t(VNOVAL) ||
                              vap->mode != mode_t(VNOVAL);
    if (other_change && is_readonly(vp))
        return EROFS;
    if (vap->size != uint64_t(VNOVAL)) {
        if (vap->size > nmp->max_file_size)
            return EFBIG;
        switch (vp->type) {
        case VDIR:
            return EISDIR;
        case VCHR:
        case VBLK:
        case VSOCK:
        case VFIFO:
            // These nodes have no length to set, so a request for size alone, as from an open with
            // truncation, succeeds without a call. With other changes the size is dropped and the
            // rest is sent at the end.
            if (!other_change)
                return 0;
            vap->size = VNOVAL;
            break;
        default:
            if (is_readonly(vp))
                return EROFS;
            // The node lock is held from here until the server has answered, so paging that takes
            // it does not see a size that may yet be taken back.
            genfs_node_wrlock(vp);
            const uint64_t old_size = np->size;
            uvm_vnp_setsize(vp, off_t(vap->size));
            np->size = vap->size;
            // At size 0 no cached data survives, so it is thrown away. For any other size dirty
            // data is written back first, since the part below the new end must be kept.
            int error = nfs_vinvalbuf(vp, vap->size == 0 ? 0 : V_SAVE, ap->cred, curlwp, true);
            if (error != 0) {
                np->size = old_size;
                uvm_vnp_setsize(vp, off_t(old_size));
                genfs_node_unlock(vp);
                return error;
            }
            np->attrs->size = vap->size;
            error = nfs_setattrrpc(vp, vap, ap->cred, curlwp);
            // The size lives in np->size, in the cached attributes and in the pager, and all three
            // return to old_size together.
            if (error != 0) {
                np->size = old_size;
                np->attrs->size = old_size;
                uvm_vnp_setsize(vp, off_t(old_size));
            }
            genfs_node_unlock(vp);
            return error;
        }
    }
    const bool times_or_mode = vap->atime.tv_sec != time_t(VNOVAL) || vap->mtime.tv_sec != time_t(VNOVAL) ||
                               vap->mode != mode_t(VNOVAL);
    // Delayed writes go out first, since one that reached the server later would change the mtime
    // just set or could meet the new mode. Only EINTR stops the request; after other errors it is
    // still sent.
    if (vp->type == VREG && times_or_mode && nfs_vinvalbuf(vp, V_SAVE, ap->cred, curlwp, true) == EINTR)
        return EINTR;
    return nfs_setattrrpc(vp, vap, ap->cred, curlwp);
}

// The version 2 answer, and that of device and FIFO nodes: from the attributes, here.
static int nfsspec_access(vop_access_args* ap)
{
    vnode* vp = ap->vp;
    vattr va;
    TRY(VOP_GETATTR(vp, &va, ap->cred));
    if ((ap->accmode & AM_WRITE) && is_readonly(vp) &&
        (vp->type == VREG || vp->type == VDIR || vp->type == VLNK))
        return EROFS;
    kauth_action action = kauth_accmode_to_action(ap->accmode);
    // Tells the authorization layer that execution makes sense here: true for a directory, and for
    // a file with at least one execute bit, so 0755 passes and 0644 does not.
    if (vp->type == VDIR || (va.mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
        action |= KAUTH_VNODE_FILE_IS_EXECUTABLE;
    // The verdict from owner and mode is passed on to kauth, which gives the final answer.
    const int verdict = genfs_can_access(vp, ap->cred, va.uid, va.gid, va.mode, nullptr, ap->accmode);
    return kauth_authorize_vnode(ap->cred, action, vp, nullptr, verdict);
}

// Version 3 ACCESS bits.
enum : uint32_t {
    ACCESS3_READ = 0x01,
    ACCESS3_LOOKUP = 0x02,
    ACCESS3_MODIFY = 0x04,
    ACCESS3_EXTEND = 0x08,
    ACCESS3_DELETE = 0x10,
    ACCESS3_EXECUTE = 0x20,
};

// On a directory, writing includes removing names, so AM_WRITE gives 0x04 | 0x08 | 0x10 = 0x1c. On
// a file, read with execute gives 0x01 | 0x20 = 0x21.
static uint32_t access3_bits(vtype type, accmode_t mode)
{
    uint32_t bits = 0;
    if (mode & AM_READ)
        bits |= ACCESS3_READ;
    if (type == VDIR) {
        if (mode & AM_WRITE)
            bits |= ACCESS3_MODIFY | ACCESS3_EXTEND | ACCESS3_DELETE;
        if (mode & AM_EXEC)
            bits |= ACCESS3_LOOKUP;
    } else {
        if (mode & AM_WRITE)
            bits |= ACCESS3_MODIFY | ACCESS3_EXTEND;
        if (mode & AM_EXEC)
            bits |= ACCESS3_EXECUTE;
    }
    return bits;
}

// Just these three bits are cached and sent to a version 3 server. The version 2 path gets the
// caller's whole mode.
static constexpr accmode_t CACHED_ACCESS = AM_READ | AM_WRITE | AM_EXEC;

// The node remembers one answer for one user: the modes asked, the result, the uid and the time. A
// stamp of -1 means there is none.
static int nfs_access(vop_access_args* ap)
{
    vnode* vp = ap->vp;
    nfsnode* np = VTONFS(vp);
    const nfsmnt* nmp = VFSTONFS(vp->mount);
    const accmode_t asked = ap->accmode & CACHED_ACCESS;
    const uid_t uid = kauth_cred_geteuid(ap->cred);
    const bool valid = np->access_stamp != -1 && time_uptime - np->access_stamp < nfs_attrtimeo(nmp, np) &&
                       np->access_uid == uid;
    if (valid) {
        if (np->access_error == 0 && (asked & ~accmode_t(np->access_mode)) == 0)
            return 0;
        // A grant covers any subset of its modes, a refusal any superset. After read is refused,
        // read with write is refused from here, but write alone must go to the server.
        if (np->access_error != 0 && (asked & accmode_t(np->access_mode)) == accmode_t(np->access_mode))
            return np->access_error;
    }
    if (!nfs_is_v3(nmp))
        return nfsspec_access(ap);

    mbuf* arguments;
    nfsm_build_position build = start_call(np, true, NFSX_UNSIGNED, &arguments);
    const uint32_t wanted = access3_bits(vp->type, asked);
    build.put32(htonl(wanted));
    call_reply reply;
    int result = call(np, arguments, NFSPROC_ACCESS, ap->cred, reply);
    if (result == 0) {
        bool present;
        TRY(nfsm_postop_attr(&vp, reply.pos, &present, 0));
        result = reply.nfs_error;
        if (result == 0) {
            uint32_t granted;
            TRY(reply.pos.get32(&granted));
            // Every wanted bit must be granted. Read and write on a file want 0x0d, so a reply of
            // 0x01 is EACCES. The EROFS below returns before the cache is updated, so that write
            // is not remembered as granted.
            if ((granted & wanted) != wanted)
                result = EACCES;
            else if ((asked & AM_WRITE) && is_readonly(vp) &&
                     (vp->type == VREG || vp->type == VDIR || vp->type == VLNK))
                return EROFS;
        }
    }
    if (result != 0 && result != EACCES)
        return result;
    // An equal result is merged without renewing the stamp, so the merged answer expires with its
    // oldest part. Grants add up: read, then execute, covers both. A refusal is narrowed: after
    // read with write is refused, a refusal of write alone leaves just write, which covers more
    // requests.
    if (valid && np->access_error == result) {
        if (result == 0)
            np->access_mode |= int(asked);
        else if ((asked & ~accmode_t(np->access_mode)) == 0)
            np->access_mode = int(asked);
    } else {
        np->access_stamp = time_uptime;
        np->access_uid = uid;
        np->access_mode = int(asked);
        np->access_error = result;
    }
    return result;
}

// The new credential is held before the old one is freed, because both may be the same object and
// the free could drop its last reference.
static void replace_cred(kauth_cred** slot, kauth_cred* cred)
{
    kauth_cred_hold(cred);
    if (*slot)
        kauth_cred_free(*slot);
    *slot = cred;
}

static int nfs_open(vop_open_args* ap)
{
    vnode* vp = ap->vp;
    nfsnode* np = VTONFS(vp);
    if (vp->type != VREG && vp->type != VDIR && vp->type != VLNK)
        return EACCES;
    if (ap->mode & FREAD)
        replace_cred(&np->read_cred, ap->cred);
    if (ap->mode & FWRITE)
        replace_cred(&np->write_cred, ap->cred);
    // Close-to-open: what changed on the server since is read again, and the next look asks it.
    TRY(nfs_flushstalebuf(vp, ap->cred, curlwp, false));
    np->attr_stamp = 0;
    return 0;
}

static int nfs_close(vop_close_args* ap)
{
    vnode* vp = ap->vp;
    nfsnode* np = VTONFS(vp);
    if (vp->type != VREG)
        return 0;
    int error = 0;
    if (np->flags & NN_MODIFIED) {
        if (nfs_is_v3(VFSTONFS(vp->mount))) {
            // VOP_PUTPAGES is entered with the object lock held and releases it, hence no rw_exit.
            // PGF_ALLPAGES makes the range 0, 0 mean the whole file, and PGF_SYNCIO waits, so that
            // write errors are known before close returns.
            rw_enter(vp->uobj.lock, RW_WRITER);
            error = VOP_PUTPAGES(vp, 0, 0, PGF_CLEANIT | PGF_SYNCIO | PGF_ALLPAGES);
            np->flags &= ~NN_MODIFIED;
        } else {
            error = nfs_vinvalbuf(vp, V_SAVE, ap->cred, curlwp, true);
        }
        // A zero stamp expires the cached attributes, so the next look fetches the size and times
        // that these writes left on the server.
        np->attr_stamp = 0;
    }
    // An earlier write that failed in the background left its error in the node. It takes
    // precedence over this flush's own result and is reported once, as the flag is cleared.
    if (np->flags & NN_WRITEERR) {
        np->flags &= ~NN_WRITEERR;
        return np->write_error;
    }
    return error;
}

// Takes the stored write error as nfs_close does, so an error returned here is not repeated by a
// later close. The FIFO table uses this function too and gets 0 from the type test.
static int nfs_fsync(vop_fsync_args* ap)
{
    vnode* vp = ap->vp;
    if (vp->type != VREG)
        return 0;
    rw_enter(vp->uobj.lock, RW_WRITER);
    const int error = VOP_PUTPAGES(vp, 0, 0, PGF_CLEANIT | PGF_SYNCIO | PGF_ALLPAGES);
    nfsnode* np = VTONFS(vp);
    if (np->flags & NN_WRITEERR) {
        np->flags &= ~NN_WRITEERR;
        return np->write_error;
    }
    return error;
}

static int nfs_pathconf(vop_pathconf_args* ap)
{
    vnode* vp = ap->vp;
    nfsnode* np = VTONFS(vp);
    nfsmnt* nmp = VFSTONFS(vp->mount);
    const bool v3 = nfs_is_v3(nmp);
    switch (ap->name) {
    case _PC_LINK_MAX:
    case _PC_NAME_MAX:
    case _PC_CHOWN_RESTRICTED:
    case _PC_NO_TRUNC: {
        // Version 2 has no PATHCONF call to ask these limits with.
        if (!v3)
            return EINVAL;
        mbuf* arguments;
        (void)start_call(np, true, 0, &arguments);
        call_reply reply;
        TRY(call(np, arguments, NFSPROC_PATHCONF, kauth_cred_get(), reply));
        bool present;
        TRY(nfsm_postop_attr(&vp, reply.pos, &present, 0));
        TRY(reply.nfs_error);
        // The results are link limit, name limit, no truncation and restricted chown, then two
        // words on letter case that are taken but not used.
        static constexpr int PATHCONF_WORDS = 6;
        void* wire;
        TRY(reply.pos.take(PATHCONF_WORDS * NFSX_UNSIGNED, &wire));
        const auto* words = static_cast<const uint32_t*>(wire);
        switch (ap->name) {
        case _PC_LINK_MAX:
            *ap->retval = int(ntohl(words[0]));
            break;
        case _PC_NAME_MAX:
            *ap->retval = int(ntohl(words[1]));
            break;
        case _PC_NO_TRUNC:
            *ap->retval = words[2] == nfs_true;
            break;
        default:
            *ap->retval = words[3] == nfs_true;
        }
        return 0;
    }
    case _PC_PIPE_BUF:
        *ap->retval = 512;
        return 0;
    case _PC_SYNC_IO:
        *ap->retval = 1;
        return 0;
    case _PC_FILESIZEBITS:
        if (!v3) {
            *ap->retval = 32;
            return 0;
        }
        // The size limit is to be had from FSINFO, asked once if not yet known. The answer is the
        // bits of the limit plus one for the sign: 0x7fffffffffffffff has one leading zero, so 64
        // - 1 + 1 = 64. Zero is handled apart because __builtin_clzll is undefined for it.
        if (!(nmp->internal_flags & NMI_GOTFSINFO))
            TRY(nfs_fsinfo(nmp, vp, kauth_cred_get(), curlwp));
        *ap->retval = nmp->max_file_size == 0 ? 1 : 64 - __builtin_clzll(nmp->max_file_size) + 1;
        return 0;
    default:
        return genfs_pathconf(ap);
    }
}

// A file has no device blocks on the client, so the mapping stays on the same vnode and only
// changes the unit. With 32 KB file blocks and 512-byte device blocks the shift is 15 - 9 = 6, and
// block 3 becomes 192.
static int nfs_bmap(vop_bmap_args* ap)
{
    static constexpr int RUN_LENGTH = 1 << 20;
    vnode* vp = ap->vp;
    if (ap->vpp)
        *ap->vpp = vp;
    if (ap->bnp)
        *ap->bnp = daddr_t(uint64_t(ap->bn) << (vp->mount->fs_bshift - vp->mount->dev_bshift));
    if (ap->runp)
        *ap->runp = RUN_LENGTH;
    return 0;
}

// One NULL call, for whoever wants to know that the server answers.
int nfs_null(vnode* vp, kauth_cred* cred, lwp*)
{
    call_reply reply;
    TRY(call(VTONFS(vp), nullptr, NFSPROC_NULL, cred, reply));
    return reply.nfs_error;
}

// Locks are kept in a list on the node and no call is sent, so other clients do not see them.
// np->size serves for ranges given relative to the end of the file.
static int nfs_advlock(vop_advlock_args* ap)
{
    nfsnode* np = VTONFS(ap->vp);
    return lf_advlock(ap, reinterpret_cast<lockf**>(&np->locks), off_t(np->size));
}

static int nfs_print(vop_print_args* ap)
{
    vnode* vp = ap->vp;
    const nfsnode* np = VTONFS(vp);
    printf("tag VT_NFS, fileid %lld fsid 0x%llx", (long long)np->attrs->fileid,
           (unsigned long long)np->attrs->fsid);
    if (vp->type == VFIFO)
        (void)vop_call(fifo_vnodeop_p, ap);
    printf("\n");
    return 0;
}

static int nfs_unlock(vop_unlock_args* ap)
{
    // Postponed truncation is done while the lock is still held. A vnode may be unlocked with no
    // nfsnode attached, and then there is nothing to truncate.
    if (ap->vp->data)
        nfs_delayedtruncate(ap->vp);
    return genfs_unlock(ap);
}

static void stamp_now(timespec* ts) { getnanotime(ts); }

// Notes a read (NN_ACC) or write (NN_UPD) of a device or FIFO here, whose time the last close sends.
static void note_local_use(vnode* vp, uint16_t flag)
{
    nfsnode* np = VTONFS(vp);
    np->flags |= flag;
    stamp_now(flag == NN_ACC ? &np->local_atime : &np->local_mtime);
}

// The use is noted before the device is called, so a read that fails or blocks counts as well.
static int nfsspec_read(vop_read_args* ap)
{
    note_local_use(ap->vp, NN_ACC);
    return vop_call(spec_vnodeop_p, ap);
}

static int nfsspec_write(vop_write_args* ap)
{
    note_local_use(ap->vp, NN_UPD);
    return vop_call(spec_vnodeop_p, ap);
}

static int nfsfifo_read(vop_read_args* ap)
{
    note_local_use(ap->vp, NN_ACC);
    return vop_call(fifo_vnodeop_p, ap);
}

static int nfsfifo_write(vop_write_args* ap)
{
    note_local_use(ap->vp, NN_UPD);
    return vop_call(fifo_vnodeop_p, ap);
}

// The last close of a device or FIFO sends the times of its local use.
static void send_local_times(vop_close_args* ap)
{
    vnode* vp = ap->vp;
    nfsnode* np = VTONFS(vp);
    if (!(np->flags & (NN_ACC | NN_UPD)))
        return;
    np->flags |= NN_CHG;
    // A count of 1 means that the closing user holds the last reference. Earlier closes leave the
    // noted times in the node for that one to send.
    if (vrefcnt(vp) != 1 || is_readonly(vp))
        return;
    vattr va;
    // Sets each field to VNOVAL, so that the request changes nothing but the times filled in
    // below.
    vattr_null(&va);
    if (np->flags & NN_ACC)
        va.atime = np->local_atime;
    if (np->flags & NN_UPD)
        va.mtime = np->local_mtime;
    (void)VOP_SETATTR(vp, &va, ap->cred);
}

static int nfsspec_close(vop_close_args* ap)
{
    send_local_times(ap);
    return vop_call(spec_vnodeop_p, ap);
}

// A FIFO's times are stamped afresh at each close, so the server gets the time of the last close.
// For a device it gets the time of the latest read or write.
static int nfsfifo_close(vop_close_args* ap)
{
    nfsnode* np = VTONFS(ap->vp);
    if (np->flags & NN_ACC)
        stamp_now(&np->local_atime);
    if (np->flags & NN_UPD)
        stamp_now(&np->local_mtime);
    send_local_times(ap);
    return vop_call(fifo_vnodeop_p, ap);
}

// The operations every kind of node has.
static constexpr vnodeops with_node_operations(vnodeops ops)
{
    // These assignments replace whatever the given table holds, so setting one of these fields in
    // a table below has no effect.
    ops.accessx = genfs_accessx;
    ops.getattr = nfs_getattr;
    ops.setattr = nfs_setattr;
    ops.fcntl = genfs_fcntl;
    ops.inactive = nfs_inactive;
    ops.reclaim = nfs_reclaim;
    ops.lock = genfs_lock;
    ops.unlock = nfs_unlock;
    ops.islocked = genfs_islocked;
    ops.print = nfs_print;
    return ops;
}

// Serves version 3 mounts as well, despite the name; functions such as nfs_access test the
// protocol version themselves.
static constexpr vnodeops nfsv2_vnodeop_entries = with_node_operations({
    .fallback = vn_default_error,
    .bwrite = genfs_badop,
    .parsepath = genfs_parsepath,
    .lookup = nfs_lookup,
    .create = nfs_create,
    .mknod = nfs_mknod,
    .open = nfs_open,
    .close = nfs_close,
    .access = nfs_access,
    .read = nfs_read,
    .write = nfs_write,
    .fallocate = genfs_eopnotsupp,
    .fdiscard = genfs_eopnotsupp,
    .ioctl = genfs_enoioctl,
    .poll = genfs_poll,
    .kqfilter = nfs_kqfilter,
    .revoke = genfs_revoke,
    .mmap = genfs_mmap,
    .fsync = nfs_fsync,
    .seek = genfs_seek,
    .remove = nfs_remove,
    .link = nfs_link,
    .rename = nfs_rename,
    .mkdir = nfs_mkdir,
    .rmdir = nfs_rmdir,
    .symlink = nfs_symlink,
    .readdir = nfs_readdir,
    .readlink = nfs_readlink,
    .abortop = genfs_abortop,
    .bmap = nfs_bmap,
    .strategy = nfs_strategy,
    .pathconf = nfs_pathconf,
    .advlock = nfs_advlock,
    .getpages = nfs_getpages,
    .putpages = genfs_putpages,
});

// Starts from the general device table and replaces what must note local use or check access.
// Permission is decided here from the attributes, without an ACCESS call.
static constexpr vnodeops spec_nfsv2nodeop_entries = with_node_operations([] {
    vnodeops ops = spec_node_vnodeop_entries;
    ops.close = nfsspec_close;
    ops.access = nfsspec_access;
    ops.read = nfsspec_read;
    ops.write = nfsspec_write;
    return ops;
}());

static constexpr vnodeops fifo_nfsv2nodeop_entries = with_node_operations([] {
    vnodeops ops = fifo_node_vnodeop_entries;
    ops.bwrite = genfs_badop;
    ops.close = nfsfifo_close;
    ops.access = nfsspec_access;
    ops.read = nfsfifo_read;
    ops.write = nfsfifo_write;
    ops.fsync = nfs_fsync;
    ops.whiteout = genfs_badop;
    return ops;
}());

vnodeop_p nfsv2_vnodeop_p, spec_nfsv2nodeop_p, fifo_nfsv2nodeop_p;

static constexpr opv_desc nfsv2_vnodeop_opv_desc = {&nfsv2_vnodeop_p, &nfsv2_vnodeop_entries};
static constexpr opv_desc spec_nfsv2nodeop_opv_desc = {&spec_nfsv2nodeop_p, &spec_nfsv2nodeop_entries};
static constexpr opv_desc fifo_nfsv2nodeop_opv_desc = {&fifo_nfsv2nodeop_p, &fifo_nfsv2nodeop_entries};
// Each descriptor pairs a table with the pointer through which vnodes reach it. The null entry
// ends the list.
const opv_desc* const nfs_vnodeopv_descs[] = {&nfsv2_vnodeop_opv_desc, &spec_nfsv2nodeop_opv_desc,
                                              &fifo_nfsv2nodeop_opv_desc, nullptr};
