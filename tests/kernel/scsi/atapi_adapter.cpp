// An ATAPI adapter. Drive 0 is a CD whose bytes are the numbers of their blocks, and drive 1 a tape drive.
#include "dev/scsipi/atapibus.h"
#include "kern/alloc/kmem.h"
#include "kern/device/physio.h"
#include "kernel_test.h"
#include "lib/string.h"

static constexpr int PACKET_SIZE = 12, CD_DRIVE = 0;
static constexpr uint32_t BLOCK_SIZE = 2048, BLOCKS = 200, BAD_BLOCK = 150;

// As such a drive does, with nothing but its error register.
static void refuse(scsipi_xfer* xs, uint8_t key)
{
    // The sense key goes in the upper four bits of the byte: SKEY_MEDIUM_ERROR, 3, becomes 0x30.
    xs->error = XE_SHORTSENSE;
    *reinterpret_cast<uint8_t*>(&xs->sense) = key << 4;
}

template <typename Reply>
static void answer(scsipi_xfer* xs, const Reply& reply)
{
    // Copies no more than the caller has room for, and reports what stayed empty: 24 bytes for a
    // request of 36 leave a residue of 12, and for a request of 4 the reply is cut and the residue
    // is 0.
    const int size = min<int>(sizeof(reply), xs->data_length);
    memcpy(xs->data, &reply, size);
    xs->resid = xs->data_length - size;
}

static void read_blocks(scsipi_xfer* xs)
{
    const auto* command = reinterpret_cast<scsi_block10*>(xs->command);
    for (uint32_t i = 0; i < command->count; i++) {
        // The blocks before the bad one are already filled: a read of four from 148 stores two,
        // then fails.
        if (command->block + i == BAD_BLOCK)
            return refuse(xs, SKEY_MEDIUM_ERROR);
        // memset() stores only the low byte of the number, which still tells all 200 blocks apart.
        memset(xs->data + i * BLOCK_SIZE, command->block + i, BLOCK_SIZE);
    }
    xs->resid = 0;
}

static void run_packet(scsipi_xfer* xs)
{
    // A header, and the page of capabilities: blocks of 1024 bytes.
    static constexpr uint8_t tape_modes[24] = {23, 0, 0, 0, 0x2a, 18, 0, 0, 0, 0, 0, 0x04};
    // A command that is not 12 bytes long gets an opcode that no branch below knows, and so is
    // refused.
    const uint8_t opcode = xs->command_length == PACKET_SIZE ? xs->command[0] : UINT8_MAX;
    const bool cd = xs->periph->target == CD_DRIVE;
    // The three opcodes named in the last test match no branch, and so succeed without data.
    if (cd && opcode == SCSI_READ_10)
        read_blocks(xs);
    else if (cd && opcode == SCSI_READ_CAPACITY_10)
        answer(xs, scsi_capacity10{BLOCKS - 1, BLOCK_SIZE});
    else if (!cd && opcode == SCSI_MODE_SENSE_6)
        answer(xs, tape_modes);
    else if (opcode != SCSI_TEST_UNIT_READY && opcode != SCSI_START_STOP && opcode != SCSI_MODE_SELECT_6)
        refuse(xs, SKEY_ILLEGAL_REQUEST);
}

static void request(scsipi_channel*, adapter_request kind, void* argument)
{
    if (kind != ADAPTER_RUN_XFER)
        return;
    // The command runs to its end within the request, so the transfer is reported done before this
    // returns.
    auto* xs = static_cast<scsipi_xfer*>(argument);
    run_packet(xs);
    scsipi_done(xs);
}

static void probe_drive(scsipi_bus* bus, int drive)
{
    const bool cd = drive == CD_DRIVE;
    scsipi_periph* periph = scsipi_alloc_periph(KM_SLEEP);
    periph->channel = bus->channel;
    periph->target = drive;
    periph->type = cd ? SCSI_TYPE_CDROM : SCSI_TYPE_TAPE;
    periph->flags |= PF_REMOVABLE;
    // The quirk fits run_packet(), which knows reads only in their 10 byte form.
    periph->quirks = cd ? QUIRK_ONLY_BIG_COMMANDS : 0;
    periph_attach_args args = {periph, {periph->type, true, "PACKET", "DRIVE", "1"}};
    atapi_probe_device(bus, drive, periph, &args);
}

static void packet_attach(device_t, device_t self, void*)
{
    // Static, because the channel points at the adapter and the devices found go on using both
    // after this returns.
    static constinit atapi_adapter adapter = {
        {.channel_count = 1, .openings = 1, .max_periph_openings = 1, .request = request, .minphys = minphys},
        probe_drive};
    static constinit scsipi_channel channel = {
        .bustype = &umass_atapi_bustype, .adapter = &adapter, .target_count = 2};
    adapter.dev = self;
    config_found(self, &channel, atapiprint);
}

KERNEL_TEST(plug_in_atapi_adapter)
{
    // The name "packet" ties the driver, its attachment and the entry together, so the first two
    // must be registered before the entry is attached.
    static constexpr cfiattrdata bus = {"atapi"};
    static const cfiattrdata* offered[] = {&bus, nullptr};
    static constinit cfdriver driver = {.name = "packet", .iattrs = offered};
    static constinit cfattach attachment = {.name = "packet", .attach = packet_attach};
    static constinit cfdata entry = {.name = "packet", .attachment = "packet", .state = CFSTATE_STAR};

    CHECK_EQ(config_cfdriver_attach(&driver), 0);
    CHECK_EQ(config_cfattach_attach(driver.name, &attachment), 0);
    CHECK(config_attach_pseudo(&entry));
}
