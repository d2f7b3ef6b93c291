// The data path of the user-space file system: reads and writes through the page cache or straight to the
// server in pieces of one message, the buffer I/O of the page cache, fsync and allocation.
#include "fs/puffs/request.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/vfs/buf.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "uvm/pager.h"
#include "uvm/ubc.h"
#include "uvm/uvm.h"

using namespace puffs_request;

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

namespace {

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
            TRY(uio_peek(transfer, m->data, length)); // taken from the caller once the server has them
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
        // A piece the server took only in part is written, and grows the file, only as far as it took.
        uio_skip(transfer, length - m->resid);
        if (transfer->offset > vp->size) {
            uvm_vnp_setsize(vp, transfer->offset);
            puffs_updatenode(pn, PUFFS_UPDATE_SIZE, uint64_t(transfer->offset));
        }
        if (m->resid != 0)
            return EIO;
    }
    return 0;
}

} // namespace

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

namespace {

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

} // namespace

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

namespace {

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

} // namespace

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

namespace {

template <uint16_t Op>
int allocate_like(vnode* vp, off_t offset, off_t length, const char* name)
{
    message<puffs_vn_fallocate> m;
    TRY(m.error);
    m->offset = offset;
    m->length = length;
    return send_and_wait(pmp_of(vp), m, Op, vnode_to_pnode(vp), name);
}

} // namespace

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
