// Checksums, what a superblock from the disk must satisfy before anything divides or shifts by it, the
// numbering of indirect blocks and the search of an inode block.
//
// Indirect blocks have negative logical numbers: the top one of a level is minus (the first data block it
// maps plus the level less one), and a child k of block m at level l is m + 1 - k * nindir^l.
#include "arch/mips/param.h"
#include "lib/base.h"
#include "lib/string.h"
#include "ufs/lfs/lfs_format.h"

// Sums and validates superblocks, turns a logical block number into the path of indirect blocks
// that leads to it, and finds an inode in an inode block. The superblock routines look at one or
// two raw copies and answer without changing them. The block and inode routines take their sizes
// and shifts from the lfs record and do not test them, so that record must be filled in before
// they are called.
uint32_t lfs_cksum_part(const void* data, size_t length, uint32_t sum)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Bytes pair up low byte first whatever the machine's order, and an odd last byte is left out:
    // length 5 sums bytes 0 to 3. Passing the result back in as sum continues over a further
    // piece, provided the earlier piece had an even length.
    for (size_t i = 0; i + 1 < length; i += 2)
        sum ^= uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8;
    return sum;
}

// The range stops just before the checksum field, so storing the result does not change what is
// summed.
uint32_t lfs_sb_cksum(const lfs* fs) { return lfs_cksum(&fs->lfs_dlfs_u.u_32, offsetof(dlfs, dlfs_cksum)); }

static bool is_power(uint64_t value, uint32_t shift) { return shift < 32 && value == uint64_t{1} << shift; }

// Version 1 keeps its time stamp in the word that version 2 uses for inodes per fragment.
static uint64_t timestamp(const void* copy)
{
    const auto* narrow = static_cast<const dlfs*>(copy);
    if (narrow->dlfs_magic == LFS64_MAGIC)
        return static_cast<const dlfs64*>(copy)->dlfs_serial;
    return narrow->dlfs_version < 2 ? narrow->dlfs_inopf : narrow->dlfs_serial;
}

// Picks the copy with the older stamp; equal stamps keep the first.
bool lfs_prefer_second(const void* first, const void* second) { return timestamp(second) < timestamp(first); }

int lfs_check_superblock(const lfs* fs, uint64_t device_sectors)
{
    const uint32_t bsize = fs->bsize(), fsize = fs->fsize();
    const unsigned address_size = fs->lfs_is64 ? sizeof(int64_t) : sizeof(int32_t);
    // The order matters: fsize is known to be at least DEV_BSIZE before it divides bsize. Blocks
    // of 8192 and fragments of 1024 need shifts 13 and 10, 8 fragments per block with shift 3, and
    // masks 8191, 1023 and 7.
    const bool sizes = bsize >= LFS_MINBLOCKSIZE && bsize <= LFS_MAXBLOCKSIZE &&
                       is_power(bsize, fs->bshift()) && fsize >= DEV_BSIZE && fsize <= bsize &&
                       is_power(fsize, fs->ffshift()) && fs->frag() == bsize / fsize &&
                       is_power(fs->frag(), fs->fbshift()) && fs->fbshift() == fs->bshift() - fs->ffshift() &&
                       fs->bmask() == bsize - 1 && fs->ffmask() == fsize - 1 &&
                       fs->fbmask() == fs->frag() - 1;
    if (!sizes || fs->version() > LFS_VERSION || fs->version() < 1 || (fs->lfs_is64 && fs->v1()) ||
        fs->inodefmt() != 0)
        return EINVAL;

    const uint32_t ibsize = fs->ibsize();
    // These counts become divisors later, such as inopb and ifpb in the inode writer. An inode
    // block at least one dinode long keeps inopb above zero.
    const bool tables = fs->nindir() == bsize / address_size && ibsize >= fs->dinode_size() &&
                        ibsize <= bsize && ibsize % fsize == 0 && fs->inopb() == ibsize / fs->dinode_size() &&
                        fs->ifpb() == bsize / fs->ifile_entry_size() &&
                        fs->sepb() == bsize / fs->usage_entry_size() &&
                        (!fs->v1() || is_power(fs->sepb(), fs->sushift()));
    if (!tables)
        return EINVAL;

    // Version 1 gives the segment size in blocks, later versions in bytes.
    const uint64_t segment_bytes = fs->v1() ? uint64_t(fs->ssize()) << fs->bshift() : fs->ssize();
    // The subtraction cannot go negative, because fsize was found to be no smaller than DEV_BSIZE.
    const uint64_t fragments = device_sectors >> (fs->ffshift() - DEV_BSHIFT);
    const bool segments = fs->fsbpseg() > 0 && segment_bytes >> fs->ffshift() == fs->fsbpseg() &&
                          segment_bytes << fs->ffshift() >> fs->ffshift() == segment_bytes &&
                          fs->nseg() > 0 && fs->s0addr() >= 0 &&
                          uint64_t(fs->s0addr()) + uint64_t(fs->nseg()) * fs->fsbpseg() <= fragments &&
                          fs->segtabsz() == howmany(fs->nseg(), fs->sepb()) && fs->cleansz() >= 1;
    if (!segments)
        return EINVAL;

    const unsigned header = fs->lfs_is64 ? sizeof(psum64) : fs->v1() ? sizeof(psum_v1) : sizeof(psum32);
    // With 12 direct and 3 indirect pointers this is 60 bytes for narrow addresses and 120 for
    // wide ones.
    const int link_room = (LFS_NDADDR + LFS_NIADDR) * address_size;
    if (fs->sumsize() < header || fs->sumsize() > segment_bytes || fs->maxsymlinklen() > link_room)
        return EINVAL;
    const int64_t end = fs->s0addr() + int64_t(fs->nseg()) * fs->fsbpseg();
    // The index file's inode block must lie wholly inside the segments, its last fragment
    // included.
    if (fs->idaddr() < fs->s0addr() || fs->idaddr() + fs->bytes_to_frags(ibsize) > end)
        return EINVAL;
    return 0;
}

// Entry 0 gives the inode's indirect pointer in in_off; later entries name an indirect block and
// the slot to follow in it. A count of 0 means a direct pointer, and EFBIG leaves the count at 0.
int ulfs_getlbns(const lfs* fs, int64_t bn, ulfs_indir* chain, int* count)
{
    const unsigned lognindir = fs->lfs_ulfs_lognindir;
    const uint64_t wanted = bn < 0 ? uint64_t(-bn) : uint64_t(bn);
    *count = 0;
    if (wanted < LFS_NDADDR)
        return 0;
    uint64_t rest = wanted - LFS_NDADDR;
    unsigned level = 1;
    for (;; level++) {
        if (level > LFS_NIADDR)
            return EFBIG;
        const unsigned shift = level * lognindir;
        if (shift >= 64 || rest >> shift == 0)
            break;
        rest -= uint64_t{1} << shift;
    }

    // With 2048 pointers per block, block 8209 leaves rest 6149 at level 2, so the top block is
    // -(8209 - 6149 + 1) = -2061. Slot 3 there leads to -8204, and slot 5 of that to the data.
    int64_t metalbn = -int64_t(wanted - rest + level - 1);
    chain[0] = {metalbn, int(level - 1), 0};
    int filled = 1;
    // Asking for an indirect block stops the walk at its parent: -2061 gives count 1, and -8204
    // gives count 2 ending at slot 3 of -2061.
    for (unsigned shift = level * lognindir;
         metalbn != bn && shift >= lognindir && filled <= int(LFS_NIADDR);) {
        shift -= lognindir;
        const int offset = int((rest >> shift) & (fs->lfs_ulfs_nindir - 1));
        chain[filled++] = {metalbn, offset, 0};
        metalbn = metalbn + 1 - int64_t(uint64_t(offset) << shift);
    }
    *count = filled;
    return 0;
}

const void* lfs_ifind(const lfs* fs, ino_t ino, const void* block, size_t length)
{
    const auto* bytes = static_cast<const char*>(block);
    const size_t size = fs->dinode_size();
    // From the last: a later copy of an inode in the same block is the newer.
    for (size_t at = (length / size) * size; at >= size;) {
        at -= size;
        uint64_t number;
        if (fs->lfs_is64) {
            memcpy(&number, bytes + at + offsetof(lfs64_dinode, di_inumber), sizeof number);
        } else {
            uint32_t narrow;
            memcpy(&narrow, bytes + at + offsetof(lfs32_dinode, di_inumber), sizeof narrow);
            number = narrow;
        }
        if (number == ino)
            return bytes + at;
    }
    return nullptr;
}
