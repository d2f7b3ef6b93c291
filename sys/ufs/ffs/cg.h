// Cylinder groups: the record in which each keeps its counts and its maps of used inodes and free fragments.
//
// A record changes only while its buffer is held. Every count is kept three times, in the record, in the
// summary area and in the superblock; the last two change under ufs_summary_lock, which is taken here.
#pragma once

#include "lib/bits.h"
#include "ufs/ffs/cg_record.h"
#include "ufs/ufs/buffer.h"
#include "ufs/ufs/inode.h"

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
