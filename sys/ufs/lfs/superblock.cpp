// Checksums, and what a superblock from the disk must satisfy before anything divides or shifts by it.
#include "lib/base.h"
#include "ufs/lfs/lfs.h"

// Computes the checksum shared by summaries and superblocks, chooses between two superblock copies
// by time stamp, and validates the chosen fields. The checksum is an XOR of little-endian 16-bit
// words, so it can be continued across buffers through `sum`. lfs_check_superblock works in
// stages, each relying on values that the previous one has proved.
uint32_t lfs_cksum_part(const void* data, size_t length, uint32_t sum)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    // An odd final byte is left out. Bytes 01 02 03 04 give 0x0201 ^ 0x0403 = 0x0602.
    for (size_t i = 0; i + 1 < length; i += 2)
        sum ^= uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8;
    return sum;
}

uint32_t lfs_sb_cksum(const lfs* fs) { return lfs_cksum(&fs->u32, offsetof(dlfs, dlfs_cksum)); }

// The range test comes first and keeps the shift defined.
static bool is_power(uint64_t value, uint32_t shift) { return shift < 32 && value == uint64_t{1} << shift; }

// Version 1 keeps its time stamp in the word that version 2 uses for inodes per fragment.
static uint64_t timestamp(const void* copy)
{
    const auto* narrow = static_cast<const dlfs*>(copy);
    if (narrow->dlfs_magic == LFS64_MAGIC)
        return static_cast<const dlfs64*>(copy)->dlfs_serial;
    return narrow->dlfs_version < 2 ? narrow->dlfs_inopf : narrow->dlfs_serial;
}

// Chooses the older copy; on equal stamps the first one stays.
bool lfs_prefer_second(const void* first, const void* second) { return timestamp(second) < timestamp(first); }

int lfs_check_superblock(const lfs* fs, uint64_t device_sectors)
{
    const uint32_t bsize = fs->bsize(), fsize = fs->fsize();
    const unsigned address_size = fs->is64 ? sizeof(int64_t) : sizeof(int32_t);
    const bool sizes = bsize >= LFS_MINBLOCKSIZE && bsize <= LFS_MAXBLOCKSIZE &&
                       is_power(bsize, fs->bshift()) && fsize >= DEV_BSIZE && fsize <= bsize &&
                       is_power(fsize, fs->ffshift()) && fs->frag() == bsize / fsize &&
                       is_power(fs->frag(), fs->fbshift()) && fs->fbshift() == fs->bshift() - fs->ffshift() &&
                       fs->bmask() == bsize - 1 && fs->ffmask() == fsize - 1 &&
                       fs->fbmask() == fs->frag() - 1;
    if (!sizes || fs->version() > LFS_VERSION || fs->version() < 1 || (fs->is64 && fs->v1()) ||
        fs->inodefmt() != 0)
        return EINVAL;

    const uint32_t ibsize = fs->ibsize();
    // The block and fragment sizes are known to be nonzero powers of two by now, so these
    // divisions are sound.
    const bool tables = fs->nindir() == bsize / address_size && ibsize >= fs->dinode_size() &&
                        ibsize <= bsize && ibsize % fsize == 0 && fs->inopb() == ibsize / fs->dinode_size() &&
                        fs->ifpb() == bsize / fs->ifile_entry_size() &&
                        fs->sepb() == bsize / fs->usage_entry_size() &&
                        (!fs->v1() || is_power(fs->sepb(), fs->sushift()));
    if (!tables)
        return EINVAL;

    // Version 1 gives the segment size in blocks, later versions in bytes.
    const uint64_t segment_bytes = fs->v1() ? uint64_t(fs->ssize()) << fs->bshift() : fs->ssize();
    // The shift cannot be negative, because a fragment is at least DEV_BSIZE. With 2048-byte
    // fragments and 512-byte sectors, 1000 sectors make 250 fragments.
    const uint64_t fragments = device_sectors >> (fs->ffshift() - DEV_BSHIFT);
    const bool segments = fs->fsbpseg() > 0 && segment_bytes >> fs->ffshift() == fs->fsbpseg() &&
                          segment_bytes << fs->ffshift() >> fs->ffshift() == segment_bytes &&
                          fs->nseg() > 0 && fs->s0addr() >= 0 &&
                          uint64_t(fs->s0addr()) + uint64_t(fs->nseg()) * fs->fsbpseg() <= fragments &&
                          fs->segtabsz() == howmany(fs->nseg(), fs->sepb()) && fs->cleansz() >= 1;
    if (!segments)
        return EINVAL;

    const unsigned header = fs->is64 ? sizeof(segsum64) : fs->v1() ? sizeof(segsum_v1) : sizeof(segsum32);
    // A short link's text is kept in the inode's block pointers, so the limit may not exceed their
    // room.
    const int link_room = (LFS_NDADDR + LFS_NIADDR) * address_size;
    if (fs->sumsize() < header || fs->sumsize() > segment_bytes || fs->maxsymlinklen() > link_room)
        return EINVAL;
    const int64_t end = fs->s0addr() + int64_t(fs->nseg()) * fs->fsbpseg();
    // The index file's inode block must lie wholly inside the segments, as lfs_loadvnode reads it
    // from this address.
    if (fs->idaddr() < fs->s0addr() || fs->idaddr() + fs->bytes_to_frags(ibsize) > end)
        return EINVAL;
    return 0;
}
