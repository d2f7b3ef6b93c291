// The log-structured file system: the in-memory inode and its own copy of the UFS layer's records, whose
// formats differ from FFS's (64-bit directory entries, 512-byte directory blocks).
//
// The index file's tables are read under lfs::ifilelk shared.
#pragma once

#include "abi/dirent.h"
#include "abi/mount.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode_ops.h"
#include "miscfs/genfs/genfs_node.h"
#include "ufs/lfs/lfs_format.h"

struct lfs_lbnentry;
struct segdelta;
struct lockf;
struct ulfs_inode;
struct ulfsdirhash;

// The ULFS mount record: the mount's private data.
struct ulfsmount {
    mount* um_mountp;
    int um_fstype; // ULFS1 (32-bit) or ULFS2 (64-bit)
    lfs* um_lfs;
};
inline constexpr int ULFS1 = 1, ULFS2 = 2;

inline ulfsmount* mount_to_ulfs(const mount* mp) { return static_cast<ulfsmount*>(mp->data); }
inline lfs* mount_to_lfs(const mount* mp) { return mount_to_ulfs(mp)->um_lfs; }

// ulfs_inode::state
inline constexpr uint32_t IN_ACCESS = 0x0001;
inline constexpr uint32_t IN_CHANGE = 0x0002;
inline constexpr uint32_t IN_UPDATE = 0x0004;
inline constexpr uint32_t IN_MODIFIED = 0x0008;
inline constexpr uint32_t IN_ACCESSED = 0x0010;
inline constexpr uint32_t IN_CLEANING = 0x0100;
inline constexpr uint32_t IN_ADIROP = 0x0200;
inline constexpr uint32_t IN_PAGING = 0x1000;
inline constexpr uint32_t IN_MODIFY = 0x2000;
inline constexpr uint32_t IN_CDIROP = 0x4000;
inline constexpr uint32_t IN_CHAINMARK = 0x10000;
inline constexpr uint32_t IN_TIMES = IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFY;

// The LFS half of an inode.
struct lfs_inoext {
    uint64_t lfs_osize;    // size as last written
    uint64_t lfs_effnblks; // fragments once every pending write is done
    uint32_t lfs_fragsize[LFS_NDADDR];
    uint32_t lfs_iflags;
    int64_t lfs_hiblk; // the last block held, -1 for none
    int16_t lfs_odnlink;
    segdelta* lfs_segdhd;             // usage corrections of its truncations, for when the inode is written
    list_link<ulfs_inode> lfs_pchain; // on lfs::pagingchain while IN_PAGING
    list_link<ulfs_inode> lfs_dchain; // on lfs::lfs_diropchain while its vnode is VU_DIROP
    lfs_lbnentry* lfs_lbtree;         // blocks allocated for pages and not yet in the log; lfs_lock
    int32_t lfs_nbtree;               // entries in lfs_lbtree
};

// Where a lookup found a name, or room for it.
struct ulfs_lookup_results {
    int32_t ulr_count, ulr_endoff, ulr_diroff, ulr_offset, ulr_reclen;
};

struct ulfs_inode {
    genfs_node i_gnode; // first
    vnode* i_vnode;
    ulfsmount* i_ump;
    vnode* i_devvp;
    uint32_t i_state;
    dev_t i_dev;
    ino_t i_number;
    lfs* i_lfs;
    uint64_t i_modrev;
    lockf* i_lockf;
    ulfs_lookup_results i_lookup;
    lfs_inoext* i_ext;
    uint16_t i_mode;
    int16_t i_nlink;
    uint64_t i_size;
    uint32_t i_flags;
    int32_t i_gen;
    uint32_t i_uid, i_gid;
    uint16_t i_omode;
    ulfsdirhash* i_dirhash;
    union {
        void* i_din;
        lfs32_dinode* i_din32;
        lfs64_dinode* i_din64;
    };

    template <typename Action>
    auto with_dinode(Action action) const
    {
        return i_lfs->lfs_is64 ? action(*i_din64) : action(*i_din32);
    }

    // A 32-bit pointer is unsigned, but for the unwritten mark.
    int64_t db(unsigned i) const
    {
        return i_lfs->lfs_is64 ? i_din64->di_db[i] : pointer32(i_din32->di_db[i]);
    }
    int64_t ib(unsigned i) const
    {
        return i_lfs->lfs_is64 ? i_din64->di_ib[i] : pointer32(i_din32->di_ib[i]);
    }
    static int64_t pointer32(uint32_t word) { return word == uint32_t(LFS_UNWRITTEN) ? LFS_UNWRITTEN : word; }
    void set_pointer(bool indirect, unsigned i, int64_t value)
    {
        with_dinode([=](auto& di) {
            auto& slot = indirect ? di.di_ib[i] : di.di_db[i];
            slot = decltype(slot)(value);
        });
    }

    uint64_t blocks() const
    {
        return with_dinode([](const auto& di) -> uint64_t { return di.di_blocks; });
    }
    // A link shorter than this keeps its text where the block pointers would be.
    bool is_short_link() const
    {
        const int max = i_lfs->lfs_ulfs_maxsymlinklen;
        return S_ISLNK(i_mode) && (int64_t(i_size) < max || (max <= 0 && blocks() == 0));
    }
    const char* link_text() const
    {
        return i_lfs->lfs_is64 ? reinterpret_cast<const char*>(i_din64->di_db)
                               : reinterpret_cast<const char*>(i_din32->di_db);
    }
    // The bytes of a logical block: a short last block of a small file is whole fragments.
    off_t lbn_size(int64_t lbn) const
    {
        const lfs* fs = i_lfs;
        if (lbn < 0 || lbn >= int64_t(LFS_NDADDR) || fs->lbn_to_byte(lbn + 1) <= off_t(i_size))
            return fs->bsize();
        return fs->frag_roundup(fs->block_offset(i_size) ?: fs->bsize());
    }
};

inline ulfs_inode* vnode_to_ulfs(const vnode* vp) { return static_cast<ulfs_inode*>(vp->data); }

// Accesses to the index file; each reads one block. The entry is copied out.
struct lfs_map_entry {
    uint32_t version;
    int64_t daddr;
    uint64_t nextfree;
    uint64_t atime_sec;
    uint32_t atime_nsec;
};
[[nodiscard]] int lfs_read_map_entry(lfs* fs, ino_t ino, lfs_map_entry* entry);
[[nodiscard]] int lfs_read_usage(lfs* fs, uint32_t segment, uint32_t* flags, uint32_t* livebytes);

// The block map.
// Entry `index` of an indirect block, in the pointer width of the file system.
int64_t lfs_indirect_entry(const lfs* fs, const buf* bp, int index);
void lfs_set_indirect_entry(const lfs* fs, buf* bp, int index, int64_t value);
// The pointer naming block bn: 0 for a hole, LFS_UNWRITTEN for a block not in the log yet.
// An indirect block through the file's own vnode, cached under its logical number.
// `bad_size` is what the system stops with if the cache hands out a buffer smaller than it says.
[[nodiscard]] int ulfs_read_indirect(vnode* vp, const lfs* fs, int64_t lbn, int64_t address, buf** bpp,
                                     const char* bad_size = "ulfs_bmaparray: bad buffer size");
[[nodiscard]] int ulfs_pointer(vnode* vp, int64_t bn, int64_t* pointer);
// Whether two neighbouring pointers continue one run.
using ulfs_sequential_test = bool (*)(const lfs* fs, int64_t daddr0, int64_t daddr1);
// The pointer, and how many blocks after bn continue its run as `sequential` sees it.
[[nodiscard]] int ulfs_pointer_run(vnode* vp, int64_t bn, int64_t* pointer, int* runp,
                                   ulfs_sequential_test sequential);
// The disk address is ULFS_HOLE for a block with nothing on the disk to read.
[[nodiscard]] int ulfs_bmaparray(vnode* vp, int64_t bn, daddr_t* bnp, ulfs_indir* chain, int* count,
                                 int* runp);
inline constexpr daddr_t ULFS_HOLE = -1;

// Directory entries, checked and converted. 0 when the entry at `offset` of a directory block is sound.
struct ulfs_entry {
    ino_t ino;
    uint16_t reclen;
    uint8_t type;
    uint8_t namlen;
    const char* name;
};
[[nodiscard]] bool ulfs_read_entry(const lfs* fs, const char* block, int offset, ulfs_entry* entry);
// 1 when a decoded entry at `offset` is damaged: a record that does not fit its 512-byte block or its name
// of `namlen` bytes, always; with lfs_dirchk also a name holding a NUL or not followed by one. Else 0.
int ulfs_dirbadentry(const lfs* fs, const ulfs_entry& entry, int offset, unsigned namlen);
void ulfs_dirbad(const ulfs_inode* dp, int offset, const char* why);
// A directory's file-system block. A directory has no holes: one is reported, and is EIO.
[[nodiscard]] int ulfs_blkatoff(ulfs_inode* dp, int64_t lbn, buf** bpp);

// Reading and writing through the buffer cache: directories and long links. ulfs_bufio does either over a
// kernel buffer; without `resid` a short transfer is an error.
[[nodiscard]] int lfs_bufrd(vnode* vp, uio* io, int ioflag);
[[nodiscard]] int lfs_bufwr(vnode* vp, uio* io, int ioflag, kauth_cred* cred);
[[nodiscard]] int ulfs_bufio(uio_rw rw, vnode* vp, void* buffer, size_t length, off_t offset, int ioflag,
                             kauth_cred* cred, size_t* resid);
// What every write ends with: the inode marked, set-id bits dropped for an unprivileged writer, a failed
// write taken back to `old_size` whole, a synchronous one written now.
[[nodiscard]] int ulfs_post_write_update(vnode* vp, uio* io, int ioflag, kauth_cred* cred, off_t old_size,
                                         size_t asked, int error);

// What a reservation of log space is for: an operation that frees room (a removal, a shrinking truncation)
// may go into the segment reserve above the writer's own.
enum class lfs_reservation { takes_room, frees_room };

// Vnodes.
[[nodiscard]] int lfs_vget(mount* mp, ino_t ino, int lock_type, vnode** vpp);
[[nodiscard]] int lfs_loadvnode(mount* mp, vnode* vp, const void* key, size_t key_length,
                                const void** new_key);
[[nodiscard]] int lfs_newvnode(mount* mp, vnode* dvp, vnode* vp, vattr* vap, kauth_cred* cred, void* extra,
                               size_t* key_length, const void** new_key);
[[nodiscard]] int lfs_fhtovp(mount* mp, fid* fhp, int lock_type, vnode** vpp);
[[nodiscard]] int lfs_vptofh(vnode* vp, fid* fhp, size_t* fh_size);
void lfs_deinit_vnode(vnode* vp);
// A marker inode (IN_CHAINMARK) that keeps a walker's place in a chain of inodes while lfs_lock is dropped.
[[nodiscard]] ulfs_inode* lfs_chain_marker_create();
void lfs_chain_marker_destroy(ulfs_inode* marker);
void lfs_inode_init();
void lfs_inode_done();

extern vnodeop_p lfs_vnodeop_p, lfs_specop_p, lfs_fifoop_p;
extern const genfsops lfs_genfsops;
extern const opv_desc* const lfs_vnodeopv_descs[];

// Guards every mount's run flags and the counters shared with the writer; lfs_notyet_cv is broadcast when a
// mount clears LFS_NOTYET.
extern mutex lfs_lock;
extern condvar lfs_notyet_cv;

// What the writer counts while lfs_dostats is set, in the order of vfs.lfs.stats.
struct lfs_statistics {
    uint32_t segsused, psegwrites, psyncwrites, pcleanwrites, blocktot, cleanblocks, ncheckpoints, nwrites,
        nsync_writes, wait_exceeded, write_exceeded, flush_invoked, vflush_invoked, clean_inlocked,
        clean_vnlocked, segs_reclaimed;
};
extern lfs_statistics lfs_stats;
extern int lfs_writeindir, lfs_clean_vnhead, lfs_dostats, lfs_fs_pagetrip, lfs_ignore_lazy_sync;

// File-system operations.
int lfs_mount(mount* mp, user_ptr<const char> path, void* data, size_t* data_length);
int lfs_unmount(mount* mp, int flags);
int lfs_statvfs(mount* mp, struct statvfs* sbp);
int lfs_sync(mount* mp, int waitfor, kauth_cred* cred);
int lfs_mountroot();
void lfs_init();
void lfs_reinit();
void lfs_done();

// Vnode operations.
int ulfs_lookup(vop_lookup_args* ap);
int ulfs_readdir(vop_readdir_args* ap);
int ulfs_readlink(vop_readlink_args* ap);
int lfs_getattr(vop_getattr_args* ap);
int ulfs_bmap(vop_bmap_args* ap);
int lfs_read(vop_read_args* ap);
int lfs_write(vop_write_args* ap);
[[nodiscard]] int lfs_truncate(vnode* vp, off_t length, kauth_cred* cred); // regular files
int lfs_getpages(vop_getpages_args* ap);
int lfs_putpages(vop_putpages_args* ap);
int ulfs_gop_alloc(vnode* vp, off_t offset, off_t length, int flags, kauth_cred* cred);
int lfs_gop_write(vnode* vp, vm_page** pages, int npages, int flags);
int lfs_strategy(vop_strategy_args* ap);
int lfs_close(vop_close_args* ap);
int lfs_reclaim(vop_reclaim_args* ap);
