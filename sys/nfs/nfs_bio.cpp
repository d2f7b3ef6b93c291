// File data between the caches and the server: regular files in the page cache, links in the buffer cache.
// Version 3 writes go out unstable from write-behind and are made durable by COMMIT, their pages kept dirty
// and write-protected until then; a store into such a page faults and sends it again.
#include "abi/errno.h"
#include "kern/alloc/kmem.h"
#include "kern/device/iostat.h"
#include "kern/fd/uio.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/vfs/buf.h"
#include "kern/vfs/syscall_support.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "nfs/nfs.h"
#include "uvm/page.h"
#include "uvm/pager.h"
#include "uvm/ubc.h"

// Moves file data, link text and directory blocks between the caches and the server. File reads
// and writes copy through the page cache, which comes back to nfs_getpages for missing or
// write-protected pages and to nfs_strategy for transfers; nfs_doio then picks the call by buffer
// flags and vnode type. A write error met in the background is kept in the node until nfs_write
// reports it. The node's commit mutex guards its commit ranges, and the mount's commit lock is
// held as reader across a write or COMMIT and dropped before nfs_clearcommit is called.
int nfs_readrpc(vnode* vp, uio* uiop)
{
    nfsnode* np = VTONFS(vp);
    nfsmnt* nmp = VFSTONFS(vp->mount);
    const bool v3 = nfs_is_v3(nmp);
    if (uint64_t(uiop->offset) + uiop->resid > nmp->max_file_size)
        return EFBIG;
    iostat_busy(nmp->io_stats);
    long bytes = 0;
    // The destructor runs on every return below, so the busy count is balanced on errors too;
    // `bytes` is a reference, so it sees what had arrived by then.
    struct statistics_end {
        nfsmnt* nmp;
        long& bytes;
        ~statistics_end() { iostat_unbusy(nmp->io_stats, bytes, true); }
    } end{nmp, bytes};

    size_t remaining = uiop->resid;
    // With a read_size of 32768, a request for 100000 bytes asks for 32768 three times and then
    // for 1696, if each reply is full.
    while (remaining > 0) {
        nfsstats.rpccnt[NFSPROC_READ]++;
        const uint32_t length = uint32_t(min<size_t>(remaining, size_t(nmp->read_size)));
        nfsm_build_position build;
        build.mb = nfsm_reqh(NFSX_UNSIGNED + NFSX_V3FHMAX + 3 * NFSX_UNSIGNED, &build.bpos);
        mbuf* arguments = build.mb;
        nfsm_fhtom(build, np, v3);
        if (v3) {
            build.put_hyper(uint64_t(uiop->offset));
            build.put32(htonl(length));
        } else {
            build.put32(htonl(uint32_t(uiop->offset)));
            build.put32(htonl(length));
            build.put32(0); // the total count, unused
        }
        mbuf* reply;
        nfsm_parse_position pos;
        int error = nfs_request(np, arguments, NFSPROC_READ, curlwp, np->read_cred, &reply, &pos.md,
                                &pos.dpos, nullptr);
        // An error flagged NFSERR_RETERR comes with a reply that must still be parsed and freed.
        if (error != 0 && !(error & NFSERR_RETERR))
            return error;
        const mbuf_chain owned(reply);
        bool end_of_file = false;
        if (v3) {
            bool present;
            // Version 3 sends attributes with a failure as well, so they are loaded before the
            // error is returned.
            TRY(nfsm_postop_attr(&vp, pos, &present, LOADATTR_NOTRUNC));
            TRY(error & ~NFSERR_RETERR);
            uint32_t count, eof;
            TRY(pos.get32(&count));
            TRY(pos.get32(&eof));
            end_of_file = eof != 0;
        } else {
            TRY(nfsm_loadattrcache(&vp, pos, nullptr, LOADATTR_NOTRUNC));
        }
        uint32_t got;
        TRY(pos.get32(&got));
        // More than asked for would run past the caller's buffer.
        if (got > length)
            return EBADRPC;
        if (got > 0)
            TRY(nfsm_mbuftouio(&pos.md, uiop, int(got), &pos.dpos));
        remaining -= got;
        bytes += long(got);
        // A short version 3 reply is not the end unless it says so, and the loop asks for the
        // rest; zero bytes also stop it, or it would ask the same again forever. A short version 2
        // reply is the end. What is missing stays in uiop->resid.
        if (v3 ? end_of_file || got == 0 : got < length)
            break;
    }
    return 0;
}

static constexpr int NFS_MAXPATHLEN = 1024; // the longest link text

// Leaves in resid the room the text did not fill, from which read_link works out the length. An
// empty text is a success that moves nothing.
int nfs_readlinkrpc(vnode* vp, uio* uiop, kauth_cred* cred)
{
    nfsnode* np = VTONFS(vp);
    const bool v3 = nfs_is_v3(VFSTONFS(vp->mount));
    nfsstats.rpccnt[NFSPROC_READLINK]++;
    nfsm_build_position build;
    build.mb = nfsm_reqh(NFSX_UNSIGNED + NFSX_V3FHMAX, &build.bpos);
    mbuf* arguments = build.mb;
    nfsm_fhtom(build, np, v3);
    mbuf* reply;
    nfsm_parse_position pos;
    const int error =
        nfs_request(np, arguments, NFSPROC_READLINK, curlwp, cred, &reply, &pos.md, &pos.dpos, nullptr);
    if (error != 0 && !(error & NFSERR_RETERR))
        return error;
    const mbuf_chain owned(reply);
    if (v3) {
        bool present;
        TRY(nfsm_postop_attr(&vp, pos, &present, 0));
        TRY(error & ~NFSERR_RETERR);
    }
    uint32_t length;
    TRY(pos.get32(&length));
    // Checked while still unsigned: the length is passed on as an int, and the cache block that
    // receives the text holds NFS_MAXPATHLEN bytes.
    if (length > uint32_t(NFS_MAXPATHLEN))
        return v3 ? ENAMETOOLONG : EBADRPC;
    if (length == 0)
        return 0;
    return nfsm_mbuftouio(&pos.md, uiop, int(length), &pos.dpos);
}

// Returns null only on an interruptible mount when a signal came. There the first wait can be
// broken by a signal, and later ones last two seconds each, with nfs_sigintr deciding between them
// whether to give up.
buf* nfs_getcacheblk(vnode* vp, daddr_t block, int size, lwp* l)
{
    nfsmnt* nmp = VFSTONFS(vp->mount);
    if (!(nmp->flags & NFSARG_INTR))
        return getblk(vp, block, size, 0, 0);
    buf* bp = getblk(vp, block, size, GETBLK_CATCH, 0);
    while (!bp) {
        if (nfs_sigintr(nmp, nullptr, l) != 0)
            return nullptr;
        bp = getblk(vp, block, size, 0, 2 * hz);
    }
    return bp;
}

// Flushes and drops a vnode's cached data, one thread at a time for each node. A failure other
// than an interruption is not returned: the flush is retried until it succeeds, the first error is
// left in write_error for the next nfs_write, and the result is 0.
int nfs_vinvalbuf(vnode* vp, int flags, kauth_cred* cred, lwp* l, bool interruptible)
{
    nfsnode* np = VTONFS(vp);
    nfsmnt* nmp = VFSTONFS(vp->mount);
    interruptible = interruptible && (nmp->flags & NFSARG_INTR);
    // An interruptible wait wakes every two seconds to look for signals, a soft mount's after its
    // whole retry time; 0 waits without limit.
    const int timeout = interruptible              ? 2 * hz
                        : nmp->flags & NFSARG_SOFT ? nmp->max_retries * nmp->timeout * nfs_ticks
                                                   : 0;
    {
        mutex_guard held(*vp->interlock);
        // NN_FLUSHINPROG serves as a lock that can be held across the sleeps in vinvalbuf, where
        // the interlock cannot. It is tested again after each wakeup, since another waiter may
        // have claimed it first.
        while (np->flags & NN_FLUSHINPROG) {
            np->flags |= NN_FLUSHWANT;
            const int failed = cv_timedwait(&vp->cv, vp->interlock, timeout);
            if (failed != 0 && interruptible && nfs_sigintr(nmp, nullptr, l) != 0)
                return EINTR;
        }
        np->flags |= NN_FLUSHINPROG;
    }
    int first_error = 0;
    int error = vinvalbuf(vp, flags, cred, l, interruptible, 0);
    while (error != 0) {
        if (first_error == 0)
            first_error = error;
        // Signals are looked for between tries, because the retries themselves run
        // uninterruptible, bounded by the timeout.
        if (interruptible && nfs_sigintr(nmp, nullptr, l) != 0) {
            first_error = EINTR;
            break;
        }
        error = vinvalbuf(vp, flags, cred, l, false, timeout);
    }
    mutex_guard held(*vp->interlock);
    if (first_error != 0 && first_error != EINTR) {
        np->write_error = first_error;
        np->flags |= NN_WRITEERR;
    } else if (first_error == 0) {
        // Cleared only when the first try succeeded; otherwise nfs_flushstalebuf goes on treating
        // the node as changed.
        np->flags &= ~NN_MODIFIED;
    }
    np->flags &= ~NN_FLUSHINPROG;
    if (np->flags & NN_FLUSHWANT) {
        np->flags &= ~NN_FLUSHWANT;
        cv_broadcast(&vp->cv);
    }
    return first_error == EINTR ? EINTR : 0;
}

// The cached data goes when the file changed on the server since it was read.
int nfs_flushstalebuf(vnode* vp, kauth_cred* cred, lwp* l, bool own_writes)
{
    nfsnode* np = VTONFS(vp);
    vattr va;
    // While the node has changes of its own, a new mtime does not tell whose change it was, so the
    // times are not compared. The cached data of a regular file is kept if the caller accepts its
    // own writes; in other cases it is flushed.
    if (np->flags & NN_MODIFIED) {
        if (!own_writes || vp->type != VREG) {
            TRY(nfs_vinvalbuf(vp, V_SAVE, cred, l, true));
            if (vp->type == VDIR)
                nfs_invaldircache(vp, 0);
        }
        // Zero makes the cached attributes count as expired, so that the mtime taken over here is
        // the server's present one.
        np->attr_stamp = 0;
        TRY(VOP_GETATTR(vp, &va, cred));
        np->cached_mtime = va.mtime;
        return 0;
    }
    TRY(VOP_GETATTR(vp, &va, cred));
    if (va.mtime.tv_sec != np->cached_mtime.tv_sec || va.mtime.tv_nsec != np->cached_mtime.tv_nsec) {
        if (vp->type == VDIR)
            nfs_invaldircache(vp, 0);
        TRY(nfs_vinvalbuf(vp, V_SAVE, cred, l, true));
        // Taken over only after the flush: an interrupted one leaves the old time, and the next
        // call finds the difference again.
        np->cached_mtime = va.mtime;
    }
    return 0;
}

// A link's text, from its one cached block.
static int read_link(vnode* vp, uio* uiop, kauth_cred* cred)
{
    if (vp->vflag & VF_ROOT)
        return nfs_readlinkrpc(vp, uiop, cred);
    nfsstats.biocache_readlinks++;
    buf* bp = nfs_getcacheblk(vp, 0, NFS_MAXPATHLEN, curlwp);
    if (!bp)
        return EINTR;
    if (!(bp->b_dstate & BD_DONE)) {
        bp->b_flags |= B_READ;
        if (const int error = nfs_doio(bp); error != 0) {
            // BC_INVAL throws the block away, so that a failed read is not taken for the link's
            // text next time.
            brelse(bp, BC_INVAL);
            return error;
        }
    }
    // nfs_doio leaves in b_resid what the text did not fill: an 11-byte link gives 1013, so 1024 -
    // 1013 = 11 bytes are copied.
    const size_t text = size_t(NFS_MAXPATHLEN - bp->b_resid);
    const int error = uiomove(bp->b_data, min(uiop->resid, text), uiop);
    brelse(bp, 0);
    return error;
}

// Reads links through read_link and files through the page cache. Staleness is checked once,
// before the copy, but the size is read again in each round, since it can change while pages are
// fetched.
static int nfs_bioread(vnode* vp, uio* uiop, int ioflag, kauth_cred* cred)
{
    nfsnode* np = VTONFS(vp);
    nfsmnt* nmp = VFSTONFS(vp->mount);
    if (uiop->resid == 0)
        return 0;
    if (vp->type == VLNK)
        return read_link(vp, uiop, cred);
    if (uiop->offset < 0)
        return EINVAL;
    // Comes before the size check, because a version 3 server reports its limits here. A failure
    // is ignored, and the limits already in the mount stay in use.
    if (nfs_is_v3(nmp) && !(nmp->internal_flags & NMI_GOTFSINFO))
        (void)nfs_fsinfo(nmp, vp, cred, curlwp);
    if (uint64_t(uiop->offset) + uiop->resid > nmp->max_file_size)
        return EFBIG;
    TRY(nfs_flushstalebuf(vp, cred, curlwp, true));
    nfsstats.biocache_reads++;
    const int flags = UBC_READ | UBC_PARTIALOK | (vp->vflag & VF_MAPPED ? UBC_UNMAP : 0);
    while (uiop->resid > 0) {
        nfs_delayedtruncate(vp);
        if (uint64_t(uiop->offset) >= np->size)
            break;
        // With a size of 5000, an offset of 4096 and 8192 bytes asked for, 904 are copied and the
        // next round ends the loop with resid at 7288.
        const size_t length = size_t(min<uint64_t>(np->size - uint64_t(uiop->offset), uiop->resid));
        if (const int error = ubc_uiomove(&vp->uobj, uiop, length, ioflag & VIO_ADVICE_MASK, flags);
            error != 0)
            return uint64_t(uiop->offset) >= np->size ? 0 : error; // the file shrank under the copy
    }
    return 0;
}

int nfs_read(vop_read_args* ap)
{
    if (ap->vp->type != VREG)
        return EISDIR;
    return nfs_bioread(ap->vp, ap->uio, ap->ioflag, ap->cred);
}

int nfs_readlink(vop_readlink_args* ap)
{
    vnode* vp = ap->vp;
    if (vp->type != VLNK)
        return EPERM;
    nfsnode* np = VTONFS(vp);
    // The new credential is held before the old one is dropped, for they may be the same. It is
    // stored because nfs_doio fills the cached block with read_cred and never sees ap->cred.
    kauth_cred_hold(ap->cred);
    if (np->read_cred)
        kauth_cred_free(np->read_cred);
    np->read_cred = ap->cred;
    return nfs_bioread(vp, ap->uio, 0, ap->cred);
}

static constexpr int STACK_PAGES = 8;

// A page array on the stack when it is short, else on the heap (never waiting: the caller may hold locks).
struct page_list {
    vm_page* inline_pages[STACK_PAGES];
    vm_page** pages = inline_pages;
    int count;

    // A count of 0 uses the inline array and is valid, as nfs_getpages needs when it has nothing
    // to save. Above STACK_PAGES the allocation may fail, so test valid() before use.
    explicit page_list(int n) : count(n)
    {
        if (n > STACK_PAGES)
            pages = static_cast<vm_page**>(kmem_alloc(sizeof(vm_page*) * size_t(n), KM_NOSLEEP));
    }
    // A copy would point into the other's inline array, or free the heap array twice.
    page_list(const page_list&) = delete;
    ~page_list()
    {
        if (pages && pages != inline_pages)
            kmem_free(pages, sizeof(vm_page*) * size_t(count));
    }
    bool valid() const { return pages != nullptr; }
};

// The object's lock must be held as writer. Null entries in the array are skipped.
static void clear_page_flags(vm_page** pages, int count, uint32_t bits)
{
    for (int i = 0; i < count; ++i)
        if (pages[i])
            pages[i]->flags &= ~bits;
}

// Runs `change` with the object's lock held as writer, taking it unless the caller holds it.
template <typename Change>
static void with_object_locked(vnode* vp, bool held, Change change)
{
    if (!held)
        rw_enter(vp->uobj.lock, RW_WRITER);
    change();
    if (!held)
        rw_exit(vp->uobj.lock);
}

// A read fault write-protects the pages of an unmodified file, so that the first store faults
// again with VM_PROT_WRITE. That second pass forgets the range's commit state, marks the node
// modified and lifts the protection. With PGF_LOCKED the object's lock stays held and nothing may
// sleep; otherwise genfs_getpages releases it, and it is taken again to change flags.
int nfs_getpages(vop_getpages_args* ap)
{
    vnode* vp = ap->vp;
    nfsnode* np = VTONFS(vp);
    const bool locked = ap->flags & PGF_LOCKED;
    // The flags changed below need the lock as writer, so a reader gets no pages and an error.
    if (locked && rw_lock_op(vp->uobj.lock) == RW_READER) {
        *ap->count = 0;
        return EBUSY;
    }
    if (!(ap->access_type & VM_PROT_WRITE)) {
        TRY(genfs_getpages(ap));
        // Unless the file has unsent changes, a store into these pages must come back here.
        if (!(np->flags & NN_MODIFIED) && ap->pages)
            with_object_locked(vp, locked, [&] {
                for (int i = 0; i < *ap->count; ++i)
                    if (ap->pages[i])
                        ap->pages[i]->flags |= PG_RDONLY;
            });
        return 0;
    }

    const bool v3 = nfs_is_v3(VFSTONFS(vp->mount));
    const int asked = *ap->count;
    // genfs_getpages overwrites the caller's page array, so a locked version 3 call keeps a copy
    // to put back if it has to give up.
    page_list saved(v3 && locked ? asked : 0);
    if (!saved.valid()) {
        if (!locked)
            rw_exit(vp->uobj.lock);
        return ENOMEM;
    }
    if (v3 && locked)
        memcpy(saved.pages, ap->pages, sizeof(vm_page*) * size_t(asked));
    TRY(genfs_getpages(ap));
    if (v3) {
        if (locked) {
            // The other branch takes commit_mutex before the object's lock; here that lock is
            // already held, so waiting could deadlock. If the mutex is busy, the pages are
            // released and the call reports 0 pages with the array as it came.
            if (!mutex_tryenter(&np->commit_mutex)) {
                uvm_page_unbusy(ap->pages, *ap->count);
                *ap->count = 0;
                memcpy(ap->pages, saved.pages, sizeof(vm_page*) * size_t(asked));
                return 0;
            }
        } else {
            mutex_enter(&np->commit_mutex);
        }
        // What this store changes must be written, and committed, again.
        const int64_t length = int64_t(*ap->count) * PAGE_SIZE;
        nfs_del_committed_range(vp, ap->offset, length);
        nfs_del_tobecommitted_range(vp, ap->offset, length);
    }
    np->flags |= NN_MODIFIED;
    // Without PG_PAGER1 the next write sends the data instead of a bare COMMIT. The mutex is still
    // held, so no COMMIT from commit_buffer or note_unstable falls between the range change and
    // this.
    with_object_locked(vp, locked, [&] { clear_page_flags(ap->pages, *ap->count, PG_PAGER1 | PG_RDONLY); });
    if (v3)
        mutex_exit(&np->commit_mutex);
    return 0;
}

// Copies into the page cache in pieces that end at the latest on a write_size boundary, and starts
// writing a transfer when its boundary is reached. An error left in the node by an earlier write
// is returned here once, before any data is taken.
int nfs_write(vop_write_args* ap)
{
    vnode* vp = ap->vp;
    uio* uiop = ap->uio;
    nfsnode* np = VTONFS(vp);
    nfsmnt* nmp = VFSTONFS(vp->mount);
    if (vp->type != VREG)
        return EIO;
    if (np->flags & NN_WRITEERR) {
        np->flags &= ~NN_WRITEERR;
        return np->write_error;
    }
    if (nfs_is_v3(nmp) && !(nmp->internal_flags & NMI_GOTFSINFO))
        (void)nfs_fsinfo(nmp, vp, ap->cred, curlwp);
    if (ap->ioflag & VIO_APPEND) {
        // The append position must come from the server's present size, not from attributes cached
        // earlier.
        np->attr_stamp = 0;
        TRY(nfs_flushstalebuf(vp, ap->cred, curlwp, true));
        uiop->offset = off_t(np->size);
    }
    TRY(enforce_rlimit_fsize(vp, uiop, 0));
    if (uiop->offset < 0)
        return EINVAL;
    if (uint64_t(uiop->offset) + uiop->resid > nmp->max_file_size)
        return EFBIG;
    if (uiop->resid == 0)
        return 0;

    // With a write_size of 32768, a write at offset 40000 first takes up to 25536 bytes, to reach
    // 65536, and continues from that boundary.
    const off_t wsize = nmp->write_size;
    const off_t start = uiop->offset;
    const int unmap = vp->vflag & VF_MAPPED ? UBC_UNMAP : 0;
    int error = 0;
    while (uiop->resid > 0) {
        nfsstats.biocache_writes++;
        np->flags |= NN_MODIFIED;
        const off_t offset = uiop->offset;
        const uint64_t old_size = np->size;
        // A transfer's worth at a time, so that write-behind sends each as soon as it is whole.
        size_t chunk = min<size_t>(uiop->resid, size_t(wsize - offset % wsize));
        bool overwrite = false;
        // Pages that are overwritten whole need not be read first. On an unmapped file the piece
        // is cut to whole pages: with 4096-byte pages, 10000 bytes at offset 0 go as 8192 this
        // way, then 1808 the usual way. Otherwise whole pages qualify only at or past the present
        // end.
        if ((offset & PAGE_MASK) == 0) {
            if (!(vp->vflag & VF_MAPPED) && chunk > PAGE_SIZE) {
                chunk = trunc_page(chunk);
                overwrite = true;
            } else if ((chunk & PAGE_MASK) == 0 && offset >= vp->size) {
                overwrite = true;
            }
        }
        const off_t end = offset + off_t(chunk);
        // np->size and the write size grow before the copy, so that pages past the old end can be
        // faulted in; vp->size follows after it, by as much as was copied.
        if (np->size < uint64_t(end))
            np->size = uint64_t(end);
        if (vp->size < end)
            uvm_vnp_setwritesize(vp, end);
        if (const int failed =
                ubc_uiomove(&vp->uobj, uiop, chunk, UVM_ADV_RANDOM,
                            UBC_WRITE | UBC_PARTIALOK | (overwrite ? UBC_FAULTBUSY : 0) | unmap);
            failed != 0) {
            // The write size goes back to what is really there. Pages made for an overwrite past
            // the old end were never read in and may be partly filled, so they are freed.
            uvm_vnp_setwritesize(vp, vp->size);
            if (overwrite && np->size != old_size) {
                np->size = old_size;
                // Not released here, nor in the calls below: VOP_PUTPAGES is entered with the
                // object's lock held and drops it itself.
                rw_enter(vp->uobj.lock, RW_WRITER);
                (void)VOP_PUTPAGES(vp, round_page(vp->size), 0, PGF_SYNCIO | PGF_FREE);
            }
            return failed;
        }
        if (vp->size < uiop->offset)
            uvm_vnp_setsize(vp, uiop->offset);
        // True once the copy reaches a transfer boundary: going from 30000 to 32768 with a
        // write_size of 32768 takes the quotient from 0 to 1, and bytes 0 to 32768 are pushed
        // without waiting.
        if (offset / wsize != uiop->offset / wsize) {
            rw_enter(vp->uobj.lock, RW_WRITER);
            const int failed = VOP_PUTPAGES(vp, trunc_page(offset / wsize * wsize),
                                            round_page(roundup(uiop->offset, wsize)), PGF_CLEANIT);
            if (error == 0)
                error = failed;
        }
    }
    // Everything from the first transfer touched is pushed again, this time waiting for the
    // result; pages already sent unstable then need only their COMMIT.
    if (error == 0 && (ap->ioflag & (VIO_SYNC | VIO_DSYNC))) {
        rw_enter(vp->uobj.lock, RW_WRITER);
        error = VOP_PUTPAGES(vp, trunc_page(start / wsize * wsize), round_page(roundup(uiop->offset, wsize)),
                             PGF_CLEANIT | PGF_SYNCIO);
    }
    return error;
}

// The process that stored the data may be long gone when an asynchronous write fails, so the error
// is kept in the node too, where nfs_write finds it.
static void write_failed(buf* bp, nfsnode* np, int error)
{
    bp->b_error = error;
    np->write_error = error;
    np->flags |= NN_WRITEERR;
}

// A COMMIT of a buffer whose pages all went out unstable, unless their range is committed already.
static int commit_buffer(vnode* vp, off_t offset, int64_t length)
{
    nfsnode* np = VTONFS(vp);
    // Held across the call, so that the ranges cannot change between test and update, and a second
    // buffer waits and may then find its range committed.
    mutex_guard held(np->commit_mutex);
    if (nfs_in_committed_range(vp, offset, length))
        return 0;
    // If the buffer lies in the range still to be committed, that whole range goes in one COMMIT,
    // which spares its neighbours their own. Otherwise only the buffer's bytes are committed and
    // recorded.
    const bool whole = nfs_in_tobecommitted_range(vp, offset, length);
    const int64_t from = whole ? np->push_lo : offset;
    const int64_t count = whole ? np->push_hi - np->push_lo : length;
    // The call's count has 32 bits; 0 asks for everything from the offset on.
    TRY(nfs_commit(vp, uint64_t(from), count > int64_t{UINT32_MAX} ? 0 : uint32_t(count), curlwp));
    if (whole)
        nfs_merge_commit_ranges(vp);
    else
        nfs_add_committed_range(vp, offset, length);
    return 0;
}

// Records what went out unstable; past nfs_commitsize of it the first half is committed at once. True when
// that COMMIT found a new verifier.
static bool note_unstable(vnode* vp, off_t offset, int64_t length)
{
    nfsnode* np = VTONFS(vp);
    mutex_guard held(np->commit_mutex);
    nfs_add_tobecommitted_range(vp, offset, length);
    if (uint64_t(np->push_hi - np->push_lo) <= nfs_commitsize)
        return false;
    // Were nfs_commitsize 4 MB and the range 0 to 5 MB, the first 2 MB would be committed here and
    // 2 MB to 5 MB stay pending.
    const int64_t from = np->push_lo;
    const int64_t count = int64_t(nfs_commitsize / 2);
    const int error = nfs_commit(vp, uint64_t(from), uint32_t(count), curlwp);
    // On a failure the range stays pending, and the pages' own COMMIT tries again later.
    if (error == 0) {
        nfs_add_committed_range(vp, from, count);
        nfs_del_tobecommitted_range(vp, from, count);
    }
    return error == NFSERR_STALEWRITEVERF;
}

// Writes a buffer of file pages. An asynchronous write on version 3 goes out unstable and leaves the pages
// dirty and flagged, so that their next write is only a COMMIT; anything else is written stable.
static int write_pages_out(buf* bp, uio* io)
{
    vnode* vp = bp->b_vp;
    nfsnode* np = VTONFS(vp);
    nfsmnt* nmp = VFSTONFS(vp->mount);
    const bool v3 = nfs_is_v3(nmp);
    const vaddr_t kva = reinterpret_cast<vaddr_t>(bp->b_data);
    // The buffer may start inside a page: with 4096-byte pages, 4096 bytes from 512 into one touch
    // two pages, and first_offset is 512 less than io->offset.
    const vaddr_t first = trunc_page(kva);
    const int npages = int(atop(round_page(kva + vaddr_t(bp->b_bcount)) - first));
    page_list list(npages);
    if (!list.valid())
        return ENOMEM;
    vm_page** pages = list.pages;
    for (int i = 0; i < npages; ++i)
        pages[i] = uvm_pageratop(first + ptoa(i));
    const off_t offset = io->offset;
    const off_t first_offset = offset - off_t(kva - first);
    const int64_t length = bp->b_bcount;

    int mode = (bp->b_flags & B_ASYNC) && v3 ? NFSV3WRITE_UNSTABLE : NFSV3WRITE_FILESYNC;
    for (;;) {
        // Version 2 has no COMMIT. On version 3 one page without PG_PAGER1 is enough to send the
        // whole buffer as data.
        bool commit_only = v3;
        // Held from the look at the flags until the result is recorded: the break below leaves the
        // loop with it still held.
        rw_enter(&nmp->commit_lock, RW_READER);
        {
            rw_guard held(vp->uobj.lock, RW_WRITER);
            for (int i = 0; i < npages; ++i) {
                vm_page* pg = pages[i];
                if (pg->uobject == &vp->uobj && pg->offset == first_offset + off_t(ptoa(i))) {
                    if (pg->flags & (PG_RELEASED | PG_PAGEOUT))
                        mode = NFSV3WRITE_FILESYNC; // the page goes away after this write
                    if (!(pg->flags & PG_PAGER1))
                        commit_only = false;
                } else {
                    // Such a page cannot carry this file's flags until a later COMMIT, so the
                    // write has to be stable.
                    mode = NFSV3WRITE_FILESYNC;
                    commit_only = false;
                }
            }
            // The data must not change while the server may still lose it.
            if (!commit_only && mode == NFSV3WRITE_UNSTABLE)
                for (int i = 0; i < npages; ++i) {
                    pages[i]->flags |= PG_PAGER1 | PG_RDONLY;
                    // Existing mappings lose write permission too, so that the next store faults
                    // into nfs_getpages.
                    pmap_page_protect(pages[i], VM_PROT_READ);
                }
        }
        if (!commit_only)
            break;
        const int error = commit_buffer(vp, offset, length);
        rw_exit(&nmp->commit_lock);
        if (error == 0) {
            // No data was sent, but nfs_doio takes b_resid from here, and the buffer counts as
            // fully written.
            io->resid = 0;
            rw_guard held(vp->uobj.lock, RW_WRITER);
            clear_page_flags(pages, npages, PG_PAGER1 | PG_RDONLY);
            return 0;
        }
        if (error != NFSERR_STALEWRITEVERF) {
            write_failed(bp, np, error);
            return error;
        }
        // A changed verifier means that the server may have lost unstable data. The mount's commit
        // state is reset, and the next round looks at the flags again.
        nfs_clearcommit(vp->mount);
    }

    nfsstats.write_bios++;
    bool stale = false;
    // mode is passed by address and tested again afterwards, as the server may make the data more
    // durable than asked.
    const int error = nfs_writerpc(vp, io, &mode, mode == NFSV3WRITE_UNSTABLE, &stale);
    if (error == 0 && mode == NFSV3WRITE_UNSTABLE) {
        stale |= note_unstable(vp, offset, length);
        // Dirty again, so that the pages come back for their COMMIT; those committed meanwhile find their
        // range committed then and send nothing.
        rw_guard held(vp->uobj.lock, RW_WRITER);
        for (int i = 0; i < npages; ++i)
            uvm_pagemarkdirty(pages[i], UVM_PAGE_STATUS_DIRTY);
    } else if (error == 0) {
        {
            // The data is durable without a COMMIT, so range and flags both go, and the next write
            // of these pages sends their contents.
            mutex_guard held(np->commit_mutex);
            nfs_del_committed_range(vp, offset, length);
        }
        rw_guard held(vp->uobj.lock, RW_WRITER);
        clear_page_flags(pages, npages, PG_PAGER1 | PG_RDONLY);
    } else {
        write_failed(bp, np, error);
    }
    rw_exit(&nmp->commit_lock);
    if (stale)
        nfs_clearcommit(vp->mount);
    return error;
}

// Transfers straight between a process's buffer and the server.
static int physical_io(buf* bp, uio* io)
{
    vnode* vp = bp->b_vp;
    if (bp->b_flags & B_READ) {
        nfsstats.read_physios++;
        return nfs_readrpc(vp, io);
    }
    nfsstats.write_physios++;
    nfsmnt* nmp = VFSTONFS(vp->mount);
    io->rw = UIO_WRITE;
    // There are no cached pages to send again from, so the data has to be durable when the call
    // returns.
    int mode = NFSV3WRITE_DATASYNC;
    bool stale = false;
    int error;
    {
        rw_guard reader(nmp->commit_lock, RW_READER);
        error = nfs_writerpc(vp, io, &mode, false, &stale);
    }
    if (stale)
        nfs_clearcommit(vp->mount);
    return error;
}

// A directory block from the cookie it starts at; on success the buffer holds the cookie after it.
static int read_directory_block(buf* bp, uio* io)
{
    vnode* vp = bp->b_vp;
    nfsmnt* nmp = VFSTONFS(vp->mount);
    kauth_cred* cred = VTONFS(vp)->read_cred;
    io->offset = bp->b_dirofs;
    // Starting from ENOTSUP lets one test below choose the plain READDIR both when READDIRPLUS is
    // off and when the server has just refused it.
    int error = ENOTSUP;
    if (nmp->flags & NFSARG_RDIRPLUS) {
        error = nfs_readdirplusrpc(vp, io, cred);
        if (error == ENOTSUP) {
            mutex_guard held(nmp->lock);
            nmp->flags &= ~NFSARG_RDIRPLUS; // the server has none: for good
        }
    }
    if (error == ENOTSUP)
        error = nfs_readdirrpc(vp, io, cred);
    // After an error the starting cookie stays, so the block can be read again from the same
    // place.
    if (error == 0)
        bp->b_dirofs = io->offset;
    return error;
}

// Carries out one buffer's transfer in the calling thread and completes it. The result is returned
// from a local, because after biodone an asynchronous buffer may no longer be touched.
int nfs_doio(buf* bp)
{
    vnode* vp = bp->b_vp;
    iovec segment = {bp->b_data, size_t(bp->b_bcount)};
    // Block numbers count DEV_BSIZE units: with 512 bytes each, block 16 starts at byte 8192.
    // Directories replace this offset by a cookie.
    uio io = {&segment, 1, off_t(bp->b_blkno) * DEV_BSIZE, size_t(bp->b_bcount), UIO_READ, nullptr};
    uio_setup_sysspace(&io);
    int error;
    if (bp->b_flags & B_PHYS) {
        error = physical_io(bp, &io);
    } else if (!(bp->b_flags & B_READ)) {
        io.rw = UIO_WRITE;
        error = write_pages_out(bp, &io);
    } else if (vp->type == VREG) {
        nfsstats.read_bios++;
        error = nfs_readrpc(vp, &io);
        if (error == 0 && io.resid > 0) {
            // What the server did not supply must read as zeros, not as old memory: of 8192 bytes
            // with 5000 received, the last 3192 are cleared.
            memset(static_cast<char*>(bp->b_data) + (bp->b_bcount - io.resid), 0, io.resid);
            io.resid = 0;
        }
    } else if (vp->type == VLNK) {
        nfsstats.readlink_bios++;
        error = nfs_readlinkrpc(vp, &io, VTONFS(vp)->read_cred);
    } else if (vp->type == VDIR) {
        nfsstats.readdir_bios++;
        error = read_directory_block(bp, &io);
    } else {
        printf("nfs_doio:  type %x unexpected\n", unsigned(vp->type));
        error = EOPNOTSUPP;
    }
    bp->b_error = error;
    bp->b_resid = int(io.resid);
    biodone(bp);
    return error;
}

// An asynchronous buffer goes to an I/O thread when one takes it; anything else is done here.
int nfs_strategy(vop_strategy_args* ap)
{
    buf* bp = ap->bp;
    if ((bp->b_flags & B_PHYS) && (bp->b_flags & B_ASYNC))
        panic("nfs physio/async");
    // When no thread takes the buffer, the caller does the transfer itself. B_ASYNC stays set, so
    // a version 3 file write can still go out unstable.
    if ((bp->b_flags & B_ASYNC) && nfs_asyncio(bp) == 0)
        return 0;
    return nfs_doio(bp);
}
