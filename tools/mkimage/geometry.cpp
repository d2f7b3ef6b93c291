/*
 * Turns format options and a needed number of inodes into the superblock of a new UFS1 or UFS2
 * file system, without touching an image. plan_superblock fills one superblock in stages: block
 * sizes first, then the groups, whose arithmetic rests on those sizes, and for UFS1 the legacy
 * fields that copy the results. plan_group lays out a group header for a given superblock, and the
 * group stage calls it on trial to learn whether the maps fit. Impossible requests end in
 * std::runtime_error.
 */
#include "mkimage/geometry.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

using namespace disk;

namespace {

constexpr unsigned min_block_size = 4096, max_block_size = 65536, max_transfer = 65536;
constexpr unsigned wanted_groups = 4;
constexpr uint64_t min_group_bytes = 2 << 20;
constexpr unsigned reserved_percent = 5;
constexpr unsigned average_file_size = 16384, average_files_per_directory = 64;

void set_sizes(superblock& sb, const format_options& options)
{
    unsigned block = options.block_size, fragment = options.fragment_size;
    if (!std::has_single_bit(block) || block < min_block_size || block > max_block_size)
        throw std::runtime_error("the block size must be a power of two from 4096 to 65536");
    // With blocks of at least 4096 bytes and at most eight fragments in each, a fragment cannot be
    // below 512 bytes. The power-of-two test refuses zero too, so the divisions are defined.
    if (!std::has_single_bit(fragment) || fragment > block || block / fragment > max_fragments_per_block)
        throw std::runtime_error("a block must hold 1, 2, 4 or 8 fragments");

    sb.bsize = sb.maxbsize = block;
    sb.fsize = fragment;
    sb.frag = block / fragment;
    sb.bshift = std::countr_zero(block);
    sb.fshift = std::countr_zero(fragment);
    sb.fragshift = sb.bshift - sb.fshift;
    sb.fsbtodb = std::countr_zero(fragment / sector_size);
    sb.bmask = -sb.bsize;
    sb.fmask = -sb.fsize;
    sb.qbmask = block - 1;
    sb.qfmask = fragment - 1;
    sb.sbsize = std::min<uint64_t>(round_up(sizeof sb, fragment), superblock_room);

    unsigned address_size = options.ufs2 ? sizeof(ufs2_inode::address) : sizeof(ufs1_inode::address);
    sb.inopb = block / (options.ufs2 ? sizeof(ufs2_inode) : sizeof(ufs1_inode));
    sb.nindir = block / address_size;
    sb.maxsymlinklen = options.old_format ? 0 : (direct_blocks + indirect_levels) * address_size;

    uint64_t span = block;
    sb.maxfilesize = uint64_t{direct_blocks} * block - 1;
    // The span is multiplied by nindir before it is added: with 8192-byte blocks and 4-byte
    // addresses, nindir is 2048, so one level adds 16 MiB and the second another 32 GiB.
    for (unsigned level = 0; level < indirect_levels; level++)
        sb.maxfilesize += span *= sb.nindir;
}

// Makes the groups as large as their maps allow, but keeps several where the size permits.
void set_groups(superblock& sb, const format_options& options, uint64_t inodes_needed)
{
    sb.sblkno = round_up(sb.sblockloc + superblock_room, sb.bsize) / sb.fsize;
    sb.cblkno = sb.sblkno + round_up(superblock_room, sb.bsize) / sb.fsize;
    sb.iblkno = sb.cblkno + sb.frag;
    sb.size = options.bytes / sb.bsize * sb.frag;

    // A multiple of eight blocks lets both the fragment map and the cluster map, with its one bit
    // per block, end on a whole byte.
    const unsigned step = 8 * sb.frag;
    uint64_t wanted = std::max(divide_up(sb.size, wanted_groups), min_group_bytes / sb.fsize);
    // Starts from a quarter of the size, but at least 2 MiB and at most as many fragments as one
    // block has bits, and shrinks until header and maps fit in one block. 100 MiB with the default
    // options is 102400 fragments, so the first try is four groups of 25600, with 3200 inodes each
    // by density.
    for (sb.fpg = round_up(std::min<uint64_t>(wanted, 8 * sb.bsize), step); sb.fpg > 0; sb.fpg -= step) {
        // Rounding down leaves out a short last group, which may be cut off below, so the needed
        // inodes fit in the whole ones.
        uint64_t whole_groups = std::max<uint64_t>(sb.size / sb.fpg, 1);
        uint64_t by_density = std::min<uint64_t>(sb.fpg, sb.size) * sb.fsize / options.bytes_per_inode;
        sb.ipg = round_up(std::max(by_density, divide_up(inodes_needed, whole_groups)), sb.inopb);
        if (plan_group(sb).maps_end <= unsigned(sb.bsize))
            break;
    }
    if (sb.fpg <= 0)
        throw std::runtime_error("too many inodes for this size");
    sb.dblkno = sb.iblkno + sb.ipg / sb.inopb * sb.frag;
    sb.cgsize = round_up(plan_group(sb).maps_end, sb.fsize);

    // A last group without room for data is left off.
    if (sb.size % sb.fpg <= sb.dblkno)
        sb.size -= sb.size % sb.fpg;
    sb.ncg = divide_up(sb.size, sb.fpg);
    sb.csaddr = sb.dblkno;
    sb.cssize = round_up(sb.ncg * sizeof(counts<int32_t>), sb.fsize);
    if (sb.ncg == 0 || uint64_t(sb.csaddr + sb.cssize / sb.fsize) >= sb.group_fragments(0))
        throw std::runtime_error("the file system is too small");
    // Group 0 loses everything before its data; the later groups lose just the span from sblkno to
    // dblkno, as what lies before sblkno counts as data there.
    sb.dsize = sb.size - sb.sblkno - int64_t{sb.ncg} * (sb.dblkno - sb.sblkno) - sb.cssize / sb.fsize;
}

// A group counts as one cylinder of one track.
void set_ufs1_fields(superblock& sb, const format_options& options)
{
    if (sb.size > INT32_MAX)
        throw std::runtime_error("the file system is too large for UFS1");
    sb.old_time = sb.time;
    sb.old_size = sb.size;
    sb.old_dsize = sb.dsize;
    sb.old_csaddr = sb.csaddr;
    sb.old_cgmask = -1;
    sb.old_rps = 60;
    sb.old_nspf = sb.fsize / sector_size;
    sb.old_spc = sb.old_nsect = sb.old_npsect = sb.fpg * sb.old_nspf;
    sb.old_ncyl = sb.ncg;
    sb.old_cpg = sb.old_interleave = sb.old_nrpos = sb.old_postblformat = 1;
    sb.old_inodefmt = options.old_format ? -1 : current_inode_format;
    sb.old_flags = options.old_format ? 0 : old_flag_updated;
}

} // namespace

group_header plan_group(const superblock& sb)
{
    group_header group{};
    uint32_t offset = sizeof group;
    // Reserves bytes and returns where they begin: at offset 200, place(50) returns 200 and leaves
    // 250.
    auto place = [&offset](uint64_t bytes) { return std::exchange(offset, offset + bytes); };

    if (sb.is_ufs1()) {
        group.old_cylinder_totals = place(sizeof(int32_t));
        group.old_positions = place(sizeof(int16_t));
    }
    group.inode_map = place(divide_up(sb.ipg, 8));
    group.fragment_map = place(divide_up(sb.fpg, 8));
    if (sb.contigsumsize > 0) {
        offset = round_up(offset, sizeof(int32_t));
        group.cluster_summary = place((sb.contigsumsize + 1) * sizeof(int32_t));
        group.cluster_map = place(divide_up(sb.fpg / sb.frag, 8));
    }
    group.maps_end = offset;
    return group;
}

superblock plan_superblock(const format_options& options, uint64_t inodes_needed)
{
    superblock sb{};
    // The format, sblockloc and contigsumsize come first because set_groups and plan_group depend
    // on them.
    sb.magic = !options.ufs2 ? ufs1_magic : options.attributes ? ufs2_attributes_magic : ufs2_magic;
    sb.sblockloc = options.ufs2 ? ufs2_superblock_offset : ufs1_superblock_offset;
    sb.time = options.time;
    sb.contigsumsize = options.cluster_length;
    set_sizes(sb, options);
    set_groups(sb, options, inodes_needed);

    sb.minfree = reserved_percent;
    sb.maxcontig = max_transfer / sb.bsize;
    sb.maxbpg = sb.nindir;
    sb.avgfilesize = average_file_size;
    sb.avgfpdir = average_files_per_directory;
    if (sb.is_ufs1())
        set_ufs1_fields(sb, options);
    return sb;
}
