// Taking a snapshot.
//
// The slow work is done while the file system runs: the file gets its indirect blocks and a copy of every
// group. The file system is then suspended while the groups that changed are copied again, and the files
// that have no place in the image (those without a name, the journal, the snapshots) are taken out of it.
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/vfs/fstrans.h"
#include "lib/string.h"
#include "ufs/ffs/cg.h"
#include "ufs/ffs/snapshot.h"
#include "ufs/ufs/quota.h"
#include "uvm/pager.h"

namespace {

class snapshot_builder : noncopyable {
public:
    explicit snapshot_builder(inode* ip)
        : ip_(ip), vp_(ip->vnode), ump_(ip->ump), fs_(ip->fs), op_(ump_->mount)
    {}

    int prepare();
    int freeze(timespec* taken); // with the file system suspended

private:
    // What to do with each block of a file. `lbn` is INDIRECT for its indirect blocks.
    using account = int (snapshot_builder::*)(daddr_t lbn, daddr_t address);
    static constexpr daddr_t INDIRECT = -1;

    int pace();
    int whole_block(daddr_t lbn, int flags, held_buf& block);
    int copy_of_block(daddr_t lbn, held_buf& block);
    int write_blocks(daddr_t lbn, const void* bytes, size_t length);
    int write_hints(const int64_t* hints);
    int snapshot_setup();
    int cgaccount();
    int copy_group(uint32_t index);
    int copy_superblock();
    int snapshot_expunge();
    int expunge_unlinked(inode* victim);
    int snapshot_expunge_snap();
    int snapshot_writefs();
    int clear_inode(const inode* victim, bool freed);
    int expunge(inode* victim, bool freed, account action);
    int indiracct(inode* victim, daddr_t address, int height, daddr_t first, account action);
    int mark(daddr_t address, daddr_t marker);
    int snapacct(daddr_t lbn, daddr_t address);
    int mapacct(daddr_t lbn, daddr_t address);
    int fullacct(daddr_t lbn, daddr_t address);
    void free_in_image(daddr_t address, int size)
    {
        ffs_blkfree_snap(copy_, vp_, address, size, ip_->number);
    }

    inode* ip_;
    vnode* vp_;
    ufs_mountdata* ump_;
    fs* fs_;
    journal_op op_;
    int steps_ = 0;

    kmem_buffer superblock_, summary_; // whole blocks of the image
    kmem_array<int32_t> maxcluster_;
    fs* copy_ = nullptr; // in superblock_
    kmem_array<int64_t> hints_;
    size_t hint_count_ = 1;
};

// Called between steps that dirty a block or two each, with no buffer held.
int snapshot_builder::pace()
{
    if (++steps_ % snapshot_batch(fs_) != 0)
        return 0;
    ufs_journal_update(ip_);
    return op_.restart();
}

int snapshot_builder::whole_block(daddr_t lbn, int flags, held_buf& block)
{
    block.reset();
    TRY(pace());
    return ffs_balloc(vp_, fs_->lbn_to_byte(lbn), fs_->fs_bsize, curlwp->cred, flags, block.out());
}

int snapshot_builder::copy_of_block(daddr_t lbn, held_buf& block)
{
    snapshot_entry entry(ip_);
    TRY(entry.seek(lbn));
    const daddr_t address = entry.get();
    TRY(entry.release(false));
    if (address == SNAPBLK_FREE || address == SNAPBLK_OWN)
        return ufs_corrupt(fs_, "snapacct: bad block");

    TRY(whole_block(lbn, BALLOC_FILLBUF, block));
    return address == 0 ? snapshot_read_original(ump_, lbn, block->b_data) : 0;
}

// Without `bytes`, writes zeros.
int snapshot_builder::write_blocks(daddr_t lbn, const void* bytes, size_t length)
{
    for (size_t done = 0; done < length; done += fs_->fs_bsize) {
        held_buf block;
        TRY(whole_block(lbn++, 0, block));
        memset(block->b_data, 0, fs_->fs_bsize);
        if (bytes)
            memcpy(block->b_data, static_cast<const char*>(bytes) + done,
                   min<size_t>(length - done, fs_->fs_bsize));
        block.write_async();
    }
    return 0;
}

// The size comes first, so that a truncation finds whatever was allocated.
int snapshot_builder::write_hints(const int64_t* hints)
{
    const size_t length = hints[0] * sizeof *hints;
    uvm_vnp_setsize(vp_, ip_->size = snapshot_hints_offset(fs_) + length);
    ip_->state |= IN_CHANGE | IN_UPDATE;
    return write_blocks(snapshot_blocks(fs_), hints, length);
}

int snapshot_builder::snapshot_setup()
{
    chkiq(ip_, -1, curlwp->cred, 0);
    ip_->flags |= FLAGS_SNAPSHOT_STATE;
    ip_->state |= IN_CHANGE | IN_UPDATE;
    TRY(ufs_update(ip_, UPDATE_WAIT));
    constexpr int64_t NO_HINTS = 1;
    TRY(write_hints(&NO_HINTS));

    held_buf indirect;
    for (daddr_t lbn = UFS_NDADDR; lbn < snapshot_blocks(fs_); lbn += fs_->fs_nindir)
        TRY(whole_block(lbn, BALLOC_INDIRONLY, indirect));
    indirect.reset();

    TRY(write_blocks(fs_->byte_to_lbn(fs_->fs_sblockloc), nullptr, fs_->fs_bsize));
    TRY(write_blocks(fs_->frags_to_blocks(fs_->fs_csaddr), nullptr, fs_->fs_cssize));
    for (uint32_t group = 0; group < fs_->fs_ncg; group++)
        TRY(write_blocks(fs_->frags_to_blocks(fs_->group_record(group)), nullptr, fs_->fs_bsize));
    return 0;
}

// Copies a group's record, and marks its free blocks in the snapshot's map.
int snapshot_builder::copy_group(uint32_t index)
{
    held_buf copy;
    TRY(whole_block(fs_->frags_to_blocks(fs_->group_record(index)), BALLOC_FILLBUF, copy));
    cylinder_group group(ump_, index);
    TRY(group.read(0));
    {
        mutex_guard held(ump_->ufs_summary_lock);
        bitmap_set(fs_->fs_active, index);
    }
    memcpy(copy->b_data, group.bytes(), fs_->fs_cgsize);
    const uint8_t* map = copy.at<uint8_t>(group.fragment_map() - static_cast<const uint8_t*>(group.bytes()));
    const int blocks = fs_->frags_to_blocks(min<daddr_t>(group->cg_nfrags, fs_->fs_size - group.base()));
    group.release();

    snapshot_entry entry(ip_);
    for (int block = 0; block < blocks; block++) {
        const daddr_t lbn = fs_->frags_to_blocks(group.base()) + block;
        TRY(entry.seek(lbn));
        const bool is_free = ffs_isblock(fs_, map, block);
        if (is_free && entry.get() > SNAPBLK_OWN) // the map calls the file system's own records free
            return ufs_corrupt(fs_, lbn < UFS_NDADDR ? "ffs_snapshot: lost direct block"
                                                     : "ffs_snapshot: lost indirect block");
        if (is_free != (entry.get() == SNAPBLK_FREE))
            entry.set(is_free ? SNAPBLK_FREE : 0);
    }
    copy.write_async();
    return 0;
}

// Copies the groups that have changed since they were last copied: at first, all.
int snapshot_builder::cgaccount()
{
    for (uint32_t group = 0; group < fs_->fs_ncg; group++)
        if (!bitmap_test(fs_->fs_active, group))
            TRY(copy_group(group));
    return 0;
}

int snapshot_builder::prepare()
{
    TRY(ufs_truncate_all(vp_));
    {
        scope_exit end([this] { op_.end(); });
        TRY(op_.begin());
        TRY(snapshot_setup());
        TRY(cgaccount());
        ip_->state |= IN_CHANGE | IN_UPDATE;
        ufs_journal_update(ip_);
    }
    return VOP_FSYNC(vp_, curlwp->cred, FSYNC_WAIT, 0, 0);
}

// The summary area's last block may hold fragments of files too.
int snapshot_builder::copy_superblock()
{
    summary_ = kmem_buffer(fs_->block_roundup(fs_->fs_cssize));
    TRY(snapshot_read_original(ump_, fs_->frags_to_blocks(fs_->fs_csaddr) + summary_blocks(fs_) - 1,
                               summary_.end() - fs_->fs_bsize));
    memcpy(summary_.data(), fs_->fs_csp, fs_->fs_cssize);
    maxcluster_ = kmem_array<int32_t>(fs_->fs_ncg);
    for (int32_t& longest : maxcluster_)
        longest = fs_->fs_contigsumsize;

    superblock_ = kmem_buffer(fs_->fs_bsize);
    const int offset = fs_->byte_in_block(fs_->fs_sblockloc);
    copy_ = reinterpret_cast<fs*>(superblock_.data() + offset);
    memcpy(static_cast<void*>(copy_), fs_, min(fs_->fs_sbsize, fs_->fs_bsize - offset));
    copy_->fs_csp = summary_.as<csum>();
    copy_->fs_maxcluster = maxcluster_.data();
    copy_->fs_active = nullptr;
    return 0;
}

int snapshot_builder::mark(daddr_t address, daddr_t marker)
{
    if (!fs_->holds(address))
        return ufs_corrupt(fs_, "snapacct: bad block");
    snapshot_entry entry(ip_);
    TRY(entry.seek(fs_->frags_to_blocks(address)));
    if (entry.get() == 0) // else it was allocated after the groups were copied
        entry.set(marker);
    return 0;
}

// For an older snapshot.
int snapshot_builder::snapacct(daddr_t, daddr_t address)
{
    return address > SNAPBLK_OWN ? mark(address, SNAPBLK_OWN) : 0;
}

// For this snapshot, whose map by now names the blocks of all.
int snapshot_builder::mapacct(daddr_t lbn, daddr_t address)
{
    if (address > SNAPBLK_OWN && lbn != INDIRECT && hint_count_ < hints_.size())
        hints_[hint_count_++] = lbn;
    if (address != SNAPBLK_FREE)
        free_in_image(address == SNAPBLK_OWN ? fs_->blocks_to_frags(lbn) : address, fs_->fs_bsize);
    return 0;
}

// For a file that is left out of the image.
int snapshot_builder::fullacct(daddr_t, daddr_t address)
{
    TRY(mark(address, SNAPBLK_FREE));
    free_in_image(address, fs_->fs_bsize);
    return 0;
}

// The entries are copied, because the action may need the very block that holds them.
int snapshot_builder::indiracct(inode* victim, daddr_t address, int height, daddr_t first, account action)
{
    const kmem_buffer copy(fs_->fs_bsize);
    {
        held_buf block;
        TRY(ufs_read_indirect(victim, -(first + height), address, block.out()));
        memcpy(copy.data(), block->b_data, copy.size());
    }
    TRY((this->*action)(INDIRECT, address));

    const block_table entries = victim->table(copy.data());
    for (int i = 0; i < fs_->fs_nindir; i++) {
        const daddr_t lbn = first + (daddr_t{i} << height * ump_->nindir_shift);
        if (entries[i] == 0 || entries[i] == SNAPBLK_FREE)
            continue;
        TRY(pace());
        TRY(height > 0 ? indiracct(victim, entries[i], height - 1, lbn, action)
                       : (this->*action)(lbn, entries[i]));
    }
    return 0;
}

int snapshot_builder::clear_inode(const inode* victim, bool freed)
{
    held_buf block;
    TRY(copy_of_block(fs_->frags_to_blocks(fs_->ino_block(victim->number)), block));
    const auto clear = [=](auto* di) {
        di->di_size = di->di_blocks = 0;
        zero(di->di_db);
        zero(di->di_ib);
        if (victim->is_snapshot())
            di->di_flags |= SF_SNAPINVAL;
        if (freed)
            di->di_mode = di->di_nlink = 0;
    };
    const size_t offset = fs_->ino_offset(victim->number);
    if (fs_->is_ufs2()) {
        auto* di = block.at<ufs2_dinode>(offset);
        clear(di);
        di->di_extsize = 0;
        zero(di->di_extb);
    } else {
        clear(block.at<ufs1_dinode>(offset));
    }
    block.write_later();
    return 0;
}

// Empties a file in the image, or frees it there. Only whole blocks go to `action`: the rest of a block of
// fragments is still needed.
int snapshot_builder::expunge(inode* victim, bool freed, account action)
{
    TRY(clear_inode(victim, freed));
    for (int i = 0; i < UFS_NXADDR; i++)
        if (const int size = fs_->lbn_size(i, victim->attribute_size()))
            free_in_image(victim->din2->di_extb[i], size);

    for (int slot = 0; slot < UFS_NPOINTERS && victim->has_block_map(); slot++) {
        const daddr_t address = victim->pointers()[slot];
        const int height = slot - UFS_NDADDR;
        TRY(pace());
        if (address != 0 && height >= 0)
            TRY(indiracct(victim, address, height, victim->first_lbn(slot), action));
        else if (address != 0 && victim->lbn_size(slot) == fs_->fs_bsize)
            TRY((this->*action)(slot, address));
        else if (address != 0)
            free_in_image(address, victim->lbn_size(slot));
    }
    return freed ? ffs_freefile_snap(copy_, vp_, victim->number, victim->mode ?: victim->old_mode) : 0;
}

int snapshot_builder::expunge_unlinked(inode* victim)
{
    scope_exit end([this] { op_.end(); });
    TRY(op_.begin());
    if (ffs_checkfreefile(ump_, vp_, victim->number))
        return 0;
    scope_exit update([this] { ufs_journal_update(ip_); });
    return expunge(victim, true, &snapshot_builder::fullacct);
}

// Vnodes are released outside the journal operations.
int snapshot_builder::snapshot_expunge()
{
    size_t expunged = 0;
    if (fs_->fs_flags & FS_JOURNALLED) {
        copy_->fs_flags &= ~FS_JOURNALLED;
        if (fs_->fs_journal_location == FS_JOURNAL_IN_FILE) {
            vnode_ref log;
            TRY(VFS_VGET(ump_->mount, fs_->fs_journallocs.inode, VL_NONE, log.out()));
            TRY(expunge_unlinked(vnode_to_inode(log)));
            expunged++;
        }
        copy_->fs_journal_location = FS_JOURNAL_NOWHERE;
        copy_->fs_journallocs = {};
    }

    const vnode_selector is_unlinked = [](void*, vnode* vp) {
        const inode* ip = vnode_to_inode(vp);
        return ip && vp->type != VNON && ip->nlink <= 0 && !ip->is_snapshot();
    };
    for (vnode_iterator vnodes(ump_->mount); vnode* vp = vnodes.next(is_unlinked); expunged++) {
        const vnode_ref reference(vp);
        TRY(expunge_unlinked(vnode_to_inode(vp)));
    }

    constexpr size_t OTHER_HINTS = 3; // the count, the superblock, the list's own block
    hints_ =
        kmem_array<int64_t>(fs_->fs_ncg + summary_blocks(fs_) + FS_MAX_SNAPSHOTS + OTHER_HINTS + expunged);
    return 0;
}

int snapshot_builder::snapshot_expunge_snap()
{
    for (inode* older : ump_->snapshots->sn_list)
        if (older != ip_)
            TRY(expunge(older, older->nlink <= 0, &snapshot_builder::snapacct));
    TRY(expunge(ip_, ip_->nlink <= 0, &snapshot_builder::mapacct));

    kmem_array<int64_t> hints(hint_count_);
    hints_[0] = hint_count_;
    memcpy(hints.data(), hints_.data(), hints.size_bytes());
    TRY(write_hints(hints.data()));
    snapshot_set_hints(ip_, hints.release());
    return 0;
}

// The direct blocks are copied now, so that saving a block never has to change the snapshot's pointers.
int snapshot_builder::snapshot_writefs()
{
    ffs_export_superblock(ump_, copy_);
    TRY(write_blocks(fs_->frags_to_blocks(fs_->fs_csaddr), summary_.data(), summary_.size()));
    TRY(write_blocks(fs_->byte_to_lbn(fs_->fs_sblockloc), superblock_.data(), superblock_.size()));
    for (daddr_t lbn = 0; lbn < UFS_NDADDR; lbn++) {
        if (ip_->pointers()[lbn] == 0) {
            held_buf block;
            TRY(copy_of_block(lbn, block));
            block.write_async();
        }
    }
    return 0;
}

// The file stays marked invalid until the image is complete.
int snapshot_builder::freeze(timespec* taken)
{
    scope_exit end([this] { op_.end(); });
    TRY(op_.begin());
    TRY(cgaccount());
    TRY(copy_superblock());
    op_.end();
    TRY(snapshot_expunge());

    TRY(op_.begin());
    if (!snapshot_activate(ip_))
        panic("ffs_snapshot: %llu already on list", ip_->number);
    TRY(snapshot_expunge_snap());
    TRY(snapshot_writefs());
    ufs_journal_update(ip_);
    op_.end();
    TRY(VOP_FSYNC(vp_, curlwp->cred, FSYNC_WAIT, 0, 0));

    TRY(op_.begin());
    ip_->with_dinode([taken](auto& di) {
        di.di_mtime = taken->tv_sec;
        di.di_mtimensec = taken->tv_nsec;
    });
    ip_->flags &= ~SF_SNAPINVAL;
    ip_->state |= IN_CHANGE | IN_UPDATE;
    return ufs_update(ip_, UPDATE_WAIT);
}

} // namespace

static uint32_t* free_slot(fs* fs)
{
    for (uint32_t& number : fs->fs_snapinum)
        if (number == 0)
            return &number;
    return nullptr;
}

// The image is made of whole blocks, and has indirect ones.
static bool has_suitable_layout(const fs* fs)
{
    for (uint32_t group = 0; group < fs->fs_ncg; group++)
        if (fs->frag_in_block(fs->group_record(group)) != 0)
            return false;
    return snapshot_blocks(fs) >= UFS_NDADDR && fs->frag_in_block(fs->fs_csaddr) == 0 &&
           fs->byte_in_block(fs->fs_sblockloc) + sizeof *fs <= size_t(fs->fs_bsize);
}

static int check_candidate(mount* mp, inode* ip)
{
    if (!free_slot(ip->fs))
        return ENOSPC;
    if (ip->vnode->writecount > 0 || (ip->vnode->iflag & VI_TEXT) || ip->ump->snapshots->sn_creating)
        return EBUSY;
    if (kauth_authorize_system(curlwp->cred, KAUTH_SYSTEM_FS_SNAPSHOT, {}, mp, ip->vnode) != 0)
        return EACCES;
    if (!ip->ump->is_writable())
        return EROFS;
    if (ip->flags & (FLAGS_PROTECTED | SF_LOG))
        return EPERM;
    return ip->vnode->type == VREG && has_suitable_layout(ip->fs) ? 0 : EINVAL;
}

// From here on the snapshot outlasts the mount. The log is emptied: a replay must not take back what is
// later written in place.
static int record_snapshot(inode* ip)
{
    mount* mp = ip->ump->mount;
    if (ip->nlink > 0) {
        mutex_guard held(ip->ump->snapshots->sn_listlock);
        *free_slot(ip->fs) = ip->number;
        ip->fs->fs_fmod = 1;
        vref(ip->vnode);
    }
    vnode_unlock_guard unlocked(ip->vnode, VL_EXCLUSIVE);
    const int error = VFS_SYNC(mp, MNT_WAIT, curlwp->cred);
    if (error != 0 && ip->nlink > 0)
        ffs_snapgone(ip->vnode);
    return error;
}

static int complete_snapshot(inode* ip, snapshot_builder& builder, timespec* taken)
{
    vrele_flush(ip->ump->mount);
    TRY(VFS_SYNC(ip->ump->mount, MNT_WAIT, curlwp->cred));
    timeval now;
    getmicrotime(&now);
    *taken = {now.tv_sec, now.tv_usec * NSEC_PER_USEC};

    vnode_lock_guard locked(ip->vnode, VL_EXCLUSIVE);
    const int error = builder.freeze(taken) ?: record_snapshot(ip);
    if (error != 0)
        ffs_snapshot_deactivate(ip);
    return error;
}

// The file is unlocked while the suspension is awaited. A forced unmount or a change to read-only may come
// first, and then nothing of the file system is left to touch.
static int take_snapshot(mount* mp, vnode* vp, timespec* taken)
{
    inode* ip = vnode_to_inode(vp);
    snapshot_builder builder(ip);
    TRY(builder.prepare());

    vnode_unlock_guard unlocked(vp, VL_EXCLUSIVE);
    TRY(vfs_suspend(mp, false));
    const bool usable = vp->mount == mp && ip->ump->is_writable();
    const int error = usable ? complete_snapshot(ip, builder, taken) : EROFS;
    vfs_resume(mp);
    return error;
}

int ffs_snapshot(mount* mp, vnode* vp, timespec* taken)
{
    if (vp->mount != mp)
        return EXDEV;
    inode* ip = vnode_to_inode(vp);
    timespec ignored;
    taken = taken ?: &ignored;
    if (ip->is_snapshot()) {
        *taken = ip->with_dinode([](const auto& di) { return timespec{di.di_mtime, di.di_mtimensec}; });
        return ip->is_active_snapshot() ? 0 : EINVAL;
    }
    TRY(check_candidate(mp, ip));

    snapshot_info* info = ip->ump->snapshots;
    const kmem_array<uint8_t> unchanged(howmany(ip->fs->fs_ncg, 8u));
    const auto watch_groups = [ip](uint8_t* map) {
        mutex_guard held(ip->ump->ufs_summary_lock);
        ip->fs->fs_active = map;
    };
    info->sn_creating = true;
    watch_groups(unchanged.data());
    const int error = take_snapshot(mp, vp, taken);
    if (vp->mount != mp)
        return ENOENT;
    watch_groups(nullptr);
    info->sn_creating = false;
    if (error != 0 && ip->ump->is_writable())
        (void)ufs_truncate_all(vp);
    return error;
}
