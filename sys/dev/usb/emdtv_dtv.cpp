// The EM28xx receiver's digital side: an ATSC 8-VSB frontend through the LG3303 and the XC3028, and the
// transport stream over the isochronous transfers of emdtv_isoc.cpp.
#include "arch/mips/intr.h"
#include "dev/i2c/lg3303.h"
#include "dev/i2c/xc3028.h"
#include "dev/usb/emdtvvar.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

// Picks the endpoint by its position in the interface's descriptor list; the endpoint address
// itself is read from the descriptor that emdtv_dtv_attach finds there.
constexpr uint8_t ISOC_ENDPOINT_INDEX = 3;
constexpr i2c_addr XC3028_ADDRESS = 0xc2, LG3303_ADDRESS = 0x1c;
constexpr uint32_t FREQ_MIN = 54000000, FREQ_MAX = 858000000, FREQ_STEP = 62500;

} // namespace

static int emdtv_dtv_tuner_reset(void* arg)
{
    (void)emdtv_gpio_ctl(static_cast<emdtv_softc*>(arg), 17, true);
    return 0;
}

// Copes with any mix of created and empty slots. Clearing the pointers lets a later emdtv_dtv_open
// create the transfers again and makes emdtv_dtv_isoc_start return early. It does not abort
// anything, so no transfer may still be queued here.
static void destroy_xfers(emdtv_softc* sc)
{
    for (emdtv_isoc_xfer& ix : sc->sc_isoc.xfers) {
        if (ix.xfer)
            usbd_destroy_xfer(ix.xfer);
        ix.xfer = nullptr;
        ix.buf = nullptr;
    }
}

static void emdtv_dtv_get_devinfo(void* priv, dtv_frontend_info* info)
{
    auto* sc = static_cast<emdtv_softc*>(priv);
    memset(info, 0, sizeof *info);
    strlcpy(info->name, sc->sc_board->name, sizeof info->name);
    info->type = DTV_FE_ATSC;
    info->frequency_min = FREQ_MIN;
    info->frequency_max = FREQ_MAX;
    info->frequency_stepsize = FREQ_STEP;
    info->caps = DTV_FE_CAN_8VSB;
}

// Each chip has its own null check, so a repeated call opens just what is missing: if the
// demodulator fails, the tuner stays open and the next call goes straight to the demodulator. EIO
// means the board names a chip type this code does not handle, ENXIO that the chip did not open.
int emdtv_dtv_open_chips(emdtv_softc* sc)
{
    if (!sc->sc_xc3028) {
        switch (sc->sc_board->tuner_type) {
        case EMDTV_TUNER_XC3028L:
        case EMDTV_TUNER_XC3028: {
            const bool l = sc->sc_board->tuner_type == EMDTV_TUNER_XC3028L;
            sc->sc_xc3028 = xc3028_open(sc->sc_dev, &sc->sc_i2c, XC3028_ADDRESS, emdtv_dtv_tuner_reset, sc,
                                        l ? XC3028L : XC3028);
            if (!sc->sc_xc3028) {
                aprint_error_dev(sc->sc_dev, l ? "couldn't open xc3028l\n" : "couldn't open xc3028\n");
                return ENXIO;
            }
            break;
        }
        default:
            aprint_error_dev(sc->sc_dev, "unsupported tuner (%d)\n", int(sc->sc_board->tuner_type));
            return EIO;
        }
    }
    if (!sc->sc_lg3303) {
        if (sc->sc_board->demod_type != EMDTV_DEMOD_LG3303) {
            aprint_error_dev(sc->sc_dev, "unsupported demod (%d)\n", int(sc->sc_board->demod_type));
            return EIO;
        }
        sc->sc_lg3303 = lg3303_open(sc->sc_dev, &sc->sc_i2c, LG3303_ADDRESS, 0);
        if (!sc->sc_lg3303) {
            aprint_error_dev(sc->sc_dev, "couldn't open lg3303\n");
            return ENXIO;
        }
    }
    return 0;
}

static int emdtv_dtv_open(void* priv, int)
{
    auto* sc = static_cast<emdtv_softc*>(priv);
    if (sc->sc_dying)
        return ENXIO;
    aprint_debug_dev(sc->sc_dev, "allocating isoc xfers (pktsz %d)\n", int(sc->sc_isoc.packet_size));
    // A slot that already has a transfer is kept. If creation fails part way, the earlier slots
    // stay filled and the next open continues with the gaps.
    for (size_t i = 0; i < EMDTV_NXFERS; i++) {
        emdtv_isoc_xfer& ix = sc->sc_isoc.xfers[i];
        if (ix.xfer)
            continue;
        TRY(usbd_create_xfer(sc->sc_isoc.pipe, sc->sc_isoc_length, USBD_SHORT_XFER_OK, EMDTV_NFRAMES,
                             &ix.xfer));
        // The buffer belongs to the transfer and goes away with it, which is why destroy_xfers
        // clears both pointers together.
        ix.buf = static_cast<uint8_t*>(usbd_get_buffer(ix.xfer));
        aprint_debug_dev(sc->sc_dev, "  ix[%zu] xfer %p buf %p\n", i, static_cast<void*>(ix.xfer),
                         static_cast<void*>(ix.buf));
    }
    return emdtv_dtv_open_chips(sc);
}

static void emdtv_dtv_close(void* priv) { destroy_xfers(static_cast<emdtv_softc*>(priv)); }

// Needs both chips, which emdtv_dtv_open_chips provides. The demodulator is set first, and if that
// fails the tuner is left on its old channel.
static int emdtv_dtv_set_tuner(void* priv, const dtv_frontend_params* params)
{
    auto* sc = static_cast<emdtv_softc*>(priv);
    if (!sc->sc_lg3303)
        return ENXIO;
    TRY(lg3303_set_modulation(sc->sc_lg3303, params->u.modulation));
    if (!sc->sc_xc3028)
        return ENXIO;
    return xc3028_tune_dtv(sc->sc_xc3028, params);
}

// Without an open demodulator the status is 0, with no bits set; signal strength and SNR follow
// the same rule.
static uint32_t emdtv_dtv_get_status(void* priv)
{
    auto* sc = static_cast<emdtv_softc*>(priv);
    return sc->sc_lg3303 ? lg3303_get_dtv_status(sc->sc_lg3303) : 0;
}

static uint32_t emdtv_dtv_get_signal_strength(void* priv)
{
    auto* sc = static_cast<emdtv_softc*>(priv);
    return sc->sc_lg3303 ? lg3303_get_signal_strength(sc->sc_lg3303) : 0;
}

static uint32_t emdtv_dtv_get_snr(void* priv)
{
    auto* sc = static_cast<emdtv_softc*>(priv);
    return sc->sc_lg3303 ? lg3303_get_snr(sc->sc_lg3303) : 0;
}

static int emdtv_dtv_start_transfer(void* priv, dtv_submit_fn submit, void* arg)
{
    auto* sc = static_cast<emdtv_softc*>(priv);
    const int s = splsoftnet();
    sc->sc_isoc.submit_arg = arg;
    sc->sc_isoc.streaming = true;
    // The completion takes a non-null submit as its sign to deliver, so submit_arg has to be in
    // place before this store.
    sc->sc_isoc.submit = submit;
    aprint_debug_dev(sc->sc_dev, "starting isoc transactions\n");
    // Starts records 0, 2 and 4 only. Their completions start 1, 3 and 5, so starting those here
    // as well would queue both halves of a pair at once.
    if (!sc->sc_dying)
        for (int i = 0; i < EMDTV_NXFERS; i += 2)
            emdtv_dtv_isoc_start(&sc->sc_isoc.xfers[i]);
    splx(s);
    return 0;
}

static int emdtv_dtv_stop_transfer(void* priv)
{
    auto* sc = static_cast<emdtv_softc*>(priv);
    aprint_debug_dev(sc->sc_dev, "stopping stream\n");
    sc->sc_isoc.streaming = false;
    if (sc->sc_isoc.pipe)
        usbd_abort_pipe(sc->sc_isoc.pipe);
    sc->sc_isoc.submit = nullptr;
    sc->sc_isoc.submit_arg = nullptr;
    return 0;
}

static constexpr dtv_if emdtv_dtv_if = {
    .get_devinfo = emdtv_dtv_get_devinfo,
    .open = emdtv_dtv_open,
    .close = emdtv_dtv_close,
    .set_tuner = emdtv_dtv_set_tuner,
    .get_status = emdtv_dtv_get_status,
    .get_signal_strength = emdtv_dtv_get_signal_strength,
    .get_snr = emdtv_dtv_get_snr,
    .start_transfer = emdtv_dtv_start_transfer,
    .stop_transfer = emdtv_dtv_stop_transfer,
};

void emdtv_dtv_attach(emdtv_softc* sc)
{
    emdtv_isoc_link(&sc->sc_isoc);
    // The completion reads through this pointer without a null check, so it must be set before the
    // first transfer starts. Being a pointer, it shows a later change of sc_dying at once.
    sc->sc_isoc.dying = &sc->sc_dying;
    const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, ISOC_ENDPOINT_INDEX);
    if (!ed) {
        aprint_error_dev(sc->sc_dev, "couldn't find endpoint 3\n");
        return;
    }
    sc->sc_isoc.packet_size = uint16_t(ed->wMaxPacketSize);
    // One transfer holds a full packet for each frame: with 940-byte packets that is 940 * 64 =
    // 60160 bytes.
    sc->sc_isoc_length = sc->sc_isoc.packet_size * EMDTV_NFRAMES;
    aprint_debug_dev(sc->sc_dev, "calling usbd_open_pipe, ep 0x%02x\n", ed->bEndpointAddress);
    if (usbd_open_pipe(sc->sc_iface, ed->bEndpointAddress, PIPE_EXCLUSIVE | PIPE_MPSAFE, &sc->sc_isoc.pipe)) {
        aprint_error_dev(sc->sc_dev, "couldn't open isoc pipe\n");
        // A null pipe is how the rest of the driver knows there is no stream: rescan then attaches
        // no frontend, and start, stop and detach skip their pipe work.
        sc->sc_isoc.pipe = nullptr;
        (void)usbd_set_interface(sc->sc_iface, 0);
        return;
    }
    // These writes, line changes and delays come before the rescan because the frontend attached
    // there can be opened, and its open talks to the tuner and demodulator over I2C.
    emdtv_write_1(sc, EMDTV_REQ_REG, 0x48, 0x00);
    emdtv_write_1(sc, EMDTV_REQ_REG, 0x12, 0x77);
    usbd_delay_ms(sc->sc_udev, 6);
    emdtv_gpio_ctl(sc, 24, false);
    emdtv_gpio_ctl(sc, 25, true);
    emdtv_gpio_ctl(sc, 23, true);
    emdtv_gpio_ctl(sc, 16, true);
    usbd_delay_ms(sc->sc_udev, 100);
    emdtv_dtv_rescan(sc, nullptr, nullptr);
}

// Attaches at most one frontend: an existing child or a missing pipe ends the call, so it may be
// repeated.
void emdtv_dtv_rescan(emdtv_softc* sc, const char* ifattr, const int*)
{
    if (!ifattr_match(ifattr, "dtvbus") || sc->sc_dtvdev || !sc->sc_isoc.pipe)
        return;
    // priv comes back as the first argument of the functions in emdtv_dtv_if, which cast it to the
    // softc.
    dtv_attach_args args = {.hw = &emdtv_dtv_if, .priv = sc};
    sc->sc_dtvdev = config_found(sc->sc_dev, &args, dtv_print, {.iattr = "dtvbus"});
}

// May be called with either chip closed. The cleared pointers make the status queries return 0 and
// let emdtv_dtv_open_chips open the chips afresh.
void emdtv_dtv_close_chips(emdtv_softc* sc)
{
    if (sc->sc_xc3028)
        xc3028_close(sc->sc_xc3028);
    sc->sc_xc3028 = nullptr;
    if (sc->sc_lg3303)
        lg3303_close(sc->sc_lg3303);
    sc->sc_lg3303 = nullptr;
}

void emdtv_dtv_detach(emdtv_softc* sc, int)
{
    sc->sc_isoc.streaming = false;
    emdtv_dtv_close_chips(sc);
    if (sc->sc_isoc.pipe) {
        // The order matters: the abort ends queued transfers before their memory is destroyed, and
        // the transfers, created on this pipe, must be gone before it closes.
        usbd_abort_pipe(sc->sc_isoc.pipe);
        destroy_xfers(sc);
        usbd_close_pipe(sc->sc_isoc.pipe);
        sc->sc_isoc.pipe = nullptr;
    }
}
