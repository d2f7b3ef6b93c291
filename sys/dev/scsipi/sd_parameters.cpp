// The size and geometry of a disk, from whichever of the many commands for it the drive knows.
#include "arch/mips/param.h"
#include "dev/scsipi/sd.h"
#include "kern/log/printf.h"

namespace {

// Finds out how large a disk is and what geometry to report for it, and publishes both in
// sd_get_parms. The size comes from the capacity commands, with a list of format capacities or a
// mode page as the fallback or the correction. The geometry comes from one of two mode pages, then
// from the adapter, and is made up if neither helps. Everything is collected in a local record and
// copied to the disk only at the end, so a drive that turns out to be offline leaves the earlier
// values alone. The structures mirror the drive's replies byte for byte.
struct capacity16 {
    be64 last_block;
    be32 block_size;
    uint8_t reserved[20];
};

// Holds the list header and the first descriptor only. The low two bits of `state` tell whether
// the block count describes a medium at all.
struct format_capacities {
    enum : uint8_t { UNFORMATTED = 1, NO_MEDIUM = 3, STATE_MASK = 3 };

    uint8_t reserved[3], list_length;
    be32 blocks;
    uint8_t state;
    be24 block_size;
};

// MAX_OFFSET is the furthest from the start of the reply that the page is believed to begin;
// sense_geometry drops replies that place it later.
struct rigid_geometry_page {
    static constexpr uint8_t CODE = 4;
    static constexpr size_t MAX_OFFSET = 24;

    scsi_page_header header;
    be24 cylinders;
    uint8_t heads, unused[14];
    be16 rpm;
    uint8_t reserved[2];
};

struct flexible_geometry_page {
    static constexpr uint8_t CODE = 5;
    static constexpr size_t MAX_OFFSET = 16;

    scsi_page_header header;
    be16 transfer_rate;
    uint8_t heads, sectors_per_track;
    be16 sector_size, cylinders;
    uint8_t unused[18];
    be16 rpm;
    uint8_t reserved[2];
};

// The block count has 40 bits, split into blocks_high and the 32 bits of `blocks`.
struct simple_device_page {
    static constexpr uint8_t CODE = 6;

    scsi_page_header header;
    uint8_t flags;
    be16 block_size;
    uint8_t blocks_high;
    be32 blocks;
    uint8_t unused[3];
};

static_assert(sizeof(rigid_geometry_page) == 24 && sizeof(flexible_geometry_page) == 32);

} // namespace

static constexpr scsipi_patience CAPACITY_PATIENCE = {.timeout = 20'000};
static constexpr scsipi_patience MODE_PATIENCE = {.timeout = 6000};
static constexpr uint32_t MIN_SECTOR_SIZE = 256, MAX_SECTOR_SIZE = 4096;
static constexpr uint32_t FABRICATED_HEADS = 64, FABRICATED_SECTORS = 32, DEFAULT_RPM = 3600;

scsipi_mode_page sd_mode_page(sd_disk* sd, int flags)
{
    const int quirks = sd->periph->quirks;
    // The ten-byte mode commands are used only if the drive needs them and has no quirk against
    // them. Devices of the reduced set get both quirks in sdattach, and so use the short form.
    return {sd->periph, (quirks & QUIRK_ONLY_BIG_COMMANDS) && !(quirks & QUIRK_SMALL_MODE_SENSE),
            MODE_PATIENCE, flags};
}

static bool is_usable(uint32_t sector_size)
{
    // 512 and 4096 pass. 520 is no power of two, 8192 is too large, and 0 falls below the minimum.
    return powerof2(sector_size) && sector_size >= MIN_SECTOR_SIZE && sector_size <= MAX_SECTOR_SIZE;
}

static uint32_t sd_validate_blksize(scsipi_periph* periph, uint32_t size)
{
    if (is_usable(size))
        return size;
    // 8192 is reported as unsupported and 520 as preposterous; both are replaced by DEV_BSIZE.
    scsipi_printf(periph, "%s sector size: 0x%x.  Defaulting to %d bytes.\n",
                  powerof2(size) ? "unsupported" : "preposterous", size, DEV_BSIZE);
    return DEV_BSIZE;
}

// Returns the number of sectors, or 0.
static uint64_t sd_read_capacity(scsipi_periph* periph, uint32_t* sector_size, int flags)
{
    constexpr uint8_t READ_CAPACITY_16 = 0x10;

    scsi_capacity10 small;
    if (scsipi_fetch(periph, scsi_command10{SCSI_READ_CAPACITY_10}, &small, CAPACITY_PATIENCE,
                     flags | XF_SILENT))
        return 0;
    *sector_size = small.block_size;
    // The highest 32-bit value means that the size does not fit, and the longer command is needed.
    // Any lower one can take the increment without wrapping: a last block of 999 makes 1000
    // sectors.
    if (small.last_block != UINT32_MAX)
        return small.last_block + 1;

    capacity16 large;
    const scsi_block16 command = {
        .opcode = SCSI_SERVICE_ACTION_IN, .flags = READ_CAPACITY_16, .count = sizeof(large)};
    if (scsipi_fetch(periph, command, &large, CAPACITY_PATIENCE, flags | XF_SILENT))
        return 0;
    *sector_size = large.block_size;
    return large.last_block + 1;
}

static sd_medium read_format_capacities(scsipi_periph* periph, disk_parameters* found, int flags)
{
    struct {
        scsi_command10 head;
        uint8_t padding[2];
    } command = {{.opcode = SCSI_READ_FORMAT_CAPACITIES, .length = sizeof(format_capacities)}};

    format_capacities reply;
    const int error = scsipi_fetch(periph, command, &reply, CAPACITY_PATIENCE, flags);
    const uint8_t state = reply.state & format_capacities::STATE_MASK;
    // An empty list says nothing about a medium, so it counts as offline, like any error but
    // EFTYPE. The state taken from the reply above is not used until this check has passed.
    if (error || !reply.list_length)
        return error == EFTYPE ? sd_medium::unformatted : sd_medium::offline;
    if (state == format_capacities::UNFORMATTED)
        return sd_medium::unformatted;
    if (state == format_capacities::NO_MEDIUM || !reply.blocks)
        return sd_medium::offline;

    found->sectors = reply.blocks;
    found->sector_size = reply.block_size;
    return sd_medium::ready;
}

static sd_medium get_capacity(sd_disk* sd, disk_parameters* found, int flags)
{
    found->sectors = sd_read_capacity(sd->periph, &found->sector_size, flags);
    if (!found->sectors)
        return read_format_capacities(sd->periph, found, flags);

    // The capacity reply is sometimes no help for the sector size, so the block descriptor of the
    // mode data is tried. If that fails too, the odd size stays and sd_validate_blksize settles
    // it.
    if (!is_usable(found->sector_size)) {
        scsipi_mode_page mode = sd_mode_page(sd, flags | XF_SILENT);
        if (mode.sense(0, 0, sizeof(scsi_block_descriptor)) == 0 && mode.descriptor())
            found->sector_size = mode.descriptor()->block_size;
    }
    return sd_medium::ready;
}

// A device of the reduced command set has a page of its own for this.
static sd_medium get_simple_capacity(sd_disk* sd, disk_parameters* found, int flags)
{
    found->sectors = sd_read_capacity(sd->periph, &found->sector_size, flags);
    scsipi_mode_page mode = sd_mode_page(sd, flags);
    // Here the mode page is required as well as the capacity, so either one failing makes the
    // device offline.
    if (!found->sectors ||
        mode.sense(MODE_SENSE_NO_DESCRIPTORS, simple_device_page::CODE, sizeof(simple_device_page)))
        return sd_medium::offline;
    const simple_device_page* page = mode.page<simple_device_page>();
    if (!page)
        return sd_medium::offline;

    if (!is_usable(found->sector_size))
        found->sector_size = page->block_size;
    // A nonzero high byte means a count beyond 32 bits, and the page then wins: high 1 and low 0
    // make 4294967296 sectors. Otherwise the capacity command's figure is kept, and a difference
    // is only printed.
    if (page->blocks_high)
        found->sectors = uint64_t{page->blocks_high} << 32 | page->blocks;
    else if (page->blocks != found->sectors)
        printf("RBC size: mode sense=%llu, get cap=%llu\n", uint64_t{page->blocks}, found->sectors);
    return sd_medium::ready;
}

// Asks for the bare page first, and then with room for a block descriptor.
template <typename Page>
static const Page* sense_geometry(scsipi_mode_page* mode, uint8_t first_byte1)
{
    // The second request runs only if the first fails. It clears the no-descriptor bit and makes
    // room for what the drive may put before the page.
    if (mode->sense(first_byte1, Page::CODE, sizeof(Page)) &&
        mode->sense(0, Page::CODE, sizeof(Page) + sizeof(scsi_block_descriptor)))
        return nullptr;
    return mode->page_offset() <= Page::MAX_OFFSET ? mode->page<Page>() : nullptr;
}

static bool set_geometry(disk_parameters* found, uint32_t heads, uint32_t cylinders, uint32_t sectors,
                         uint32_t rpm)
{
    found->heads = heads;
    found->cylinders = cylinders;
    found->sectors_per_track = sectors;
    found->rpm = rpm ? rpm : DEFAULT_RPM;
    // False if any of the three is zero, though the fields have been written by then. The caller
    // goes on to another source, which overwrites them.
    return heads && cylinders && sectors;
}

static bool sd_get_parms_page4(sd_disk* sd, disk_parameters* found, int flags)
{
    scsipi_mode_page mode = sd_mode_page(sd, flags | XF_SILENT);
    const auto* page = sense_geometry<rigid_geometry_page>(&mode, MODE_SENSE_NO_DESCRIPTORS);
    // Both are divisors in the next step, so they must be checked before it.
    if (!page || !page->heads || !page->cylinders)
        return false;
    // This page has no sectors per track, so an average is derived: 2097152 sectors over 16 heads
    // and 2048 cylinders give 64. The remainder is dropped, and a result of 0 makes set_geometry
    // refuse.
    return set_geometry(found, page->heads, page->cylinders, found->sectors / (page->heads * page->cylinders),
                        page->rpm);
}

static bool sd_get_parms_page5(sd_disk* sd, disk_parameters* found, int flags)
{
    scsipi_mode_page mode = sd_mode_page(sd, flags | XF_SILENT);
    const auto* page = sense_geometry<flexible_geometry_page>(&mode, 0);
    return page && set_geometry(found, page->heads, page->cylinders, page->sectors_per_track, page->rpm);
}

static void fabricate_geometry(disk_parameters* found)
{
    // One cylinder is 64 * 32 = 2048 sectors, so 2097152 sectors become 1024 cylinders. A part of
    // a cylinder at the end is not counted, but found->sectors still is exact.
    set_geometry(found, FABRICATED_HEADS, found->sectors / (FABRICATED_HEADS * FABRICATED_SECTORS),
                 FABRICATED_SECTORS, 0);
}

static void get_geometry(sd_disk* sd, disk_parameters* found, int flags)
{
    // The rigid page is tried first on fixed disks and the flexible page first on removable ones;
    // the other one is the fallback.
    auto first = sd_get_parms_page4, second = sd_get_parms_page5;
    if (sd->is_removable())
        std::swap(first, second);
    // Optical devices are not asked for either page and go straight to the adapter.
    if (sd->periph->type != SCSI_TYPE_OPTICAL && (first(sd, found, flags) || second(sd, found, flags)))
        return;

    printf("%s: fabricating a geometry\n", sd->dk.name);
    const auto getgeom = sd->periph->channel->adapter->getgeom;
    // An adapter may have its own idea of the geometry; the made-up one is used if it has no such
    // hook or the hook declines.
    if (!getgeom || !getgeom(sd->periph, found, found->sectors))
        fabricate_geometry(found);
    // Set here for both ways, as the adapter's hook is not relied on for the speed.
    found->rpm = DEFAULT_RPM;
}

sd_medium sd_get_parms(sd_disk* sd, int flags)
{
    const bool simple = sd->periph->type == SCSI_TYPE_SIMPLE_DIRECT;
    disk_parameters found = {};
    const sd_medium medium = (simple ? get_simple_capacity : get_capacity)(sd, &found, flags);
    // Nothing has been stored yet, so the disk keeps the parameters it had.
    if (medium == sd_medium::offline)
        return medium;

    // An unformatted medium must not inherit the size of the one before it.
    if (medium == sd_medium::ready) {
        // The size must be usable before anything is published, and the geometry below needs the
        // sector count, so the order matters.
        found.sector_size = sd_validate_blksize(sd->periph, found.sector_size);
        if (simple)
            fabricate_geometry(&found);
        else
            get_geometry(sd, &found, flags);
    }
    sd->parameters = found;
    sd->dk.disk.geometry = {found.sectors, found.sector_size, found.sectors_per_track, found.heads,
                            found.cylinders};
    // Comes last, since it announces the geometry that has just been filled in.
    disk_set_info(sd->dk.dev, &sd->dk.disk, sd->product);
    return medium;
}
