// The log-structured file system as the host tools see it: its superblock, index file, partial segments,
// inodes and directories.
//
// Written apart from the kernel's records, as format.h is for FFS. The two superblock layouts and the two
// inode layouts are described by tables of offsets and widths, so that both are read into one record with
// 64-bit fields and written back from it; nothing relies on how the host packs a structure.
#pragma once

#include "diskformat/format.h"

#include <array>
#include <span>
#include <stdexcept>
#include <string>

namespace lfs {

// The two superblock magic numbers are repeated as private constants in volume.h, where they
// decide whether a partition is handled as FFS at all; keep both places equal.
inline constexpr uint32_t magic32 = 0x00070162, magic64 = 0xE69DF8FE, summary_magic = 0x00061561;
inline constexpr unsigned label_area = 8192, superblock_area = 8192, superblock_bytes = 512;
// The checksum fills the last 4 of the 512 superblock bytes, so it can cover all that comes before
// it.
inline constexpr unsigned superblock_copies = 10, checksum_offset = 508;
inline constexpr unsigned min_block = 512, max_block = 65536, directory_block = 512, v1_summary = 512;
inline constexpr uint32_t ifile_inode = 1, root_inode = 2;
inline constexpr unsigned direct = 12, levels = 3;
inline constexpr uint16_t flag_clean = 0x0001;
// Stands in a block pointer where no disk address has been given yet. In a 32-bit pointer the same
// mark is 0xFFFFFFFE; pointer32 translates it.
inline constexpr int64_t unwritten = -2;

// seg_flags
inline constexpr uint32_t seg_active = 0x01, seg_dirty = 0x02, seg_superblock = 0x04, seg_empty = 0x10,
                          seg_inval = 0x20;

// Little-endian fields of any width at any offset.
inline uint64_t get(std::span<const uint8_t> bytes, size_t offset, unsigned width)
{
    if (offset + width > bytes.size())
        throw std::runtime_error("a field lies past its block");
    // Starting from zero leaves the upper bytes clear when the field is narrower than 8. Copying
    // into the low end works because the host is little-endian, and the width must be at most 8.
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + offset, width);
    return value;
}
inline int64_t get_signed(std::span<const uint8_t> bytes, size_t offset, unsigned width)
{
    uint64_t value = get(bytes, offset, width);
    unsigned spare = 64 - 8 * width;
    // Moves the field's top bit up to bit 63 and shifts back arithmetically, which copies the sign
    // down: 0xFFFFFFFE in 4 bytes becomes -2. A width of 0 would shift by 64, which is undefined,
    // so absent fields must be skipped before the call.
    return spare ? int64_t(value << spare) >> spare : int64_t(value);
}
inline void put(std::span<uint8_t> bytes, size_t offset, unsigned width, uint64_t value)
{
    if (offset + width > bytes.size())
        throw std::runtime_error("a field lies past its block");
    // Stores the low bytes and silently drops the rest. A negative number cast to unsigned
    // therefore survives, -2 in 4 bytes being FE FF FF FF, but a value too large for the field is
    // cut.
    std::memcpy(bytes.data() + offset, &value, width);
}

// The exclusive or of the little-endian 16-bit words; an odd last byte is left out.
inline uint32_t checksum(std::span<const uint8_t> bytes, uint32_t sum = 0)
{
    // Passing an earlier result as the sum continues over a further piece. That equals one pass
    // over the joined bytes only if each earlier piece has an even length, since otherwise its
    // last byte is skipped and the pairing shifts.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        sum ^= uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8;
    return sum;
}

// Every superblock field, with 64-bit room whatever the layout.
struct superblock {
    uint64_t magic, version, size, ssize, dsize, bsize, fsize, frag, freehd, nfiles, idaddr, ifile;
    int64_t bfree, avail, uinodes;
    uint64_t lastseg, nextseg, curseg, offset, lastpseg, inopf, minfree, maxfilesize, fsbpseg, inopb, ifpb,
        sepb, nindir, nseg, nspf, cleansz, segtabsz, segmask, segshift, bshift, ffshift, fbshift, bmask,
        ffmask, fbmask, blktodb, sushift, nclean, pflags, minfreeseg, sumsize, serial, ibsize, s0addr, tstamp,
        inodefmt, interleave, ident, fsbtodb, resvseg, cksum;
    int64_t maxsymlinklen, dmeta;
    std::array<int64_t, superblock_copies> sboffs;
    char fsmnt[90];

    bool is64() const { return magic == magic64; }
    bool v1() const { return version == 1; }
    unsigned inode_size() const { return is64() ? 256 : 128; }
    unsigned address_size() const { return is64() ? 8 : 4; }
    // Each entry and header size has to agree with the offsets used by the matching read and write
    // functions below. Here the last fields end at 24 + 8 = 32, 8 + 4 = 12 and 16 + 4 = 20.
    unsigned ifile_entry() const { return is64() ? 32 : v1() ? 12 : 20; }
    unsigned usage_entry() const { return v1() ? 16 : 24; }
    unsigned entry_header() const { return is64() ? 12 : 8; }
    unsigned summary_header() const { return is64() ? 56 : v1() ? 28 : 48; }
    unsigned record_header() const { return is64() ? 24 : 16; }
    bool old_directories() const { return maxsymlinklen <= 0; }
    uint64_t segment_start(uint64_t segment) const { return s0addr + segment * fsbpseg; }
    // Inverse of segment_start for any address inside the segment: with s0addr 16 and 512 units to
    // a segment, address 1100 is in segment 2, which starts at 1040. An address below s0addr wraps
    // around to a huge number.
    uint64_t segment_of(uint64_t address) const { return (address - s0addr) / fsbpseg; }
    uint64_t fragments(uint64_t bytes) const { return disk::divide_up(bytes, fsize); }
};

struct field {
    uint64_t superblock::*member;
    int offset32, width32, offset64, width64; // -1: not in that layout
};

// One table drives both reading and writing, so a field added here takes part in both. The columns
// are offset and width for the 32-bit layout, then the same pair for the 64-bit one.
inline constexpr field superblock_fields[] = {
    {&superblock::magic, 0, 4, 0, 4},          {&superblock::version, 4, 4, 4, 4},
    {&superblock::size, 8, 4, 8, 8},           {&superblock::ssize, 12, 4, 24, 4},
    {&superblock::dsize, 16, 4, 16, 8},        {&superblock::bsize, 20, 4, 28, 4},
    {&superblock::fsize, 24, 4, 32, 4},        {&superblock::frag, 28, 4, 36, 4},
    {&superblock::freehd, 32, 4, 40, 8},       {&superblock::nfiles, 40, 4, 48, 8},
    {&superblock::idaddr, 52, 4, 72, 8},       {&superblock::ifile, 56, 4, -1, 0},
    {&superblock::lastseg, 60, 4, 88, 8},      {&superblock::nextseg, 64, 4, 96, 8},
    {&superblock::curseg, 68, 4, 104, 8},      {&superblock::offset, 72, 4, 112, 8},
    {&superblock::lastpseg, 76, 4, 120, 8},    {&superblock::inopf, 80, 4, 128, 4},
    {&superblock::minfree, 84, 4, 132, 4},     {&superblock::maxfilesize, 88, 8, 136, 8},
    {&superblock::fsbpseg, 96, 4, 144, 4},     {&superblock::inopb, 100, 4, 148, 4},
    {&superblock::ifpb, 104, 4, 152, 4},       {&superblock::sepb, 108, 4, 156, 4},
    {&superblock::nindir, 112, 4, 160, 4},     {&superblock::nseg, 116, 4, 164, 4},
    {&superblock::nspf, 120, 4, 168, 4},       {&superblock::cleansz, 124, 4, 172, 4},
    {&superblock::segtabsz, 128, 4, 176, 4},   {&superblock::segmask, 132, 4, -1, 0},
    {&superblock::segshift, 136, 4, -1, 0},    {&superblock::bshift, 140, 4, 180, 4},
    {&superblock::ffshift, 144, 4, 184, 4},    {&superblock::fbshift, 148, 4, 188, 4},
    {&superblock::bmask, 152, 8, 192, 8},      {&superblock::ffmask, 160, 8, 200, 8},
    {&superblock::fbmask, 168, 8, 208, 8},     {&superblock::blktodb, 176, 4, 216, 4},
    {&superblock::sushift, 180, 4, 220, 4},    {&superblock::nclean, 228, 4, 308, 4},
    {&superblock::pflags, 322, 2, 402, 2},     {&superblock::minfreeseg, 328, 4, 408, 4},
    {&superblock::sumsize, 332, 4, 412, 4},    {&superblock::serial, 336, 8, 424, 8},
    {&superblock::ibsize, 344, 4, 416, 4},     {&superblock::s0addr, 348, 4, 432, 8},
    {&superblock::tstamp, 352, 8, 440, 8},     {&superblock::inodefmt, 360, 4, 420, 4},
    {&superblock::interleave, 364, 4, 448, 4}, {&superblock::ident, 368, 4, 452, 4},
    {&superblock::fsbtodb, 372, 4, 456, 4},    {&superblock::resvseg, 376, 4, 460, 4},
    {&superblock::cksum, 508, 4, 508, 4},
};

// Kept apart from the unsigned fields because these need sign extension when they are widened. The
// loops over this table don't test for an offset of -1, so each entry must exist in both layouts.
struct signed_field {
    int64_t superblock::*member;
    int offset32, width32, offset64, width64;
};

inline constexpr signed_field superblock_signed_fields[] = {
    {&superblock::bfree, 36, 4, 56, 8},   {&superblock::avail, 44, 4, 64, 8},
    {&superblock::uinodes, 48, 4, 80, 4}, {&superblock::maxsymlinklen, 184, 4, 304, 4},
    {&superblock::dmeta, 324, 4, 404, 4},
};

// The arrays fit exactly between table fields: ten 4-byte copies from 188 end at nclean, 228, and
// ten 8-byte ones from 224 end at maxsymlinklen, 304. The 90 bytes of fsmnt likewise run up to
// pflags, at 322 or 402.
inline constexpr unsigned sboffs32 = 188, sboffs64 = 224, fsmnt32 = 232, fsmnt64 = 312;

// Reads either layout; the magic number says which. Version 1 keeps its time stamp in the word at 80.
inline superblock read_superblock(std::span<const uint8_t> bytes)
{
    superblock sb{};
    sb.magic = get(bytes, 0, 4);
    // Any magic number other than magic64 is read with the 32-bit offsets, even an unknown one, so
    // the caller has to look at sb.magic before believing the rest.
    bool wide = sb.magic == magic64;
    for (auto& f : superblock_fields)
        if ((wide ? f.offset64 : f.offset32) >= 0)
            sb.*f.member = get(bytes, wide ? f.offset64 : f.offset32, wide ? f.width64 : f.width32);
    for (auto& f : superblock_signed_fields)
        sb.*f.member = get_signed(bytes, wide ? f.offset64 : f.offset32, wide ? f.width64 : f.width32);
    for (unsigned i = 0; i < superblock_copies; i++)
        sb.sboffs[i] = wide ? get_signed(bytes, sboffs64 + 8 * i, 8) : get_signed(bytes, sboffs32 + 4 * i, 4);
    // This copy has no range check of its own. The checksum field read at 508 has already thrown
    // if fewer than 512 bytes were given.
    std::memcpy(sb.fsmnt, bytes.data() + (wide ? fsmnt64 : fsmnt32), sizeof sb.fsmnt);
    return sb;
}

// Writes the layout of sb.magic, with its checksum.
inline void write_superblock(const superblock& sb, std::span<uint8_t> bytes)
{
    // Bytes that no table covers come out as zero instead of keeping their old contents. The
    // memset isn't checked, so the span must hold at least 512 bytes.
    std::memset(bytes.data(), 0, superblock_bytes);
    bool wide = sb.is64();
    for (auto& f : superblock_fields)
        if ((wide ? f.offset64 : f.offset32) >= 0)
            put(bytes, wide ? f.offset64 : f.offset32, wide ? f.width64 : f.width32, sb.*f.member);
    for (auto& f : superblock_signed_fields)
        put(bytes, wide ? f.offset64 : f.offset32, wide ? f.width64 : f.width32, uint64_t(sb.*f.member));
    for (unsigned i = 0; i < superblock_copies; i++)
        put(bytes, wide ? sboffs64 + 8 * i : sboffs32 + 4 * i, wide ? 8 : 4, uint64_t(sb.sboffs[i]));
    std::memcpy(bytes.data() + (wide ? fsmnt64 : fsmnt32), sb.fsmnt, sizeof sb.fsmnt);
    // Must come last: it sums the finished bytes before 508 and replaces the old sb.cksum that the
    // table loop has just stored there.
    put(bytes, checksum_offset, 4, checksum(bytes.first(checksum_offset)));
}

// An inode in either layout.
struct inode {
    uint64_t mode, nlink, inumber, size, flags, blocks, gen, uid, gid, birthtime, modrev;
    int64_t atime, atimensec, mtime, mtimensec, ctime, ctimensec, birthnsec;
    std::array<int64_t, direct + levels> pointers; // the direct blocks, then single, double, triple
};

// The column order differs from the superblock tables: both offsets come first, then both widths.
// An entry copied from one kind of table to the other would compile and read the wrong bytes.
struct inode_field {
    uint64_t inode::*member;
    int offset32, offset64, width32, width64;
};

// The birth time has no place in the 32-bit layout, so there it reads as 0 and is not written; its
// nanoseconds, in the next table, behave alike.
inline constexpr inode_field inode_fields[] = {
    {&inode::mode, 0, 0, 2, 2},        {&inode::nlink, 2, 2, 2, 2},      {&inode::inumber, 4, 240, 4, 8},
    {&inode::size, 8, 16, 8, 8},       {&inode::flags, 100, 88, 4, 4},   {&inode::blocks, 104, 24, 4, 8},
    {&inode::gen, 108, 80, 4, 4},      {&inode::uid, 112, 4, 4, 4},      {&inode::gid, 116, 8, 4, 4},
    {&inode::birthtime, -1, 56, 0, 8}, {&inode::modrev, 120, 232, 8, 8},
};

struct inode_signed_field {
    int64_t inode::*member;
    int offset32, offset64, width32, width64;
};

inline constexpr inode_signed_field inode_signed_fields[] = {
    {&inode::atime, 16, 32, 4, 8},     {&inode::atimensec, 20, 68, 4, 4}, {&inode::mtime, 24, 40, 4, 8},
    {&inode::mtimensec, 28, 64, 4, 4}, {&inode::ctime, 32, 48, 4, 8},     {&inode::ctimensec, 36, 72, 4, 4},
    {&inode::birthnsec, -1, 76, 0, 4},
};

// Fifteen pointers fill the gap up to the next field: 40 + 60 = 100, where the narrow flags start,
// and 112 + 120 = 232, where the wide modrev starts.
inline constexpr unsigned pointers32 = 40, pointers64 = 112;

// A 32-bit pointer is unsigned, but for the unwritten mark.
inline int64_t pointer32(uint64_t word) { return word == 0xFFFFFFFE ? unwritten : int64_t(word); }

inline inode read_inode(std::span<const uint8_t> bytes, bool wide)
{
    inode ip{};
    for (auto& f : inode_fields)
        if ((wide ? f.offset64 : f.offset32) >= 0)
            ip.*f.member = get(bytes, wide ? f.offset64 : f.offset32, wide ? f.width64 : f.width32);
    for (auto& f : inode_signed_fields)
        if ((wide ? f.offset64 : f.offset32) >= 0)
            ip.*f.member = get_signed(bytes, wide ? f.offset64 : f.offset32, wide ? f.width64 : f.width32);
    for (unsigned i = 0; i < direct + levels; i++)
        ip.pointers[i] =
            wide ? get_signed(bytes, pointers64 + 8 * i, 8) : pointer32(get(bytes, pointers32 + 4 * i, 4));
    return ip;
}

// Unlike write_superblock, this clears nothing first: bytes outside the tables and the pointers
// keep what the span held, so a new inode needs a zeroed span.
inline void write_inode(const inode& ip, std::span<uint8_t> bytes, bool wide)
{
    for (auto& f : inode_fields)
        if ((wide ? f.offset64 : f.offset32) >= 0)
            put(bytes, wide ? f.offset64 : f.offset32, wide ? f.width64 : f.width32, ip.*f.member);
    for (auto& f : inode_signed_fields)
        if ((wide ? f.offset64 : f.offset32) >= 0)
            put(bytes, wide ? f.offset64 : f.offset32, wide ? f.width64 : f.width32, uint64_t(ip.*f.member));
    // Cutting to 4 bytes turns the unwritten mark back into 0xFFFFFFFE, so narrow pointers pass
    // through reading and writing unchanged.
    for (unsigned i = 0; i < direct + levels; i++)
        put(bytes, wide ? pointers64 + 8 * i : pointers32 + 4 * i, wide ? 8 : 4, uint64_t(ip.pointers[i]));
}

// Where a short link's text lies, and its room.
inline unsigned link_offset(bool wide) { return wide ? pointers64 : pointers32; }
inline unsigned link_room(bool wide) { return (direct + levels) * (wide ? 8 : 4); }

// The size of a directory entry with a name of this length.
inline unsigned entry_size(bool wide, size_t name_length)
{
    // Adding 4 and clearing the low two bits rounds length + 1 up to a multiple of 4. A name of 3
    // takes 12 bytes in the narrow form and 16 in the wide one; a name of 4 takes 4 more in each.
    return (wide ? 12 : 8) + ((name_length + 4) & ~3u);
}

// The cleaner information at the start of the index file.
struct cleaner_info {
    uint64_t clean, dirty, freehead, freetail, flags;
    int64_t bfree, avail;
};

inline cleaner_info read_cleaner_info(std::span<const uint8_t> b, bool wide)
{
    // The braces follow the member order of cleaner_info, not the order on disk, where bfree and
    // avail come before the free list. Swapping two members of the same type would compile and mix
    // up the values.
    if (wide)
        return {get(b, 0, 4),  get(b, 4, 4),        get(b, 24, 8),       get(b, 32, 8),
                get(b, 40, 4), get_signed(b, 8, 8), get_signed(b, 16, 8)};
    return {get(b, 0, 4),  get(b, 4, 4),        get(b, 16, 4),       get(b, 20, 4),
            get(b, 24, 4), get_signed(b, 8, 4), get_signed(b, 12, 4)};
}

inline void write_cleaner_info(const cleaner_info& ci, std::span<uint8_t> b, bool wide)
{
    put(b, 0, 4, ci.clean);
    put(b, 4, 4, ci.dirty);
    // Must mirror the offsets of read_cleaner_info. The narrow form keeps only the low 4 bytes of
    // the counters and of the free-list ends.
    if (wide) {
        put(b, 8, 8, ci.bfree), put(b, 16, 8, ci.avail), put(b, 24, 8, ci.freehead);
        put(b, 32, 8, ci.freetail), put(b, 40, 4, ci.flags);
    } else {
        put(b, 8, 4, ci.bfree), put(b, 12, 4, ci.avail), put(b, 16, 4, ci.freehead);
        put(b, 20, 4, ci.freetail), put(b, 24, 4, ci.flags);
    }
}

// A segment-usage entry.
struct segment_usage {
    uint64_t livebytes, nsums, ninoblks, flags, modtime;
};

inline segment_usage read_usage(std::span<const uint8_t> e, bool v1)
{
    // Version 1 keeps a 4-byte time in the word at 4; later versions have an 8-byte one at 16,
    // which makes the entry 24 bytes instead of 16.
    return {get(e, 0, 4), get(e, 8, 2), get(e, 10, 2), get(e, 12, 4), v1 ? get(e, 4, 4) : get(e, 16, 8)};
}

inline void write_usage(const segment_usage& su, std::span<uint8_t> e, bool v1)
{
    put(e, 0, 4, su.livebytes), put(e, 8, 2, su.nsums), put(e, 10, 2, su.ninoblks), put(e, 12, 4, su.flags);
    // For later versions the word at 4 is neither read nor written, so it keeps its old contents.
    v1 ? put(e, 4, 4, su.modtime) : put(e, 16, 8, su.modtime);
}

// An inode-map entry.
struct map_entry {
    uint64_t version, nextfree, atime_sec, atime_nsec;
    int64_t daddr;
};

// All ones at the width of nextfree in the given layout. The narrow mark is not sign-extended,
// because read_map_entry reads nextfree as unsigned; comparing a narrow entry with the wide mark
// would never match.
inline uint64_t orphan(bool wide) { return wide ? ~uint64_t{0} : 0xFFFFFFFF; }

inline map_entry read_map_entry(std::span<const uint8_t> e, const superblock& sb)
{
    // The wide layout isn't a stretched narrow one: the nanoseconds move to 4 and nextfree goes to
    // the end, at 24. The address is read as signed in each form, so a negative mark stays
    // negative.
    if (sb.is64())
        return {get(e, 0, 4), get(e, 24, 8), get(e, 8, 8), get(e, 4, 4), get_signed(e, 16, 8)};
    if (sb.v1())
        return {get(e, 0, 4), get(e, 8, 4), 0, 0, get_signed(e, 4, 4)};
    return {get(e, 0, 4), get(e, 8, 4), get(e, 12, 4), get(e, 16, 4), get_signed(e, 4, 4)};
}

inline void write_map_entry(const map_entry& m, std::span<uint8_t> e, const superblock& sb)
{
    put(e, 0, 4, m.version);
    if (sb.is64()) {
        put(e, 4, 4, m.atime_nsec), put(e, 8, 8, m.atime_sec), put(e, 16, 8, m.daddr),
            put(e, 24, 8, m.nextfree);
    } else {
        put(e, 4, 4, m.daddr), put(e, 8, 4, m.nextfree);
        // A version 1 entry ends at 12 bytes, so writing the access time would run into the next
        // entry, or throw if the span stops there.
        if (!sb.v1())
            put(e, 12, 4, m.atime_sec), put(e, 16, 4, m.atime_nsec);
    }
}

// A partial segment's summary header.
struct summary {
    uint64_t sumcksum, datacksum, magic, ident, nfilerecs, ninodes, flags, reclaimino, serial, create;
    int64_t next;
};

inline summary read_summary(std::span<const uint8_t> s, const superblock& sb)
{
    if (sb.is64())
        return {get(s, 0, 4),  get(s, 4, 4),  get(s, 8, 4),        get(s, 12, 4),
                get(s, 24, 2), get(s, 26, 2), get(s, 28, 2),       get(s, 32, 8),
                get(s, 40, 8), get(s, 48, 8), get_signed(s, 16, 8)};
    // Version 1 has no ident, reclaimino or serial, so they are given as 0. Its creation time
    // stands at 16, where the later 32-bit header keeps ident, so the version must be known before
    // that word can be understood.
    if (sb.v1())
        return {get(s, 0, 4),
                get(s, 4, 4),
                get(s, 8, 4),
                0,
                get(s, 20, 2),
                get(s, 22, 2),
                get(s, 24, 2),
                0,
                0,
                get(s, 16, 4),
                get_signed(s, 12, 4)};
    return {get(s, 0, 4),  get(s, 4, 4),  get(s, 8, 4),  get(s, 16, 4), get(s, 20, 2),       get(s, 22, 2),
            get(s, 24, 2), get(s, 28, 4), get(s, 32, 8), get(s, 40, 8), get_signed(s, 12, 4)};
}

// Everything but the two checksums, which go last.
inline void write_summary(const summary& h, std::span<uint8_t> s, const superblock& sb)
{
    // The first three words have the same places in all three layouts, so the magic number can be
    // written before the layout is chosen; the offsets differ from 12 onwards.
    put(s, 8, 4, h.magic);
    if (sb.is64()) {
        put(s, 12, 4, h.ident), put(s, 16, 8, h.next), put(s, 24, 2, h.nfilerecs), put(s, 26, 2, h.ninodes);
        put(s, 28, 2, h.flags), put(s, 32, 8, h.reclaimino), put(s, 40, 8, h.serial), put(s, 48, 8, h.create);
    } else if (sb.v1()) {
        put(s, 12, 4, h.next), put(s, 16, 4, h.create), put(s, 20, 2, h.nfilerecs), put(s, 22, 2, h.ninodes);
        put(s, 24, 2, h.flags);
    } else {
        put(s, 12, 4, h.next), put(s, 16, 4, h.ident), put(s, 20, 2, h.nfilerecs), put(s, 22, 2, h.ninodes);
        put(s, 24, 2, h.flags), put(s, 28, 4, h.reclaimino), put(s, 32, 8, h.serial), put(s, 40, 8, h.create);
    }
}

// The logical numbers of indirect blocks: the top of each level, and a child of an indirect block.
inline int64_t top_indirect(unsigned level, uint64_t nindir)
{
    // Counts the data blocks reached before this level: the direct ones, then nindir, then nindir
    // squared. The level must be from 1 to 3.
    int64_t below = direct;
    for (unsigned l = 1; l < level; l++) {
        uint64_t span = 1;
        for (unsigned i = 0; i < l; i++)
            span *= nindir;
        below += int64_t(span);
    }
    // The number is the negated first data block covered, less one for each level below the top.
    // With nindir 2048 the three tops are -12, -(12 + 2048 + 1) = -2061 and -(12 + 2048 + 4194304
    // + 2) = -4196366.
    return -(below + int64_t(level) - 1);
}

} // namespace lfs
