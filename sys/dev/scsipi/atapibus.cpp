/*
 * Attaches an ATAPI bus to the channel its adapter offers and has each drive number probed. The
 * attach routine sets up the channel, holds a reference on the adapter and calls the adapter's
 * probe hook in turn for each number. For a drive that answers, control comes back through
 * atapi_probe_device(), which adds quirks, enters the peripheral in the channel and looks for a
 * driver. Detaching is left to the routines in the shared bus layer.
 */
#include "dev/scsipi/atapibus.h"

#include "kern/log/printf.h"

static constexpr scsi_quirk_pattern drive(const char* name, const char* revision, int quirks)
{
    return {{SCSI_TYPE_CDROM, true, name, "", revision}, quirks};
}

// Matched against the inquiry data in atapi_probe_device(). An entry names one revision, so a
// model with the same trouble in two revisions is listed twice.
static constexpr scsi_quirk_pattern atapi_quirk_patterns[] = {
    drive("ALPS ELECTRIC CO.,LTD. DC544C", "SW03D", QUIRK_NO_TEST_READY),
    drive("CD-ROM  CDR-N16", "1.25", QUIRK_NO_CAPACITY),
    drive("CD-ROM  CDR-S1", "1.70", QUIRK_NO_CAPACITY),
    drive("CR-2801TE", "1.07", QUIRK_ODD_SENSE),
    drive("CREATIVECD3630E", "AC101", QUIRK_ODD_SENSE),
    drive("FX320S", "q01", QUIRK_ODD_SENSE),
    drive("GCD-R580B", "1.00", QUIRK_LITTLE_ENDIAN_TOC),
    drive("HITACHI CDR-7730", "0008a", QUIRK_ODD_SENSE),
    drive("MATSHITA CR-574", "1.02", QUIRK_NO_CAPACITY),
    drive("MATSHITA CR-574", "1.06", QUIRK_NO_CAPACITY),
    drive("Memorex CRW-2642", "1.0g", QUIRK_ODD_SENSE),
    drive("NEC                 CD-ROM DRIVE:273", "4.21", QUIRK_NO_TEST_READY),
    drive("SANYO CRD-254P", "1.02", QUIRK_NO_CAPACITY),
    drive("SANYO CRD-256P", "1.02", QUIRK_NO_CAPACITY),
    drive("SANYO CRD-S54P", "1.08", QUIRK_NO_CAPACITY),
};

int atapiprint(void*, const char* parent_name)
{
    // Autoconfiguration passes a parent name only when no driver took the device, so the full line
    // is printed just then.
    if (parent_name)
        aprint_normal("atapibus at %s", parent_name);
    return PRINT_UNCONFIGURED;
}

static int atapibusprint(void* aux, const char* parent_name)
{
    const auto* args = static_cast<periph_attach_args*>(aux);
    const inquiry_pattern& found = args->pattern;
    if (parent_name)
        aprint_normal("%s", parent_name);
    aprint_normal(" drive %d: <%s, %s, %s> %s %s", args->periph->target, found.vendor, found.product,
                  found.revision, scsipi_dtype(found.type & SCSI_TYPE_MASK),
                  found.removable ? "removable" : "fixed");
    return PRINT_UNCONFIGURED;
}

device_t atapi_probe_device(scsipi_bus* bus, int drive, scsipi_periph* periph, periph_attach_args* args)
{
    // The quirks are added before the peripheral is entered and offered, so a driver sees them
    // from its first command on. They are ORed in, which keeps those the adapter has set.
    if (const scsi_quirk_pattern* entry = scsipi_find_pattern(args->pattern, atapi_quirk_patterns))
        periph->quirks |= entry->quirks;

    scsipi_insert_periph(bus->channel, periph);
    if (device_t child =
            config_found(bus->dev, args, atapibusprint, {.submatch = config_stdsubmatch, .locators = &drive}))
        return child;
    {
        // Removal needs the channel lock. The block ends the guard before the peripheral is freed.
        spin_guard held(channel_lock(periph));
        scsipi_remove_periph(bus->channel, periph);
    }
    scsipi_free_periph(periph);
    return nullptr;
}

static int atapibusmatch(device_t, cfdata*, void* aux)
{
    return scsipi_protocol_of(static_cast<scsipi_channel*>(aux)) == SCSIPI_ATAPI;
}

static void atapibusattach(device_t, device_t self, void* aux)
{
    auto* bus = device_private<scsipi_bus>(self);
    auto* channel = static_cast<scsipi_channel*>(aux);
    // No drive number equals -1, so the host takes up none of them.
    channel->own_id = -1;
    channel->lun_count = 1;
    aprint_naive("\n");
    aprint_normal(": %d targets\n", channel->target_count);
    scsipi_bus_attach(bus, self, channel);
    scsipi_channel_init(channel);

    auto* adapter = static_cast<atapi_adapter*>(channel->adapter);
    // The reference keeps the adapter in use while drives are probed. If it can't be had, the bus
    // stays attached but without any drives.
    if (scsipi_adapter_addref(adapter))
        return;
    for (int drive = 0; drive < channel->target_count; drive++)
        adapter->probe_device(bus, drive);
    scsipi_adapter_delref(adapter);
}

// The private size must stay that of scsipi_bus, the type the attach routine takes the record for.
cfattach atapibus_ca = {
    .name = "atapibus",
    .private_size = sizeof(scsipi_bus),
    .flags = CFATTACH_DETACH_SHUTDOWN,
    .match = atapibusmatch,
    .attach = atapibusattach,
    .detach = scsipi_bus_detach,
    .child_detached = scsipi_bus_child_detached,
};
