// From logical blocks to disk addresses.
#include "kern/proc/lwp.h"
#include "ufs/ufs/buffer.h"
#include "ufs/ufs/ufs.h"

// Translates a file's logical block number into a disk sector. ufs_getlbns() works out the route
// through the indirect blocks by arithmetic alone, find_address() follows it by reading them, and
// ufs_bmaparray() checks the address found and converts it. Negative numbers name blocks that are
// not file data: those above -UFS_NDADDR belong to the extended attributes, the rest are indirect
// blocks.
inline constexpr daddr_t HOLE = -1;

// The top indirect block of each level is named by minus (the first data block it maps + the level), and
// so is each block below it.
int ufs_getlbns(const inode* ip, daddr_t lbn, indirect_path* path)
{
    // Needs a number of at least UFS_NDADDR in size, of either sign. With 2048 entries per block,
    // 5000 is past the 2060 blocks reached directly or by single indirection, so the level is 1
    // and the slot 13. The steps are {-2061, 1} and {-4108, 892}.
    const int nindir_shift = ip->ump->nindir_shift;
    const daddr_t wanted = lbn < 0 ? -lbn : lbn;
    daddr_t first = UFS_NDADDR;
    int level = 0, shift = nindir_shift;
    for (; (wanted - first) >> shift != 0; shift += nindir_shift) {
        if (++level == UFS_NIADDR)
            return EFBIG;
        first += daddr_t{1} << shift;
    }

    path->slot = UFS_NDADDR + level;
    // For an indirect block the walk stops at its parent: -4108 gives the single step {-2061, 1},
    // the entry that holds its address.
    for (path->depth = 0; level >= 0 && -(first + level) != lbn; level--) {
        shift -= nindir_shift;
        const int index = (wanted - first) >> shift;
        path->steps[path->depth++] = {-(first + level), index};
        first += daddr_t{index} << shift;
    }
    return 0;
}

static int bad_address(inode* ip, daddr_t address)
{
    return ufs_corrupt(ip->fs, "%s: bad block %lld, ino %llu", ip->ump->name(), address, ip->number);
}

// On success the buffer is handed over busy, and the caller must release it. A cached block is
// returned without any reading.
int ufs_read_indirect(inode* ip, daddr_t lbn, daddr_t address, buf** bpp)
{
    if (unlikely(!ip->fs->holds(address, ip->fs->fs_frag)))
        return bad_address(ip, address);
    buf* bp = getblk(ip->vnode, lbn, ip->fs->fs_bsize, 0, 0);
    if (!bp)
        return ENOMEM;

    if (!buf_is_valid(bp)) {
        bp->b_blkno = ip->fs->frag_to_sector(address);
        bp->b_flags = (bp->b_flags | B_READ) & ~B_COWDONE;
        bp->b_priority = BPRIO_TIMECRITICAL;
        VOP_STRATEGY(ip->vnode, bp);
        curlwp->rusage.ru_inblock++;
        if (const int error = biowait(bp)) {
            brelse(bp, 0);
            return error;
        }
    }
    *bpp = bp;
    return 0;
}

static bool ufs_issequential(const fs* fs, daddr_t first, daddr_t second)
{
    // Addresses count fragments, so with 8 to a block the one after 800 is 808. A hole has no
    // successor.
    return first != 0 && second == first + fs->fs_frag;
}

static int run_length(const fs* fs, block_table table, int index, int entries)
{
    // The run ends with the table or with the largest transfer. If MAXPHYS holds four blocks, at
    // most 3 are reported after the first.
    const int limit = min(entries, index + (MAXPHYS >> fs->fs_bshift));
    int next = index + 1;
    while (next < limit && ufs_issequential(fs, table[next - 1], table[next]))
        next++;
    return next - index - 1;
}

static int find_address(inode* ip, daddr_t lbn, daddr_t* address, int* run)
{
    block_table table = ip->pointers();
    int index = lbn, entries = UFS_NDADDR;
    held_buf indirect;

    if (lbn < 0 && lbn > -UFS_NDADDR) {
        const bool exists = ip->fs->is_ufs2() && attribute_lbn(lbn) < UFS_NXADDR;
        *address = exists ? ip->din2->di_extb[attribute_lbn(lbn)] : 0;
        return 0;
    }
    if (lbn < 0 || lbn >= UFS_NDADDR) {
        indirect_path path;
        TRY(ufs_getlbns(ip, lbn, &path));
        index = path.slot;
        entries = ip->fs->fs_nindir;
        // A zero on the way means that everything below is a hole. The loop stops there, and that
        // zero becomes the address.
        for (int i = 0; i < path.depth && table[index] != 0; i++) {
            // Read before out() releases the buffer that the table lies in.
            const daddr_t next = table[index];
            TRY(ufs_read_indirect(ip, path.steps[i].lbn, next, indirect.out()));
            table = ip->table(indirect);
            index = path.steps[i].index;
        }
    }
    *address = table[index];
    // Holes and the snapshot marks up to SNAPBLK_OWN are not places on the disk, so they start no
    // run.
    if (run && lbn >= 0 && *address > SNAPBLK_OWN)
        *run = run_length(ip->fs, table, index, entries);
    return 0;
}

// The fragments that a block of the file takes on the disk, as far as its size tells: at least one.
static int stored_frags(const inode* ip, daddr_t lbn)
{
    const fs* fs = ip->fs;
    int size = fs->fs_bsize;
    if (lbn >= 0 && lbn < UFS_NDADDR)
        size = fs->lbn_size(lbn, ip->size);
    else if (lbn < 0 && lbn > -UFS_NDADDR)
        size = fs->lbn_size(attribute_lbn(lbn), ip->attribute_size());
    // A direct block at the end of the file may be shorter than a full one, and only its own
    // fragments have to lie within the disk.
    return max(fs->bytes_to_frags(size), 1);
}

int ufs_bmaparray(vnode* vp, daddr_t lbn, daddr_t* sector, int* run)
{
    inode* ip = vnode_to_inode(vp);
    const fs* fs = ip->fs;
    // Cleared first, because find_address() sets it only for data blocks with a real address.
    if (run)
        *run = 0;
    daddr_t address;
    TRY(find_address(ip, lbn, &address, run));

    if (address == 0) {
        // What a snapshot has not copied is still the file system's own block.
        *sector = ip->is_active_snapshot() && lbn >= 0 ? fs->frag_to_sector(fs->blocks_to_frags(lbn)) : HOLE;
    } else if (address > 0 && address <= SNAPBLK_OWN && ip->is_snapshot()) {
        *sector = HOLE;
    } else if (unlikely(!fs->holds(address, stored_frags(ip, lbn)))) {
        return bad_address(ip, address);
    } else {
        *sector = fs->frag_to_sector(address);
    }
    return 0;
}

int ufs_bmap(vop_bmap_args* ap)
{
    if (ap->vpp)
        *ap->vpp = vnode_to_inode(ap->vp)->ump->devvp;
    return ap->bnp ? ufs_bmaparray(ap->vp, ap->bn, ap->bnp, ap->runp) : 0;
}
