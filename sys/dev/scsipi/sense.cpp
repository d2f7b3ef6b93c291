// From sense data to an error number or a retry, and perhaps a message.
#include "dev/scsipi/bus.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"

// Turns the sense data of a failed command into an error number, 0 or a request to retry. The
// driver's hook is asked first; if it declines, extended data goes by its sense key through
// judge_key, and older data by its error code. ATAPI devices that deliver only an error register
// share judge_key for the key and have their flags checked afterwards. Judging also changes state:
// it can forget the medium, use up a retry or correct the residual, so it must run once per
// failure. Messages come from the verbose module if it can be loaded, otherwise from this table,
// which is indexed by sense key.
static constexpr const char* error_mes[] = {
    nullptr,
    "soft error (corrected)",
    "not ready",
    "medium error",
    "non-media hardware failure",
    "illegal request",
    "unit attention",
    "readonly device",
    "no data found",
    "vendor unique",
    "copy aborted",
    "command aborted",
    "search returned equal",
    "volume overflow",
    "verify miscompare",
    "unknown error key",
};

// The verbose decoder is a module, which replaces the two hooks when it loads.

bool scsi_verbose_loaded;

void scsipi_load_verbose()
{
    if (!scsi_verbose_loaded)
        module_autoload("scsiverbose", MODULE_CLASS_MISC);
}

static bool scsipi_print_sense_stub(scsipi_xfer* xs, int verbosity)
{
    scsipi_load_verbose();
    // Once the module has loaded, the hook points at its decoder and no longer at this stub, so
    // the call does not come back here. False tells the caller to print the short message itself.
    return scsi_verbose_loaded && scsipi_print_sense(xs, verbosity);
}

static void scsipi_print_sense_data_stub(const scsi_sense_data* sense, int verbosity)
{
    scsipi_load_verbose();
    if (scsi_verbose_loaded)
        scsipi_print_sense_data(sense, verbosity);
}

bool (*scsipi_print_sense)(scsipi_xfer*, int) = scsipi_print_sense_stub;
void (*scsipi_print_sense_data)(const scsi_sense_data*, int) = scsipi_print_sense_data_stub;

static void print_information(const scsipi_xfer* xs, bool overflow_is_size)
{
    const int info = xs->sense.info;
    // The information field is left out for the four keys below. Elsewhere its meaning depends on
    // the key: a requested size for a blank check, and for an overflow only if the caller says so.
    switch (const uint8_t key = xs->sense.key()) {
    case SKEY_NOT_READY:
    case SKEY_ILLEGAL_REQUEST:
    case SKEY_UNIT_ATTENTION:
    case SKEY_DATA_PROTECT:
        break;
    case SKEY_ABORTED_COMMAND:
        printf("%s, cmd 0x%x, info 0x%x", xs->retries ? ", retrying" : "", xs->command[0], info);
        break;
    default:
        if (key == SKEY_BLANK_CHECK || (key == SKEY_VOLUME_OVERFLOW && overflow_is_size))
            printf(", requested size: %d (decimal)", info);
        else
            printf(", info = %d (decimal)", info);
    }
}

void scsipi_print_sense_details(const scsipi_xfer* xs, bool overflow_is_size)
{
    constexpr size_t EXTRA = offsetof(scsi_sense_data, command_info);
    const auto* extra = reinterpret_cast<const uint8_t*>(&xs->sense) + EXTRA;

    if (xs->sense.has_info())
        print_information(xs, overflow_is_size);
    if (xs->sense.extra_length)
        printf(", data =");
    // The length comes from the device and may claim more than the record holds, so the loop stops
    // at the end of the sense data.
    for (size_t i = 0; i < min<size_t>(xs->sense.extra_length, sizeof(xs->sense) - EXTRA); i++)
        printf(" %02x", extra[i]);
    printf("\n");
}

namespace {

// The judgement is kept apart from the printing, as the SCSI and ATAPI paths word their messages
// differently.
struct verdict {
    int result;
    bool worth_a_message;
};

constexpr verdict loudly(int result) { return {result, true}; }
constexpr verdict quietly(int result) { return {result, false}; }

} // namespace

// Returns whether the device has a medium that can change.
static bool forget_medium(scsipi_periph* periph)
{
    // With the mark gone, the next first open reads the size again. A fixed disk keeps its mark,
    // since its medium cannot have changed.
    if (periph->flags & PF_REMOVABLE)
        scsipi_periph_clear(periph, PF_MEDIA_LOADED);
    return periph->flags & PF_REMOVABLE;
}

// Adapters that cannot count leave the residual untouched, though the command has worked.
static void assume_data_moved(scsipi_xfer* xs)
{
    // With 512 bytes asked for and 512 left over, the residual becomes 0. A partial count, such as
    // 100 left over, is believed.
    if (xs->resid == xs->data_length)
        xs->resid = 0;
}

static int retry_or_fail(scsipi_xfer* xs)
{
    // A command with two retries left is restarted twice, and the third failure is final.
    if (xs->retries == 0)
        return EIO;
    xs->retries--;
    return ERR_RESTART;
}

// `reason` is the additional sense code and qualifier, or 0 where there are none.
static verdict judge_key(scsipi_xfer* xs, uint8_t key, uint16_t reason)
{
    const int control = xs->control;
    const bool speak = !(control & XF_SILENT);
    switch (key) {
    case SKEY_NO_SENSE:
    case SKEY_RECOVERED_ERROR:
        assume_data_moved(xs);
        // "No sense" is plain success and stays quiet; a recovered error also returns 0 but is
        // worth a message, as it may announce a failing disk.
        return {0, key != SKEY_NO_SENSE};
    case SKEY_NOT_READY:
        forget_medium(xs->periph);
        if (control & XF_IGNORE_NOT_READY)
            return quietly(0);
        // The mask drops the qualifier, so each variant of "no medium" matches. It has its own
        // flag for silence, which lets a probe of an empty drive stay quiet while other errors
        // still show.
        if ((reason & ASC_CODE_MASK) == ASC_NO_MEDIUM)
            return {ENODEV, !(control & XF_SILENT_NODEV)};
        return {EIO, speak};
    case SKEY_ILLEGAL_REQUEST:
        if (control & XF_IGNORE_ILLEGAL_REQUEST)
            return quietly(0);
        if ((control & XF_DISCOVERY) && reason == ASC_LUN_NOT_SUPPORTED)
            return quietly(EINVAL);
        // The error number depends on the flag too: a silent caller gets EIO and not EINVAL.
        return speak ? loudly(EINVAL) : quietly(EIO);
    case SKEY_UNIT_ATTENTION:
        // The order of the tests matters: a reset says nothing about the medium, so it is
        // restarted before forget_medium can clear the mark. For a removable device the mark is
        // cleared even if the caller ignores media changes.
        if (reason == ASC_RESET_OCCURRED || !forget_medium(xs->periph) || (control & XF_IGNORE_MEDIA_CHANGE))
            return quietly(scsipi_restart_free(xs));
        return {EIO, speak};
    case SKEY_DATA_PROTECT:
        return loudly(EROFS);
    case SKEY_BLANK_CHECK:
    case SKEY_EQUAL:
        return loudly(0);
    case SKEY_ABORTED_COMMAND:
        return loudly(retry_or_fail(xs));
    case SKEY_VOLUME_OVERFLOW:
        return loudly(ENOSPC);
    default:
        return loudly(EIO);
    }
}

static int interpret_extended(scsipi_xfer* xs)
{
    const uint8_t key = xs->sense.key();
    // A deferred error belongs to an earlier command, often a cached write, and not to the one
    // that carries it; the message says so, but it is judged like any other.
    if (xs->sense.response_code() == scsi_sense_data::DEFERRED)
        scsipi_printf(xs->periph, " DEFERRED ERROR, key = 0x%x\n", key);

    const verdict outcome = judge_key(xs, key, xs->sense.reason);
    // The module's decoder is called only if a message is wanted, and the short form follows only
    // if it printed nothing.
    if (outcome.worth_a_message && !(xs->control & XF_SILENT) && !scsipi_print_sense(xs, 0)) {
        scsipi_printf(xs->periph, "%s", error_mes[key]);
        scsipi_print_sense_details(xs, false);
    }
    return outcome.result;
}

// The sense data of devices from before SCSI-2: an error code and a block number.
static int interpret_old_style(scsipi_xfer* xs)
{
    enum : uint8_t { NO_ERROR = 0x00, NOT_READY = 0x04, INVALID_COMMAND = 0x20, INVALID_UNIT = 0x25 };

    switch (xs->sense.response_code()) {
    case NO_ERROR:
        return 0;
    case NOT_READY:
        forget_medium(xs->periph);
        return xs->control & XF_IGNORE_NOT_READY ? 0 : EIO;
    case INVALID_COMMAND:
        return xs->control & XF_IGNORE_ILLEGAL_REQUEST ? 0 : EINVAL;
    case INVALID_UNIT:
        return EACCES;
    }
    scsipi_printf(xs->periph, "Sense Error Code 0x%x", xs->sense.response_code());
    // In this format the block number takes the three bytes that begin at the segment field.
    if (xs->sense.has_info())
        printf(" at block no. %d (decimal)", int(load<be24>(&xs->sense.segment)));
    printf("\n");
    return EIO;
}

// ATAPI's error register: the sense key above three flags.
static int interpret_error_register(scsipi_xfer* xs)
{
    constexpr uint8_t WRONG_LENGTH = 0x1, END_OF_MEDIUM = 0x2, ABORTED = 0x4;
    const uint8_t error = xs->sense.response, key = error >> 4;
    const auto report = [&](const char* message, int result) {
        scsipi_printf(xs->periph, "%s\n", message);
        return result;
    };

    // Higher keys are not expected in the register. Of those, only "aborted command" is let
    // through to judge_key.
    if (key > SKEY_DATA_PROTECT && key != SKEY_ABORTED_COMMAND) {
        scsipi_printf(xs->periph, "unknown error code %d\n", int(load<le32>(&xs->sense)));
        return EIO;
    }
    // The register has no additional sense code, so the reason is 0 and the tests for a reset or a
    // missing medium cannot match.
    const verdict outcome = judge_key(xs, key, 0);
    if (key != SKEY_NO_SENSE)
        return outcome.worth_a_message ? report(error_mes[key], outcome.result) : outcome.result;
    // The flags count only when the key is zero. The value 0x04 has key 0 and the aborted flag,
    // and is retried; 0x24 has key 2 and was settled as "not ready" above.
    if (error & ABORTED)
        return report("ATA command aborted", retry_or_fail(xs));
    if (error & END_OF_MEDIUM)
        return report("ATA volume overflow", ENOSPC);
    return error & WRONG_LENGTH ? report("ATA illegal length indication", EIO) : 0;
}

static int ask_driver(scsipi_xfer* xs)
{
    const auto hook = xs->periph->hooks->interpret_sense;
    return hook ? hook(xs) : ERR_JUSTRETURN;
}

int scsipi_interpret_sense(scsipi_xfer* xs)
{
    // A driver can thus overrule the generic rules, as sd does to restart a stopped pack. A result
    // of 0 from the hook is also final.
    if (const int result = ask_driver(xs); result != ERR_JUSTRETURN)
        return result;
    return xs->sense.is_extended() ? interpret_extended(xs) : interpret_old_style(xs);
}

// The drivers' hooks read full sense data, and an error register can look like the start of it.
int atapi_interpret_sense(scsipi_xfer* xs)
{
    return xs->error == XE_SENSE ? scsipi_interpret_sense(xs) : interpret_error_register(xs);
}
