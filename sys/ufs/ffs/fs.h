// The superblock of the Fast File System, and the arithmetic of its geometry.
//
// The disk is divided into cylinder groups of fs_fpg fragments and fs_ipg inodes. A block is fs_frag
// fragments; only the last block of a file without indirect blocks may be shorter. Everything is stored in
// the processor's byte order and used as it lies. A mounted superblock has passed ffs_superblock_validate().
#pragma once

#include "arch/mips/param.h"
#include "ufs/ufs/dinode.h"

inline constexpr int32_t FS_UFS1_MAGIC = 0x00011954;
inline constexpr int32_t FS_UFS2_MAGIC = 0x19540119;
inline constexpr int32_t FS_UFS2EA_MAGIC = 0x19012038; // on the disk only: UFS2 with attribute areas

// Where a superblock may lie, in bytes.
inline constexpr int SBLOCK_FLOPPY = 0, SBLOCK_UFS1 = 8192, SBLOCK_UFS2 = 65536, SBLOCK_PIGGYBACK = 262144;
inline constexpr int SBLOCK_SIZE = 8192;

inline constexpr int FS_MIN_BSIZE = 4096, FS_MAX_BSIZE = 65536;
inline constexpr int FS_MAX_FRAG = 8;
inline constexpr int FS_MAX_SNAPSHOTS = 20;

// fs_flags
inline constexpr uint32_t FS_SOFTDEP = 0x002; // obsolete
inline constexpr uint32_t FS_POSIX1E_ACLS = 0x010;
inline constexpr uint32_t FS_JOURNALLED = 0x100; // a journal is running, or was at the crash
inline constexpr uint32_t FS_QUOTA2 = 0x200;
inline constexpr uint32_t FS_NFS4_ACLS = 0x800;
inline constexpr uint32_t FS_INTERNAL = 0x80000000; // never on the disk
inline constexpr uint32_t FS_KNOWN_FLAGS =
    FS_SOFTDEP | FS_POSIX1E_ACLS | FS_JOURNALLED | FS_QUOTA2 | FS_NFS4_ACLS | FS_INTERNAL;

// fs_old_flags: the fields from fs_maxbsize to fs_flags are valid.
inline constexpr uint8_t FS_FLAGS_UPDATED = 0x80;

// fs_clean
inline constexpr uint8_t FS_NOT_CLEAN = 0, FS_IS_CLEAN = 0x1, FS_WAS_CLEAN = 0x2;

// fs_optim
inline constexpr int32_t FS_OPTIMISE_TIME = 0, FS_OPTIMISE_SPACE = 1;

// fs_old_inodefmt: from this value on, owner and group have 32 bits.
inline constexpr int32_t FS_CURRENT_INODE_FORMAT = 2;

inline constexpr uint8_t FS_JOURNAL_VERSION = 1;
enum fs_journal_place : uint8_t { FS_JOURNAL_NOWHERE, FS_JOURNAL_AT_END, FS_JOURNAL_IN_FILE };
// fs_journal_flags: requests from the tools.
inline constexpr uint32_t FS_JOURNAL_CREATE = 0x1; // with fs_journallocs.count as the size in bytes
inline constexpr uint32_t FS_JOURNAL_REMOVE = 0x2;

struct fs_journal_extent {
    uint64_t start; // in sectors
    uint64_t count;
    uint64_t sector_size;
    uint64_t inode;
};

struct csum {
    int32_t cs_ndir = 0, cs_nbfree = 0, cs_nifree = 0, cs_nffree = 0;
};

struct csum_total {
    int64_t cs_ndir, cs_nbfree, cs_nifree, cs_nffree;
    int64_t cs_spare[4];
};

struct fs {
    int32_t fs_firstfield, fs_unused_1;
    int32_t fs_sblkno, fs_cblkno, fs_iblkno, fs_dblkno; // in a group: superblock copy, record, inodes, data
    int32_t fs_old_cgoffset, fs_old_cgmask;
    int32_t fs_old_time, fs_old_size, fs_old_dsize;
    uint32_t fs_ncg;
    int32_t fs_bsize, fs_fsize, fs_frag;
    int32_t fs_minfree; // percent kept for the superuser
    int32_t fs_old_rotdelay, fs_old_rps;
    int32_t fs_bmask, fs_fmask, fs_bshift, fs_fshift;
    int32_t fs_maxcontig;
    int32_t fs_maxbpg; // blocks of one file in a group, before it moves on
    int32_t fs_fragshift, fs_fsbtodb;
    int32_t fs_sbsize;
    int32_t fs_spare1[2];
    int32_t fs_nindir; // addresses in a block
    uint32_t fs_inopb; // inodes in a block
    int32_t fs_old_nspf;
    int32_t fs_optim;
    int32_t fs_old_npsect, fs_old_interleave, fs_old_trackskew;
    int32_t fs_id[2];
    int32_t fs_old_csaddr;
    int32_t fs_cssize, fs_cgsize; // bytes of the summary area, and of a group's record
    int32_t fs_spare2;
    int32_t fs_old_nsect, fs_old_spc, fs_old_ncyl, fs_old_cpg;
    uint32_t fs_ipg;
    int32_t fs_fpg;
    csum fs_old_cstotal;
    int8_t fs_fmod; // the superblock or the summary area must be written
    uint8_t fs_clean;
    int8_t fs_ronly;
    uint8_t fs_old_flags;
    char fs_fsmnt[468];
    char fs_volname[32];
    uint64_t fs_swuid;
    int32_t fs_pad;
    int32_t fs_cgrotor;

    // In memory only; arrays by group.
    void* fs_ocsp[28];
    uint8_t* fs_contigdirs; // directories created in a row
    csum* fs_csp;           // the summary area
    int32_t* fs_maxcluster; // the longest free cluster
    uint8_t* fs_active;     // while a snapshot is made: a bit for each group unchanged since it was copied

    int32_t fs_old_cpc;
    int32_t fs_maxbsize;
    uint8_t fs_journal_version;
    fs_journal_place fs_journal_location;
    uint8_t fs_journal_reserved[2];
    uint32_t fs_journal_flags;
    fs_journal_extent fs_journallocs;
    uint32_t fs_quota_magic;
    uint8_t fs_quota_flags; // a bit for each type
    uint8_t fs_quota_reserved[3];
    uint64_t fs_quotafile[2];
    int64_t fs_sparecon64[9];
    int64_t fs_sblockloc;
    csum_total fs_cstotal;
    int64_t fs_time;
    int64_t fs_size, fs_dsize, fs_csaddr; // in fragments
    int64_t fs_pendingblocks;
    uint32_t fs_pendinginodes;
    uint32_t fs_snapinum[FS_MAX_SNAPSHOTS]; // dense; 0 ends the list
    uint32_t fs_avgfilesize, fs_avgfpdir;
    int32_t fs_save_cgsize;
    int32_t fs_sparecon32[26];
    uint32_t fs_flags;
    int32_t fs_contigsumsize; // the longest cluster that is counted; 0: none are
    int32_t fs_maxsymlinklen; // links below this length lie in the inode; 0: the old directory format too
    int32_t fs_old_inodefmt;
    uint64_t fs_maxfilesize;
    int64_t fs_qbmask, fs_qfmask;
    int32_t fs_state;
    int32_t fs_old_postblformat, fs_old_nrpos;
    int32_t fs_spare5[2];
    int32_t fs_magic;

    bool is_ufs2() const { return fs_magic != FS_UFS1_MAGIC; }
    bool has_old_layout() const { return !is_ufs2() && !(fs_old_flags & FS_FLAGS_UPDATED); }
    bool has_old_ids() const { return !is_ufs2() && fs_old_inodefmt < FS_CURRENT_INODE_FORMAT; }
    size_t inode_size() const { return is_ufs2() ? sizeof(ufs2_dinode) : sizeof(ufs1_dinode); }
    size_t address_size() const { return is_ufs2() ? sizeof(int64_t) : sizeof(uint32_t); }
    uint32_t inode_count() const { return fs_ncg * fs_ipg; }
    // The last fs_minfree percent of the inodes, as of the blocks, are for the privileged.
    int64_t reserved_inodes() const { return int64_t(inode_count()) * fs_minfree / 100; }

    // Offsets in a file. The masks are derived: nothing vouches for fs_qbmask and fs_qfmask.
    daddr_t byte_to_lbn(off_t offset) const { return offset >> fs_bshift; }
    off_t lbn_to_byte(daddr_t lbn) const { return lbn << fs_bshift; }
    int byte_in_block(off_t offset) const { return uint32_t(offset) & ~fs_bmask; }
    int byte_in_frag(off_t offset) const { return uint32_t(offset) & ~fs_fmask; }
    off_t block_roundup(off_t size) const { return (size + ~fs_bmask) & fs_bmask; }
    off_t frag_roundup(off_t size) const { return (size + ~fs_fmask) & fs_fmask; }
    int bytes_to_frags(int bytes) const { return bytes >> fs_fshift; }

    // The bytes that a logical block has on the disk in a file of the given size.
    int lbn_size(daddr_t lbn, off_t size) const
    {
        if (lbn >= UFS_NDADDR)
            return fs_bsize;
        return frag_roundup(clamp<off_t>(size - (int(lbn) << fs_bshift), 0, fs_bsize));
    }

    // Disk addresses, in fragments.
    daddr_t frag_to_sector(daddr_t frag) const { return frag << (fs_fshift - DEV_BSHIFT); }
    daddr_t sector_to_frag(daddr_t sector) const { return sector >> (fs_fshift - DEV_BSHIFT); }
    daddr_t frags_to_blocks(daddr_t frags) const { return frags >> fs_fragshift; }
    daddr_t blocks_to_frags(daddr_t blocks) const { return blocks << fs_fragshift; }
    int frag_in_block(daddr_t frag) const { return uint32_t(frag) & (fs_frag - 1); }
    daddr_t block_base(daddr_t frag) const { return frag & -fs_frag; }
    bool holds(daddr_t frag) const { return frag > 0 && frag < fs_size; }
    // A run of fragments that starts there and stays within its block and the file system.
    bool holds(daddr_t frag, int frags) const
    {
        return holds(frag) && frag_in_block(frag) + frags <= fs_frag && frag + frags <= fs_size;
    }

    uint32_t frag_group(daddr_t frag) const
    {
        return likely(frag >> 32 == 0) ? uint32_t(frag) / fs_fpg : uint32_t(frag / fs_fpg);
    }
    daddr_t group_base(uint32_t group) const { return uint64_t{group} * uint32_t(fs_fpg); }
    int frag_in_group(daddr_t frag) const { return frag - group_base(frag_group(frag)); }
    daddr_t group_start(uint32_t group) const
    {
        return group_base(group) + (is_ufs2() ? 0 : fs_old_cgoffset * (group & ~fs_old_cgmask));
    }
    daddr_t group_record(uint32_t group) const { return group_start(group) + fs_cblkno; }

    // Inode numbers fit 32 bits.
    uint32_t ino_group(uint32_t ino) const { return ino / fs_ipg; }
    size_t ino_offset(uint32_t ino) const { return (ino & (fs_inopb - 1)) * inode_size(); } // in its block
    daddr_t ino_block(uint32_t ino) const
    {
        return group_start(ino_group(ino)) + fs_iblkno + (ino % fs_ipg / fs_inopb << fs_fragshift);
    }
};
static_assert(sizeof(fs) == 1376 && offsetof(fs, fs_maxbsize) == 860 && offsetof(fs, fs_sblockloc) == 1000);
