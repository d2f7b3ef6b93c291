// Where a DECstation's disks keep their labels: ours anywhere in sector 0, Ultrix's table in sector 31.
#include "arch/mips/param.h"
#include "kern/device/disk.h"
#include "kern/log/printf.h"
#include "kern/vfs/buf.h"
#include "lib/string.h"

namespace {

// Reads and replaces disk labels, with both directions going through a sector_buffer that holds
// one sector. readdisklabel() first makes the caller's label good enough for the driver to accept
// reads, then searches sector 0 and falls back on Ultrix's table. It returns null for success and
// otherwise a message. writedisklabel() returns an error number, and overwrites a label only where
// it finds a valid one.
constexpr unsigned LABEL_SECTOR = 0;
constexpr unsigned ULTRIX_SECTOR = 31;
constexpr uint32_t ULTRIX_MAGIC = 0x32957;

// Mirrors the sector on the disk: 440 + 4 + 4 bytes leave 64 of 512, which is eight pairs of
// words. The assertion below therefore fails if DISK_NPARTITIONS is changed from 8.
struct ultrix_sector {
    uint8_t superblock[440];
    uint32_t magic;
    uint32_t valid;
    struct {
        uint32_t size, start;
    } partitions[DISK_NPARTITIONS];
};
static_assert(sizeof(ultrix_sector) == DEV_BSIZE);

// One sector of a disk, for a scope.
class sector_buffer : noncopyable {
public:
    // The buffer holds at least DEV_BSIZE bytes even if the label gives a smaller sector size or
    // 0, so the Ultrix table and a search of DEV_BSIZE bytes stay inside it.
    sector_buffer(dev_t dev, dev_strategy_fn driver, const disklabel* disk)
        : strategy(driver), geometry(disk), bp(geteblk(max<size_t>(disk->sector_size, DEV_BSIZE)))
    {
        bp->b_dev = dev;
    }
    ~sector_buffer() { brelse(bp, 0); }

    [[nodiscard]] int read(unsigned sector) { return disk_read_sectors(strategy, geometry, bp, sector, 1); }

    // Sends the same buffer out again. The block and the length are not set here, so read() must
    // have come first. BD_DONE has to be cleared, or biowait() would take the finished read for
    // the end of this write.
    [[nodiscard]] int write_back()
    {
        bp->b_flags &= ~B_READ;
        bp->b_dstate &= ~BD_DONE;
        bp->b_resid = 0;
        strategy(bp);
        return biowait(bp);
    }

    char* data() const { return static_cast<char*>(bp->b_data); }

    // The first valid label within `size` bytes, or null.
    disklabel* find_label(size_t size) const
    {
        // The result points into the buffer and is good only as long as this object. The partition
        // count is checked before dkcksum(), whose sum runs as far as that count.
        for (size_t offset = 0; offset + sizeof(disklabel) <= size; offset += sizeof(uint32_t)) {
            auto* label = reinterpret_cast<disklabel*>(data() + offset);
            if (label->magic == DISKLABEL_MAGIC && label->magic2 == DISKLABEL_MAGIC &&
                label->partition_count <= DISK_NPARTITIONS && dkcksum(label) == 0)
                return label;
        }
        return nullptr;
    }

private:
    const dev_strategy_fn strategy;
    const disklabel* const geometry;
    buf* const bp;
};

const char* compat_label(sector_buffer* sector, disklabel* label)
{
    if (sector->read(ULTRIX_SECTOR) != 0)
        return "I/O error";
    const auto* table = reinterpret_cast<const ultrix_sector*>(sector->data());
    if (table->magic != ULTRIX_MAGIC)
        return "no disk label";

    // Fields that are not set here keep what the caller's label already held.
    label->magic = ULTRIX_MAGIC;
    strncpy(label->pack_name, "Ultrix label", sizeof(label->pack_name));
    label->rpm = 3600;
    label->interleave = 1;
    label->flags = 0;
    label->boot_area_size = label->superblock_size = 8192;
    label->partition_count = DISK_NPARTITIONS;
    for (unsigned i = 0; i < DISK_NPARTITIONS; i++) {
        label->partitions[i] = {.size = table->partitions[i].size,
                                .offset = table->partitions[i].start,
                                .fragment_size = 1024,
                                .fstype = i == DISK_SWAP_PARTITION ? FSTYPE_SWAP : FSTYPE_FFS};
    }
    printf("WARNING: using Ultrix partition information\n");
    return nullptr;
}

} // namespace

const char* readdisklabel(dev_t dev, dev_strategy_fn strategy, disklabel* label, cpu_disklabel*)
{
    // The driver checks our reads against this same label.
    constexpr uint32_t UNKNOWN_SIZE = 0x1fffffff;
    if (label->total_sectors == 0)
        label->total_sectors = UNKNOWN_SIZE;
    label->partition_count = 1;
    label->partitions[0].offset = 0;
    if (label->partitions[0].size == 0)
        label->partitions[0].size = UNKNOWN_SIZE;

    sector_buffer sector(dev, strategy, label);
    // A failed read and a missing label both lead to the Ultrix table. If the disk cannot be read
    // at all, the read there reports it.
    const disklabel* found = sector.read(LABEL_SECTOR) == 0 ? sector.find_label(DEV_BSIZE) : nullptr;
    if (!found)
        return compat_label(&sector, label);
    *label = *found;
    return nullptr;
}

// An empty partition at the start of the disk ends every transfer before sector 0: it reaches no label.
static bool holds_label_sector(const disk_partition& partition)
{
    return partition.offset == LABEL_SECTOR && partition.size != 0;
}

// A label is only ever replaced where it is; making the first one is the installer's work.
int writedisklabel(dev_t dev, dev_strategy_fn strategy, disklabel* label, cpu_disklabel*)
{
    // If the partition written through does not hold sector 0, partition 0 of the same disk is
    // used instead, provided it does. With eight partitions, minor 10 is partition 2, and 10 - 2
    // gives minor 8.
    if (const unsigned partition = minor(dev) % DISK_NPARTITIONS;
        !holds_label_sector(label->partitions[partition])) {
        if (!holds_label_sector(label->partitions[0]))
            return EXDEV;
        dev = makedev(major(dev), minor(dev) - partition);
    }

    sector_buffer sector(dev, strategy, label);
    TRY(sector.read(LABEL_SECTOR));
    disklabel* stored = sector.find_label(label->sector_size);
    if (!stored)
        return ESRCH;
    *stored = *label;
    // The whole sector was read before, so the bytes around the label go back unchanged.
    return sector.write_back();
}
