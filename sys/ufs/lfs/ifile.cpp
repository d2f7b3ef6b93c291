// The index file's tables: segment usage and the inode map. Each access reads one block of the index file
// through its vnode, under the index-file lock shared.
#include "kern/log/printf.h"
#include "lib/string.h"
#include "ufs/lfs/segment.h"
#include "ufs/ufs/buffer.h"

uint64_t lfs::inode_count() const
{
    const uint64_t blocks = vnode_to_ulfs(lfs_ifilevp)->i_size >> bshift();
    const uint64_t tables = uint64_t(cleansz()) + segtabsz();
    return blocks > tables ? (blocks - tables) * ifpb() : 0;
}

static int read_ifile_block(lfs* fs, uint64_t lbn, buf** bpp)
{
    vnode_to_ulfs(fs->lfs_ifilevp)->i_state |= IN_ACCESS;
    return bread(fs->lfs_ifilevp, lbn, fs->bsize(), 0, bpp);
}

int lfs_read_map_entry(lfs* fs, ino_t ino, lfs_map_entry* entry)
{
    rw_guard shared(fs->lfs_ifilelk, RW_READER);
    if (ino >= fs->inode_count())
        return ENOENT;
    held_buf block;
    if (const int error =
            read_ifile_block(fs, ino / fs->ifpb() + fs->cleansz() + fs->segtabsz(), block.out())) {
        printf("lfs: ifile ino %d read %d", int(ino), error);
        return error;
    }
    IFILE e;
    memcpy(&e, block.at<char>(ino % fs->ifpb() * fs->ifile_entry_size()), fs->ifile_entry_size());
    if (fs->lfs_is64)
        *entry = {e.u_64.if_version, e.u_64.if_daddr, e.u_64.if_nextfree, e.u_64.if_atime_sec,
                  e.u_64.if_atime_nsec};
    else if (fs->v1())
        *entry = {e.u_v1.if_version, e.u_v1.if_daddr, e.u_v1.if_nextfree, 0, 0};
    else
        *entry = {e.u_32.if_version, e.u_32.if_daddr, e.u_32.if_nextfree, e.u_32.if_atime_sec,
                  e.u_32.if_atime_nsec};
    return 0;
}

int lfs_read_usage(lfs* fs, uint32_t segment, uint32_t* flags, uint32_t* livebytes)
{
    rw_guard shared(fs->lfs_ifilelk, RW_READER);
    held_buf block;
    if (const int error = read_ifile_block(fs, fs->cleansz() + segment / fs->sepb(), block.out())) {
        printf("lfs: ifile read: segentry %llu: error %d\n", uint64_t(segment), error);
        return error;
    }
    // Version 1 finds the entry with a mask, which the superblock check made a remainder.
    const uint32_t index = fs->v1() ? segment & (fs->sepb() - 1) : segment % fs->sepb();
    const char* at = block.at<char>(index * fs->usage_entry_size());
    seguse_v1 e; // the first 16 bytes are alike
    memcpy(&e, at, sizeof e);
    *flags = e.seg_flags;
    *livebytes = e.seg_livebytes;
    return 0;
}

int lfs_set_map_atime(lfs* fs, ino_t ino, const timespec& atime)
{
    buf* bp;
    {
        rw_guard shared(fs->lfs_ifilelk, RW_READER);
        if (ino >= fs->inode_count())
            return ENOENT;
        if (const int error = bread(fs->lfs_ifilevp, ino / fs->ifpb() + fs->cleansz() + fs->segtabsz(),
                                    fs->bsize(), BREAD_MODIFY, &bp)) {
            printf("lfs: ifile ino %d read %d", int(ino), error);
            return error;
        }
    }
    char* at = buf_bytes(bp) + ino % fs->ifpb() * fs->ifile_entry_size();
    if (fs->lfs_is64) {
        const uint64_t seconds = uint64_t(atime.tv_sec);
        const uint32_t nanoseconds = uint32_t(atime.tv_nsec);
        memcpy(at + offsetof(ifile64, if_atime_sec), &seconds, sizeof seconds);
        memcpy(at + offsetof(ifile64, if_atime_nsec), &nanoseconds, sizeof nanoseconds);
    } else {
        const uint32_t seconds = uint32_t(atime.tv_sec), nanoseconds = uint32_t(atime.tv_nsec);
        memcpy(at + offsetof(ifile32, if_atime_sec), &seconds, sizeof seconds);
        memcpy(at + offsetof(ifile32, if_atime_nsec), &nanoseconds, sizeof nanoseconds);
    }
    return lfs_bwrite_ext(bp, 0);
}
