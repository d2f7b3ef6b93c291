// The driver of SCSI and ATAPI disks. Partitions, labels and queueing are the shared disk code's.
#include "dev/scsipi/sd.h"

#include "kern/device/physio.h"
#include "kern/device/pmf.h"
#include "kern/device/wedge.h"
#include "kern/fd/file.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "kern/vfs/buf.h"
#include "lib/format.h"
#include "lib/string.h"

// Drives SCSI and ATAPI disks by supplying the hooks that the shared block-device and disk layers
// call. A buffer enters at sdstrategy, waits in the disk queue, comes back to sd_diskstart to be
// sent as a command, and ends in sddone; raw reads and writes join the same path through physio.
// The dirty mark ties the parts together: writes and dumps set it, sd_flush clears it, and last
// close, suspend and shutdown flush only while it is set. First open must lock the door and learn
// the size before it marks the medium as loaded.
extern cfdriver sd_cd;
extern const bdevsw sd_bdevsw;
extern const cdevsw sd_cdevsw;

static constexpr int TRANSFER_TIMEOUT = 60'000, FLUSH_TIMEOUT = 100'000, DUMP_TIMEOUT = 10'000;
static constexpr int SPIN_UP_SECONDS = 5;

static sd_disk* disk_of(dev_t dev) { return device_lookup_private<sd_disk>(&sd_cd, disk_unit(dev)); }

// The write cache

namespace {

// Only the start of the page is declared, though the drive is asked for FULL_SIZE bytes. The two
// bits have opposite senses: READ_DISABLED set means that the read cache is off, WRITE_ENABLED set
// means that the write cache is on.
struct caching_page {
    static constexpr uint8_t CODE = 8, READ_DISABLED = 0x01, WRITE_ENABLED = 0x04;
    static constexpr size_t FULL_SIZE = 20;

    scsi_page_header header;
    uint8_t flags;
};

} // namespace

// The mark is taken off first, so that a write that overlaps the flush puts it back.
static int sd_flush(sd_disk* sd, int flags)
{
    sd->dirty = false;
    // Such drives are not sent the command at all. That counts as success, and the mark stays off.
    if (sd->periph->version < SCSI_VERSION_2 || (sd->periph->quirks & QUIRK_NO_CACHE_SYNC))
        return 0;
    // A drive that rejects the command as illegal also counts as flushed, because judge_key in
    // sense.cpp turns that sense key into 0 when this flag is set.
    const int error = scsipi_issue(sd->periph, scsi_block10{SCSI_SYNCHRONIZE_CACHE}, {FLUSH_TIMEOUT},
                                   flags | XF_IGNORE_ILLEGAL_REQUEST);
    // The data may still be in the cache only, so the mark returns and the next close, suspend or
    // shutdown tries again.
    if (error)
        sd->dirty = true;
    return error;
}

// A failed flush is reported but not passed on: the answer is true either way, so a drive that
// cannot flush does not hold up a suspend or a shutdown.
static bool flush_if_dirty(device_t self, int flags)
{
    auto* sd = device_private<sd_disk>(self);
    if (sd->dirty && sd_flush(sd, flags))
        aprint_error_dev(self, "cache synchronization failed\n");
    return true;
}

static bool sd_suspend(device_t self, const pmf_qual*) { return flush_if_dirty(self, XF_POLL); }
static bool sd_shutdown(device_t self, int) { return flush_if_dirty(self, XF_POLL); }

// `kind` is added to the page code and picks the set of values: 0 for the current ones,
// MODE_PAGE_CHANGEABLE for a mask of the bits that the drive lets one change. On success *page
// points into `mode`, so it must not outlive it or be kept across another sense.
static int sense_caching_page(sd_disk* sd, scsipi_mode_page* mode, uint8_t kind, caching_page** page)
{
    if (sd->periph->version < SCSI_VERSION_2)
        return EOPNOTSUPP;
    TRY(mode->sense(MODE_SENSE_NO_DESCRIPTORS, caching_page::CODE | kind, caching_page::FULL_SIZE));
    *page = mode->page<caching_page>();
    return *page ? 0 : EIO;
}

static int sd_getcache(sd_disk* sd, int* result)
{
    constexpr uint8_t HAS_DPO_AND_FUA = 0x10;
    scsipi_mode_page mode = sd_mode_page(sd, XF_SILENT);
    caching_page* page;
    TRY(sense_caching_page(sd, &mode, 0, &page));

    *result = (page->flags & caching_page::READ_DISABLED ? 0 : DISK_CACHE_READ) |
              (page->flags & caching_page::WRITE_ENABLED ? DISK_CACHE_WRITE : 0) |
              (page->header.code & MODE_PAGE_SAVEABLE ? DISK_CACHE_SAVE : 0);
    // These come from the mode header, not from the page. A drive with QUIRK_NO_FUA is reported as
    // having neither, in step with sd_diskstart, which never sends it those bits.
    if ((mode.device_specific() & HAS_DPO_AND_FUA) && !(sd->periph->quirks & QUIRK_NO_FUA))
        *result |= DISK_CACHE_FUA | DISK_CACHE_DPO;

    // The same mode object is used again, so the current values had to be read first. In this
    // reply a set bit means "may be changed", which is why READ_DISABLED is not inverted here. A
    // failure only leaves out the changeable flags.
    if (sense_caching_page(sd, &mode, MODE_PAGE_CHANGEABLE, &page) == 0)
        *result |= (page->flags & caching_page::READ_DISABLED ? DISK_CACHE_READ_CHANGEABLE : 0) |
                   (page->flags & caching_page::WRITE_ENABLED ? DISK_CACHE_WRITE_CHANGEABLE : 0);
    return 0;
}

static int sd_setcache(sd_disk* sd, int wanted)
{
    scsipi_mode_page mode = sd_mode_page(sd, 0);
    caching_page* page;
    TRY(sense_caching_page(sd, &mode, 0, &page));

    // The bits that are not ours are kept. With flags 0x11 and both caches wanted, 0x10 survives
    // the mask, READ_DISABLED stays off and WRITE_ENABLED is added, which gives 0x14.
    const uint8_t flags = (page->flags & ~(caching_page::READ_DISABLED | caching_page::WRITE_ENABLED)) |
                          (wanted & DISK_CACHE_READ ? 0 : caching_page::READ_DISABLED) |
                          (wanted & DISK_CACHE_WRITE ? caching_page::WRITE_ENABLED : 0);
    // The exchange stores the new flags in the page that select sends, and compares the old ones,
    // so a request that changes neither bit sends no command.
    if (std::exchange(page->flags, flags) == flags)
        return 0;
    return mode.select(MODE_SELECT_PAGE_FORMAT | (wanted & DISK_CACHE_SAVE ? MODE_SELECT_SAVE : 0));
}

// Transfers

static void sdstrategy(buf* bp)
{
    sd_disk* sd = disk_of(bp->b_dev);
    // Only a buffer that is admitted goes on to the disk queue; nothing more is done here for the
    // others.
    if (scsipi_block_admit(sd, bp))
        dk_strategy(&sd->dk, bp);
}

static int sd_diskstart(device_t self, buf* bp)
{
    auto* sd = device_private<sd_disk>(self);
    // Marked before the command goes out, so that a flush asked for while the write is under way
    // is not skipped.
    if (!(bp->b_flags & B_READ))
        sd->dirty = true;

    uint8_t flags = 0;
    if (!(sd->periph->quirks & QUIRK_NO_FUA))
        flags = (bp->b_flags & B_MEDIA_FUA ? SCSI_RW_FUA : 0) | (bp->b_flags & B_MEDIA_DPO ? SCSI_RW_DPO : 0);
    return scsipi_block_diskstart(sd, bp, flags, TRANSFER_TIMEOUT);
}

// A flush may have overtaken this write in the drive's queue.
static void sddone(scsipi_xfer* xs, int error)
{
    // Say a write starts and sets the mark, a flush then clears it, and the drive runs the flush
    // first: the written data is in the cache with no mark. Setting it again on completion closes
    // that gap. Data-out commands that carry no buffer do not count as disk writes.
    if (xs->bp && (xs->control & XF_DATA_OUT))
        device_private<sd_disk>(xs->periph->dev)->dirty = true;
    scsipi_block_done(xs, error);
}

static void sdminphys(buf* bp) { scsipi_block_minphys(disk_of(bp->b_dev), bp); }

static void sd_iosize(device_t self, int* bytes)
{
    // The ordinary transfer limit is applied to a made-up buffer, and whatever count is left is
    // the answer. The buffer has no b_dev, so the disk comes from `self` and sdminphys cannot be
    // used.
    buf probe = {};
    probe.b_bcount = *bytes;
    scsipi_block_minphys(device_private<sd_disk>(self), &probe);
    *bytes = probe.b_bcount;
}

static int sdread(dev_t dev, uio* io, int) { return physio(sdstrategy, nullptr, dev, B_READ, sdminphys, io); }

static int sdwrite(dev_t dev, uio* io, int)
{
    return physio(sdstrategy, nullptr, dev, B_WRITE, sdminphys, io);
}

static int restart_pack(sd_disk* sd)
{
    printf("%s: pack is stopped, restarting...\n", sd->dk.name);
    // The start command can fail with sense data of its own. While this flag is set,
    // sd_interpret_sense leaves that to the generic rules; otherwise a drive that still asks to be
    // started would bring us back here again and again.
    scsipi_periph_set(sd->periph, PF_RECOVERING);
    const int error = scsipi_start(sd->periph, SCSI_UNIT_START,
                                   XF_URGENT | XF_TAG_HEAD | XF_THAW_PERIPH | XF_FREEZE_PERIPH);
    scsipi_periph_clear(sd->periph, PF_RECOVERING);
    if (error)
        aprint_error_dev(sd->dk.dev, "unable to restart pack\n");
    // ERR_RESTART has the command that met the stopped pack issued again. If the start failed, its
    // error becomes the result of that command instead.
    return error ? error : ERR_RESTART;
}

// ask_driver in sense.cpp calls this before the generic rules. ERR_JUSTRETURN hands the decision
// to them, and any other value is final.
static int sd_interpret_sense(scsipi_xfer* xs)
{
    scsipi_periph* periph = xs->periph;
    auto* sd = device_private<sd_disk>(periph->dev);
    const scsi_sense_data& sense = xs->sense;
    if (periph->flags & PF_RECOVERING)
        return ERR_JUSTRETURN;

    if (xs->command[0] == SCSI_PREVENT_ALLOW && sense.says(SKEY_ILLEGAL_REQUEST, ASC_INVALID_FIELD)) {
        if (!(xs->control & XF_SILENT))
            scsipi_printf(periph, "no door lock\n");
        // The flag is set on the failed command itself, so that when ERR_JUSTRETURN is returned
        // below, judge_key finds it and makes the result 0. A drive without a door lock can thus
        // still be opened.
        xs->control |= XF_IGNORE_ILLEGAL_REQUEST;
    }
    // While sd_firstopen is still probing, no medium is known, so a probe does not wait here for a
    // spin-up or start the unit.
    if (!sd->has_medium())
        return ERR_JUSTRETURN;

    if (sense.says(SKEY_NOT_READY, ASC_BECOMING_READY)) {
        printf("%s: waiting for pack to spin up...\n", sd->dk.name);
        // The command is tried again after five seconds, given in clock ticks.
        return scsipi_restart_paused(xs, SPIN_UP_SECONDS * hz);
    }
    if (sense.says(SKEY_NOT_READY, ASC_START_REQUIRED))
        return restart_pack(sd);
    // read_format_capacities takes EFTYPE to mean an unformatted medium rather than a drive that
    // is offline.
    return sense.says(SKEY_MEDIUM_ERROR, ASC_FORMAT_CORRUPTED) ? EFTYPE : ERR_JUSTRETURN;
}

// Open and close

static int lock_door(sd_disk* sd, uint8_t type)
{
    // The flags keep a drive that rejects the command, or that reports a changed medium, from
    // failing the open. For a fixed disk nothing is sent and the result is 0.
    constexpr int flags = XF_SILENT | XF_IGNORE_ILLEGAL_REQUEST | XF_IGNORE_MEDIA_CHANGE;
    return sd->is_removable() ? scsipi_prevent(sd->periph, type, flags) : 0;
}

static int sd_firstopen(dev_t dev, int flags, int mode, lwp*)
{
    sd_disk* sd = disk_of(dev);
    scsipi_adapter* adapter = sd->periph->channel->adapter;
    TRY(scsipi_adapter_addref(adapter));
    // Each early return below gives the adapter reference back. Only the dismiss at the end, once
    // nothing more can fail, keeps it for the open disk.
    scope_exit let_go([&] { scsipi_adapter_delref(adapter); });

    const int silence = scsipi_block_silence(dev, flags, mode);
    TRY(scsipi_block_spin_up(sd, silence, silence));
    TRY(lock_door(sd, SCSI_PREVENT_REMOVAL));
    // The size is asked for only when no medium is known yet. An unformatted medium passes, with a
    // size of zero, so that the disk can still be opened; only an offline one undoes the lock and
    // fails.
    if (!sd->has_medium() && sd_get_parms(sd, 0) == sd_medium::offline) {
        (void)lock_door(sd, SCSI_ALLOW_REMOVAL);
        return ENXIO;
    }
    // Set last, because other code takes the loaded mark as proof that the parameters have been
    // read.
    scsipi_periph_set(sd->periph, PF_MEDIA_LOADED | PF_OPEN);
    let_go.dismiss();
    return 0;
}

static int sd_lastclose(device_t self)
{
    auto* sd = device_private<sd_disk>(self);
    // Writes still in flight must finish before the flush, or their data could reach the cache
    // after it. The release comes last, since the flush still needs the device.
    scsipi_wait_drain(sd->periph);
    flush_if_dirty(self, 0);
    scsipi_block_release(sd);
    return 0;
}

static int sdopen(dev_t dev, int flags, int mode, lwp* l)
{
    sd_disk* sd = disk_of(dev);
    if (!sd)
        return ENXIO;
    return device_is_active(sd->dk.dev) ? scsipi_block_open(sd, dev, flags, mode, l) : ENODEV;
}

static int sdclose(dev_t dev, int flags, int mode, lwp* l)
{
    return dk_close(&disk_of(dev)->dk, dev, flags, mode, l);
}

static void sd_label(device_t self, disklabel* label)
{
    const auto* sd = device_private<sd_disk>(self);
    memcpy(label->type_name, sd->product, sizeof(label->type_name));
    label->rpm = sd->parameters.rpm;
    if (sd->is_removable())
        label->flags |= DISKLABEL_REMOVABLE;
}

// Control

static int eject(sd_disk* sd, dev_t dev, bool force)
{
    if (!sd->is_removable())
        return ENOTTY;
    // Without force, the shared code may refuse the eject and its error is returned before the
    // drive is told anything.
    if (!force)
        TRY(scsipi_block_prepare_eject(sd, dev));
    return scsipi_start(sd->periph, SCSI_UNIT_EJECT, 0);
}

static int sdioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    sd_disk* sd = disk_of(dev);
    if (!sd)
        return ENXIO;
    // Without a medium only the raw partition accepts requests, which keeps eject and door lock
    // usable on an empty drive.
    if (!sd->has_medium() && disk_part(dev) != DISK_RAW_PARTITION)
        return EIO;
    // These two act on the drive's cache, so a descriptor opened only for reading may not use
    // them.
    if ((cmd == DIOCSCACHEFLAGS || cmd == DIOCSYNCCACHE) && !(flags & FWRITE))
        return EBADF;

    // The argument is read as an int only by the cases that define it so; the default case passes
    // on the untyped pointer.
    int* const word = static_cast<int*>(data);
    switch (cmd) {
    case DIOCLOCK:
        if (!sd->is_removable())
            return ENOTTY;
        return scsipi_prevent(sd->periph, *word ? SCSI_PREVENT_REMOVAL : SCSI_ALLOW_REMOVAL, 0);
    case DIOCEJECT:
        return eject(sd, dev, *word);
    // The old request always forces, whatever its argument holds.
    case DIOCEJECT_OLD:
        return eject(sd, dev, true);
    case DIOCGCACHEFLAGS:
        return sd_getcache(sd, word);
    case DIOCSCACHEFLAGS:
        return sd_setcache(sd, *word);
    case DIOCSYNCCACHE:
        // A nonzero argument flushes even when nothing is marked as dirty.
        return sd->dirty || *word ? sd_flush(sd, 0) : 0;
    default:
        return scsipi_block_ioctl(sd, dev, cmd, data, flags, l);
    }
}

// Dumps

// Nothing else runs any more, so the pool and the queue are not to be trusted: straight to the adapter.
static int sd_dumpblocks(device_t self, void* address, daddr_t sector, int count)
{
    // Static, so that a dump needs neither an allocation nor much stack. It is shared by all
    // units, and each call wipes it before use.
    static scsipi_xfer xs;
    auto* sd = device_private<sd_disk>(self);
    // The block field of a ten-byte command has 32 bits; a larger sector number would be cut off
    // and overwrite some other part of the disk.
    if (sector > UINT32_MAX)
        return EINVAL;

    zero(xs);
    callout_init(&xs.callout, 0);
    store(xs.command, scsi_block10{.opcode = SCSI_WRITE_10, .block = sector, .count = count});
    xs.command_length = sizeof(scsi_block10);
    xs.control = XF_POLL | XF_NOSLEEP | XF_DATA_OUT;
    xs.periph = sd->periph;
    xs.retries = SCSIPI_RETRIES;
    xs.timeout = DUMP_TIMEOUT;
    xs.data = static_cast<uint8_t*>(address);
    // The residual starts at the full length, as for any transfer: 128 sectors of 512 bytes give
    // 65536 for both.
    xs.resid = xs.data_length = count * sd->parameters.sector_size;

    // A dump goes past sd_diskstart and sddone, so it has to set the mark itself for the shutdown
    // flush to see it.
    sd->dirty = true;
    scsipi_adapter_request(sd->periph->channel, ADAPTER_RUN_XFER, &xs);
    // Polling can end without the transfer having completed, so a clear error field alone does not
    // prove success.
    return (xs.status & XSTAT_DONE) && xs.error == XE_NOERROR ? 0 : EIO;
}

static int sddump(dev_t dev, daddr_t block, void* address, size_t size)
{
    sd_disk* sd = disk_of(dev);
    if (sd && !device_is_active(sd->dk.dev))
        return ENODEV;
    return sd && sd->has_medium() ? dk_dump(&sd->dk, dev, block, address, size, 0) : ENXIO;
}

static int sdsize(dev_t dev)
{
    sd_disk* sd = disk_of(dev);
    // -1 stands for "no such disk" or one that is not active, since the result is a size and has
    // no room for an error number.
    return sd && device_is_active(sd->dk.dev) ? dk_size(&sd->dk, dev) : -1;
}

// Autoconfiguration

static constexpr inquiry_pattern sd_patterns[] = {
    {SCSI_TYPE_DIRECT, false}, {SCSI_TYPE_DIRECT, true},         {SCSI_TYPE_OPTICAL, false},
    {SCSI_TYPE_OPTICAL, true}, {SCSI_TYPE_SIMPLE_DIRECT, false}, {SCSI_TYPE_SIMPLE_DIRECT, true},
};

// In order: the sense hook that runs before the generic rules, the shared start routine, and the
// completion hook that renews the dirty mark.
static constexpr scsipi_periph_switch sd_switch = {sd_interpret_sense, scsipi_block_start, sddone};

static constexpr dkdriver sddkdriver = {
    .strategy = sdstrategy,
    .minphys = sdminphys,
    .open = sdopen,
    .close = sdclose,
    .diskstart = sd_diskstart,
    .iosize = sd_iosize,
    .dumpblocks = sd_dumpblocks,
    .lastclose = sd_lastclose,
    .firstopen = sd_firstopen,
    .label = sd_label,
};

static int sdmatch(device_t, cfdata*, void* aux) { return scsipi_match_patterns(aux, sd_patterns); }

static void announce_medium(sd_disk* sd)
{
    constexpr int flags = XF_DISCOVERY | XF_SILENT_NODEV | XF_IGNORE_ILLEGAL_REQUEST | XF_IGNORE_MEDIA_CHANGE;
    if (sd->periph->quirks & QUIRK_START_FIRST)
        (void)scsipi_start(sd->periph, SCSI_UNIT_START, XF_SILENT);

    // The size is asked for only if the unit answers that it is ready, so an empty drive costs one
    // command at boot.
    const sd_medium medium =
        scsipi_test_unit_ready(sd->periph, flags) ? sd_medium::offline : sd_get_parms(sd, XF_DISCOVERY);
    if (medium != sd_medium::ready) {
        aprint_normal_dev(sd->dk.dev, "%s\n",
                          medium == sd_medium::offline ? "drive offline" : "unformatted media");
        return;
    }

    const disk_parameters& found = sd->parameters;
    // Room for five digits, a space, the unit and the terminator.
    char size[sizeof("99999 MB")];
    format_bytes(size, sizeof(size), found.sectors * found.sector_size);
    aprint_normal_dev(sd->dk.dev, "%s, %ld cyl, %ld head, %ld sec, %ld bytes/sect x %llu sectors\n", size,
                      long(found.cylinders), long(found.heads), long(found.sectors_per_track),
                      long(found.sector_size), found.sectors);
}

static void sdattach(device_t, device_t self, void* aux)
{
    auto* sd = device_private<sd_disk>(self);
    const auto* args = static_cast<periph_attach_args*>(aux);
    // The inquiry field need not end in a NUL, so the length is bounded. The record's copy is one
    // byte longer, and that last byte is never written here.
    memcpy(sd->product, args->pattern.product, strnlen(args->pattern.product, sizeof(sd->product) - 1));
    // Type and quirks must be in place before the attach and the first commands: sd_get_parms
    // chooses its method by the type, and sd_mode_page its command size by the quirks.
    args->periph->type = args->pattern.type & SCSI_TYPE_MASK;
    if (args->periph->type == SCSI_TYPE_SIMPLE_DIRECT)
        args->periph->quirks |= QUIRK_ONLY_BIG_COMMANDS | QUIRK_SMALL_MODE_SENSE;

    scsipi_block_attach(sd, self, aux, &sddkdriver, &sd_switch, nullptr);
    // This has to come before the wedge search, which reads the disk and needs its sector size.
    announce_medium(sd);
    dkwedge_discover(&sd->dk.disk);
    scsipi_register_power_handler(self, sd_suspend, sd_shutdown);
}

static int sddetach(device_t self, int flags)
{
    return scsipi_block_detach(device_private<sd_disk>(self), flags, &sd_bdevsw, &sd_cdevsw);
}

cfattach sd_ca = {
    .name = "sd",
    .private_size = sizeof(sd_disk),
    .flags = CFATTACH_DETACH_SHUTDOWN,
    .match = sdmatch,
    .attach = sdattach,
    .detach = sddetach,
};

const bdevsw sd_bdevsw = {
    .open = sdopen,
    .close = sdclose,
    .strategy = sdstrategy,
    .ioctl = sdioctl,
    .dump = sddump,
    .psize = sdsize,
    .devtounit = disklabel_dev_unit,
    .driver = &sd_cd,
    .flags = DEVSW_TYPE_DISK | DEVSW_MPSAFE,
};

const cdevsw sd_cdevsw = {
    .open = sdopen,
    .close = sdclose,
    .read = sdread,
    .write = sdwrite,
    .ioctl = sdioctl,
    .devtounit = disklabel_dev_unit,
    .driver = &sd_cd,
    .flags = DEVSW_TYPE_DISK | DEVSW_MPSAFE,
};
