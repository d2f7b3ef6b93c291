// Allocating inodes. A file goes into its directory's group. Directories below the root are spread over
// the disk; deeper ones stay near their parent while its group has room for what they are expected to hold.
#include "kern/entropy/cprng.h"
#include "kern/log/printf.h"
#include "kern/security/kauth.h"
#include "lib/string.h"
#include "ufs/ffs/alloc.h"
#include "ufs/ffs/ffs.h"

// Picks a free inode for a new file or directory and claims it in its group's map. ffs_valloc()
// opens a transaction and enforces the reserve, preferred_inode() turns the parent and the type
// into a preferred number, and ffs_hashalloc() tries groups through ffs_nodealloccg(). Groups are
// chosen by the summary counts in memory, but the group's own record, once read, decides. The
// number 0 means that no inode was found, so read errors travel separately in read_error.
static csum average_group(const fs* fs)
{
    const csum_total& total = fs->fs_cstotal;
    return {int32_t(total.cs_ndir / fs->fs_ncg), int32_t(total.cs_nbfree / fs->fs_ncg),
            int32_t(total.cs_nifree / fs->fs_ncg)};
}

static uint32_t group_with_fewest_directories(const fs* fs, const csum& average)
{
    const uint32_t start = cprng_fast32() % fs->fs_ncg;
    uint32_t best = start;
    // Ties go to the first group met, so the random start spreads directories when groups are
    // alike. If none has at least average free inodes and blocks, the start itself is returned.
    int32_t fewest = fs->fs_ipg;
    ffs_find_group(fs, start, [&](uint32_t group) {
        const csum& counts = fs->fs_csp[group];
        if (counts.cs_ndir < fewest && counts.cs_nifree >= average.cs_nifree &&
            counts.cs_nbfree >= average.cs_nbfree) {
            best = group;
            fewest = counts.cs_ndir;
        }
        return false;
    });
    return best;
}

// How many directories may be made in a row in one group, before any has been filled.
static uint32_t directories_in_a_row(const fs* fs, const csum& average)
{
    const int64_t group_size = int64_t{fs->fs_fsize} * fs->fs_fpg,
                  free = int64_t{average.cs_nbfree} * fs->fs_bsize;
    int64_t directory_size = max<int64_t>(uint64_t{fs->fs_avgfilesize} * fs->fs_avgfpdir, 1);
    if (average.cs_ndir > 0)
        directory_size = max(directory_size, (group_size - free) / average.cs_ndir);
    // Say 16 KiB files, 64 to a directory, give 1 MiB, but a 128 MiB group with 64 MiB free and 16
    // directories uses 4 MiB for each; the larger figure counts. Space then allows 64 / 4 = 16
    // directories and 16384 inodes allow 16384 / 64 = 256, so the result is 16. The clamp suits
    // the one-byte counters in fs_contigdirs.
    const int64_t by_space = clamp<int64_t>(free / directory_size, 0, UINT8_MAX);
    return max<uint32_t>(min<uint32_t>(by_space, fs->fs_ipg / fs->fs_avgfpdir), 1);
}

static uint32_t group_near_parent(const fs* fs, const csum& average, uint32_t parent)
{
    // An average of 10 asks for 8, and an average of 0 still asks for 1, so a group with nothing
    // left does not pass.
    auto three_quarters = [](int32_t count) { return max(count - count / 4, 1); };
    const int32_t most_directories = min<int32_t>(average.cs_ndir + fs->fs_ipg / 16, fs->fs_ipg);
    const uint32_t in_a_row = directories_in_a_row(fs, average);

    int group = ffs_find_group(fs, parent, [&](uint32_t g) {
        const csum& counts = fs->fs_csp[g];
        return counts.cs_ndir < most_directories && counts.cs_nifree >= three_quarters(average.cs_nifree) &&
               counts.cs_nbfree >= three_quarters(average.cs_nbfree) && fs->fs_contigdirs[g] < in_a_row;
    });
    // The second search drops the limits on directories and blocks and wants only an average share
    // of free inodes. Failing that, the parent's group is used.
    if (group < 0)
        group = ffs_find_group(fs, parent,
                               [&](uint32_t g) { return fs->fs_csp[g].cs_nifree >= average.cs_nifree; });
    return group >= 0 ? group : parent;
}

static uint32_t preferred_inode(const inode* parent, mode_t mode)
{
    const fs* fs = parent->fs;
    mutex_guard held(parent->ump->ufs_summary_lock);
    uint32_t group = fs->ino_group(parent->number);
    if (!S_ISDIR(mode)) {
        // A file made here works the row of new directories down by one, stopping at zero.
        fs->fs_contigdirs[group] -= fs->fs_contigdirs[group] > 0;
        return parent->number;
    }
    group = parent->number == UFS_ROOT_INO ? group_with_fewest_directories(fs, average_group(fs))
                                           : group_near_parent(fs, average_group(fs), group);
    fs->fs_contigdirs[group] += fs->fs_contigdirs[group] < UINT8_MAX;
    // This is the group's first inode. Group 0 gives 0, which ffs_nodealloccg() takes as no
    // preference.
    return group * fs->fs_ipg;
}

static bool needs_inode_block(const fs* fs, const cylinder_group& group)
{
    // Keeps at least a block's worth of initialised inodes unused. With 1024 inodes of which 950
    // are free, 74 are used; at 64 to a block, 74 + 64 = 138 exceeds 128 initialised ones, so
    // another block is due.
    const uint32_t used = fs->fs_ipg - group->cg_counts.cs_nifree;
    return fs->is_ufs2() && used + fs->fs_inopb > group->cg_initinodes && group->cg_initinodes < fs->fs_ipg;
}

// Initialises the next inode block of a UFS2 group. The group is not held while the block is fetched,
// because a snapshot that copies the block may allocate from it.
static int add_inode_block(ufs_mountdata* ump, cylinder_group& group)
{
    const fs* fs = ump->fs;
    const uint32_t initialised = group->cg_initinodes;
    const daddr_t sector = fs->frag_to_sector(fs->ino_block(group.index() * fs->fs_ipg + initialised));
    group.release();
    held_buf block;
    TRY(ffs_getblk(ump->devvp, sector, sector, fs->fs_bsize, false, block.out()));
    TRY(group.read(BREAD_MODIFY));
    // The group was released above. If the count has moved, clearing this block could wipe inodes
    // already in use.
    if (group->cg_initinodes != initialised)
        return 0; // somebody else did it

    memset(block->b_data, 0, fs->fs_bsize);
    // Generations start at random from 1 to 2^30: not at 0, and with room to count up.
    for (uint32_t i = 0; i < fs->fs_inopb; i++)
        block.at<ufs2_dinode>()[i].di_gen = (cprng_fast32() & INT32_MAX) / 2 + 1;
    // The block is written before the count that covers it. In the other order, a crash in between
    // could leave old disk contents counted as inodes.
    TRY(block.write());
    group->cg_initinodes += fs->fs_inopb;
    TRY(group.write());
    return group.read(BREAD_MODIFY);
}

// The first free inode from the rotor on, below `limit`; or -1.
static int find_free_inode(fs* fs, cylinder_group& group, uint32_t limit)
{
    const uint8_t* map = group.inode_map();
    const uint32_t bytes = limit / 8, first = group->cg_inorotor < limit ? group->cg_inorotor / 8 : 0;
    // skpc() returns how many bytes remain from the first one that is not full. With a limit of
    // 128 and the rotor at 40, bytes 5 to 15 are searched; if byte 8 holds 0x07, 8 remain, and the
    // slot is 8 * 8 + 4 - 1 = 67. If all are full, the search wraps to the bytes before the
    // rotor's.
    uint32_t byte = bytes - skpc(UINT8_MAX, bytes - first, map + first);
    if (byte == bytes && (byte = first - skpc(UINT8_MAX, first, map)) == first) {
        ufs_corrupt(fs, "%s: map corrupted: cg=%d, irotor=%d, fs=%s", "ffs_nodealloccg", group.index(),
                    group->cg_inorotor, fs->fs_fsmnt);
        return -1;
    }
    return group->cg_inorotor = 8 * byte + ffs(~map[byte]) - 1;
}

static uint32_t ffs_nodealloccg(ufs_mountdata* ump, uint32_t index, uint32_t preference, mode_t mode,
                                int& read_error)
{
    fs* fs = ump->fs;
    cylinder_group group(ump, index);
    const auto failed = [&](int error) {
        ffs_keep_first_error(read_error, error);
        return 0;
    };
    if (fs->fs_csp[index].cs_nifree <= 0)
        return 0;
    if (const int error = group.read(BREAD_MODIFY))
        return failed(error);
    while (needs_inode_block(fs, group))
        if (const int error = add_inode_block(ump, group))
            return failed(error);
    // Tested again on the group's own record, since the first test used only the summary and the
    // group may have been released in the loop.
    if (group->cg_counts.cs_nifree <= 0)
        return 0;

    const uint32_t limit = fs->is_ufs2() ? group->cg_initinodes : fs->fs_ipg;
    int slot = preference % fs->fs_ipg;
    if (preference == 0 || uint32_t(slot) >= limit || bitmap_test(group.inode_map(), slot))
        slot = find_free_inode(fs, group, limit);
    if (slot < 0)
        return 0;
    const uint32_t number = index * fs->fs_ipg + slot;
    if (number < UFS_ROOT_INO) {
        ufs_corrupt(fs, "%s: block not in map: fs=%s", __func__, fs->fs_fsmnt);
        return 0;
    }

    // Until it has a name, the journal knows to free it after a crash.
    if (ump->mount->wapbl)
        wapbl_register_inode(ump->mount->wapbl, number, mode);
    group.claim_inode(slot, mode);
    group.write_later();
    return number;
}

int ffs_valloc(vnode* parent, mode_t mode, kauth_cred* cred, ino_t* ino)
{
    const inode* dp = vnode_to_inode(parent);
    const fs* fs = dp->fs;
    journal_op op(dp->ump->mount);
    TRY(op.begin());

    // With 1000000 inodes and fs_minfree at 5, the last 50000 need the privilege, which is asked
    // about only once the others are gone.
    const bool may_allocate =
        fs->fs_cstotal.cs_nifree > fs->reserved_inodes() ||
        (fs->fs_cstotal.cs_nifree > 0 && kauth_authorize_system(cred, KAUTH_SYSTEM_FS_RESERVED_SPACE) == 0);
    int read_error = 0;
    if (may_allocate) {
        const uint32_t preference = preferred_inode(dp, mode);
        *ino = ffs_hashalloc(fs, fs->ino_group(preference), [&](uint32_t group, bool first) {
            return ffs_nodealloccg(dp->ump, group, first ? preference : 0, mode, read_error);
        });
        if (*ino != 0)
            return 0;
    }
    op.end();
    // A group that could not be read may have had free inodes, so its error takes precedence over
    // ENOSPC.
    if (read_error != 0)
        return read_error;
    ffs_fserr(fs, cred, "out of inodes");
    uprintf("\n%s: create/symlink failed, no inodes free\n", fs->fs_fsmnt);
    return ENOSPC;
}
