// The file system's side of the journal: where the log lies, starting and stopping it, and what is left
// to do after a replay.
#include "kern/device/disk.h"
#include "kern/log/printf.h"
#include "kern/security/kauth.h"
#include "ufs/ffs/cg.h"
#include "ufs/ffs/ffs.h"
#include "ufs/ufs/quota.h"

// Gives a mount its write-ahead log, takes it away again, and frees the files that a crash left
// unlinked. Starting finds or creates the log, checks where it lies, hands its extent to the wapbl
// layer and then sets FS_JOURNALLED in the superblock; stopping clears that flag through the
// journal before shutting it down. A replay is opened while the superblock is being read, and the
// unlinked inodes it lists are freed once the file system is writable. The shared state is the
// superblock's journal fields and the mount's wapbl and wapbl_replay pointers, which are null when
// there is none.
static constexpr int64_t MEGABYTE = 1 << 20;

// One 1024th of the file system, kept between 1 MB and 64 MB: 10 GB gives 10 MB, 500 MB is raised
// to 1 MB and 100 GB is cut to 64 MB. fs_size counts fragments, so the shift makes bytes of it
// first.
static int64_t desired_log_bytes(const fs* fs)
{
    constexpr int64_t SHARE = 1024;
    return clamp<int64_t>((fs->fs_size << fs->fs_fshift) / SHARE, MEGABYTE, 64 * MEGABYTE);
}

// Just before a commit: what the transaction freed goes into the maps, as part of it.
static void ffs_wapbl_sync_metadata(mount* mp, wapbl_dealloc_list* freed)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    // Snapshots make their copies in place, so that comes before anything is freed or taken over.
    for (const wapbl_dealloc* range : *freed)
        if (range->length < ump->fs->fs_bsize)
            ffs_snapblkfree(ump, ump->fs->sector_to_frag(range->blkno), range->length);
    // Until this pass the ranges still count as taken in the maps, so no other file can be given
    // these blocks while the transaction is being built.
    for (const wapbl_dealloc* range : *freed)
        ffs_blkfree(ump, ump->fs->sector_to_frag(range->blkno), range->length, NO_INODE);
    (void)ffs_write_if_modified(ump, MNT_NOWAIT); // still marked if it fails
}

// Takes back what ffs_wapbl_sync_metadata freed when the commit did not go through, since the same
// list is freed again by a later one. A range that cannot be taken back leaves the maps wrong, so
// the file system is marked as needing a check.
static void ffs_wapbl_abort_sync_metadata(mount* mp, wapbl_dealloc_list* freed)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    for (const wapbl_dealloc* range : *freed)
        if (ffs_blkalloc_ump(ump, ump->fs->sector_to_frag(range->blkno), range->length) != 0)
            ump->fs->fs_clean = FS_NOT_CLEAN; // it will be freed a second time
}

namespace {

// The address counts fragments, the length whole blocks. A length of zero means that nothing was
// found.
struct block_run {
    daddr_t address = 0;
    int64_t blocks = 0;
};

} // namespace

// Walks the group's free map, where one used fragment is enough to end a run. Of equal runs the
// first is kept. A group that cannot be read counts as having no free run, so the search goes on
// in the others.
static block_run longest_free_run(ufs_mountdata* ump, uint32_t index)
{
    const fs* fs = ump->fs;
    cylinder_group group(ump, index);
    block_run longest;
    if (group.read(0) != 0)
        return longest;
    // The last group may be cut short by the end of the file system, and the blocks past it do not
    // exist.
    const int blocks = fs->frags_to_blocks(min<daddr_t>(fs->fs_fpg, fs->fs_size - group.base()));
    for (int block = 0, length = 0; block < blocks; block++) {
        length = ffs_isblock(fs, group.fragment_map(), block) ? length + 1 : 0;
        // With blocks 1 and 2 free between used ones, length is 2 at block 2 and the run starts at
        // block 2 + 1 - 2 = 1.
        if (length > longest.blocks)
            longest = {group.base() + fs->blocks_to_frags(block + 1 - length), length};
    }
    return longest;
}

// Looks from the middle of the disk outwards, where seeks to the log are shortest.
static block_run wapbl_find_log_start(ufs_mountdata* ump, int64_t wanted, int64_t required)
{
    const fs* fs = ump->fs;
    block_run best;
    // A run is looked for within one group, so if a whole group is too small there is no use in
    // reading any.
    if (fs->frags_to_blocks(fs->fs_fpg) < required) {
        printf("%s: %s: cylinder group size of %lld MB  is not big enough for journal\n", __func__,
               fs->fs_fsmnt, (int64_t{fs->fs_fpg} << fs->fs_fshift) / MEGABYTE);
        return best;
    }
    // Ends early at the first run that is long enough. Otherwise all groups are read and the
    // longest run is returned, even if it is shorter than required; the caller must test that.
    for (uint32_t step = 0; step < fs->fs_ncg && best.blocks < wanted; step++) {
        // Odd steps go below the middle and even ones above: five groups are visited as 2, 1, 3,
        // 0, 4 and four as 2, 1, 3, 0, so the index stays in range.
        const uint32_t middle = fs->fs_ncg / 2, distance = (step + 1) / 2;
        const block_run run = longest_free_run(ump, step % 2 ? middle - distance : middle + distance);
        if (run.blocks > best.blocks)
            best = run;
    }
    return best;
}

// The indirect blocks of a file of that many blocks, or -1.
static int indirect_blocks_for(const inode* ip, int64_t blocks)
{
    constexpr const char* caller = "wapbl_find_log_start";
    if (blocks < UFS_NDADDR)
        return 0;
    // One level costs one block. Two levels cost the single indirect block, the double indirect
    // block and those below it up to the index reached: index 4 means five of these, so 4 + 3 = 7.
    // Deeper trees are refused.
    indirect_path path;
    if (const int error = ufs_getlbns(ip, blocks, &path))
        printf("%s: %s:  ufs_getlbns failed, error %d!\n", caller, ip->fs->fs_fsmnt, error);
    else if (path.depth < UFS_NIADDR)
        return path.depth == 1 ? 1 : path.steps[0].index + 3;
    else
        printf("%s: %s: unexpected numlevels %d from ufs_getlbns\n", caller, ip->fs->fs_fsmnt,
               path.depth + 1);
    return -1;
}

// The data is one run of blocks; the indirect blocks lie in front of it.
static int wapbl_allocate_log_file(inode* ip)
{
    const fs* fs = ip->fs;
    if (ip->size != 0) {
        printf("%s: %s: file size (%lld) non zero\n", __func__, fs->fs_fsmnt, ip->size);
        return EEXIST;
    }
    // In a request to create a log the count is a size in bytes; place_new_log later replaces it
    // by a number of sectors.
    const bool size_given = (fs->fs_journal_flags & FS_JOURNAL_CREATE) &&
                            fs->fs_journal_location == FS_JOURNAL_IN_FILE && fs->fs_journallocs.count != 0;
    const int64_t wanted = (size_given ? fs->fs_journallocs.count : desired_log_bytes(fs)) >> fs->fs_bshift;
    const int indirect = indirect_blocks_for(ip, wanted);
    // A size that was asked for must be met in full, while the default may shrink to a quarter.
    // For 1000 blocks and one indirect block, total is 1001 and required 250; a run of 600 then
    // gives a log of 599 blocks.
    const int64_t total = wanted + indirect, required = size_given ? total : total / 4;

    const block_run run = indirect >= 0 ? wapbl_find_log_start(ip->ump, total, required) : block_run{};
    const off_t bytes = fs->lbn_to_byte(max<int64_t>(min(run.blocks, total) - max(indirect, 0), 0));
    // This also catches a failed indirect_blocks_for: the run is then empty and bytes is 0.
    if (run.blocks < required || bytes == 0) {
        printf("%s: %s: log not allocated, largest extent is %lldMB\n", __func__, fs->fs_fsmnt,
               bytes / MEGABYTE);
        return ENOSPC;
    }

    // The journal is given one start and one length, so the data must be contiguous. The hints put
    // the indirect blocks at the head of the run, where they do not interrupt it.
    ip->first_indirect_hint = run.address;
    ip->first_data_hint = run.address + fs->blocks_to_frags(indirect);
    const int error = ip->node.ops->alloc(ip->vnode, 0, bytes, BALLOC_ATHINT, FSCRED);
    if (error != 0)
        printf("%s: %s: GOP_ALLOC error %d\n", __func__, fs->fs_fsmnt, error);
    return error;
}

// The log is a file without a name, charged to nobody. The extent is given in DEV_BSIZE units.
static int wapbl_create_infs_log(mount* mp, fs_journal_extent* extent)
{
    vattr attributes;
    vattr_null(&attributes);
    attributes.type = VREG;
    attributes.mode = 0;
    vnode_ref root, vp;
    TRY(ufs_root(mp, VL_NONE, root.out()));
    TRY(vcache_new(mp, root, &attributes, NOCRED, nullptr, vp.out()));
    vnode_lock_guard locked(vp, VL_EXCLUSIVE);

    inode* ip = vnode_to_inode(vp);
    chkiq(ip, -1, NOCRED, 0);
    // is_log_file and unlink_log_file know the log by this flag.
    ip->flags = SF_LOG;
    // No directory entry stands behind this link. It keeps the file from being freed when the
    // vnode is released, and the failure path below takes it back for just that purpose.
    ip->nlink = 1;
    ip->state |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
    int error = ufs_update(ip, UPDATE_WAIT);
    if (error == 0)
        error = wapbl_allocate_log_file(ip);
    if (error != 0) {
        ip->add_links(-1);
        return error;
    }
    *extent = {uint64_t(ip->fs->frag_to_sector(ip->first_data_hint)), uint64_t(btodb(ip->size)), DEV_BSIZE,
               ip->number};
    return 0;
}

static int unknown_location(const char* caller, const fs* fs)
{
    printf("%s: %s: unknown journal type %d\n", caller, fs->fs_fsmnt, fs->fs_journal_location);
    return EINVAL;
}

// Behind the file system if the partition has room there, else inside it.
static int place_new_log(ufs_mountdata* ump)
{
    fs* fs = ump->fs;
    uint64_t sectors;
    unsigned sector_size;
    TRY(getdisksize(ump->devvp, &sectors, &sector_size));
    const int64_t end = fs->fs_size << fs->fs_fshift, spare = sectors * sector_size - end;

    // The wanted size only decides whether the log goes behind the file system; if it does, it
    // gets all the spare room.
    const bool at_end = spare >= desired_log_bytes(fs);
    fs_journal_extent extent = {uint64_t(btodb(end)), uint64_t(btodb(spare)), DEV_BSIZE, 0};
    // The sync puts the log file's inode on the disk before the superblock below refers to it.
    if (!at_end) {
        TRY(wapbl_create_infs_log(ump->mount, &extent));
        TRY(ffs_sync(ump->mount, MNT_WAIT, FSCRED));
    }
    // From DEV_BSIZE units to the device's sectors, the start rounded up and the length down. With
    // 4096-byte sectors, a start at byte 6144 becomes sector 2 and 14336 bytes become 3 sectors.
    fs->fs_journallocs = {howmany(dbtob(extent.start), sector_size), dbtob(extent.count) / sector_size,
                          sector_size, extent.inode};
    fs->fs_journal_location = at_end ? FS_JOURNAL_AT_END : FS_JOURNAL_IN_FILE;
    fs->fs_journal_version = FS_JOURNAL_VERSION;
    // The request to create a log has been met and must not be seen again at the next mount.
    fs->fs_journal_flags = 0;
    return ffs_sbupdate(ump, MNT_WAIT);
}

// Makes sure that fs_journallocs describes a log.
static int wapbl_log_position(ufs_mountdata* ump, bool may_create)
{
    const fs* fs = ump->fs;
    // Without a known version the other journal fields mean nothing. A replay passes false,
    // because a log made now would hold nothing to replay.
    if (fs->fs_journal_version != FS_JOURNAL_VERSION)
        return may_create ? place_new_log(ump) : EINVAL;
    if (fs->fs_journal_location != FS_JOURNAL_AT_END && fs->fs_journal_location != FS_JOURNAL_IN_FILE)
        return unknown_location(__func__, fs);
    return fs->fs_journallocs.count <= SIZE_MAX && fs->fs_journallocs.sector_size <= FS_MAX_BSIZE ? 0
                                                                                                  : EINVAL;
}

// Whether the log file is a log, and begins and ends where the superblock says.
static bool is_log_file(ufs_mountdata* ump, const fs_journal_extent& log)
{
    const fs* fs = ump->fs;
    if (log.inode < UFS_ROOT_INO || log.inode >= fs->inode_count())
        return false;
    held_buf block;
    if (ffs_bread(ump, fs->frag_to_sector(fs->ino_block(log.inode)), fs->fs_bsize, 0, block.out()) != 0)
        return false;
    // One comparison serves both inode formats. It rounds as place_new_log does: a first block at
    // byte 1048576 must match sector 256 if sectors have 4096 bytes.
    const auto matches = [&](const auto& di) {
        const uint64_t first = uint64_t(fs->frag_to_sector(di.di_db[0])) * DEV_BSIZE;
        return (di.di_flags & SF_LOG) && di.di_db[0] > 0 && howmany(first, log.sector_size) == log.start &&
               di.di_size / log.sector_size >= log.count;
    };
    const char* stored = block.at<char>(fs->ino_offset(log.inode));
    return fs->is_ufs2() ? matches(*reinterpret_cast<const ufs2_dinode*>(stored))
                         : matches(*reinterpret_cast<const ufs1_dinode*>(stored));
}

// The journal writes wherever the superblock puts the log, so a log that would lie over the file system's
// own blocks is refused: one at the end must lie behind the file system and within the partition, and one
// in the file system must be its log file's blocks.
static int check_log_place(ufs_mountdata* ump)
{
    const fs* fs = ump->fs;
    const fs_journal_extent& log = fs->fs_journallocs;
    uint64_t sectors;
    unsigned sector_size;
    TRY(getdisksize(ump->devvp, &sectors, &sector_size));
    const uint64_t fs_bytes = uint64_t(fs->fs_size) << fs->fs_fshift, disk_bytes = sectors * sector_size;
    // This comes first because the divisions below need a sector size that is not zero.
    bool fits = log.sector_size >= DEV_BSIZE && powerof2(log.sector_size);
    if (fits && fs->fs_journal_location == FS_JOURNAL_AT_END) {
        const uint64_t first = howmany(fs_bytes, log.sector_size), end = disk_bytes / log.sector_size;
        // Comparing the count with what is left after the start cannot overflow, as adding start
        // and count could: with end 1000 and start 990, at most 10 sectors fit.
        fits = log.start >= first && log.start <= end && log.count <= end - log.start;
    } else if (fits) {
        const uint64_t end = fs_bytes / log.sector_size;
        fits = log.start <= end && log.count <= end - log.start && is_log_file(ump, log);
    }
    if (fits)
        return 0;
    printf("%s: %s: log at sector %llu (%llu sectors of %llu bytes) would lie over other blocks; not "
           "journaling\n",
           "ffs_wapbl_start", fs->fs_fsmnt, log.start, log.count, log.sector_size);
    return EINVAL;
}

static void unlink_log_file(ufs_mountdata* ump, ino_t ino)
{
    constexpr const char* caller = "wapbl_remove_log";
    vnode* vp;
    if (const int error = ufs_vget(ump->mount, ino, VL_EXCLUSIVE, &vp)) {
        printf("%s: %s: vget failed %d\n", caller, ump->fs->fs_fsmnt, error);
        return;
    }
    // The number comes from the superblock and might name an ordinary file, so only one that
    // carries the log flag loses its links. Without links, the file is freed after the vput.
    if (inode* ip = vnode_to_inode(vp); ip->flags & SF_LOG)
        ip->add_links(-ip->nlink);
    else
        printf("%s: %s: try to clear non-log inode %lld\n", caller, ump->fs->fs_fsmnt, ino);
    vput(vp);
}

// An unknown location is reported but forgotten all the same. Once the version is 0,
// wapbl_log_position lays out a new log if the mount still asks for one.
static int wapbl_remove_log(ufs_mountdata* ump)
{
    fs* fs = ump->fs;
    if (fs->fs_journal_location == FS_JOURNAL_IN_FILE && fs->fs_journallocs.inode != 0)
        unlink_log_file(ump, fs->fs_journallocs.inode);
    else if (fs->fs_journal_location > FS_JOURNAL_IN_FILE)
        unknown_location(__func__, fs);
    fs->fs_journal_version = 0;
    fs->fs_journal_location = FS_JOURNAL_NOWHERE;
    fs->fs_journal_flags = 0;
    fs->fs_journallocs = {};
    fs->fs_flags &= ~FS_JOURNALLED;
    return ffs_sbupdate(ump, MNT_WAIT);
}

// The superblock is written inside a journal operation, so with a journal running it is part of a
// transaction, and callers flush to get it to its place. If the operation cannot begin, the flag
// stays as it was.
static int set_journalled(ufs_mountdata* ump, bool journalled)
{
    journal_op op(ump->mount);
    TRY(op.begin());
    ump->fs->fs_flags = (ump->fs->fs_flags & ~FS_JOURNALLED) | (journalled ? FS_JOURNALLED : 0);
    return ffs_sbupdate(ump, MNT_WAIT);
}

static int start_journal(ufs_mountdata* ump)
{
    mount* mp = ump->mount;
    const fs* fs = ump->fs;
    if (fs->has_old_layout()) {
        printf("%s: %s: fs superblock in old format, not journaling\n", "ffs_wapbl_start", fs->fs_fsmnt);
        mp->flag &= ~MNT_LOG;
        return EINVAL;
    }

    // The journal knows nothing of writes that were delayed before it started.
    {
        const uint32_t asynchronous = mp->flag & MNT_ASYNC;
        mp->flag &= ~MNT_ASYNC;
        // The option comes back on every way out, the early returns included.
        scope_exit restore([=] { mp->flag |= asynchronous; });
        ffs_discard_finish(ump);
        TRY(wapbl_log_position(ump, true));
        TRY(check_log_place(ump));
        if (mp->flag & MNT_UPDATE)
            TRY(ffs_sync(mp, MNT_WAIT, FSCRED));
    }

    const fs_journal_extent& log = fs->fs_journallocs;
    mp->wapbl_op = &wapbl_ops;
    TRY(wapbl_start(&mp->wapbl, mp, ump->devvp, log.start, log.count, log.sector_size, mp->wapbl_replay,
                    ffs_wapbl_sync_metadata, ffs_wapbl_abort_sync_metadata));
    // The superblock was already marked, so there is nothing to announce.
    if (fs->fs_flags & FS_JOURNALLED)
        return 0;

    // Only once this is at its own place on the disk will anybody look at the log.
    int error = set_journalled(ump, true);
    if (error == 0)
        error = wapbl_flush(mp->wapbl, true);
    if (error != 0)
        (void)ffs_wapbl_stop(mp, true);
    return error;
}

// apply_options calls this at every update too; with a journal already running, only the discard
// option is looked at.
int ffs_wapbl_start(mount* mp)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    fs* fs = ump->fs;
    if (!mp->wapbl) {
        // Removal comes before the start, so a mount that asks for both gets a fresh log.
        if (fs->fs_journal_flags & FS_JOURNAL_REMOVE)
            TRY(wapbl_remove_log(ump));
        if (mp->flag & MNT_LOG) {
            TRY(start_journal(ump));
        } else if (fs->fs_flags & FS_JOURNALLED) {
            fs->fs_flags &= ~FS_JOURNALLED;
            fs->fs_fmod = 1;
        }
    }
    // apply_options looks at this option after the call, and so does not turn discard on beside a
    // journal.
    if (mp->wapbl && (mp->flag & MNT_DISCARD)) {
        mp->flag &= ~MNT_DISCARD;
        printf("%s: %s: disabling discard to preserve log consistency\n", __func__, fs->fs_fsmnt);
    }
    return 0;
}

int ffs_wapbl_stop(mount* mp, bool force)
{
    if (!mp->wapbl)
        return 0;
    ufs_mountdata* ump = mount_to_ufs(mp);
    // What the log still holds must reach its own place before the superblock stops pointing to
    // the log.
    int error = wapbl_flush(mp->wapbl, true);
    if (error == 0)
        error = set_journalled(ump, false);
    // With force the journal is shut down even after a failed flush, and this result replaces the
    // earlier error.
    if (error == 0 || force)
        error = wapbl_stop(mp->wapbl, force);

    if (error != 0) {
        // The journal goes on, so the disk must say so again before anything else is committed.
        if (!(ump->fs->fs_flags & FS_JOURNALLED) && set_journalled(ump, true) == 0)
            (void)wapbl_flush(mp->wapbl, true);
        return error;
    }
    // After a forced stop the flag may still be set, if set_journalled was skipped or could not
    // begin.
    ump->fs->fs_flags &= ~FS_JOURNALLED;
    mp->wapbl = nullptr;
    return 0;
}

int ffs_wapbl_replay_start(mount* mp)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    const fs_journal_extent& log = ump->fs->fs_journallocs;
    TRY(wapbl_log_position(ump, false));
    TRY(wapbl_replay_start(&mp->wapbl_replay, ump->devvp, log.start, log.count, log.sector_size));
    // Nothing the file system wrote lies outside it.
    if (!wapbl_replay_lies_below(mp->wapbl_replay, ump->fs->frag_to_sector(ump->fs->fs_size))) {
        printf("%s: %s: log holds blocks outside the file system\n", __func__, ump->fs->fs_fsmnt);
        // The pointer is cleared as well, since ffs_upgrade takes a null one on a journalled file
        // system to mean that the log was unusable.
        wapbl_replay_free(std::exchange(mp->wapbl_replay, nullptr));
        return EFTYPE;
    }
    mp->wapbl_op = &wapbl_ops;
    return 0;
}

// An inode that was allocated but not yet written, or already cleared, has no vnode to free it.
static int free_unwritten_inode(ufs_mountdata* ump, const wapbl_unlinked_inode& listed)
{
    journal_op op(ump->mount);
    TRY(op.begin());
    // An inode that is already free in the map is left alone, so it is not freed twice.
    if (!ffs_checkfreefile(ump, nullptr, listed.number))
        return ffs_freefile(ump, listed.number, listed.mode);
    return 0;
}

static int free_unlinked_inode(mount* mp, const wapbl_unlinked_inode& listed)
{
    vnode* vp;
    int error = ufs_vget(mp, listed.number, VL_EXCLUSIVE, &vp);
    // Read before vput, which may free the inode and the vnode with it.
    const bool goes_with_vnode = error == 0 && vnode_to_inode(vp)->nlink <= 0;
    if (error == 0)
        vput(vp);
    else if (error == ENOENT)
        error = free_unwritten_inode(mount_to_ufs(mp), listed);
    // If no vnode takes the inode off the journal's list as it goes, that is done here, or the
    // next replay would find it again.
    if (mp->wapbl && !goes_with_vnode)
        wapbl_unregister_inode(mp->wapbl, listed.number, listed.mode);
    return error;
}

void ffs_wapbl_replay_finish(mount* mp)
{
    const wapbl_replay* replay = mp->wapbl_replay;
    // One inode that fails is reported and the rest are still tried. Without a replay the loop
    // does nothing.
    for (unsigned i = 0; replay && i < replay->jr_ino_count; i++)
        if (free_unlinked_inode(mp, replay->jr_ino_list[i]) != 0)
            printf("%s: %s: unable to cleanup inode %u\n", __func__, mount_to_ufs(mp)->fs->fs_fsmnt,
                   replay->jr_ino_list[i].number);
    ffs_wapbl_replay_free(mp);
}

// An open replay is stopped before it is freed. Both steps test for their object, so calling this
// again does no harm.
void ffs_wapbl_replay_free(mount* mp)
{
    if (wapbl_replay* open = ufs_open_replay(mp))
        wapbl_replay_stop(open);
    if (mp->wapbl_replay)
        wapbl_replay_free(std::exchange(mp->wapbl_replay, nullptr));
}
