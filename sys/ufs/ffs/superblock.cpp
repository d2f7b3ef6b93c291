// Finding, checking and writing the superblock and the summary area.
#include "kern/alloc/kmem.h"
#include "kern/time/time.h"
#include "lib/bits.h"
#include "lib/string.h"
#include "ufs/ffs/cg.h"
#include "ufs/ffs/ffs.h"

static constexpr int sblock_try[] = {SBLOCK_UFS2, SBLOCK_UFS1, SBLOCK_FLOPPY, SBLOCK_PIGGYBACK};
static constexpr uint32_t DEFAULT_FILE_SIZE = 16384, DEFAULT_FILES_PER_DIRECTORY = 64;
static constexpr int32_t OLDEST_TABLE_FORMAT = -1;

// In an old superblock the newer fields hold tables, which go back to the disk as they came.
struct old_superblock_fields {
    char overlaid[offsetof(fs, fs_magic) - offsetof(fs, fs_maxbsize)];
    int32_t npsect, interleave, trackskew;
};
static_assert(sizeof(old_superblock_fields) == 524);

int ffs_bread(ufs_mountdata* ump, daddr_t sector, int size, int flags, buf** bpp)
{
    size = roundup2(size, DEV_BSIZE);
    TRY(bread(ump->devvp, sector, size, flags, bpp));
    wapbl_replay* replay = ufs_open_replay(ump->mount);
    int error = replay ? wapbl_replay_read(replay, (*bpp)->b_data, sector, size) : 0;
    if (unlikely((*bpp)->b_bcount < size || (*bpp)->b_resid != 0) && !((*bpp)->b_dstate & BD_DELWRI))
        error = EINVAL; // cut short by the end of the partition
    if (error != 0)
        brelse(std::exchange(*bpp, nullptr), BC_INVAL);
    return error;
}

static bool sizes_agree(const fs* fs)
{
    const int32_t block = fs->fs_bsize, fragment = fs->fs_fsize;
    if (block < FS_MIN_BSIZE || block > FS_MAX_BSIZE || !powerof2(block) || fragment < DEV_BSIZE ||
        fragment > block || !powerof2(fragment))
        return false;
    return fs->fs_bshift == ilog2(block) && fs->fs_fshift == ilog2(fragment) && fs->fs_bmask == -block &&
           fs->fs_fmask == -fragment && fs->fs_frag == block / fragment && fs->fs_frag <= FS_MAX_FRAG &&
           fs->fs_fragshift == ilog2(fs->fs_frag) && fs->fs_inopb == block / fs->inode_size() &&
           size_t(fs->fs_nindir) == block / fs->address_size() &&
           fs->fs_maxsymlinklen <= int(UFS_NPOINTERS * fs->address_size()) && fs->fs_maxbpg > 0;
}

// Every fragment and inode number must lead to a group, and every group to an entry of the summary area.
static bool groups_agree(const fs* fs)
{
    constexpr int32_t SMALLEST_GROUP_RECORD = 176;
    const int64_t size = fs->has_old_layout() ? fs->fs_old_size : fs->fs_size;
    if (fs->fs_ncg == 0 || fs->fs_fpg <= 0 || fs->fs_fpg % fs->fs_frag != 0 || fs->fs_ipg == 0 ||
        fs->fs_ipg % fs->fs_inopb != 0)
        return false;
    return size > fs->group_base(fs->fs_ncg - 1) && size <= fs->group_base(fs->fs_ncg) &&
           uint64_t{fs->fs_ncg} * fs->fs_ipg <= UINT32_MAX &&
           fs->fs_cssize >= int64_t{fs->fs_ncg} * int{sizeof(csum)} && fs->fs_cssize <= INT32_MAX / 2 &&
           fs->fs_cgsize >= SMALLEST_GROUP_RECORD && fs->fs_cgsize <= fs->fs_bsize &&
           fs->fs_contigsumsize < fs->fs_cgsize;
}

// The largest `group & mask` of the groups 0 .. last: that of `last` itself, or of a number below it that has
// one of last's bits cleared and all the bits under that one set.
static uint32_t largest_masked(uint32_t last, uint32_t mask)
{
    uint32_t largest = last & mask;
    for (uint32_t one = 1; one != 0; one <<= 1)
        if (last & one)
            largest = max(largest, ((last & ~(one | (one - 1))) | (one - 1)) & mask);
    return largest;
}

// Inodes and records are written where these say. In each group the superblock's copy, the record and the
// inodes lie in that order, apart, and before the data, which starts within the group; in UFS1 a group's
// start may move by fs_old_cgoffset for each step of (group & ~fs_old_cgmask), but never past its end.
static bool places_agree(const fs* fs)
{
    const int64_t size = fs->has_old_layout() ? fs->fs_old_size : fs->fs_size;
    const int64_t superblock_end = int64_t{fs->fs_sblkno} + howmany(fs->fs_sbsize, fs->fs_fsize),
                  record_end = int64_t{fs->fs_cblkno} + howmany(fs->fs_cgsize, fs->fs_fsize),
                  inodes_end = int64_t{fs->fs_iblkno} + int64_t{fs->fs_ipg / fs->fs_inopb} * fs->fs_frag;
    if (fs->fs_sblkno < 0 || superblock_end > fs->fs_cblkno || record_end > fs->fs_iblkno ||
        inodes_end != fs->fs_dblkno || fs->fs_dblkno >= fs->fs_fpg)
        return false;
    const uint32_t last = fs->fs_ncg - 1;
    if (!fs->is_ufs2()) {
        const uint32_t steps = largest_masked(last, ~uint32_t(fs->fs_old_cgmask));
        if (steps &&
            (fs->fs_old_cgoffset < 0 || int64_t{fs->fs_old_cgoffset} * steps + fs->fs_dblkno >= fs->fs_fpg))
            return false;
    }
    return fs->group_start(last) + fs->fs_dblkno < size;
}

bool ffs_superblock_validate(const fs* fs)
{
    return fs->fs_sbsize >= int{sizeof *fs} && fs->fs_sbsize <= SBLOCK_SIZE && sizes_agree(fs) &&
           groups_agree(fs) && places_agree(fs);
}

static bool has_known_magic(const fs* fs)
{
    return fs->fs_magic == FS_UFS1_MAGIC || fs->fs_magic == FS_UFS2_MAGIC || fs->fs_magic == FS_UFS2EA_MAGIC;
}

// One found elsewhere than it says is a spare copy. An old one does not say, but can only be a spare at
// the place of UFS2.
static bool belongs_at(const fs* fs, int location)
{
    return fs->has_old_layout() ? location != SBLOCK_UFS2 : fs->fs_sblockloc == location;
}

static void ffs_oldfscompat_read(ufs_mountdata* ump, int64_t location)
{
    constexpr uint64_t OLDEST_MAX_FILE_SIZE = uint64_t{1} << 39;
    fs* fs = ump->fs;
    if (!ump->old_fields)
        ump->old_fields = kmem_new<old_superblock_fields>();
    old_superblock_fields* saved = ump->old_fields;
    *saved = {{}, fs->fs_old_npsect, fs->fs_old_interleave, fs->fs_old_trackskew};
    memcpy(saved->overlaid, &fs->fs_maxbsize, sizeof saved->overlaid);

    // What is not set below must not be taken for a journal, quotas or snapshots.
    memset(static_cast<void*>(&fs->fs_maxbsize), 0,
           offsetof(struct fs, fs_flags) - offsetof(struct fs, fs_maxbsize));
    const csum& counts = fs->fs_old_cstotal;
    fs->fs_cstotal = {counts.cs_ndir, counts.cs_nbfree, counts.cs_nifree, counts.cs_nffree, {}};
    fs->fs_maxbsize = fs->fs_bsize;
    fs->fs_time = fs->fs_old_time;
    fs->fs_size = fs->fs_old_size;
    fs->fs_dsize = fs->fs_old_dsize;
    fs->fs_csaddr = fs->fs_old_csaddr;
    fs->fs_sblockloc = location;
    fs->fs_flags = fs->fs_old_flags;

    if (fs->fs_old_postblformat == OLDEST_TABLE_FORMAT) {
        fs->fs_old_npsect = fs->fs_old_nsect;
        fs->fs_old_nrpos = old_cg::POSITIONS;
        fs->fs_old_interleave = 1;
        fs->fs_old_trackskew = 0;
    }
    if (fs->has_old_ids()) {
        fs->fs_maxfilesize = OLDEST_MAX_FILE_SIZE;
        fs->fs_qbmask = ~fs->fs_bmask;
        fs->fs_qfmask = ~fs->fs_fmask;
    }
    fs->fs_maxfilesize = min<uint64_t>(fs->fs_maxfilesize, fs->lbn_to_byte(daddr_t{INT32_MAX} + 1) - 1);
}

void ffs_export_superblock(const ufs_mountdata* ump, fs* copy)
{
    copy->fs_flags &= ~FS_INTERNAL;
    copy->fs_contigdirs = copy->fs_active = nullptr;
    copy->fs_csp = nullptr;
    copy->fs_maxcluster = nullptr;
    if (ump->flags & UFS_ATTRIBUTE_AREAS)
        copy->fs_magic = FS_UFS2EA_MAGIC;
    if (!copy->has_old_layout())
        return;

    const csum_total& counts = copy->fs_cstotal;
    copy->fs_old_cstotal = {int32_t(counts.cs_ndir), int32_t(counts.cs_nbfree), int32_t(counts.cs_nifree),
                            int32_t(counts.cs_nffree)};
    copy->fs_old_flags = copy->fs_flags;
    copy->fs_old_time = copy->fs_time;
    const old_superblock_fields* saved = ump->old_fields;
    memcpy(static_cast<void*>(&copy->fs_maxbsize), saved->overlaid, sizeof saved->overlaid);
    copy->fs_old_npsect = saved->npsect;
    copy->fs_old_interleave = saved->interleave;
    copy->fs_old_trackskew = saved->trackskew;
}

// Overwrites ump->fs with a stored superblock of the same size, and converts it. The arrays stay.
static void import_superblock(ufs_mountdata* ump, const fs* stored, int64_t location)
{
    fs* fs = ump->fs;
    const struct {
        uint8_t* contigdirs;
        csum* summary;
        int32_t* maxcluster;
    } arrays = {fs->fs_contigdirs, fs->fs_csp, fs->fs_maxcluster};
    memcpy(static_cast<void*>(fs), stored, stored->fs_sbsize);
    fs->fs_contigdirs = arrays.contigdirs;
    fs->fs_csp = arrays.summary;
    fs->fs_maxcluster = arrays.maxcluster;
    fs->fs_active = nullptr;

    if (fs->fs_magic == FS_UFS2EA_MAGIC) {
        fs->fs_magic = FS_UFS2_MAGIC;
        ump->flags |= UFS_ATTRIBUTE_AREAS;
    }
    if (fs->has_old_layout())
        ffs_oldfscompat_read(ump, location);
    fs->fs_flags &= ~FS_INTERNAL;
    fs->fs_fsmnt[sizeof fs->fs_fsmnt - 1] = '\0';
    fs->fs_ronly = 1;
    fs->fs_fmod = 0;
    fs->fs_pendingblocks = fs->fs_pendinginodes = 0;
    fs->fs_maxsymlinklen = max(fs->fs_maxsymlinklen, 0);
    if (fs->fs_avgfilesize == 0)
        fs->fs_avgfilesize = DEFAULT_FILE_SIZE;
    if (fs->fs_avgfpdir == 0)
        fs->fs_avgfpdir = DEFAULT_FILES_PER_DIRECTORY;
    ump->nindir_shift = ilog2(fs->fs_nindir);
}

// The buffers are not kept: they overlap blocks that will be cached with other sizes.
int ffs_load_superblock(ufs_mountdata* ump)
{
    for (int location : sblock_try) {
        held_buf block;
        TRY(ffs_bread(ump, btodb(location), SBLOCK_SIZE, 0, block.out()));
        scope_exit forget([&block] { block.invalidate(); });
        const fs* stored = block.at<fs>();
        if (has_known_magic(stored) && belongs_at(stored, location) && ffs_superblock_validate(stored)) {
            ump->fs = static_cast<fs*>(kmem_zalloc(stored->fs_sbsize, KM_SLEEP));
            import_superblock(ump, stored, location);
            return 0;
        }
    }
    return EINVAL;
}

int ffs_reload_superblock(ufs_mountdata* ump)
{
    const fs* fs = ump->fs;
    held_buf block;
    TRY(ffs_bread(ump, btodb(fs->fs_sblockloc), fs->fs_sbsize, 0, block.out()));
    scope_exit forget([&block] { block.invalidate(); });
    const struct fs* stored = block.at<struct fs>();

    if ((ump->flags & UFS_ATTRIBUTE_AREAS) && stored->fs_magic != FS_UFS2EA_MAGIC)
        return EINVAL;
    if (!has_known_magic(stored))
        return EIO;
    // The arrays, and the inodes in memory, were made for these.
    if (!ffs_superblock_validate(stored) || !belongs_at(stored, fs->fs_sblockloc) ||
        stored->fs_sbsize != fs->fs_sbsize || stored->fs_cssize != fs->fs_cssize ||
        stored->fs_contigsumsize != fs->fs_contigsumsize || stored->fs_ncg != fs->fs_ncg ||
        stored->is_ufs2() != fs->is_ufs2() || stored->fs_bsize != fs->fs_bsize ||
        stored->fs_ipg != fs->fs_ipg)
        return EINVAL;
    mutex_guard held(ump->ufs_summary_lock);
    import_superblock(ump, stored, fs->fs_sblockloc);
    return 0;
}

// One allocation holds the summary area, fs_maxcluster and fs_contigdirs.
static size_t summary_bytes(const fs* fs) { return roundup2<size_t>(fs->fs_cssize, sizeof(int32_t)); }
static size_t cluster_entries(const fs* fs) { return fs->fs_contigsumsize > 0 ? fs->fs_ncg : 0; }
static size_t array_bytes(const fs* fs)
{
    return summary_bytes(fs) + cluster_entries(fs) * sizeof(int32_t) + fs->fs_ncg;
}

// Calls `transfer(sector, size on the disk, memory, size in memory)` for each block of the summary area.
template <typename Transfer>
static int for_each_summary_block(const fs* fs, Transfer transfer)
{
    for (int offset = 0; offset < fs->fs_cssize; offset += fs->fs_bsize) {
        const int size = min(fs->fs_cssize - offset, fs->fs_bsize);
        const daddr_t sector = fs->frag_to_sector(fs->fs_csaddr + fs->bytes_to_frags(offset));
        TRY(transfer(sector, fs->frag_roundup(size), reinterpret_cast<char*>(fs->fs_csp) + offset, size));
    }
    return 0;
}

// The summary area is written back where it lies: over a group's superblock copy, record or inodes, each
// change of a count would change them. The first group's start holds the label and the superblock.
static bool summary_place_is_free(const fs* fs)
{
    const daddr_t first = fs->fs_csaddr, end = first + fs->bytes_to_frags(fs->frag_roundup(fs->fs_cssize));
    if (!fs->holds(first) || end > fs->fs_size)
        return false;
    const daddr_t inode_frags = fs->blocks_to_frags(fs->fs_ipg / fs->fs_inopb);
    for (uint32_t group = fs->frag_group(first); group < fs->fs_ncg && fs->group_base(group) < end; group++) {
        const daddr_t records = group == 0 ? 0 : fs->group_start(group) + fs->fs_sblkno,
                      records_end = fs->group_start(group) + fs->fs_iblkno + inode_frags;
        if (first < records_end && records < end)
            return false;
    }
    return true;
}

// Where the groups' maps give the summary area's fragments to no one, files get them, and each write-back of
// the area changes their data. (One over a file's blocks would be found only by reading every inode.) A group
// whose record cannot be read is left out: nothing is allocated from it.
static bool summary_is_claimed(ufs_mountdata* ump)
{
    const fs* fs = ump->fs;
    const daddr_t end = fs->fs_csaddr + fs->bytes_to_frags(fs->frag_roundup(fs->fs_cssize));
    for (daddr_t frag = fs->fs_csaddr; frag < end;) {
        cylinder_group group(ump, fs->frag_group(frag));
        const daddr_t group_end = min(end, group.base() + fs->fs_fpg);
        if (group.read(0) != 0) {
            frag = group_end;
            continue;
        }
        for (int run; frag < group_end; frag += run) {
            run = int(min<daddr_t>(fs->fs_frag - fs->frag_in_block(frag), group_end - frag));
            if (group.count_free(unsigned(frag - group.base()), run) != 0)
                return false;
        }
    }
    return true;
}

int ffs_read_summary(ufs_mountdata* ump)
{
    fs* fs = ump->fs;
    if (!summary_place_is_free(fs) || !summary_is_claimed(ump))
        return EINVAL;
    if (!fs->fs_csp) {
        // The size comes from the disk, and may be more than there will ever be.
        const size_t size = array_bytes(fs);
        auto* arrays = static_cast<uint8_t*>(kmem_zalloc(size, size > FS_MAX_BSIZE ? KM_NOSLEEP : KM_SLEEP));
        if (!arrays)
            return ENOMEM;
        fs->fs_csp = reinterpret_cast<csum*>(arrays);
        fs->fs_maxcluster = reinterpret_cast<int32_t*>(arrays + summary_bytes(fs));
        fs->fs_contigdirs = arrays + size - fs->fs_ncg;
    }
    for (size_t group = 0; group < cluster_entries(fs); group++)
        fs->fs_maxcluster[group] = fs->fs_contigsumsize;

    return for_each_summary_block(fs, [ump](daddr_t sector, int stored_size, char* memory, int size) {
        held_buf block;
        TRY(ffs_bread(ump, sector, stored_size, 0, block.out()));
        memcpy(memory, block->b_data, size);
        return 0;
    });
}

void ffs_free_superblock(ufs_mountdata* ump)
{
    if (fs* fs = std::exchange(ump->fs, nullptr)) {
        if (fs->fs_csp)
            kmem_free(fs->fs_csp, array_bytes(fs));
        kmem_free(fs, fs->fs_sbsize);
    }
    kmem_delete(std::exchange(ump->old_fields, nullptr));
    ump->flags &= ~UFS_ATTRIBUTE_AREAS;
}

static int start_write(held_buf& block, int waitfor)
{
    if (waitfor == MNT_WAIT)
        return block.write();
    block.write_async();
    return 0;
}

int ffs_sbupdate(ufs_mountdata* ump, int waitfor)
{
    const fs* fs = ump->fs;
    const daddr_t sector = btodb(fs->fs_sblockloc);
    held_buf block;
    TRY(ffs_getblk(ump->devvp, sector, sector, roundup2(fs->fs_sbsize, DEV_BSIZE), true, block.out()));
    memcpy(block->b_data, fs, fs->fs_sbsize);
    ffs_export_superblock(ump, block.at<struct fs>());
    return start_write(block, waitfor);
}

int ffs_cgupdate(ufs_mountdata* ump, int waitfor)
{
    int error = ffs_sbupdate(ump, waitfor);
    keep_first(error,
               for_each_summary_block(ump->fs, [=](daddr_t sector, int stored_size, char* memory, int size) {
                   held_buf block;
                   TRY(ffs_getblk(ump->devvp, sector, sector, stored_size, true, block.out()));
                   memcpy(block->b_data, memory, size);
                   return start_write(block, waitfor);
               }));
    return error;
}

int ffs_write_if_modified(ufs_mountdata* ump, int waitfor)
{
    fs* fs = ump->fs;
    if (!std::exchange(fs->fs_fmod, 0))
        return 0;
    fs->fs_time = time_second;
    const int error = ffs_cgupdate(ump, waitfor);
    if (error != 0)
        fs->fs_fmod = 1;
    return error;
}
