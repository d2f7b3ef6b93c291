// The client's attribute cache, weak cache consistency, and the small XDR items of its calls.
#include "abi/device.h"
#include "abi/stat.h"
#include "arch/mips/intr.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/vfs/mount.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "miscfs/specfs/specfs.h"
#include "nfs/nfs.h"
#include "nfs/nfs_call.h"
#include "uvm/pager.h"

// Decodes the attributes in server replies into each node's cached vattr, answers attribute
// queries from that copy until it ages out, and encodes or decodes handles, times and optional
// items. A reply with weak cache consistency data passes through nfsm_wcc_data(),
// nfsm_postop_attr(), nfsm_loadattrcache() and nfs_loadattrcache(), which stamps the cache;
// nfs_getattrcache() later judges the copy by that stamp. Both sides reconcile np->size with
// np->attrs->size, and a larger local size wins while NN_MODIFIED is set. Parsing consumes the
// reply as it goes, so items must be taken in wire order. An outgoing call is begun by
// start_call(), filled by the put functions and sent by call().
static constexpr vtype nv3tov_type[8] = {VNON, VREG, VDIR, VBLK, VCHR, VLNK, VSOCK, VFIFO};
static constexpr vtype nv2tov_type[8] = {VNON, VREG, VDIR, VBLK, VCHR, VLNK, VNON, VNON};
static constexpr time_t WCC_OFF_PERIOD = 86400;
static constexpr uint32_t NO_MICROSECONDS = ~uint32_t{0};

// Blocks of a directory, a block device and a character device, as stat() shows them.
static constexpr int32_t DIRECTORY_BLOCKSIZE = 512, BLOCK_DEVICE_BLOCKSIZE = 2048,
                         CHAR_DEVICE_BLOCKSIZE = 65536;

// The lifetime is a tenth of the time since cached_mtime, held between the two limits, so a file
// left alone for long is asked about less often. One last changed 300 seconds ago gets 30 seconds
// before clamping. NFSARG_NOAC is tested first and therefore overrides even the minimum given to
// modified nodes.
int nfs_attrtimeo(const nfsmnt* nmp, const nfsnode* np)
{
    if (nmp->flags & NFSARG_NOAC)
        return 0;
    if (np->flags & NN_MODIFIED)
        return NFS_MINATTRTIMO;
    const int64_t age = (int64_t(time_second) - int64_t(np->cached_mtime.tv_sec)) / 10;
    const uint32_t lifetime = uint32_t(age);
    return int(clamp<uint32_t>(lifetime, NFS_MINATTRTIMO, NFS_MAXATTRTIMO));
}

// The size of a regular file's pages follows `size`.
static void resize_pages(vnode* vp, nfsnode* np)
{
    genfs_node_wrlock(vp);
    uvm_vnp_setsize(vp, off_t(np->size));
    genfs_node_unlock(vp);
}

// Applies only while NN_CHG is set, and then each time separately by its own flag. Both callers
// pass their output copy, so np->attrs keeps the times the server sent.
static void substitute_local_times(const nfsnode* np, vattr* vap)
{
    if (!(np->flags & NN_CHG))
        return;
    if (np->flags & NN_ACC)
        vap->atime = np->local_atime;
    if (np->flags & NN_UPD)
        vap->mtime = np->local_mtime;
}

// Returns ENOENT when the caller must ask the server. The call can write to the node as well as
// read it, since a size mismatch is settled here before the attributes are copied out.
int nfs_getattrcache(vnode* vp, vattr* vap)
{
    nfsnode* np = VTONFS(vp);
    const nfsmnt* nmp = VFSTONFS(vp->mount);
    // A stamp of 0 means that nothing valid is cached. The comparison is >=, so a lifetime of 0
    // misses even for attributes loaded within the same second.
    if (np->attr_stamp == 0 || time_second - np->attr_stamp >= nfs_attrtimeo(nmp, np)) {
        nfsstats.attrcache_misses++;
        return ENOENT;
    }
    nfsstats.attrcache_hits++;
    vattr* cached = np->attrs;
    // With NN_MODIFIED set, a cached size of 4096 and a local size of 8192 give 8192 in both
    // places, because the server has not yet seen the extension. Without the flag the same pair
    // gives 4096, and the page size is cut to match.
    if (cached->size != np->size) {
        if (vp->type == VREG) {
            if ((np->flags & NN_MODIFIED) && cached->size < np->size)
                cached->size = np->size;
            else
                np->size = cached->size;
            resize_pages(vp, np);
        } else {
            np->size = cached->size;
        }
    }
    *vap = *cached;
    substitute_local_times(np, vap);
    return 0;
}

// np->size must already hold the new size. Cached pages are written out synchronously and freed
// before the size is changed, all under the genfs node lock, which keeps page-in and page-out from
// seeing a half-changed size.
static void flush_and_resize(vnode* vp, nfsnode* np)
{
    genfs_node_wrlock(vp);
    // VOP_PUTPAGES expects the object lock held and releases it itself, which is why no matching
    // exit follows.
    rw_enter(vp->uobj.lock, RW_WRITER);
    (void)VOP_PUTPAGES(vp, 0, 0, PGF_CLEANIT | PGF_SYNCIO | PGF_FREE | PGF_ALLPAGES);
    uvm_vnp_setsize(vp, off_t(np->size));
    genfs_node_unlock(vp);
}

// Carries out the page flush that a load with LOADATTR_NOTRUNC put off. np->size was already
// updated by that load; only the pages still lag behind.
void nfs_delayedtruncate(vnode* vp)
{
    nfsnode* np = VTONFS(vp);
    if (!(np->flags & NN_TRUNCDELAYED))
        return;
    // Cleared before the flush, so that a load which sets the flag again while pages are being
    // written is not forgotten.
    np->flags &= ~NN_TRUNCDELAYED;
    flush_and_resize(vp, np);
}

// XDR sends the high word first: words 1 and 2 give 4294967298.
static uint64_t hyper_at(const uint32_t* words) { return uint64_t(ntohl(words[0])) << 32 | ntohl(words[1]); }

static timespec v3_time(const uint32_t* words) { return {time_t(ntohl(words[0])), long(ntohl(words[1]))}; }

// Version 2 carries microseconds: 250000 becomes 250000000 nanoseconds. All bits set means that
// none were given and reads as 0, matching what put_v2_time() sends.
static timespec v2_time(const uint32_t* words)
{
    const uint32_t microseconds = ntohl(words[1]);
    return {time_t(ntohl(words[0])), microseconds == NO_MICROSECONDS ? 0 : long(microseconds) * 1000};
}

// Word offsets of fattr3 and of a version 2 fattr.
enum {
    F3_TYPE,
    F3_MODE,
    F3_NLINK,
    F3_UID,
    F3_GID,
    F3_SIZE,
    F3_USED = 7,
    F3_SPEC1 = 9,
    F3_SPEC2,
    F3_FSID,
    F3_FILEID = 13,
    F3_ATIME = 15,
    F3_MTIME = 17,
    F3_CTIME = 19
};
enum {
    F2_TYPE,
    F2_MODE,
    F2_NLINK,
    F2_UID,
    F2_GID,
    F2_SIZE,
    F2_BLOCKSIZE,
    F2_RDEV,
    F2_BLOCKS,
    F2_FSID,
    F2_FILEID,
    F2_ATIME,
    F2_MTIME = 13,
    F2_CTIME = 15
};

// Runs only while the vnode is still VNON, since the operation vector and the special node or
// mutex must be set up once. It also gives cached_mtime its first value; later loads leave that
// field alone, so a change on the server still shows as a difference from attrs->mtime.
static void first_type(vnode* vp, nfsnode* np, vtype type, dev_t rdev, const timespec& mtime)
{
    vp->type = type;
    if (type == VFIFO) {
        vp->op = fifo_nfsv2nodeop_p;
    } else if (type == VCHR || type == VBLK) {
        vp->op = spec_nfsv2nodeop_p;
        spec_node_init(vp, rdev);
    } else if (type == VREG) {
        mutex_init(&np->commit_mutex, MUTEX_DEFAULT, IPL_NONE);
    }
    np->cached_mtime = mtime;
}

// Overwrites np->attrs from the wire words at fp, which must hold a whole attribute block of the
// mount's version. A null vaper skips the copy for the caller. Without LOADATTR_NOTRUNC a size
// change of a regular file flushes its pages here, so a caller that cannot take that must pass the
// flag and call nfs_delayedtruncate() later.
int nfs_loadattrcache(vnode** vpp, const uint32_t* fp, vattr* vaper, int flags)
{
    vnode* vp = *vpp;
    nfsnode* np = VTONFS(vp);
    const nfsmnt* nmp = VFSTONFS(vp->mount);
    const bool v3 = nfs_is_v3(nmp);

    vtype type;
    // The first five words, type to group, have the same offsets in both versions, so F3_ names
    // serve for either.
    const mode_t mode = mode_t(ntohl(fp[F3_MODE]));
    dev_t rdev;
    timespec mtime, ctime;
    if (v3) {
        type = nv3tov_type[ntohl(fp[F3_TYPE]) & 7];
        rdev = makedev(ntohl(fp[F3_SPEC1]), ntohl(fp[F3_SPEC2]));
        mtime = v3_time(fp + F3_MTIME);
        ctime = v3_time(fp + F3_CTIME);
    } else {
        type = nv2tov_type[ntohl(fp[F2_TYPE]) & 7];
        // The version 2 type alone does not settle these two cases: sockets, for one, have no
        // entry in its table. The format bits of the mode decide instead.
        if (type == VNON || type == VREG)
            type = iftovt(mode);
        rdev = dev_t(ntohl(fp[F2_RDEV]));
        mtime = v2_time(fp + F2_MTIME);
        ctime = {time_t(ntohl(fp[F2_CTIME])), 0};
        if (type == VCHR && rdev == dev_t(~0u))
            type = VFIFO; // how version 2 tells of a FIFO
    }

    if (vp->type == VNON)
        first_type(vp, np, type, rdev, mtime);

    vattr* vap = np->attrs;
    const uid_t uid = ntohl(fp[F3_UID]);
    const gid_t gid = ntohl(fp[F3_GID]);
    // Cached access results depend on owner, group and mode, and a new ctime hints at a change in
    // any of them. The test must precede the assignments below, which overwrite the old values it
    // compares with.
    if (np->access_stamp != -1 &&
        (vap->uid != uid || vap->gid != gid || (vap->mode & ALLPERMS) != (mode & ALLPERMS) ||
         vap->ctime.tv_sec != ctime.tv_sec || vap->ctime.tv_nsec != ctime.tv_nsec))
        np->access_stamp = -1;

    vap->type = type;
    vap->mode = mode & ALLPERMS;
    vap->nlink = ntohl(fp[F3_NLINK]) & 0xffff;
    vap->uid = uid;
    vap->gid = gid;
    vap->rdev = rdev;
    vap->mtime = mtime;
    vap->ctime = ctime;
    vap->birthtime = {time_t(VNOVAL), long(VNOVAL)};
    // The file system id comes from the local mount, not from the reply, so files of one mount
    // show the same device.
    vap->fsid = dev_t(int32_t(vp->mount->stat.f_fsidx.val[0]));
    switch (type) {
    case VDIR:
        vap->blocksize = DIRECTORY_BLOCKSIZE;
        break;
    case VBLK:
        vap->blocksize = BLOCK_DEVICE_BLOCKSIZE;
        break;
    case VCHR:
        vap->blocksize = CHAR_DEVICE_BLOCKSIZE;
        break;
    default:
        vap->blocksize = v3 ? int32_t(vp->mount->stat.f_iosize) : int32_t(ntohl(fp[F2_BLOCKSIZE]));
    }
    vap->flags = 0;
    vap->filerev = 0;
    if (v3) {
        vap->size = hyper_at(fp + F3_SIZE);
        vap->bytes = hyper_at(fp + F3_USED);
        vap->fileid = ino_t(hyper_at(fp + F3_FILEID));
        vap->atime = v3_time(fp + F3_ATIME);
        vap->gen = 0; // the reply carries none
    } else {
        vap->size = ntohl(fp[F2_SIZE]);
        vap->bytes = uint64_t(int64_t(int32_t(ntohl(fp[F2_BLOCKS])))) * 512;
        vap->fileid = ino_t(int64_t(int32_t(ntohl(fp[F2_FILEID]))));
        vap->atime = v2_time(fp + F2_ATIME);
        vap->gen = ntohl(fp[F2_CTIME + 1]);
    }

    // Refused before np->size, the pages and attr_stamp are touched.
    if (vap->size > nmp->max_file_size)
        return EFBIG;
    if (vap->size != np->size) {
        if ((np->flags & NN_MODIFIED) && vap->size < np->size) {
            vap->size = np->size;
        } else {
            np->size = vap->size;
            if (vp->type == VREG) {
                // np->size changes at once in either case; the flag only postpones the work on the
                // pages.
                if (flags & LOADATTR_NOTRUNC)
                    np->flags |= NN_TRUNCDELAYED;
                else
                    flush_and_resize(vp, np);
            }
        }
    }
    // Reached only on success, so a refused reply does not extend the cache's lifetime.
    np->attr_stamp = time_second;
    if (vaper) {
        *vaper = *vap;
        substitute_local_times(np, vaper);
    }
    return 0;
}

int nfsm_loadattrcache(vnode** vpp, nfsm_parse_position& pos, vattr* vap, int flags)
{
    const bool v3 = nfs_is_v3(VFSTONFS((*vpp)->mount));
    void* wire;
    TRY(pos.take(v3 ? NFSX_V3FATTR : NFSX_V2FATTR, &wire));
    return nfs_loadattrcache(vpp, static_cast<const uint32_t*>(wire), vap, flags);
}

// Reads the flag word and, if it is set, the attributes behind it. A return of 0 with *present
// false is normal: the server may leave them out, and the cache then stays as it was.
int nfsm_postop_attr(vnode** vpp, nfsm_parse_position& pos, bool* present, int flags)
{
    uint32_t follows;
    TRY(pos.get32(&follows));
    *present = follows != 0;
    if (!*present)
        return 0;
    return nfsm_loadattrcache(vpp, pos, nullptr, flags);
}

// Compares the server's attributes from before the operation with what is cached, then loads those
// from after it. If they match, nobody else changed the file in between, and the caches can be
// carried forward instead of dropped. Both optional outputs are set to false first, so they are
// defined on every error return.
int nfsm_wcc_data(vnode** vpp, nfsm_parse_position& pos, int flags, bool check, bool* mtime_unchanged,
                  bool* post_attributes)
{
    if (post_attributes)
        *post_attributes = false;
    if (mtime_unchanged)
        *mtime_unchanged = false;
    nfsnode* np = VTONFS(*vpp);
    uint32_t follows;
    TRY(pos.get32(&follows));
    bool have_before = false, ctime_matched = false, mtime_matched = false, cached_matched = false;
    timespec before_mtime{}, before_ctime{};
    if (follows != 0) {
        void* wire;
        TRY(pos.take(NFSX_V3WCCATTR, &wire));
        const auto* words = static_cast<const uint32_t*>(wire);
        // The block holds size, mtime and ctime at two words each, hence offsets 2 and 4.
        before_mtime = v3_time(words + 2);
        before_ctime = v3_time(words + 4);
        have_before = true;
        // These comparisons must be made before nfsm_postop_attr(), which replaces the cached
        // attributes. Note that name_cache_mtime is matched with a change time, and is renewed
        // from one below.
        ctime_matched = np->name_cache_ctime == before_ctime.tv_sec;
        mtime_matched = (*vpp)->type == VDIR && np->name_cache_mtime.tv_sec == before_ctime.tv_sec &&
                        np->name_cache_mtime.tv_nsec == before_ctime.tv_nsec;
        cached_matched = check && np->cached_mtime.tv_sec == before_mtime.tv_sec &&
                         np->cached_mtime.tv_nsec == before_mtime.tv_nsec;
    }
    bool have_after;
    TRY(nfsm_postop_attr(vpp, pos, &have_after, flags));
    if (post_attributes)
        *post_attributes = have_after;
    if (have_before && have_after) {
        // When the check fails, the matches rest on times that cannot be relied on: the name cache
        // stamps are not renewed and *mtime_unchanged stays false.
        if (nfs_check_wccdata(np, before_ctime, before_mtime, check) != 0)
            return 0;
        if (ctime_matched)
            np->name_cache_ctime = np->attrs->ctime.tv_sec;
        if (mtime_matched)
            np->name_cache_mtime = np->attrs->ctime;
    }
    if (mtime_unchanged)
        *mtime_unchanged = cached_matched;
    return 0;
}

static bool later(const timespec& a, const timespec& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Needs np->attrs to hold the attributes from after the operation, while ctime and mtime are those
// from before it. A successful change must move mtime forward, and for a directory ctime too;
// equal times count as a failure, as happens with a server whose clock is too coarse. Returns
// EINVAL for bad data, EPERM while the data is still being disregarded, and 0 when it may be used.
int nfs_check_wccdata(nfsnode* np, const timespec& ctime, const timespec& mtime, bool check)
{
    if (!check)
        return 0;
    nfsmnt* nmp = VFSTONFS(np->vp->mount);
    const vattr* vap = np->attrs;
    const char* reason = nullptr;
    if (!later(vap->mtime, mtime))
        reason = "mtime";
    if (np->vp->type == VDIR && !later(vap->ctime, ctime))
        reason = "ctime";
    const bool recently_off = [&] {
        return (nmp->internal_flags & NMI_WCCOFF) && time_second - nmp->wcc_disabled_time < WCC_OFF_PERIOD;
    }();
    if (reason) {
        mutex_guard held(nmp->lock);
        // Logged only when a new off period begins, not on each detection within one.
        if (!((nmp->internal_flags & NMI_WCCOFF) && time_second - nmp->wcc_disabled_time < WCC_OFF_PERIOD))
            printf("%s: inaccurate wcc data (%s) detected, disabling wcc (ctime %u.%09u %u.%09u, mtime "
                   "%u.%09u %u.%09u)\n",
                   nmp->mount->stat.f_mntfromname, reason, unsigned(vap->ctime.tv_sec),
                   unsigned(vap->ctime.tv_nsec), unsigned(ctime.tv_sec), unsigned(ctime.tv_nsec),
                   unsigned(vap->mtime.tv_sec), unsigned(vap->mtime.tv_nsec), unsigned(mtime.tv_sec),
                   unsigned(mtime.tv_nsec));
        nmp->internal_flags |= NMI_WCCOFF;
        // Each detection restarts the period. One at second 1000 lasts until 87400; another at
        // 50000 moves the end to 136400.
        nmp->wcc_disabled_time = time_second;
        return EINVAL;
    }
    if (recently_off)
        return EPERM;
    // The period has run out and this reply passed the test, so the data is used again from this
    // call on.
    if (nmp->internal_flags & NMI_WCCOFF) {
        mutex_guard held(nmp->lock);
        nmp->internal_flags &= ~NMI_WCCOFF;
        printf("%s: re-enabling wcc\n", nmp->mount->stat.f_mntfromname);
    }
    return 0;
}

// Version 3 sends the handle with its length, version 2 as a fixed block of NFSX_V2FH bytes
// without one.
void nfsm_fhtom(nfsm_build_position& build, const nfsnode* np, bool v3)
{
    if (v3) {
        build.put_opaque(np->fh, np->fh_size);
        return;
    }
    memcpy(build.reserve(NFSX_V2FH), np->fh, NFSX_V2FH);
}

// *fh is the pointer that take() yields, not a copy made here, and *size is the length without
// padding.
int nfsm_getfh(nfsm_parse_position& pos, bool v3, uint8_t** fh, int* size)
{
    int length = NFSX_V2FH;
    if (v3) {
        uint32_t announced;
        TRY(pos.get32(&announced));
        // Tested while still unsigned, so that a huge length cannot turn negative in the
        // conversion to int.
        if (announced == 0 || announced > uint32_t(NFSX_V3FHMAX))
            return EBADRPC;
        length = int(announced);
    }
    void* at;
    // XDR pads opaque data to four bytes: a handle of 29 bytes takes up 32, and the next item
    // starts after the padding.
    TRY(pos.take(nfsm_rndup(length), &at));
    *fh = static_cast<uint8_t*>(at);
    *size = length;
    return 0;
}

// A call's arguments start with the node's handle; `more` is room for what follows.
nfsm_build_position start_call(const nfsnode* np, bool v3, int more, mbuf** arguments)
{
    nfsm_build_position build;
    // Room is reserved for a length word and the largest handle whatever the version, so `more`
    // counts only what the caller adds. *arguments keeps the head of the chain, which is what
    // call() must be given.
    build.mb = nfsm_reqh(NFSX_UNSIGNED + NFSX_V3FHMAX + more, &build.bpos);
    *arguments = build.mb;
    nfsm_fhtom(build, np, v3);
    return build;
}

// A return of 0 means only that a reply arrived. The server's own verdict is in result.nfs_error,
// which callers must test separately, because a refusal can still carry attributes worth parsing.
// The reply is handed to result.kept, as result.pos points into it.
int call(nfsnode* np, mbuf* arguments, int procedure, kauth_cred* cred, call_reply& result,
         int* retransmitted)
{
    nfsstats.rpccnt[procedure]++;
    mbuf* reply = nullptr;
    const int error = nfs_request(np, arguments, procedure, curlwp, cred, &reply, &result.pos.md,
                                  &result.pos.dpos, retransmitted);
    // Without NFSERR_RETERR the error comes with no reply to parse, so result is left unset.
    if (error != 0 && !(error & NFSERR_RETERR))
        return error;
    *result.kept.out() = reply;
    result.nfs_error = error & ~NFSERR_RETERR;
    return 0;
}

bool same_handle(const nfsnode* np, const uint8_t* fh, int size)
{
    // The sizes are compared first, so memcmp() never runs past the shorter handle.
    return np->fh_size == size && memcmp(np->fh, fh, size_t(size)) == 0;
}

// How a time of a SETATTR travels in version 3.
enum : uint32_t { DONT_CHANGE = 0, SET_TO_SERVER_TIME = 1, SET_TO_CLIENT_TIME = 2 };

// Writes one word, or three when the client's time is sent. A time within the current second is
// left to the server's clock, and its nanoseconds are not sent.
void put_v3_time(nfsm_build_position& build, const timespec& ts)
{
    if (ts.tv_sec == time_t(VNOVAL)) {
        build.put32(htonl(DONT_CHANGE));
    } else if (ts.tv_sec == time_second) {
        build.put32(htonl(SET_TO_SERVER_TIME));
    } else {
        build.put32(htonl(SET_TO_CLIENT_TIME));
        build.put32(htonl(uint32_t(ts.tv_sec)));
        build.put32(htonl(uint32_t(ts.tv_nsec)));
    }
}

// Takes one word if absent and two if given; value is in host byte order.
void put_optional(nfsm_build_position& build, uint32_t value, bool given)
{
    build.put32(given ? nfs_true : nfs_false);
    if (given)
        build.put32(htonl(value));
}

// Always two words, as version 2 has no flag for an absent time: all bits set stands for one not
// given. 5 seconds and 123456789 nanoseconds go out as 5 and 123456.
void put_v2_time(nfsm_build_position& build, const timespec& ts)
{
    const bool given = ts.tv_sec != time_t(VNOVAL);
    build.put32(given ? htonl(uint32_t(ts.tv_sec)) : nfs_xdrneg1);
    build.put32(given && ts.tv_nsec != long(VNOVAL) ? htonl(uint32_t(ts.tv_nsec / 1000)) : nfs_xdrneg1);
}
