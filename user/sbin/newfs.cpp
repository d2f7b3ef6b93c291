// newfs [-N] [-O 1|2] [-b block-size] [-f fragment-size] [-i bytes-per-inode] [-m free-percent]
//       [-s sectors] [-V name] disk: makes an empty Fast File System on a partition, such as sd1a. It refuses
// a partition that shares sectors with a mounted file system, a swap area or a partition held open, such as a
// component of a RAID set.
//
// Each group holds, after its first fragments: a copy of the superblock, its record, its inodes, and then
// data. The first also holds the primary superblock before that and the summary area after it, then the root
// directory's block. Every inode is written, so that nothing left on the disk looks like a file.
#include "abi/device.h"
#include "abi/disk.h"
#include "abi/disklabel.h"
#include "abi/ioctl.h"
#include "abi/statvfs.h"
#include "abi/swap.h"
#include "abi/time.h"
#include "runtime.h"
#include "ufs/ffs/cg_record.h"

namespace {

constexpr char ARGUMENTS[] = "[-N] [-O 1|2] [-b block-size] [-f fragment-size] [-i bytes-per-inode] "
                             "[-m free-percent] [-s sectors] [-V name] disk";
constexpr unsigned SECTOR = DEV_BSIZE;
constexpr int DIRECTORY_BLOCK = 512;
constexpr uint8_t DIRECTORY_TYPE = 4; // of an entry, as directories give it
constexpr uint16_t DIRECTORY_MODE = 040755;

struct settings {
    int format = 2;
    int32_t block_size = 8192, fragment_size = 0, minfree = 5;
    int64_t bytes_per_inode = 8192, sectors = 0;
    bool dry_run = false;
    const char* volume_name = "";
};

int log2_of(int64_t n)
{
    int shift = 0;
    while (int64_t{1} << shift < n)
        shift++;
    return shift;
}

bool power_of_two(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

int64_t round_up(int64_t n, int64_t step) { return (n + step - 1) / step * step; }

[[noreturn]] void refuse(const char* what)
{
    dprintf(STDERR, "%s: %s\n", program_name(), what);
    exit(1);
}

// The block device beside a raw one, /dev/sd1a for /dev/rsd1a, by its number, with its path in `block`;
// DEV_NONE if there is none.
dev_t block_device(const char* device, char (&block)[256])
{
    struct stat status;
    if (stat(device, &status) != 0)
        return DEV_NONE;
    if (S_ISBLK(status.st_mode))
        return strlcpy(block, device, sizeof block) < sizeof block ? status.st_rdev : DEV_NONE;
    const char* slash = strrchr(device, '/');
    const size_t start = slash ? slash + 1 - device : 0;
    if (!S_ISCHR(status.st_mode) || device[start] != 'r' ||
        snprintf(block, sizeof block, "%.*s%s", int(start), device, device + start + 1) >=
            int(sizeof block) ||
        stat(block, &status) != 0 || !S_ISBLK(status.st_mode))
        return DEV_NONE;
    return status.st_rdev;
}

// Whether two partitions of one disk share sectors; the raw partition shares them with all.
bool overlap(const disklabel& label, dev_t one, dev_t other)
{
    if (major(one) != major(other) || minor(one) / DISK_NPARTITIONS != minor(other) / DISK_NPARTITIONS)
        return false;
    const unsigned a = minor(one) % DISK_NPARTITIONS, b = minor(other) % DISK_NPARTITIONS;
    if (a == b || a == DISK_RAW_PARTITION || b == DISK_RAW_PARTITION)
        return true;
    const disk_partition &x = label.partitions[a], &y = label.partitions[b];
    return a < label.partition_count && b < label.partition_count && x.offset < uint64_t{y.offset} + y.size &&
           y.offset < uint64_t{x.offset} + x.size;
}

// A partition's block device is opened by one user at a time: a RAID set or a concatenated disk holds its
// components so, as a mount holds its device. Of the partitions sharing sectors with `own`, one that cannot
// be opened for that reason, its node's path in `held`. The nodes are named as `block`'s, by letter.
bool partition_held_open(const disklabel& label, dev_t own, const char* block, char (&held)[256])
{
    const size_t length = strlen(block);
    if (length == 0 || block[length - 1] != 'a' + int(minor(own) % DISK_NPARTITIONS))
        return false;
    for (unsigned partition = 0; partition < DISK_NPARTITIONS; partition++) {
        const dev_t other = makedev(major(own), minor(own) - minor(own) % DISK_NPARTITIONS + partition);
        struct stat status;
        snprintf(held, sizeof held, "%.*s%c", int(length - 1), block, 'a' + partition);
        if (!overlap(label, own, other) || stat(held, &status) != 0 || !S_ISBLK(status.st_mode) ||
            status.st_rdev != other)
            continue;
        const int fd = open(held, O_RDONLY);
        if (fd >= 0)
            close(fd);
        else if (errno == EBUSY)
            return true;
    }
    return false;
}

// A new file system over a mounted one, a swap area or a disk set's component would destroy it under the
// kernel's feet.
void refuse_if_in_use(int fd, const char* device)
{
    disklabel label;
    char block[256];
    const dev_t own = block_device(device, block);
    if (own == DEV_NONE || ioctl(fd, DIOCGDINFO, &label) != 0)
        return;
    char message[256];
    int count;
    struct statvfs* mounts = mounted_file_systems(&count);
    for (int i = 0; i < count; i++) {
        struct stat status;
        const char* from =
            strcmp(mounts[i].f_mntonname, "/") == 0 ? mounted_device("/") : mounts[i].f_mntfromname;
        if (from && stat(from, &status) == 0 && S_ISBLK(status.st_mode) &&
            overlap(label, own, status.st_rdev)) {
            snprintf(message, sizeof message, "%s is in use: %s is mounted on %s", device, from,
                     mounts[i].f_mntonname);
            refuse(message);
        }
    }
    free(mounts);

    count = swapctl(SWCTL_COUNT, nullptr, 0);
    auto* areas = count > 0 ? static_cast<swap_stat_entry*>(calloc(count, sizeof(swap_stat_entry))) : nullptr;
    count = areas ? swapctl(SWCTL_STATS, areas, count) : -1;
    for (int i = 0; i < count; i++)
        if (areas[i].dev != DEV_NONE && overlap(label, own, areas[i].dev)) {
            snprintf(message, sizeof message, "%s is in use: %s is swapped on", device, areas[i].path);
            refuse(message);
        }
    free(areas);

    char held[256];
    if (partition_held_open(label, own, block, held)) {
        snprintf(message, sizeof message,
                 "%s is in use: %s is held open, as by a RAID set or a concatenated disk", device, held);
        refuse(message);
    }
}

int64_t partition_sectors(int fd, const char* device)
{
    uint64_t sectors;
    uint32_t sector_size;
    if (!partition_extent(fd, &sectors, &sector_size))
        die(device);
    if (!sectors)
        refuse("the partition is empty");
    if (sector_size != SECTOR)
        refuse("the disk's sectors are not 512 bytes");
    return int64_t(sectors);
}

// The whole layout, worked out before anything is written.
struct layout {
    fs sb{};
    int64_t sectors = 0;
    uint32_t last_group_frags = 0;
    int32_t summary_frags = 0;
    int64_t root_frag = 0;
    uint32_t record_bytes = 0;
};

// A group's record: the header, then a bit for each inode and each fragment.
uint32_t record_bytes(uint32_t ipg, int32_t fpg) { return sizeof(cg) + ipg / 8 + uint32_t(fpg + 7) / 8; }

void make_plan(const settings& want, layout* out)
{
    fs& sb = out->sb;
    const bool ufs2 = want.format == 2;
    const int32_t bsize = want.block_size, fsize = want.fragment_size;
    if (!power_of_two(bsize) || bsize < FS_MIN_BSIZE || bsize > FS_MAX_BSIZE)
        refuse("the block size must be a power of two from 4096 to 65536");
    if (!power_of_two(fsize) || fsize < int(SECTOR) || fsize > bsize || bsize / fsize > FS_MAX_FRAG)
        refuse("the fragment size must be a power of two, at least 512 and at least an eighth of a block");
    if (want.minfree < 0 || want.minfree > 99)
        refuse("the free percentage must lie from 0 to 99");
    if (want.bytes_per_inode < fsize)
        refuse("there can be no more than one inode for each fragment");

    const int32_t frag = bsize / fsize;
    const int inode_size = ufs2 ? sizeof(ufs2_dinode) : sizeof(ufs1_dinode);
    const int address_size = ufs2 ? sizeof(int64_t) : sizeof(uint32_t);
    const int64_t location = ufs2 ? SBLOCK_UFS2 : SBLOCK_UFS1;
    int64_t size = want.sectors * SECTOR / fsize;
    size -= size % frag;

    sb.fs_magic = ufs2 ? FS_UFS2_MAGIC : FS_UFS1_MAGIC;
    sb.fs_bsize = bsize;
    sb.fs_fsize = fsize;
    sb.fs_frag = frag;
    sb.fs_bmask = -bsize;
    sb.fs_fmask = -fsize;
    sb.fs_bshift = log2_of(bsize);
    sb.fs_fshift = log2_of(fsize);
    sb.fs_fragshift = log2_of(frag);
    sb.fs_fsbtodb = log2_of(fsize / SECTOR);
    sb.fs_qbmask = ~sb.fs_bmask;
    sb.fs_qfmask = ~sb.fs_fmask;
    sb.fs_inopb = bsize / inode_size;
    sb.fs_nindir = bsize / address_size;
    // Whole fragments, but never more than the place the superblock has: larger ones are refused.
    sb.fs_sbsize = int32_t(min<int64_t>(round_up(sizeof(fs), fsize), SBLOCK_SIZE));
    sb.fs_sblockloc = location;

    // The largest group whose record fits in a block, but no larger than the file system.
    const int64_t superblock_frags = round_up((SBLOCK_SIZE + fsize - 1) / fsize, frag);
    sb.fs_sblkno = int32_t(round_up((location + SBLOCK_SIZE + fsize - 1) / fsize, frag));
    sb.fs_cblkno = int32_t(sb.fs_sblkno + superblock_frags);
    int64_t fpg = int64_t(bsize - sizeof(cg)) * 8;
    fpg = min<int64_t>(fpg - fpg % frag, size);
    uint32_t ipg = 0;
    while (true) {
        fpg -= fpg % frag;
        if (fpg <= 0)
            refuse("the file system is too small");
        ipg = uint32_t(round_up(max<int64_t>(fpg * fsize / want.bytes_per_inode, 1), sb.fs_inopb));
        if (record_bytes(ipg, int32_t(fpg)) <= uint32_t(bsize))
            break;
        fpg -= frag;
    }
    out->record_bytes = record_bytes(ipg, int32_t(fpg));
    sb.fs_cgsize = int32_t(round_up(out->record_bytes, fsize));
    sb.fs_iblkno = int32_t(sb.fs_cblkno + round_up(sb.fs_cgsize / fsize, frag));
    sb.fs_dblkno = int32_t(sb.fs_iblkno + int64_t{ipg} / sb.fs_inopb * frag);
    sb.fs_ipg = ipg;
    sb.fs_fpg = int32_t(fpg);

    // A last group too small for its own metadata and a block of data is left off.
    int64_t groups = (size + fpg - 1) / fpg;
    if (size - (groups - 1) * fpg < sb.fs_dblkno + frag) {
        size = (groups - 1) * fpg;
        groups--;
    }
    if (groups <= 0 || sb.fs_dblkno + frag > fpg)
        refuse("the file system is too small for its inodes; raise -i");
    if (groups * ipg > UINT32_MAX - 1)
        refuse("there are too many inodes; raise -i");
    sb.fs_ncg = uint32_t(groups);
    sb.fs_size = size;
    out->last_group_frags = uint32_t(size - (groups - 1) * fpg);

    sb.fs_cssize = int32_t(round_up(groups * sizeof(csum), fsize));
    out->summary_frags = sb.fs_cssize / fsize;
    sb.fs_csaddr = sb.fs_dblkno;
    out->root_frag = sb.fs_csaddr + out->summary_frags;
    if (out->root_frag + 1 > (groups == 1 ? int64_t{out->last_group_frags} : fpg))
        refuse("the file system is too small");
    sb.fs_dsize =
        size - sb.fs_sblkno - int64_t{sb.fs_ncg} * (sb.fs_dblkno - sb.fs_sblkno) - out->summary_frags;

    sb.fs_minfree = want.minfree;
    sb.fs_optim = FS_OPTIMISE_TIME;
    sb.fs_maxcontig = 1;
    sb.fs_maxbpg = sb.fs_nindir;
    sb.fs_maxbsize = bsize;
    sb.fs_maxsymlinklen = UFS_NPOINTERS * address_size;
    sb.fs_old_inodefmt = FS_CURRENT_INODE_FORMAT;
    sb.fs_old_cgmask = -1;
    sb.fs_old_rps = 60;
    sb.fs_old_nspf = fsize / SECTOR;
    sb.fs_old_interleave = 1;
    sb.fs_old_postblformat = 1;
    sb.fs_old_nrpos = 1;
    sb.fs_avgfilesize = 16384;
    sb.fs_avgfpdir = 64;
    sb.fs_clean = FS_IS_CLEAN;

    // Blocks reached through each level of indirection, as far as 64 bits and the addresses go.
    uint64_t blocks = UFS_NDADDR, reach = 1;
    for (int level = 0; level < UFS_NIADDR; level++) {
        reach = reach > (uint64_t{1} << 40) ? reach : reach * uint64_t(sb.fs_nindir);
        blocks += reach;
    }
    const uint64_t widest = ufs2 ? uint64_t{1} << 40 : uint64_t{1} << 31;
    sb.fs_maxfilesize = min(blocks, widest) * uint64_t(bsize) - 1;

    const size_t name_length = strlen(want.volume_name);
    if (name_length >= sizeof sb.fs_volname)
        refuse("the volume name is longer than 31 characters");
    memcpy(sb.fs_volname, want.volume_name, name_length);
    out->sectors = want.sectors;
}

// Writes whole fragments at a fragment's address.
struct writer {
    int fd;
    const char* device;
    const fs& sb;

    void at(int64_t frag, const void* data, size_t bytes) const { at_byte(frag * sb.fs_fsize, data, bytes); }

    void at_byte(int64_t offset, const void* data, size_t bytes) const
    {
        if (pwrite(fd, data, bytes, offset) != ssize_t(bytes))
            die(device);
    }
};

void set_bit(uint8_t* map, uint32_t n) { map[n / 8] |= uint8_t(1u << n % 8); }
bool bit_set(const uint8_t* map, uint32_t n) { return map[n / 8] >> n % 8 & 1; }

// Builds group `index`'s record; the fragments in `used` (counted from the group's start) are taken.
csum make_record(const layout& plan, uint32_t index, uint8_t* record, int64_t used_from, int64_t used_to,
                 time_t now)
{
    const fs& sb = plan.sb;
    memset(record, 0, sb.fs_cgsize);
    auto* header = reinterpret_cast<cg*>(record);
    const uint32_t frags = index == sb.fs_ncg - 1 ? plan.last_group_frags : uint32_t(sb.fs_fpg);
    header->cg_magic = CG_MAGIC;
    header->cg_index = index;
    header->cg_old_time = int32_t(now);
    header->cg_time = now;
    header->cg_nfrags = int32_t(frags);
    header->cg_ninodes = sb.fs_ipg;
    header->cg_initinodes = sb.is_ufs2() ? sb.fs_ipg : 0;
    header->cg_old_cyltotoff = header->cg_old_posoff = header->cg_inomapoff = sizeof(cg);
    header->cg_fragmapoff = header->cg_inomapoff + sb.fs_ipg / 8;
    header->cg_mapendoff = header->cg_fragmapoff + uint32_t(sb.fs_fpg + 7) / 8;
    header->cg_clsumoff = header->cg_clmapoff = header->cg_mapendoff;
    if (!sb.is_ufs2())
        header->cg_old_inoblks = int16_t(sb.fs_ipg / sb.fs_inopb);

    uint8_t* inodes = record + header->cg_inomapoff;
    uint8_t* free = record + header->cg_fragmapoff;
    csum& counts = header->cg_counts;
    counts.cs_nifree = int32_t(sb.fs_ipg);
    if (index == 0) {
        // The two numbers before the root's are never given out.
        for (uint32_t n = 0; n <= UFS_ROOT_INO; n++)
            set_bit(inodes, n);
        counts.cs_nifree -= UFS_ROOT_INO + 1;
        counts.cs_ndir = 1;
    }
    // Only the first group has a boot area and the primary superblock before its copy; in the others those
    // fragments hold data.
    for (uint32_t f = 0; f < frags; f++)
        if ((f >= uint32_t(sb.fs_dblkno) || (index && f < uint32_t(sb.fs_sblkno))) &&
            (f < used_from || f >= used_to))
            set_bit(free, f);
    for (uint32_t block = 0; block < frags; block += sb.fs_frag) {
        int run = 0, in_block = 0;
        for (int i = 0; i <= sb.fs_frag; i++) {
            if (i < sb.fs_frag && bit_set(free, block + i)) {
                run++;
                in_block++;
            } else {
                if (run && run < sb.fs_frag)
                    header->cg_fragruns[run]++;
                run = 0;
            }
        }
        if (in_block == sb.fs_frag)
            counts.cs_nbfree++;
        else
            counts.cs_nffree += in_block;
    }
    return counts;
}

// The root directory: "." and "..", both the root itself, in one directory block.
void make_root(const layout& plan, const writer& out, time_t now)
{
    const fs& sb = plan.sb;
    auto* block = static_cast<uint8_t*>(calloc(1, sb.fs_fsize));
    const auto put_entry = [&](int offset, uint16_t length, const char* name) {
        const uint32_t number = UFS_ROOT_INO;
        const uint8_t name_length = uint8_t(strlen(name));
        memcpy(block + offset, &number, sizeof number);
        memcpy(block + offset + 4, &length, sizeof length);
        block[offset + 6] = DIRECTORY_TYPE;
        block[offset + 7] = name_length;
        memcpy(block + offset + 8, name, name_length);
    };
    put_entry(0, 12, ".");
    put_entry(12, DIRECTORY_BLOCK - 12, "..");
    out.at(plan.root_frag, block, sb.fs_fsize);

    // Its inode, in the first block of inodes.
    memset(block, 0, sb.fs_fsize);
    const size_t offset = UFS_ROOT_INO * sb.inode_size();
    if (sb.is_ufs2()) {
        ufs2_dinode inode{};
        inode.di_mode = DIRECTORY_MODE;
        inode.di_nlink = 2;
        inode.di_size = DIRECTORY_BLOCK;
        inode.di_blocks = uint64_t(sb.fs_fsize) / SECTOR;
        inode.di_blksize = uint32_t(sb.fs_bsize);
        inode.di_atime = inode.di_mtime = inode.di_ctime = inode.di_birthtime = now;
        inode.di_gen = int32_t(now);
        inode.di_db[0] = plan.root_frag;
        memcpy(block + offset, &inode, sizeof inode);
    } else {
        ufs1_dinode inode{};
        inode.di_mode = DIRECTORY_MODE;
        inode.di_nlink = 2;
        inode.di_size = DIRECTORY_BLOCK;
        inode.di_blocks = uint32_t(sb.fs_fsize) / SECTOR;
        inode.di_atime = inode.di_mtime = inode.di_ctime = int32_t(now);
        inode.di_gen = int32_t(now);
        inode.di_db[0] = uint32_t(plan.root_frag);
        memcpy(block + offset, &inode, sizeof inode);
    }
    out.at(sb.fs_iblkno, block, sb.fs_fsize);
    free(block);
}

void build(layout& plan, const writer& out)
{
    fs& sb = plan.sb;
    timespec now_spec{};
    clock_gettime(CLOCK_REALTIME, &now_spec);
    const time_t now = now_spec.tv_sec;
    sb.fs_time = now;
    sb.fs_old_time = int32_t(now);
    sb.fs_id[0] = int32_t(now);
    sb.fs_id[1] = int32_t(getpid() ^ now_spec.tv_nsec);

    // Nothing of an earlier file system may be taken for this one's superblock.
    const size_t chunk = 64 * 1024;
    auto* zeros = static_cast<uint8_t*>(calloc(1, chunk));
    out.at_byte(SBLOCK_UFS1, zeros, SBLOCK_UFS2 + SBLOCK_SIZE - SBLOCK_UFS1);

    const size_t inode_bytes = size_t{sb.fs_ipg} * sb.inode_size();
    auto* summary = static_cast<csum*>(calloc(1, sb.fs_cssize));
    auto* record = static_cast<uint8_t*>(calloc(1, sb.fs_cgsize));
    csum_total total{};
    for (uint32_t index = 0; index < sb.fs_ncg; index++) {
        const int64_t base = sb.group_base(index);
        const bool first = index == 0;
        const csum counts =
            make_record(plan, index, record, first ? sb.fs_csaddr : 0, first ? plan.root_frag + 1 : 0, now);
        summary[index] = counts;
        total.cs_ndir += counts.cs_ndir;
        total.cs_nbfree += counts.cs_nbfree;
        total.cs_nifree += counts.cs_nifree;
        total.cs_nffree += counts.cs_nffree;
        out.at(base + sb.fs_cblkno, record, sb.fs_cgsize);
        for (size_t done = 0; done < inode_bytes; done += chunk)
            out.at_byte((base + sb.fs_iblkno) * sb.fs_fsize + int64_t(done), zeros,
                        min(chunk, inode_bytes - done));
    }
    sb.fs_cstotal = total;
    sb.fs_old_cstotal = {int32_t(total.cs_ndir), int32_t(total.cs_nbfree), int32_t(total.cs_nifree),
                         int32_t(total.cs_nffree)};
    if (!sb.is_ufs2()) {
        sb.fs_old_flags = FS_FLAGS_UPDATED;
        sb.fs_old_size = int32_t(sb.fs_size);
        sb.fs_old_dsize = int32_t(sb.fs_dsize);
        sb.fs_old_csaddr = int32_t(sb.fs_csaddr);
        sb.fs_old_cpg = 1;
        sb.fs_old_ncyl = int32_t(sb.fs_ncg);
    }
    out.at(sb.fs_csaddr, summary, sb.fs_cssize);
    make_root(plan, out, now);

    // The primary superblock, and a copy in every group.
    auto* superblock = static_cast<uint8_t*>(calloc(1, sb.fs_sbsize));
    memcpy(superblock, &sb, sizeof sb);
    out.at_byte(sb.fs_sblockloc, superblock, sb.fs_sbsize);
    for (uint32_t index = 0; index < sb.fs_ncg; index++)
        out.at(sb.group_base(index) + sb.fs_sblkno, superblock, sb.fs_sbsize);
    free(superblock);
    free(record);
    free(summary);
    free(zeros);
}

} // namespace

int main(int argc, char** argv)
{
    settings want;
    for (int option; (option = getopt(argc, argv, "NO:b:f:i:m:s:V:")) != -1;) {
        switch (option) {
        case 'N':
            want.dry_run = true;
            break;
        case 'O':
            want.format = int(number_argument(optarg, INT32_MIN, INT32_MAX));
            if (want.format != 1 && want.format != 2)
                usage(ARGUMENTS);
            break;
        case 'b':
            want.block_size = int32_t(number_argument(optarg, INT32_MIN, INT32_MAX));
            break;
        case 'f':
            want.fragment_size = int32_t(number_argument(optarg, INT32_MIN, INT32_MAX));
            break;
        case 'i':
            want.bytes_per_inode = number_argument(optarg);
            break;
        case 'm':
            want.minfree = int32_t(number_argument(optarg, INT32_MIN, INT32_MAX));
            break;
        case 's':
            want.sectors = number_argument(optarg);
            break;
        case 'V':
            want.volume_name = optarg;
            break;
        default:
            usage(ARGUMENTS);
        }
    }
    if (argc - optind != 1)
        usage(ARGUMENTS);
    if (!want.fragment_size)
        want.fragment_size = want.block_size / 8 < 1024 ? 1024 : want.block_size / 8;

    const char* device = raw_device_path(argv[optind]);
    const int fd = open(device, want.dry_run ? O_RDONLY : O_RDWR);
    if (fd < 0)
        die(device);
    if (!want.dry_run)
        refuse_if_in_use(fd, device);
    const int64_t available = partition_sectors(fd, device);
    if (want.sectors < 0 || want.sectors > available)
        refuse("the size is larger than the partition");
    if (!want.sectors)
        want.sectors = available;

    layout plan;
    make_plan(want, &plan);
    const fs& sb = plan.sb;
    put_format("%s: %lld sectors, UFS%d, %d-byte blocks, %d-byte fragments\n", device,
               static_cast<long long>(plan.sectors), want.format, sb.fs_bsize, sb.fs_fsize);
    put_format("%u groups of %d fragments and %u inodes; superblock copies at", sb.fs_ncg, sb.fs_fpg,
               sb.fs_ipg);
    for (uint32_t index = 0; index < sb.fs_ncg && index < 8; index++)
        put_format(" %lld", static_cast<long long>((sb.group_base(index) + sb.fs_sblkno) << sb.fs_fsbtodb));
    put(sb.fs_ncg > 8 ? " ...\n" : "\n");
    if (!flush_output())
        return 1;
    if (!want.dry_run)
        build(plan, writer{fd, device, plan.sb});
    if (fsync(fd) != 0 && !want.dry_run)
        die(device);
    return 0;
}
