// The server procedures on one file: attributes, access, file-system information, lookup, link text, data.
#include "abi/errno.h"
#include "abi/socket.h"
#include "abi/uio.h"
#include "abi/unistd.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/uio.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/time/time.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "nfs/nfs_srvproc.h"
#include "uvm/page.h"
#include "uvm/uvm.h"

// Answers NFS requests that concern a single object, for protocol versions 2 and 3 alike. A
// handler reads its arguments from nd->pos, turns the file handle into a locked vnode, does its
// file-system work, releases the vnode and then calls srv_reply before it appends the result. That
// order matters, because srv_reply frees the request the arguments are read from. The version
// decides argument layout, error codes and whether a failure carries a body. The table near the
// end maps version 3 procedure numbers to handlers.
static constexpr uint32_t ACCESS3_READ = 0x01, ACCESS3_LOOKUP = 0x02, ACCESS3_MODIFY = 0x04,
                          ACCESS3_EXTEND = 0x08, ACCESS3_DELETE = 0x10, ACCESS3_EXECUTE = 0x20;
static constexpr uint32_t TIME_SET_TO_SERVER = 1, TIME_SET_TO_CLIENT = 2;
// A version 2 SETATTR carries every field on each request, so this all-ones word marks the ones to
// leave unchanged.
static constexpr uint32_t V2_NOVALUE = 0xffffffff;
static constexpr uint32_t V2_TSIZE = NFS_MAXDGRAMDATA;
// Ceiling for the block counts in a version 2 STATFS reply. Larger values are pinned here by
// v2_count, so a client that reads the word as signed never sees a negative number.
static constexpr uint32_t V2_MAX_COUNT = 0x7fffffff;
static constexpr uint32_t FSF3_PROPERTIES = 0x1b; // links, symbolic links, homogeneous, can set time
static constexpr int V3_FSINFO_MULTIPLE = 512;

// Shared pieces

int srv_get_fh(nfsrvdesc* nd, nfsrv_fh* fh, bool* malformed)
{
    *malformed = false;
    // Version 2 handles have a fixed size and no length word, so none can be malformed here; the
    // only failure is a request that ends early.
    if (!srv_v3(nd)) {
        void* at;
        TRY(nd->pos.take(NFSX_V2FH, &at));
        fh->size = NFSX_V2FH;
        memcpy(fh->data, at, NFSX_V2FH);
        return 0;
    }
    uint32_t length;
    TRY(nd->pos.get32(&length));
    // Zero is let through as a valid length, the form version 3 uses for the public handle. Any
    // other length must lie between NFS_SRVHANDLE_MIN and NFSX_V3FHMAX, which also keeps the copy
    // below inside fh->data. A bad length returns 0 with *malformed set, so callers must test both
    // results.
    if (length > uint32_t(NFSX_V3FHMAX) || (length > 0 && length < uint32_t(NFS_SRVHANDLE_MIN))) {
        *malformed = true;
        fh->size = 0;
        return 0;
    }
    fh->size = length;
    if (length > 0) {
        void* at;
        // XDR pads opaque data to a multiple of four, so the position moves past the padding while
        // only the real bytes are copied. A length of 30 consumes 32 bytes.
        TRY(nd->pos.take(nfsm_rndup(int(length)), &at));
        memcpy(fh->data, at, length);
    }
    return 0;
}

// Starts the reply and returns whether the caller may append a body. Version 2 errors consist of
// the status alone and EBADRPC has no procedure result, so both return false. A version 3 error
// returns true, because most of its failure results still carry attributes.
bool srv_reply(nfsrvdesc* nd, nfsdsock* slp, int size_hint, int error, mbuf** mrq, nfsm_build_position* build)
{
    nd->reply_status = error;
    nfs_rephead(!srv_v3(nd) && error ? 0 : size_hint, nd, slp, error, mrq, build);
    // The request chain is gone from here on, so nd->pos and any pointer into the arguments must
    // not be used after this call. Clearing the pointer also lets READ call srv_reply a second
    // time without freeing the chain twice.
    m_freem(nd->request);
    nd->request = nullptr;
    return !((error && !srv_v3(nd)) || error == EBADRPC);
}

// Reads the version 3 settable attributes, where each field is preceded by a word saying whether
// it follows. Fields that are absent are left untouched in va, so the caller must run vattr_null
// first for them to mean no change.
int srv_get_sattr3(nfsm_parse_position& pos, vattr* va)
{
    uint32_t set, value;
    TRY(pos.get32(&set));
    if (set == 1) {
        TRY(pos.get32(&value));
        // Only the permission, set-id and sticky bits are kept; file-type bits sent by the client
        // are dropped.
        va->mode = mode_t(value & 07777);
    }
    TRY(pos.get32(&set));
    if (set == 1) {
        TRY(pos.get32(&value));
        va->uid = uid_t(value);
    }
    TRY(pos.get32(&set));
    if (set == 1) {
        TRY(pos.get32(&value));
        va->gid = gid_t(value);
    }
    TRY(pos.get32(&set));
    if (set == 1) {
        uint64_t size;
        TRY(pos.get_hyper(&size));
        va->size = size;
    }
    // Access time comes first on the wire, then modification time, and the loop must keep that
    // order. Any selector other than the two tested leaves the time unset and consumes no further
    // words.
    for (timespec* ts : {&va->atime, &va->mtime}) {
        uint32_t how;
        TRY(pos.get32(&how));
        if (how == TIME_SET_TO_SERVER) {
            getnanotime(ts);
            va->vaflags |= VA_UTIMES_NULL;
        } else if (how == TIME_SET_TO_CLIENT) {
            uint32_t seconds, nanoseconds;
            TRY(pos.get32(&seconds));
            TRY(pos.get32(&nanoseconds));
            *ts = {time_t(seconds), long(nanoseconds)};
            // VA_UTIMES_NULL tells the file system that the times are simply now, which it may
            // allow to more callers than an explicit time. A modification time chosen by the
            // client therefore clears the flag even if the access time had just set it.
            if (ts == &va->mtime)
                va->vaflags &= ~VA_UTIMES_NULL;
        }
    }
    return 0;
}

void srv_put_verifier(nfsm_build_position& build)
{
    // WRITE and COMMIT both send this value. A client compares the two, and a difference tells it
    // that the server may have lost unstable data, which it must then send again.
    uint8_t verifier[8];
    nfsrv_verifier(verifier);
    memcpy(build.reserve(sizeof verifier), verifier, sizeof verifier);
}

// Takes a directory that is referenced but not locked by the caller, and leaves it that way.
// Calling it while holding the lock on the same vnode would make the thread wait for itself.
int srv_dirattr(vnode* dvp, vattr* va, kauth_cred* cred)
{
    vn_lock(dvp, VL_SHARED | VL_RETRY);
    const int error = VOP_GETATTR(dvp, va, cred);
    VOP_UNLOCK(dvp);
    return error;
}

// Builds one iovec for each mbuf that holds data and skips the empty ones, such as those emptied
// by srv_trim_write. The array belongs to the caller, who must free it with the same count; the
// iovecs point into the chain, so the chain has to outlive the transfer.
iovec* srv_chain_iovecs(mbuf* chain, int* count)
{
    int n = 0;
    for (const mbuf* m = chain; m; m = m->next)
        if (m->len > 0)
            n++;
    *count = n;
    iovec* iov = kmem_new_array<iovec>(size_t(n));
    int i = 0;
    for (mbuf* m = chain; m; m = m->next)
        if (m->len > 0)
            iov[i++] = {m->data, size_t(m->len)};
    return iov;
}

// Cuts the request chain down to exactly the data to be written: everything before the parse
// position and everything after `length` bytes is given length zero, but no mbuf is freed. It must
// run when nd->pos stands just past the length word. False means the position is not in the chain
// or the request holds fewer bytes than it announced; the chain has been altered by then.
bool srv_trim_write(nfsrvdesc* nd, mbuf* chain, int length)
{
    mbuf* m = chain;
    for (; m && m != nd->pos.md; m = m->next)
        m->len = 0;
    if (!m)
        return false;
    // The mbuf holding the parse position usually starts with header and argument bytes, so its
    // start is moved up to the first data byte.
    const int skipped = int(nd->pos.dpos - m->data);
    m->data += skipped;
    m->len -= skipped;
    int sum = 0;
    for (; m; m = m->next) {
        // With length 5000 and mbufs of 2000, 2000 and 2000 bytes, sum reaches 4000 and the third
        // mbuf is cut to 1000. A length of zero matches at once and empties the whole chain.
        if (sum + m->len >= length) {
            m->len = length - sum;
            sum = length;
            for (mbuf* rest = m->next; rest; rest = rest->next)
                rest->len = 0;
            break;
        }
        sum += m->len;
    }
    return sum == length;
}

// Appends the attributes in the layout of the request's version. Used for bodies that carry
// attributes unconditionally, unlike nfsm_srvpostopattr, which can also say that they are absent.
static void put_fattr(nfsrvdesc* nd, const vattr* va, nfsm_build_position& build)
{
    nfsm_srvfattr(nd, va, static_cast<uint32_t*>(build.reserve(srv_v3(nd) ? NFSX_V3FATTR : NFSX_V2FATTR)));
}

// Resolves the request's handle to a locked vnode; *answered says the request has been answered already
// with EBADRPC for a malformed handle.
#define SRV_GET_FH(nd, fh)                                                                                   \
    do {                                                                                                     \
        bool malformed_;                                                                                     \
        if (const int e_ = srv_get_fh(nd, fh, &malformed_))                                                  \
            return srv_short(nd, e_);                                                                        \
        if (malformed_) {                                                                                    \
            nfsm_build_position b_;                                                                          \
            (void)srv_reply(nd, slp, 0, EBADRPC, mrq, &b_);                                                  \
            return 0;                                                                                        \
        }                                                                                                    \
    } while (0)

// On success the vnode comes back referenced and locked, and the caller must end with vput.
// *rdonly reports whether the export is read-only for this client, and has to be passed on to the
// write checks.
static int resolve(nfsrvdesc* nd, nfsrv_fh* fh, vnode** vpp, int* rdonly, bool lock = true)
{
    return nfsrv_fhtovp(fh, lock, vpp, nd->credential, nd->client_address, rdonly, srv_kerberos(nd), false);
}

// Resolves the handle, or answers its failure with absent attributes; false when answered.
static bool resolve_or_answer(nfsrvdesc* nd, nfsdsock* slp, mbuf** mrq, nfsrv_fh* fh, vnode** vpp,
                              int* rdonly, int size_hint)
{
    const int error = resolve(nd, fh, vpp, rdonly);
    if (!error)
        return true;
    // The nonzero first argument to nfsm_srvpostopattr marks the attributes as absent, so the null
    // vattr is not read. Version 2 never gets that far, since srv_reply returns false for its
    // errors.
    nfsm_build_position build;
    if (srv_reply(nd, slp, size_hint, error, mrq, &build))
        nfsm_srvpostopattr(nd, 1, nullptr, build);
    return false;
}

// The trivial procedures

static int nfsrv_null(nfsrvdesc* nd, nfsdsock* slp, lwp*, mbuf** mrq)
{
    nfsm_build_position build;
    (void)srv_reply(nd, slp, 0, NFSERR_RETVOID, mrq, &build);
    return 0;
}

static int nfsrv_noop(nfsrvdesc* nd, nfsdsock* slp, lwp*, mbuf** mrq)
{
    // A status already stored in the descriptor takes precedence, so an earlier failure is
    // reported as itself and not as an unavailable procedure.
    const int error = nd->reply_status ? nd->reply_status : NFSERR_PROCUNAVAIL;
    nfsm_build_position build;
    (void)srv_reply(nd, slp, 0, error, mrq, &build);
    return 0;
}

// Attributes

static int nfsrv_getattr(nfsrvdesc* nd, nfsdsock* slp, lwp*, mbuf** mrq)
{
    nfsrv_fh fh;
    // This macro can return from the enclosing function, and it uses slp and mrq by name. It
    // therefore has to run before anything is acquired that would need releasing.
    SRV_GET_FH(nd, &fh);
    vnode* vp;
    int rdonly;
    int error = resolve(nd, &fh, &vp, &rdonly);
    nfsm_build_position build;
    if (error) {
        (void)srv_reply(nd, slp, 0, error, mrq, &build);
        return 0;
    }
    vattr va;
    error = VOP_GETATTR(vp, &va, nd->credential);
    vput(vp);
    // The extra test of error is for version 3, where srv_reply returns true on failure although a
    // failed GETATTR has no body.
    if (!srv_reply(nd, slp, NFSX_V3FATTR, error, mrq, &build) || error)
        return 0;
    put_fattr(nd, &va, build);
    return 0;
}

// Reads the eight fixed words of a version 2 settable attribute block: mode, uid, gid, size, then
// seconds and microseconds for access and modification time. As in the version 3 reader, fields
// marked as unset are left alone, so va must be cleared beforehand.
static int get_sattr2(nfsm_parse_position& pos, vattr* va)
{
    void* at;
    TRY(pos.take(8 * NFSX_UNSIGNED, &at));
    const auto* w = static_cast<const uint32_t*>(at);
    const uint32_t mode = ntohl(w[0]), uid = ntohl(w[1]), gid = ntohl(w[2]), size = ntohl(w[3]);
    // Only the low 16 bits are compared, so both 0xffff and 0xffffffff count as no mode given.
    if ((mode & 0xffff) != 0xffff)
        va->mode = mode_t(mode & 07777);
    if (uid != V2_NOVALUE)
        va->uid = uid_t(uid);
    if (gid != V2_NOVALUE)
        va->gid = gid_t(gid);
    if (size != V2_NOVALUE)
        va->size = size;
    // Version 2 has no word for "the server's time" but the clients' convention: a whole second of
    // microseconds, as version 3's TIME_SET_TO_SERVER.
    constexpr uint32_t SERVER_TIME_MICROSECONDS = uint32_t(USEC_PER_SEC);
    if (ntohl(w[4]) != V2_NOVALUE) {
        if (ntohl(w[5]) == SERVER_TIME_MICROSECONDS) {
            getnanotime(&va->atime);
            va->vaflags |= VA_UTIMES_NULL;
        } else {
            // The fraction of a client's access time is dropped; only the modification time below
            // keeps its microseconds.
            va->atime = {time_t(ntohl(w[4])), 0};
        }
    }
    if (ntohl(w[6]) != V2_NOVALUE) {
        // Other microseconds past a second stay out of range here rather than wrap, so that SETATTR refuses
        // them.
        const uint32_t micro = ntohl(w[7]);
        if (micro == SERVER_TIME_MICROSECONDS) {
            getnanotime(&va->mtime);
            va->vaflags |= VA_UTIMES_NULL;
        } else {
            // 500000 microseconds become 500000000 nanoseconds, and an unset fraction becomes 0. A
            // value such as 3000000 would overflow 32 bits when multiplied, so it is replaced by
            // NSEC_PER_SEC, one more than a valid timespec allows.
            const int32_t nano = micro == V2_NOVALUE              ? 0
                                 : micro < uint32_t(USEC_PER_SEC) ? int32_t(micro) * 1000
                                                                  : NSEC_PER_SEC;
            va->mtime = {time_t(ntohl(w[6])), nano};
            va->vaflags &= ~VA_UTIMES_NULL;
        }
    }
    return 0;
}

// The times a client sets are its own to give, but they must be times.
static bool times_are_normal(const vattr& va)
{
    // Seconds equal to VNOVAL mean the time was not set, so its nanoseconds are not judged.
    for (const timespec& ts : {va.atime, va.mtime})
        if (ts.tv_sec != VNOVAL && !time_is_normal(ts))
            return false;
    return true;
}

static int nfsrv_setattr(nfsrvdesc* nd, nfsdsock* slp, lwp* l, mbuf** mrq)
{
    nfsrv_fh fh;
    SRV_GET_FH(nd, &fh);
    const bool v3 = srv_v3(nd);
    vattr va;
    // Marks each attribute as unset, which both readers rely on for the fields a client leaves
    // out.
    vattr_null(&va);
    bool guarded = false;
    timespec guard{};
    if (v3) {
        if (const int error = srv_get_sattr3(nd->pos, &va))
            return srv_short(nd, error);
        uint32_t check;
        if (const int error = nd->pos.get32(&check))
            return srv_short(nd, error);
        if (check) {
            guarded = true;
            uint32_t seconds, nanoseconds;
            // The `?:` operator yields the first error if there is one and reads the second word
            // only if the first succeeded.
            if (const int error = nd->pos.get32(&seconds) ?: nd->pos.get32(&nanoseconds))
                return srv_short(nd, error);
            guard = {time_t(seconds), long(nanoseconds)};
        }
    } else if (const int error = get_sattr2(nd->pos, &va)) {
        return srv_short(nd, error);
    }

    nfsm_build_position build;
    vnode* vp;
    int rdonly;
    int error = resolve(nd, &fh, &vp, &rdonly);
    if (error) {
        if (srv_reply(nd, slp, 2 * NFSX_UNSIGNED, error, mrq, &build))
            nfsm_srvwcc(nd, 1, nullptr, 1, nullptr, build);
        return 0;
    }
    vattr before;
    // Nonzero tells nfsm_srvwcc that there are no earlier attributes. Version 2 keeps this value
    // and never fills `before`, which is harmless because its replies do not use it.
    int before_result = 1;
    if (v3) {
        before_result = VOP_GETATTR(vp, &before, nd->credential);
        if (before_result) {
            vput(vp);
            if (srv_reply(nd, slp, 120, before_result, mrq, &build))
                nfsm_srvwcc(nd, 1, nullptr, 1, nullptr, build);
            return 0;
        }
        // The guard makes the change conditional on the file being as the client last saw it. The
        // vnode stays locked from this comparison through VOP_SETATTR, so the change time is
        // tested and the attributes are set as one step.
        if (guarded && (before.ctime.tv_sec != guard.tv_sec || before.ctime.tv_nsec != guard.tv_nsec)) {
            vput(vp);
            if (srv_reply(nd, slp, 120, NFSERR_NOT_SYNC, mrq, &build))
                nfsm_srvwcc(nd, 0, &before, 1, nullptr, build);
            return 0;
        }
    }
    // A read-only export or mount refuses the change whatever it sets: a size alone would leave the test to
    // nfsrv_access, which lets a write to a FIFO or device through, and the node's file system then ignores
    // the size but not the mode, owner or times that came with it.
    if (va.size != VNOVAL && vp->type == VDIR)
        error = EISDIR;
    else if (rdonly || (vp->mount->flag & MNT_RDONLY))
        error = EROFS;
    else if (!times_are_normal(va))
        error = EINVAL;
    else if (va.size != VNOVAL)
        error = nfsrv_access(vp, AM_WRITE, nd->credential, rdonly, l, false);
    if (error) {
        vput(vp);
        if (srv_reply(nd, slp, 120, error, mrq, &build))
            nfsm_srvwcc(nd, before_result, &before, 1, nullptr, build);
        return 0;
    }
    error = VOP_SETATTR(vp, &va, nd->credential);
    // Read even when the change failed, so a version 3 client still learns the current attributes.
    // It overwrites va, whose requested values are no longer needed, and its own failure is
    // reported only if VOP_SETATTR succeeded.
    const int after_result = VOP_GETATTR(vp, &va, nd->credential);
    if (!error)
        error = after_result;
    vput(vp);
    if (!srv_reply(nd, slp, v3 ? 120 : NFSX_V2FATTR, error, mrq, &build))
        return 0;
    if (v3)
        nfsm_srvwcc(nd, before_result, &before, after_result, &va, build);
    else if (!error)
        put_fattr(nd, &va, build);
    return 0;
}

// Reports which of the asked rights the caller has; refusal of a right is a cleared bit, not an
// error, so the status is 0 even when nothing is granted. With everything asked (0x3f) and
// permitted, a directory yields 0x1f and any other file 0x2d.
static int nfsrv3_access(nfsrvdesc* nd, nfsdsock* slp, lwp* l, mbuf** mrq)
{
    nfsrv_fh fh;
    SRV_GET_FH(nd, &fh);
    uint32_t asked;
    if (const int error = nd->pos.get32(&asked))
        return srv_short(nd, error);
    nfsm_build_position build;
    vnode* vp;
    int rdonly;
    if (!resolve_or_answer(nd, slp, mrq, &fh, &vp, &rdonly, NFSX_UNSIGNED))
        return 0;
    kauth_cred* cred = nd->credential;
    vattr va;
    auto may = [&](int mode) { return VOP_GETATTR(vp, &va, cred) == 0 && VOP_ACCESS(vp, mode, cred) == 0; };
    uint32_t granted = 0;
    if ((asked & ACCESS3_READ) && may(AM_READ))
        granted |= ACCESS3_READ;
    if (vp->type == VDIR) {
        const uint32_t changes = asked & (ACCESS3_MODIFY | ACCESS3_EXTEND | ACCESS3_DELETE);
        // The changing rights go through nfsrv_access because it also weighs rdonly, which a plain
        // VOP_ACCESS does not know about. They stand or fall together, since all of them come down
        // to write permission on the directory.
        if (changes && nfsrv_access(vp, AM_WRITE, cred, rdonly, l, false) == 0)
            granted |= changes;
        if ((asked & ACCESS3_LOOKUP) && may(AM_EXEC))
            granted |= ACCESS3_LOOKUP;
    } else {
        // DELETE is not granted on a file that is not a directory, because removing a name depends
        // on the directory that holds it.
        const uint32_t changes = asked & (ACCESS3_MODIFY | ACCESS3_EXTEND);
        if (changes && nfsrv_access(vp, AM_WRITE, cred, rdonly, l, false) == 0)
            granted |= changes;
        if ((asked & ACCESS3_EXECUTE) && may(AM_EXEC))
            granted |= ACCESS3_EXECUTE;
    }
    const int attr_result = VOP_GETATTR(vp, &va, cred);
    vput(vp);
    (void)srv_reply(nd, slp, 92, 0, mrq, &build);
    nfsm_srvpostopattr(nd, attr_result, &va, build);
    build.put32(htonl(granted));
    return 0;
}

// Narrows a 64-bit count to a version 2 word: 2147483647 passes unchanged, while 2147483648 and
// above become 0x7fffffff.
static uint32_t v2_count(uint64_t value)
{
    return value >= uint64_t{1} << 31 ? V2_MAX_COUNT : uint32_t(value);
}

// FSSTAT (STATFS), FSINFO and PATHCONF: `query` asks about the file or its file system with the vnode
// locked, the file's attributes are read, and the reply carries them (version 3 only: FSINFO and PATHCONF
// have no version 2) and then, when the query succeeded, what `answer` writes.
template <typename Query, typename Answer>
static int answer_query(nfsrvdesc* nd, nfsdsock* slp, mbuf** mrq, int size_hint, Query&& query,
                        Answer&& answer)
{
    nfsrv_fh fh;
    SRV_GET_FH(nd, &fh);
    nfsm_build_position build;
    vnode* vp;
    int rdonly;
    if (!resolve_or_answer(nd, slp, mrq, &fh, &vp, &rdonly, NFSX_UNSIGNED))
        return 0;
    // The vnode is locked here and released before the reply is built, so `query` must leave
    // whatever `answer` needs in variables that both lambdas capture.
    const int error = query(vp);
    vattr va;
    const int attr_result = VOP_GETATTR(vp, &va, nd->credential);
    vput(vp);
    if (!srv_reply(nd, slp, size_hint, error, mrq, &build))
        return 0;
    if (srv_v3(nd))
        nfsm_srvpostopattr(nd, attr_result, &va, build);
    // On a version 3 failure the attributes are the entire body, so `answer` may assume that
    // `query` filled in its results.
    if (!error)
        answer(build);
    return 0;
}

static int nfsrv_statfs(nfsrvdesc* nd, nfsdsock* slp, lwp*, mbuf** mrq)
{
    kmem_ptr<struct statvfs> sb;
    auto query = [&](vnode* vp) { return VFS_STATVFS(vp->mount, sb.get()); };
    auto answer = [&](nfsm_build_position& build) {
        if (srv_v3(nd)) {
            // Version 3 wants bytes, so block counts are multiplied by the fragment size: 1000
            // blocks of 4096 are reported as 4096000.
            build.put_hyper(sb->f_blocks * sb->f_frsize);
            build.put_hyper(sb->f_bfree * sb->f_frsize);
            build.put_hyper(sb->f_bavail * sb->f_frsize);
            build.put_hyper(sb->f_files);
            build.put_hyper(sb->f_ffree);
            // Free file slots are sent twice, first as the total and then as the number available
            // to the caller. The final zero word says that these figures may change at any time.
            build.put_hyper(sb->f_ffree);
            build.put32(0);
        } else {
            build.put32(htonl(V2_TSIZE));
            // The block size is held below 32768 to stay positive in a signed 16-bit variable. The
            // counts that follow are not rescaled for it.
            build.put32(htonl(sb->f_frsize >= 32768 ? 32767 : sb->f_frsize));
            build.put32(htonl(v2_count(sb->f_blocks)));
            build.put32(htonl(v2_count(sb->f_bfree)));
            build.put32(htonl(v2_count(sb->f_bavail)));
        }
    };
    return answer_query(nd, slp, mrq, 140, query, answer);
}

static int nfsrv_fsinfo(nfsrvdesc* nd, nfsdsock* slp, lwp*, mbuf** mrq)
{
    kmem_ptr<struct statvfs> sb;
    // Without the fragment size the largest file cannot be told: that failure is the answer.
    auto query = [&](vnode* vp) { return VFS_STATVFS(vp->mount, sb.get()); };
    auto answer = [&](nfsm_build_position& build) {
        const uint32_t size = htonl(slp->socket->type == SOCK_DGRAM ? NFS_MAXDGRAMDATA : NFS_MAXDATA);
        const uint32_t multiple = htonl(V3_FSINFO_MULTIPLE);
        // The wire order is maximum, preferred and multiple for reads, the same three for writes,
        // then the preferred directory read size.
        for (uint32_t word : {size, size, multiple, size, size, multiple, size})
            build.put32(word);
        // Largest file size, computed as 2^31 fragments less one byte. With 4096-byte fragments
        // that is 2^43 - 1. The next two words give the time resolution, zero seconds and one
        // nanosecond.
        build.put_hyper((uint64_t{1} << 31) * sb->f_frsize - 1);
        build.put32(0);
        build.put32(htonl(1));
        build.put32(htonl(FSF3_PROPERTIES));
    };
    return answer_query(nd, slp, mrq, 136, query, answer);
}

static int nfsrv_pathconf(nfsrvdesc* nd, nfsdsock* slp, lwp*, mbuf** mrq)
{
    int linkmax = 0, namemax = 0, chown_restricted = 0, notrunc = 0;
    auto query = [&](vnode* vp) {
        int error = VOP_PATHCONF(vp, _PC_LINK_MAX, &linkmax);
        if (!error)
            error = VOP_PATHCONF(vp, _PC_NAME_MAX, &namemax);
        if (!error)
            error = VOP_PATHCONF(vp, _PC_CHOWN_RESTRICTED, &chown_restricted);
        if (!error)
            error = VOP_PATHCONF(vp, _PC_NO_TRUNC, &notrunc);
        return error;
    };
    auto answer = [&](nfsm_build_position& build) {
        // The protocol puts no_trunc before chown_restricted, the reverse of the order in which
        // they were queried. The two constants after them state that names are not
        // case-insensitive and that their case is preserved.
        for (int value : {linkmax, namemax, notrunc, chown_restricted})
            build.put32(htonl(uint32_t(value)));
        build.put32(nfs_false);
        build.put32(nfs_true);
    };
    return answer_query(nd, slp, mrq, 112, query, answer);
}

// Lookup and link text

static int nfsrv_lookup(nfsrvdesc* nd, nfsdsock* slp, lwp*, mbuf** mrq)
{
    nfsrv_fh fh;
    SRV_GET_FH(nd, &fh);
    const bool v3 = srv_v3(nd);
    uint32_t length;
    if (const int error = nd->pos.get32(&length))
        return srv_short(nd, error);
    nfsm_build_position build;
    // Checked before nfs_namei so that an oversized name is refused without being read from the
    // request.
    if (length > uint32_t(NFS_MAXNAMLEN)) {
        if (srv_reply(nd, slp, 0, ENAMETOOLONG, mrq, &build))
            nfsm_srvpostopattr(nd, 1, nullptr, build);
        return 0;
    }
    // Only a lookup that starts at the public handle gets the index-file treatment and the mount
    // check below.
    const bool pubflag = nfs_ispublicfh(fh);
    namei_data ndp(NAMEI_LOOKUP, NF_LOCKRESULT, nullptr);
    ndp.component.cred = nd->credential;
    vnode* dirp = nullptr;
    int error = nfs_namei(&ndp, &fh, length, nd->client_address, nd->pos, &dirp, nullptr, nullptr,
                          srv_kerberos(nd), pubflag);
    // With no directory to describe, a malformed request ends here. Other failures go on to the
    // shared cleanup, which also releases dirp when it was set.
    if (error == EBADRPC && !dirp)
        return srv_short(nd, error);
    pathbuf* index_path = nullptr;
    if (!error && pubflag) {
        vnode* result = ndp.vp;
        if (result->type == VDIR && nfs_pub.index_name && (index_path = pathbuf_create(nfs_pub.index_name))) {
            // The index lookup works on a copy with its own pathbuf, so ndp still holds its
            // original pathbuf and both can be destroyed below.
            namei_data ind = ndp;
            ind.pathbuf = index_path;
            // The directory is unlocked for the nested lookup but its reference is kept. If the
            // index file is found, that reference becomes dirp, replacing the old one; if not, the
            // directory is locked again so that the later vput finds it in the state it expects.
            VOP_UNLOCK(result);
            if (lookup_for_nfsd_index(&ind, result) == 0) {
                if (dirp)
                    vrele(dirp);
                dirp = result;
                ndp.vp = ind.vp;
            } else {
                vn_lock(result, VL_EXCLUSIVE | VL_RETRY);
            }
        }
        // A path starting from the public handle must end on the public file system. Anything that
        // crosses into another mount is released and refused with EPERM.
        if (ndp.vp->mount != nfs_pub.mount) {
            vput(ndp.vp);
            ndp.vp = nullptr;
            error = EPERM;
        }
    }
    if (ndp.pathbuf)
        pathbuf_destroy(std::exchange(ndp.pathbuf, nullptr));
    if (index_path)
        pathbuf_destroy(index_path);
    vattr dir_va;
    int dir_result = 1;
    if (error) {
        if (dirp) {
            if (v3)
                dir_result = srv_dirattr(dirp, &dir_va, nd->credential);
            vrele(dirp);
        }
        if (srv_reply(nd, slp, 88, error, mrq, &build))
            nfsm_srvpostopattr(nd, dir_result, &dir_va, build);
        return 0;
    }
    vnode* vp = ndp.vp;
    nfsrv_fh result_fh;
    vattr va;
    error = nfsrv_composefh(vp, &result_fh, v3);
    if (!error)
        error = VOP_GETATTR(vp, &va, nd->credential);
    // The result is unlocked before srv_dirattr locks the directory. Looking up "." makes them the
    // same vnode, and holding the first lock would then block the second for good.
    vput(vp);
    if (dirp) {
        if (v3)
            dir_result = srv_dirattr(dirp, &dir_va, nd->credential);
        vrele(dirp);
    }
    if (!srv_reply(nd, slp, int(result_fh.size) + 180, error, mrq, &build))
        return 0;
    if (error) {
        nfsm_srvpostopattr(nd, dir_result, &dir_va, build);
        return 0;
    }
    if (v3) {
        build.put_opaque(result_fh.data, int(result_fh.size));
        // The object's attributes come before the directory's. Zero is passed as the result
        // because VOP_GETATTR must have succeeded to get here.
        nfsm_srvpostopattr(nd, 0, &va, build);
        nfsm_srvpostopattr(nd, dir_result, &dir_va, build);
    } else {
        memcpy(build.reserve(NFSX_V2FH), result_fh.data, NFSX_V2FH);
        put_fattr(nd, &va, build);
    }
    return 0;
}

static int nfsrv_readlink(nfsrvdesc* nd, nfsdsock* slp, lwp*, mbuf** mrq)
{
    nfsrv_fh fh;
    SRV_GET_FH(nd, &fh);
    nfsm_build_position build;
    vnode* vp;
    int rdonly;
    if (!resolve_or_answer(nd, slp, mrq, &fh, &vp, &rdonly, 2 * NFSX_UNSIGNED))
        return 0;
    // The link text is read straight into a cluster that later becomes part of the reply, which
    // avoids a copy. Until it is linked in, each early exit has to free it.
    mbuf* text = m_getcl(MB_WAIT, MBT_DATA, 0);
    text->len = NFS_SRVLINK_MAX;
    single_uio transfer(UIO_READ, text->data, NFS_SRVLINK_MAX);
    int error;
    if (vp->type != VLNK)
        error = srv_v3(nd) ? EINVAL : ENXIO;
    else
        error = VOP_READLINK(vp, &transfer, nd->credential);
    vattr va;
    const int attr_result = VOP_GETATTR(vp, &va, nd->credential);
    vput(vp);
    if (error) {
        m_freem(text);
        if (srv_reply(nd, slp, 92, error, mrq, &build))
            nfsm_srvpostopattr(nd, attr_result, &va, build);
        return 0;
    }
    (void)srv_reply(nd, slp, 92, 0, mrq, &build);
    if (srv_v3(nd))
        nfsm_srvpostopattr(nd, attr_result, &va, build);
    // The length is what the transfer consumed. A 5-byte link text is sent as length 5 followed by
    // 3 zero bytes, bringing the data to a multiple of four.
    const int length = NFS_SRVLINK_MAX - int(transfer.resid);
    build.put32(htonl(uint32_t(length)));
    if (length == 0) {
        m_freem(text);
        return 0;
    }
    text->len = length;
    nfs_zeropad(text, 0, nfsm_rndup(length) - length);
    // build.mb is not moved on to this mbuf, so nothing more may be appended through build
    // afterwards.
    build.mb->next = text;
    return 0;
}

// Data

static int read_limit(const nfsrvdesc* nd)
{
    // Caps a READ. For version 3, a request with a reply address gets the datagram limit and one
    // without it the larger stream limit.
    if (!srv_v3(nd))
        return NFS_V2MAXDATA;
    return nd->reply_address ? NFS_MAXDGRAMDATA : NFS_MAXDATA;
}

// Reads `count` bytes at `offset` into clusters after the reply's last mbuf; the bytes read.
static int read_into_chain(vnode* vp, nfsrvdesc* nd, nfsm_build_position& build, off_t offset, int count,
                           int* got)
{
    // Needs a count above zero: with none, no mbuf is allocated and build.mb would be set to null.
    // If a cluster had room for 2048 bytes, a count of 5000 would take three, filled with 2048,
    // 2048 and 904.
    mbuf* first = nullptr;
    mbuf* last = nullptr;
    for (int room = 0; room < count;) {
        mbuf* m = m_getcl(MB_WAIT, MBT_DATA, 0);
        m->len = 0;
        room += mbuf_trailingspace(m);
        if (last)
            last->next = m;
        else
            first = m;
        last = m;
    }
    int segments = 0;
    for (mbuf* m = first; m; m = m->next)
        segments++;
    iovec* iov = kmem_new_array<iovec>(size_t(segments));
    int left = count, i = 0;
    for (mbuf* m = first; m; m = m->next) {
        const int piece = min(left, mbuf_trailingspace(m));
        // Lengths are set as if the read will be complete. After a short read the caller has to
        // cut the chain by count minus *got.
        m->len = piece;
        iov[i++] = {m->data, size_t(piece)};
        left -= piece;
    }
    uio transfer{iov, segments, offset, size_t(count), UIO_READ, nullptr};
    uio_setup_sysspace(&transfer);
    // VIO_NODELOCKED says that the caller already holds the vnode lock.
    const int error = VOP_READ(vp, &transfer, VIO_NODELOCKED, nd->credential);
    kmem_delete_array(iov, size_t(segments));
    // The chain is attached even when the read failed, so that freeing the reply frees these
    // clusters too.
    build.mb->next = first;
    build.mb = last;
    *got = count - int(transfer.resid);
    return error;
}

// Lends the file's cached pages that hold `count` bytes at `offset` to one mbuf after the reply's last,
// mapped read-only in the socket's share of kernel space; the socket's send path gives them back when it
// frees the reply. EBUSY sends the caller to the copying path: no address space, or pages that cannot be lent
// now.
static int read_by_loan(vnode* vp, nfsdsock* slp, nfsm_build_position& build, off_t offset, int count)
{
    // The range is widened to whole pages. With 4096-byte pages, offset 5000 and count 8000 give
    // first 4096 and size 12288, so three pages are lent and the data begins 904 bytes into the
    // mapping.
    const voff_t first = trunc_page(offset);
    const vsize_t size = round_page(offset + count) - vsize_t(first);
    const vaddr_t kva = sokvaalloc(vaddr_t(first), size, slp->socket);
    if (kva == 0)
        return EBUSY;
    mbuf* m = m_get(MB_WAIT, MBT_DATA);
    vm_page** pages = m->own_ext.pages;
    // Nothing is mapped or attached yet, so a failure only has to return the address space and the
    // mbuf. Any error other than EBUSY fails the READ instead of falling back to copying.
    if (const int error = uvm_loanuobjpages(&vp->uobj, first, int(atop(size)), pages)) {
        sokvafree(kva, size);
        m_free(m);
        return error;
    }
    for (size_t i = 0; i < atop(size); i++)
        pmap_kenter_pa(kva + ptoa(i), uvm_vm_page_to_phys(pages[i]), VM_PROT_READ, 0);
    // Completes the mappings just entered, before anything reads through the new addresses.
    pmap_update(pmap_kernel());
    // From here the mbuf owns the loan, and soloanfree undoes it when the mbuf is freed.
    // MF_EXT_ROMAP marks the data as read-only, since these are the file's own cached pages and
    // must not be altered through the reply.
    m_extadd(m, reinterpret_cast<char*>(kva) + offset % PAGE_SIZE, size_t(count), soloanfree, slp->socket,
             MF_EXT_PAGES | MF_EXT_ROMAP);
    m->len = count;
    build.mb->next = m;
    build.mb = m;
    return 0;
}

static int nfsrv_read(nfsrvdesc* nd, nfsdsock* slp, lwp* l, mbuf** mrq)
{
    nfsrv_fh fh;
    SRV_GET_FH(nd, &fh);
    const bool v3 = srv_v3(nd);
    uint64_t offset;
    uint32_t asked;
    int error;
    if (v3) {
        error = nd->pos.get_hyper(&offset);
    } else {
        uint32_t offset32;
        error = nd->pos.get32(&offset32);
        offset = offset32;
    }
    if (!error)
        error = nd->pos.get32(&asked);
    if (error)
        return srv_short(nd, error);
    // An oversized request is shortened, not refused; the client sees the smaller count in the
    // reply and asks again for the rest.
    asked = min(asked, uint32_t(read_limit(nd)));

    nfsm_build_position build;
    vnode* vp;
    int rdonly;
    if ((error = resolve(nd, &fh, &vp, &rdonly)) != 0) {
        if (srv_reply(nd, slp, 2 * NFSX_UNSIGNED, error, mrq, &build))
            nfsm_srvpostopattr(nd, 1, nullptr, build);
        return 0;
    }
    if (vp->type != VREG) {
        error = v3 ? EINVAL : vp->type == VDIR ? EISDIR : EACCES;
    } else if (nfsrv_access(vp, AM_READ, nd->credential, rdonly, l, true) != 0) {
        // Execute permission is enough to read a regular file here, because a client must fetch a
        // program's contents in order to run it.
        error = nfsrv_access(vp, AM_EXEC, nd->credential, rdonly, l, true);
    }
    vattr va;
    const int attr_result = VOP_GETATTR(vp, &va, nd->credential);
    if (!error)
        error = attr_result;
    if (error) {
        vput(vp);
        if (srv_reply(nd, slp, 88, error, mrq, &build))
            nfsm_srvpostopattr(nd, attr_result, &va, build);
        return 0;
    }
    // Limits the read to what the file holds. For a size of 10000, an offset of 8192 and 8192
    // bytes asked, count is 1808. An offset at or past the end gives 0, which is a successful
    // empty read and not an error.
    const uint32_t count = offset < va.size ? uint32_t(min(uint64_t(asked), va.size - offset)) : 0;
    const int padded = nfsm_rndup(int(count));
    (void)srv_reply(nd, slp, padded + (v3 ? 100 : 80), 0, mrq, &build);
    const int reserved = v3 ? NFSX_UNSIGNED + NFSX_V3FATTR + 3 * NFSX_UNSIGNED : NFSX_V2FATTR + NFSX_UNSIGNED;
    // Space for the attributes and counts is reserved ahead of the data but filled in at the end,
    // when the bytes read and the new attributes are known. header_mbuf is remembered because the
    // read moves build.mb to the last data mbuf.
    auto* header = static_cast<uint32_t*>(build.reserve(reserved));
    mbuf* header_mbuf = build.mb;
    int got = 0;
    if (count > 0) {
        // EBUSY doubles as the signal to copy, whether lending is switched off or was not possible
        // this time.
        error = nfsd_use_loan ? read_by_loan(vp, slp, build, off_t(offset), int(count)) : EBUSY;
        if (!error)
            got = int(count);
        else if (error == EBUSY)
            error = read_into_chain(vp, nd, build, off_t(offset), int(count), &got);
        if (!error)
            error = VOP_GETATTR(vp, &va, nd->credential);
    }
    vput(vp);
    if (error) {
        // A successful reply has already been started, so it is thrown away together with any data
        // attached to it, and an error reply is built in its place.
        m_freem(std::exchange(*mrq, nullptr));
        if (srv_reply(nd, slp, 88, error, mrq, &build))
            nfsm_srvpostopattr(nd, 1, nullptr, build);
        return 0;
    }
    if (count > 0) {
        // The chain is cut to what was read; the padding follows it.
        nfs_zeropad(header_mbuf->next, int(count) - got, nfsm_rndup(got) - got);
    }
    if (v3) {
        header[0] = nfs_true;
        nfsm_srvfattr(nd, &va, header + 1);
        uint32_t* words = header + 1 + NFSX_V3FATTR / NFSX_UNSIGNED;
        // The count is sent as a result field and again as the length of the opaque data, with the
        // end-of-file word between them. In the example above, 8192 + 1808 reaches 10000, so end
        // of file is true.
        words[0] = htonl(uint32_t(got));
        words[1] = offset + uint64_t(got) >= va.size ? nfs_true : nfs_false;
        words[2] = htonl(uint32_t(got));
    } else {
        nfsm_srvfattr(nd, &va, header);
        header[NFSX_V2FATTR / NFSX_UNSIGNED] = htonl(uint32_t(got));
    }
    return 0;
}

static int nfsrv_write(nfsrvdesc* nd, nfsdsock* slp, lwp* l, mbuf** mrq)
{
    // Without a request there is nothing to decode or answer, and a null *mrq tells the caller
    // that no reply exists.
    if (!nd->request) {
        *mrq = nullptr;
        return 0;
    }
    nfsrv_fh fh;
    SRV_GET_FH(nd, &fh);
    const bool v3 = srv_v3(nd);
    uint64_t offset;
    // Version 2 has no stability argument, so its writes keep this default and are synchronous.
    uint32_t stability = NFSV3WRITE_FILESYNC, length;
    int error;
    if (v3) {
        // The separate byte count is read only to step over it; the length of the opaque data
        // decides how much is written.
        uint32_t ignored;
        error = nd->pos.get_hyper(&offset);
        if (!error)
            error = nd->pos.get32(&ignored);
        if (!error)
            error = nd->pos.get32(&stability);
    } else {
        uint32_t ignored, offset32;
        error = nd->pos.get32(&ignored);
        if (!error)
            error = nd->pos.get32(&offset32);
        if (!error)
            error = nd->pos.get32(&ignored);
        offset = offset32;
    }
    if (!error)
        error = nd->pos.get32(&length);
    if (error)
        return srv_short(nd, error);

    nfsm_build_position build;
    // The range checks come first because srv_trim_write takes a signed length and changes the
    // chain. A request carrying less data than it claims is refused with EIO before the file is
    // touched.
    if (int32_t(length) < 0 || length > uint32_t(NFS_SRVMAXDATA) ||
        !srv_trim_write(nd, nd->request, int(length))) {
        if (srv_reply(nd, slp, 2 * NFSX_UNSIGNED, EIO, mrq, &build))
            nfsm_srvwcc(nd, 1, nullptr, 1, nullptr, build);
        return 0;
    }
    vnode* vp;
    int rdonly;
    if ((error = resolve(nd, &fh, &vp, &rdonly)) != 0) {
        if (srv_reply(nd, slp, 2 * NFSX_UNSIGNED, error, mrq, &build))
            nfsm_srvwcc(nd, 1, nullptr, 1, nullptr, build);
        return 0;
    }
    vattr before, va;
    int before_result = 1;
    if (v3)
        before_result = VOP_GETATTR(vp, &before, nd->credential);
    if (vp->type != VREG)
        error = v3 ? EINVAL : vp->type == VDIR ? EISDIR : EACCES;
    else
        error = nfsrv_access(vp, AM_WRITE, nd->credential, rdonly, l, true);
    if (error) {
        vput(vp);
        if (srv_reply(nd, slp, 120, error, mrq, &build))
            nfsm_srvwcc(nd, before_result, &before, 1, nullptr, build);
        return 0;
    }
    // A zero-length write never reaches VOP_WRITE, yet the handle, type and permission checks
    // above still apply and the reply reports success.
    if (length > 0) {
        int segments;
        // The iovecs point into the request itself, so the write has to finish before srv_reply
        // frees that chain.
        iovec* iov = srv_chain_iovecs(nd->request, &segments);
        uio transfer{iov, segments, off_t(offset), size_t(length), UIO_WRITE, nullptr};
        uio_setup_sysspace(&transfer);
        const int flags =
            stability == NFSV3WRITE_UNSTABLE ? VIO_NODELOCKED : VIO_NODELOCKED | VIO_SYNC | VIO_DSYNC;
        error = VOP_WRITE(vp, &transfer, flags, nd->credential);
        nfsstats.srvvop_writes++;
        kmem_delete_array(iov, size_t(segments));
    }
    const int after_result = VOP_GETATTR(vp, &va, nd->credential);
    if (!error)
        error = after_result;
    vput(vp);
    if (!srv_reply(nd, slp, v3 ? 132 : 76, error, mrq, &build))
        return 0;
    if (v3) {
        nfsm_srvwcc(nd, before_result, &before, after_result, &va, build);
        if (error)
            return 0;
        build.put32(htonl(length));
        // A request for data-only stability is answered as FILESYNC, which is allowed because the
        // server may promise more than was asked and the write above used the full synchronous
        // flags.
        build.put32(htonl(stability == NFSV3WRITE_UNSTABLE ? NFSV3WRITE_UNSTABLE : NFSV3WRITE_FILESYNC));
        srv_put_verifier(build);
    } else {
        put_fattr(nd, &va, build);
    }
    return 0;
}

static int nfsrv_commit(nfsrvdesc* nd, nfsdsock* slp, lwp*, mbuf** mrq)
{
    nfsrv_fh fh;
    SRV_GET_FH(nd, &fh);
    uint64_t offset;
    uint32_t count;
    if (const int error = nd->pos.get_hyper(&offset) ?: nd->pos.get32(&count))
        return srv_short(nd, error);
    nfsm_build_position build;
    vnode* vp;
    int rdonly;
    if (const int error = resolve(nd, &fh, &vp, &rdonly)) {
        if (srv_reply(nd, slp, 2 * NFSX_UNSIGNED, error, mrq, &build))
            nfsm_srvwcc(nd, 1, nullptr, 1, nullptr, build);
        return 0;
    }
    vattr before, va;
    const int before_result = VOP_GETATTR(vp, &before, nd->credential);
    const uint64_t size = uint64_t(vp->size);
    // A count of zero means everything from the offset to the end of the file.
    uint64_t end = size;
    if (count != 0) {
        const uint64_t sum = offset + count;
        // The first test catches 64-bit wraparound and the second a range past the end. With size
        // 10000, offset 4096 and count 8192 the sum is 12288, so end becomes 10000.
        end = sum < offset || sum > size ? size : sum;
    }
    int error = 0;
    // An offset at or beyond the end leaves nothing to flush, and the reply is still a success
    // with the verifier.
    if (offset < end)
        error = VOP_FSYNC(vp, nd->credential, FSYNC_WAIT, off_t(offset), off_t(end));
    const int after_result = VOP_GETATTR(vp, &va, nd->credential);
    vput(vp);
    if (!srv_reply(nd, slp, 128, error, mrq, &build))
        return 0;
    nfsm_srvwcc(nd, before_result, &before, after_result, &va, build);
    if (!error)
        srv_put_verifier(build);
    return 0;
}

int nfsrv_readdir(nfsrvdesc* nd, nfsdsock* slp, lwp* l, mbuf** mrq);
int nfsrv_readdirplus(nfsrvdesc* nd, nfsdsock* slp, lwp* l, mbuf** mrq);
int nfsrv_create(nfsrvdesc* nd, nfsdsock* slp, lwp* l, mbuf** mrq);
int nfsrv_mkdir(nfsrvdesc* nd, nfsdsock* slp, lwp* l, mbuf** mrq);
int nfsrv_symlink(nfsrvdesc* nd, nfsdsock* slp, lwp* l, mbuf** mrq);
int nfsrv_mknod(nfsrvdesc* nd, nfsdsock* slp, lwp* l, mbuf** mrq);
int nfsrv_remove(nfsrvdesc* nd, nfsdsock* slp, lwp* l, mbuf** mrq);
int nfsrv_rmdir(nfsrvdesc* nd, nfsdsock* slp, lwp* l, mbuf** mrq);
int nfsrv_rename(nfsrvdesc* nd, nfsdsock* slp, lwp* l, mbuf** mrq);
int nfsrv_link(nfsrvdesc* nd, nfsdsock* slp, lwp* l, mbuf** mrq);

// Indexed by version 3 procedure number, so the order is fixed by the protocol: entry 6 is READ, 7
// is WRITE and 21 is COMMIT. Handlers that also serve version 2 tell the versions apart through
// srv_v3, not by their place here.
constinit nfsrv_proc* const nfsrv3_procs[NFS_NPROCEDURES] = {
    nfsrv_null,   nfsrv_getattr, nfsrv_setattr,  nfsrv_lookup, nfsrv3_access, nfsrv_readlink,
    nfsrv_read,   nfsrv_write,   nfsrv_create,   nfsrv_mkdir,  nfsrv_symlink, nfsrv_mknod,
    nfsrv_remove, nfsrv_rmdir,   nfsrv_rename,   nfsrv_link,   nfsrv_readdir, nfsrv_readdirplus,
    nfsrv_statfs, nfsrv_fsinfo,  nfsrv_pathconf, nfsrv_commit, nfsrv_noop,
};

// For write gathering, which answers with WRITE's layout.
int nfsrv_write_direct(nfsrvdesc* nd, nfsdsock* slp, lwp* l, mbuf** mrq)
{
    // nfsrv_write has internal linkage, so this wrapper is what gives code outside the file a name
    // to call.
    return nfsrv_write(nd, slp, l, mrq);
}
