// Disk labels: their checksum, the rules for replacing one, and the bounds they set on transfers.
#include "arch/mips/param.h"
#include "kern/device/disk.h"
#include "kern/vfs/buf.h"
#include "lib/bits.h"

// Guards the disk label and uses it to bound transfers. A label is sealed with a checksum, and
// setdisklabel() accepts a new one only if that checksum holds and open partitions keep their
// place. The bounds checks cut or refuse a buffer against the media or a partition, reporting
// through b_error and b_resid. convertdisklabel() makes sure that a label has a raw partition,
// using disk_read_sectors() to test the size claimed for the disk.
int disklabel_dev_unit(dev_t dev) { return disk_unit(dev); }

// XORs the label's 16-bit words, from its start to the end of the counted entries. The checksum
// field is among them, so a sealed label sums to 0: if the other words give 0x12cb, storing 0x12cb
// cancels them.
uint16_t dkcksum_sized(const disklabel* label, size_t partition_count)
{
    const auto* word = reinterpret_cast<const uint16_t*>(label);
    const auto* end = reinterpret_cast<const uint16_t*>(label->partitions + partition_count);
    uint16_t sum = 0;
    while (word < end)
        sum ^= *word++;
    return sum;
}

uint16_t dkcksum(const disklabel* label) { return dkcksum_sized(label, label->partition_count); }

void disklabel_seal(disklabel* label)
{
    // The old checksum would otherwise be mixed into the new one.
    label->checksum = 0;
    label->checksum = dkcksum(label);
}

// An open partition may only grow. One that is to be dropped stays as it is.
static int keep_open_partition(const disk_partition& current, disk_partition* wanted)
{
    if (wanted->fstype == FSTYPE_UNUSED && current.fstype != FSTYPE_UNUSED)
        *wanted = current;
    // With a current offset of 100 and size of 50, a size of 60 at offset 100 passes; a size of
    // 40, or any other offset, is EBUSY.
    return wanted->offset == current.offset && wanted->size >= current.size ? 0 : EBUSY;
}

// A sector must fit in a buffer: the label is read and written a sector at a time.
int setdisklabel(disklabel* current, disklabel* wanted, uint32_t open_mask, cpu_disklabel*)
{
    if (!wanted->sectors_per_cylinder || !wanted->sector_size || wanted->sector_size % DEV_BSIZE ||
        wanted->sector_size > MAXBSIZE)
        return EINVAL;

    // A label that only drops the old one brings entries that nothing checks: an open partition goes too.
    if (wanted->magic == DISKLABEL_INVALID_MAGIC && open_mask)
        return EBUSY;
    if (wanted->magic != DISKLABEL_INVALID_MAGIC) {
        // The order matters: the partition count is checked before dkcksum() uses it to decide how
        // far to read.
        if (wanted->magic != DISKLABEL_MAGIC || wanted->magic2 != DISKLABEL_MAGIC ||
            wanted->partition_count > DISK_NPARTITIONS || dkcksum(wanted) != 0)
            return EINVAL;
        // The shift discards the partitions that the new label still has. With a count of 4 and
        // partition 5 open, 0x20 >> 4 leaves 2, so the label is refused.
        if (open_mask >> wanted->partition_count)
            return EBUSY;
        for (unsigned i = 0; i < wanted->partition_count; i++)
            if (open_mask & bit(i))
                TRY(keep_open_partition(current->partitions[i], &wanted->partitions[i]));
        // keep_open_partition() may have put old entries back, which makes the checksum that was
        // just verified stale.
        disklabel_seal(wanted);
    }
    *current = *wanted;
    return 0;
}

uint32_t disk_partitions_in_use(const disk* dk) { return dk->open_mask & ~bit(DISK_RAW_PARTITION); }

static bool has_usable_geometry(const disklabel* label)
{
    // Also protects the divisions made by callers: a sector smaller than DEV_BSIZE would come out
    // as zero blocks.
    return label->sector_size >= DEV_BSIZE && label->sectors_per_cylinder;
}

// Cuts a request to the `size` units that there are. Returns 1 to go on, 0 at the end, -1 beyond it.
static int fit_request(buf* bp, uint32_t unit_size, uint64_t size)
{
    if (bp->b_blkno < 0 || uint64_t(bp->b_blkno) > size) {
        bp->b_error = EINVAL;
        return -1;
    }
    const uint64_t left = size - bp->b_blkno;
    // Counts a partial unit as a whole one. With 512-byte units, a size of 100 and a start at 98,
    // a request of 2048 bytes needs 4 units but has 2 left, so it is cut to 1024 bytes.
    if (howmany<uint32_t>(bp->b_bcount, unit_size) <= left)
        return 1;
    if (left == 0) {
        // Starting exactly at the end is no error: nothing is transferred and the whole count is
        // left over.
        bp->b_resid = bp->b_bcount;
        return 0;
    }
    bp->b_bcount = uint32_t(left) * unit_size;
    return 1;
}

int bounds_check_with_mediasize(buf* bp, int sector_size, uint64_t media_sectors)
{
    return fit_request(bp, sector_size, media_sectors) > 0;
}

int bounds_check_with_label(disk* dk, buf* bp, bool label_writable)
{
    const disklabel* label = dk->label;
    const disk_partition& partition = label->partitions[disk_part(bp->b_dev)];
    if (!has_usable_geometry(label)) {
        bp->b_error = EINVAL;
        return -1;
    }
    // Partition sizes count the disk's sectors while b_blkno counts DEV_BSIZE blocks, hence the
    // shift by block_shift.
    if (const int fits = fit_request(bp, DEV_BSIZE, uint64_t{partition.size} << dk->block_shift); fits <= 0)
        return fits;

    if (!(bp->b_flags & B_READ) && !label_writable) {
        const daddr_t label_block = (dk->label_sector + label->partitions[DISK_RAW_PARTITION].offset)
                                    << dk->block_shift;
        const daddr_t first = bp->b_blkno + (daddr_t{partition.offset} << dk->block_shift);
        // Both positions are now absolute blocks. A write of 8 blocks from block 0 covers a label
        // at block 1 and gets EROFS; one starting at block 2 does not.
        if (first <= label_block && label_block < first + howmany(bp->b_bcount, DEV_BSIZE)) {
            bp->b_error = EROFS;
            return -1;
        }
    }

    // The cylinder, for the queues that sort by it.
    bp->b_resid =
        (uint32_t(bp->b_blkno) + partition.offset) / btodb(label->sector_size) / label->sectors_per_cylinder;
    return 1;
}

int disk_read_sectors(dev_strategy_fn strategy, const disklabel* label, buf* bp, unsigned sector, int count)
{
    if (!has_usable_geometry(label))
        return EINVAL;
    bp->b_blkno = btodb(daddr_t{sector} * label->sector_size);
    bp->b_bcount = count * label->sector_size;
    bp->b_flags |= B_READ;
    // A reused buffer may still be marked done from its last transfer, and biowait() must wait for
    // this one.
    bp->b_dstate &= ~BD_DONE;
    bp->b_error = 0;
    bp->b_resid = sector / label->sectors_per_cylinder;
    strategy(bp);
    return biowait(bp);
}

static bool starts_the_disk(const disk_partition& partition)
{
    return partition.offset == 0 && partition.size;
}

const char* convertdisklabel(disklabel* label, dev_strategy_fn strategy, buf* bp, uint32_t total_sectors)
{
    disk_partition* const partitions = label->partitions;
    disk_partition& raw = partitions[DISK_RAW_PARTITION];
    // Reading the last sector tests the claimed size. A size of zero skips the read, so the
    // subtraction cannot wrap.
    const bool size_known =
        total_sectors && disk_read_sectors(strategy, label, bp, total_sectors - 1, 1) == 0;

    if (label->partition_count > DISK_RAW_PARTITION && starts_the_disk(raw))
        return nullptr;
    // Other machines keep their raw partition one place further on.
    if (label->partition_count > DISK_RAW_PARTITION + 1 &&
        starts_the_disk(partitions[DISK_RAW_PARTITION + 1])) {
        std::swap(raw, partitions[DISK_RAW_PARTITION + 1]);
        return nullptr;
    }
    if (!size_known)
        return "no raw partition and disk reports bad geometry";
    if (label->partition_count >= DISK_NPARTITIONS)
        return "no raw partition and partition table is full";

    while (label->partition_count < DISK_RAW_PARTITION)
        partitions[label->partition_count++] = {};
    // Moves the entries from the raw slot onwards up by one, last first so that none is
    // overwritten, and counts the new entry. If the raw slot is 2 and the count 3, entry 2 goes to
    // 3 and the count becomes 4. The check for a full table above leaves room for this.
    for (unsigned i = label->partition_count++; i > DISK_RAW_PARTITION; i--)
        partitions[i] = partitions[i - 1];
    raw = {.size = total_sectors};
    return nullptr;
}
