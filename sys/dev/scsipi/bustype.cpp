// What differs between kinds of bus: addresses, commands and transfer modes.
#include "dev/scsipi/bus.h"
#include "kern/log/printf.h"

// Synchronous periods. The fastest factors stand for periods of their own; the rest count in steps of 4 ns.

static constexpr int FASTEST_FACTOR = 8;
// In hundredths of a nanosecond: 625 is 6.25 ns. Entry i belongs to factor 8 + i, so the table
// covers factors 8 to 12, and it must stay in ascending order for the search below.
static constexpr int FAST_PERIODS[] = {625, 1250, 2500, 3030, 5000};
static constexpr int PERIOD_STEP = 400;
// A millisecond in hundredths of a nanosecond, so dividing by a period yields kilohertz.
static constexpr int PERIODS_PER_MILLISECOND = 100'000'000;

int scsipi_sync_period_to_factor(int period)
{
    // Takes the first entry that is not shorter than the period, so an in-between value becomes
    // the next slower one: 3000 gives 3030, factor 11. Anything up to 625 gives factor 8.
    for (size_t i = 0; i < countof(FAST_PERIODS); i++)
        if (period <= FAST_PERIODS[i])
            return FASTEST_FACTOR + i;
    // Periods above 5000 divide by the step: 10000 gives factor 25.
    return period / PERIOD_STEP;
}

int scsipi_sync_factor_to_period(int factor)
{
    // The subtraction is meant to wrap. A factor below 8 becomes a huge index, so the single
    // comparison sends both small and large factors to the multiplication: 10 gives 2500, 25 gives
    // 10000.
    const size_t index = factor - FASTEST_FACTOR;
    return index < countof(FAST_PERIODS) ? FAST_PERIODS[index] : factor * PERIOD_STEP;
}

int scsipi_sync_factor_to_freq(int factor)
{
    // Factor 0 has a period of 0, which must not reach the division. Factor 10 gives 100,000,000 /
    // 2500 = 40000 kHz.
    return factor ? PERIODS_PER_MILLISECOND / scsipi_sync_factor_to_period(factor) : 0;
}

// Messages

void scsipi_printf(scsipi_periph* periph, const char* format, ...)
{
    // The bus type writes the address first. No newline is added, so a caller can go on with the
    // same line, as scsi_kill_pending does.
    periph->channel->bustype->print_addr(periph);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

static const char* periph_name(const scsipi_periph* periph)
{
    return periph->dev ? device_xname(periph->dev) : "probe";
}

static void scsi_print_addr(scsipi_periph* periph)
{
    const scsipi_channel* channel = periph->channel;
    printf("%s(%s:%d:%d:%d): ", periph_name(periph), device_xname(channel->adapter->dev), channel->number,
           periph->target, periph->lun);
}

static void atapi_print_addr(scsipi_periph* periph)
{
    const scsipi_channel* channel = periph->channel;
    printf("%s(%s:%d:%d): ", periph_name(periph), device_xname(channel->adapter->dev), channel->number,
           periph->target);
}

void scsipi_print_cdb(const uint8_t* command)
{
    // Indexed by the group in the opcode's top three bits, so eight entries cover every opcode.
    // 0x28 is in group 1 and prints 10 bytes.
    static constexpr uint8_t length_by_group[] = {6, 10, 10, 15, 16, 12, 15, 15};
    printf("0x%02x", command[0]);
    for (int i = 1; i < length_by_group[command[0] >> SCSI_GROUP_SHIFT]; i++)
        printf(" %02x", command[i]);
}

// Commands

static void scsi_scsipi_cmd(scsipi_xfer* xs)
{
    // Before SCSI-3 the unit number travels in the top bits of the second command byte. It is ORed
    // in, so the command must already be built and its other bits survive.
    if (xs->periph->version < SCSI_VERSION_3)
        xs->command[1] |= xs->periph->lun << SCSI_LUN_SHIFT;
}

static void atapi_scsipi_cmd(scsipi_xfer* xs)
{
    // The length depends on the device and not on the command: it replaces whatever was recorded,
    // and a shorter command goes out at the full 12 or 16 bytes.
    xs->command_length = xs->periph->capabilities & CAP_CMD16 ? sizeof(scsi_block16) : sizeof(scsi_command12);
}

static void scsi_kill_pending(scsipi_periph* periph)
{
    for (scsipi_xfer* xs : periph->xfers) {
        // A transfer with neither bit set is left alone.
        if (!(xs->status & (XSTAT_QUEUED | XSTAT_SENT)))
            continue;
        // The timer stops before the transfer is failed, so that it does not go off for one
        // already finished.
        callout_stop(&xs->callout);
        scsipi_printf(periph, "killed ");
        scsipi_print_cdb(xs->command);
        printf("\n");
        scsipi_fail_xfer(xs, XE_ADAPTER_FAILURE);
    }
}

// Transfer modes

static void print_mode_prefix(const scsipi_periph* periph)
{
    if (periph->dev)
        aprint_normal_dev(periph->dev, "%s", "");
    else
        aprint_normal("probe(%s:%d:%d:%d): ", device_xname(periph->channel->adapter->dev),
                      periph->channel->number, periph->target, periph->lun);
}

static void print_parallel_mode(const scsipi_periph* periph)
{
    constexpr int PERIODS_PER_NS = 100, KB_PER_MB = 1000;
    const bool synchronous = periph->mode & (CAP_SYNC | CAP_DT);
    // The width is in bytes. Double-transition mode counts as 16-bit even when the wide bit is not
    // set.
    const int width = periph->mode & CAP_WIDE32 ? 4 : periph->mode & (CAP_WIDE16 | CAP_DT) ? 2 : 1;
    const int period = scsipi_sync_factor_to_period(periph->period);
    // Kilohertz times bytes is KB/s. Factor 10 on a 16-bit bus gives 40000 * 2 = 80000, printed as
    // 80.000MB/s, with a period of 25.00ns.
    const int rate = scsipi_sync_factor_to_freq(periph->period) * width;

    print_mode_prefix(periph);
    if (synchronous)
        aprint_normal("sync (%d.%02dns offset %d)", period / PERIODS_PER_NS, period % PERIODS_PER_NS,
                      periph->offset);
    else
        aprint_normal("async");
    aprint_normal(", %d-bit", 8 * width);
    if (synchronous && rate < KB_PER_MB)
        aprint_normal(" (%dKB/s)", rate);
    else if (synchronous)
        aprint_normal(" (%d.%03dMB/s)", rate / KB_PER_MB, rate % KB_PER_MB);
    aprint_normal(" transfers%s\n", periph->mode & CAP_TAGGED ? ", tagged queueing" : "");
}

static void print_serial_mode(const scsipi_periph* periph)
{
    if (periph->mode & CAP_TAGGED) {
        print_mode_prefix(periph);
        aprint_normal("tagged queueing\n");
    }
}

// Gives each unit of the target as much of the mode as it can use, and announces a change.
static void record_mode(scsipi_channel* channel, const xfer_mode_info* report, bool has_timing,
                        void (*announce)(const scsipi_periph*))
{
    for (int lun = 0; lun < channel->lun_count; lun++) {
        scsipi_periph* periph = scsipi_lookup_periph_locked(channel, report->target, lun);
        if (!periph)
            continue;
        const int mode = report->mode & periph->capabilities;
        // Without synchronous transfers, period and offset are stored as 0, so leftover numbers in
        // a report do not pass for a change.
        const bool timed = has_timing && (mode & CAP_SYNC);
        const int period = timed ? report->period : 0, offset = timed ? report->offset : 0;
        // A repeated report stays quiet. The first one is announced even if its values equal the
        // stored ones, because PF_MODE_VALID is not set yet.
        if ((periph->flags & PF_MODE_VALID) && mode == periph->mode && period == periph->period &&
            offset == periph->offset)
            continue;

        // Stored before the announcement, since the print functions read the mode from the periph.
        periph->mode = mode;
        periph->period = period;
        periph->offset = offset;
        periph->flags |= PF_MODE_VALID;
        announce(periph);
    }
}

static void scsi_async_event_xfer_mode(scsipi_channel* channel, const xfer_mode_info* report)
{
    record_mode(channel, report, true, print_parallel_mode);
}

static void scsi_fc_sas_async_event_xfer_mode(scsipi_channel* channel, const xfer_mode_info* report)
{
    record_mode(channel, report, false, print_serial_mode);
}

// The second byte of a bus type's code.
enum scsi_transport : int { PARALLEL, FIBRE_CHANNEL, SERIAL_ATTACHED, USB };

static constexpr scsipi_bustype scsi_over(scsi_transport transport,
                                          void (*mode_event)(scsipi_channel*, const xfer_mode_info*))
{
    // The initialisers go by position. The low byte of the code is the command set and the next
    // one the transport, so a test for SCSI has to mask off the upper byte.
    return {transport << 8 | SCSIPI_SCSI,
            scsi_scsipi_cmd,
            scsipi_interpret_sense,
            scsi_print_addr,
            scsi_kill_pending,
            mode_event};
}

constexpr scsipi_bustype scsi_bustype = scsi_over(PARALLEL, scsi_async_event_xfer_mode);
constexpr scsipi_bustype scsi_fc_bustype = scsi_over(FIBRE_CHANNEL, scsi_fc_sas_async_event_xfer_mode);
constexpr scsipi_bustype scsi_sas_bustype = scsi_over(SERIAL_ATTACHED, scsi_fc_sas_async_event_xfer_mode);
constexpr scsipi_bustype scsi_usb_bustype = scsi_over(USB, nullptr);
constexpr scsipi_bustype umass_atapi_bustype = {SCSIPI_ATAPI,     atapi_scsipi_cmd,  atapi_interpret_sense,
                                                atapi_print_addr, scsi_kill_pending, nullptr};
