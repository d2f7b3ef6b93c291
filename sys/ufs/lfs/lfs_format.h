// The log-structured file system's superblock in memory, and what can be computed from it alone: the
// checksums, the checks of a superblock from the disk, the numbering of indirect blocks and the search of
// an inode block.
//
// The superblock in memory is the master copy of the one on disk, in whichever of its two layouts the file
// system uses; the accessors below read and change it in that layout.
#pragma once

#include "abi/lfs.h"
#include "kern/sync/condvar.h"
#include "kern/sync/rwlock.h"
#include "lib/list.h"

struct lwp;
struct pool_cache;
struct ulfs_inode;
list_link<ulfs_inode>& lfs_pchain_link(ulfs_inode* ip);
list_link<ulfs_inode>& lfs_dchain_link(ulfs_inode* ip);
struct segstate;
struct resblk;
struct lfs_retry;
struct segdelta;
struct vnode;

inline constexpr unsigned LFS_RESHASH_WIDTH = 17; // chains of lfs::lfs_resvhash

// lfs::runflags
inline constexpr uint8_t LFS_NOTYET = 0x1;  // mount not finished: only the mounting process loads vnodes
inline constexpr uint8_t LFS_IFDIRTY = 0x2; // the index file must be written
inline constexpr uint8_t LFS_UNDIROP = 0x8;

// One field of the superblock, in the file system's own layout.
#define LFS_SB_FIELD(type, name)                                                                             \
    type name() const                                                                                        \
    {                                                                                                        \
        return lfs_is64 ? type(lfs_dlfs_u.u_64.dlfs_##name) : type(lfs_dlfs_u.u_32.dlfs_##name);             \
    }                                                                                                        \
    void set_##name(type value)                                                                              \
    {                                                                                                        \
        if (lfs_is64)                                                                                        \
            lfs_dlfs_u.u_64.dlfs_##name = value;                                                             \
        else                                                                                                 \
            lfs_dlfs_u.u_32.dlfs_##name = value;                                                             \
    }

struct lfs {
    union {
        dlfs u_32;
        dlfs64 u_64;
    } lfs_dlfs_u; // the superblock; this copy is the master, which the superblock writer writes back
    bool lfs_is64;
    bool lfs_dobyteswap;   // always false: a copy in the other byte order is refused at mount
    bool lfs_hasolddirfmt; // entries carry no type byte
    bool lfs_readonly;
    uint8_t lfs_runflags; // guarded by lfs_lock
    pid_t lfs_rollfwdpid; // may load vnodes while LFS_NOTYET is set
    vnode* lfs_ifilevp;   // referenced for the whole mount
    vnode* lfs_devvnode;
    dev_t lfs_devno;
    uint32_t iocount; // segment writes in flight
    uint16_t lfs_sbtoggle;
    uint32_t lfs_nactivesegs;
    rwlock lfs_fraglk, lfs_ifilelk;
    uint32_t* lfs_segflags[2]; // per superblock copy, dlfs_nseg each
    uint32_t* lfs_inobitmap;   // a set bit is a free inode number
    size_t inobitmap_words;
    int lost_write; // the first error of a write that failed since the last complete checkpoint

    // The segment writer's state, guarded by lfs_lock. Sleeps are on the addresses of these fields.
    uint32_t lfs_seglockcnt; // nesting depth of the segment lock, 0 when free
    pid_t lfs_seglockpid;
    lwp* lfs_seglocklid;
    segstate* lfs_segstate;  // the lock holder's segment record
    uint32_t write_failures; // cluster and superblock writes that failed, ever
    uint32_t lfs_writercnt, lfs_diropcnt, lfs_diropwaiters, lfs_fsdirvcnt;
    uint32_t lfs_nadirops; // vnodes inside an open directory operation
    uint32_t lfs_writeifile;
    int8_t lfs_sbmod;        // the superblock's counts changed: an inode was allocated or freed
    int64_t lfs_sbwriteaddr; // superblock write in flight, 0 for none
    int64_t lfs_firstseg;    // dlfs_curseg when the lock was taken
    vnode* lfs_flushingvp;
    vnode* lfs_unlockingvp;
    int64_t lfs_resvavail, lfs_regavail; // fragments reserved by writers and by registered blocks
    // Fragments charged to files (lfs_effnblks) but not yet counted in their inodes' di_blocks: the blocks
    // are not in the log, so the free count on the disk still has them. lfs_lock.
    int64_t lfs_unlogged;
    segdelta* lfs_segdeltas; // usage corrections of files freed inside directory operations
    list<ulfs_inode, lfs_pchain_link> lfs_pagingchain; // files whose pages the page daemon wants; lfs_lock
    list<ulfs_inode, lfs_dchain_link> lfs_diropchain;  // files marked VU_DIROP; lfs_lock
    uint64_t lfs_reclaimino;
    int lfs_pdaemonflush, lfs_dirtypages;
    int lfs_wrapstopped, lfs_wrappass, lfs_wrapstate;
    lwp* lfs_stopwraplwp;   // holds the log-wrap stop
    condvar lfs_stopwrapcv; // the queue for the stop waits here
    // On the list of stopped logs while lfs_stopwraplwp is set.
    list_link<lfs> lfs_stoplink;
    int lfs_nsleepers;   // file-control callers inside the mount
    condvar lfs_sleepcv; // unmount waits here for lfs_nsleepers to fall to 0
    int lfs_availchan;   // waits for log space sleep here
    int unmounting;
    int64_t lfs_cleanranges[64]; // where the cleaner's partial segments of this lock period begin
    int lfs_ncleanranges;
    lfs_retry* failed;     // partial-segment writes that failed, to be written again; lfs_lock
    condvar lfs_nextsegcv; // the cleaner waits here for work
    condvar lfs_diropcv;   // directory operations held off by writers wait here
    resblk* lfs_resvmem;
    resblk* lfs_resvhash[LFS_RESHASH_WIDTH]; // chains of the reserved entries handed out; lfs_lock
    pool_cache *lfs_clusterpool, *lfs_segmentpool, *lfs_blkptrpool; // made with the reserved memory
    lwp* lfs_cleanerlwp;            // the first to ask where blocks are; lfs_lock
    const blkinfo* lfs_cleanerhint; // its record of the inode whose vnode it is loading, or null

    uint32_t lfs_devblksize, lfs_devblkshift; // the device's sector and its shift

    // Quota records of the second form are never kept on this system: these stay clear.
    bool lfs_q2enabled;
    uint32_t lfs_q2magic;
    uint8_t lfs_q2flags;
    uint64_t lfs_q2inodes[2];

    // What the UFS layer would keep in its mount record.
    uint32_t lfs_ulfs_flags; // none are used
    int lfs_ulfs_dirblksiz;  // LFS_DIRBLKSIZ
    uint32_t lfs_ulfs_nindir, lfs_ulfs_lognindir, lfs_ulfs_bptrtodb, lfs_ulfs_seqinc;
    int lfs_ulfs_maxsymlinklen;
    uint64_t lfs_ulfs_maxfilesize;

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

    int64_t sboffs(unsigned i) const
    {
        return lfs_is64 ? lfs_dlfs_u.u_64.dlfs_sboffs[i] : lfs_dlfs_u.u_32.dlfs_sboffs[i];
    }
    char* fsmnt() { return lfs_is64 ? lfs_dlfs_u.u_64.dlfs_fsmnt : lfs_dlfs_u.u_32.dlfs_fsmnt; }

    bool v1() const { return version() < 2; }
    unsigned dinode_size() const { return lfs_is64 ? sizeof(lfs64_dinode) : sizeof(lfs32_dinode); }
    unsigned ifile_entry_size() const
    {
        return lfs_is64 ? sizeof(ifile64) : v1() ? sizeof(ifile_v1) : sizeof(ifile32);
    }
    unsigned usage_entry_size() const { return v1() ? sizeof(seguse_v1) : sizeof(seguse); }
    unsigned dirheader_size() const { return lfs_is64 ? sizeof(lfs_dirent64) : sizeof(lfs_dirent32); }

    // Fragments, sectors and bytes.
    daddr_t fsb_to_db(int64_t address) const { return address << lfs_ulfs_bptrtodb; }
    int64_t lbn_of(off_t offset) const { return offset >> bshift(); }
    off_t lbn_to_byte(int64_t lbn) const { return off_t(lbn) << bshift(); }
    uint64_t block_offset(off_t offset) const { return uint64_t(offset) & bmask(); }
    off_t frag_roundup(off_t bytes) const { return (bytes + off_t(ffmask())) & ~off_t(ffmask()); }
    int64_t bytes_to_frags(off_t bytes) const { return frag_roundup(bytes) >> ffshift(); }
    uint64_t inode_count() const; // of the inode map, from the index file's size
};

#undef LFS_SB_FIELD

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

// The chain of indirect blocks to logical block `bn`: at most four entries. EFBIG past the triple level.
[[nodiscard]] int ulfs_getlbns(const lfs* fs, int64_t bn, ulfs_indir* chain, int* count);
// The inode with that number in an inode block (its last copy there), or null.
const void* lfs_ifind(const lfs* fs, ino_t ino, const void* block, size_t length);

// A partial segment's summary being filled, in the file system's layout. A file's blocks are listed
// between lfs_summary_open_file and lfs_summary_close_file in the order they go to the disk; each call
// returns false, changing nothing, when the summary has no room left for what it would add.
struct lfs_summary {
    const lfs* fs;
    uint8_t* sum;          // dlfs_sumsize bytes
    uint32_t record;       // offset of the open file record, 0 for none
    uint32_t end;          // offset of the next record or block-list entry
    uint32_t left;         // bytes between the records and the inode-block addresses
    uint32_t inode_blocks; // addresses listed
};
// Clears the summary and starts it; `next_segment` is the address the log moves on to.
void lfs_summary_begin(lfs_summary* s, const lfs* fs, void* sum, int64_t next_segment);
// Opens a record only while there is room for it and one block.
[[nodiscard]] bool lfs_summary_open_file(lfs_summary* s, ino_t ino, uint32_t version);
// `length` is the block's bytes: dlfs_bsize, or less for the fragments of a file's last block.
[[nodiscard]] bool lfs_summary_add_block(lfs_summary* s, int64_t lbn, uint32_t length);
// Withdraws the record if it listed nothing, and then returns false.
bool lfs_summary_close_file(lfs_summary* s);
// Bytes of one block-number entry or inode-block address: 4, or 8 on the 64-bit format.
unsigned lfs_summary_entry_width(const lfs* fs);
// Lists `lbns` again from byte `from` of the open record, in that order, and sets its fr_lastlen.
void lfs_summary_rewrite(lfs_summary* s, uint32_t from, const int64_t* lbns, unsigned count,
                         uint32_t lastlen);
[[nodiscard]] bool lfs_summary_add_inode_block(lfs_summary* s, int64_t address);
void lfs_summary_count_inode(lfs_summary* s);
void lfs_summary_set_flags(lfs_summary* s, uint16_t set, uint16_t clear);
uint16_t lfs_summary_flags(const lfs_summary* s);
uint32_t lfs_summary_nfilerecs(const lfs_summary* s);
// The file and version of the open record; both 0 without one.
struct lfs_open_filerec {
    ino_t fr_ino;
    uint32_t fr_version;
};
lfs_open_filerec lfs_summary_open_record(const lfs_summary* s);
// The data checksum carried over one buffer of the partial segment: the first 4 bytes of each block.
uint32_t lfs_data_cksum_part(const lfs* fs, const void* data, size_t length, uint32_t sum);
// The fragments of the partial segment that a summary describes, the summary itself included; -1 when its
// counts do not fit in it.
int64_t lfs_summary_span(const lfs* fs, const void* sum);
// Gives the summary its serial (version 2), creation time, identifier and both checksums; last of all.
void lfs_summary_seal(const lfs* fs, void* sum, uint64_t serial, uint64_t create, uint32_t datacksum,
                      uint64_t reclaimino);

// Segments: where one begins, which holds an address, and where its first partial segment lies given
// its usage flags (past a superblock copy, and on version 2 past the label in segment 0).
int64_t lfs_segment_start(const lfs* fs, uint64_t segment);
uint64_t lfs_segment_of(const lfs* fs, int64_t address);
int64_t lfs_first_pseg(const lfs* fs, uint64_t segment, uint32_t usage_flags);

// The superblock as a copy of it goes to the disk: stamped with `now` (version 1 also in its old time
// word), stating `bfree` free fragments, checksummed, and padded with zeros to the copy's 8192 bytes at
// `copy`.
void lfs_super_image(lfs* fs, uint64_t now, int64_t bfree, void* copy);

// The writer's search for the segment after the next: from the segment after `start`, round the disk, the
// first whose usage flags lack SEG_DIRTY and SEG_INVAL; failing that, a second turn, from `start` itself,
// that accepts invalid segments (took_invalid: the caller then clears SEG_INVAL everywhere). `usage` returns
// a segment's usage flags and may repair the entry it reads. No clean segment at all gives -1.
using lfs_usage_flags_fn = uint32_t (*)(void* context, uint32_t segment);
struct lfs_segment_choice {
    int64_t segment;
    bool took_invalid;
};
lfs_segment_choice lfs_choose_segment(uint32_t nseg, uint32_t start, lfs_usage_flags_fn usage, void* context);

// How many of the next buffers of a partial segment, of these lengths in disk order, one device write
// takes: block-sized or smaller buffers are copied together into one cluster of at most LFS_CLUSTER_MAX
// bytes (owndata), a longer buffer goes alone with its own data.
inline constexpr uint32_t LFS_CLUSTER_MAX = 65536;
unsigned lfs_cluster_take(const lfs* fs, const uint32_t* lengths, unsigned count, bool* owndata);
