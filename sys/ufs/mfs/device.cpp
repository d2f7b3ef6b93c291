// The vnode operations of a memory file system's disk.
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "lib/string.h"
#include "miscfs/specfs/specfs.h"
#include "ufs/mfs/mfsnode.h"

// Presents a stretch of memory as a block device. mfs_strategy() copies at once when the memory is
// the kernel's or the caller is the server. Other buffers go on the node's queue, and the server,
// woken through the condvar, empties it with mfs_serve_requests(). Closing the vnode flushes its
// buffers and then sets the flag that ends the server's loop.
mutex mfs_lock;
static vnodeop_p mfs_vnodeop_p;

void mfs_attach(vnode* vp, void* base, size_t size, proc* server)
{
    auto* node = kmem_new<mfsnode>();
    node->base = static_cast<char*>(base);
    node->size = size;
    node->server = server;
    // This is the vnode's own reference. mfs_start() adds the server's, so the node can outlive
    // the vnode.
    node->refs = 1;
    cv_init(&node->work, server ? "mfsidl" : "mfs");
    bufq_alloc(&node->requests, "fcfs", 0);
    vp->data = node;
    vp->op = mfs_vnodeop_p;
    vp->tag = VT_MFS;
}

// Takes mfs_lock itself, so the caller must not hold it. Whoever drops the last reference frees
// the node, after the lock is given up.
void mfs_release(mfsnode* node)
{
    {
        mutex_guard held(mfs_lock);
        if (--node->refs > 0)
            return;
    }
    bufq_free(node->requests);
    cv_destroy(&node->work);
    kmem_delete(node);
}

static int copy_sectors(const mfsnode* node, buf* bp)
{
    const size_t length = bp->b_bcount;
    // The length is checked first so that the subtraction cannot wrap. With 512-byte sectors, a 1
    // MiB disk and an 8 KiB transfer, the last start allowed is sector 2032, which ends exactly at
    // 2048.
    if (bp->b_blkno < 0 || length > node->size || bp->b_blkno > btodb(node->size - length))
        return EIO;
    char* place = node->base + dbtob(size_t(bp->b_blkno));
    const bool reading = bp->b_flags & B_READ;
    // The base is then an address in the server's process, so these copies need that process to be
    // the current one.
    if (node->server)
        return reading ? copyin(user_ptr(place), bp->b_data, length)
                       : copyout(bp->b_data, user_ptr(place), length);
    memcpy(reading ? bp->b_data : place, reading ? place : bp->b_data, length);
    return 0;
}

static void mfs_doio(const mfsnode* node, buf* bp)
{
    bp->b_error = copy_sectors(node, bp);
    bp->b_resid = bp->b_error == 0 ? 0 : bp->b_bcount;
    biodone(bp);
}

void mfs_serve_requests(mfsnode* node)
{
    while (buf* bp = bufq_get(node->requests)) {
        // The buffer is already off the queue, so the copy may fault and sleep without the lock,
        // which is held again before the next bufq_get().
        mutex_released unlocked(mfs_lock);
        mfs_doio(node, bp);
    }
}

static int mfs_strategy(vop_strategy_args* ap)
{
    if (ap->vp->type != VBLK || vrefcnt(ap->vp) == 0)
        panic("mfs_strategy: bad dev");
    mfsnode* node = vnode_to_mfsnode(ap->vp);
    buf* bp = ap->bp;

    // The server must not queue its own buffers: it would wait for a transfer that only it can do.
    if (!node->server || node->server == curproc()) {
        mfs_doio(node, bp);
    } else if (doing_shutdown) { // the server no longer runs
        if (bp->b_flags & B_READ)
            printf("warning: mfs read during shutdown\n");
        bp->b_resid = 0;
        biodone(bp);
    } else {
        mutex_guard held(mfs_lock);
        bufq_put(node->requests, bp);
        cv_broadcast(&node->work);
    }
    return 0;
}

// Block numbers map to themselves on this same vnode, and a run of 0 promises no contiguous blocks
// after the one asked for.
static int mfs_bmap(vop_bmap_args* ap)
{
    if (ap->vpp)
        *ap->vpp = ap->vp;
    if (ap->bnp)
        *ap->bnp = ap->bn;
    if (ap->runp)
        *ap->runp = 0;
    return 0;
}

static int mfs_open(vop_open_args* ap)
{
    if (ap->vp->type != VBLK)
        panic("mfs_open not VBLK");
    return 0;
}

// Only the server can reach its memory; anybody else leaves the queue to it, and waits for the writes.
static int mfs_close(vop_close_args* ap)
{
    mfsnode* node = vnode_to_mfsnode(ap->vp);
    if (node->server == curproc()) {
        mutex_guard held(mfs_lock);
        mfs_serve_requests(node);
    }
    const int error = vinvalbuf(ap->vp, V_SAVE, ap->cred, curlwp, false, 0);

    mutex_guard held(mfs_lock);
    // After a successful flush nothing may be left queued, as the server is about to leave.
    if (error == 0 && !doing_shutdown && bufq_peek(node->requests))
        panic("mfs_close");
    node->shutdown = true; // the mount is gone either way
    cv_broadcast(&node->work);
    return error;
}

static int mfs_inactive(vop_inactive_args* ap)
{
    if (const buf* bp = bufq_peek(vnode_to_mfsnode(ap->vp)->requests))
        panic("mfs_inactive: not inactive (mfs_buflist %p)", bp);
    return spec_inactive(ap);
}

static int mfs_reclaim(vop_reclaim_args* ap)
{
    // The vnode loses its pointer before the reference is dropped, since that may free the node.
    mfs_release(static_cast<mfsnode*>(std::exchange(ap->vp->data, nullptr)));
    return spec_reclaim(ap);
}

static int mfs_print(vop_print_args* ap)
{
    const mfsnode* node = vnode_to_mfsnode(ap->vp);
    printf("tag VT_MFS, pid %d, base %p, size %ld\n", node->server ? node->server->pid : 0, node->base,
           long(node->size));
    return 0;
}

static constexpr vnodeops mfs_vnodeop_entries = {
    .fallback = genfs_badop,
    .bwrite = vn_bwrite,
    .parsepath = genfs_parsepath,
    .open = mfs_open,
    .close = mfs_close,
    .fallocate = genfs_eopnotsupp,
    .fdiscard = genfs_eopnotsupp,
    .ioctl = genfs_enoioctl,
    .revoke = genfs_revoke,
    .fsync = spec_fsync,
    .inactive = mfs_inactive,
    .reclaim = mfs_reclaim,
    .lock = genfs_lock,
    .unlock = genfs_unlock,
    .bmap = mfs_bmap,
    .strategy = mfs_strategy,
    .print = mfs_print,
    .islocked = genfs_islocked,
    .putpages = genfs_null_putpages,
};

static constexpr opv_desc mfs_vnodeop_opv_desc = {&mfs_vnodeop_p, &mfs_vnodeop_entries};
const opv_desc* const mfs_vnodeopv_descs[] = {&mfs_vnodeop_opv_desc, nullptr};
