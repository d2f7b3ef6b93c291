// Writing to the server: WRITE and COMMIT calls, the two byte ranges of a regular file that say what the
// server holds on its disk and what still awaits a COMMIT, and their reset when the server's write verifier
// changes, which means it restarted and may have lost whatever was not committed.
//
// The verifier's test and store are made under the mount's `lock`, so that of several calls that see a new
// verifier at once exactly one reports it. nfs_clearcommit() holds commit_lock as writer; the buffer writes
// that read and change the ranges hold it as reader.
#include "abi/errno.h"
#include "kern/alloc/pool.h"
#include "kern/device/iostat.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/condvar.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "nfs/nfs.h"
#include "uvm/page.h"

uint64_t nfs_commitsize;

static constexpr int NFSX_V3WRITEVERF = 8;

// The part of a WRITE reply after its status: the count written, the stability granted, the verifier.
struct write_result {
    uint32_t count;
    uint32_t committed;
    uint8_t verifier[NFSX_V3WRITEVERF];
};
static_assert(sizeof(write_result) == 16);

// Takes in the server's verifier; true when this call is the one to report that it changed.
static bool note_verifier(nfsmnt* nmp, const uint8_t* verifier)
{
    mutex_guard held(nmp->lock);
    if (!(nmp->internal_flags & NMI_WRITEVERF)) {
        memcpy(nmp->write_verifier, verifier, NFSX_V3WRITEVERF);
        nmp->internal_flags |= NMI_WRITEVERF;
        return false;
    }
    if (nmp->internal_flags & NMI_STALEVERF) {
        memcpy(nmp->write_verifier, verifier, NFSX_V3WRITEVERF);
        return false;
    }
    if (memcmp(nmp->write_verifier, verifier, NFSX_V3WRITEVERF) == 0)
        return false;
    memcpy(nmp->write_verifier, verifier, NFSX_V3WRITEVERF);
    nmp->internal_flags |= NMI_STALEVERF;
    return true;
}

// Where a pass of the write began, so that it can be sent again.
struct uio_mark {
    off_t offset;
    size_t resid;
    void* base;
    size_t length;

    explicit uio_mark(const uio* uiop)
        : offset(uiop->offset), resid(uiop->resid), base(uiop->iov->base), length(uiop->iov->len)
    {}
    void restore(uio* uiop) const
    {
        uiop->offset = offset;
        uiop->resid = resid;
        uiop->iov->base = base;
        uiop->iov->len = length;
    }
};

// Gives the uio back the bytes the server did not take.
static void back_up(uio* uiop, size_t bytes)
{
    uiop->offset -= off_t(bytes);
    uiop->resid += bytes;
    uiop->iov->base = static_cast<char*>(uiop->iov->base) - bytes;
    uiop->iov->len += bytes;
}

// The caller's pages lent to the requests of one write call. The count starts at 1 for the call itself; each
// mbuf that points into the pages holds one more until the network stack frees its last copy, which it may do
// at any time, retransmissions included. The call does not return while the count is above 0.
struct writerpc_loan {
    mutex lock;
    condvar cv;
    int count;

    writerpc_loan()
    {
        mutex_init(&lock, MUTEX_DRIVER, IPL_VM);
        cv_init(&cv, "nfsmblk");
        count = 1;
    }
    ~writerpc_loan()
    {
        cv_destroy(&cv);
        mutex_destroy(&lock);
    }
    void hold()
    {
        mutex_guard held(lock);
        count++;
    }
    // Drops the call's own count and waits for every lent mbuf to come back.
    void drain()
    {
        mutex_guard held(lock);
        count--;
        while (count > 0)
            cv_wait(&cv, &lock);
    }
};

void nfs_writerpc_extfree(mbuf* m, void*, size_t, void* arg)
{
    auto* loan = static_cast<writerpc_loan*>(arg);
    m->data = nullptr;
    pool_cache_put_paddr(mb_cache, m, POOL_PADDR_INVALID);
    mutex_guard held(loan->lock);
    if (--loan->count == 0)
        cv_signal(&loan->cv);
}

// Points a fresh mbuf at the uio's next `length` bytes, without copying them, chained behind `last`.
static void lend_data(uio* uiop, mbuf** last, uint32_t length, writerpc_loan* loan)
{
    mbuf* m = m_get(MB_WAIT, MBT_DATA);
    m_extadd(m, uiop->iov->base, length, nfs_writerpc_extfree, loan, MF_EXT_ROMAP);
    m->len = int(length);
    (*last)->next = m;
    *last = m;
    uiop->iov->base = static_cast<char*>(uiop->iov->base) + length;
    uiop->iov->len -= length;
    uiop->resid -= length;
    uiop->offset += off_t(length);
    loan->hold();
}

// One WRITE of `length` bytes from the uio. *written is what the server took; *granted is lowered by the
// stability it granted; *changed tells that this call saw a new verifier.
static int write_one(vnode* vp, uio* uiop, uint32_t length, int asked, writerpc_loan* loan, int* granted,
                     uint32_t* written, bool* changed)
{
    nfsnode* np = VTONFS(vp);
    nfsmnt* nmp = VFSTONFS(vp->mount);
    const bool v3 = nfs_is_v3(nmp);
    nfsstats.rpccnt[NFSPROC_WRITE]++;
    nfsm_build_position build;
    build.mb = nfsm_reqh(
        NFSX_UNSIGNED + NFSX_V3FHMAX + 5 * NFSX_UNSIGNED + (loan ? 0 : nfsm_rndup(int(length))), &build.bpos);
    mbuf* arguments = build.mb;
    nfsm_fhtom(build, np, v3);
    if (v3) {
        build.put_hyper(uint64_t(uiop->offset));
        build.put32(htonl(length));
        build.put32(htonl(uint32_t(asked)));
    } else {
        build.put32(htonl(uint32_t(uiop->offset))); // the begin offset, unused
        build.put32(htonl(uint32_t(uiop->offset)));
        build.put32(htonl(length)); // the total count, unused
    }
    build.put32(htonl(length));
    if (loan) {
        lend_data(uiop, &build.mb, length, loan);
        nfs_zeropad(arguments, 0, nfsm_rndup(int(length)) - int(length));
    } else if (const int error = nfsm_uiotombuf(uiop, &build.mb, int(length), &build.bpos); error != 0) {
        m_freem(arguments);
        return error;
    }

    mbuf* reply;
    nfsm_parse_position pos;
    int error = nfs_request(np, arguments, NFSPROC_WRITE, curlwp, np->write_cred, &reply, &pos.md, &pos.dpos,
                            nullptr);
    if (error != 0 && !(error & NFSERR_RETERR))
        return error;
    const mbuf_chain owned(reply);
    error &= ~NFSERR_RETERR;
    *written = length;
    if (!v3)
        return nfsm_loadattrcache(&vp, pos, nullptr, LOADATTR_NOTRUNC);

    bool unchanged = false;
    TRY(nfsm_wcc_data(&vp, pos, LOADATTR_NOTRUNC, error == 0, &unchanged));
    TRY(error);
    void* wire;
    TRY(pos.take(sizeof(write_result), &wire));
    const auto* result = static_cast<const write_result*>(wire);
    const uint32_t count = ntohl(result->count);
    if (count == 0)
        return EIO;
    if (count < length) {
        back_up(uiop, length - count);
        *written = count;
    }
    const int committed = int(ntohl(result->committed));
    if (*granted == NFSV3WRITE_FILESYNC)
        *granted = committed;
    else if (*granted == NFSV3WRITE_DATASYNC && committed == NFSV3WRITE_UNSTABLE)
        *granted = NFSV3WRITE_UNSTABLE;
    *changed = note_verifier(nmp, result->verifier);
    // The server's file was as we knew it before this write: what we cache is still its content.
    if (unchanged)
        np->cached_mtime = np->attrs->mtime;
    return 0;
}

int nfs_writerpc(vnode* vp, uio* uiop, int* stability, bool pages_protected, bool* verifier_changed)
{
    nfsmnt* nmp = VFSTONFS(vp->mount);
    if (vp->mount->flag & MNT_RDONLY)
        panic("writerpc readonly vp %p", vp);
    if (uint64_t(uiop->offset) + uiop->resid > nmp->max_file_size)
        return EFBIG;
    // Protected pages cannot change while the requests are out: they are lent, not copied.
    writerpc_loan loan;
    writerpc_loan* lending = pages_protected ? &loan : nullptr;
    int granted = NFSV3WRITE_FILESYNC;
    long bytes = 0;
    iostat_busy(nmp->io_stats);
    size_t remaining = uiop->resid;
    int error = 0;
    for (bool again = true; again && error == 0;) {
        again = false;
        const uio_mark pass(uiop);
        const size_t pass_start = remaining;
        while (remaining > 0) {
            const uint32_t length = uint32_t(min<size_t>(remaining, size_t(nmp->write_size)));
            uint32_t written = 0;
            bool changed = false;
            error = write_one(vp, uiop, length, *stability, lending, &granted, &written, &changed);
            if (error != 0)
                break;
            remaining -= written;
            bytes += long(written);
            if (changed) {
                *verifier_changed = true;
                // What went out unstable in earlier requests of this pass may be gone with the old server.
                if (granted == NFSV3WRITE_UNSTABLE && written != pass_start) {
                    pass.restore(uiop);
                    remaining = pass_start;
                    again = true;
                    break;
                }
            }
        }
    }
    iostat_unbusy(nmp->io_stats, bytes, false);
    loan.drain();
    *stability = granted;
    if (error != 0)
        uiop->resid = remaining;
    return error;
}

int nfs_commit(vnode* vp, uint64_t offset, uint32_t count, lwp* l)
{
    nfsnode* np = VTONFS(vp);
    nfsmnt* nmp = VFSTONFS(vp->mount);
    {
        mutex_guard held(nmp->lock);
        if (!(nmp->internal_flags & NMI_WRITEVERF))
            return 0; // nothing on this mount was ever written unstable
    }
    nfsstats.rpccnt[NFSPROC_COMMIT]++;
    nfsm_build_position build;
    build.mb = nfsm_reqh(NFSX_UNSIGNED + NFSX_V3FHMAX + 3 * NFSX_UNSIGNED, &build.bpos);
    mbuf* arguments = build.mb;
    nfsm_fhtom(build, np, true);
    build.put_hyper(offset);
    build.put32(htonl(count));
    mbuf* reply;
    nfsm_parse_position pos;
    int error =
        nfs_request(np, arguments, NFSPROC_COMMIT, l, np->write_cred, &reply, &pos.md, &pos.dpos, nullptr);
    if (error != 0 && !(error & NFSERR_RETERR))
        return error;
    const mbuf_chain owned(reply);
    error &= ~NFSERR_RETERR;
    TRY(nfsm_wcc_data(&vp, pos, LOADATTR_NOTRUNC));
    if (error != 0)
        return error;
    void* wire;
    TRY(pos.take(NFSX_V3WRITEVERF, &wire));
    mutex_guard held(nmp->lock);
    if ((nmp->internal_flags & NMI_STALEVERF) || memcmp(nmp->write_verifier, wire, NFSX_V3WRITEVERF) != 0) {
        memcpy(nmp->write_verifier, wire, NFSX_V3WRITEVERF);
        nmp->internal_flags |= NMI_STALEVERF;
        return NFSERR_STALEWRITEVERF;
    }
    return 0;
}

// A half-open range of bytes and the commit flag that makes it valid.
struct commit_range {
    int64_t& lo;
    int64_t& hi;
    int& flags;
    int valid;

    void add(int64_t offset, int64_t length)
    {
        const int64_t end = offset + length;
        if (!(flags & valid)) {
            lo = offset;
            hi = end;
            flags |= valid;
            return;
        }
        lo = min(lo, offset);
        hi = max(hi, end);
    }
    bool contains(int64_t offset, int64_t length) const
    {
        return (flags & valid) && lo <= offset && offset + length <= hi;
    }
    // Only one remainder is kept when the deletion falls strictly inside: the larger one. A range deleted
    // whole is no longer valid, so that a later addition covers no bytes between it and the old bounds.
    void remove(int64_t offset, int64_t length)
    {
        const int64_t end = offset + length;
        if (!(flags & valid) || hi < offset || end < lo)
            return;
        if (lo >= offset && end >= hi) {
            lo = hi = 0;
            flags &= ~valid;
        } else if (lo >= offset)
            lo = end;
        else if (end >= hi)
            hi = offset;
        else if (hi - end > offset - lo)
            hi = offset;
        else
            lo = end;
    }
};

static commit_range committed(nfsnode* np)
{
    return {np->pushed_lo, np->pushed_hi, np->commit_flags, NFS_COMMIT_PUSHED_VALID};
}

static commit_range to_be_committed(nfsnode* np)
{
    return {np->push_lo, np->push_hi, np->commit_flags, NFS_COMMIT_PUSH_VALID};
}

void nfs_add_committed_range(vnode* vp, int64_t offset, int64_t length)
{
    committed(VTONFS(vp)).add(offset, length);
}

void nfs_del_committed_range(vnode* vp, int64_t offset, int64_t length)
{
    committed(VTONFS(vp)).remove(offset, length);
}

bool nfs_in_committed_range(vnode* vp, int64_t offset, int64_t length)
{
    return committed(VTONFS(vp)).contains(offset, length);
}

void nfs_add_tobecommitted_range(vnode* vp, int64_t offset, int64_t length)
{
    to_be_committed(VTONFS(vp)).add(offset, length);
}

void nfs_del_tobecommitted_range(vnode* vp, int64_t offset, int64_t length)
{
    to_be_committed(VTONFS(vp)).remove(offset, length);
}

bool nfs_in_tobecommitted_range(vnode* vp, int64_t offset, int64_t length)
{
    return to_be_committed(VTONFS(vp)).contains(offset, length);
}

void nfs_merge_commit_ranges(vnode* vp)
{
    nfsnode* np = VTONFS(vp);
    if (!(np->commit_flags & NFS_COMMIT_PUSHED_VALID)) {
        np->pushed_lo = np->push_lo;
        np->pushed_hi = np->push_hi;
        np->commit_flags |= NFS_COMMIT_PUSHED_VALID;
    } else {
        np->pushed_lo = min(np->pushed_lo, np->push_lo);
        np->pushed_hi = max(np->pushed_hi, np->push_hi);
    }
    np->push_lo = np->push_hi = 0;
    np->commit_flags &= ~NFS_COMMIT_PUSH_VALID;
}

static bool nfs_clearcommit_selector(void*, vnode* vp) { return vp->type == VREG; }

void nfs_clearcommit(mount* mp)
{
    nfsmnt* nmp = VFSTONFS(mp);
    rw_guard writer(nmp->commit_lock, RW_WRITER);
    for (vnode_iterator vnodes(mp); vnode* vp = vnodes.next(nfs_clearcommit_selector, nullptr);) {
        const vnode_ref reference(vp);
        nfsnode* np = VTONFS(vp);
        rw_guard held(vp->uobj.lock, RW_WRITER);
        np->pushed_lo = np->pushed_hi = np->push_lo = np->push_hi = 0;
        np->commit_flags &= ~(NFS_COMMIT_PUSH_VALID | NFS_COMMIT_PUSHED_VALID);
        uvm_page_array array;
        uvm_page_array_init(&array, &vp->uobj, 0);
        voff_t offset = 0;
        while (vm_page* pg = uvm_page_array_fill_and_peek(&array, offset, 0)) {
            pg->flags &= ~PG_PAGER1;
            offset = pg->offset + PAGE_SIZE;
            uvm_page_array_advance(&array);
        }
        uvm_page_array_fini(&array);
    }
    mutex_guard held(nmp->lock);
    nmp->internal_flags &= ~NMI_STALEVERF;
}
