// What a mounted UFS file system keeps in memory, and the bracket around its changes.
#pragma once

#include "kern/vfs/journal.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/extattr.h"

struct discard_state;
struct inode;
struct old_superblock_fields;
struct snapshot_info;

// ufs_mountdata::flags
inline constexpr uint32_t UFS_QUOTA1 = 0x04;
inline constexpr uint32_t UFS_QUOTA2 = 0x08;
inline constexpr uint32_t UFS_ATTRIBUTE_AREAS = 0x10;

// Flags of ufsops::update.
inline constexpr int UPDATE_WAIT = 0x1;
inline constexpr int UPDATE_DIROP = 0x2; // must reach the disk before a directory entry does
inline constexpr int UPDATE_CLOSE = 0x4; // also write an inode that was only accessed

// Flags of ufsops::balloc. VIO_EXTATTR among them selects the attribute area.
inline constexpr int BALLOC_FILLBUF = 0x1;   // the buffer must hold valid data: read it, or zero a new one
inline constexpr int BALLOC_SYNCWRITE = 0x2; // write the metadata synchronously
inline constexpr int BALLOC_INDIRONLY = 0x4; // stop at the last indirect block, and return that
inline constexpr int BALLOC_ATHINT = 0x8;    // at the inode's placement hints, or not at all

// Both bits together make a transfer synchronous.
inline constexpr int UFS_IO_SYNC = VIO_SYNC | VIO_DSYNC;

// How the shared layer reaches the file system that allocates its blocks.
struct ufsops {
    // Turns pending time marks into times; a null time is now.
    void (*itimes)(inode* ip, const timespec* accessed, const timespec* modified, const timespec* changed);
    int (*update)(vnode* vp, const timespec* accessed, const timespec* modified, int flags);
    // EAGAIN: partly done; call again in a new journal operation.
    int (*truncate)(vnode* vp, off_t length, int ioflag, kauth_cred* cred);
    int (*balloc)(vnode* vp, off_t offset, int size, kauth_cred* cred, int flags, buf** bpp);
    void (*snapgone)(vnode* vp);
    int (*bufrd)(vnode* vp, uio* io, int ioflag, kauth_cred* cred);
    int (*bufwr)(vnode* vp, uio* io, int ioflag, kauth_cred* cred);
};

inline constexpr int QUOTA_TYPES = 2;   // users and groups
inline constexpr int QUOTA_OBJECTS = 2; // blocks and files

// The quotas of one type.
struct ufs_quota_file {
    vnode* vp; // null while they are off
    kauth_cred* cred;
    time_t grace[QUOTA_OBJECTS]; // format 1 only, like the rest
    bool opening, closing;       // guarded by dqlock
};

struct ufs_mountdata {
    struct mount* mount;
    dev_t dev;
    vnode* devvp;
    struct fs* fs;
    const ufsops* ops;
    uint32_t flags;
    int nindir_shift;
    mutex ufs_summary_lock; // the counts in the superblock and its arrays, fs_fmod and fs_optim

    ufs_extattr_state extattr;
    ufs_quota_file quotas[QUOTA_TYPES];
    old_superblock_fields* old_fields;
    snapshot_info* snapshots;
    discard_state* discard;

    const char* name() const { return mount->stat.f_mntonname; }
    bool has_entry_types() const { return fs->fs_maxsymlinklen > 0; }

    // Unlike MNT_RDONLY, this is already right while an update changes it.
    bool is_writable() const { return !fs->fs_ronly; }
};

inline ufs_mountdata* mount_to_ufs(const mount* mp) { return static_cast<ufs_mountdata*>(mp->data); }

// Changes made between begin() and the end of the scope reach the disk together or not at all; without a
// journal this does nothing. Operations must not nest, so release no vnode inside one.
class journal_op : noncopyable {
public:
    explicit journal_op(mount* mp) : mp_(mp) {}
    ~journal_op() { end(); }

    [[nodiscard]] int begin(const char* caller = __builtin_FUNCTION(), int line = __builtin_LINE())
    {
        if (wapbl* journal = mp_->wapbl) {
            TRY(wapbl_begin(journal, caller, line));
            open_ = journal;
        }
        return 0;
    }

    void end()
    {
        if (open_)
            wapbl_end(std::exchange(open_, nullptr));
    }

    // Lets the journal commit in the middle of long work. The file system must be consistent here.
    [[nodiscard]] int restart()
    {
        end();
        return begin();
    }

private:
    mount* mp_;
    wapbl* open_ = nullptr;
};

// The replay that a read-only mount reads through, or null.
inline wapbl_replay* ufs_open_replay(const mount* mp)
{
    return unlikely(mp->wapbl_replay) && wapbl_replay_isopen1(mp->wapbl_replay) ? mp->wapbl_replay : nullptr;
}

// Reports damage in one line, and keeps a writable file system from being marked clean. Returns EIO.
[[gnu::cold, gnu::format(printf, 2, 3)]] int ufs_corrupt(fs* fs, const char* format, ...);
