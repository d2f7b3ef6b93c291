// A hardware random-number generator on USB, as an entropy source. When the pool asks for bytes the
// driver reads that many from the bulk-in endpoint, a packet at a time, and credits each byte in full.
// The lock keeps one read in flight and the count of wanted bytes consistent between the pool's requests
// and the completions.
#include "abi/errno.h"
#include "dev/usb/usbdivar.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/entropy/entropy.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/sync/mutex.h"

namespace {

// UALEA_ATTACHED records that the entropy source was registered and must be unregistered.
// UALEA_READING means the single transfer is in flight and must not be set up again.
constexpr unsigned UALEA_ATTACHED = 0x1, UALEA_READING = 0x2;

constexpr usb_devno ualea_devs[] = {{0x12d8, 0x0001}};

} // namespace

// One transfer object serves for packet after packet: ualea_get starts it and ualea_xfer_done
// restarts it until sc_needed is met.
struct ualea_softc {
    device* sc_dev;
    mutex sc_lock;
    rndsource sc_rnd;
    usbd_pipe* sc_pipe;
    usbd_xfer* sc_xfer;
    uint16_t sc_maxpktsize;
    // Bytes still wanted. Requests do not add up, the larger one wins: 32 followed by 64 leaves
    // 64.
    size_t sc_needed;
    unsigned sc_flags;
};

namespace {

void ualea_xfer_done(usbd_xfer* xfer, void* priv, usbd_status status);

// The lock held.
void ualea_xfer(ualea_softc* sc)
{
    usbd_setup_xfer(sc->sc_xfer, sc, nullptr, sc->sc_maxpktsize, USBD_SHORT_XFER_OK, USBD_NO_TIMEOUT,
                    ualea_xfer_done);
    // USBD_IN_PROGRESS is the successful result of an asynchronous start. After another result the
    // reading flag stays clear and sc_needed keeps its value, so the next ualea_get tries again.
    if (usbd_status status = usbd_transfer(sc->sc_xfer); status != USBD_IN_PROGRESS) {
        aprint_error_dev(sc->sc_dev, "failed to issue xfer: %s\n", usbd_errstr(status));
        return;
    }
    // Setting the flag after the start is in order because the lock is held: ualea_xfer_done needs
    // the same lock before it can clear it.
    sc->sc_flags |= UALEA_READING;
}

void ualea_get(size_t bytes, void* cookie)
{
    auto* sc = static_cast<ualea_softc*>(cookie);
    mutex_guard held(sc->sc_lock);
    if (bytes > sc->sc_needed)
        sc->sc_needed = bytes;
    // While a read is in flight, raising sc_needed is enough, as the completion sees the new count
    // and carries on.
    if (!(sc->sc_flags & UALEA_READING) && sc->sc_needed)
        ualea_xfer(sc);
}

void ualea_xfer_done(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* sc = static_cast<ualea_softc*>(priv);
    if (status != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(sc->sc_dev, "xfer failed: %s\n", usbd_errstr(status));
        mutex_guard held(sc->sc_lock);
        // A failure, which includes an abort from ualea_detach, gives up the whole demand instead
        // of retrying; a later request starts afresh.
        sc->sc_needed = 0;
        sc->sc_flags &= ~UALEA_READING;
        return;
    }
    void* data;
    uint32_t count;
    usbd_get_xfer_status(xfer, nullptr, &data, &count, nullptr);
    mutex_guard held(sc->sc_lock);
    rnd_add_data(&sc->sc_rnd, data, count, 8 * count);
    // Cleared before ualea_xfer below sets it again for the next packet.
    sc->sc_flags &= ~UALEA_READING;
    // With 100 bytes wanted and 64-byte packets, the first completion leaves 36 and starts another
    // read; the second brings 64, which covers them, and the reading stops.
    if (count >= sc->sc_needed) {
        sc->sc_needed = 0;
        return;
    }
    sc->sc_needed -= count;
    if (sc->sc_needed)
        ualea_xfer(sc);
}

int ualea_match(device_t, cfdata*, void* aux)
{
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    return usb_lookup_match(ualea_devs, uiaa->uiaa_vendor, uiaa->uiaa_product);
}

void ualea_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<ualea_softc>(self);
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    usbd_attach_banner(self, uiaa->uiaa_device);
    sc->sc_dev = self;
    // Comes before the first early return, because ualea_detach takes and destroys the lock
    // however far the attachment got.
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, IPL_SOFTUSB);
    const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(uiaa->uiaa_iface, 0);
    if (ed == nullptr) {
        aprint_error_dev(self, "failed to read endpoint 0\n");
        return;
    }
    if (UE_GET_DIR(ed->bEndpointAddress) != UE_DIR_IN || UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK) {
        aprint_error_dev(self, "invalid endpoint\n");
        return;
    }
    sc->sc_maxpktsize = uint16_t(ed->wMaxPacketSize);
    if (usbd_status status = usbd_open_pipe(uiaa->uiaa_iface, ed->bEndpointAddress,
                                            PIPE_EXCLUSIVE | PIPE_MPSAFE, &sc->sc_pipe)) {
        aprint_error_dev(self, "failed to open pipe: %d\n", int(status));
        sc->sc_pipe = nullptr;
        return;
    }
    if (int error = usbd_create_xfer(sc->sc_pipe, sc->sc_maxpktsize, 0, 0, &sc->sc_xfer)) {
        aprint_error_dev(self, "failed to create xfer: %d\n", error);
        sc->sc_xfer = nullptr;
        return;
    }
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "failed to register power handler\n");
    // Set before the source is registered, since from then on ualea_get may run and change
    // sc_flags under the lock.
    sc->sc_flags |= UALEA_ATTACHED;
    // The callback must be in place before the source is attached with RNDSRC_HAS_CALLBACK.
    rndsource_setcb(&sc->sc_rnd, ualea_get, sc);
    rnd_attach_source(&sc->sc_rnd, device_xname(self), RND_TYPE_RNG,
                      RNDSRC_COLLECT_VALUE | RNDSRC_HAS_CALLBACK);
}

// Undoes the attachment in an order that first stops new requests, then the running read, and then
// frees what they used. The null checks cover an attachment that stopped halfway.
int ualea_detach(device_t self, int)
{
    auto* sc = device_private<ualea_softc>(self);
    if (sc->sc_flags & UALEA_ATTACHED)
        rnd_detach_source(&sc->sc_rnd);
    {
        mutex_guard held(sc->sc_lock);
        // With nothing wanted, a completion arriving now meets its test at once and starts no
        // further transfer.
        sc->sc_needed = 0;
    }
    if (sc->sc_pipe)
        usbd_abort_pipe(sc->sc_pipe);
    // The transfer was created on the pipe, so it goes before the pipe is closed.
    if (sc->sc_xfer)
        usbd_destroy_xfer(sc->sc_xfer);
    if (sc->sc_pipe)
        usbd_close_pipe(sc->sc_pipe);
    pmf_device_deregister(self);
    mutex_destroy(&sc->sc_lock);
    return 0;
}

int ualea_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}

} // namespace

MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, ualea, nullptr, ualea_modcmd);

cfattach ualea_ca = {
    .name = "ualea",
    .private_size = sizeof(ualea_softc),
    .match = ualea_match,
    .attach = ualea_attach,
    .detach = ualea_detach,
};
