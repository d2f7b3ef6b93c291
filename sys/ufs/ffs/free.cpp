// Freeing blocks and inodes. A free that the maps contradict, or whose group cannot be read, is dropped:
// that loses space, but never data.
#include "kern/log/printf.h"
#include "kern/security/kauth.h"
#include "ufs/ffs/cg.h"
#include "ufs/ffs/ffs.h"

// Gives fragments and inodes back to the bitmaps of their cylinder group, claims given fragments,
// and tests whether an inode is free. A change checks the range, reads the group's record for
// modification, compares the request with the map, alters it and hands it to write_later(). The
// live file system and a snapshot's image share the freeing code; a non-null snapshot vnode, with
// its superblock copy, selects the image. The block-freeing functions return nothing, so a caller
// does not learn that space was lost.
static bool ffs_check_bad_allocation(const char* caller, ufs_mountdata* ump, daddr_t address, int size,
                                     ino_t ino)
{
    fs* fs = ump->fs;
    const int frags = fs->bytes_to_frags(size);
    // The run must be whole fragments inside one block. With eight fragments to a block, address
    // 21 is fragment 5 of its block, so three fragments pass (5 + 3 = 8) and four are refused.
    if (size <= 0 || fs->byte_in_frag(size) != 0 || fs->frag_in_block(address) + frags > fs->fs_frag) {
        ufs_corrupt(fs, "%s: bad size: dev = 0x%llx, bno = %lld bsize = %d, size = %ld, fs = %s", caller,
                    ump->dev, address, fs->fs_bsize, long{size}, fs->fs_fsmnt);
        return true;
    }
    if (!fs->holds(address) || address + frags > fs->fs_size) {
        ufs_corrupt(fs, "%s: bad block %lld, ino %llu", caller, address, ino);
        ffs_fserr(fs, NOCRED, "bad block");
        return true;
    }
    return false;
}

static int read_for_freeing(cylinder_group& group, fs* fs, vnode* snapshot)
{
    const int error = group.read(BREAD_MODIFY, snapshot);
    if (error != 0)
        ufs_corrupt(fs, "%s: space lost in cylinder group %u, error %d", fs->fs_fsmnt, group.index(), error);
    return error;
}

static void ffs_blkfree_common(ufs_mountdata* ump, fs* fs, vnode* snapshot, daddr_t address, int size)
{
    cylinder_group group(ump, fs, fs->frag_group(address));
    if (read_for_freeing(group, fs, snapshot) != 0)
        return;
    const int first = address - group.base(), frags = fs->bytes_to_frags(size);
    const bool whole = frags == fs->fs_frag;

    // Only a run without any free fragment is released. One that is partly free is left alone,
    // since part of it would be freed twice.
    if (group.count_free(first, frags) == 0) {
        group.free(first, frags);
        group.write_later();
    } else if (!(snapshot && whole)) { // a snapshot's newest blocks are free in its image already
        ufs_corrupt(fs,
                    whole ? "%s: freeing free block: dev = 0x%llx, block = %lld, fs = %s"
                          : "%s: freeing free frag: dev = 0x%llx, block = %lld, fs = %s",
                    __func__, ump->dev, address, fs->fs_fsmnt);
    }
}

void ffs_blkfree_cg(ufs_mountdata* ump, daddr_t address, int size)
{
    ffs_blkfree_common(ump, ump->fs, nullptr, address, size);
}

void ffs_blkfree(ufs_mountdata* ump, daddr_t address, int size, ino_t ino)
{
    // A true result from ffs_snapblkfree() ends the free here: the map is not touched and nothing
    // is discarded.
    if (ffs_check_bad_allocation(__func__, ump, address, size, ino) || ffs_snapblkfree(ump, address, size))
        return;
    if (ump->discard)
        ffs_discard(ump->discard, address, size);
    else
        ffs_blkfree_cg(ump, address, size);
}

void ffs_blkfree_snap(fs* copy, vnode* snapshot, daddr_t address, int size, ino_t ino)
{
    ufs_mountdata* ump = vnode_to_inode(snapshot)->ump;
    if (!ffs_check_bad_allocation(__func__, ump, address, size, ino))
        ffs_blkfree_common(ump, copy, snapshot, address, size);
}

int ffs_blkalloc_ump(ufs_mountdata* ump, daddr_t address, int size)
{
    if (ffs_check_bad_allocation(__func__, ump, address, size, NO_INODE))
        return EINVAL;
    cylinder_group group(ump, ump->fs->frag_group(address));
    TRY(group.read(BREAD_MODIFY));
    const int first = address - group.base(), frags = ump->fs->bytes_to_frags(size);
    // A single fragment in use is enough to refuse: the run is claimed whole or not at all.
    if (group.count_free(first, frags) != frags)
        return EBUSY;
    group.claim(first, frags);
    group.write_later();
    return 0;
}

static int ffs_freefile_common(const char* caller, ufs_mountdata* ump, fs* fs, vnode* snapshot, ino_t ino,
                               mode_t mode)
{
    if (ino < UFS_ROOT_INO || ino >= fs->inode_count())
        return ufs_corrupt(fs, "%s: range: dev = 0x%llx, ino = %llu, fs = %s", caller, ump->dev, ino,
                           fs->fs_fsmnt);
    cylinder_group group(ump, fs, fs->ino_group(ino));
    TRY(read_for_freeing(group, fs, snapshot));

    // With 1000 inodes to a group, inode 2345 is slot 345 of group 2.
    const uint32_t slot = uint32_t(ino) % fs->fs_ipg;
    if (!bitmap_test(group.inode_map(), slot)) {
        printf("ifree: dev = 0x%llx, ino = %llu, fs = %s\n", ump->dev, ino, fs->fs_fsmnt);
        // On a read-only file system a free inode is only logged, and counts as success.
        return fs->fs_ronly ? 0 : ufs_corrupt(fs, "%s: freeing free inode", __func__);
    }
    group.free_inode(slot, mode);
    group.write_later();
    return 0;
}

int ffs_freefile(ufs_mountdata* ump, ino_t ino, mode_t mode)
{
    // The journal forgets the inode before the map is changed, and is not told again if the free
    // below fails.
    if (ump->mount->wapbl)
        wapbl_unregister_inode(ump->mount->wapbl, ino, mode);
    return ffs_freefile_common(__func__, ump, ump->fs, nullptr, ino, mode);
}

int ffs_freefile_snap(fs* copy, vnode* snapshot, ino_t ino, mode_t mode)
{
    return ffs_freefile_common(__func__, vnode_to_inode(snapshot)->ump, copy, snapshot, ino, mode);
}

// Errs towards free: a number out of range or a group that cannot be read gives true, so false
// means that a set bit was really seen.
bool ffs_checkfreefile(ufs_mountdata* ump, vnode* snapshot, ino_t ino)
{
    const fs* fs = ump->fs;
    if (ino >= fs->inode_count())
        return true;
    cylinder_group group(ump, fs->ino_group(ino));
    return group.read(0, snapshot) != 0 || !bitmap_test(group.inode_map(), uint32_t(ino) % fs->fs_ipg);
}
