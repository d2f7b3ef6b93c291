// The array's own start routine, behind the disk layer's partition check.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "dev/parvane/rf_raid.h"
#include "kern/device/device.h"
#include "kernel_test.h"

// The disk layer refuses a transfer beyond the partition or of part of a sector before the array sees it;
// a partition that the label makes larger than the array, or a caller that skips the layer, meets the
// array's own check, which must take no opening.
KERNEL_TEST(raid_start_refuses_transfers_past_the_array_or_of_part_of_a_sector)
{
    constexpr int unit_number = 7;
    constexpr uint64_t sectors = 1000;
    raid_unit* unit = raidget(unit_number, true);
    CHECK(unit != nullptr);
    rf_array* array = &unit->array;
    mutex_init(&array->arrayLock, MUTEX_DEFAULT, IPL_VM);
    array->arraySectors = sectors;
    array->sectorShift = 9;
    array->sectorSize = 512;
    array->sectorSizeMask = 511;
    array->openings = 6;

    static constinit cfdata entry = {
        .name = "raid", .attachment = "raid", .unit = unit_number, .state = CFSTATE_STAR};
    const device_t dev = config_attach_pseudo(&entry);
    CHECK(dev != nullptr);
    device_private<raid_softc>(dev)->unit = unit;

    buf* bp = getiobuf(nullptr, true);
    static char data[2048];
    bp->b_data = data;
    bp->b_flags = B_READ;

    // Not yet valid: nothing is looked at.
    bp->b_rawblkno = 0;
    bp->b_bcount = 512;
    CHECK_EQ(raid_diskstart(dev, bp), ENODEV);
    array->isValid = 1;

    struct transfer {
        daddr_t block;
        int bytes;
    };
    for (const transfer& t : {transfer{daddr_t(sectors), 512},      // one past the end
                              transfer{daddr_t(sectors - 1), 1024}, // runs over the end
                              transfer{daddr_t(sectors - 1), 513},  // the last sector and a piece
                              transfer{0, 100},                     // part of one sector
                              transfer{0, 612},                     // one sector and a piece
                              transfer{daddr_t(sectors + 5), 0},    // nothing, but past the end
                              transfer{daddr_t(-1), 512}}) {        // wraps round
        bp->b_rawblkno = t.block;
        bp->b_bcount = t.bytes;
        bp->b_resid = 77;
        CHECK_EQ(raid_diskstart(dev, bp), ENOSPC);
        CHECK_EQ(bp->b_resid, 0);
    }
    CHECK_EQ(array->openings, 6);

    // With every opening taken, even a good request waits for one.
    array->openings = 0;
    bp->b_rawblkno = 0;
    bp->b_bcount = 512;
    CHECK_EQ(raid_diskstart(dev, bp), EAGAIN);
    CHECK_EQ(array->openings, 0);

    putiobuf(bp);
    array->isValid = 0;
    CHECK_EQ(config_detach(dev, 0), 0); // frees the unit record
    CHECK(raidget(unit_number, false) == nullptr);
}
