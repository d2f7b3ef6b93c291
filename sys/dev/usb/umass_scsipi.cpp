// USB mass storage under the SCSI layer: a SCSI or ATAPI bus with one opening, whose transfers run through
// the device's wire protocol. A failed command's sense data is fetched here, on the same opening, before the
// transfer is handed back.
#include "dev/scsipi/atapibus.h"
#include "dev/usb/umassvar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/physio.h"
#include "kern/log/printf.h"
#include "kern/vfs/buf.h"
#include "lib/string.h"

// Passes commands from the SCSI layer to the device's wire protocol and turns each outcome back
// into a SCSI-layer error. umass_scsipi_request() refuses a command or starts its transfer;
// umass_scsipi_cb() then finishes it or starts a REQUEST SENSE, which ends in
// umass_scsipi_sense_cb(). Whichever step ends the command calls scsipi_done(). The sense command
// and the failure flag exist once per device, which holds up because the channel has a single
// opening. The attach functions allocate that state and configure a child bus on it, and the
// detach functions free it.
static constexpr int UMASS_SCSIID_HOST = 1, UMASS_SCSIID_DEVICE = 0;
static constexpr int UMASS_ATAPI_DRIVE = 0;
static constexpr int UMASS_TARGETS = 2;
static constexpr int SENSE_COMMAND_SIZE = 12; // ATAPI and UFI packets; SCSI takes the first 6
static constexpr int SCSI_SENSE_COMMAND_SIZE = 6;
static constexpr uint8_t SENSE_LENGTH_OLD = 18; // what a device older than SPC-2 returns
static constexpr int SCSI_VERSION_SPC2 = 4;
static constexpr int SENSE_LUN_SHIFT = 5;
static constexpr int SENSE_ALLOCATION_BYTE = 4;

// Every device gets these: USB disks seldom know the 6-byte forms, nor the opcode report.
static constexpr int UMASS_BUS_QUIRKS = QUIRK_ONLY_BIG_COMMANDS | QUIRK_NO_OPCODE_REPORT;

// UFI floppies whose geometry is known by their size.
static constexpr uint64_t UFI_SECTORS_720K = 1440, UFI_SECTORS_1440K = 2880;
static constexpr uint32_t UFI_HEADS = 2, UFI_CYLINDERS = 80;

// The channel points at the adapter beside it and the child bus is given the channel's address, so
// this structure must stay where it was allocated until the child is gone.
struct umassbus_softc {
    device_t sc_child; // the scsibus or atapibus
    atapi_adapter sc_adapter;
    scsipi_channel sc_channel;
    // Kept here and not in umass_scsipi_cb()'s frame, which is gone by the time the sense transfer
    // completes.
    uint8_t sc_sense_cmd[SENSE_COMMAND_SIZE];
    bool sc_failed; // the device said the command failed, before its sense was fetched
};

// A command the device failed, whose sense gives no reason and leaves data unmoved: the SCSI layer would take
// it for a success and keep the bytes that never came.
static bool failed_without_reason(const umassbus_softc* scbus, const scsipi_xfer* xs)
{
    // These flags explain a short transfer even without a sense key. A failed read with 512 bytes
    // left, no sense key and no flag counts as having no reason; the same read with FILE_MARK set
    // does not.
    constexpr uint8_t flags =
        scsi_sense_data::FILE_MARK | scsi_sense_data::END_OF_MEDIUM | scsi_sense_data::WRONG_LENGTH;
    return scbus->sc_failed && xs->resid > 0 && xs->sense.key() == SKEY_NO_SENSE &&
           !(xs->sense.flags & flags);
}

static umass_softc* softc_of(scsipi_channel* channel)
{
    return device_private<umass_softc>(channel->adapter->dev);
}

static void umass_scsipi_sense_cb(umass_softc* sc, void* priv, int residue, int status)
{
    auto* xs = static_cast<scsipi_xfer*>(priv);
    // Cleared before scsipi_done(), so that the fetch no longer counts as running when the command
    // is handed back.
    sc->sc_sense = false;
    switch (status) {
    // A wire without a status phase reports its sense fetch as unknown too. Taking that as success
    // keeps one sense fetch from calling for another.
    case STATUS_CMD_OK:
    case STATUS_CMD_UNKNOWN:
        // The residue of the failed command itself stays as it was.
        xs->error = residue <= SENSE_LENGTH_OLD ? XE_SENSE : XE_SHORTSENSE;
        if (failed_without_reason(sc->bus, xs))
            xs->error = XE_RESET; // run it again
        break;
    // A sense fetch that fails is not repeated; the command ends here with an adapter error.
    default:
        xs->error = XE_ADAPTER_FAILURE;
        break;
    }
    scsipi_done(xs);
}

static void umass_scsipi_cb(umass_softc* sc, void* priv, int residue, int status)
{
    auto* xs = static_cast<scsipi_xfer*>(priv);
    scsipi_periph* periph = xs->periph;
    // Stored before the sense fetch, because failed_without_reason() later needs the residue of
    // the command and not that of the fetch.
    xs->resid = residue;
    switch (status) {
    case STATUS_CMD_OK:
        xs->error = XE_NOERROR;
        break;
    case STATUS_CMD_UNKNOWN:
    case STATUS_CMD_FAILED: {
        sc->sc_sense = true;
        // Tells a reported failure from a missing status. After an unknown status, empty sense
        // simply means that the command worked, so it must not cause a rerun.
        sc->bus->sc_failed = status == STATUS_CMD_FAILED;
        uint8_t* cmd = sc->bus->sc_sense_cmd;
        memset(cmd, 0, SENSE_COMMAND_SIZE);
        cmd[0] = SCSI_REQUEST_SENSE;
        // The LUN goes in the top three bits: LUN 2 gives 0x40.
        cmd[1] = uint8_t(periph->lun << SENSE_LUN_SHIFT);
        cmd[SENSE_ALLOCATION_BYTE] =
            periph->version < SCSI_VERSION_SPC2 ? SENSE_LENGTH_OLD : uint8_t(sizeof(xs->sense));
        // Packet protocols take the command padded with zeros to 12 bytes; the others get just the
        // 6 that carry meaning.
        const bool packet = sc->sc_cmd == UMASS_CPROTO_ATAPI || sc->sc_cmd == UMASS_CPROTO_UFI;
        sc->sc_methods->transfer(sc, periph->lun, cmd, packet ? SENSE_COMMAND_SIZE : SCSI_SENSE_COMMAND_SIZE,
                                 &xs->sense, cmd[SENSE_ALLOCATION_BYTE], DIR_IN, xs->timeout, 0,
                                 umass_scsipi_sense_cb, xs);
        // The command is still open at this point; umass_scsipi_sense_cb() finishes it.
        return;
    }
    case STATUS_WIRE_FAILED:
        xs->error = XE_RESET;
        break;
    case STATUS_TIMEOUT:
        xs->error = XE_TIMEOUT;
        break;
    // The cases above cover every value of umass_outcome, so only a value outside that enum gets
    // here.
    default:
        panic("%s: Unknown status %d in umass_scsipi_cb", device_xname(sc->sc_dev), status);
    }
    scsipi_done(xs);
}

static void umass_scsipi_request(scsipi_channel* channel, adapter_request request, void* argument)
{
    // Other requests carry no transfer to finish, so they are ignored.
    if (request != ADAPTER_RUN_XFER)
        return;
    auto* xs = static_cast<scsipi_xfer*>(argument);
    umass_softc* sc = softc_of(channel);
    if (sc->sc_dying) {
        xs->error = XE_ADAPTER_FAILURE;
        return scsipi_done(xs);
    }
    // The cast lets one test catch negative lengths as well: -1 becomes 4294967295 and is refused.
    if (uint32_t(xs->data_length) > UMASS_MAX_TRANSFER_SIZE) {
        printf("umass_cmd: large datalen, %d\n", xs->data_length);
        xs->error = XE_ADAPTER_FAILURE;
        return scsipi_done(xs);
    }
    // A polled command would have to wait for a synchronous transfer, which cannot complete while polling.
    if (xs->control & XF_POLL) {
        xs->error = XE_ADAPTER_FAILURE;
        return scsipi_done(xs);
    }
    // A direction needs both a length and a flag; a command flagged for input with length 0 goes
    // out as DIR_NONE.
    int dir = DIR_NONE;
    if (xs->data_length && (xs->control & XF_DATA_IN))
        dir = DIR_IN;
    else if (xs->data_length && (xs->control & XF_DATA_OUT))
        dir = DIR_OUT;
    sc->sc_methods->transfer(sc, xs->periph->lun, xs->command, xs->command_length, xs->data, xs->data_length,
                             dir, xs->timeout, 0, umass_scsipi_cb, xs);
}

// Uses the same limit as umass_scsipi_request(), so that large raw I/O is cut into pieces here and
// not refused there. The general minphys() may lower the count further.
static void umass_scsipi_minphys(buf* bp)
{
    if (uint32_t(bp->b_bcount) > UMASS_MAX_TRANSFER_SIZE)
        bp->b_bcount = UMASS_MAX_TRANSFER_SIZE;
    minphys(bp);
}

static int umass_scsipi_ioctl(scsipi_channel*, ioctl_word, void*, int, proc*) { return ENOTTY; }

// Both sizes have 2 heads and 80 cylinders, so 1440 sectors give 9 per track and 2880 give 18. On
// false the parameters are left untouched.
static bool umass_scsipi_getgeom(scsipi_periph* periph, disk_parameters* parameters, uint64_t sectors)
{
    const umass_softc* sc = softc_of(periph->channel);
    if (sc->sc_cmd != UMASS_CPROTO_UFI || (sectors != UFI_SECTORS_720K && sectors != UFI_SECTORS_1440K))
        return false;
    parameters->heads = UFI_HEADS;
    parameters->cylinders = UFI_CYLINDERS;
    parameters->sectors_per_track = uint32_t(sectors / (UFI_HEADS * UFI_CYLINDERS));
    return true;
}

static void umass_atapi_probe_device(scsipi_bus* atapi, int target)
{
    scsipi_channel* channel = atapi->channel;
    // There is just one drive, and a repeated probe must not create a second periph for it.
    if (target != UMASS_ATAPI_DRIVE || scsipi_lookup_periph(channel, target, 0))
        return;
    scsipi_periph* periph = scsipi_alloc_periph(KM_SLEEP);
    periph->channel = channel;
    periph->target = target;
    // Set before the inquiry, which is already a command to this device.
    periph->quirks = channel->default_quirks;

    auto* inquiry = static_cast<scsi_inquiry_data*>(kmem_zalloc(sizeof(scsi_inquiry_data), KM_SLEEP));
    if (scsipi_inquire(periph, inquiry, XF_DISCOVERY)) {
        kmem_free(inquiry, sizeof(*inquiry));
        scsipi_free_periph(periph);
        return;
    }
    // An escaped byte can take four characters, as in \377, so 8, 16 and 4 bytes need 33, 65 and
    // 17 with the terminator.
    struct strings {
        char vendor[33], product[65], revision[17];
    };
    auto* text = static_cast<strings*>(kmem_zalloc(sizeof(strings), KM_SLEEP));
    strnvisx(text->vendor, sizeof(text->vendor), inquiry->vendor, sizeof(inquiry->vendor),
             VIS_TRIM | VIS_OCTAL);
    strnvisx(text->product, sizeof(text->product), inquiry->product, sizeof(inquiry->product),
             VIS_TRIM | VIS_OCTAL);
    strnvisx(text->revision, sizeof(text->revision), inquiry->revision, sizeof(inquiry->revision),
             VIS_TRIM | VIS_OCTAL);
    periph->type = inquiry->device & SCSI_TYPE_MASK;
    const bool removable = inquiry->medium & scsi_inquiry_data::REMOVABLE;
    if (removable)
        periph->flags |= PF_REMOVABLE;
    periph_attach_args args = {
        .periph = periph,
        .pattern = {uint8_t(inquiry->device), removable, text->vendor, text->product, text->revision},
        .inquiry = inquiry,
        .version = uint8_t(inquiry->version & SCSI_VERSION_MASK)};
    // The periph is not freed here after this call, unlike on the failed inquiry above. The
    // strings and inquiry data are freed right after it, so pointers from args must not be kept.
    atapi_probe_device(atapi, target, periph, &args);
    kmem_free(text, sizeof(*text));
    kmem_free(inquiry, sizeof(*inquiry));
}

static umassbus_softc* umass_scsipi_setup(umass_softc* sc)
{
    auto* scbus = static_cast<umassbus_softc*>(kmem_zalloc(sizeof(umassbus_softc), KM_SLEEP));
    sc->bus = scbus;
    scsipi_adapter& adapter = scbus->sc_adapter;
    adapter.dev = sc->sc_dev;
    adapter.channel_count = 1;
    adapter.request = umass_scsipi_request;
    adapter.minphys = umass_scsipi_minphys;
    adapter.ioctl = umass_scsipi_ioctl;
    adapter.getgeom = umass_scsipi_getgeom;

    scsipi_channel& channel = scbus->sc_channel;
    channel.adapter = &scbus->sc_adapter;
    channel.number = 0;
    channel.flags = CHAN_OWN_OPENINGS | CHAN_NO_SETTLE;
    channel.openings = 1;
    channel.max_periph_openings = 1;
    // The device's own bus quirks are merged here once, so sc_busquirks must be final before the
    // bus is attached.
    channel.default_quirks = sc->sc_busquirks | UMASS_BUS_QUIRKS;
    return scbus;
}

int umass_scsi_attach(umass_softc* sc)
{
    umassbus_softc* scbus = umass_scsipi_setup(sc);
    scbus->sc_channel.bustype = &scsi_bustype;
    scbus->sc_channel.target_count = UMASS_TARGETS;
    // maxlun is the highest LUN and not a count, so 0 gives one LUN.
    scbus->sc_channel.lun_count = sc->maxlun + 1;
    // The host takes ID 1 of the two, which leaves 0 for the device.
    scbus->sc_channel.own_id = UMASS_SCSIID_HOST;
    static_assert(UMASS_SCSIID_DEVICE < UMASS_TARGETS && UMASS_SCSIID_HOST < UMASS_TARGETS);
    scbus->sc_child = config_found(sc->sc_dev, &scbus->sc_channel, scsiprint, {.iattr = "scsi"});
    return 0;
}

int umass_atapi_attach(umass_softc* sc)
{
    umassbus_softc* scbus = umass_scsipi_setup(sc);
    // Set before config_found(), since the child bus may probe as soon as it attaches.
    scbus->sc_adapter.probe_device = umass_atapi_probe_device;
    scbus->sc_channel.bustype = &umass_atapi_bustype;
    scbus->sc_channel.target_count = UMASS_TARGETS;
    scbus->sc_channel.lun_count = 1;
    scbus->sc_channel.own_id = UMASS_ATAPI_DRIVE;
    scbus->sc_child = config_found(sc->sc_dev, &scbus->sc_channel, atapiprint, {.iattr = "atapi"});
    return 0;
}

// The child bus uses the channel inside this allocation, so it must be detached first. The null
// pointer afterwards is what umass_bus_child() and umass_bus_child_detached() test for.
static void umass_bus_free(umass_softc* sc)
{
    kmem_free(sc->bus, sizeof(umassbus_softc));
    sc->bus = nullptr;
}

void umass_scsi_detach(umass_softc* sc) { umass_bus_free(sc); }
void umass_atapi_detach(umass_softc* sc) { umass_bus_free(sc); }

// Null means either that no bus is set up or that no child is attached to it.
device* umass_bus_child(const umass_softc* sc) { return sc->bus ? sc->bus->sc_child : nullptr; }

// Forgets the child so that umass_bus_child() does not return a device that is gone.
void umass_bus_child_detached(umass_softc* sc)
{
    if (sc->bus)
        sc->bus->sc_child = nullptr;
}
