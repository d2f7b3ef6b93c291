/*
 * Maps an image file privately into memory, narrows it to one partition when a valid label is
 * found near the start, and then loads the FFS superblock unless the partition is log-structured.
 * The constructor depends on that order: the partition first spans the whole file so that the
 * label can be read, and only afterwards do offsets count from the chosen partition. Views and
 * reads go through bytes(), which checks them against the current partition. Changes made through
 * those views stay in the mapping until save() writes the whole file out, label included.
 */
#include "checkimage/volume.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

using namespace disk;

static std::span<uint8_t> map_file(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category());
    off_t size = lseek(fd, 0, SEEK_END);
    // A private mapping is copy-on-write, so it may be writable although the file was opened
    // read-only. An empty file also ends in the exception below, because mmap refuses a length of
    // 0.
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_NORESERVE, fd, 0);
    close(fd);
    if (data == MAP_FAILED)
        throw std::runtime_error("not a disk image");
    return {static_cast<uint8_t*>(data), size_t(size)};
}

static std::optional<label> find_label(const volume& whole)
{
    // The label may start at any multiple of 4 that leaves it wholly inside the first sector: with
    // 280 bytes, the last offset tried is 232.
    for (unsigned offset = 0; offset + sizeof(label) <= sector_size; offset += 4)
        if (auto candidate = whole.read<label>(offset); candidate.valid())
            return candidate;
    return std::nullopt;
}

volume::volume(const std::string& path, unsigned index) : file(map_file(path)), partition(file)
{
    if (auto found = find_label(*this)) {
        if (index >= found->partition_count)
            throw std::runtime_error("no such partition");
        auto& entry = found->partitions[index];
        // Widening comes before the multiplication: a start of 8388608 sectors of 512 bytes is 4
        // GiB, which 32 bits can't hold.
        partition =
            bytes(uint64_t{entry.start} * found->sector_size, uint64_t{entry.sectors} * found->sector_size);
    }
    if (!holds_lfs())
        load_superblock();
}

bool volume::holds_lfs() const
{
    if (partition.size() < lfs_superblock + sizeof(uint32_t))
        return false;
    auto magic = read<uint32_t>(lfs_superblock);
    return magic == lfs_magic32 || magic == lfs_magic64;
}

volume::~volume() { munmap(file.data(), file.size()); }

std::span<uint8_t> volume::bytes(uint64_t offset, uint64_t length) const
{
    // The subtraction can't wrap once the offset is known to be within the partition, whereas
    // offset + length could.
    if (offset > partition.size() || length > partition.size() - offset)
        throw std::runtime_error("byte " + std::to_string(offset) + " lies outside the partition");
    return partition.subspan(offset, length);
}

static void upgrade_old_superblock(superblock& sb, uint64_t offset)
{
    std::memset(&sb.maxbsize, 0, offsetof(superblock, flags) - offsetof(superblock, maxbsize));
    sb.sblockloc = offset;
    sb.size = sb.old_size;
    sb.dsize = sb.old_dsize;
    sb.csaddr = sb.old_csaddr;
    sb.flags = sb.old_flags;
    // The memset above has already zeroed cstotal, which lies between maxbsize and flags, so this
    // addition is a widening copy.
    sb.cstotal += sb.old_cstotal;
}

static bool geometry_is_sound(const superblock& sb, uint64_t partition_bytes)
{
    auto power_of_two = [](int32_t n) { return n >= int{sector_size} && std::has_single_bit(unsigned(n)); };
    if (!power_of_two(sb.bsize) || !power_of_two(sb.fsize) || sb.fpg <= 0 || sb.size <= 0 || sb.ipg == 0)
        return false;
    unsigned inode_size = sb.is_ufs1() ? sizeof(ufs1_inode) : sizeof(ufs2_inode);
    unsigned address_size = sb.is_ufs1() ? sizeof(ufs1_inode::address) : sizeof(ufs2_inode::address);
    // The order of the tests guards the divisions: frag is known to be positive before it divides,
    // and inopb to equal a nonzero quotient. UFS2 with 16384-byte blocks and 2048-byte fragments
    // needs frag 8, inopb 64 and nindir 2048.
    return sb.frag > 0 && sb.frag <= int{max_fragments_per_block} && sb.frag == sb.bsize / sb.fsize &&
           sb.fpg % sb.frag == 0 && sb.inopb == sb.bsize / inode_size && sb.ipg % sb.inopb == 0 &&
           unsigned(sb.nindir) == sb.bsize / address_size &&
           uint64_t(sb.size) <= partition_bytes / sb.fsize && sb.ncg == divide_up(sb.size, sb.fpg) &&
           0 <= sb.sblkno && sb.sblkno < sb.cblkno && sb.cblkno < sb.iblkno &&
           sb.dblkno == sb.iblkno + int64_t{sb.ipg / sb.inopb} * sb.frag && sb.dblkno < sb.fpg &&
           sb.cgsize >= int{sizeof(group_header)} && sb.cgsize <= sb.bsize &&
           sb.cssize >= int64_t(sb.ncg * sizeof(counts<int32_t>)) && sb.contigsumsize < sb.bsize &&
           sb.maxsymlinklen <= int((direct_blocks + indirect_levels) * address_size);
}

void volume::load_superblock()
{
    for (uint64_t offset : {ufs2_superblock_offset, ufs1_superblock_offset}) {
        if (offset + sizeof sb > partition.size())
            continue;
        sb = read<superblock>(offset);
        if (sb.magic != ufs1_magic && sb.magic != ufs2_magic && sb.magic != ufs2_attributes_magic)
            continue;
        if (sb.is_old() && offset == ufs1_superblock_offset)
            upgrade_old_superblock(sb, offset);
        if (uint64_t(sb.sblockloc) != offset)
            continue;
        if (!geometry_is_sound(sb, partition.size()))
            throw std::runtime_error("the superblock's geometry is inconsistent");
        return;
    }
    throw std::runtime_error("no superblock");
}

void volume::save(const std::string& path) const
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), file.size());
    // Closing flushes the buffer, so a late write error is seen by the test below.
    out.close();
    if (!out)
        throw std::system_error(errno, std::generic_category(), path);
}
