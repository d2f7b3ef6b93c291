// Inodes as they lie on the disk. Block addresses count fragments; 0 is a hole.
#pragma once

#include "lib/base.h"

inline constexpr int UFS_NDADDR = 12; // direct blocks
inline constexpr int UFS_NIADDR = 3;  // single, double and triple indirect blocks
inline constexpr int UFS_NPOINTERS = UFS_NDADDR + UFS_NIADDR;
inline constexpr int UFS_NXADDR = 2; // blocks of the extended-attribute area

inline constexpr ino_t UFS_WHITEOUT_INO = 1;
inline constexpr ino_t UFS_ROOT_INO = 2;

// In both formats, di_db[0] holds a device node's number, and a short symbolic link fills di_db and di_ib.
struct ufs1_dinode {
    uint16_t di_mode; // 0: free
    int16_t di_nlink;
    uint16_t di_oldids[2]; // owner and group in the oldest format
    uint64_t di_size;
    int32_t di_atime, di_atimensec;
    int32_t di_mtime, di_mtimensec;
    int32_t di_ctime, di_ctimensec;
    uint32_t di_db[UFS_NDADDR];
    uint32_t di_ib[UFS_NIADDR];
    uint32_t di_flags;
    uint32_t di_blocks; // in DEV_BSIZE units
    int32_t di_gen;
    uint32_t di_uid, di_gid;
    uint64_t di_modrev;
};
static_assert(sizeof(ufs1_dinode) == 128);

struct ufs2_dinode {
    uint16_t di_mode;
    int16_t di_nlink;
    uint32_t di_uid, di_gid;
    uint32_t di_blksize;
    uint64_t di_size;
    uint64_t di_blocks;
    int64_t di_atime, di_mtime, di_ctime, di_birthtime;
    int32_t di_mtimensec, di_atimensec, di_ctimensec, di_birthnsec;
    int32_t di_gen;
    uint32_t di_kernflags;
    uint32_t di_flags;
    int32_t di_extsize;
    int64_t di_extb[UFS_NXADDR];
    int64_t di_db[UFS_NDADDR];
    int64_t di_ib[UFS_NIADDR];
    uint64_t di_modrev;
    int64_t di_spare[2];
};
static_assert(sizeof(ufs2_dinode) == 256);

// An array of block addresses, in an inode or an indirect block, of either format's width.
class block_table {
public:
    block_table() = default;
    block_table(void* entries, bool wide) : entries_(entries), wide_(wide) {}

    explicit operator bool() const { return entries_ != nullptr; }
    void* data() const { return entries_; }
    size_t entry_size() const { return wide_ ? sizeof(int64_t) : sizeof(uint32_t); }

    daddr_t operator[](int index) const
    {
        return wide_ ? static_cast<int64_t*>(entries_)[index] : static_cast<uint32_t*>(entries_)[index];
    }

    void set(int index, daddr_t address) const
    {
        if (wide_)
            static_cast<int64_t*>(entries_)[index] = address;
        else
            static_cast<uint32_t*>(entries_)[index] = address;
    }

private:
    void* entries_ = nullptr;
    bool wide_ = false;
};
