// The log-structured file system as programs see it: its mount record, its file handle, and its on-disk
// records, which a cleaner reads from the raw device.
//
// Every multi-byte field is little-endian, as the machine is. A 64-bit file system's directory entries start
// on 4-byte boundaries, so their 8-byte inode number is read with memcpy, never through a pointer.
#pragma once

#include "abi/fcntl.h"
#include "abi/types.h"

inline constexpr char MOUNT_LFS[] = "lfs";
inline constexpr int VFS_LFS = 5; // below the sysctl node "vfs"

struct lfs_args {
    const char* fspec; // the block device; may be null in an update
};
static_assert(sizeof(void*) != 4 || sizeof(lfs_args) == 4); // host tools see it with wider pointers

inline constexpr uint32_t LFS_MAGIC = 0x00070162;
inline constexpr uint32_t LFS64_MAGIC = 0xE69DF8FE;
inline constexpr uint32_t LFS_VERSION = 2;
inline constexpr uint32_t LFS_MINBLOCKSIZE = 512;
inline constexpr uint32_t LFS_MAXBLOCKSIZE = 65536;
inline constexpr uint32_t LFS_LABELPAD = 8192; // the label area, and the room of each superblock copy
inline constexpr uint32_t LFS_SBPAD = 8192;
inline constexpr uint32_t LFS_SBSIZE = 512;
inline constexpr unsigned LFS_MAXNUMSB = 10;
inline constexpr uint32_t LFS_IFILE_INUM = 1;
inline constexpr uint32_t LFS_ROOT_INUM = 2;
inline constexpr uint32_t LFS_V1_SUMMARY_SIZE = 512;
inline constexpr uint32_t LFS_DIRBLKSIZ = 512;
inline constexpr uint16_t PF_CLEAN = 0x0001;
inline constexpr uint32_t LFS_NDADDR = 12, LFS_NIADDR = 3;
inline constexpr int64_t LFS_UNWRITTEN = -2;
inline constexpr uint32_t PSUM_MAGIC = 0x00061561;

// The superblock of a 32-bit file system.
struct dlfs {
    uint32_t dlfs_magic, dlfs_version, dlfs_size, dlfs_ssize, dlfs_dsize, dlfs_bsize, dlfs_fsize, dlfs_frag;
    uint32_t dlfs_freehd;
    int32_t dlfs_bfree;
    uint32_t dlfs_nfiles;
    int32_t dlfs_avail, dlfs_uinodes, dlfs_idaddr;
    uint32_t dlfs_ifile;
    int32_t dlfs_lastseg, dlfs_nextseg, dlfs_curseg, dlfs_offset, dlfs_lastpseg;
    uint32_t dlfs_inopf, dlfs_minfree;
    uint64_t dlfs_maxfilesize;
    uint32_t dlfs_fsbpseg, dlfs_inopb, dlfs_ifpb, dlfs_sepb, dlfs_nindir, dlfs_nseg, dlfs_nspf, dlfs_cleansz;
    uint32_t dlfs_segtabsz, dlfs_segmask, dlfs_segshift, dlfs_bshift, dlfs_ffshift, dlfs_fbshift;
    uint64_t dlfs_bmask, dlfs_ffmask, dlfs_fbmask;
    uint32_t dlfs_blktodb, dlfs_sushift;
    int32_t dlfs_maxsymlinklen;
    int32_t dlfs_sboffs[LFS_MAXNUMSB];
    uint32_t dlfs_nclean;
    char dlfs_fsmnt[90]; // NUL-padded, but not terminated when full
    uint16_t dlfs_pflags;
    int32_t dlfs_dmeta;
    uint32_t dlfs_minfreeseg, dlfs_sumsize;
    uint64_t dlfs_serial;
    uint32_t dlfs_ibsize;
    int32_t dlfs_s0addr;
    uint64_t dlfs_tstamp;
    uint32_t dlfs_inodefmt, dlfs_interleave, dlfs_ident, dlfs_fsbtodb, dlfs_resvseg;
    int8_t dlfs_pad[128];
    uint32_t dlfs_cksum;
};
static_assert(sizeof(dlfs) == 512);
static_assert(offsetof(dlfs, dlfs_maxfilesize) == 88 && offsetof(dlfs, dlfs_bmask) == 152);
static_assert(offsetof(dlfs, dlfs_sboffs) == 188 && offsetof(dlfs, dlfs_fsmnt) == 232);
static_assert(offsetof(dlfs, dlfs_pflags) == 322 && offsetof(dlfs, dlfs_serial) == 336);
static_assert(offsetof(dlfs, dlfs_s0addr) == 348 && offsetof(dlfs, dlfs_resvseg) == 376);
static_assert(offsetof(dlfs, dlfs_cksum) == 508);

// The superblock of a 64-bit file system.
struct dlfs64 {
    uint32_t dlfs_magic, dlfs_version;
    uint64_t dlfs_size, dlfs_dsize;
    uint32_t dlfs_ssize, dlfs_bsize, dlfs_fsize, dlfs_frag;
    uint64_t dlfs_freehd, dlfs_nfiles;
    int64_t dlfs_bfree, dlfs_avail, dlfs_idaddr;
    int32_t dlfs_uinodes;
    uint32_t dlfs_unused_0;
    int64_t dlfs_lastseg, dlfs_nextseg, dlfs_curseg, dlfs_offset, dlfs_lastpseg;
    uint32_t dlfs_inopf, dlfs_minfree;
    uint64_t dlfs_maxfilesize;
    uint32_t dlfs_fsbpseg, dlfs_inopb, dlfs_ifpb, dlfs_sepb, dlfs_nindir, dlfs_nseg, dlfs_nspf, dlfs_cleansz;
    uint32_t dlfs_segtabsz, dlfs_bshift, dlfs_ffshift, dlfs_fbshift;
    uint64_t dlfs_bmask, dlfs_ffmask, dlfs_fbmask;
    uint32_t dlfs_blktodb, dlfs_sushift;
    int64_t dlfs_sboffs[LFS_MAXNUMSB];
    int32_t dlfs_maxsymlinklen;
    uint32_t dlfs_nclean;
    char dlfs_fsmnt[90];
    uint16_t dlfs_pflags;
    int32_t dlfs_dmeta;
    uint32_t dlfs_minfreeseg, dlfs_sumsize, dlfs_ibsize, dlfs_inodefmt;
    uint64_t dlfs_serial;
    int64_t dlfs_s0addr;
    uint64_t dlfs_tstamp;
    uint32_t dlfs_interleave, dlfs_ident, dlfs_fsbtodb, dlfs_resvseg;
    int8_t dlfs_pad[44];
    uint32_t dlfs_cksum;
};
static_assert(sizeof(dlfs64) == 512);
static_assert(offsetof(dlfs64, dlfs_ssize) == 24 && offsetof(dlfs64, dlfs_freehd) == 40);
static_assert(offsetof(dlfs64, dlfs_uinodes) == 80 && offsetof(dlfs64, dlfs_inopf) == 128);
static_assert(offsetof(dlfs64, dlfs_bmask) == 192 && offsetof(dlfs64, dlfs_sboffs) == 224);
static_assert(offsetof(dlfs64, dlfs_maxsymlinklen) == 304 && offsetof(dlfs64, dlfs_fsmnt) == 312);
static_assert(offsetof(dlfs64, dlfs_pflags) == 402 && offsetof(dlfs64, dlfs_serial) == 424);
static_assert(offsetof(dlfs64, dlfs_s0addr) == 432 && offsetof(dlfs64, dlfs_resvseg) == 460);
static_assert(offsetof(dlfs64, dlfs_cksum) == 508);

// The on-disk inodes.
struct lfs32_dinode {
    uint16_t di_mode;
    int16_t di_nlink;
    uint32_t di_inumber;
    uint64_t di_size;
    int32_t di_atime, di_atimensec, di_mtime, di_mtimensec, di_ctime, di_ctimensec;
    uint32_t di_db[LFS_NDADDR], di_ib[LFS_NIADDR];
    uint32_t di_flags, di_blocks;
    int32_t di_gen;
    uint32_t di_uid, di_gid;
    uint64_t di_modrev;
};
static_assert(sizeof(lfs32_dinode) == 128 && offsetof(lfs32_dinode, di_db) == 40);

struct lfs64_dinode {
    uint16_t di_mode;
    int16_t di_nlink;
    uint32_t di_uid, di_gid, di_reserved0;
    uint64_t di_size, di_blocks;
    int64_t di_atime, di_mtime, di_ctime, di_birthtime;
    int32_t di_mtimensec, di_atimensec, di_ctimensec, di_birthnsec;
    int32_t di_gen;
    uint32_t di_reserved1, di_flags;
    uint32_t di_reserved2[5];
    int64_t di_db[LFS_NDADDR], di_ib[LFS_NIADDR];
    uint64_t di_modrev, di_inumber, di_reserved3;
};
static_assert(sizeof(lfs64_dinode) == 256 && offsetof(lfs64_dinode, di_db) == 112);
static_assert(offsetof(lfs64_dinode, di_gen) == 80 && offsetof(lfs64_dinode, di_inumber) == 240);

// Directory entry headers; the name follows.
struct lfs_dirent32 {
    uint32_t d_ino;
    uint16_t d_reclen;
    uint8_t d_type, d_namlen;
};
static_assert(sizeof(lfs_dirent32) == 8);

struct lfs_dirent64 {
    uint8_t d_ino[8]; // entries are only 4-aligned
    uint16_t d_reclen;
    uint8_t d_type, d_namlen;
};
static_assert(sizeof(lfs_dirent64) == 12);

// Partial-segment summaries and their file records.
struct psum_v1 {
    uint32_t ps_sumcksum, ps_datacksum, ps_magic;
    int32_t ps_next;
    uint32_t ps_create;
    uint16_t ps_nfilerecs, ps_ninodes, ps_flags, ps_pad;
};
static_assert(sizeof(psum_v1) == 28);

struct psum32 {
    uint32_t ps_sumcksum, ps_datacksum, ps_magic;
    int32_t ps_next;
    uint32_t ps_ident;
    uint16_t ps_nfilerecs, ps_ninodes, ps_flags, ps_pad;
    uint32_t ps_reclaimino;
    uint64_t ps_serial, ps_create;
};
static_assert(sizeof(psum32) == 48);

struct psum64 {
    uint32_t ps_sumcksum, ps_datacksum, ps_magic, ps_ident;
    int64_t ps_next;
    uint16_t ps_nfilerecs, ps_ninodes, ps_flags, ps_pad;
    uint64_t ps_reclaimino, ps_serial, ps_create;
};
static_assert(sizeof(psum64) == 56);

inline constexpr uint16_t PS_DIROP = 0x01, PS_CONT = 0x02, PS_CLEANER = 0x04, PS_RECLAIM = 0x10;

struct filerec32 {
    uint32_t fr_nblocks, fr_version, fr_ino, fr_lastlen;
};
static_assert(sizeof(filerec32) == 16);

struct filerec64 {
    uint32_t fr_nblocks, fr_version;
    uint64_t fr_ino;
    uint32_t fr_lastlen, fr_pad;
};
static_assert(sizeof(filerec64) == 24);

// Entries of the index file.
struct ifile_v1 {
    uint32_t if_version;
    int32_t if_daddr;
    uint32_t if_nextfree;
};
static_assert(sizeof(ifile_v1) == 12);

struct ifile32 {
    uint32_t if_version;
    int32_t if_daddr;
    uint32_t if_nextfree, if_atime_sec, if_atime_nsec;
};
static_assert(sizeof(ifile32) == 20);

struct ifile64 {
    uint32_t if_version, if_atime_nsec;
    uint64_t if_atime_sec;
    int64_t if_daddr;
    uint64_t if_nextfree;
};
static_assert(sizeof(ifile64) == 32);

// An entry of any of the three forms; which one, the file system's kind says.
union IFILE {
    ifile64 u_64;
    ifile32 u_32;
    ifile_v1 u_v1;
};
static_assert(sizeof(IFILE) == sizeof(ifile64));

inline constexpr uint32_t LFS32_ORPHAN_NEXTFREE = 0xFFFFFFFF;
inline constexpr uint64_t LFS64_ORPHAN_NEXTFREE = ~uint64_t{0};

// A segment-usage entry. Version 1 keeps its time of last write in seg_modtime32.
struct seguse_v1 {
    uint32_t seg_livebytes, seg_modtime32;
    uint16_t seg_nsums, seg_ninoblks;
    uint32_t seg_flags;
};
static_assert(sizeof(seguse_v1) == 16);

struct seguse {
    uint32_t seg_livebytes, seg_modtime32;
    uint16_t seg_nsums, seg_ninoblks;
    uint32_t seg_flags;
    uint64_t seg_modtime;
};
static_assert(sizeof(seguse) == 24);

inline constexpr uint32_t SEG_ACTIVE = 0x01, SEG_DIRTY = 0x02, SEG_SUPERBLOCK = 0x04, SEG_EMPTY = 0x10,
                          SEG_INVAL = 0x20;

// The cleaner information heads the index file. Bytes from the end of these fields on belong to the
// cleaner, so the 64-bit form is written field by field and not as the whole (padded) structure.
struct cleanerinfo32 {
    uint32_t ci_clean, ci_dirty;
    int32_t ci_bfree, ci_avail;
    uint32_t ci_freehead, ci_freetail, ci_flags;
};
static_assert(sizeof(cleanerinfo32) == 28);

struct cleanerinfo64 {
    uint32_t ci_clean, ci_dirty;
    int64_t ci_bfree, ci_avail;
    uint64_t ci_freehead, ci_freetail;
    uint32_t ci_flags;
};
static_assert(sizeof(cleanerinfo64) == 48);
static_assert(offsetof(cleanerinfo64, ci_flags) == 40);
inline constexpr size_t CLEANERINFO64_SIZE = offsetof(cleanerinfo64, ci_flags) + sizeof(uint32_t);

inline constexpr uint32_t CI_MUSTCLEAN = 0x1;

// A file handle.
struct lfs_fid {
    uint16_t lf_len, lf_pad;
    uint32_t lf_ino;
    int32_t lf_gen;
    uint32_t lf_ident;
};
static_assert(sizeof(lfs_fid) == 16);

// What a cleaner and the kernel say of one block: the cleaner names where it found the block, the kernel
// where it is now. Block number -1 stands for the inode itself, other negative numbers for indirect blocks.
// bk_data is the cleaner's copy of the block (or of the on-disk inode).
struct blkinfo {
    uint64_t bk_ino;
    int64_t bk_lbn, bk_daddr;
    uint64_t bk_segcreate;
    int32_t bk_version, bk_size;
    void* bk_data;
    uint32_t bk_pad;
};
static_assert(sizeof(void*) != 4 || sizeof(blkinfo) == 48);

// The form the system calls take.
struct blkinfo_sc {
    uint32_t bk_ino;
    int32_t bk_lbn, bk_daddr;
    uint32_t bk_segcreate;
    int32_t bk_version;
    void* bk_data;
    int32_t bk_size;
};
static_assert(sizeof(void*) != 4 || sizeof(blkinfo_sc) == 28);

// The older file-control form.
struct blkinfo_old {
    uint32_t bk_ino;
    int32_t bk_lbn, bk_daddr;
    uint32_t bk_pad;
    uint64_t bk_segcreate;
    int32_t bk_version;
    void* bk_data;
    int32_t bk_size;
    uint32_t bk_pad2;
};
static_assert(sizeof(void*) != 4 || sizeof(blkinfo_old) == 40);

// The most records of one rewrite (and of a file-control query), and of one block-map system call.
inline constexpr int LFS_MARKV_MAXBLKCNT = 65536;
inline constexpr int LFS_BMAPV_MAXBLKCNT = 89478485;

// The rewrite and query of the file-control commands: the records and their count.
struct lfs_markv_args {
    void* blkiov;
    int32_t blkcnt;
};
static_assert(sizeof(void*) != 4 || sizeof(lfs_markv_args) == 8);

// File-control commands, on an open root directory or index file.
constexpr unsigned lfs_fcntl_command(unsigned direction, unsigned length, unsigned number)
{
    return F_FSCTL | direction | length << F_PARAM_SHIFT | 0xCC00 | number;
}
inline constexpr unsigned F_FSINOUT = F_FSIN | F_FSOUT;
inline constexpr unsigned LFCNWAITALL_OLD = lfs_fcntl_command(F_FSIN, 8, 0x00);
inline constexpr unsigned LFCNWAITALL_OLD_OUT = lfs_fcntl_command(F_FSOUT, 8, 0x00);
inline constexpr unsigned LFCNWAIT_OLD = lfs_fcntl_command(F_FSIN, 8, 0x01);
inline constexpr unsigned LFCNWAIT_OLD_OUT = lfs_fcntl_command(F_FSOUT, 8, 0x01);
inline constexpr unsigned LFCNBMAP_OLD = lfs_fcntl_command(F_FSINOUT, 8, 0x02);
inline constexpr unsigned LFCNMARK_OLD = lfs_fcntl_command(F_FSINOUT, 8, 0x03);
inline constexpr unsigned LFCNRECLAIMSEGS = lfs_fcntl_command(F_FSVOID, 0, 0x04);
inline constexpr unsigned LFCNIFILEHANDLE_OLD = lfs_fcntl_command(F_FSOUT, 28, 0x05);
inline constexpr unsigned LFCNREWINDLOG = lfs_fcntl_command(F_FSIN, 4, 0x06);
inline constexpr unsigned LFCNINVALSEG = lfs_fcntl_command(F_FSIN, 4, 0x07);
inline constexpr unsigned LFCNRESIZEFS = lfs_fcntl_command(F_FSIN, 4, 0x08);
inline constexpr unsigned LFCNSTOPWRAP = lfs_fcntl_command(F_FSIN, 4, 0x09);
inline constexpr unsigned LFCNSTOPWRAP_WAIT = lfs_fcntl_command(F_FSVOID, 0, 0x09);
inline constexpr unsigned LFCNGOWRAP = lfs_fcntl_command(F_FSIN, 4, 0x0A);
inline constexpr unsigned LFCNGOWRAP_WAIT = lfs_fcntl_command(F_FSVOID, 0, 0x0A);
inline constexpr unsigned LFCNIFILEHANDLE_28 = lfs_fcntl_command(F_FSOUT, 28, 0x0B);
inline constexpr unsigned LFCNIFILEHANDLE = lfs_fcntl_command(F_FSOUT, 32, 0x0B);
inline constexpr unsigned LFCNPASS = lfs_fcntl_command(F_FSIN, 4, 0x0C);
inline constexpr unsigned LFCNWRAPSTATE = lfs_fcntl_command(F_FSOUT, 4, 0x0D);
inline constexpr unsigned LFCNWAITALL = lfs_fcntl_command(F_FSIN, 16, 0x0E);
inline constexpr unsigned LFCNWAIT = lfs_fcntl_command(F_FSIN, 16, 0x0F);
inline constexpr unsigned LFCNBMAP = lfs_fcntl_command(F_FSINOUT, 8, 0x10);
inline constexpr unsigned LFCNMARK = lfs_fcntl_command(F_FSINOUT, 8, 0x11);
static_assert(LFCNWAITALL_OLD == 0x9008CC00 && LFCNBMAP_OLD == 0xB008CC02 && LFCNRECLAIMSEGS == 0xC000CC04);
static_assert(LFCNIFILEHANDLE_OLD == 0xA01CCC05 && LFCNIFILEHANDLE == 0xA020CC0B &&
              LFCNWRAPSTATE == 0xA004CC0D);
static_assert(LFCNWAIT == 0x9010CC0F && LFCNMARK == 0xB008CC11 && LFCNSTOPWRAP_WAIT == 0xC000CC09);
