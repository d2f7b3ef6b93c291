// The log-structured file system: the per-mount record, the in-memory inode and its own copy of the UFS
// layer's records, whose formats differ from FFS's (64-bit directory entries, 512-byte directory blocks).
//
// The superblock in memory is the master copy of the one on disk, in whichever of its two layouts the file
// system uses; the accessors below read and change it in that layout. lfs_lock guards the counters shared
// with the writer; the index file's tables are read under lfs_ifilelk shared.
#pragma once

#include "abi/dirent.h"
#include "abi/lfs.h"
#include "abi/mount.h"
#include "kern/sync/rwlock.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode_ops.h"
#include "miscfs/genfs/genfs_node.h"

struct lockf;
struct ulfs_inode;

// lfs::runflags
inline constexpr uint8_t LFS_NOTYET = 0x1;  // mount not finished: only the mounting process loads vnodes
inline constexpr uint8_t LFS_IFDIRTY = 0x2; // the index file must be written
inline constexpr uint8_t LFS_UNDIROP = 0x8;

// One field of the superblock, in the file system's own layout.
#define LFS_SB_FIELD(type, name)                                                                             \
    type name() const { return is64 ? type(u64.dlfs_##name) : type(u32.dlfs_##name); }                       \
    void set_##name(type value)                                                                              \
    {                                                                                                        \
        if (is64)                                                                                            \
            u64.dlfs_##name = value;                                                                         \
        else                                                                                                 \
            u32.dlfs_##name = value;                                                                         \
    }

struct lfs {
    union {
        dlfs u32;
        dlfs64 u64;
    };
    bool is64;
    bool hasolddirfmt; // entries carry no type byte
    bool readonly;
    uint8_t runflags; // guarded by lfs_lock
    pid_t rollfwdpid; // may load vnodes while LFS_NOTYET is set
    vnode* ifilevp;   // referenced for the whole mount
    vnode* devvp;
    dev_t devno;
    uint32_t iocount; // segment writes in flight
    uint16_t sbtoggle;
    uint32_t nactivesegs;
    rwlock fraglk, ifilelk;
    uint32_t* segflags[2]; // per superblock copy, dlfs_nseg each
    uint32_t* inobitmap;   // a set bit is a free inode number
    size_t inobitmap_words;
    int lost_write; // the first error of a write that failed

    // What the UFS layer would keep in its mount record.
    uint32_t ulfs_nindir, ulfs_lognindir, ulfs_bptrtodb, ulfs_seqinc;
    int ulfs_maxsymlinklen;
    uint64_t ulfs_maxfilesize;

    LFS_SB_FIELD(uint32_t, magic)
    LFS_SB_FIELD(uint32_t, version)
    LFS_SB_FIELD(uint64_t, size)
    LFS_SB_FIELD(uint32_t, ssize)
    LFS_SB_FIELD(uint64_t, dsize)
    LFS_SB_FIELD(uint32_t, bsize)
    LFS_SB_FIELD(uint32_t, fsize)
    LFS_SB_FIELD(uint32_t, frag)
    LFS_SB_FIELD(uint64_t, freehd)
    LFS_SB_FIELD(int64_t, bfree)
    LFS_SB_FIELD(uint64_t, nfiles)
    LFS_SB_FIELD(int64_t, avail)
    LFS_SB_FIELD(int32_t, uinodes)
    LFS_SB_FIELD(int64_t, idaddr)
    LFS_SB_FIELD(int64_t, lastseg)
    LFS_SB_FIELD(int64_t, nextseg)
    LFS_SB_FIELD(int64_t, curseg)
    LFS_SB_FIELD(int64_t, offset)
    LFS_SB_FIELD(int64_t, lastpseg)
    LFS_SB_FIELD(uint32_t, inopf)
    LFS_SB_FIELD(uint32_t, minfree)
    LFS_SB_FIELD(uint64_t, maxfilesize)
    LFS_SB_FIELD(uint32_t, fsbpseg)
    LFS_SB_FIELD(uint32_t, inopb)
    LFS_SB_FIELD(uint32_t, ifpb)
    LFS_SB_FIELD(uint32_t, sepb)
    LFS_SB_FIELD(uint32_t, nindir)
    LFS_SB_FIELD(uint32_t, nseg)
    LFS_SB_FIELD(uint32_t, nspf)
    LFS_SB_FIELD(uint32_t, cleansz)
    LFS_SB_FIELD(uint32_t, segtabsz)
    LFS_SB_FIELD(uint32_t, bshift)
    LFS_SB_FIELD(uint32_t, ffshift)
    LFS_SB_FIELD(uint32_t, fbshift)
    LFS_SB_FIELD(uint64_t, bmask)
    LFS_SB_FIELD(uint64_t, ffmask)
    LFS_SB_FIELD(uint64_t, fbmask)
    LFS_SB_FIELD(uint32_t, blktodb)
    LFS_SB_FIELD(uint32_t, sushift)
    LFS_SB_FIELD(int32_t, maxsymlinklen)
    LFS_SB_FIELD(uint32_t, nclean)
    LFS_SB_FIELD(uint16_t, pflags)
    LFS_SB_FIELD(int32_t, dmeta)
    LFS_SB_FIELD(uint32_t, minfreeseg)
    LFS_SB_FIELD(uint32_t, sumsize)
    LFS_SB_FIELD(uint64_t, serial)
    LFS_SB_FIELD(uint32_t, ibsize)
    LFS_SB_FIELD(int64_t, s0addr)
    LFS_SB_FIELD(uint64_t, tstamp)
    LFS_SB_FIELD(uint32_t, inodefmt)
    LFS_SB_FIELD(uint32_t, interleave)
    LFS_SB_FIELD(uint32_t, ident)
    LFS_SB_FIELD(uint32_t, fsbtodb)
    LFS_SB_FIELD(uint32_t, resvseg)
    LFS_SB_FIELD(uint32_t, cksum)

    int64_t sboffs(unsigned i) const { return is64 ? u64.dlfs_sboffs[i] : u32.dlfs_sboffs[i]; }
    char* fsmnt() { return is64 ? u64.dlfs_fsmnt : u32.dlfs_fsmnt; }

    bool v1() const { return version() < 2; }
    unsigned dinode_size() const { return is64 ? sizeof(lfs64_dinode) : sizeof(lfs32_dinode); }
    unsigned ifile_entry_size() const
    {
        return is64 ? sizeof(ifile64) : v1() ? sizeof(ifile_v1) : sizeof(ifile32);
    }
    unsigned usage_entry_size() const { return v1() ? sizeof(segusage_v1) : sizeof(segusage); }
    unsigned dirheader_size() const { return is64 ? sizeof(lfs_dirheader64) : sizeof(lfs_dirheader32); }

    // Fragments, sectors and bytes.
    daddr_t fsb_to_db(int64_t address) const { return address << ulfs_bptrtodb; }
    int64_t lbn_of(off_t offset) const { return offset >> bshift(); }
    off_t lbn_to_byte(int64_t lbn) const { return off_t(lbn) << bshift(); }
    uint64_t block_offset(off_t offset) const { return uint64_t(offset) & bmask(); }
    off_t frag_roundup(off_t bytes) const { return (bytes + off_t(ffmask())) & ~off_t(ffmask()); }
    int64_t bytes_to_frags(off_t bytes) const { return frag_roundup(bytes) >> ffshift(); }
    uint64_t inode_count() const; // of the inode map, from the index file's size
};

#undef LFS_SB_FIELD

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
    union {
        void* i_din;
        lfs32_dinode* i_din32;
        lfs64_dinode* i_din64;
    };

    template <typename Action>
    auto with_dinode(Action action) const
    {
        return i_lfs->is64 ? action(*i_din64) : action(*i_din32);
    }

    // A 32-bit pointer is unsigned, but for the unwritten mark.
    int64_t db(unsigned i) const { return i_lfs->is64 ? i_din64->di_db[i] : pointer32(i_din32->di_db[i]); }
    int64_t ib(unsigned i) const { return i_lfs->is64 ? i_din64->di_ib[i] : pointer32(i_din32->di_ib[i]); }
    static int64_t pointer32(uint32_t word) { return word == uint32_t(LFS_UNWRITTEN) ? LFS_UNWRITTEN : word; }

    uint64_t blocks() const
    {
        return with_dinode([](const auto& di) -> uint64_t { return di.di_blocks; });
    }
    // A link shorter than this keeps its text where the block pointers would be.
    bool is_short_link() const
    {
        const int max = i_lfs->ulfs_maxsymlinklen;
        return S_ISLNK(i_mode) && (int64_t(i_size) < max || (max <= 0 && blocks() == 0));
    }
    const char* link_text() const
    {
        return i_lfs->is64 ? reinterpret_cast<const char*>(i_din64->di_db)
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

// Indirect blocks that lead to a logical block, as the block map walks them.
struct ulfs_indir {
    int64_t in_lbn;
    int in_off;
    int in_exists;
};

// Checksums of the format: exclusive or of 16-bit little-endian words.
uint32_t lfs_cksum_part(const void* data, size_t length, uint32_t sum);
inline uint32_t lfs_cksum(const void* data, size_t length) { return lfs_cksum_part(data, length, 0); }
uint32_t lfs_sb_cksum(const lfs* fs);

// The superblock checks of a mount: 0 or EINVAL. `device_sectors` bounds the segments.
[[nodiscard]] int lfs_check_superblock(const lfs* fs, uint64_t device_sectors);
// Mount's choice between the two copies: true to take the second.
bool lfs_prefer_second(const void* first, const void* second);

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
// The inode with that number in an inode block, or null.
const void* lfs_ifind(const lfs* fs, ino_t ino, const void* block, size_t length);

// The block map.
[[nodiscard]] int ulfs_getlbns(const lfs* fs, int64_t bn, ulfs_indir* chain, int* count);
[[nodiscard]] int ulfs_bmaparray(vnode* vp, int64_t bn, daddr_t* bnp, ulfs_indir* chain, int* count,
                                 int* runp);

// Directory entries, checked and converted. 0 when the entry at `offset` of a directory block is sound.
struct ulfs_entry {
    ino_t ino;
    uint16_t reclen;
    uint8_t type;
    uint8_t namlen;
    const char* name;
};
[[nodiscard]] bool ulfs_read_entry(const lfs* fs, const char* block, int offset, ulfs_entry* entry);
void ulfs_mangled(const ulfs_inode* dp, int offset, const char* why);

// Reading through the buffer cache: directories and long links.
[[nodiscard]] int lfs_bufrd(vnode* vp, uio* io, int ioflag);

// Vnodes.
[[nodiscard]] int lfs_vget(mount* mp, ino_t ino, int lock_type, vnode** vpp);
[[nodiscard]] int lfs_loadvnode(mount* mp, vnode* vp, const void* key, size_t key_length,
                                const void** new_key);
[[nodiscard]] int lfs_newvnode(mount* mp, vnode* dvp, vnode* vp, vattr* vap, kauth_cred* cred, void* extra,
                               size_t* key_length, const void** new_key);
[[nodiscard]] int lfs_fhtovp(mount* mp, fid* fhp, int lock_type, vnode** vpp);
[[nodiscard]] int lfs_vptofh(vnode* vp, fid* fhp, size_t* fh_size);
void lfs_deinit_vnode(vnode* vp);
void lfs_inode_init();
void lfs_inode_done();

extern vnodeop_p lfs_vnodeop_p, lfs_specop_p, lfs_fifoop_p;
extern const genfsops lfs_genfsops;
extern const opv_desc* const lfs_vnodeopv_descs[];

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
int ulfs_getattr(vop_getattr_args* ap);
int ulfs_bmap(vop_bmap_args* ap);
int lfs_read(vop_read_args* ap);
int lfs_strategy(vop_strategy_args* ap);
int lfs_close(vop_close_args* ap);
int lfs_inactive(vop_inactive_args* ap);
int lfs_reclaim(vop_reclaim_args* ap);
