// The serial functions of 3G data cards once they have left their storage mode. Each vendor-specific
// interface gives one `ucom` port per pair of bulk endpoints; an interrupt endpoint, when there is one,
// carries the first port's serial state. The cards repeat stale answers after an open, so what arrives in
// the first two seconds before anything is written is dropped.
#include "abi/errno.h"
#include "dev/usb/ucomvar.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"

#include <cstring>

namespace {

constexpr int U3G_MAXPORTS = 10;
constexpr unsigned U3G_BUFSIZE = 4096;
constexpr int U3G_INTR_INTERVAL = 100; // ms
// Microseconds, the unit usec_since returns. The window runs from u3g_open, and a write ends it
// early.
constexpr int64_t U3G_PURGE_USEC = 2'000'000;
// A port starts with carrier, data set ready and clear to send raised. Without an interrupt
// endpoint nothing changes this value later, so such a port goes on showing a connected line.
constexpr uint8_t U3G_MSR_INITIAL = UMSR_DCD | UMSR_DSR | UMSR_CTS;
constexpr uint8_t UCDC_NOTIFICATION = 0xa1, UCDC_SERIAL_STATE = 0x20, UCDC_SET_CONTROL_LINE_STATE = 0x22;
constexpr uint8_t UCDC_N_DCD = 0x01, UCDC_N_DSR = 0x02, UCDC_N_RI = 0x08;
constexpr uint16_t U3G_LINE_DTR = 0x01, U3G_LINE_RTS = 0x02;
// Index of the state byte, which follows an eight-byte header, so a message must hold at least
// nine bytes to be of use.
constexpr unsigned U3G_STATE_OFFSET = 8;

constexpr uint16_t VENDOR_HUAWEI = 0x12d1, VENDOR_SIERRA = 0x1199, PRODUCT_SIERRA_MC8790 = 0x68a3;
// For this one product u3g_match refuses interfaces numbered from here up.
constexpr int SIERRA_MC8790_FIRST_UNUSED = 7;

// The cards whose rows this driver knows.
constexpr usb_devno u3g_devs[] = {
    {0x1199, 0x68a3}, {0x413c, 0x8155}, {0x03f0, 0x371d}, {0x1004, 0x618f},
    {0x1416, 0x1110}, {0x0930, 0x1302}, {0x1c9e, 0x9605}, {0x1c9e, 0x9603},
};

} // namespace

// State of one port. u3g_attach fills it in before the port exists, the open, read and write
// callbacks move it through the purge, and u3g_intr updates the modem status of the first entry.
struct u3g_com {
    device* c_dev;
    bool c_open;
    // Set by u3g_open; cleared by a write, or by the first read that comes after the window has
    // passed.
    bool c_purging;
    timeval c_purge_start;
    // The modem status last seen, kept so that u3g_intr can tell a change from a repeat.
    uint8_t c_msr;
    // DTR and RTS as last requested. Both are remembered because the request carries the two lines
    // in one word.
    uint16_t c_outpins;
};

// State of one interface, shared by the ports made from it. The ucom callbacks get this structure
// as their cookie and pick their entry of sc_com by port number.
struct u3g_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    // Set when attachment fails or detachment starts. u3g_open, u3g_set and u3g_intr test it
    // before they go further.
    bool sc_dying;
    uint8_t sc_ifaceno;
    usbd_interface* sc_iface;
    u3g_com sc_com[U3G_MAXPORTS];
    // Entries of sc_com below this index are filled in; u3g_detach and u3g_childdet walk just
    // those.
    int sc_ncom;
    usbd_pipe* sc_intr_pipe;
    // Owned here, and kept if the pipe fails to open; u3g_detach then frees it, using sc_intr_size
    // as the length.
    uint8_t* sc_intr_buf;
    unsigned sc_intr_size;
};

namespace {

int64_t usec_since(const timeval& start)
{
    timeval now;
    getmicrotime(&now);
    // The microsecond part may be negative and still come out right: from 1.9 s to 2.1 s gives
    // 1,000,000 - 800,000 = 200,000.
    return (int64_t(now.tv_sec) - start.tv_sec) * 1'000'000 + (int64_t(now.tv_usec) - start.tv_usec);
}

// Answers from the cached status without asking the card. Either pointer may be null when the
// caller wants just the other value.
void u3g_get_status(void* cookie, int portno, uint8_t* lsr, uint8_t* msr)
{
    auto* sc = static_cast<u3g_softc*>(cookie);
    if (lsr)
        *lsr = 0;
    if (msr)
        *msr = sc->sc_com[portno].c_msr;
}

void u3g_set(void* cookie, int portno, int line, int on)
{
    auto* sc = static_cast<u3g_softc*>(cookie);
    if (sc->sc_dying)
        return;
    u3g_com& com = sc->sc_com[portno];
    const uint16_t bit = line == UCOM_SET_DTR ? U3G_LINE_DTR : line == UCOM_SET_RTS ? U3G_LINE_RTS : 0;
    if (!bit)
        return; // break and the rest mean nothing to these cards
    // With DTR up the word is 0x01; raising RTS makes it 0x03, and dropping DTR after that leaves
    // 0x02.
    const uint16_t word = uint16_t(on ? com.c_outpins | bit : com.c_outpins & ~bit);
    // Setting a line to the state it already has costs no request.
    if (word == com.c_outpins)
        return;
    com.c_outpins = word;
    const usb_device_request r = {.bmRequestType = UT_WRITE_CLASS_INTERFACE,
                                  .bRequest = UCDC_SET_CONTROL_LINE_STATE,
                                  .wValue = word,
                                  .wIndex = sc->sc_ifaceno,
                                  .wLength = 0};
    // A stalled request is cleared on the control pipe so that it does not hold up the requests
    // that follow.
    if (usbd_do_request(sc->sc_udev, &r, nullptr) == USBD_STALLED)
        (void)usbd_clear_endpoint_stall(sc->sc_udev->ud_pipe0);
}

// The endpoint address of the interface's bulk-in endpoint number `which`, or -1.
int nth_bulk_in(u3g_softc* sc, int which)
{
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface);
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, uint8_t(i));
        // The decrement stands last in the chain, so it happens just for bulk-in endpoints. With
        // `which` at 1 the first match lowers it to 0 and the second one is returned.
        if (ed && UE_GET_XFERTYPE(ed->bmAttributes) == UE_BULK &&
            UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN && which-- == 0)
            return ed->bEndpointAddress;
    }
    return -1;
}

int u3g_open(void* cookie, int portno)
{
    auto* sc = static_cast<u3g_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    const int in = nth_bulk_in(sc, portno);
    // The halt is cleared before the port's state changes, so a failure here leaves the port
    // closed and starts no purge.
    if (in < 0 || usbd_clear_endpoint_feature(sc->sc_udev, in, UF_ENDPOINT_HALT))
        return EIO;
    u3g_com& com = sc->sc_com[portno];
    // A reopened port gets a new purge window, even if a write had ended the previous one.
    com.c_open = com.c_purging = true;
    getmicrotime(&com.c_purge_start);
    return 0;
}

// Stops the notifications to ucom, while u3g_intr goes on updating c_msr of the first port.
void u3g_close(void* cookie, int portno) { static_cast<u3g_softc*>(cookie)->sc_com[portno].c_open = false; }

void u3g_read(void* cookie, int portno, uint8_t**, uint32_t* count)
{
    u3g_com& com = static_cast<u3g_softc*>(cookie)->sc_com[portno];
    if (!com.c_purging)
        return;
    // A zero count discards what has arrived. No timer is involved: the time is checked when data
    // comes in, and the first read at or past 2,000,000 microseconds goes through whole and ends
    // the purge.
    if (usec_since(com.c_purge_start) < U3G_PURGE_USEC)
        *count = 0;
    else
        com.c_purging = false;
}

void u3g_write(void* cookie, int portno, uint8_t* to, const uint8_t* from, uint32_t* count)
{
    // After a write, incoming data may be the answer to it, so the purge must not swallow it.
    static_cast<u3g_softc*>(cookie)->sc_com[portno].c_purging = false;
    memcpy(to, from, *count);
}

constexpr ucom_methods u3g_methods = {.get_status = u3g_get_status,
                                      .set = u3g_set,
                                      .param = nullptr,
                                      .ioctl = nullptr,
                                      .open = u3g_open,
                                      .close = u3g_close,
                                      .read = u3g_read,
                                      .write = u3g_write};

void u3g_intr(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* sc = static_cast<u3g_softc*>(priv);
    // A cancelled or unstarted transfer means the pipe is being taken down, so the stall must not
    // be cleared on it.
    if (sc->sc_dying || status == USBD_NOT_STARTED || status == USBD_CANCELLED)
        return;
    if (status != USBD_NORMAL_COMPLETION) {
        // The asynchronous form is used because this runs as a completion callback, where waiting
        // for a request is not possible.
        usbd_clear_endpoint_stall_async(sc->sc_intr_pipe);
        return;
    }
    uint32_t length;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &length, nullptr);
    const uint8_t* b = sc->sc_intr_buf;
    if (length <= U3G_STATE_OFFSET || b[0] != UCDC_NOTIFICATION || b[1] != UCDC_SERIAL_STATE)
        return;
    u3g_com& com = sc->sc_com[0];
    const uint8_t state = b[U3G_STATE_OFFSET];
    // The low five bits keep their old value and the upper ones are rebuilt from the notification.
    // A state byte of 0x03 raises DCD and DSR and drops RI.
    const uint8_t msr = uint8_t((com.c_msr & 0x1f) | (state & UCDC_N_DCD ? UMSR_DCD : 0) |
                                (state & UCDC_N_DSR ? UMSR_DSR : 0) | (state & UCDC_N_RI ? UMSR_RI : 0));
    if (msr == com.c_msr)
        return;
    com.c_msr = msr;
    // The port may be closed, or its child already gone, in which case the new status is just
    // stored for later.
    if (com.c_open && com.c_dev)
        ucom_status_change(com.c_dev);
}

int u3g_match(device_t, cfdata*, void* aux)
{
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    if (!usb_lookup(u3g_devs, uint16_t(uiaa->uiaa_vendor), uint16_t(uiaa->uiaa_product)))
        return UMATCH_NONE;
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(uiaa->uiaa_iface);
    if (!id) {
        aprint_error("u3g_match: failed to get interface descriptor\n");
        return UMATCH_NONE;
    }
    if (uiaa->uiaa_vendor == VENDOR_HUAWEI && id->bInterfaceSubClass == 2 &&
        (id->bInterfaceProtocol & 0x0f) == 6)
        return UMATCH_NONE; // the card's network function
    if (uiaa->uiaa_vendor == VENDOR_SIERRA && uiaa->uiaa_product == PRODUCT_SIERRA_MC8790 &&
        id->bInterfaceNumber >= SIERRA_MC8790_FIRST_UNUSED)
        return UMATCH_NONE;
    return id->bInterfaceClass == UICLASS_VENDOR ? UMATCH_VENDOR_PRODUCT : UMATCH_NONE;
}

void u3g_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<u3g_softc>(self);
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uiaa->uiaa_device;
    sc->sc_iface = uiaa->uiaa_iface;
    sc->sc_ifaceno = uint8_t(uiaa->uiaa_ifaceno);
    aprint_naive("\n");
    aprint_normal("\n");

    ucom_attach_args ucaa = {};
    ucaa.ibufsize = ucaa.ibufsizepad = ucaa.obufsize = U3G_BUFSIZE;
    ucaa.info = "3G Modem";
    ucaa.udev = sc->sc_udev;
    ucaa.iface = sc->sc_iface;
    ucaa.methods = &u3g_methods;
    ucaa.arg = sc;
    // -1 marks a half of the pair not yet seen. Endpoints listed as in, out, in, out give ports 0
    // and 1, since both halves return to -1 once a port is made.
    ucaa.bulkin = ucaa.bulkout = -1;
    int intr = -1;
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface);
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, uint8_t(i));
        if (!ed) {
            aprint_error_dev(self, "no endpoint descriptor for %d (interface: %d)\n", i, sc->sc_ifaceno);
            sc->sc_dying = true;
            return;
        }
        const bool in = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
        const uint8_t type = UE_GET_XFERTYPE(ed->bmAttributes);
        if (type == UE_INTERRUPT && in) {
            intr = ed->bEndpointAddress;
            sc->sc_intr_size = uint16_t(ed->wMaxPacketSize);
        } else if (type == UE_BULK) {
            (in ? ucaa.bulkin : ucaa.bulkout) = ed->bEndpointAddress;
        }
        if (ucaa.bulkin == -1 || ucaa.bulkout == -1)
            continue;
        // A pair beyond the table is reported and dropped, but the walk goes on, so an interrupt
        // endpoint listed later is still found.
        if (sc->sc_ncom == U3G_MAXPORTS) {
            aprint_error_dev(self, "Need to configure more than %zu ttys", size_t(U3G_MAXPORTS));
            ucaa.bulkin = ucaa.bulkout = -1;
            continue;
        }
        u3g_com& com = sc->sc_com[sc->sc_ncom];
        // The entry is complete before ucom_attach_port receives the methods and the port number
        // that lead to it.
        com = {.c_dev = nullptr,
               .c_open = false,
               .c_purging = false,
               .c_purge_start = {},
               .c_msr = U3G_MSR_INITIAL,
               .c_outpins = 0};
        ucaa.portno = sc->sc_ncom++;
        com.c_dev = ucom_attach_port(self, &ucaa);
        ucaa.bulkin = ucaa.bulkout = -1;
    }
    if (!sc->sc_ncom) {
        aprint_error_dev(self, "Missing bulk in/out for interface %d\n", sc->sc_ifaceno);
        sc->sc_dying = true;
        return;
    }
    // Opened after the ports are set up, because u3g_intr works on the first entry.
    if (intr != -1 && sc->sc_intr_size) {
        sc->sc_intr_buf = static_cast<uint8_t*>(kmem_zalloc(sc->sc_intr_size, KM_SLEEP));
        if (usbd_open_pipe_intr(sc->sc_iface, uint8_t(intr), USBD_SHORT_XFER_OK, &sc->sc_intr_pipe, sc,
                                sc->sc_intr_buf, sc->sc_intr_size, u3g_intr, U3G_INTR_INTERVAL)) {
            aprint_error_dev(self, "cannot open interrupt pipe (addr %d)\n", intr);
            sc->sc_intr_pipe = nullptr;
            return;
        }
    }
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

int u3g_detach(device_t self, int flags)
{
    auto* sc = device_private<u3g_softc>(self);
    sc->sc_dying = true;
    // Aborting and closing the pipe comes before the buffer is freed, since a running transfer
    // writes into that buffer.
    if (usbd_pipe* pipe = std::exchange(sc->sc_intr_pipe, nullptr)) {
        usbd_abort_pipe(pipe);
        usbd_close_pipe(pipe);
    }
    if (uint8_t* buf = std::exchange(sc->sc_intr_buf, nullptr))
        kmem_free(buf, sc->sc_intr_size);
    int error = 0;
    // A port that fails to detach does not stop the loop. The error codes are OR-ed together, so
    // the result tells that something failed rather than exactly what.
    for (int i = 0; i < sc->sc_ncom; i++)
        if (int rv = ucom_detach_port(&sc->sc_com[i].c_dev, flags)) {
            aprint_verbose_dev(self, "Can't deallocate port (%d)", i);
            error |= rv;
        }
    pmf_device_deregister(self);
    return error;
}

// Drops the pointer to a child that has gone, so that neither u3g_intr nor u3g_detach uses it
// again.
void u3g_childdet(device_t self, device_t child)
{
    auto* sc = device_private<u3g_softc>(self);
    for (int i = 0; i < sc->sc_ncom; i++)
        ucom_forget_port(&sc->sc_com[i].c_dev, child);
}

} // namespace

cfattach u3g_ca = {
    .name = "u3g",
    .private_size = sizeof(u3g_softc),
    .match = u3g_match,
    .attach = u3g_attach,
    .detach = u3g_detach,
    .child_detached = u3g_childdet,
};
