// Cylinder groups: the record in which each keeps its counts and its maps of used inodes and free fragments.
//
// A record changes only while its buffer is held. Every count is kept three times, in the record, in the
// summary area and in the superblock; the last two change under ufs_summary_lock, which is taken here.
#pragma once

#include "lib/bits.h"
#include "ufs/ufs/buffer.h"
#include "ufs/ufs/inode.h"

inline constexpr int32_t CG_MAGIC = 0x090255;

// The maps follow, at byte offsets from the start of the record.
struct cg {
    int32_t cg_link;
    int32_t cg_magic;
    int32_t cg_old_time;
    uint32_t cg_index;
    int16_t cg_old_ncyl, cg_old_inoblks;
    int32_t cg_nfrags;
    csum cg_counts;
    uint32_t cg_blkrotor, cg_fragrotor, cg_inorotor; // where the last searches ended
    int32_t cg_fragruns[FS_MAX_FRAG];         // free runs of each length, in blocks that are partly used
    uint32_t cg_old_cyltotoff, cg_old_posoff; // free blocks by cylinder, and by rotational position
    uint32_t cg_inomapoff, cg_fragmapoff, cg_mapendoff;
    uint32_t cg_clsumoff, cg_clmapoff, cg_clmapblks; // free clusters by length; the map of free blocks
    uint32_t cg_ninodes;
    uint32_t cg_initinodes; // UFS2 initialises inode blocks as they are needed
    int32_t cg_spare32[3];
    int64_t cg_time;
    int64_t cg_spare64[3];
};
static_assert(sizeof(cg) == 168);

// The oldest layout shares the fields up to cg_fragruns, and has its tables at fixed places.
struct old_cg {
    static constexpr int CYLINDERS = 32, POSITIONS = 8;

    char shared[offsetof(cg, cg_old_cyltotoff)];
    int32_t cylinder_totals[CYLINDERS];
    int16_t positions[CYLINDERS][POSITIONS];
    uint8_t inode_map[256];
    int32_t magic; // the fragment map follows
};
static_assert(offsetof(old_cg, inode_map) == 724 && sizeof(old_cg) == 984);

// The free bits of the block that starts at a fragment of a group.
inline unsigned ffs_block_bits(const fs* fs, const uint8_t* map, unsigned base)
{
    return map[base / 8] >> base % 8 & (bit(fs->fs_frag) - 1);
}

// Whether block number `block` of a group is wholly free.
inline bool ffs_isblock(const fs* fs, const uint8_t* map, unsigned block)
{
    return ffs_block_bits(fs, map, block << fs->fs_fragshift) == bit(fs->fs_frag) - 1;
}

// One group's record, held and checked. Fragments and inodes are counted from the start of the group.
class cylinder_group : noncopyable {
public:
    // The counts are those of `fs`: the live superblock, or the copy that goes into a snapshot.
    cylinder_group(ufs_mountdata* ump, fs* fs, uint32_t index) : ump_(ump), fs_(fs), index_(index) {}
    cylinder_group(ufs_mountdata* ump, uint32_t index) : cylinder_group(ump, ump->fs, index) {}

    // From the device, or a snapshot's copy. EIO if it is not this group's record or its maps lie outside it.
    [[nodiscard]] int read(int bread_flags, vnode* snapshot = nullptr);
    void release() { buffer_.reset(); }
    [[nodiscard]] int write();
    void write_later();

    cg* operator->() const { return buffer_.at<cg>(); }
    const void* bytes() const { return buffer_->b_data; }
    uint32_t index() const { return index_; }
    daddr_t base() const { return fs_->group_base(index_); }
    uint8_t* inode_map() const { return buffer_.at<uint8_t>(inode_map_); }
    uint8_t* fragment_map() const { return buffer_.at<uint8_t>(fragment_map_); }

    // These three take a run of fragments within one block.
    int count_free(unsigned first, int count) const;
    void claim(unsigned first, int count) { change_fragments(first, count, false); }
    void free(unsigned first, int count) { change_fragments(first, count, true); }

    // A free run of exactly that length, or a free block, at or after `start` if there is one; else -1.
    int ffs_mapsearch(unsigned start, int length);

    void claim_inode(unsigned number, mode_t mode);
    void free_inode(unsigned number, mode_t mode);

private:
    bool locate_maps();
    bool fits(uint32_t offset, uint32_t bytes) const;
    void stamp();
    void change_fragments(unsigned first, int count, bool to_free);
    void account_block(unsigned base, int sign);
    void ffs_fragacct(unsigned bits, int sign);
    void ffs_clusteracct(unsigned block, int sign);
    void account_rotation(unsigned base, int sign);
    void add_counts(const csum& change);

    ufs_mountdata* ump_;
    fs* fs_;
    uint32_t index_;
    held_buf buffer_;
    bool old_layout_ = false;
    uint32_t inode_map_ = 0, fragment_map_ = 0;
    struct {
        uint32_t sums, map, blocks; // offsets of the counts by length and of the map; blocks in the map
    } clusters_ = {};
};
