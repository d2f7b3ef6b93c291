// Snapshots: frozen images of a file system, kept in files of that file system.
//
// Logical block n of a snapshot stands for block n of the file system. Its entry in the block map is 0 as
// long as that block is unchanged; else SNAPBLK_FREE, SNAPBLK_OWN, the address of a copy, or the block's own
// address if the snapshot took it over when it was freed. Behind the image lies the hint list: a count that
// includes itself, and then, ascending, blocks that no snapshot needs saved any more.
//
// Two kinds of writes never need a copy, and so never wait for sn_iolock; this is what lets a copy allocate.
// Every snapshot has its own superblock, summary area and group records. And a snapshot's blocks are free,
// or marked as a snapshot's, in all others.
#pragma once

#include "kern/alloc/kmem.h"
#include "ufs/ffs/ffs.h"

// Lock order: a journal operation, sn_iolock, sn_listlock.
struct snapshot_info {
    mutex sn_listlock; // guards sn_hints and fs_snapinum
    mutex sn_iolock;   // serialises work on the block maps; its owner may take it again
    list<inode, &inode::snapshot_link> sn_list; // oldest first; changes under both locks
    const int64_t* sn_hints;                    // the newest snapshot's, or null
    bool sn_creating;
};

// One entry of a snapshot's block map, with the indirect block that holds it.
class snapshot_entry : noncopyable {
public:
    explicit snapshot_entry(inode* ip) : ip_(ip) {}
    ~snapshot_entry() { (void)release(false); }

    // ENOENT if the indirect block is missing. Moving within the same block costs nothing.
    [[nodiscard]] int seek(daddr_t lbn);
    daddr_t get() const { return table_[index_]; }
    void set(daddr_t value);
    [[nodiscard]] int release(bool synchronous);

private:
    inode* ip_;
    held_buf indirect_;
    block_table table_;
    daddr_t first_ = 0; // the logical block of the table's first entry
    int index_ = 0;
    bool changed_ = false;
};

inline daddr_t snapshot_blocks(const fs* fs) { return fs->frags_to_blocks(fs->fs_size + fs->fs_frag - 1); }
inline off_t snapshot_hints_offset(const fs* fs) { return fs->lbn_to_byte(snapshot_blocks(fs)); }
inline daddr_t summary_blocks(const fs* fs) { return fs->byte_to_lbn(fs->block_roundup(fs->fs_cssize)); }

// How many steps, of a few dirty blocks each, one journal operation may take.
int snapshot_batch(const fs* fs);

// Reads a block of the file system from the disk itself, past all caches.
[[nodiscard]] int snapshot_read_original(const ufs_mountdata* ump, daddr_t lbn, void* data);

// From now on blocks are saved for this snapshot. False if they already are.
bool snapshot_activate(inode* ip);
// The list, of hints[0] entries from kmem_new_array(), is the inode's from now on.
void snapshot_set_hints(inode* ip, int64_t* hints);
