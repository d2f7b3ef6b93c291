// The tape driver's two front ends: for SCSI drives and for ATAPI drives.
#include "dev/scsipi/mode.h"
#include "dev/scsipi/st.h"
#include "kern/log/printf.h"
#include "lib/default_ops.h"
#include "lib/string.h"

// Matches and attaches tape drives on SCSI and ATAPI buses, and supplies the commands in which the
// two differ. Each attach function hands stattach a table of st_bus_ops, through which the rest of
// the driver asks for block limits, medium settings and compression. The functions store what the
// drive reports in st_drive, and st_mount then chooses the format from those fields. SCSI drives
// report limits and mode by separate commands, while for ATAPI the mode sense fills in both.
static constexpr inquiry_pattern st_patterns[] = {{SCSI_TYPE_TAPE, true}};

// Both front ends use the same pattern, so the protocol of the channel decides which of them bids.
// The other returns 0, which means no match.
template <scsipi_protocol Protocol>
static int st_match(device_t, cfdata*, void* aux)
{
    const bool ours = scsipi_protocol_of(static_cast<periph_attach_args*>(aux)->periph->channel) == Protocol;
    return ours ? scsipi_match_patterns(aux, st_patterns) : 0;
}

// SCSI

static int scsi_read_block_limits(st_drive* st, int flags)
{
    struct {
        uint8_t reserved;
        be24 maximum;
        be16 minimum;
    } limits;
    TRY(scsipi_fetch(st->periph, scsi_command6{SCSI_READ_BLOCK_LIMITS}, &limits, ST_CONTROL_PATIENCE, flags));
    st->min_block_size = limits.minimum;
    st->max_block_size = limits.maximum;
    return 0;
}

// Gets the descriptor and page 0 in one reply, the page's bytes following the descriptor directly.
// Without a descriptor the earlier medium settings and page0 stay as they were. page0_size must
// not exceed the 12 bytes of st->page0.
static int scsi_mode_sense(st_drive* st, int flags)
{
    scsipi_mode_page mode(st->periph, false, ST_CONTROL_PATIENCE, flags);
    TRY(mode.sense(0, 0, sizeof(scsi_block_descriptor) + st->page0_size));
    st->write_protected = mode.device_specific() & ST_WRITE_PROTECT;
    if (const scsi_block_descriptor* descriptor = mode.descriptor()) {
        st->medium_block_size = descriptor->block_size;
        st->medium_density = descriptor->density;
        memcpy(st->page0, descriptor + 1, st->page0_size);
    }
    return 0;
}

namespace {

struct compression_page {
    static constexpr uint8_t CODE = 0x0f, ENABLED = 0x80;

    scsi_page_header header;
    uint8_t flags, unused[13];

    // Returns whether that is a change.
    bool set(bool on) { return std::exchange(flags, (flags & ~ENABLED) | (on ? ENABLED : 0)) != flags; }
};

// Older drives have the switch here, among fields that may only be selected as 0.
struct configuration_page {
    static constexpr uint8_t CODE = 0x10, SET_MARK_FLAGS = 0x30, END_OF_DATA_FLAGS = 0x18;

    scsi_page_header header;
    uint8_t format[4];
    be16 write_delay;
    uint8_t flags, gap_size, end_flags, buffer_size[3];
    uint8_t algorithm, reserved;

    bool set(bool on)
    {
        // The old switch is read first because the assignment overwrites it. Members that the
        // initializer leaves out, such as format and gap_size, become 0; an end_flags of 0x1c goes
        // back as 0x18.
        const bool was_on = algorithm;
        *this = {.header = header,
                 .write_delay = write_delay,
                 .flags = uint8_t(flags & ~SET_MARK_FLAGS),
                 .end_flags = uint8_t(end_flags & END_OF_DATA_FLAGS),
                 .algorithm = on};
        return on != was_on;
    }
};

} // namespace

template <typename Page>
static int switch_compression(st_drive* st, bool on, int flags)
{
    constexpr size_t size = sizeof(scsi_block_descriptor) + sizeof(Page);
    scsipi_mode_page mode(st->periph, false, ST_CONTROL_PATIENCE, flags);
    // A drive that fails the request with a block descriptor is asked again without one, and the
    // second error is the one returned. There may then be no descriptor to fill in below.
    if (mode.sense(0, Page::CODE, size))
        TRY(mode.sense(MODE_SENSE_NO_DESCRIPTORS, Page::CODE, size));
    Page* page = mode.page<Page>();
    if (!page)
        return EIO;
    if (!page->set(on))
        return 0;

    // The descriptor goes back too, and must not change the format.
    mode.medium_type() = 0;
    // The select carries a whole header, so the present buffering must be stated again or this
    // command would change it.
    mode.device_specific() = st->unbuffered ? 0 : ST_BUFFERED_MODE;
    if (scsi_block_descriptor* descriptor = mode.descriptor())
        *descriptor = {.density = st->density, .block_size = st->block_size};
    return mode.select(MODE_SELECT_PAGE_FORMAT);
}

// Any error from the first page leads to the older one, whose result is then what the caller sees.
static int scsi_set_compression(st_drive* st, bool on, int flags)
{
    return switch_compression<compression_page>(st, on, flags)
               ? switch_compression<configuration_page>(st, on, flags)
               : 0;
}

static constexpr st_bus_ops st_scsibus_ops = {scsi_read_block_limits, scsi_mode_sense, scsi_set_compression};

static void st_scsibus_attach(device_t, device_t self, void* aux) { stattach(self, aux, &st_scsibus_ops); }

cfattach st_scsibus_ca = {
    .name = "st_scsibus",
    .private_size = sizeof(st_drive),
    .match = st_match<SCSIPI_SCSI>,
    .attach = st_scsibus_attach,
    .detach = stdetach,
};

// ATAPI

namespace {

struct capabilities_page {
    static constexpr uint8_t CODE = 0x2a;

    scsi_page_header header;
    uint8_t unused1[5], block_sizes, unused2[12];

    // Takes the largest size on offer: 0x82 gives 32768 and 0x06 gives 1024. The drive may name
    // none of the three, and sense_capabilities turns that 0 into ENODEV.
    uint32_t block_size() const
    {
        constexpr uint8_t HAS_512 = 0x02, HAS_1024 = 0x04, HAS_32768 = 0x80;
        return block_sizes & HAS_32768  ? 32768
               : block_sizes & HAS_1024 ? 1024
               : block_sizes & HAS_512  ? 512
                                        : 0;
    }
};

struct identity_page {
    static constexpr uint8_t CODE = 0x36;

    scsi_page_header header;
    char system[4];
    uint8_t reserved[2];
};

} // namespace

static int sense_capabilities(st_drive* st, int flags)
{
    scsipi_mode_page mode(st->periph, false, ST_CONTROL_PATIENCE, flags);
    TRY(mode.sense(MODE_SENSE_NO_DESCRIPTORS, capabilities_page::CODE, sizeof(capabilities_page)));
    const capabilities_page* page = mode.page<capabilities_page>();
    if (!page || !page->block_size())
        return ENODEV;
    // A minimum equal to the maximum makes choose_format settle on this size, unless the mode has
    // been given its own.
    st->min_block_size = st->max_block_size = st->medium_block_size = page->block_size();
    st->medium_density = 0;
    st->write_protected = mode.device_specific() & ST_WRITE_PROTECT;
    return 0;
}

// Some drives give no block size the first few times.
static int atapi_mode_sense(st_drive* st, int flags)
{
    // Whatever the error, the request is repeated; after the fifth failure the last error is
    // returned.
    constexpr int ATTEMPTS = 5;
    int error = ENODEV;
    for (int attempt = 0; error && attempt < ATTEMPTS; attempt++)
        error = sense_capabilities(st, flags);
    return error;
}

// This drive records on each tape which system wrote it.
static bool tell_onstream_our_name(scsipi_periph* periph)
{
    scsipi_mode_page mode(periph, false, ST_CONTROL_PATIENCE);
    int error = mode.sense(MODE_SENSE_NO_DESCRIPTORS, identity_page::CODE, sizeof(identity_page));
    identity_page* page = error ? nullptr : mode.page<identity_page>();
    if (!page) {
        printf("onstream get identify: error %d\n", error ? error : EIO);
        return false;
    }
    // The four letters fill the field, with no terminating zero. The rest of the page goes back as
    // it was read.
    memcpy(page->system, "ZVRK", sizeof(page->system));
    if ((error = mode.select(MODE_SELECT_PAGE_FORMAT)))
        printf("onstream set identify: error %d\n", error);
    return !error;
}

static void st_atapibus_attach(device_t, device_t self, void* aux)
{
    // The table is static because st_drive keeps a pointer to it after this call. Reading the
    // limits is a successful no-op here, as sense_capabilities sets them, and a request for
    // compression gets ENODEV.
    static constexpr st_bus_ops st_atapibus_ops = {nullop, atapi_mode_sense, enodev};

    // An ATAPI drive's whole name may stand where the vendor's does.
    constexpr char ONSTREAM[] = "OnStream DI-30";
    const auto* args = static_cast<periph_attach_args*>(aux);
    const bool onstream =
        strcmp(args->pattern.product, ONSTREAM) == 0 || strcmp(args->pattern.vendor, ONSTREAM) == 0;
    scsipi_periph_claim(args->periph, self, nullptr);
    // An OnStream drive that does not accept the name never reaches stattach, so it gets no
    // further than the claim.
    if (!onstream || tell_onstream_our_name(args->periph))
        stattach(self, aux, &st_atapibus_ops);
}

cfattach st_atapibus_ca = {
    .name = "st_atapibus",
    .private_size = sizeof(st_drive),
    .match = st_match<SCSIPI_ATAPI>,
    .attach = st_atapibus_attach,
    .detach = stdetach,
};
