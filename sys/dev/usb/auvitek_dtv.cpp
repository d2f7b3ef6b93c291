// The AU0828 receiver's digital side: an ATSC frontend through the AU8522 and the XC5000, and the
// transport stream read from the bridge's bulk endpoint in fixed transfers handed to the `dtv` unit.
#include "arch/mips/intr.h"
#include "dev/i2c/au8522.h"
#include "dev/i2c/xc5000.h"
#include "dev/usb/auvitekvar.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

// In Hz: 54 MHz to 858 MHz in steps of 62.5 kHz.
constexpr uint32_t FREQ_MIN = 54000000, FREQ_MAX = 858000000, FREQ_STEP = 62500;
// Written one byte each to the four registers from AU0828_REG_TS, 0x608 to 0x60b;
// auvitek_dtv_stop_transfer writes 0 to the same four.
constexpr uint8_t TS_START[4] = {0x90, 0x72, 0x71, 0x01};

} // namespace

static void auvitek_dtv_bulk_cb(usbd_xfer* xfer, void* priv, usbd_status status);

// Queues the single bulk transfer, both for the first start and for each resubmission from the
// callback. The result arrives through the callback, so any immediate status but USBD_IN_PROGRESS
// counts as a failure.
static int auvitek_dtv_bulk_start1(auvitek_softc* sc)
{
    usbd_setup_xfer(sc->sc_ab.xfer, sc, sc->sc_ab.buffer, AUVITEK_BULK_LENGTH, 0, AUVITEK_BULK_TIMEOUT_MS,
                    auvitek_dtv_bulk_cb);
    const usbd_status err = usbd_transfer(sc->sc_ab.xfer);
    if (err != USBD_IN_PROGRESS) {
        aprint_error_dev(sc->sc_dev, "USB error: %s\n", usbd_errstr(err));
        return ENODEV;
    }
    return 0;
}

// Hands a finished buffer to the dtv unit and queues the same transfer again, which keeps the
// stream going. With one buffer in use, its bytes may be overwritten as soon as submit has
// returned and the transfer is requeued.
static void auvitek_dtv_bulk_cb(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* sc = static_cast<auvitek_softc*>(priv);
    // Stop clears running and close clears submit. A completion that comes after either is dropped
    // without a resubmit, which ends the chain.
    if (!sc->sc_ab.running || !sc->sc_ab.submit)
        return;
    if (status != USBD_NORMAL_COMPLETION) {
        printf("%s: USB error (%s)\n", "auvitek_dtv_bulk_cb", usbd_errstr(status));
        // The stall is cleared before the transfer is queued again, as a halted endpoint would
        // refuse it. A short transfer is requeued too, but its bytes are not handed on.
        if (status == USBD_STALLED) {
            usbd_clear_endpoint_stall_async(sc->sc_ab.pipe);
            (void)auvitek_dtv_bulk_start1(sc);
        } else if (status == USBD_SHORT_XFER) {
            (void)auvitek_dtv_bulk_start1(sc);
        }
        // Other errors end the chain here, so a transfer cancelled by usbd_abort_pipe is not
        // queued again.
        return;
    }
    uint32_t count = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    if (count > 0) {
        // The size is what actually arrived, at most AUVITEK_BULK_LENGTH, and not the length asked
        // for.
        const dtv_payload payload = {.data = sc->sc_ab.buffer, .size = count};
        sc->sc_ab.submit(sc->sc_ab.submit_arg, &payload);
    } else {
        printf("%s: 0-length xfer\n", "auvitek_dtv_bulk_cb");
    }
    (void)auvitek_dtv_bulk_start1(sc);
}

static void auvitek_dtv_get_devinfo(void* priv, dtv_frontend_info* info)
{
    auto* sc = static_cast<auvitek_softc*>(priv);
    memset(info, 0, sizeof *info);
    if (sc->sc_name)
        strlcpy(info->name, sc->sc_name, sizeof info->name);
    info->type = DTV_FE_ATSC;
    info->frequency_min = FREQ_MIN;
    info->frequency_max = FREQ_MAX;
    info->frequency_stepsize = FREQ_STEP;
    info->caps = DTV_FE_CAN_8VSB | DTV_FE_CAN_QAM_64 | DTV_FE_CAN_QAM_256;
}

// Prepares the tuner, the pipe and the transfer but moves no data; auvitek_dtv_start_transfer does
// that.
static int auvitek_dtv_open(void* priv, int)
{
    auto* sc = static_cast<auvitek_softc*>(priv);
    if (sc->sc_dying)
        return EIO;
    // The tuner may not have been ready at attach, so each open asks for it and then checks
    // sc_xc5k for the outcome.
    auvitek_attach_tuner(sc->sc_dev);
    if (!sc->sc_xc5k)
        return ENXIO;
    if (const usbd_status err = usbd_open_pipe(sc->sc_bulk_iface, sc->sc_ab.endpoint,
                                               PIPE_EXCLUSIVE | PIPE_MPSAFE, &sc->sc_ab.pipe)) {
        aprint_error_dev(sc->sc_dev, "couldn't open bulk-in pipe: %s\n", usbd_errstr(err));
        sc->sc_ab.pipe = nullptr;
        return ENOMEM;
    }
    if (const int error = usbd_create_xfer(sc->sc_ab.pipe, AUVITEK_BULK_LENGTH, 0, 0, &sc->sc_ab.xfer)) {
        aprint_error_dev(sc->sc_dev, "couldn't allocate xfer\n");
        sc->sc_ab.xfer = nullptr;
        sc->sc_dying = true;
        return error;
    }
    // The buffer belongs to the transfer and goes away with usbd_destroy_xfer, so it is not freed
    // on its own.
    sc->sc_ab.buffer = static_cast<uint8_t*>(usbd_get_buffer(sc->sc_ab.xfer));
    return 0;
}

static int auvitek_dtv_stop_transfer(void* priv)
{
    auto* sc = static_cast<auvitek_softc*>(priv);
    // Cleared before the register writes, so that a completion arriving meanwhile does not queue
    // another transfer.
    sc->sc_ab.running = false;
    for (uint16_t i = 0; i < sizeof TS_START; i++)
        auvitek_write_1(sc, uint16_t(AU0828_REG_TS + i), 0);
    return 0;
}

static void auvitek_dtv_close(void* priv)
{
    auto* sc = static_cast<auvitek_softc*>(priv);
    (void)auvitek_dtv_stop_transfer(sc);
    // The order matters: the abort ends the pending transfer, then the transfer is destroyed, and
    // the pipe it was created on closes last.
    if (sc->sc_ab.pipe) {
        usbd_abort_pipe(sc->sc_ab.pipe);
        if (sc->sc_ab.xfer)
            usbd_destroy_xfer(sc->sc_ab.xfer);
        usbd_close_pipe(sc->sc_ab.pipe);
    }
    sc->sc_ab.xfer = nullptr;
    sc->sc_ab.buffer = nullptr;
    sc->sc_ab.pipe = nullptr;
    sc->sc_ab.submit = nullptr;
    sc->sc_ab.submit_arg = nullptr;
}

// Sets the demodulator first, waits 100 ms, then tunes the XC5000 through the AU8522's gate. A
// failed modulation change returns before the gate is opened.
static int auvitek_dtv_set_tuner(void* priv, const dtv_frontend_params* params)
{
    auto* sc = static_cast<auvitek_softc*>(priv);
    if (!sc->sc_au8522 || !sc->sc_xc5k)
        return ENXIO;
    TRY(au8522_set_modulation(sc->sc_au8522, params->u.modulation));
    usbd_delay_ms(sc->sc_udev, 100);
    au8522_set_gate(sc->sc_au8522, true);
    // The error is kept until the gate is closed again, so a failed tune does not leave it open.
    const int error = xc5k_tune_dtv(sc->sc_xc5k, params);
    au8522_set_gate(sc->sc_au8522, false);
    return error;
}

static uint32_t auvitek_dtv_get_status(void* priv)
{
    auto* sc = static_cast<auvitek_softc*>(priv);
    return sc->sc_au8522 ? au8522_get_dtv_status(sc->sc_au8522) : 0;
}

// The chip gives no separate strength figure: both report the SNR.
static uint32_t auvitek_dtv_get_snr(void* priv)
{
    auto* sc = static_cast<auvitek_softc*>(priv);
    return sc->sc_au8522 ? au8522_get_snr(sc->sc_au8522) : 0;
}

static uint32_t auvitek_dtv_get_signal_strength(void* priv) { return auvitek_dtv_get_snr(priv); }

static int auvitek_dtv_start_transfer(void* priv, dtv_submit_fn submit, void* arg)
{
    auto* sc = static_cast<auvitek_softc*>(priv);
    // A second start while running succeeds and keeps the first submit function and argument.
    if (sc->sc_ab.running)
        return 0;
    if (!sc->sc_ab.xfer)
        return ENXIO;
    sc->sc_ab.submit = submit;
    sc->sc_ab.submit_arg = arg;
    for (uint16_t i = 0; i < sizeof TS_START; i++)
        auvitek_write_1(sc, uint16_t(AU0828_REG_TS + i), TS_START[i]);
    // Set before the transfer is queued, since the callback drops completions while running is
    // false.
    sc->sc_ab.running = true;
    const int s = splsoftnet();
    const int error = auvitek_dtv_bulk_start1(sc);
    splx(s);
    return error;
}

static constexpr dtv_if auvitek_dtv_if = {
    .get_devinfo = auvitek_dtv_get_devinfo,
    .open = auvitek_dtv_open,
    .close = auvitek_dtv_close,
    .set_tuner = auvitek_dtv_set_tuner,
    .get_status = auvitek_dtv_get_status,
    .get_signal_strength = auvitek_dtv_get_signal_strength,
    .get_snr = auvitek_dtv_get_snr,
    .start_transfer = auvitek_dtv_start_transfer,
    .stop_transfer = auvitek_dtv_stop_transfer,
};

int auvitek_dtv_attach(auvitek_softc* sc)
{
    auvitek_dtv_rescan(sc, nullptr, nullptr);
    return 0;
}

int auvitek_dtv_detach(auvitek_softc*, int) { return 0; }

// Attaches the dtv child when the attribute matches and none is present, so repeated rescans do
// not create a second one.
void auvitek_dtv_rescan(auvitek_softc* sc, const char* ifattr, const int*)
{
    if (!ifattr_match(ifattr, "dtvbus") || sc->sc_dtvdev)
        return;
    dtv_attach_args args = {.hw = &auvitek_dtv_if, .priv = sc};
    sc->sc_dtvdev = config_found(sc->sc_dev, &args, dtv_print, {.iattr = "dtvbus"});
}

void auvitek_dtv_childdet(auvitek_softc* sc, device* child)
{
    // Forgetting the child lets a later rescan attach a new one.
    if (sc->sc_dtvdev == child)
        sc->sc_dtvdev = nullptr;
}
