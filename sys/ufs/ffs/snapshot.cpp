// Keeping snapshots true: saving blocks before they are overwritten or freed; and reading and removal.
#include "ufs/ffs/snapshot.h"
#include "kern/device/devsw.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/vfs/fstrans.h"
#include "lib/string.h"
#include "ufs/ufs/quota.h"
#include "uvm/uvm.h"

int snapshot_entry::seek(daddr_t lbn)
{
    if (indirect_ && lbn >= first_ && lbn - first_ < ip_->fs->fs_nindir) {
        index_ = lbn - first_;
        return 0;
    }
    TRY(release(false));
    table_ = ip_->pointers();
    index_ = lbn;
    if (lbn < UFS_NDADDR)
        return 0;

    indirect_path path;
    TRY(ufs_getlbns(ip_, lbn, &path));
    index_ = path.slot;
    for (int level = 0; level < path.depth; level++) {
        const daddr_t address = get();
        indirect_.reset();
        if (address == 0)
            return ENOENT;
        TRY(ufs_read_indirect(ip_, path.steps[level].lbn, address, indirect_.out()));
        table_ = ip_->table(indirect_);
        index_ = path.steps[level].index;
    }
    first_ = lbn - index_;
    return 0;
}

void snapshot_entry::set(daddr_t value)
{
    table_.set(index_, value);
    if (indirect_)
        changed_ = true;
    else
        ip_->state |= IN_CHANGE | IN_UPDATE;
}

int snapshot_entry::release(bool synchronous)
{
    if (std::exchange(changed_, false))
        return indirect_.write_or_delay(synchronous);
    indirect_.reset();
    return 0;
}

static int blocks_in_journal(const fs* fs)
{
    const bool has_log = (fs->fs_flags & FS_JOURNALLED) && fs->fs_journal_version == FS_JOURNAL_VERSION &&
                         fs->fs_journal_location != FS_JOURNAL_NOWHERE;
    const off_t bytes = has_log ? fs->fs_journallocs.count * fs->fs_journallocs.sector_size : 0;
    return clamp<daddr_t>(fs->byte_to_lbn(bytes), 1, INT32_MAX);
}

int snapshot_batch(const fs* fs)
{
    constexpr int SHARE_OF_LOG = 8,
                  MOST = 4; // they stay in the buffer cache, which may be smaller than the log
    return clamp(blocks_in_journal(fs) / SHARE_OF_LOG, 1, MOST);
}

static int rwfsblk(const ufs_mountdata* ump, uint32_t direction, void* data, daddr_t sector, int size)
{
    buf* bp = getiobuf(nullptr, true);
    bp->b_flags = direction;
    bp->b_cstate = BC_BUSY;
    bp->b_data = data;
    bp->b_bcount = bp->b_bufsize = bp->b_resid = size;
    bp->b_blkno = sector;
    bp->b_dev = ump->dev;
    bdev_strategy(bp);
    const int error = biowait(bp);
    putiobuf(bp);
    return error;
}

int snapshot_read_original(const ufs_mountdata* ump, daddr_t lbn, void* data)
{
    const fs* fs = ump->fs;
    const daddr_t address = fs->blocks_to_frags(lbn);
    const int size = min<daddr_t>(fs->fs_size - address, fs->fs_frag) << fs->fs_fshift;
    memset(static_cast<char*>(data) + size, 0, fs->fs_bsize - size);
    return rwfsblk(ump, B_READ, data, fs->frag_to_sector(address), size);
}

// What a named snapshot has saved must be on the disk before the original is overwritten, which the journal
// would not see to. Writes the snapshot's dirty buffers in place, and takes them out of the transaction.
static int syncsnap(inode* ip)
{
    if (ip->nlink <= 0 || !ip->ump->mount->wapbl)
        return 0;
    mutex_guard held(bufcache_lock);
    while (buf* bp = ip->vnode->dirty_bufs.first()) {
        int error = bbusy(bp, false, 0, nullptr);
        if (error == EPASSON)
            continue;
        TRY(error);
        bremfree(bp);
        {
            mutex_released unlocked(bufcache_lock);
            error = rwfsblk(ip->ump, B_WRITE, bp->b_data, bp->b_blkno, bp->b_bcount);
        }
        brelsel(bp, error == 0 ? BC_INVAL : 0);
        TRY(error);
    }
    return 0;
}

static int wrsnapblk(inode* ip, const void* data, daddr_t lbn)
{
    const bool lasting = ip->nlink > 0;
    held_buf copy;
    TRY(ffs_balloc(ip->vnode, ip->fs->lbn_to_byte(lbn), ip->fs->fs_bsize, FSCRED,
                   lasting ? BALLOC_SYNCWRITE : 0, copy.out()));
    memcpy(copy->b_data, data, ip->fs->fs_bsize);
    if (ip->ump->mount->wapbl) { // one long write can cause more copies than the log holds
        const int error = rwfsblk(ip->ump, B_WRITE, copy->b_data, copy->b_blkno, copy->b_bcount);
        copy.invalidate();
        return error ?: syncsnap(ip);
    }
    if (lasting)
        return copy.write();
    copy.write_async();
    return 0;
}

namespace {

class iolock_guard : noncopyable {
public:
    explicit iolock_guard(snapshot_info* info)
        : lock_(mutex_owned(&info->sn_iolock) ? nullptr : &info->sn_iolock)
    {
        if (lock_)
            mutex_enter(lock_);
    }

    ~iolock_guard()
    {
        if (lock_)
            mutex_exit(lock_);
    }

private:
    mutex* lock_;
};

// A block's present contents, read at most once for all the snapshots that need them.
class original_block {
public:
    original_block(daddr_t lbn, const void* contents) : lbn_(lbn), contents_(contents) {}

    int save_in(inode* ip)
    {
        if (!contents_) {
            buffer_ = kmem_buffer(ip->fs->fs_bsize);
            TRY(snapshot_read_original(ip->ump, lbn_, buffer_.data()));
            contents_ = buffer_.data();
        }
        return wrsnapblk(ip, contents_, lbn_);
    }

private:
    daddr_t lbn_;
    const void* contents_;
    kmem_buffer buffer_;
};

} // namespace

// The page daemon must not wait for memory, so it only looks at what is cached.
static int snapblkaddr(inode* ip, daddr_t lbn, daddr_t* address)
{
    if (lbn < UFS_NDADDR || !uvm_lwp_is_pagedaemon(curlwp)) {
        snapshot_entry entry(ip);
        TRY(entry.seek(lbn));
        *address = entry.get();
        return 0;
    }
    indirect_path path;
    TRY(ufs_getlbns(ip, lbn, &path));
    const indirect_path::step& last = path.steps[path.depth - 1];
    mutex_guard held(bufcache_lock);
    const buf* cached = incore(ip->vnode, last.lbn);
    if (!cached || !buf_is_valid(cached) || (cached->b_cstate & BC_BUSY))
        return ENOMEM;
    *address = ip->table(cached)[last.index];
    return 0;
}

static bool is_copied_at_creation(const fs* fs, daddr_t lbn)
{
    const daddr_t address = fs->blocks_to_frags(lbn), summary = fs->frags_to_blocks(fs->fs_csaddr);
    return lbn == fs->byte_to_lbn(fs->fs_sblockloc) || address == fs->group_record(fs->frag_group(address)) ||
           (lbn >= summary && lbn < summary + summary_blocks(fs));
}

static bool is_in_journal(const fs* fs, daddr_t sector)
{
    const fs_journal_extent& log = fs->fs_journallocs;
    return (fs->fs_flags & FS_JOURNALLED) && fs->fs_journal_location == FS_JOURNAL_IN_FILE &&
           uint64_t(dbtob(sector)) - log.start * log.sector_size < log.count * log.sector_size;
}

static bool is_hinted(const int64_t* hints, daddr_t lbn)
{
    for (int low = 1, high = hints ? hints[0] : 0; low < high;) {
        const int middle = low + (high - low) / 2;
        if (hints[middle] == lbn)
            return true;
        if (hints[middle] < lbn)
            low = middle + 1;
        else
            high = middle;
    }
    return false;
}

static bool may_need_copy(const ufs_mountdata* ump, daddr_t lbn)
{
    snapshot_info* info = ump->snapshots;
    if (is_copied_at_creation(ump->fs, lbn))
        return false;
    mutex_guard held(info->sn_listlock);
    if (lbn < UFS_NDADDR)
        return info->sn_list.find([lbn](const inode* ip) { return ip->pointers()[lbn] == 0; });
    return !info->sn_list.empty() && !is_hinted(info->sn_hints, lbn);
}

static int save_block(const ufs_mountdata* ump, daddr_t lbn, const void* contents)
{
    const bool is_pagedaemon = uvm_lwp_is_pagedaemon(curlwp);
    if (is_pagedaemon && !mutex_tryenter(&ump->snapshots->sn_iolock)) // its holder may be waiting for a page
        return ENOMEM;
    scope_exit unlock([=] {
        if (is_pagedaemon)
            mutex_exit(&ump->snapshots->sn_iolock);
    });

    iolock_guard held(ump->snapshots);
    original_block original(lbn, contents);
    for (inode* ip : ump->snapshots->sn_list) {
        daddr_t entry = 0;
        TRY(snapblkaddr(ip, lbn, &entry));
        if (entry == 0)
            TRY(is_pagedaemon ? ENOMEM : original.save_in(ip));
    }
    return 0;
}

// A write of pages may cover several blocks.
static int ffs_copyonwrite(void* mountdata, buf* bp, bool data_valid)
{
    const auto* ump = static_cast<const ufs_mountdata*>(mountdata);
    const fs* fs = ump->fs;
    const vnode* vp = bp->b_vp;
    if (vp->type == VREG && vp->data && vnode_to_inode(vp)->is_snapshot())
        return 0;
    if (bp->b_blkno < 0 || bp->b_blkno >= fs->frag_to_sector(fs->fs_size) || is_in_journal(fs, bp->b_blkno))
        return 0;

    const off_t start = dbtob(bp->b_blkno);
    const bool whole = bp->b_bcount == fs->fs_bsize && fs->byte_in_block(start) == 0;
    const daddr_t end = min(fs->byte_to_lbn(fs->block_roundup(start + bp->b_bcount)), snapshot_blocks(fs));
    for (daddr_t lbn = fs->byte_to_lbn(start); lbn < end; lbn++) {
        if (!may_need_copy(ump, lbn))
            continue;
        const int error = save_block(ump, lbn, data_valid && whole ? bp->b_data : nullptr);
        // What the page daemon may not save, the syncer can, and those waiting for memory should not wait
        // for the file's turn on the wheel.
        if (error == ENOMEM && uvm_lwp_is_pagedaemon(curlwp))
            vn_syncer_hurry(bp->b_vp);
        TRY(error);
    }
    return 0;
}

// The oldest snapshot that needs a whole block takes it over; the younger ones go on reading it in place.
static int offer_block(const ufs_mountdata* ump, daddr_t address, int size, bool* taken)
{
    const daddr_t lbn = ump->fs->frags_to_blocks(address);
    iolock_guard held(ump->snapshots);
    original_block original(lbn, nullptr);
    bool needed = false;

    for (inode* ip : ump->snapshots->sn_list) {
        snapshot_entry entry(ip);
        TRY(entry.seek(lbn));
        if (entry.get() == SNAPBLK_OWN) {
            if (needed)
                return ufs_corrupt(ump->fs, "snapblkfree: inconsistent block type");
            entry.set(SNAPBLK_FREE);
        } else if (entry.get() == address) { // an earlier offer was cut short
            *taken = true;
        } else if (entry.get() != 0) {
            continue;
        } else if (size == ump->fs->fs_bsize) {
            entry.set(address);
            ip->blocks += btodb(size);
            ip->state |= IN_CHANGE | IN_UPDATE;
            *taken = true;
        } else {
            needed = true;
            TRY(entry.release(false));
            TRY(original.save_in(ip));
            continue;
        }
        // The change commits together with the free, and must not be replayed over later ones made in place.
        if (ump->mount->wapbl)
            wapbl_empty_after_commit(ump->mount->wapbl);
        TRY(entry.release(ip->nlink > 0));
        if (*taken)
            break;
    }
    return 0;
}

bool ffs_snapblkfree(ufs_mountdata* ump, daddr_t address, int size)
{
    if (!ffs_snapshots_exist(ump))
        return false;
    bool taken = false;
    if (const int error = offer_block(ump, address, size, &taken))
        return ufs_corrupt(ump->fs, "%s: block %lld lost, error %d", ump->name(), address, error);
    return taken;
}

void ffs_snapshot_init(ufs_mountdata* ump)
{
    ump->snapshots = kmem_new<snapshot_info>();
    mutex_init(&ump->snapshots->sn_listlock, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&ump->snapshots->sn_iolock, MUTEX_DEFAULT, IPL_NONE);
}

void ffs_snapshot_fini(ufs_mountdata* ump)
{
    mutex_destroy(&ump->snapshots->sn_listlock);
    mutex_destroy(&ump->snapshots->sn_iolock);
    kmem_delete(std::exchange(ump->snapshots, nullptr));
}

bool ffs_snapshots_exist(ufs_mountdata* ump) { return !ump->snapshots->sn_list.empty(); }

// A snapshot with a name is kept by one reference of its own; one without, only by its users.
bool ffs_snapshots_busy(ufs_mountdata* ump)
{
    mutex_guard held(ump->snapshots->sn_listlock);
    return ump->snapshots->sn_list.find([](const inode* ip) { return vrefcnt(ip->vnode) > (ip->nlink > 0); });
}

bool snapshot_activate(inode* ip)
{
    snapshot_info* info = ip->ump->snapshots;
    {
        iolock_guard io(info);
        mutex_guard held(info->sn_listlock);
        if (info->sn_list.contains(ip))
            return false;
        info->sn_list.push_back(ip);
        info->sn_hints = nullptr;
    }
    ip->vnode->vflag |= VF_SYSTEM;
    if (info->sn_list.first() == ip)
        fscow_establish(ip->ump->mount, ffs_copyonwrite, ip->ump);
    return true;
}

void snapshot_set_hints(inode* ip, int64_t* hints)
{
    mutex_guard held(ip->ump->snapshots->sn_listlock);
    ip->ump->snapshots->sn_hints = ip->snapshot_hints = hints;
}

void ffs_snapshot_deactivate(inode* ip)
{
    snapshot_info* info = ip->ump->snapshots;
    {
        iolock_guard io(info);
        mutex_guard held(info->sn_listlock);
        if (!info->sn_list.contains(ip))
            return;
        info->sn_list.remove(ip);
        info->sn_hints = info->sn_list.empty() ? nullptr : info->sn_list.last()->snapshot_hints;
    }
    ip->vnode->vflag &= ~VF_SYSTEM;
    if (info->sn_list.empty())
        fscow_disestablish(ip->ump->mount, ffs_copyonwrite, ip->ump);
    if (int64_t* hints = std::exchange(ip->snapshot_hints, nullptr))
        kmem_delete_array(hints, hints[0]);
}

static void forget_slot(ufs_mountdata* ump, int slot)
{
    uint32_t* numbers = ump->fs->fs_snapinum;
    memmove(&numbers[slot], &numbers[slot + 1], (FS_MAX_SNAPSHOTS - 1 - slot) * sizeof *numbers);
    numbers[FS_MAX_SNAPSHOTS - 1] = 0;
    ump->fs->fs_fmod = 1;
}

void ffs_snapgone(vnode* vp)
{
    inode* ip = vnode_to_inode(vp);
    snapshot_info* info = ip->ump->snapshots;
    bool active;
    {
        mutex_guard held(info->sn_listlock);
        active = info->sn_list.contains(ip);
        for (int slot = FS_MAX_SNAPSHOTS - 1; slot >= 0; slot--)
            if (ip->fs->fs_snapinum[slot] == ip->number)
                forget_slot(ip->ump, slot);
    }
    if (active)
        vrele(vp);
}

// Leaves an entry as an ordinary file's would be. Returns whether it changed.
static bool make_ordinary(inode* ip, snapshot_entry& entry, daddr_t lbn)
{
    const daddr_t address = entry.get();
    if (address != SNAPBLK_FREE && address != SNAPBLK_OWN) {
        // With a journal, a block that was taken over is offered to the others only when its free commits.
        if (address == 0 || address != ip->fs->blocks_to_frags(lbn) || ip->ump->mount->wapbl ||
            !ffs_snapblkfree(ip->ump, address, ip->fs->fs_bsize))
            return false;
        ip->blocks -= btodb(ip->fs->fs_bsize);
        ip->state |= IN_CHANGE;
    }
    entry.set(0);
    return true;
}

// A half-removed snapshot is marked invalid, so that it is never activated again.
int ffs_snapremove(vnode* vp)
{
    inode* ip = vnode_to_inode(vp);
    const fs* fs = ip->fs;
    ffs_snapshot_deactivate(ip);
    ip->flags |= SF_SNAPINVAL;
    ip->state |= IN_CHANGE | IN_UPDATE;
    ip->data_was_logged = true;
    TRY(ufs_update(ip, UPDATE_WAIT));

    const daddr_t end = min(snapshot_blocks(fs), fs->byte_to_lbn(fs->block_roundup(ip->size)));
    int allowance = ip->ump->mount->wapbl ? snapshot_batch(fs) : INT32_MAX;
    snapshot_entry entry(ip);
    for (daddr_t &first = ip->snapshot_removed, next; first < end; first = next) {
        next = first == 0 ? UFS_NDADDR : first + fs->fs_nindir;
        if (allowance == 0)
            return EAGAIN;
        bool changed = false;
        for (daddr_t lbn = first; lbn < min(next, end); lbn++) {
            const int error = entry.seek(lbn);
            if (error == ENOENT) // its creation got no further
                break;
            TRY(error);
            changed |= make_ordinary(ip, entry, lbn);
        }
        TRY(entry.release(true));
        allowance -= changed;
        ufs_journal_update(ip);
    }

    ip->snapshot_removed = 0;
    ip->flags &= ~FLAGS_SNAPSHOT_STATE;
    ip->state |= IN_CHANGE | IN_UPDATE;
    chkdq(ip, ip->blocks, NOCRED, QUOTA_FORCE);
    chkiq(ip, 1, NOCRED, QUOTA_FORCE);
    return 0;
}

int ffs_snapshot_read(vnode* vp, uio* io, int ioflag)
{
    const inode* ip = vnode_to_inode(vp);
    const fs* fs = ip->fs;
    const off_t size = ioflag & VIO_ALTSEMANTICS ? ip->size : fs->fs_size << fs->fs_fshift;
    while (io->resid > 0 && io->offset < size) {
        const daddr_t lbn = fs->byte_to_lbn(io->offset), next = lbn + 1;
        const int offset = fs->byte_in_block(io->offset);
        held_buf block;
        {
            iolock_guard held(ip->ump->snapshots);
            TRY(breadn(vp, lbn, fs->fs_bsize, &next, &fs->fs_bsize, fs->lbn_to_byte(next + 1) < size, 0,
                       block.out()));
        }
        const int valid = min<off_t>(fs->fs_bsize - block->b_resid - offset, size - io->offset);
        if (valid <= 0)
            break;
        TRY(uiomove(block.at<char>(offset), valid, io));
        block.reset(BC_AGE);
    }
    return 0;
}

static int read_hint_entries(inode* ip, int64_t* entries, size_t count)
{
    single_uio io(UIO_READ, entries, count * sizeof *entries, snapshot_hints_offset(ip->fs));
    TRY(ffs_snapshot_read(ip->vnode, &io, VIO_ALTSEMANTICS));
    return io.resid == 0 ? 0 : EIO;
}

// Hints only save work, so a list that cannot be had is done without: the result is null.
static int64_t* read_hints(inode* ip)
{
    constexpr int64_t MOST_HINTS = 1 << 17;
    int64_t count;
    if (const int error = read_hint_entries(ip, &count, 1)) {
        printf("ffs_snapshot_mount: read_1 failed %d\n", error);
        return nullptr;
    }
    if (count < 1 ||
        count > min<int64_t>((ip->size - snapshot_hints_offset(ip->fs)) / sizeof count, MOST_HINTS))
        return nullptr;

    kmem_array<int64_t> hints(count);
    if (const int error = read_hint_entries(ip, hints.data(), count)) {
        printf("ffs_snapshot_mount: read_2 failed %d\n", error);
        return nullptr;
    }
    hints[0] = count;
    return hints.release();
}

// A snapshot maps every block of the file system, through indirect blocks made before it was listed. Were a
// damaged one taken on, every write would fail in the copy that it asks of the snapshot, and leave blocks and
// inodes lost behind it.
static bool maps_every_block(inode* ip)
{
    const fs* fs = ip->fs;
    snapshot_entry entry(ip);
    for (daddr_t lbn = UFS_NDADDR; lbn < snapshot_blocks(fs); lbn += fs->fs_nindir)
        if (entry.seek(lbn) != 0)
            return false;
    return true;
}

// False if the number must leave the superblock's list.
static bool mount_snapshot(mount* mp, uint32_t number, vnode_ref& rejected)
{
    vnode* vp;
    if (const int error = VFS_VGET(mp, number, VL_EXCLUSIVE, &vp)) {
        printf("ffs_snapshot_mount: vget failed %d\n", error);
        return error != ENOENT;
    }
    inode* ip = vnode_to_inode(vp);
    if (!ip->is_active_snapshot() || ip->nlink <= 0) {
        printf("ffs_snapshot_mount: non-snapshot inode %d\n", number);
    } else if (!maps_every_block(ip)) {
        printf("ffs_snapshot_mount: snapshot inode %d does not map the file system\n", number);
    } else if (!snapshot_activate(ip)) {
        printf("ffs_snapshot_mount: %llu already on list\n", ip->number);
    } else {
        snapshot_set_hints(ip, read_hints(ip));
        VOP_UNLOCK(vp);
        return true;
    }
    // One without a name is destroyed by its release, and hands blocks on to the others then.
    VOP_UNLOCK(vp);
    rejected.reset(vp);
    return false;
}

void ffs_snapshot_mount(mount* mp)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    vnode_ref rejected[FS_MAX_SNAPSHOTS];
    for (int slot = 0, seen = 0; seen < FS_MAX_SNAPSHOTS && ump->fs->fs_snapinum[slot] != 0; seen++) {
        if (mount_snapshot(mp, ump->fs->fs_snapinum[slot], rejected[seen]))
            slot++;
        else
            forget_slot(ump, slot);
    }
}

// Counts the blocks from an entry down, and takes those that the maps call free.
static int recover_blocks(inode* ip, daddr_t address, int height, daddr_t first, int64_t* blocks)
{
    if (address <= SNAPBLK_OWN)
        return 0;
    *blocks += btodb(ip->fs->fs_bsize);
    if (const int error = ffs_blkalloc_ump(ip->ump, address, ip->fs->fs_bsize); error != EBUSY)
        TRY(error);
    if (height < 0)
        return 0;

    held_buf indirect;
    TRY(ufs_read_indirect(ip, -(first + height), address, indirect.out()));
    for (int i = 0; i < ip->fs->fs_nindir; i++)
        TRY(recover_blocks(ip, ip->table(indirect)[i], height - 1,
                           first + (daddr_t{i} << height * ip->ump->nindir_shift), blocks));
    return 0;
}

// Copies are entered in place, ahead of the transaction that allocates them.
int ffs_snapshot_recover(mount* mp)
{
    journal_op op(mp);
    for (inode* ip : mount_to_ufs(mp)->snapshots->sn_list) {
        TRY(op.restart());
        int64_t blocks = 0;
        for (int slot = 0; slot < UFS_NPOINTERS; slot++)
            TRY(recover_blocks(ip, ip->pointers()[slot], slot - UFS_NDADDR, ip->first_lbn(slot), &blocks));
        ip->blocks = blocks;
        ip->state |= IN_MODIFIED;
    }
    // Writing an inode may make a copy, so that waits until no block of a snapshot is taken for free.
    for (inode* ip : mount_to_ufs(mp)->snapshots->sn_list)
        TRY(ufs_update(ip, 0));
    return 0;
}

void ffs_snapshot_unmount(mount* mp)
{
    snapshot_info* info = mount_to_ufs(mp)->snapshots;
    // Those without a name go first, while the others can still take their blocks over.
    while (inode* ip = info->sn_list.find([](const inode* each) { return each->nlink <= 0; })) {
        vnode* vp = ip->vnode;
        mutex_enter(vp->interlock);
        if (vcache_vget(vp) == 0)
            vgone(vp);
    }
    while (inode* ip = info->sn_list.first()) {
        ffs_snapshot_deactivate(ip);
        vrele(ip->vnode);
    }
}
