// Crash dumps onto a drive whose label names a smaller sector than the drive's own. A label's entries and a
// driver's counts are in the drive's sectors, so a dump is placed and bounded in those too.
#include "abi/device.h"
#include "abi/disklabel.h"
#include "arch/mips/param.h"
#include "kern/alloc/kmem.h"
#include "kern/device/dk.h"
#include "kernel_test.h"

namespace {

constexpr uint32_t DRIVE_SECTOR = 2048;
constexpr unsigned SWAP_PARTITION = 1;
constexpr uint32_t SWAP_OFFSET = 50, SWAP_SECTORS = 100;

struct written_range {
    daddr_t first = -1, end = 0; // in the drive's sectors
    int64_t bytes = 0;
};
written_range written;

int record_dump(device_t, void*, daddr_t sector, int count)
{
    if (written.first < 0 || sector < written.first)
        written.first = sector;
    written.end = max<daddr_t>(written.end, sector + count);
    written.bytes += int64_t{count} * DRIVE_SECTOR;
    return 0;
}

constexpr dkdriver recording_driver = {.dumpblocks = record_dump};

} // namespace

KERNEL_TEST(a_dump_is_placed_and_bounded_in_the_drives_own_sectors)
{
    kmem_array<dk_state> state(1);
    kmem_array<disklabel> label(1);
    kmem_array<char> memory(8 * DRIVE_SECTOR);
    state[0].flags = DKST_INITIALISED | DKST_ATTACHED;
    state[0].disk.driver = &recording_driver;
    state[0].disk.label = label.data();
    state[0].disk.geometry.sector_size = DRIVE_SECTOR;
    state[0].disk.geometry.total_sectors = 1000;
    state[0].disk.block_shift = 2;
    label[0].sector_size = DEV_BSIZE;
    disk_partition& swap = label[0].partitions[SWAP_PARTITION];
    swap.size = SWAP_SECTORS;
    swap.offset = SWAP_OFFSET;
    swap.fstype = FSTYPE_SWAP;
    const dev_t dev = makedev(0, SWAP_PARTITION);

    // The partition's last eight sectors, named in 512-byte blocks: exactly the bytes given, and no further.
    const daddr_t last_eight = daddr_t{SWAP_SECTORS - 8} * (DRIVE_SECTOR / DEV_BSIZE);
    written = {};
    CHECK_EQ(dk_dump(state.data(), dev, last_eight, memory.data(), memory.size(), 0), 0);
    CHECK_EQ(written.first, SWAP_OFFSET + SWAP_SECTORS - 8);
    CHECK_EQ(written.end, SWAP_OFFSET + SWAP_SECTORS);
    CHECK_EQ(written.bytes, memory.size());

    // One sector later the dump would run past the partition, and nothing is written.
    written = {};
    CHECK_EQ(
        dk_dump(state.data(), dev, last_eight + DRIVE_SECTOR / DEV_BSIZE, memory.data(), memory.size(), 0),
        EINVAL);
    CHECK_EQ(written.bytes, 0);

    // A piece that is not whole sectors of the drive cannot be written.
    CHECK_EQ(dk_dump(state.data(), dev, 0, memory.data(), DRIVE_SECTOR / 2, 0), EFAULT);
    CHECK_EQ(written.bytes, 0);
}
