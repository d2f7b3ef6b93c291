// The NCR 53C9x as a whole: attachment, resets, transfer modes, and the chip's FIFO and counter.
#include "abi/scsi.h"
#include "arch/mips/cpu.h"
#include "dev/ncr53c9x/core.h"
#include "kern/alloc/kmem.h"
#include "kern/device/physio.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "lib/bits.h"
#include "lib/string.h"

// Brings the chip up and down, keeps the transfer settings of its targets, and holds the small
// routines that move bytes through the FIFO and load the DMA counter. Attachment works out the
// timing, describes the adapter to the SCSI layer, allocates the target table and runs
// ncr53c9x_init. That routine is also the way back from trouble: it resets the chip, ends what was
// under way and forgets every agreement. Requests, the bus-reset ioctl and the periodic watch take
// the controller's lock themselves, while the chip routines expect it held. These names are
// indexed by the controller's variant, so their order matters.
static constexpr const char* ncr53c9x_variant_names[] = {
    "ESP100", "ESP100A", "ESP200",   "NCR53C94",   "NCR53C96",         "ESP406",
    "FAS408", "FAS216",  "AM53C974", "FAS366/HME", "NCR53C90 (86C01)",
};

static constexpr int NARROW_TARGETS = 8, WIDE_TARGETS = 16, LUNS = 8;
static constexpr int WATCH_SECONDS = 60, LUN_IDLE_SECONDS = 600;

// The configuration's flags are three bytes, each with a bit for every target.
enum restriction : unsigned { NO_DISCONNECT = 0, NO_SYNC = 8, NO_TAGS = 16 };

// Targets 8 to 15 of a wide bus share the bits of 0 to 7: NO_SYNC for target 10 is bit 8 + 10 % 8
// = 10, the same as for target 2.
static uint32_t restriction_bit(restriction what, int target) { return bit(what + target % NARROW_TARGETS); }

static bool is_restricted(const ncr53c9x_controller* sc, restriction what, int target)
{
    return sc->target_restrictions & restriction_bit(what, target);
}

// The FIFO and the counter. The FAS366's FIFO is 16 bits wide.

void ncr53c9x_wrfifo(ncr53c9x_controller* sc, const uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        sc->write(NCR_FIFO, bytes[i]);
        // The wide FIFO takes its bytes in pairs, so a 0 fills the other half of each entry.
        if (sc->variant == NCR_FAS366)
            sc->write(NCR_FIFO, 0);
    }
}

static void take_fifo_byte(ncr53c9x_controller* sc)
{
    // A full buffer loses its oldest byte instead of overflowing. The length is decremented before
    // memmove uses it: with room for 8, 7 bytes move down and the new one lands at index 7.
    if (sc->message_in_length == sizeof(sc->message_in))
        memmove(sc->message_in, sc->message_in + 1, --sc->message_in_length);
    sc->message_in[sc->message_in_length++] = sc->read(NCR_FIFO);
}

void ncr53c9x_rdfifo(ncr53c9x_controller* sc)
{
    const bool wide = sc->variant == NCR_FAS366;
    // The chip counts entries, which hold two bytes each on the FAS366: 3 entries become 3 << 1 =
    // 6 reads.
    for (unsigned count = sc->fifo_count() << wide; count; count--)
        take_fifo_byte(sc);

    // An odd last byte sits in a half-filled entry. Writing a 0 completes the entry, the first
    // read yields the byte, the second drops the filler, and the flush leaves nothing behind.
    if (wide && (sc->status2 & NCR_STATUS2_ODD_BYTE)) {
        sc->write(NCR_FIFO, 0);
        take_fifo_byte(sc);
        sc->read(NCR_FIFO);
        ncr53c9x_flushfifo(sc);
    }
}

void ncr53c9x_flushfifo(ncr53c9x_controller* sc)
{
    sc->command(NCR_CMD_FLUSH_FIFO);
    if (sc->phase == PHASE_COMMAND || sc->phase == PHASE_MESSAGE_OUT)
        delay(2);
}

void ncr53c9x_start_dma(ncr53c9x_controller* sc, uint8_t command, ncr_span* span, bool to_memory)
{
    // The counter is loaded with the size that dma_setup grants, not with the size asked for. A
    // span longer than max_transfer needs further calls for its rest.
    const size_t size = sc->glue->dma_setup(sc, span, to_memory, clamp(span->left, 0, sc->max_transfer));
    sc->write(NCR_COUNT_LOW, size);
    sc->write(NCR_COUNT_MIDDLE, size >> 8);
    // The FAS366 needs a test of its own, as ncr53c9x_reset clears its config2 and the long-count
    // bit with it.
    if ((sc->config2 & NCR_CONFIG2_LONG_COUNT) || sc->variant == NCR_FAS366)
        sc->write(NCR_COUNT_HIGH, size >> 16);
    if (sc->variant == NCR_FAS366)
        sc->write(NCR_COUNT_EXTRA, 0);
    // A DMA NOP loads the counter from the registers just written, so it has to come after them
    // and before the real command.
    if (sc->variant != NCR_FAS366 || command != NCR_CMD_SELECT)
        sc->command(NCR_CMD_DMA | NCR_CMD_NOP);

    // A target that wants more than there is gets padding; to the chip a count of 0 is the largest.
    sc->command(NCR_CMD_DMA | (size ? command : uint8_t{NCR_CMD_TRANSFER_PAD}));
    sc->glue->dma_go(sc);
}

// Works out how much of a transfer was not delivered. The counter holds what has not passed it,
// and on the way out the bytes stranded in the FIFO are added: 100 in the counter and 12 in the
// FIFO make 112.
size_t ncr53c9x_dma_residue(ncr53c9x_controller* sc, bool to_memory)
{
    // Outgoing bytes are counted when they enter the FIFO.
    const size_t in_fifo = to_memory ? 0 : sc->fifo_count();
    if (in_fifo)
        delay(1);
    return in_fifo + sc->read(NCR_COUNT_LOW) + (sc->read(NCR_COUNT_MIDDLE) << 8);
}

// Synchronous transfers. A period factor counts 4 ns; the chip counts its own clocks.

static constexpr int FACTORS_PER_MICROSECOND = 250;
static constexpr int SLOWEST_FAST_FACTOR = 50;

// Rounds up, so that the chip does not run faster than the factor allows. At 25 MHz a factor of 25
// (100 ns) gives 625 / 250 = 2.5, hence 3 clocks.
static int clocks_per_byte(const ncr53c9x_controller* sc, int factor)
{
    return howmany(sc->megahertz * factor, FACTORS_PER_MICROSECOND);
}

// Turns a factor into one the chip can keep, by way of whole clocks: at 25 MHz, 25 becomes 3
// clocks and 250 * 3 / 25 = 30, which is 120 ns.
uint8_t ncr53c9x_attainable_period(const ncr53c9x_controller* sc, uint8_t factor)
{
    return FACTORS_PER_MICROSECOND * clocks_per_byte(sc, factor) / sc->megahertz;
}

// Loads one target's agreement into the chip. There is one set of these registers for all targets,
// so they must be rewritten when another one's turn comes. An offset of 0 means asynchronous
// transfer.
void ncr53c9x_setsync(ncr53c9x_controller* sc, const ncr53c9x_target_info* target)
{
    uint8_t config3 = sc->config3 | target->config3;
    uint8_t offset = 0, period = 0;
    if (target->synchronous) {
        offset = target->offset;
        period = clocks_per_byte(sc, target->period);
        // A factor of 50 is 200 ns. The fast bit goes into the local copy, so the next target does
        // not inherit it.
        if ((sc->features & NCR_HAS_FAST_SCSI) && target->period <= SLOWEST_FAST_FACTOR)
            config3 |= sc->config3_fast;
        // Outside fast mode this chip is given one clock less: 5 clocks are written as 4.
        if (sc->variant == NCR_AM53C974 && !(config3 & NCR_CONFIG3_FAST_SCSI))
            period--;
    }
    if (sc->features & NCR_HAS_CONFIG3)
        sc->write(NCR_CONFIG3, config3);
    sc->write(NCR_SYNC_OFFSET, offset);
    sc->write(NCR_SYNC_PERIOD, period);
}

void ncr53c9x_update_xfer_mode(ncr53c9x_controller* sc, int id)
{
    const ncr53c9x_target_info& target = sc->targets[id];
    xfer_mode_info report = {.target = id};
    if (target.synchronous)
        report = {id, CAP_SYNC, target.period, target.offset};
    if (target.width)
        report.mode |= CAP_WIDE16;
    // A target that cannot disconnect holds the bus until its command is done, so several tagged
    // commands could not overlap on it.
    if (target.tagged && !target.never_disconnects)
        report.mode |= CAP_TAGGED;
    scsipi_async_event(&sc->channel, EVENT_XFER_MODE, &report);
}

// Takes effect at the next reset.
void ncr53c9x_forbid_sync(ncr53c9x_controller* sc, int target)
{
    // This sets just the configuration's bit; forget_agreements later turns it into
    // never_synchronous.
    sc->target_restrictions |= restriction_bit(NO_SYNC, target);
    ncr53c9x_update_xfer_mode(sc, target);
}

// Records what the transfer layer would like. Wishes for width or synchronous transfer become
// messages in further_messages, at a later selection.
static void set_xfer_mode(ncr53c9x_controller* sc, const xfer_mode_info* wanted)
{
    ncr53c9x_target_info& target = sc->targets[wanted->target];
    target.tagged = (wanted->mode & CAP_TAGGED) && !is_restricted(sc, NO_TAGS, wanted->target);
    if ((wanted->mode & CAP_WIDE16) && sc->variant == NCR_FAS366) {
        target.wants_wide = true;
        target.width = 1;
    }

    // An agreement holds until the next one replaces it: commands under way depend on it.
    target.wants_sync = (wanted->mode & CAP_SYNC) && !target.never_synchronous;
    // With no synchronous negotiation ahead there is no outcome to wait for, so the mode is
    // reported at once.
    if (!target.wants_sync)
        ncr53c9x_update_xfer_mode(sc, wanted->target);
}

// Resets

void ncr53c9x_reset(ncr53c9x_controller* sc)
{
    constexpr int RESET_MICROSECONDS = 500;

    sc->glue->dma_reset(sc);
    sc->command(NCR_CMD_RESET_CHIP);
    // The chip needs a NOP after its reset before it takes other commands.
    sc->command(NCR_CMD_NOP);
    delay(RESET_MICROSECONDS);

    if (sc->variant > NCR_FAS366) {
        printf("%s: unknown revision code, assuming ESP100\n", sc->name());
        sc->variant = NCR_ESP100;
    }
    if (sc->variant == NCR_ESP406 || sc->variant == NCR_FAS408) {
        sc->write(NCR_VARIANT_CONFIG, sc->config5 | NCR_CONFIG5_INTERRUPTS);
        sc->write(NCR_VARIANT_CONFIG, sc->config4);
    }
    // These values must be in place before the configuration registers are written below.
    if (sc->variant == NCR_FAS366) {
        sc->features |= NCR_HAS_FAST_SCSI;
        sc->config2 = 0;
        sc->config3 = FAS366_CONFIG3;
        sc->config3_fast = FAS366_CONFIG3_FAST_SCSI;
    }
    // The comparisons rely on the order of the variants: an ESP100 passes neither this test nor
    // the next, an ESP100A gets config2, and the ESP200 and those after it get both registers.
    if (sc->variant >= NCR_ESP200) {
        sc->features |= NCR_HAS_CONFIG3;
        sc->write(NCR_CONFIG3, sc->config3);
    }
    if (sc->variant >= NCR_ESP100A) {
        sc->features |= NCR_HAS_ATN3;
        sc->write(NCR_CONFIG2, sc->config2);
    }
    sc->write(NCR_CONFIG1, sc->config1);
    sc->write(NCR_CLOCK_FACTOR, sc->clock_factor);
    sc->write(NCR_SYNC_OFFSET, 0);
    sc->write(NCR_SELECT_TIMEOUT, sc->select_timeout);
    if (sc->variant == NCR_AM53C974)
        sc->write(NCR_VARIANT_CONFIG, sc->config4);
}

// Returns a target to asynchronous, narrow and untagged transfer, since a reset voids what was
// agreed. The restrictions are read afresh here, and a min_period of 0 rules out synchronous
// transfer for every target.
static void forget_agreements(ncr53c9x_controller* sc, int id)
{
    ncr53c9x_target_info& target = sc->targets[id];
    target.wants_sync = target.wants_wide = target.wide_request_sent = false;
    target.synchronous = target.tagged = false;
    target.never_synchronous = !sc->min_period || is_restricted(sc, NO_SYNC, id);
    target.never_disconnects = is_restricted(sc, NO_DISCONNECT, id);
    target.period = sc->min_period;
    target.offset = target.width = target.config3 = 0;
    ncr53c9x_update_xfer_mode(sc, id);
}

void ncr53c9x_init(ncr53c9x_controller* sc, bool reset_bus)
{
    // First of all, so that no DMA reaches a buffer whose transfer has been given back.
    ncr53c9x_reset(sc);
    ncr53c9x_clear(sc, XE_TIMEOUT);

    sc->link = {};
    sc->message_in_length = 0;
    sc->phase = sc->previous_phase = PHASE_UNKNOWN;
    for (int id = 0; id < sc->channel.target_count; id++)
        forget_agreements(sc, id);

    // Without a bus reset the controller can work at once. With one it stays in NCR_RESETTING_BUS
    // until the interrupt that reports the reset, when bus_was_reset lets it go idle.
    if (!reset_bus)
        return ncr53c9x_go_idle(sc);
    sc->state = NCR_RESETTING_BUS;
    sc->command(NCR_CMD_RESET_BUS);
    scsipi_async_event(&sc->channel, EVENT_RESET, nullptr);
}

// The adapter's entries

static ncr53c9x_controller* controller_of(scsipi_channel* channel)
{
    return container_of(channel, ncr53c9x_controller, channel);
}

static void ncr53c9x_scsipi_request(scsipi_channel* channel, adapter_request request, void* argument)
{
    ncr53c9x_controller* sc = controller_of(channel);
    spin_guard held(sc->lock);
    if (request == ADAPTER_RUN_XFER)
        ncr53c9x_run_xfer(sc, static_cast<scsipi_xfer*>(argument));
    else if (request == ADAPTER_SET_XFER_MODE)
        set_xfer_mode(sc, static_cast<xfer_mode_info*>(argument));
}

static int ncr53c9x_ioctl(scsipi_channel* channel, ioctl_word cmd, void*, int, proc*)
{
    if (cmd != SCSIBUS_IOC_RESET)
        return ENOTTY;
    ncr53c9x_controller* sc = controller_of(channel);
    spin_guard held(sc->lock);
    ncr53c9x_init(sc, true);
    return 0;
}

static void free_idle_luns(ncr53c9x_controller* sc, time_t unused_since)
{
    for (int id = 0; id < sc->channel.target_count; id++)
        ncr53c9x_free_idle_luns(&sc->targets[id], unused_since);
}

static void ncr53c9x_watch(void* controller)
{
    auto* sc = static_cast<ncr53c9x_controller*>(controller);
    spin_guard held(sc->lock);
    // Running every 60 seconds with a limit of 600, the watch finds a LUN some 10 to 11 minutes
    // after its last use.
    free_idle_luns(sc, time_uptime - LUN_IDLE_SECONDS);
    callout_schedule(&sc->watchdog, WATCH_SECONDS * hz);
}

static void compute_timing(ncr53c9x_controller* sc)
{
    constexpr int MHZ_PER_STEP = 5, MIN_FACTOR = 2, FACTOR_MASK = 7;
    constexpr int SELECT_MICROSECONDS = 250'000, TIMEOUT_UNIT = 8192; // clocks, times the factor

    const int factor = max(howmany(sc->megahertz, MHZ_PER_STEP), MIN_FACTOR);
    // The register has room for three bits, so a factor of 8 is written as 0: 40 MHz gives
    // howmany(40, 5) = 8, and 8 & 7 = 0.
    sc->clock_factor = factor & FACTOR_MASK;
    // Takes the unmasked factor, as the masked one would divide by 0 at 40 MHz. There the result
    // is 10000000 / 65536 = 152, rounded down.
    sc->select_timeout = SELECT_MICROSECONDS * sc->megahertz / (TIMEOUT_UNIT * factor);
}

static void describe_adapter(ncr53c9x_controller* sc)
{
    sc->adapter.dev = sc->dev;
    sc->adapter.channel_count = 1;
    sc->adapter.openings = sc->adapter.max_periph_openings = SCSIPI_MAX_OPENINGS;
    sc->adapter.request = ncr53c9x_scsipi_request;
    sc->adapter.minphys = minphys;
    sc->adapter.ioctl = ncr53c9x_ioctl;

    sc->channel.bustype = &scsi_bustype;
    sc->channel.adapter = &sc->adapter;
    sc->channel.target_count = sc->variant == NCR_FAS366 ? WIDE_TARGETS : NARROW_TARGETS;
    sc->channel.lun_count = LUNS;
    sc->channel.own_id = sc->own_id;
}

void ncr53c9x_attach(ncr53c9x_controller* sc)
{
    // Both are set up ahead of the early returns, because ncr53c9x_detach destroys them
    // unconditionally.
    mutex_init(&sc->lock, MUTEX_DEFAULT, IPL_BIO);
    callout_init(&sc->watchdog, CALLOUT_MPSAFE);
    // As a size_t a negative variant becomes huge, so one comparison guards both ends of the
    // table.
    if (size_t(sc->variant) >= countof(ncr53c9x_variant_names)) {
        aprint_error(": unknown variant %d, devices not attached\n", sc->variant);
        return;
    }
    aprint_normal(": %s, %dMHz, SCSI ID %d\n", ncr53c9x_variant_names[sc->variant], sc->megahertz,
                  sc->own_id);
    // Its own name has been printed; from here on it is driven as an ESP100. Standing behind the
    // FAS366, it would be taken for an unknown revision by ncr53c9x_reset.
    if (sc->variant == NCR_53C90_86C01)
        sc->variant = NCR_ESP100;

    compute_timing(sc);
    // Must precede the allocation, which is sized by the target_count set here.
    describe_adapter(sc);
    sc->targets = kmem_new_array<ncr53c9x_target_info>(sc->channel.target_count);
    // Must precede ncr53c9x_init, where forget_agreements consults these flags.
    sc->target_restrictions = device_cfdata(sc->dev)->flags;
    ncr53c9x_init_pool();
    if (scsipi_adapter_addref(&sc->adapter)) {
        aprint_error_dev(sc->dev, "unable to enable controller\n");
        return;
    }
    {
        spin_guard held(sc->lock);
        ncr53c9x_init(sc, false);
    }
    // The lock has been released by now, as requests from the children being probed take it.
    sc->child = config_found(sc->dev, &sc->channel, scsiprint);
    scsipi_adapter_delref(&sc->adapter);
    callout_reset(&sc->watchdog, WATCH_SECONDS * hz, ncr53c9x_watch, sc);
}

int ncr53c9x_detach(ncr53c9x_controller* sc, int flags)
{
    // If a child refuses to go, detachment ends here with the controller still intact.
    if (sc->child)
        TRY(config_detach(sc->child, flags));
    // Waits for a watch that is running. The watch takes the lock, so holding it here would
    // deadlock.
    callout_halt(&sc->watchdog, nullptr);
    {
        spin_guard held(sc->lock);
        ncr53c9x_clear(sc, XE_ADAPTER_FAILURE);
        // With the present moment as the limit, recently used LUNs qualify as well.
        free_idle_luns(sc, time_uptime);
    }
    kmem_delete_array(sc->targets, sc->channel.target_count);
    callout_destroy(&sc->watchdog);
    mutex_destroy(&sc->lock);
    return 0;
}
