// The server procedures that make and take away names: CREATE, MKDIR, SYMLINK, MKNOD, REMOVE, RMDIR,
// RENAME and LINK.
#include "abi/errno.h"
#include "abi/stat.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/uio.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "nfs/nfs_srvproc.h"

static constexpr uint32_t CREATE_UNCHECKED = 0, CREATE_GUARDED = 1, CREATE_EXCLUSIVE = 2;
static constexpr int V2_SATTR = 8 * NFSX_UNSIGNED;
static constexpr uint32_t V2_NOSIZE = 0xffffffff;

static constexpr vtype nv3tov_type[8] = {VNON, VREG, VDIR, VBLK, VCHR, VLNK, VSOCK, VFIFO};

// One lookup of the namespace frame, and what it holds.
struct name_lookup {
    namei_data nd;
    vnode* dirp = nullptr; // the start directory, referenced
    vattr dir_before, dir_after;
    int before_result = 1, after_result = 1;
    bool dvp_locked = false, vp_locked = false;

    name_lookup(uint32_t operation, uint32_t flags, kauth_cred* cred) : nd(operation, flags, nullptr)
    {
        nd.component.cred = cred;
    }

    // Drops what the lookup returned, ending it unless `done`.
    void release_results(bool done)
    {
        if (nd.dvp && !done)
            VOP_ABORTOP(nd.dvp, &nd.component);
        if (nd.vp) {
            if (nd.vp == nd.dvp)
                vrele(nd.vp);
            else
                (vp_locked ? vput : vrele)(nd.vp);
        }
        if (nd.dvp)
            (dvp_locked ? vput : vrele)(nd.dvp);
        nd.vp = nd.dvp = nullptr;
        dvp_locked = vp_locked = false;
    }

    void destroy_path()
    {
        if (nd.pathbuf)
            pathbuf_destroy(std::exchange(nd.pathbuf, nullptr));
    }

    // Releases the start directory, reading its attributes first for version 3.
    void release_dir(bool v3)
    {
        if (!dirp)
            return;
        if (v3)
            after_result = srv_dirattr(dirp, &dir_after, nd.component.cred);
        vrele(std::exchange(dirp, nullptr));
    }

    void put_wcc(const nfsrvdesc* nd_, nfsm_build_position& build) const
    {
        nfsm_srvwcc(nd_, before_result, &dir_before, after_result, &dir_after, build);
    }
};

static int lookup_name(nfsrvdesc* nd, name_lookup& lk, nfsrv_fh* fh, uint32_t length)
{
    const bool lock_result = lk.nd.component.flags & NF_LOCKRESULT;
    const int error =
        nfs_namei(&lk.nd, fh, length, nd->client_address, nd->pos, &lk.dirp,
                  srv_v3(nd) ? &lk.before_result : nullptr, &lk.dir_before, srv_kerberos(nd), false);
    if (!error) {
        // A directory that is its own result ("."), looked up without locking results, comes back unlocked.
        lk.dvp_locked = lk.nd.dvp && (lock_result || lk.nd.vp != lk.nd.dvp);
        lk.vp_locked = lock_result && lk.nd.vp && lk.nd.vp != lk.nd.dvp;
    }
    return error;
}

// Reads the directory handle and the name's length: 1 when answered already (a bad handle, a long name).
static int read_frame(nfsrvdesc* nd, nfsdsock* slp, mbuf** mrq, nfsrv_fh* fh, uint32_t* length,
                      void (*failure_body)(const nfsrvdesc*, nfsm_build_position&), bool* answered)
{
    *answered = false;
    bool malformed;
    TRY(srv_get_fh(nd, fh, &malformed));
    nfsm_build_position build;
    if (malformed) {
        (void)srv_reply(nd, slp, 0, EBADRPC, mrq, &build);
        *answered = true;
        return 0;
    }
    TRY(nd->pos.get32(length));
    if (*length > uint32_t(NFS_MAXNAMLEN)) {
        if (srv_reply(nd, slp, 0, ENAMETOOLONG, mrq, &build))
            failure_body(nd, build);
        *answered = true;
    }
    return 0;
}

static void absent_wcc(const nfsrvdesc* nd, nfsm_build_position& build)
{
    nfsm_srvwcc(nd, 1, nullptr, 1, nullptr, build);
}

static void absent_link_body(const nfsrvdesc* nd, nfsm_build_position& build)
{
    nfsm_srvpostopattr(nd, 1, nullptr, build);
    absent_wcc(nd, build);
}

static void absent_rename_body(const nfsrvdesc* nd, nfsm_build_position& build)
{
    absent_wcc(nd, build);
    absent_wcc(nd, build);
}

// The body of CREATE, MKDIR, SYMLINK and MKNOD.
static void answer_made(nfsrvdesc* nd, nfsdsock* slp, mbuf** mrq, int error, name_lookup& lk,
                        const nfsrv_fh& fh, const vattr& va, bool v2_body)
{
    nfsm_build_position build;
    if (!srv_reply(nd, slp, int(fh.size) + 220, error, mrq, &build))
        return;
    if (srv_v3(nd)) {
        if (!error) {
            auto* words = static_cast<uint32_t*>(build.reserve(2 * NFSX_UNSIGNED + int(fh.size)));
            words[0] = nfs_true;
            words[1] = htonl(fh.size);
            memcpy(words + 2, fh.data, fh.size);
            nfsm_srvpostopattr(nd, 0, &va, build);
        }
        lk.put_wcc(nd, build);
    } else if (v2_body) {
        memcpy(build.reserve(NFSX_V2FH), fh.data, NFSX_V2FH);
        nfsm_srvfattr(nd, &va, static_cast<uint32_t*>(build.reserve(NFSX_V2FATTR)));
    }
}

// Takes the new object's handle and attributes; releases it.
static int describe(nfsrvdesc* nd, vnode* vp, nfsrv_fh* fh, vattr* va)
{
    int error = nfsrv_composefh(vp, fh, srv_v3(nd));
    if (!error)
        error = VOP_GETATTR(vp, va, nd->credential);
    return error;
}

// A CREATE, MKDIR, SYMLINK or MKNOD under way: the lookup of its name, the new object's handle and attributes
// (none given yet), and the procedure's result.
struct making {
    name_lookup lk;
    nfsrv_fh fh{};
    vattr va;
    int error = 0;

    making(nfsrvdesc* nd, uint32_t flags) : lk(NAMEI_CREATE, flags, nd->credential)
    {
        vattr_null(&va);
        va.mode = 0;
    }
};

// Takes a descriptor and name and looks the name up; false when the request has been dealt with already,
// *result then being the procedure's answer.
static bool begin_making(nfsrvdesc* nd, nfsdsock* slp, mbuf** mrq, name_lookup& lk, bool after_on_failure,
                         int* result)
{
    *result = 0;
    nfsrv_fh dir_fh;
    uint32_t length;
    bool answered;
    if (const int error = read_frame(nd, slp, mrq, &dir_fh, &length, absent_wcc, &answered)) {
        *result = srv_short(nd, error);
        return false;
    }
    if (answered)
        return false;
    const int error = lookup_name(nd, lk, &dir_fh, length);
    if (!error)
        return true;
    if (error == EBADRPC && !lk.dirp) {
        *result = srv_short(nd, error);
        return false;
    }
    lk.destroy_path();
    lk.release_dir(after_on_failure && srv_v3(nd));
    const nfsrv_fh none{};
    const vattr nothing{};
    answer_made(nd, slp, mrq, error, lk, none, nothing, false);
    return false;
}

// Takes the result of making an object: ends the lookup and, when the object was made, gives it the time
// stamp when one is given, takes its handle and attributes, and releases it.
static int take_made(nfsrvdesc* nd, name_lookup& lk, int error, vnode* vp, int lock, nfsrv_fh* fh, vattr* va,
                     vattr* stamp = nullptr)
{
    lk.release_results(true);
    if (error)
        return error;
    vn_lock(vp, lock | VL_RETRY);
    if (stamp)
        error = VOP_SETATTR(vp, stamp, nd->credential);
    if (!error)
        error = describe(nd, vp, fh, va);
    vput(vp);
    return error;
}

// Ends CREATE, MKDIR, SYMLINK or MKNOD after its lookup, and answers.
static int finish_making(nfsrvdesc* nd, nfsdsock* slp, mbuf** mrq, name_lookup& lk, bool dir_after, int error,
                         const nfsrv_fh& fh, const vattr& va, bool v2_body)
{
    lk.destroy_path();
    lk.release_dir(dir_after);
    answer_made(nd, slp, mrq, error, lk, fh, va, v2_body);
    return 0;
}

// Refuses a request whose name was looked up but that is not carried out.
static int refuse_making(nfsrvdesc* nd, nfsdsock* slp, mbuf** mrq, name_lookup& lk, bool dir_after, int error,
                         const nfsrv_fh& fh, const vattr& va)
{
    lk.release_results(false);
    return finish_making(nd, slp, mrq, lk, dir_after, error, fh, va, false);
}

// Gives up a lookup whose request ended too soon.
static int abandon(nfsrvdesc* nd, name_lookup& lk, int error)
{
    lk.release_results(false);
    lk.destroy_path();
    lk.release_dir(false);
    return srv_short(nd, error);
}

int nfsrv_create(nfsrvdesc* nd, nfsdsock* slp, lwp* l, mbuf** mrq)
{
    const bool v3 = srv_v3(nd);
    making mk(nd, NF_LOCKDIR | NF_LOCKRESULT);
    if (!begin_making(nd, slp, mrq, mk.lk, false, &mk.error))
        return mk.error;
    auto& [lk, fh, va, error] = mk;
    uint32_t how = CREATE_UNCHECKED;
    uint8_t verifier[8] = {};
    int32_t v2_size = -1;
    bool size_given = false;
    int parse_error = 0;
    if (v3) {
        parse_error = nd->pos.get32(&how);
        if (!parse_error) {
            if (how == CREATE_EXCLUSIVE) {
                void* at;
                parse_error = nd->pos.take(sizeof verifier, &at);
                if (!parse_error)
                    memcpy(verifier, at, sizeof verifier);
            } else if (how == CREATE_UNCHECKED || how == CREATE_GUARDED) {
                parse_error = srv_get_sattr3(nd->pos, &va);
                size_given = va.size != VNOVAL;
            }
        }
        va.type = VREG;
    } else {
        void* at;
        parse_error = nd->pos.take(V2_SATTR, &at);
        if (!parse_error) {
            const auto* w = static_cast<const uint32_t*>(at);
            const uint32_t mode = ntohl(w[0]);
            va.type = iftovt(mode_t(mode));
            if (va.type == VNON)
                va.type = VREG;
            va.mode = mode_t(mode & 07777);
            v2_size = int32_t(ntohl(w[3]));
            if (va.type == VREG && uint32_t(v2_size) != V2_NOSIZE) {
                va.size = uint64_t(uint32_t(v2_size));
                size_given = true;
            }
        }
    }
    if (parse_error)
        return abandon(nd, lk, parse_error);
    vnode* vp = lk.nd.vp;
    const bool existed = vp != nullptr;
    if (existed && v3 && how == CREATE_GUARDED) {
        error = EEXIST;
        lk.release_results(false);
    } else if (!existed) {
        if (va.type == VREG || va.type == VSOCK) {
            error = VOP_CREATE(lk.nd.dvp, &vp, &lk.nd.component, &va);
            vattr stamp;
            vattr_null(&stamp);
            stamp.atime = {time_t(load<be32>(verifier)), long(load<be32>(verifier + 4))};
            error = take_made(nd, lk, error, vp, VL_EXCLUSIVE, &fh, &va,
                              how == CREATE_EXCLUSIVE ? &stamp : nullptr);
        } else if (va.type == VCHR || va.type == VBLK || va.type == VFIFO) {
            // Version 2 asks for a FIFO as a character device numbered -1.
            if (va.type == VCHR && v2_size == -1)
                va.type = VFIFO;
            if (va.type != VFIFO)
                error = kauth_authorize_system(nd->credential, KAUTH_SYSTEM_MKNOD);
            if (error) {
                lk.release_results(false);
            } else {
                va.rdev = va.type == VFIFO ? dev_t(VNOVAL) : dev_t(uint32_t(v2_size));
                error = VOP_MKNOD(lk.nd.dvp, &vp, &lk.nd.component, &va);
                error = take_made(nd, lk, error, vp, VL_EXCLUSIVE, &fh, &va);
            }
        } else {
            lk.release_results(false);
            error = ENXIO;
        }
    } else {
        // The name exists: only a size is applied to it, and it is otherwise taken as it is.
        const int rdonly = lk.nd.component.flags & NF_READONLY ? 1 : 0;
        VOP_ABORTOP(lk.nd.dvp, &lk.nd.component);
        vnode* dvp = std::exchange(lk.nd.dvp, nullptr);
        lk.nd.vp = nullptr;
        lk.dvp_locked = lk.vp_locked = false;
        (dvp != vp ? vput : vrele)(dvp);
        if (size_given) {
            error = nfsrv_access(vp, AM_WRITE, nd->credential, rdonly, l, false);
            if (!error) {
                vattr truncate;
                vattr_null(&truncate);
                truncate.size = va.size;
                error = VOP_SETATTR(vp, &truncate, nd->credential);
            }
        }
        if (!error)
            error = describe(nd, vp, &fh, &va);
        // A second EXCLUSIVE create with the first one's verifier is its retransmission.
        if (!error && v3 && how == CREATE_EXCLUSIVE &&
            (uint32_t(va.atime.tv_sec) != load<be32>(verifier) ||
             uint32_t(va.atime.tv_nsec) != load<be32>(verifier + 4)))
            error = EEXIST;
        vput(vp);
    }
    return finish_making(nd, slp, mrq, lk, v3, error, fh, va, true);
}

int nfsrv_mkdir(nfsrvdesc* nd, nfsdsock* slp, lwp*, mbuf** mrq)
{
    const bool v3 = srv_v3(nd);
    making mk(nd, NF_LOCKDIR);
    if (!begin_making(nd, slp, mrq, mk.lk, false, &mk.error))
        return mk.error;
    auto& [lk, fh, va, error] = mk;
    int parse_error;
    if (v3) {
        parse_error = srv_get_sattr3(nd->pos, &va);
    } else {
        uint32_t mode;
        parse_error = nd->pos.get32(&mode);
        va.mode = mode_t(mode & 07777);
    }
    if (parse_error)
        return abandon(nd, lk, parse_error);
    va.type = VDIR;
    if (lk.nd.vp)
        return refuse_making(nd, slp, mrq, lk, v3, EEXIST, fh, va);
    vnode* vp;
    error = VOP_MKDIR(lk.nd.dvp, &vp, &lk.nd.component, &va);
    error = take_made(nd, lk, error, vp, VL_EXCLUSIVE, &fh, &va);
    return finish_making(nd, slp, mrq, lk, v3, error, fh, va, true);
}

int nfsrv_symlink(nfsrvdesc* nd, nfsdsock* slp, lwp*, mbuf** mrq)
{
    const bool v3 = srv_v3(nd);
    making mk(nd, NF_LOCKDIR);
    if (!begin_making(nd, slp, mrq, mk.lk, true, &mk.error))
        return mk.error;
    auto& [lk, fh, va, error] = mk;
    uint32_t text_length;
    if (v3) {
        if (const int e = srv_get_sattr3(nd->pos, &va))
            return abandon(nd, lk, e);
    }
    if (const int e = nd->pos.get32(&text_length))
        return abandon(nd, lk, e);
    if (text_length > uint32_t(NFS_SRVLINK_MAX)) {
        if (!v3)
            return abandon(nd, lk, EBADRPC);
        return refuse_making(nd, slp, mrq, lk, v3, ENAMETOOLONG, fh, va);
    }
    kmem_buffer text(text_length + 1);
    {
        single_uio transfer(UIO_WRITE, text.data(), text_length);
        if (const int e = nfsm_mbuftouio(&nd->pos.md, &transfer, int(text_length), &nd->pos.dpos))
            return abandon(nd, lk, e);
        text.data()[text_length] = '\0'; // the copy stepped over the padding too
    }
    if (!v3) {
        void* at;
        if (const int e = nd->pos.take(V2_SATTR, &at))
            return abandon(nd, lk, e);
        va.mode = mode_t(ntohl(static_cast<const uint32_t*>(at)[0]) & 0xffff);
    }
    va.type = VLNK;
    if (lk.nd.vp)
        return refuse_making(nd, slp, mrq, lk, v3, EEXIST, fh, va);
    vnode* vp;
    error = VOP_SYMLINK(lk.nd.dvp, &vp, &lk.nd.component, &va, text.data());
    if (v3) {
        error = take_made(nd, lk, error, vp, VL_SHARED, &fh, &va);
    } else {
        // Version 2 answers a SYMLINK with its status alone.
        lk.release_results(true);
        if (!error)
            vrele(vp);
    }
    return finish_making(nd, slp, mrq, lk, v3, error, fh, va, false);
}

int nfsrv_mknod(nfsrvdesc* nd, nfsdsock* slp, lwp*, mbuf** mrq)
{
    making mk(nd, NF_LOCKDIR | NF_LOCKRESULT);
    if (!begin_making(nd, slp, mrq, mk.lk, false, &mk.error))
        return mk.error;
    auto& [lk, fh, va, error] = mk;
    uint32_t type_word;
    if (const int e = nd->pos.get32(&type_word))
        return abandon(nd, lk, e);
    const vtype type = nv3tov_type[type_word & 7];
    if (type != VCHR && type != VBLK && type != VSOCK && type != VFIFO)
        return refuse_making(nd, slp, mrq, lk, true, NFSERR_BADTYPE, fh, va);
    if (const int e = srv_get_sattr3(nd->pos, &va))
        return abandon(nd, lk, e);
    va.type = type;
    if (type == VCHR || type == VBLK) {
        uint32_t major, minor;
        if (const int e = nd->pos.get32(&major) ?: nd->pos.get32(&minor))
            return abandon(nd, lk, e);
        if (major > 0xfff || minor > 0xfffff)
            error = EINVAL;
        va.rdev = dev_t(((major & 0xfff) << 8) | ((minor & 0xfff00) << 12) | (minor & 0xff));
    }
    if (!error && lk.nd.vp)
        error = EEXIST;
    if (!error && (type == VCHR || type == VBLK))
        error = kauth_authorize_system(nd->credential, KAUTH_SYSTEM_MKNOD);
    if (error)
        return refuse_making(nd, slp, mrq, lk, true, error, fh, va);
    vnode* vp;
    if (type == VSOCK)
        error = VOP_CREATE(lk.nd.dvp, &vp, &lk.nd.component, &va);
    else
        error = VOP_MKNOD(lk.nd.dvp, &vp, &lk.nd.component, &va);
    error = take_made(nd, lk, error, vp, VL_EXCLUSIVE, &fh, &va);
    return finish_making(nd, slp, mrq, lk, true, error, fh, va, false);
}

// Removal

static int remove_or_rmdir(nfsrvdesc* nd, nfsdsock* slp, mbuf** mrq, bool directory)
{
    nfsrv_fh dir_fh;
    uint32_t length;
    bool answered;
    if (const int error = read_frame(nd, slp, mrq, &dir_fh, &length, absent_wcc, &answered))
        return srv_short(nd, error);
    if (answered)
        return 0;
    const bool v3 = srv_v3(nd);
    name_lookup lk(NAMEI_DELETE, NF_LOCKDIR | NF_LOCKRESULT, nd->credential);
    int error = lookup_name(nd, lk, &dir_fh, length);
    if (error == EBADRPC && !lk.dirp)
        return srv_short(nd, error);
    if (!error) {
        vnode* vp = lk.nd.vp;
        if (!directory && vp->type == VDIR)
            error = EPERM;
        else if (directory && vp->type != VDIR)
            error = ENOTDIR;
        else if (directory && vp == lk.nd.dvp)
            error = EINVAL;
        else if (vp->vflag & VF_ROOT)
            error = EBUSY;
        if (error) {
            lk.release_results(false);
        } else {
            lk.nd.vp = nullptr; // the operation releases it
            error = (directory ? VOP_RMDIR : VOP_REMOVE)(lk.nd.dvp, vp, &lk.nd.component);
            lk.release_results(true);
        }
        lk.destroy_path();
        lk.release_dir(v3);
    } else {
        lk.destroy_path();
        // A failed RMDIR lookup sends no after attributes; REMOVE still reads them.
        lk.release_dir(v3 && !directory);
    }
    nfsm_build_position build;
    if (srv_reply(nd, slp, 120, error, mrq, &build) && v3)
        lk.put_wcc(nd, build);
    return 0;
}

int nfsrv_remove(nfsrvdesc* nd, nfsdsock* slp, lwp*, mbuf** mrq)
{
    return remove_or_rmdir(nd, slp, mrq, false);
}

int nfsrv_rmdir(nfsrvdesc* nd, nfsdsock* slp, lwp*, mbuf** mrq)
{
    return remove_or_rmdir(nd, slp, mrq, true);
}

// Rename

static bool is_dot_or_dotdot(const lookup_component& cnp)
{
    return (cnp.namelen == 1 && cnp.name[0] == '.') ||
           (cnp.namelen == 2 && cnp.name[0] == '.' && cnp.name[1] == '.');
}

int nfsrv_rename(nfsrvdesc* nd, nfsdsock* slp, lwp*, mbuf** mrq)
{
    nfsrv_fh from_fh;
    uint32_t from_length;
    bool answered;
    if (const int error = read_frame(nd, slp, mrq, &from_fh, &from_length, absent_rename_body, &answered))
        return srv_short(nd, error);
    if (answered)
        return 0;
    const bool v3 = srv_v3(nd);
    const uid_t saved_uid = kauth_cred_geteuid(nd->credential);
    // Two lookups and their attributes are too much for the stack.
    kmem_ptr<name_lookup> from_holder(new (kmem_zalloc(sizeof(name_lookup), KM_SLEEP))
                                          name_lookup(NAMEI_DELETE, NF_LOCKDIR, nd->credential));
    kmem_ptr<name_lookup> to_holder(new (kmem_zalloc(sizeof(name_lookup), KM_SLEEP)) name_lookup(
        NAMEI_RENAME, NF_LOCKDIR | NF_LOCKRESULT | NF_DONTCACHE, nd->credential));
    name_lookup& from = *from_holder.get();
    name_lookup& to = *to_holder.get();
    nfsm_build_position build;
    int error = lookup_name(nd, from, &from_fh, from_length);
    if (error) {
        if (error == EBADRPC && !from.dirp)
            return srv_short(nd, error);
        from.destroy_path();
        if (from.dirp)
            vrele(std::exchange(from.dirp, nullptr));
        if (srv_reply(nd, slp, 0, error, mrq, &build) && v3) {
            from.put_wcc(nd, build);
            absent_wcc(nd, build);
        }
        return 0;
    }
    mount* mp = from.nd.dvp->mount;
    fstrans_start(mp);
    // The source is held only referenced; its directory is unlocked while the rename lock is taken.
    if (std::exchange(from.dvp_locked, false))
        VOP_UNLOCK(from.nd.dvp);
    from.vp_locked = false;
    auto finish_source = [&](int result) {
        from.destroy_path();
        from.release_dir(v3);
        to.destroy_path();
        to.release_dir(v3);
        fstrans_done(mp);
        return result;
    };
    error = mp->op->renamelock_enter ? mp->op->renamelock_enter(mp) : 0;
    // Answers with both directories' attributes once the lookups' results are given back.
    auto reply_both = [&](int result) {
        if (srv_reply(nd, slp, 0, result, mrq, &build) && v3) {
            from.put_wcc(nd, build);
            to.put_wcc(nd, build);
        }
        return 0;
    };
    if (error) {
        from.release_results(false);
        finish_source(0);
        return reply_both(error);
    }
    auto rename_unlock = [&] {
        if (mp->op->renamelock_exit)
            mp->op->renamelock_exit(mp);
    };
    if (from.nd.vp)
        vrele(std::exchange(from.nd.vp, nullptr));
    // Before the target is looked up: lets go of the rename lock and the source.
    auto let_go = [&] {
        rename_unlock();
        from.release_results(false);
        finish_source(0);
    };
    auto give_up = [&](int result) {
        let_go();
        return reply_both(result);
    };
    if (is_dot_or_dotdot(from.nd.component))
        return give_up(EINVAL);
    vn_lock(from.nd.dvp, VL_EXCLUSIVE | VL_RETRY);
    from.dvp_locked = true;
    error = relookup(from.nd.dvp, &from.nd.vp, &from.nd.component, 0);
    if (!error && !from.nd.vp)
        error = ENOENT;
    if (error)
        return give_up(error);
    if (from.nd.vp != from.nd.dvp)
        VOP_UNLOCK(from.nd.vp);
    VOP_UNLOCK(from.nd.dvp);
    from.dvp_locked = false;

    // The target.
    nfsrv_fh to_fh;
    bool malformed;
    uint32_t to_length = 0;
    error = srv_get_fh(nd, &to_fh, &malformed);
    if (!error && !malformed)
        error = nd->pos.get32(&to_length);
    if (!error && !malformed && !v3 && to_length > uint32_t(NFS_MAXNAMLEN))
        error = EBADRPC;
    if (error || malformed) {
        let_go();
        if (error)
            return srv_short(nd, error);
        (void)srv_reply(nd, slp, 0, EBADRPC, mrq, &build);
        return 0;
    }
    kauth_cred_seteuid(nd->credential, saved_uid);
    error = lookup_name(nd, to, &to_fh, to_length);
    if (error) {
        if (error != EBADRPC || to.dirp)
            return give_up(error);
        let_go();
        return srv_short(nd, error);
    }
    vnode *fvp = from.nd.vp, *fdvp = from.nd.dvp, *tvp = to.nd.vp, *tdvp = to.nd.dvp;
    bool refused = false;
    if (tvp) {
        if (fvp->type == VDIR && tvp->type != VDIR) {
            error = v3 ? EEXIST : EISDIR;
        } else if (fvp->type != VDIR && tvp->type == VDIR) {
            error = v3 ? EEXIST : ENOTDIR;
        } else if (tvp->type == VDIR && tvp->mountedhere) {
            error = v3 ? EXDEV : ENOTEMPTY;
        }
    }
    if (!error && fvp->type == VDIR && fvp->mountedhere)
        error = v3 ? EXDEV : ENOTEMPTY;
    if (!error && fvp->mount != tdvp->mount)
        error = v3 ? EXDEV : ENOTEMPTY;
    if (!error && fvp == tdvp)
        error = v3 ? EINVAL : ENOTEMPTY;
    if (fvp == tvp && fdvp == tdvp && from.nd.component.namelen == to.nd.component.namelen &&
        memcmp(from.nd.component.name, to.nd.component.name, from.nd.component.namelen) == 0) {
        refused = true;
        error = 0;
    }
    if (error)
        refused = true;
    if (!refused) {
        from.nd.vp = from.nd.dvp = to.nd.vp = to.nd.dvp = nullptr;
        from.dvp_locked = to.dvp_locked = to.vp_locked = false;
        error = VOP_RENAME(fdvp, fvp, &from.nd.component, tdvp, tvp, &to.nd.component);
        rename_unlock();
    } else {
        to.release_results(false);
        rename_unlock();
        from.release_results(false);
    }
    finish_source(0);
    return reply_both(error);
}

int nfsrv_link(nfsrvdesc* nd, nfsdsock* slp, lwp*, mbuf** mrq)
{
    nfsrv_fh file_fh, dir_fh;
    bool malformed;
    nfsm_build_position build;
    if (const int error = srv_get_fh(nd, &file_fh, &malformed))
        return srv_short(nd, error);
    if (malformed) {
        (void)srv_reply(nd, slp, 0, EBADRPC, mrq, &build);
        return 0;
    }
    uint32_t length;
    bool answered;
    if (const int error = read_frame(nd, slp, mrq, &dir_fh, &length, absent_link_body, &answered))
        return srv_short(nd, error);
    if (answered)
        return 0;
    const bool v3 = srv_v3(nd);
    vnode* vp;
    int rdonly;
    int error = nfsrv_fhtovp(&file_fh, false, &vp, nd->credential, nd->client_address, &rdonly,
                             srv_kerberos(nd), false);
    if (error) {
        if (srv_reply(nd, slp, 0, error, mrq, &build))
            absent_link_body(nd, build);
        return 0;
    }
    name_lookup lk(NAMEI_CREATE, NF_LOCKDIR, nd->credential);
    if (vp->type == VDIR) {
        error = EPERM;
    } else {
        error = lookup_name(nd, lk, &dir_fh, length);
        if (error == EBADRPC && !lk.dirp) {
            vrele(vp);
            return srv_short(nd, error);
        }
        if (!error) {
            if (lk.nd.vp)
                error = EEXIST;
            else if (vp->mount != lk.nd.dvp->mount)
                error = EXDEV;
            if (error) {
                lk.release_results(false);
            } else {
                error = VOP_LINK(lk.nd.dvp, vp, &lk.nd.component);
                lk.release_results(true);
            }
        }
    }
    vattr va;
    int attr_result = 1;
    if (v3)
        attr_result = srv_dirattr(vp, &va, nd->credential);
    lk.release_dir(v3);
    vrele(vp);
    lk.destroy_path();
    if (srv_reply(nd, slp, 0, error, mrq, &build) && v3) {
        nfsm_srvpostopattr(nd, attr_result, &va, build);
        lk.put_wcc(nd, build);
    }
    return 0;
}
