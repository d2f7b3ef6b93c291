// The in-core inode: one for each vnode of a UFS file system. The vnode lock guards it; the block pointers
// of a regular file also change under the node lock alone, when a page fault fills a hole.
#pragma once

#include "miscfs/genfs/genfs_node.h"
#include "ufs/ufs/mountdata.h"

struct dirhash;
struct dquot;
struct lockf;

// inode::state. The first three and IN_MODIFY ask for times to be set; that leaves one of the other two.
inline constexpr uint32_t IN_ACCESS = 0x0001;
inline constexpr uint32_t IN_CHANGE = 0x0002;
inline constexpr uint32_t IN_UPDATE = 0x0004;
inline constexpr uint32_t IN_MODIFIED = 0x0008; // must be written
inline constexpr uint32_t IN_ACCESSED = 0x0010; // may be written lazily
inline constexpr uint32_t IN_DAMAGED = 0x0020;  // named but without links: left as it is, not freed
inline constexpr uint32_t IN_MODIFY = 0x2000;   // as IN_CHANGE | IN_UPDATE, but lazily
inline constexpr uint32_t IN_TIMES = IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFY;
inline constexpr uint32_t IN_PENDING = IN_TIMES | IN_MODIFIED | IN_ACCESSED;

// Groups of inode::flags.
inline constexpr uint32_t FLAGS_IMMUTABLE = UF_IMMUTABLE | SF_IMMUTABLE;
inline constexpr uint32_t FLAGS_APPEND = UF_APPEND | SF_APPEND;
inline constexpr uint32_t FLAGS_PROTECTED = FLAGS_IMMUTABLE | FLAGS_APPEND;
inline constexpr uint32_t FLAGS_SNAPSHOT_STATE = SF_SNAPSHOT | SF_SNAPINVAL;

// In a snapshot's block map these stand for blocks that it need not keep.
inline constexpr daddr_t SNAPBLK_FREE = 1; // free when the snapshot was taken
inline constexpr daddr_t SNAPBLK_OWN = 2;  // part of an older snapshot

// Where a lookup found a name, or room for it. Valid while the directory stays locked.
struct ufs_lookup_results {
    int32_t offset;        // of the entry, or of the room
    int32_t count;         // removal: bytes back to the previous entry of the block; creation: bytes of room
    int32_t record_length; // of the entry found
    int32_t end_offset;    // creation: the directory may be cut back to this; 0: it may not
    int32_t search_offset; // where the next plain lookup starts
};

// A copy of the attribute area, shared by those who have it open. The node lock guards it.
struct attribute_area {
    char* bytes;
    size_t length;
    int error; // makes the commit fail
    int opens;
};

struct inode {
    genfs_node node; // first
    struct vnode* vnode;
    ufs_mountdata* ump;
    struct fs* fs;
    ino_t number; // the vnode's key
    uint32_t state;

    // These take the place of their fields in the on-disk copy, which gets them when it is written.
    uint16_t mode;
    int16_t nlink;
    off_t size;
    int64_t blocks; // in DEV_BSIZE units, with indirect and attribute blocks
    uint32_t flags;
    int32_t generation;
    uid_t uid;
    gid_t gid;

    union {
        void* dinode;
        ufs1_dinode* din1;
        ufs2_dinode* din2;
    };

    uint64_t revision; // grows with every modification
    uint16_t old_mode; // of a file that has been destroyed, until reclaim frees its number
    dquot* quotas[QUOTA_TYPES];
    lockf* locks;
    ufs_lookup_results lookup;
    uint32_t lookup_serial;
    dirhash* hash;
    attribute_area attributes;

    daddr_t first_data_hint; // for BALLOC_ATHINT
    daddr_t first_indirect_hint;
    list_link<inode> snapshot_link;
    int64_t* snapshot_hints;
    daddr_t snapshot_removed; // how far ffs_snapremove() has come
    bool data_was_logged;     // a former snapshot: unlike a regular file's, its blocks may be in the journal

    // Calls `action` with the on-disk copy, whichever its format.
    template <typename Action>
    auto with_dinode(Action action) const
    {
        return fs->is_ufs2() ? action(*din2) : action(*din1);
    }

    block_table table(void* entries) const { return {entries, fs->is_ufs2()}; }
    block_table table(const buf* indirect) const { return table(indirect->b_data); }

    // The direct blocks, then the indirect ones.
    block_table pointers() const
    {
        return with_dinode([this](auto& di) { return table(di.di_db); });
    }

    // The first logical block that one of those maps.
    daddr_t first_lbn(int slot) const
    {
        daddr_t first = min(slot, UFS_NDADDR);
        for (int level = 1; level <= slot - UFS_NDADDR; level++)
            first += daddr_t{1} << level * ump->nindir_shift;
        return first;
    }

    int attribute_size() const { return fs->is_ufs2() ? max(din2->di_extsize, 0) : 0; }
    int lbn_size(daddr_t lbn) const { return fs->lbn_size(lbn, size); }
    bool is_snapshot() const { return flags & SF_SNAPSHOT; }
    bool is_active_snapshot() const { return (flags & FLAGS_SNAPSHOT_STATE) == SF_SNAPSHOT; }

    // The text of a short link lies where the block pointers would.
    bool is_short_link() const
    {
        return S_ISLNK(mode) && (size < fs->fs_maxsymlinklen || (fs->fs_maxsymlinklen == 0 && blocks == 0));
    }
    bool has_block_map() const
    {
        return S_ISREG(mode) || S_ISDIR(mode) || (S_ISLNK(mode) && !is_short_link());
    }

    void add_links(int count)
    {
        nlink += count;
        state |= IN_CHANGE;
    }
};

inline inode* vnode_to_inode(const vnode* vp) { return static_cast<inode*>(vp->data); }

// The attribute blocks are cached as logical blocks -1 and -2. The mapping is its own inverse.
constexpr daddr_t attribute_lbn(daddr_t index) { return -1 - index; }

[[nodiscard]] inline int ufs_update(inode* ip, int flags)
{
    return ip->ump->ops->update(ip->vnode, nullptr, nullptr, flags);
}

// Puts a changed inode into the open journal operation. Without a journal it can wait for the next sync.
// After a failure the inode stays marked, and a later update writes it.
inline void ufs_journal_update(inode* ip, int flags = 0)
{
    if (ip->ump->mount->wapbl)
        (void)ufs_update(ip, flags);
}

inline void ufs_fold_times(inode* ip)
{
    if (ip->state & IN_TIMES)
        ip->ump->ops->itimes(ip, nullptr, nullptr, nullptr);
}
