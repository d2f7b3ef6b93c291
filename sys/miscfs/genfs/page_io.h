// What reading and writing a file's pages have in common. Private to this folder.
#pragma once

#include "kern/vfs/fstrans.h"
#include "kern/vfs/journal.h"
#include "miscfs/genfs/genfs_node.h"
#include "uvm/pager.h"

inline int block_shift_of(const vnode* vp)
{
    return vp->type == VBLK ? int(DEV_BSHIFT) : vp->mount->fs_bshift;
}

// Where a file of that size ends, as its file system rounds it.
inline off_t rounded_end(vnode* vp, off_t size, int flags)
{
    if (vp->type == VBLK)
        return roundup2<off_t>(size, DEV_BSIZE);
    off_t end;
    vnode_to_genfs(vp)->ops->size(vp, size, &end, flags);
    return end;
}

inline void mark_times(vnode* vp, int which)
{
    const auto markupdate = vnode_to_genfs(vp)->ops->markupdate;
    if (markupdate && which != 0 && !(vp->type == VBLK && (vp->mount->flag & MNT_NODEVMTIME)))
        markupdate(vp, which);
}

// The transactions that page I/O runs in. Those that were begun end with the scope.
class io_transactions : noncopyable {
public:
    ~io_transactions()
    {
        if (journalled)
            journalled->wapbl_op->end(journalled->wapbl);
        if (entered)
            fstrans_done(entered);
    }

    bool has_entered() const { return entered; }

    // Follows the vnode if it is reclaimed while we wait.
    void enter(vnode* vp)
    {
        while (entered != vp->mount) {
            if (entered)
                fstrans_done(entered);
            fstrans_start(entered = vp->mount);
        }
    }

    int try_enter(vnode* vp)
    {
        mount* mp = vp->mount;
        TRY(fstrans_start_nowait(mp));
        entered = mp;
        return 0;
    }

    int begin_journal(mount* mp)
    {
        if (mp->wapbl) {
            TRY(mp->wapbl_op->begin(mp->wapbl, __FILE__, __LINE__));
            journalled = mp;
        }
        return 0;
    }

private:
    mount* entered = nullptr;
    mount* journalled = nullptr;
};

// Bytes of a file that lie together on a disk, or that form a hole.
struct file_extent {
    vnode* devvp;
    daddr_t blkno;
    int length;

    bool is_hole() const { return blkno == -1; }
};

// The extent that starts at `offset`, cut to at most `limit` bytes.
[[nodiscard]] int genfs_map_extent(vnode* vp, off_t offset, int limit, file_extent* extent);

// One transfer between mapped memory and a file, sent to the disk extent by extent.
class extent_transfer : noncopyable {
public:
    // `size` bytes are mapped at `kva`, of which `length` take part. An asynchronous transfer ends in
    // `iodone`.
    extent_transfer(vnode* vp, vaddr_t kva, int size, int length, uio_rw rw, void (*iodone)(buf*),
                    int priority);

    void send(int position, const file_extent& extent);

    // Returns the master buffer, which is no longer the caller's if the transfer is asynchronous.
    buf* finish(int error);

private:
    buf* master;
    int unsent;
};

[[nodiscard]] int genfs_do_io(vnode* vp, off_t offset, vaddr_t kva, size_t length, int flags, uio_rw rw,
                              void (*iodone)(buf*));
void genfs_rel_pages(vm_page** pages, int count); // frees those that were never filled
