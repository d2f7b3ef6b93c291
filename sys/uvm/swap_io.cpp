// Swap I/O. It goes through a pseudo-device whose blocks are the slots of all devices, the "drum"; its
// strategy passes each request to the real device, or cuts it up along the block map of a swap file.
#include "uvm/swap_private.h"

#include "kern/alloc/pool.h"
#include "kern/device/bufq.h"
#include "kern/device/devsw.h"
#include "kern/device/physio.h"
#include "kern/entropy/cprng.h"
#include "kern/fd/file.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/atomic.h"
#include "lib/bits.h"
#include "lib/string.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/state.h"

// Moves pages between memory and swap slots. uvm_swap_put() and uvm_swap_get() share
// uvm_swap_io(), which maps the pages, encrypts them in place if asked and starts one buffer on
// the pseudo-device. swstrategy() turns the system-wide slot into a block of one device; a block
// device gets that buffer itself, while a swap file gets pieces that are queued, started a few at
// a time by sw_reg_start() and finished on a workqueue thread. The end of the request is met by
// biowait() or by swap_write_done(), and the device's bitmap tells which pages to decrypt.
// swap_io_init() has to run before any of this.
constexpr int SLOT_SHIFT = PAGE_SHIFT - DEV_BSHIFT; // from slots to disk blocks
constexpr int MAX_ACTIVE = 8, MAX_ACTIVE_REMOTE = 2;
constexpr size_t KEY_SIZE = 32;
constexpr int PRI_SWAPIOD = PRI_KTHREAD;

namespace {

// The part of a request for a swap file that is contiguous on the disk.
struct file_piece {
    buf header; // first: completion gets from one to the other
    buf* request;
    swap_device* device;
};

} // namespace

extern const bdevsw swap_bdevsw;

// Consulted for writes only. Reads go by each slot's bit, so the setting may change while pages
// are out.
static bool uvm_swap_encrypt;
static bool uvm_swap_init_done;
static vnode* swapdev_vp;
static pool piece_pool{};
static workqueue* sw_reg_workqueue; // exists while there are swap files
// Attach and detach change it under swapctl()'s lock, so it has none of its own.
static int sw_reg_count;

void swap_io_init()
{
    constexpr const char* caller = "uvm_swap_init";
    if (bdevvp(makedev(bdevsw_lookup_major(&swap_bdevsw), 0), &swapdev_vp) != 0)
        panic("%s: can't get vnode for swap device", caller);
    if (vn_lock(swapdev_vp, VL_EXCLUSIVE | VL_RETRY) != 0)
        panic("%s: can't lock swap device", caller);
    if (VOP_OPEN(swapdev_vp, FREAD | FWRITE, NOCRED) != 0)
        panic("%s: can't open swap device", caller);
    VOP_UNLOCK(swapdev_vp);
    pool_init(&piece_pool, sizeof(file_piece), 0, 0, 0, "swp vnd", nullptr, IPL_BIO);
    // From here on swopen() refuses, so the open above has to come first.
    uvm_swap_init_done = true;
}

SYSCTL_SETUP(sysctl_uvmswap_setup)
{
    sysctl_dir(log, {CTL_VM})
        .value("swap_encrypt", "Encrypt data when swapped out to disk", &uvm_swap_encrypt,
               {.flags = SYSCTL_F_READWRITE});
}

static void start_on(vnode* vp, buf* bp)
{
    bp->b_vp = vp;
    bp->b_objlock = vp->interlock;
    bp->b_dev = vp->type == VBLK ? vnode_rdev(vp) : DEV_NONE;
    // A write is counted on the vnode it is sent to, as its completion takes one off that same
    // vnode's count.
    if (!(bp->b_flags & B_READ)) {
        mutex_guard held(vp->interlock);
        vp->numoutput++;
    }
    VOP_STRATEGY(vp, bp);
}

// Where a byte of a swap file lies, and how many follow it there. EIO for a hole.
static int locate(const swap_device* device, off_t offset, vnode** vp, daddr_t* block, off_t* length)
{
    int following = 0;
    TRY(VOP_BMAP(device->vp, offset >> device->block_shift, vp, block, &following));
    if (*block < 0)
        return EIO;
    // An offset may fall inside a file system block. With 16 KB blocks, offset 20480 is 4096 bytes
    // into block 1: the disk block moves on by 8 units of 512 bytes, and if two more blocks follow
    // on the disk, the length is 3 * 16384 - 4096 = 45056.
    const int inside = offset & ((1 << device->block_shift) - 1);
    *block += btodb(inside);
    *length = (off_t{1 + following} << device->block_shift) - inside;
    return 0;
}

static void sw_reg_start(swap_device* device)
{
    mutex_guard held(uvm_swap_data_lock);
    // One thread at a time starts pieces. Another may leave at once: its piece is already queued,
    // and the thread at work looks at the queue again, with the lock held, before it clears the
    // flag.
    if (device->flags & SWF_BUSY)
        return;
    device->flags |= SWF_BUSY;
    for (buf* bp; device->active < device->max_active && (bp = bufq_get(device->queue));) {
        device->active++;
        // The lock is given up only while the piece is started, and is held again when the loop
        // tests its condition. The piece was counted as active before that, so the limit holds
        // meanwhile.
        mutex_released unlocked(uvm_swap_data_lock);
        start_on(bp->b_vp, bp);
    }
    device->flags &= ~SWF_BUSY;
}

// The rest of the completion takes a mutex and may start more I/O, so it is left to a thread.
static void sw_reg_biodone(buf* bp) { workqueue_enqueue(sw_reg_workqueue, &bp->b_work, nullptr); }

static void sw_reg_iodone(work* item, void*)
{
    auto* piece = reinterpret_cast<file_piece*>(work_to_buf(item));
    {
        mutex_guard held(uvm_swap_data_lock);
        piece->device->active--;
    }
    sw_reg_start(piece->device);

    // Once the request is complete the device may go.
    const buf& done = piece->header;
    // The whole piece counts as finished even if it failed, so that the request's residual can
    // still reach zero. A short transfer without an error becomes EIO.
    nestiobuf_done(piece->request, done.b_bufsize, done.b_error ? done.b_error : done.b_resid ? EIO : 0);
    buf_destroy(&piece->header);
    pool_put(&piece_pool, piece);
}

static int queue_piece(swap_device* device, buf* request, off_t offset, int* done)
{
    vnode* vp;
    daddr_t block;
    off_t length;
    TRY(locate(device, offset + *done, &vp, &block, &length));
    // The page daemon must not wait for memory that it is itself expected to free. On failure
    // `done` has not moved, so the caller knows how much was never queued.
    auto* piece = pool_get<file_piece>(&piece_pool,
                                       PR_ZEROFILL | (uvm_lwp_is_pagedaemon(curlwp) ? PR_NOWAIT : PR_WAITOK));
    if (!piece)
        return ENOMEM;
    piece->request = request;
    piece->device = device;

    buf* bp = &piece->header;
    buf_init(bp);
    nestiobuf_setup(request, bp, *done, min<off_t>(length, request->b_bcount - *done));
    bp->b_iodone = sw_reg_biodone;
    bp->b_vp = vp;
    // The queue sorts by b_rawblkno, so it is set along with the block number.
    bp->b_blkno = bp->b_rawblkno = block;
    *done += bp->b_bcount;

    mutex_guard held(uvm_swap_data_lock);
    bufq_put(device->queue, bp);
    return 0;
}

static void sw_reg_strategy(swap_device* device, buf* request, off_t offset)
{
    const int size = request->b_resid = request->b_bcount;
    int done = 0, error = 0;
    while (done < size && !error)
        error = queue_piece(device, request, offset, &done);
    sw_reg_start(device);
    // Accounts for the part that was never queued. Until then the residual cannot reach zero, so
    // pieces that finish early do not complete the request under the loop. If 49152 of 65536 bytes
    // were queued before a hole, this reports 16384 bytes with EIO.
    nestiobuf_done(request, size - done, error);
}

int swap_file_attach(swap_device* device)
{
    // Page-out writes where the block map says, through layers too; a file system that writes a changed
    // block elsewhere, and moves blocks to clean its log, would have it write over what lies there next.
    vnode* vp = device->vp;
    for (const mount* mp = vp->mount; mp; mp = mp->lower)
        if (mp->iflag & IMNT_MOVES_BLOCKS)
            return EOPNOTSUPP;

    // Nothing in the page cache may be written over swapped pages later.
    rw_enter(vp->uobj.lock, RW_WRITER);
    // The call gives up the object's lock, whether it succeeds or not.
    TRY(VOP_PUTPAGES(vp, 0, 0, PGF_ALLPAGES | PGF_CLEANIT | PGF_FREE | PGF_SYNCIO));

    device->block_shift = vp->mount->fs_bshift;
    // Steps from one contiguous run to the next, to meet any hole now and not at page-out. Nothing
    // has been allocated yet, so a refusal has nothing to undo.
    for (off_t offset = 0, length; offset < ptoa<off_t>(device->nslots); offset += length) {
        vnode* below;
        daddr_t block;
        if (locate(device, offset, &below, &block, &length) != 0)
            return EINVAL;
    }

    device->max_active = vp->tag == VT_NFS ? MAX_ACTIVE_REMOTE : MAX_ACTIVE;
    // A queue is also what tells swstrategy() that the device is a file.
    bufq_alloc(&device->queue, "disksort", BUFQ_KEY_RAWBLOCK);
    if (sw_reg_count++ == 0 && workqueue_create(&sw_reg_workqueue, "swapiod", sw_reg_iodone, nullptr,
                                                PRI_SWAPIOD, IPL_BIO, WQ_MPSAFE) != 0)
        panic("%s: workqueue_create failed", "swap_on");
    return 0;
}

// The device must have no I/O left: its pieces wait in this queue and finish through the
// workqueue.
void swap_file_detach(swap_device* device)
{
    if (--sw_reg_count == 0)
        workqueue_destroy(sw_reg_workqueue);
    bufq_free(device->queue);
}

static void swstrategy(buf* bp)
{
    const daddr_t slot = bp->b_blkno >> SLOT_SHIFT;
    // The range is checked before the block number is narrowed to an int, since swread() and
    // swwrite() let a caller choose any offset.
    swap_device* device = slot >= 0 && slot <= INT32_MAX ? swapdrum_getsdp(slot) : nullptr;
    // With 4 KB pages and a device whose first slot is 1001, block 8080 is slot 1010 and becomes
    // block 8080 - 8008 = 72, the start of the device's tenth page. The request must also end
    // within that device.
    const daddr_t block = device ? bp->b_blkno - (daddr_t{device->first_slot} << SLOT_SHIFT) : 0;
    if (!device || dbtob(block) + bp->b_bcount > ptoa<off_t>(device->nslots)) {
        biofail(bp, EINVAL);
    } else if (device->queue) {
        sw_reg_strategy(device, bp, dbtob(block));
    } else {
        // uvm_swap_io() counted the write on the pseudo-device; that count is taken back before
        // start_on() counts it on the real one.
        if (!(bp->b_flags & B_READ)) { // it is the device's output from here on
            mutex_guard held(bp->b_objlock);
            vwakeup(bp);
        }
        bp->b_blkno = block;
        start_on(device->vp, bp);
    }
}

// The block device is the kernel's alone.
static int swopen(dev_t, int, int, lwp*) { return uvm_swap_init_done ? ENODEV : 0; }
// Raw access moves what the slots hold as it is: encrypted pages are not decrypted on this path.
static int swread(dev_t dev, uio* transfer, int)
{
    return physio(swstrategy, nullptr, dev, B_READ, minphys, transfer);
}
static int swwrite(dev_t dev, uio* transfer, int)
{
    return physio(swstrategy, nullptr, dev, B_WRITE, minphys, transfer);
}

const bdevsw swap_bdevsw = {.open = swopen, .close = enodev, .strategy = swstrategy};
extern const cdevsw swap_cdevsw = {.read = swread, .write = swwrite};

// With uvm_swap_data_lock, so that two first writes cannot each make a key.
static void make_key(swap_device* device)
{
    uint8_t key[KEY_SIZE];
    cprng_strong(kern_cprng, key, sizeof(key), 0);
    aes_setenckey256(&device->encryption_key, key);
    aes_setdeckey256(&device->decryption_key, key);
    // A plain memset() of an array about to go out of scope could be optimized away.
    explicit_memset(key, 0, sizeof(key));
    device->has_key = true;
}

// CBC, in place; the IV is the slot's number on its device, encrypted.
static void crypt_page(swap_device* device, uint32_t index, vaddr_t kva, bool encrypt)
{
    uint8_t iv[AES_BLOCK_SIZE] = {};
    memcpy(iv, &index, sizeof(index));
    // Both directions use the encryption key here, since decrypting needs the very IV that
    // encrypting had. Equal pages in different slots thus come out different.
    aes_enc(&device->encryption_key, iv, iv, AES_256_NROUNDS);
    auto* page = reinterpret_cast<uint8_t*>(kva);
    if (encrypt)
        aes_cbc_enc(&device->encryption_key, page, page, PAGE_SIZE, iv, AES_256_NROUNDS);
    else
        aes_cbc_dec(&device->decryption_key, page, page, PAGE_SIZE, iv, AES_256_NROUNDS);
    explicit_memset(iv, 0, sizeof(iv));
}

static void prepare_write(swap_device* device, int slot, vaddr_t kva, int npages, bool encrypt)
{
    const uint32_t first = slot - device->first_slot;
    {
        mutex_guard held(uvm_swap_data_lock);
        if (encrypt && !device->has_key)
            make_key(device);
        // The bit is cleared as well as set: a slot may have held an encrypted page before, and a
        // stale bit would have plaintext "decrypted" into rubbish. Neighbouring slots share a
        // word, hence the lock.
        for (int i = 0; i < npages; i++)
            (encrypt ? bitmap_set<uint32_t> : bitmap_clear<uint32_t>)(device->encrypted.data(), first + i);
    }
    for (int i = 0; encrypt && i < npages; i++)
        crypt_page(device, first + i, kva + ptoa(i), true);
}

// The block number does not survive the trip through the drivers.
static int slot_of(const buf* bp) { return reinterpret_cast<intptr_t>(bp->b_ownerdata); }

static void restore_plaintext(const buf* bp)
{
    swap_device* device = swapdrum_getsdp(slot_of(bp));
    for (int i = 0; device && i < atop(bp->b_bufsize); i++)
        if (const uint32_t index = slot_of(bp) - device->first_slot + i;
            bitmap_test(device->encrypted.data(), index))
            crypt_page(device, index, reinterpret_cast<vaddr_t>(bp->b_data) + ptoa(i), false);
}

static int outcome(buf* bp)
{
    // Stored in the buffer too, so that uvm_aio_aiodone() sees a short write as a failure.
    if (!bp->b_error && bp->b_resid != 0)
        bp->b_error = EIO;
    return bp->b_error;
}

// Pages that were written are about to be freed; the others go back to their owners.
static void swap_write_done(buf* bp)
{
    // This needs the pages still mapped, so it comes before uvm_aio_aiodone(), which ends the
    // mapping and the buffer.
    if (outcome(bp) != 0)
        restore_plaintext(bp);
    uvm_aio_aiodone(bp);
}

static int uvm_swap_io(vm_page** pages, int slot, int npages, uint32_t flags)
{
    const bool read = flags & B_READ, async = flags & B_ASYNC, daemon = uvm_lwp_is_pagedaemon(curlwp);
    swap_device* device = swapdrum_getsdp(slot);
    buf* bp = device ? getiobuf(swapdev_vp, !daemon) : nullptr;
    if (!bp) {
        // The pages are disposed of here, so after an asynchronous call the caller leaves them
        // alone even if it gets an error.
        if (async)
            uvm_aio_aiodone_pages(pages, npages, true, ENOMEM);
        return device ? ENOMEM : EIO;
    }

    const bool encrypt = !read && uvm_swap_encrypt;
    // Encryption changes the pages in place, so it needs a writable mapping just as a read does.
    const vaddr_t kva =
        uvm_pagermapin(pages, npages, UVMPAGER_MAPIN_WAITOK | (read || encrypt ? UVMPAGER_MAPIN_READ : 0));
    if (!read)
        prepare_write(device, slot, kva, npages, encrypt);

    bp->b_flags = flags;
    bp->b_cstate = BC_BUSY | BC_NOCACHE;
    bp->b_userproc = &proc0;
    bp->b_data = reinterpret_cast<void*>(kva);
    bp->b_blkno = daddr_t{slot} << SLOT_SHIFT;
    bp->b_bufsize = bp->b_bcount = ptoa(npages);
    bp->b_ownerdata = reinterpret_cast<void*>(slot);
    bp->b_priority = async && !daemon ? BPRIO_TIMELIMITED : BPRIO_TIMECRITICAL;
    bp->b_iodone = async ? swap_write_done : nullptr;
    start_on(swapdev_vp, bp);
    // The buffer now belongs to its completion, which may have run already; nothing here may touch
    // it.
    if (async)
        return 0;

    biowait(bp);
    const int error = outcome(bp);
    // After a synchronous write the caller keeps the pages, so they are decrypted whether it
    // worked or not. After a failed read there is nothing worth decrypting.
    if (!read || !error)
        restore_plaintext(bp);
    uvm_pagermapout(kva, npages);
    putiobuf(bp);
    return error;
}

int uvm_swap_put(int slot, vm_page** pages, int npages, int flags)
{
    return uvm_swap_io(pages, slot, npages, B_WRITE | (flags & PGF_SYNCIO ? 0 : B_ASYNC));
}

int uvm_swap_get(vm_page* pg, int slot, int)
{
    uvmexp.nswget++;
    if (slot == SWSLOT_BAD)
        return EIO;
    TRY(uvm_swap_io(&pg, slot, 1, B_READ));
    cpu_count(CPU_COUNT_PAGEINS, 1);
    // Only after success: the page is now in memory as well as in its slot.
    atomic_dec(&uvmexp.swpgonly);
    return 0;
}
