// The client's changes to directories: making files, device nodes, FIFOs, directories and symbolic links,
// removing names, renaming and linking.
//
// A file that a process here still has open when its name goes is kept under a temporary name in the same
// directory (".nfsA", four hexadecimal digits of the pid, "4.4"), which the node's last use removes. The
// caller holds each directory locked; every operation leaves the directories it changed marked modified,
// with their attribute caches dropped unless the server sent attributes after the change.
#include "abi/errno.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/sched/workqueue.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/vfs/namecache.h"
#include "kern/vfs/namei.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "nfs/nfs.h"
#include "nfs/nfs_call.h"

static constexpr int NFS_MAXPATHLEN = 1024; // the longest link text

// How a version 3 CREATE treats a name that exists.
enum : uint32_t { NFSV3CREATE_UNCHECKED = 0, NFSV3CREATE_GUARDED = 1, NFSV3CREATE_EXCLUSIVE = 2 };

// A directory an operation changes, and whether the server sent its attributes after the change.
struct changed_dir {
    vnode* vp;
    bool fresh = false;

    // The version 3 wcc data of the directory.
    int take(nfsm_parse_position& pos, bool check)
    {
        return nfsm_wcc_data(&vp, pos, 0, check, nullptr, &fresh);
    }
    void finish() const
    {
        nfsnode* np = VTONFS(vp);
        np->flags |= NN_MODIFIED;
        if (!fresh)
            np->attr_stamp = 0;
    }
};

static bool is_v3(const vnode* vp) { return nfs_is_v3(VFSTONFS(vp->mount)); }

static int put_name(nfsm_build_position& build, const char* name, size_t length)
{
    if (length > size_t(NFS_MAXNAMLEN))
        return ENAMETOOLONG;
    build.put_opaque(name, int(length));
    return 0;
}

// Starts a call on the directory with the name; null, and *error set, when the name is too long.
static mbuf* start_named_call(vnode* dvp, const char* name, size_t length, int more,
                              nfsm_build_position* build, int* error)
{
    mbuf* arguments;
    *build = start_call(VTONFS(dvp), is_v3(dvp), NFSX_UNSIGNED + nfsm_rndup(int(length)) + more, &arguments);
    *error = put_name(*build, name, length);
    if (*error == 0)
        return arguments;
    m_freem(arguments);
    return nullptr;
}

// The version 3 file type of each vnode type, from VNON to VBAD: the same numbers, with none for the ends.
enum : uint32_t { NF3NONE = 0, NF3REG, NF3DIR, NF3BLK, NF3CHR, NF3LNK, NF3SOCK, NF3FIFO };
static constexpr uint32_t nfsv3_type[] = {NF3NONE, NF3REG,  NF3DIR,  NF3BLK, NF3CHR,
                                          NF3LNK,  NF3SOCK, NF3FIFO, NF3NONE};
static_assert(sizeof(nfsv3_type) / sizeof(nfsv3_type[0]) == VBAD + 1);

static void put_sattr3(nfsm_build_position& build, const vattr* vap)
{
    put_optional(build, vap->mode, vap->mode != mode_t(VNOVAL));
    build.put32(nfs_false); // uid
    build.put32(nfs_false); // gid
    build.put32(nfs_false); // size
    put_v3_time(build, vap->atime);
    put_v3_time(build, vap->mtime);
}

static void put_sattr2(nfsm_build_position& build, uint32_t mode_word, uint32_t size_word, const vattr* vap)
{
    build.put32(mode_word);
    build.put32(nfs_xdrneg1);
    build.put32(nfs_xdrneg1);
    build.put32(size_word);
    put_v2_time(build, vap->atime);
    put_v2_time(build, vap->mtime);
}

// The mode word of a version 2 object: a FIFO travels with the bits of a character device.
static uint32_t v2_mode(vtype type, mode_t mode) { return htonl(vttoif(type == VFIFO ? VCHR : type) | mode); }

static void release(vnode* dvp, vnode* vp)
{
    if (vp == dvp)
        vrele(vp);
    else
        vput(vp);
}

// The node of the object a CREATE, MKNOD, MKDIR or SYMLINK made; *vpp stays null when the reply names none.
// A node found comes back referenced and locked.
static int take_new_object(vnode* dvp, nfsm_parse_position& pos, vnode** vpp)
{
    *vpp = nullptr;
    const bool v3 = is_v3(dvp);
    if (v3) {
        uint32_t follows;
        TRY(pos.get32(&follows));
        if (follows == 0) {
            uint32_t attributes;
            TRY(pos.get32(&attributes));
            return attributes != 0 ? pos.skip(NFSX_V3FATTR) : 0;
        }
    }
    uint8_t* fh;
    int size;
    TRY(nfsm_getfh(pos, v3, &fh, &size));
    // The directory is locked here already; a server that names it as the new object is wrong.
    if (same_handle(VTONFS(dvp), fh, size))
        return EBADRPC;
    nfsnode* np;
    TRY(nfs_nget1(dvp->mount, fh, size, &np, 0));
    *vpp = np->vp;
    if (!v3)
        return nfsm_loadattrcache(vpp, pos, nullptr, 0);
    bool present;
    return nfsm_postop_attr(vpp, pos, &present, 0);
}

// The node of a name just made, when the reply did not say; the directory itself does not count.
static int look_up_new(vnode* dvp, const lookup_component* cnp, vnode** vpp)
{
    nfsnode* np = nullptr;
    TRY(nfs_lookitup(dvp, cnp->name, int(cnp->namelen), cnp->cred, curlwp, &np));
    if (np->vp == dvp) {
        vrele(dvp);
        return EEXIST;
    }
    *vpp = np->vp;
    return 0;
}

// What the call that makes an object gives back: its error and the new node, referenced and locked.
struct made_object {
    int error = 0;
    vnode* vp = nullptr;
};

// Sends a call that makes an object and takes in its reply. Without `find` a reply that names no object is
// left so; with it, the name is looked up.
static made_object make_object(changed_dir& dir, mbuf* arguments, int procedure, const lookup_component* cnp,
                               bool find, int* retransmitted)
{
    made_object made;
    call_reply reply;
    made.error = call(VTONFS(dir.vp), arguments, procedure, cnp->cred, reply, retransmitted);
    if (made.error != 0)
        return made;
    made.error = reply.nfs_error;
    if (made.error == 0) {
        made.error = take_new_object(dir.vp, reply.pos, &made.vp);
        if (made.error != 0)
            return made; // the rest of the reply cannot be found
        if (find && !made.vp)
            made.error = look_up_new(dir.vp, cnp, &made.vp);
    }
    if (is_v3(dir.vp))
        if (const int failed = dir.take(reply.pos, made.error == 0); failed != 0)
            made.error = failed;
    return made;
}

static void purge_name(vnode* dvp, const lookup_component* cnp)
{
    cache_purge1(dvp, cnp->name, cnp->namelen, 0);
}

static int nfs_mknodrpc(vnode* dvp, vnode** vpp, lookup_component* cnp, vattr* vap)
{
    uint32_t device_word;
    switch (vap->type) {
    case VBLK:
    case VCHR:
        device_word = htonl(uint32_t(vap->rdev));
        break;
    case VFIFO:
    case VSOCK:
        device_word = nfs_xdrneg1;
        break;
    default:
        VOP_ABORTOP(dvp, cnp);
        return EOPNOTSUPP;
    }
    changed_dir dir{dvp};
    const bool v3 = is_v3(dvp);
    nfsm_build_position build;
    int error;
    mbuf* arguments = start_named_call(dvp, cnp->name, cnp->namelen, 16 * NFSX_UNSIGNED, &build, &error);
    made_object made{error};
    if (arguments) {
        if (v3) {
            build.put32(htonl(nfsv3_type[vap->type]));
            put_sattr3(build, vap);
            if (vap->type == VBLK || vap->type == VCHR) {
                const uint32_t word = uint32_t(vap->rdev);
                build.put32(htonl((word >> 8) & 0xfff));
                build.put32(htonl(((word >> 12) & 0xfff00) | (word & 0xff)));
            }
        } else {
            put_sattr2(build, v2_mode(vap->type, vap->mode), device_word, vap);
        }
        made = make_object(dir, arguments, NFSPROC_MKNOD, cnp, true, nullptr);
    }
    if (made.error != 0) {
        if (made.vp)
            vput(made.vp);
    } else {
        nfs_cache_enter(dvp, made.vp, cnp);
        *vpp = made.vp;
        VOP_UNLOCK(made.vp);
    }
    dir.finish();
    return made.error;
}

int nfs_mknod(vop_mknod_args* ap)
{
    const int error = nfs_mknodrpc(ap->dvp, ap->vpp, ap->cnp, ap->vap);
    if (error == 0 || error == EEXIST)
        purge_name(ap->dvp, ap->cnp);
    return error;
}

int nfs_create(vop_create_args* ap)
{
    vnode* dvp = ap->dvp;
    vattr* vap = ap->vap;
    lookup_component* cnp = ap->cnp;
    if (vap->type == VSOCK)
        return nfs_mknodrpc(dvp, ap->vpp, cnp, vap);
    const bool v3 = is_v3(dvp);
    uint32_t mode = vap->vaflags & VA_EXCLUSIVE ? NFSV3CREATE_EXCLUSIVE : NFSV3CREATE_UNCHECKED;
    changed_dir dir{dvp};
    made_object made;
    for (;;) {
        nfsm_build_position build;
        mbuf* arguments =
            start_named_call(dvp, cnp->name, cnp->namelen, 16 * NFSX_UNSIGNED, &build, &made.error);
        if (!arguments)
            break;
        if (v3) {
            build.put32(htonl(mode));
            if (mode == NFSV3CREATE_EXCLUSIVE) {
                // The verifier tells a retransmission of this create from another one.
                build.put32(cprng_fast32());
                build.put32(cprng_fast32());
            } else {
                put_sattr3(build, vap);
            }
        } else {
            put_sattr2(build, v2_mode(vap->type, vap->mode), 0, vap);
        }
        made = make_object(dir, arguments, NFSPROC_CREATE, cnp, true, nullptr);
        if (made.error != ENOTSUP || !v3 || mode == NFSV3CREATE_UNCHECKED)
            break;
        if (made.vp)
            vput(std::exchange(made.vp, nullptr));
        --mode; // exclusive, then guarded, then unchecked
    }
    // An exclusive create sets no attributes: they follow, with the times the caller left open.
    if (made.error == 0 && v3 && mode == NFSV3CREATE_EXCLUSIVE) {
        timespec now;
        getnanotime(&now);
        if (vap->atime.tv_sec == time_t(VNOVAL))
            vap->atime = now;
        if (vap->mtime.tv_sec == time_t(VNOVAL))
            vap->mtime = now;
        made.error = nfs_setattrrpc(made.vp, vap, cnp->cred, curlwp);
    }
    if (made.error == 0) {
        if (cnp->flags & NF_CACHEIT)
            nfs_cache_enter(dvp, made.vp, cnp);
        else
            purge_name(dvp, cnp);
        *ap->vpp = made.vp;
        VOP_UNLOCK(made.vp);
    } else {
        if (made.vp)
            vput(made.vp);
        if (made.error == EEXIST)
            purge_name(dvp, cnp);
    }
    dir.finish();
    return made.error;
}

int nfs_mkdir(vop_mkdir_args* ap)
{
    vnode* dvp = ap->dvp;
    vattr* vap = ap->vap;
    lookup_component* cnp = ap->cnp;
    changed_dir dir{dvp};
    nfsm_build_position build;
    int error;
    mbuf* arguments = start_named_call(dvp, cnp->name, cnp->namelen, 16 * NFSX_UNSIGNED, &build, &error);
    made_object made{error};
    int retransmitted = 0;
    if (arguments) {
        if (is_v3(dvp))
            put_sattr3(build, vap);
        else
            put_sattr2(build, htonl(vttoif(VDIR) | vap->mode), nfs_xdrneg1, vap);
        made = make_object(dir, arguments, NFSPROC_MKDIR, cnp, false, &retransmitted);
    }
    dir.finish();
    // A retransmission may find the work done by its first copy.
    if ((made.error == EEXIST && retransmitted) || (made.error == 0 && !made.vp)) {
        if (made.vp)
            vput(std::exchange(made.vp, nullptr));
        made.error = look_up_new(dvp, cnp, &made.vp);
        if (made.error == 0 && made.vp->type != VDIR)
            made.error = EEXIST;
    }
    if (made.error != 0) {
        if (made.vp)
            vput(made.vp);
        return made.error;
    }
    nfs_cache_enter(dvp, made.vp, cnp);
    *ap->vpp = made.vp;
    VOP_UNLOCK(made.vp);
    return 0;
}

int nfs_symlink(vop_symlink_args* ap)
{
    vnode* dvp = ap->dvp;
    vattr* vap = ap->vap;
    lookup_component* cnp = ap->cnp;
    *ap->vpp = nullptr;
    const bool v3 = is_v3(dvp);
    const size_t target_length = strlen(ap->target);
    changed_dir dir{dvp};
    nfsm_build_position build;
    int error;
    mbuf* arguments = start_named_call(dvp, cnp->name, cnp->namelen,
                                       16 * NFSX_UNSIGNED + nfsm_rndup(int(min<size_t>(target_length, 1024))),
                                       &build, &error);
    if (arguments && target_length > size_t(NFS_MAXPATHLEN)) {
        m_freem(arguments);
        arguments = nullptr;
        error = ENAMETOOLONG;
    }
    vnode* vp = nullptr;
    int retransmitted = 0;
    if (arguments) {
        if (v3) {
            put_sattr3(build, vap);
            build.put_opaque(ap->target, int(target_length));
        } else {
            build.put_opaque(ap->target, int(target_length));
            put_sattr2(build, htonl(vttoif(VLNK) | vap->mode), nfs_xdrneg1, vap);
        }
        call_reply reply;
        error = call(VTONFS(dvp), arguments, NFSPROC_SYMLINK, cnp->cred, reply, &retransmitted);
        if (error == 0 && v3) {
            error = reply.nfs_error;
            bool parsed = true;
            if (error == 0) {
                error = take_new_object(dvp, reply.pos, &vp);
                parsed = error == 0;
            }
            if (parsed)
                if (const int failed = dir.take(reply.pos, error == 0); failed != 0)
                    error = failed;
        }
    }
    if (retransmitted && error == EEXIST)
        error = 0;
    if (error == 0 || error == EEXIST)
        purge_name(dvp, cnp);
    if (error == 0 && !vp)
        error = look_up_new(dvp, cnp, &vp);
    if (error != 0) {
        if (vp)
            vput(vp);
    } else {
        *ap->vpp = vp;
        VOP_UNLOCK(vp);
    }
    dir.finish();
    return error;
}

// REMOVE or RMDIR of a name in `dvp`, whose reply carries the directory's change alone.
static int remove_name_rpc(vnode* dvp, const char* name, size_t length, kauth_cred* cred, int procedure)
{
    changed_dir dir{dvp};
    nfsm_build_position build;
    int error;
    mbuf* arguments = start_named_call(dvp, name, length, 0, &build, &error);
    int retransmitted = 0;
    if (arguments) {
        call_reply reply;
        error = call(VTONFS(dvp), arguments, procedure, cred, reply, &retransmitted);
        if (error == 0) {
            error = reply.nfs_error;
            if (is_v3(dvp))
                if (const int failed = dir.take(reply.pos, error == 0); failed != 0)
                    error = failed;
        }
    }
    dir.finish();
    // The first copy removed the name.
    return retransmitted && error == ENOENT ? 0 : error;
}

static int nfs_removerpc(vnode* dvp, const char* name, size_t length, kauth_cred* cred)
{
    return remove_name_rpc(dvp, name, length, cred, NFSPROC_REMOVE);
}

int nfs_rmdir(vop_rmdir_args* ap)
{
    vnode* dvp = ap->dvp;
    vnode* vp = ap->vp;
    lookup_component* cnp = ap->cnp;
    if (vp == dvp) {
        vrele(vp);
        return EINVAL;
    }
    const int error = remove_name_rpc(dvp, cnp->name, cnp->namelen, cnp->cred, NFSPROC_RMDIR);
    cache_purge(vp);
    vput(vp);
    return error;
}

static int nfs_renamerpc(vnode* fdvp, const char* from, size_t from_length, vnode* tdvp, const char* to,
                         size_t to_length, kauth_cred* cred)
{
    const bool v3 = is_v3(fdvp);
    changed_dir source{fdvp}, target{tdvp};
    nfsm_build_position build;
    int error;
    mbuf* arguments = start_named_call(
        fdvp, from, from_length,
        2 * NFSX_UNSIGNED + NFSX_V3FHMAX + nfsm_rndup(int(min<size_t>(to_length, 256))), &build, &error);
    if (arguments) {
        nfsm_fhtom(build, VTONFS(tdvp), v3);
        error = put_name(build, to, to_length);
        if (error != 0) {
            m_freem(arguments);
            arguments = nullptr;
        }
    }
    int retransmitted = 0;
    if (arguments) {
        call_reply reply;
        error = call(VTONFS(fdvp), arguments, NFSPROC_RENAME, cred, reply, &retransmitted);
        if (error == 0) {
            error = reply.nfs_error;
            if (v3) {
                int failed = source.take(reply.pos, error == 0);
                if (failed == 0)
                    failed = target.take(reply.pos, error == 0);
                if (failed != 0)
                    error = failed;
            }
        }
    }
    source.finish();
    target.finish();
    return retransmitted && error == ENOENT ? 0 : error;
}

static int nfs_linkrpc(vnode* dvp, vnode* vp, const char* name, size_t length, kauth_cred* cred)
{
    const bool v3 = is_v3(dvp);
    nfsnode* np = VTONFS(vp);
    changed_dir dir{dvp};
    bool file_fresh = false;
    mbuf* arguments;
    nfsm_build_position build = start_call(
        np, v3, 2 * NFSX_UNSIGNED + NFSX_V3FHMAX + nfsm_rndup(int(min<size_t>(length, 256))), &arguments);
    nfsm_fhtom(build, VTONFS(dvp), v3);
    int error = put_name(build, name, length);
    int retransmitted = 0;
    if (error != 0) {
        m_freem(arguments);
    } else {
        call_reply reply;
        error = call(np, arguments, NFSPROC_LINK, cred, reply, &retransmitted);
        if (error == 0) {
            error = reply.nfs_error;
            if (v3) {
                int failed = nfsm_postop_attr(&vp, reply.pos, &file_fresh, 0);
                if (failed == 0)
                    failed = dir.take(reply.pos, error == 0);
                if (failed != 0)
                    error = failed;
            }
        }
    }
    dir.finish();
    if (!file_fresh)
        np->attr_stamp = 0;
    return retransmitted && error == EEXIST ? 0 : error;
}

int nfs_link(vop_link_args* ap)
{
    vnode* dvp = ap->dvp;
    vnode* vp = ap->vp;
    lookup_component* cnp = ap->cnp;
    if (const int error = vn_lock(vp, VL_EXCLUSIVE); error != 0) {
        VOP_ABORTOP(dvp, cnp);
        return error;
    }
    if (const int error = kauth_authorize_vnode(cnp->cred, KAUTH_VNODE_LINK, vp, dvp, 0); error != 0) {
        VOP_UNLOCK(vp);
        VOP_ABORTOP(dvp, cnp);
        return error;
    }
    // The server's copy of the file is the one that gets the new name.
    (void)VOP_FSYNC(vp, cnp->cred, FSYNC_WAIT, 0, 0);
    const int error = nfs_linkrpc(dvp, vp, cnp->name, cnp->namelen, cnp->cred);
    if (error == 0)
        purge_name(dvp, cnp);
    VOP_UNLOCK(vp);
    return error;
}

// A temporary name taken for a file still in use here, removed when its last use ends.
struct sillyrename {
    work item; // first: the work queue hands the record back through it
    kauth_cred* cred;
    vnode* dir; // referenced by the record
    int name_length;
    char name[20];
};

static constexpr char SILLY_TEMPLATE[] = ".nfsAxxxx4.4";
static constexpr int SILLY_LETTER = 4;
static constexpr char SILLY_FIRST = 'A', SILLY_LAST = 'z'; // 58 candidates

static void free_silly(sillyrename* sp)
{
    vrele(sp->dir);
    kauth_cred_free(sp->cred);
    kmem_free(sp, sizeof(sillyrename));
}

// The process's four digits are kept from the template's position 5 on, most significant first.
static void silly_name(sillyrename* sp, pid_t pid)
{
    static constexpr char hexdigits[] = "0123456789abcdef";
    memcpy(sp->name, SILLY_TEMPLATE, sizeof(SILLY_TEMPLATE));
    sp->name_length = int(sizeof(SILLY_TEMPLATE) - 1);
    for (int i = 0; i < 4; ++i)
        sp->name[SILLY_LETTER + 4 - i] = hexdigits[(uint32_t(pid) >> (4 * i)) & 0xf];
}

static int nfs_renameit(vnode* dvp, const lookup_component* cnp, const sillyrename* sp)
{
    return nfs_renamerpc(dvp, cnp->name, cnp->namelen, dvp, sp->name, size_t(sp->name_length), cnp->cred);
}

static int nfs_removeit(const sillyrename* sp)
{
    return nfs_removerpc(sp->dir, sp->name, size_t(sp->name_length), sp->cred);
}

static int nfs_sillyrename(vnode* dvp, vnode* vp, lookup_component* cnp, bool use_link)
{
    cache_purge(dvp);
    if (vp->type == VDIR)
        panic("nfs: sillyrename dir");
    auto* sp = static_cast<sillyrename*>(kmem_zalloc(sizeof(sillyrename), KM_SLEEP));
    sp->cred = kauth_cred_dup(cnp->cred);
    sp->dir = dvp;
    vref(dvp);
    silly_name(sp, curproc()->pid);

    // Only a name the server says is missing is free: any other answer may hide a file we would overwrite.
    int error;
    while ((error = nfs_lookitup(dvp, sp->name, sp->name_length, sp->cred, curlwp, nullptr)) == 0) {
        if (++sp->name[SILLY_LETTER] > SILLY_LAST) {
            error = EINVAL;
            break;
        }
    }
    if (error == ENOENT) {
        error = ENOTSUP;
        if (use_link)
            error = nfs_linkrpc(dvp, vp, sp->name, size_t(sp->name_length), sp->cred);
        if (error == ENOTSUP)
            error = nfs_renameit(dvp, cnp, sp);
    }
    if (error != 0) {
        free_silly(sp);
        return error;
    }
    nfsnode* np = VTONFS(vp);
    (void)nfs_lookitup(dvp, sp->name, sp->name_length, sp->cred, curlwp, &np);
    np->silly_rename = sp;
    return 0;
}

int nfs_remove(vop_remove_args* ap)
{
    vnode* dvp = ap->dvp;
    vnode* vp = ap->vp;
    lookup_component* cnp = ap->cnp;
    nfsnode* np = VTONFS(vp);
    if (vrefcnt(vp) < 1)
        panic("nfs_remove: bad vrefcnt(vp)");
    int error = 0;
    if (vp->type == VDIR) {
        error = EPERM;
    } else {
        vattr va;
        const bool others_link = [&] {
            return np->silly_rename && VOP_GETATTR(vp, &va, cnp->cred) == 0 && va.nlink > 1;
        }();
        if (vrefcnt(vp) == 1 || others_link) {
            cache_purge(vp);
            error = nfs_vinvalbuf(vp, 0, cnp->cred, curlwp, true);
            if (error != EINTR)
                error = nfs_removerpc(dvp, cnp->name, cnp->namelen, cnp->cred);
        } else if (!np->silly_rename) {
            error = nfs_sillyrename(dvp, vp, cnp, false);
        }
    }
    if (error == 0) {
        vattr va;
        if (nfs_getattrcache(vp, &va) == 0) {
            ap->results.nlink = va.nlink - 1;
            if (va.nlink == 1)
                np->flags |= NN_REMOVED;
        }
    }
    np->attr_stamp = 0;
    release(dvp, vp);
    return error;
}

int nfs_rename(vop_rename_args* ap)
{
    vnode* fdvp = ap->fdvp;
    vnode* fvp = ap->fvp;
    vnode* tdvp = ap->tdvp;
    vnode* tvp = ap->tvp;
    lookup_component* fcnp = ap->fcnp;
    lookup_component* tcnp = ap->tcnp;
    int error = 0;
    if (fvp->mount != tdvp->mount || (tvp && tvp->mount != fvp->mount))
        error = EXDEV;
    if (error == 0) {
        // A target still open here is kept under a temporary name; the rename then replaces no file.
        if (tvp && vrefcnt(tvp) > 1 && !VTONFS(tvp)->silly_rename && tvp->type != VDIR &&
            nfs_sillyrename(tdvp, tvp, tcnp, true) == 0) {
            vn_knote(tvp, NOTE_DELETE);
            vput(std::exchange(tvp, nullptr));
        }
        error = nfs_renamerpc(fdvp, fcnp->name, fcnp->namelen, tdvp, tcnp->name, tcnp->namelen, tcnp->cred);
        vn_knote(fdvp, NOTE_WRITE);
        vn_knote(tdvp, NOTE_WRITE);
        if (error == 0 || error == EEXIST) {
            if (fvp->type == VDIR)
                cache_purge(fvp);
            else
                cache_purge1(fdvp, fcnp->name, fcnp->namelen, 0);
            if (tvp && tvp->type == VDIR)
                cache_purge(tvp);
            else
                cache_purge1(tdvp, tcnp->name, tcnp->namelen, 0);
        }
    }
    release(tvp, tdvp);
    if (tvp)
        vput(tvp);
    vrele(fdvp);
    vrele(fvp);
    return error;
}

static workqueue* nfs_sillywq;

static void nfs_sillyworker(work* item, void*)
{
    auto* sp = reinterpret_cast<sillyrename*>(item);
    vnode* dvp = sp->dir;
    if (const int error = vn_lock(dvp, VL_EXCLUSIVE); error != 0) {
        printf("%s: vp=%p error=%d\n", "nfs_sillyworker", static_cast<void*>(dvp), error);
    } else {
        if (dvp->data)
            (void)nfs_removeit(sp);
        else
            printf("%s: vp=%p error=%d\n", "nfs_sillyworker", static_cast<void*>(dvp), 0);
        VOP_UNLOCK(dvp);
    }
    free_silly(sp);
}

sillyrename* nfs_take_sillyrename(vnode* vp)
{
    if (vp->type == VDIR)
        return nullptr;
    return std::exchange(VTONFS(vp)->silly_rename, nullptr);
}

void nfs_queue_sillyrename(sillyrename* sp) { workqueue_enqueue(nfs_sillywq, &sp->item, nullptr); }

kauth_cred* nfs_sillyrename_cred(const sillyrename* sp) { return sp->cred; }

void nfs_names_init()
{
    if (workqueue_create(&nfs_sillywq, "nfssilly", nfs_sillyworker, nullptr, PRI_NONE, IPL_NONE, 0) != 0)
        panic("nfs_node_init");
}

void nfs_names_done() { workqueue_destroy(nfs_sillywq); }
