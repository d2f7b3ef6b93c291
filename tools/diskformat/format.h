// What lies on a Zorvik disk, as the host tools see it: the label, the Fast File System, its quota files
// and its journal.
//
// These records are deliberately written apart from the kernel's, so that checkimage is a witness and not
// an echo. Everything is little-endian, as the host must be.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace disk {

// The records are filled by copying raw bytes from the image, with no swapping anywhere, so a
// big-endian host would misread each multi-byte field.
static_assert(std::endian::native == std::endian::little);

// Rounds the quotient up: 10 bytes in units of 4 need 3. The unit must not be 0, and a value
// within unit - 1 of the 64-bit limit would wrap.
constexpr uint64_t divide_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit; }
constexpr uint64_t round_up(uint64_t value, uint64_t unit) { return divide_up(value, unit) * unit; }

// The shift binds looser than % and tighter than &, so this takes bit n % 8 of byte n / 8,
// counting from the lowest: bit 10 is bit 2 of byte 1.
inline bool test_bit(const uint8_t* map, uint64_t n) { return map[n / 8] >> n % 8 & 1; }
inline void set_bit(uint8_t* map, uint64_t n) { map[n / 8] |= 1 << n % 8; }

inline constexpr unsigned sector_size = 512;

// The label.

inline constexpr uint32_t label_magic = 0x82564557;
inline constexpr unsigned label_partitions = 8;

enum class partition_type : uint8_t { unused = 0, swap = 1, ffs = 7, lfs = 9, raid = 19 };

// The start and length count sectors of the size the label gives, not of the constant sector_size;
// volume multiplies both by the label's own field.
struct partition {
    uint32_t sectors, start, fragment_size;
    partition_type type;
    uint8_t fragments_per_block;
    uint16_t cylinders_per_group;
};

// Copied straight from the disk, so the order and width of the members are the format. The
// partition table begins at byte 148, and the final padding brings the size to 280.
struct label {
    uint32_t magic;
    uint16_t drive_type, subtype;
    char type_name[16], pack_name[16];
    uint32_t sector_size, sectors_per_track, tracks, cylinders, sectors_per_cylinder, sectors;
    uint8_t unused1[8];
    uint16_t rpm, interleave;
    uint8_t unused2[56];
    uint32_t magic2;
    uint16_t checksum, partition_count;
    uint32_t boot_size, superblock_size;
    partition partitions[label_partitions];
    uint32_t padding;

    // 0 for an intact label.
    uint16_t sum() const
    {
        uint16_t words[sizeof(label) / 2], result = 0;
        std::memcpy(words, this, sizeof words);
        // Only the table entries in use are summed: 3 partitions give (148 + 48) / 2 = 98 words.
        // The stored checksum lies within that range, so it cancels the other words to 0. The
        // count must not exceed label_partitions, or the loop would run past the array.
        for (size_t i = 0; i < (offsetof(label, partitions) + partition_count * sizeof(partition)) / 2; i++)
            result ^= words[i];
        return result;
    }
    bool valid() const
    {
        // The count is tested before sum() is called, because sum() uses it as a loop bound.
        return magic == label_magic && magic2 == label_magic && partition_count <= label_partitions &&
               sum() == 0;
    }
};
static_assert(sizeof(label) == 280);

// The superblock.

inline constexpr uint32_t ufs1_magic = 0x00011954;
inline constexpr uint32_t ufs2_magic = 0x19540119;
inline constexpr uint32_t ufs2_attributes_magic = 0x19012038;
inline constexpr unsigned ufs1_superblock_offset = 8192;
inline constexpr unsigned ufs2_superblock_offset = 65536;
inline constexpr unsigned superblock_room = 8192;
inline constexpr uint8_t old_flag_updated = 0x80; // UFS1: the 64-bit fields are valid
inline constexpr uint32_t flag_journalled = 0x100;
inline constexpr uint32_t flag_quotas = 0x200;
inline constexpr uint8_t state_clean = 1;
inline constexpr int current_inode_format = 2;
inline constexpr uint8_t journal_in_file_system = 2;

// The width is a parameter because the old superblock totals and the group summaries are 32-bit
// while the current totals are 64-bit; the addition below accepts a different width on its right
// side.
template <typename Count>
struct counts {
    Count directories, free_blocks, free_inodes, free_fragments;

    template <typename Other>
    void operator+=(const counts<Other>& other)
    {
        directories += other.directories;
        free_blocks += other.free_blocks;
        free_inodes += other.free_inodes;
        free_fragments += other.free_fragments;
    }
};

// An image of the bytes on disk, filled by one memcpy: inserting, resizing or reordering a member
// shifts all that follow. Members named old_ include the 32-bit forms that volume.cpp copies into
// the 64-bit ones when is_old() holds.
struct superblock {
    int32_t unused1[2];
    int32_t sblkno, cblkno, iblkno, dblkno;
    int32_t old_cgoffset, old_cgmask, old_time, old_size, old_dsize;
    uint32_t ncg;
    int32_t bsize, fsize, frag, minfree, old_rotdelay, old_rps;
    int32_t bmask, fmask, bshift, fshift, maxcontig, maxbpg, fragshift, fsbtodb, sbsize;
    int32_t unused2[2];
    int32_t nindir;
    uint32_t inopb;
    int32_t old_nspf, optim, old_npsect, old_interleave, old_trackskew, id[2];
    int32_t old_csaddr, cssize, cgsize, unused3, old_nsect, old_spc, old_ncyl, old_cpg;
    uint32_t ipg;
    int32_t fpg;
    counts<int32_t> old_cstotal;
    uint8_t fmod, clean, ronly, old_flags;
    char fsmnt[468], volname[32];
    uint8_t unused4[148];
    int32_t maxbsize;
    uint8_t journal_version, journal_location, unused5[2];
    uint32_t journal_flags;
    uint64_t journal_start, journal_length, journal_sector_size, journal_inode;
    uint32_t quota_magic;
    uint8_t quota_flags, unused6[3];
    uint64_t quotafile[2];
    int64_t unused7[9];
    int64_t sblockloc;
    counts<int64_t> cstotal;
    int64_t unused8[4];
    int64_t time, size, dsize, csaddr, pendingblocks;
    uint32_t pendinginodes, snapinum[20], avgfilesize, avgfpdir;
    int32_t unused9[27];
    uint32_t flags;
    int32_t contigsumsize, maxsymlinklen, old_inodefmt;
    uint64_t maxfilesize;
    int64_t qbmask, qfmask;
    int32_t state, old_postblformat, old_nrpos, unused10[2];
    uint32_t magic;

    bool is_ufs1() const { return magic == ufs1_magic; }
    // Tells whether the 64-bit fields still have to be filled from the old ones. It can be true
    // for UFS1 only, since the flag isn't consulted for the other magic numbers.
    bool is_old() const { return is_ufs1() && !(old_flags & old_flag_updated); }
    bool has_entry_types() const { return maxsymlinklen > 0; }
    uint64_t inodes() const { return uint64_t{ncg} * ipg; }
    // Fragment addresses: a group's first, and the one its metadata offsets count from.
    uint64_t group_base(uint32_t group) const { return uint64_t{group} * fpg; }
    uint64_t group_start(uint32_t group) const
    {
        // Only UFS1 staggers its metadata, by the low bits of the group number that the mask
        // leaves clear. With an offset of 32 and a mask of 0xFFFFFFF0, group 18 gives 18 & 15 = 2,
        // so its metadata starts 64 fragments past its base.
        return group_base(group) + (is_ufs1() ? uint64_t(old_cgoffset) * (group & ~old_cgmask) : 0);
    }
    uint64_t group_fragments(uint32_t group) const
    {
        // The last group takes what remains: with 1000 fragments, 300 to a group and 4 groups,
        // group 3 has 100. The group must be below ncg, or the subtraction wraps.
        return group + 1 < ncg ? fpg : size - group_base(group);
    }
    uint64_t inode_offset(uint64_t number) const
    {
        // A byte offset within the partition. The quotient bsize / inopb is the inode size, which
        // the geometry check guarantees. With 1024 UFS2 inodes to a group, inode 1030 is number 6
        // in group 1, 6 * 256 = 1536 bytes into that group's table.
        return (group_start(number / ipg) + iblkno) * fsize + number % ipg * (bsize / inopb);
    }
};
// The two conditions pin the layout at its end and in the middle, so that two mistakes which
// cancel out in the total size can still be noticed.
static_assert(sizeof(superblock) == 1376 && offsetof(superblock, sblockloc) == 1000);

// Cylinder groups.

inline constexpr int32_t group_magic = 0x090255;
// Bounds the frag value that the geometry check accepts and sizes fragment_runs below, so the two
// must change together.
inline constexpr unsigned max_fragments_per_block = 8;

// Its size is also the least cgsize that the geometry check accepts.
struct group_header {
    int32_t link, magic, old_time, index;
    int16_t old_ncyl, old_inodes;
    int32_t fragments;
    counts<int32_t> summary;
    int32_t block_rotor, fragment_rotor, inode_rotor;
    int32_t fragment_runs[max_fragments_per_block];
    uint32_t old_cylinder_totals, old_positions, inode_map, fragment_map, maps_end, cluster_summary,
        cluster_map;
    uint32_t cluster_blocks, inodes, initialised_inodes;
    int32_t unused1[3];
    int64_t time, unused2[3];
};
static_assert(sizeof(group_header) == 168);

// Inodes.

inline constexpr unsigned direct_blocks = 12, indirect_levels = 3, attribute_blocks = 2;
inline constexpr uint32_t whiteout_inode = 1, root_inode = 2;
inline constexpr uint32_t inode_snapshot = 0x200000, inode_log = 0x400000;
inline constexpr unsigned last_snapshot_marker = 2; // block addresses up to this are no addresses

enum file_type : uint8_t {
    type_fifo = 1,
    type_character = 2,
    type_directory = 4,
    type_block = 6,
    type_regular = 8,
    type_link = 10,
    type_socket = 12,
    type_whiteout = 14,
};
// The type is the part of the mode above the permissions: octal 100644 shifted right by 12 gives
// 8, a regular file. The mask keeps 12 bits, so it includes the set-id and sticky bits.
inline constexpr unsigned type_shift = 12, permission_mask = 07777;

// The nested address type lets code that handles both inode kinds pick the pointer width. The
// geometry check uses it to work out nindir and the longest link text that fits over the pointers:
// 15 * 4 = 60 bytes here, 120 in UFS2.
struct ufs1_inode {
    using address = uint32_t;

    uint16_t mode;
    int16_t links;
    uint16_t old_ids[2];
    uint64_t size;
    int32_t atime, atime_ns, mtime, mtime_ns, ctime, ctime_ns;
    address pointers[direct_blocks + indirect_levels];
    uint32_t flags, sectors;
    int32_t generation;
    uint32_t uid, gid;
    uint64_t unused;
};
static_assert(sizeof(ufs1_inode) == 128);

struct ufs2_inode {
    using address = uint64_t;

    uint16_t mode;
    int16_t links;
    uint32_t uid, gid, unused1;
    uint64_t size, sectors;
    int64_t atime, mtime, ctime, birthtime;
    int32_t mtime_ns, atime_ns, ctime_ns, birthtime_ns;
    int32_t generation;
    uint32_t unused2, flags, attribute_size;
    address attributes[attribute_blocks];
    address pointers[direct_blocks + indirect_levels];
    uint64_t unused3[3];
};
static_assert(sizeof(ufs2_inode) == 256);

// Directories.

inline constexpr unsigned directory_block_size = 512, max_name_length = 255;

// The name follows. Without entry types, `type` holds the length and `name_length` is 0.
struct entry_header {
    uint32_t inode;
    uint16_t record_length;
    uint8_t type, name_length;
};

constexpr unsigned entry_size(size_t name_length)
{
    // The extra byte leaves room for a terminating zero, and the sum is padded to 4: a name of 3
    // takes 8 + 4 = 12 bytes, a name of 4 takes 16, and the longest, 255, takes 264.
    return sizeof(entry_header) + round_up(name_length + 1, 4);
}

// Quota files.

inline constexpr uint32_t quota_magic = 0xb746915e;
inline constexpr unsigned quota_types = 2; // user, group

struct quota_value {
    uint64_t hard_limit, soft_limit, usage;
    int64_t expiry, grace;
};

struct quota_entry {
    quota_value sectors, files;
    uint64_t next;
    uint32_t id, padding;
};
static_assert(sizeof(quota_entry) == 96);

// The heads of the hash chains follow.
struct quota_header {
    uint32_t magic;
    uint8_t type, hash_shift;
    uint16_t hash_size;
    quota_entry defaults;
    uint64_t free_list;
};
static_assert(sizeof(quota_header) == 112);

// The journal.

enum class log_record_type : uint32_t {
    commit = 0x5741424c,
    inodes = 0x5741424d,
    revoke = 0x5741424e,
    blocks = 0x5741424f,
};

struct log_commit {
    log_record_type type;
    uint32_t length, checksum, generation;
    uint64_t unused, time;
    uint32_t time_ns, version, log_shift, fs_shift;
    uint64_t head, tail, area_start, area_size;
};
static_assert(sizeof(log_commit) == 80);

// `count` entries of log_extent or log_inode follow.
struct log_record {
    log_record_type type;
    uint32_t length, count, replaces_inodes;
};

struct log_extent {
    uint64_t sector;
    uint32_t unused, length;
};

struct log_inode {
    uint32_t number, mode;
};

} // namespace disk
