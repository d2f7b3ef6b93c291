// Reading regular files and links: READ and READLINK calls, and the page and buffer caches that hold what
// they brought, kept fresh by the modification time. Writing goes nowhere yet: a write fault and a buffer
// written out fail with EOPNOTSUPP.
#include "abi/errno.h"
#include "kern/device/iostat.h"
#include "kern/fd/uio.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/vfs/buf.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "nfs/nfs.h"
#include "uvm/pager.h"
#include "uvm/ubc.h"

int nfs_readrpc(vnode* vp, uio* uiop)
{
    nfsnode* np = VTONFS(vp);
    nfsmnt* nmp = VFSTONFS(vp->mount);
    const bool v3 = nfs_is_v3(nmp);
    if (uint64_t(uiop->offset) + uiop->resid > nmp->max_file_size)
        return EFBIG;
    iostat_busy(nmp->io_stats);
    long bytes = 0;
    struct statistics_end {
        nfsmnt* nmp;
        long& bytes;
        ~statistics_end() { iostat_unbusy(nmp->io_stats, bytes, true); }
    } end{nmp, bytes};

    size_t remaining = uiop->resid;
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
        if (error != 0 && !(error & NFSERR_RETERR))
            return error;
        const mbuf_chain owned(reply);
        bool end_of_file = false;
        if (v3) {
            bool present;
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
        if (v3 ? end_of_file || got == 0 : got < length)
            break;
    }
    return 0;
}

static constexpr int NFS_MAXPATHLEN = 1024; // the longest link text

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
    if (length > uint32_t(NFS_MAXPATHLEN))
        return v3 ? ENAMETOOLONG : EBADRPC;
    if (length == 0)
        return 0;
    return nfsm_mbuftouio(&pos.md, uiop, int(length), &pos.dpos);
}

// A buffer of the cache, waited for as the mount lets signals end waits; null when one did.
static buf* nfs_getcacheblk(vnode* vp, daddr_t block, int size, lwp* l)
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

int nfs_vinvalbuf(vnode* vp, int flags, kauth_cred* cred, lwp* l, bool interruptible)
{
    nfsnode* np = VTONFS(vp);
    nfsmnt* nmp = VFSTONFS(vp->mount);
    interruptible = interruptible && (nmp->flags & NFSARG_INTR);
    const int timeout = interruptible              ? 2 * hz
                        : nmp->flags & NFSARG_SOFT ? nmp->max_retries * nmp->timeout * nfs_ticks
                                                   : 0;
    {
        mutex_guard held(*vp->interlock);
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
    if (np->flags & NN_MODIFIED) {
        if (!own_writes || vp->type != VREG)
            TRY(nfs_vinvalbuf(vp, V_SAVE, cred, l, true));
        np->attr_stamp = 0;
        TRY(VOP_GETATTR(vp, &va, cred));
        np->cached_mtime = va.mtime;
        return 0;
    }
    TRY(VOP_GETATTR(vp, &va, cred));
    if (va.mtime.tv_sec != np->cached_mtime.tv_sec || va.mtime.tv_nsec != np->cached_mtime.tv_nsec) {
        TRY(nfs_vinvalbuf(vp, V_SAVE, cred, l, true));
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
            brelse(bp, BC_INVAL);
            return error;
        }
    }
    const size_t text = size_t(NFS_MAXPATHLEN - bp->b_resid);
    const int error = uiomove(bp->b_data, min(uiop->resid, text), uiop);
    brelse(bp, 0);
    return error;
}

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
    kauth_cred_hold(ap->cred);
    if (np->read_cred)
        kauth_cred_free(np->read_cred);
    np->read_cred = ap->cred;
    return nfs_bioread(vp, ap->uio, 0, ap->cred);
}

int nfs_getpages(vop_getpages_args* ap)
{
    if ((ap->flags & PGF_LOCKED) && rw_lock_op(ap->vp->uobj.lock) == RW_READER) {
        *ap->count = 0;
        return EBUSY;
    }
    if (ap->access_type & VM_PROT_WRITE) {
        if (!(ap->flags & PGF_LOCKED))
            rw_exit(ap->vp->uobj.lock);
        return EOPNOTSUPP;
    }
    return genfs_getpages(ap);
}

int nfs_doio(buf* bp)
{
    vnode* vp = bp->b_vp;
    iovec segment = {bp->b_data, size_t(bp->b_bcount)};
    uio io = {&segment, 1, off_t(bp->b_blkno) * DEV_BSIZE, size_t(bp->b_bcount), UIO_READ, nullptr};
    uio_setup_sysspace(&io);
    int error;
    if (!(bp->b_flags & B_READ)) {
        error = EOPNOTSUPP;
    } else if (vp->type == VREG) {
        nfsstats.read_bios++;
        error = nfs_readrpc(vp, &io);
        if (error == 0 && io.resid > 0) {
            memset(static_cast<char*>(bp->b_data) + (bp->b_bcount - io.resid), 0, io.resid);
            io.resid = 0;
        }
    } else if (vp->type == VLNK) {
        nfsstats.readlink_bios++;
        error = nfs_readlinkrpc(vp, &io, VTONFS(vp)->read_cred);
    } else {
        printf("nfs_doio:  type %x unexpected\n", unsigned(vp->type));
        error = EOPNOTSUPP;
    }
    bp->b_error = error;
    bp->b_resid = int(io.resid);
    biodone(bp);
    return error;
}

// Without I/O threads every buffer is done in the caller's thread.
int nfs_strategy(vop_strategy_args* ap)
{
    buf* bp = ap->bp;
    if ((bp->b_flags & B_PHYS) && (bp->b_flags & B_ASYNC))
        panic("nfs physio/async");
    return nfs_doio(bp);
}
