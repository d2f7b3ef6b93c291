// Option wireless-WAN modems: the switch out of the storage mode, the discovery of the ports and the two
// serial transports. The terminals are in uhso_tty.cpp, the network port in uhso_ifnet.cpp.
#include "abi/errno.h"
#include "abi/termios.h"
#include "abi/tty.h"
#include "arch/mips/intr.h"
#include "dev/usb/ucomvar.h"
#include "dev/usb/uhsovar.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/tty/clist.h"
#include "kern/tty/tty.h"
#include "kern/vfs/vnode.h"

#include <cstring>
#include <optional>

namespace {

// Drives the modem from probe to removal: uhso_match claims a known id, and uhso_attach either
// sends the mode-switch command and stops, or walks the interfaces and creates ports from each
// one's descriptive byte. Ports sit in sc_port by port number and are worked through hp_ops, so
// the terminal and network code need not know which transport carries the bytes. Each started
// transfer holds a count on the softc, which its completion callback gives back. Detach marks the
// softc dying, aborts the ports, waits for the count to drain, and only then frees them.
int uhso_autoswitch = 1;

// Selects how interface_spec finds the byte for an interface: the first two kinds look the
// interface number up in a fixed table, the third asks the modem first.
enum model_type : uint16_t { UHSOTYPE_DEFAULT = 1, UHSOTYPE_ICON321 = 2, UHSOTYPE_CONFIG = 3 };

struct uhso_dev {
    usb_devno devno;
    model_type type;
};

constexpr uint16_t VENDOR_OPTION = 0x0af0;

// uhso_match accepts only ids found here, and uhso_attach relies on that when it uses the lookup's
// result without a null test. An id added here needs a type whose specification covers its
// interfaces, or attachment stops at the first one without a byte.
constexpr uhso_dev uhso_devs[] = {
    {{VENDOR_OPTION, 0x6911}, UHSOTYPE_DEFAULT}, {{VENDOR_OPTION, 0x6971}, UHSOTYPE_DEFAULT},
    {{VENDOR_OPTION, 0x7011}, UHSOTYPE_DEFAULT}, {{VENDOR_OPTION, 0x7031}, UHSOTYPE_DEFAULT},
    {{VENDOR_OPTION, 0x7251}, UHSOTYPE_DEFAULT}, {{VENDOR_OPTION, 0xc031}, UHSOTYPE_DEFAULT},
    {{VENDOR_OPTION, 0xd013}, UHSOTYPE_ICON321}, {{VENDOR_OPTION, 0xd031}, UHSOTYPE_ICON321},
    {{VENDOR_OPTION, 0xd033}, UHSOTYPE_ICON321}, {{VENDOR_OPTION, 0x7301}, UHSOTYPE_CONFIG},
    {{VENDOR_OPTION, 0x7361}, UHSOTYPE_CONFIG},  {{VENDOR_OPTION, 0x7381}, UHSOTYPE_CONFIG},
    {{VENDOR_OPTION, 0x7401}, UHSOTYPE_CONFIG},  {{VENDOR_OPTION, 0x7501}, UHSOTYPE_CONFIG},
    {{VENDOR_OPTION, 0x7601}, UHSOTYPE_CONFIG},  {{VENDOR_OPTION, 0x8300}, UHSOTYPE_CONFIG},
    {{VENDOR_OPTION, 0xd055}, UHSOTYPE_CONFIG},
};

// The byte that describes an interface: its kind (multiplexed, bulk, network) and its port.
constexpr uint8_t UHSO_IFACE_MUX = 0x20, UHSO_IFACE_BULK = 0x40, UHSO_IFACE_IFNET = 0x80,
                  UHSO_IFACE_PORT_MASK = 0x0f;

// Indexed by interface number. A number past the end has no specification, which ends the walk in
// uhso_attach.
constexpr uint8_t uhso_spec_default[] = {0xab, 0x41, 0x48};
constexpr uint8_t uhso_spec_icon321[] = {0xab, 0x42, 0x48, 0x41};
// Indexed by the configuration byte the modem returns, not by interface number: a byte of 1 for
// some interface selects 0x41, and a byte of 12 or more selects nothing.
constexpr uint8_t uhso_spec_config[] = {0x00, 0x41, 0x45, 0x46, 0x43, 0x44,
                                        0x40, 0x8b, 0x48, 0x49, 0x47, 0x4a};

// The vendor request that reads the configuration bytes of a type-3 modem, one per interface.
constexpr uint8_t UHSO_GET_CONFIG = 0x86;
// Also the limit on the interface number, since interface i is described by byte i of the reply.
constexpr size_t UHSO_CONFIG_BYTES = 17;

// Indexed by port number, the same index as sc_port; used only in the attach messages.
constexpr const char* uhso_port_name[UHSO_PORT_MAX] = {
    "Control",     "Diagnostic",   "Diagnostic2", "Application", "Application2", "GPS",
    "GPS Control", "PC Smartcard", "Modem",       "MSD",         "Voice",        "Network",
};

// The port of each channel bit of a multiplexed interface.
constexpr unsigned UHSO_MUX_CHANNELS = 5;
// The position is the channel bit and the value is the port number: bit 1 of a mask or of an
// interrupt byte means port 3. attach_mux and uhso_mux_intr must both go through this table, or
// data would be announced to the wrong port.
constexpr uint8_t uhso_mux_port[UHSO_MUX_CHANNELS] = {0, 3, 7, 5, 4};

// The class-specific descriptor of a multiplexed interface: length, type, then the channel mask.
constexpr uint8_t UDESC_CS_INTERFACE = 0x24, UHSO_MASK_DESC_LENGTH = 3;

// CDC requests and notifications.
constexpr uint8_t UCDC_SEND_ENCAPSULATED_COMMAND = 0x00, UCDC_GET_ENCAPSULATED_RESPONSE = 0x01,
                  UCDC_SET_CONTROL_LINE_STATE = 0x22;
constexpr uint16_t UCDC_LINE_DTR = 0x1, UCDC_LINE_RTS = 0x2;
constexpr uint8_t UCDC_NOTIFICATION = 0xa1, UCDC_N_SERIAL_STATE = 0x20;
constexpr size_t UCDC_NOTIFICATION_LENGTH = 8; // the header; the state byte follows at this offset
constexpr uint8_t UCDC_N_SERIAL_DCD = 0x01, UCDC_N_SERIAL_DSR = 0x02, UCDC_N_SERIAL_RI = 0x08;

// These become hp_rsize and hp_wsize, from which the init methods size the transfers. The
// request's length field has 16 bits, so a larger multiplexed size must still fit there.
constexpr size_t UHSO_MUX_READ_SIZE = 1024, UHSO_MUX_WRITE_SIZE = 64;
constexpr size_t UHSO_BULK_READ_SIZE = 4096, UHSO_BULK_WRITE_SIZE = 8192;

// The mass-storage command that switches a modem out of its storage mode: REZERO UNIT.
constexpr size_t CBW_LENGTH = 31, CBW_COMMAND = 15;
constexpr uint8_t SCSI_REZERO_UNIT = 0x01, REZERO_COMMAND_LENGTH = 6;
constexpr uint32_t SWITCH_TIMEOUT = 5000;

// A bit of the minor that detach also revokes.
constexpr unsigned UHSO_CALLUNIT = 0x40000;

} // namespace

// The user count

void uhso_ref(uhso_softc* sc)
{
    // Completion callbacks give counts back, so the change is made with interrupts at the VM level
    // blocked; otherwise an update could be lost.
    const int s = splvm();
    sc->sc_refcnt++;
    splx(s);
}

// The count rests at zero, not one, and detach takes one extra away. With one user left it goes
// from 1 to 0 in uhso_detach, and this call then makes it -1, which is the signal that the last
// user has gone. Before detach a balanced release cannot go below zero, so nobody is woken early.
void uhso_unref(uhso_softc* sc)
{
    const int s = splvm();
    if (--sc->sc_refcnt < 0)
        usb_detach_wakeupold(sc->sc_dev);
    splx(s);
}

// False from the moment detach or deactivation begins, so new work can be refused while old work
// drains.
bool uhso_active(const uhso_softc* sc) { return !sc->sc_dying && device_is_active(sc->sc_dev); }

// Empties the caller's pointer before destroying, so a second call, or a call for a transfer that
// was never created, does nothing.
void uhso_destroy_xfer(usbd_xfer** xfer)
{
    if (usbd_xfer* x = std::exchange(*xfer, nullptr))
        usbd_destroy_xfer(x);
}

namespace {

// Starts a transfer that was set up, counting it as a user until its completion.
int start_counted(uhso_port* hp, usbd_xfer* xfer)
{
    // The count is taken before the transfer is submitted, because the completion may run, and
    // give it back, before usbd_transfer returns.
    uhso_ref(hp->hp_sc);
    if (usbd_transfer(xfer) != USBD_IN_PROGRESS) {
        // A transfer that did not start has no completion to give the count back, so it is
        // returned here; otherwise detach would wait for ever.
        uhso_unref(hp->hp_sc);
        return EIO;
    }
    return 0;
}

} // namespace

// Returns the first endpoint of the given type and direction, or null if there is none or the
// interface has no descriptor. The direction is UE_DIR_IN or UE_DIR_OUT, compared with the top bit
// of the address: 0x81 matches IN, 0x02 matches OUT. The network port uses it too.
const usb_endpoint_descriptor* uhso_get_endpoint(usbd_interface* ifh, uint8_t type, uint8_t direction)
{
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(ifh);
    if (id == nullptr)
        return nullptr;
    for (uint8_t i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(ifh, i);
        if (ed && UE_GET_XFERTYPE(ed->bmAttributes) == type &&
            (ed->bEndpointAddress & UE_DIR_IN) == direction)
            return ed;
    }
    return nullptr;
}

namespace {

// Aborts before closing, so that no transfer is pending on the pipe when it goes. The pointer is
// emptied first, which makes a repeated call harmless.
void close_pipe(usbd_pipe** pipe)
{
    if (usbd_pipe* p = std::exchange(*pipe, nullptr)) {
        usbd_abort_pipe(p);
        usbd_close_pipe(p);
    }
}

// The size must be the one the buffer was allocated with, because kmem_free takes it from the
// caller.
void free_buffer(uint8_t** buffer, size_t size)
{
    if (uint8_t* b = std::exchange(*buffer, nullptr))
        kmem_free(b, size);
}

// Multiplexed channels

int uhso_mux_init(uhso_port* hp)
{
    // UHSO_PORT_MUXPIPE is deliberately left alone: it records who owns the interrupt pipe, which
    // attach_mux settles once for the life of the port.
    hp->hp_status &= ~(UHSO_PORT_MUXREADY | UHSO_PORT_MUXBUSY);
    hp->hp_line |= TIOCM_CD | TIOCM_DSR; // a channel always has carrier
    // A channel has no data pipes of its own. Reads and writes are class requests on the device's
    // default pipe, told apart by the channel number in wIndex.
    usbd_pipe* pipe0 = usbd_get_pipe0(hp->hp_sc->sc_udev);
    TRY(usbd_create_xfer(pipe0, hp->hp_rsize, 0, 0, &hp->hp_rxfer));
    hp->hp_rbuf = static_cast<uint8_t*>(usbd_get_buffer(hp->hp_rxfer));
    TRY(usbd_create_xfer(pipe0, hp->hp_wsize, 0, 0, &hp->hp_wxfer));
    hp->hp_wbuf = static_cast<uint8_t*>(usbd_get_buffer(hp->hp_wxfer));
    return 0;
}

// Called both by the interrupt and to carry on after a read, so it first clears the busy bit. It
// asks again while hp_rlen is nonzero or an announcement is waiting. With hp_rlen 0 and no
// announcement it returns without a transfer, and the channel rests until the next interrupt.
int uhso_mux_read(uhso_port* hp)
{
    hp->hp_status &= ~UHSO_PORT_MUXBUSY;
    if (hp->hp_rlen == 0 && !(hp->hp_status & UHSO_PORT_MUXREADY))
        return 0;
    // The announcement is consumed before the request goes out. One that arrives during the read
    // sets the bit again, so the next call reads once more even if hp_rlen is then 0.
    hp->hp_status = (hp->hp_status & ~UHSO_PORT_MUXREADY) | UHSO_PORT_MUXBUSY;
    const usb_device_request request = {.bmRequestType = UT_READ_CLASS_INTERFACE,
                                        .bRequest = UCDC_GET_ENCAPSULATED_RESPONSE,
                                        .wValue = 0,
                                        .wIndex = uint16_t(hp->hp_index),
                                        .wLength = uint16_t(hp->hp_rsize)};
    usbd_setup_default_xfer(hp->hp_rxfer, hp->hp_sc->sc_udev, hp, USBD_NO_TIMEOUT, &request, hp->hp_rbuf,
                            uint32_t(hp->hp_rsize), XFER_SHORT_OK, hp->hp_ops->read_cb);
    if (start_counted(hp, hp->hp_rxfer)) {
        // Left set, the busy bit would make uhso_mux_intr skip this channel's reads from then on.
        hp->hp_status &= ~UHSO_PORT_MUXBUSY;
        return EIO;
    }
    return 0;
}

// Sends the hp_wlen bytes the caller has already put in hp_wbuf; hp_wlen must not exceed hp_wsize,
// the size the transfer was created with.
int uhso_mux_write(uhso_port* hp)
{
    const usb_device_request request = {.bmRequestType = UT_WRITE_CLASS_INTERFACE,
                                        .bRequest = UCDC_SEND_ENCAPSULATED_COMMAND,
                                        .wValue = 0,
                                        .wIndex = uint16_t(hp->hp_index),
                                        .wLength = uint16_t(hp->hp_wlen)};
    usbd_setup_default_xfer(hp->hp_wxfer, hp->hp_sc->sc_udev, hp, USBD_NO_TIMEOUT, &request, hp->hp_wbuf,
                            uint32_t(hp->hp_wlen), 0, hp->hp_ops->write_cb);
    return start_counted(hp, hp->hp_wxfer);
}

// The interrupt of a multiplexed interface: its first byte has a bit for each channel with data.
void uhso_mux_intr(usbd_xfer* xfer, void* priv, usbd_status status)
{
    // The cookie is the softc, not a port, because one pipe announces data for all channels of the
    // interface.
    auto* sc = static_cast<uhso_softc*>(priv);
    uint32_t count;
    void* buffer;
    usbd_get_xfer_status(xfer, nullptr, &buffer, &count, nullptr);
    if (status != USBD_NORMAL_COMPLETION || count == 0 || sc->sc_dying)
        return;
    const uint8_t announced = *static_cast<const uint8_t*>(buffer);
    const int s = splvm();
    for (unsigned channel = 0; channel < UHSO_MUX_CHANNELS; channel++) {
        if (!(announced & (1u << channel)))
            continue;
        uhso_port* hp = sc->sc_port[uhso_mux_port[channel]];
        if (hp == nullptr || hp->hp_tp == nullptr || !(hp->hp_line & TIOCM_DTR))
            continue; // not open
        // The bit is recorded even when a read is in flight, and only an idle channel is started
        // here, so a channel's single read transfer is not submitted twice. A byte of 0x03 marks
        // channels 0 and 1, that is ports 0 and 3.
        hp->hp_status |= UHSO_PORT_MUXREADY;
        if (!(hp->hp_status & UHSO_PORT_MUXBUSY))
            (void)hp->hp_ops->read(hp);
    }
    splx(s);
}

// Dropping DTR makes uhso_mux_intr treat the channel as closed, so later announcements start no
// read.
void uhso_mux_clean(uhso_port* hp)
{
    hp->hp_line &= ~(TIOCM_CD | TIOCM_DSR | TIOCM_DTR);
    hp->hp_status &= ~UHSO_PORT_MUXREADY;
}

// Only the port without UHSO_PORT_MUXPIPE aborts the interrupt pipe, which its siblings share. The
// default pipe belongs to the whole device, so this also ends the requests of other channels; it
// suits detach, not the closing of one channel.
void uhso_mux_abort(uhso_port* hp)
{
    if (!(hp->hp_status & UHSO_PORT_MUXPIPE) && hp->hp_ipipe)
        usbd_abort_pipe(hp->hp_ipipe);
    usbd_abort_default_pipe(hp->hp_sc->sc_udev);
    uhso_mux_clean(hp);
}

void uhso_mux_detach(uhso_port* hp)
{
    // The first port made on the interface owns the pipe and its buffer; its siblings hold copies
    // of the same pointers and must not release them. The pipe is closed before the buffer is
    // freed, because the pipe writes into it.
    if (!(hp->hp_status & UHSO_PORT_MUXPIPE)) {
        close_pipe(&hp->hp_ipipe);
        free_buffer(&hp->hp_ibuf, hp->hp_isize);
    }
    uhso_tty_clean(hp);
    uhso_tty_free(hp);
    kmem_free(hp, sizeof *hp);
}

// A channel has no control lines to set on the wire, so a change succeeds without a request.
int uhso_mux_control(uhso_port*) { return 0; }

constexpr uhso_port_ops mux_ops = {
    .abort = uhso_mux_abort,
    .detach = uhso_mux_detach,
    .init = uhso_mux_init,
    .clean = uhso_mux_clean,
    .write = uhso_mux_write,
    .write_cb = uhso_tty_write_cb,
    .read = uhso_mux_read,
    .read_cb = uhso_tty_read_cb,
    .control = uhso_mux_control,
};

// Bulk serial ports

// The interrupt of a bulk port: CDC serial-state notifications for its interface.
void uhso_bulk_intr(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* hp = static_cast<uhso_port*>(priv);
    uint32_t count;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    if (status != USBD_NORMAL_COMPLETION || count < UCDC_NOTIFICATION_LENGTH + 1)
        return; // the state byte follows the header; a shorter packet changes nothing
    const uint8_t* n = hp->hp_ibuf;
    // Both fields are little-endian: bytes 0x02 0x00 give index 2. The index must name this port's
    // own interface, or the notification is ignored.
    const uint16_t index = uint16_t(n[4] | n[5] << 8), length = uint16_t(n[6] | n[7] << 8);
    if (n[0] != UCDC_NOTIFICATION || n[1] != UCDC_N_SERIAL_STATE || n[2] != 0 || n[3] != 0 ||
        index != usbd_get_interface_descriptor(hp->hp_ifh)->bInterfaceNumber || length == 0)
        return;
    const uint8_t state = n[UCDC_NOTIFICATION_LENGTH];
    const int s = splvm();
    const int old = hp->hp_line;
    // Only the three lines the modem reports are rebuilt; DTR and RTS, which the host sets, stay
    // as they were. A state of 0x03 gives carrier and DSR with no ring.
    hp->hp_line &= ~(TIOCM_CD | TIOCM_DSR | TIOCM_RI);
    if (state & UCDC_N_SERIAL_DCD)
        hp->hp_line |= TIOCM_CD;
    if (state & UCDC_N_SERIAL_DSR)
        hp->hp_line |= TIOCM_DSR;
    if (state & UCDC_N_SERIAL_RI)
        hp->hp_line |= TIOCM_RI;
    // The line discipline hears of carrier only when it changes: the exclusive-or leaves TIOCM_CD
    // set just when the old and new values differ. A repeated notification therefore does not
    // report the same carrier twice.
    if (((old ^ hp->hp_line) & TIOCM_CD) && hp->hp_tp)
        hp->hp_tp->linesw->modem(hp->hp_tp, (hp->hp_line & TIOCM_CD) != 0);
    splx(s);
}

// Sends the current DTR and RTS of hp_line to the modem; both set give a wValue of 3. A port
// without an interrupt endpoint, which is any bulk port but the modem port, has nothing to send
// and succeeds.
int uhso_bulk_control(uhso_port* hp)
{
    if (hp->hp_iaddr < 0)
        return 0;
    const usb_device_request request = {.bmRequestType = UT_WRITE_CLASS_INTERFACE,
                                        .bRequest = UCDC_SET_CONTROL_LINE_STATE,
                                        .wValue = uint16_t((hp->hp_line & TIOCM_DTR ? UCDC_LINE_DTR : 0) |
                                                           (hp->hp_line & TIOCM_RTS ? UCDC_LINE_RTS : 0)),
                                        .wIndex = usbd_get_interface_descriptor(hp->hp_ifh)->bInterfaceNumber,
                                        .wLength = 0};
    uhso_user user(hp->hp_sc);
    return usbd_do_request(hp->hp_sc->sc_udev, &request, nullptr) == USBD_NORMAL_COMPLETION ? 0 : EIO;
}

// Aborting and cleaning are the same here, since the pipes belong to this port alone.
void uhso_bulk_abort(uhso_port* hp) { uhso_bulk_clean(hp); }

void uhso_bulk_detach(uhso_port* hp)
{
    uhso_tty_clean(hp);
    uhso_tty_free(hp);
    kmem_free(hp, sizeof *hp);
}

constexpr uhso_port_ops bulk_ops = {
    .abort = uhso_bulk_abort,
    .detach = uhso_bulk_detach,
    .init = uhso_bulk_init,
    .clean = uhso_bulk_clean,
    .write = uhso_bulk_write,
    .write_cb = uhso_tty_write_cb,
    .read = uhso_bulk_read,
    .read_cb = uhso_tty_read_cb,
    .control = uhso_bulk_control,
};

} // namespace

// Opens the pipes, then creates the transfers on them. A failure returns at once and leaves what
// was already set up in place, so the caller must run the clean method, as the network port does.
// A pipe that failed to open is set to null so that the clean does not close it.
int uhso_bulk_init(uhso_port* hp)
{
    if (hp->hp_iaddr >= 0) {
        hp->hp_ibuf = static_cast<uint8_t*>(kmem_zalloc(hp->hp_isize, KM_SLEEP));
        if (usbd_open_pipe_intr(hp->hp_ifh, uint8_t(hp->hp_iaddr), XFER_SHORT_OK, &hp->hp_ipipe, hp,
                                hp->hp_ibuf, uint32_t(hp->hp_isize), uhso_bulk_intr, USBD_DEFAULT_INTERVAL)) {
            hp->hp_ipipe = nullptr;
            return EIO;
        }
    }
    if (usbd_open_pipe(hp->hp_ifh, uint8_t(hp->hp_raddr), 0, &hp->hp_rpipe)) {
        hp->hp_rpipe = nullptr;
        return EIO;
    }
    if (usbd_open_pipe(hp->hp_ifh, uint8_t(hp->hp_waddr), 0, &hp->hp_wpipe)) {
        hp->hp_wpipe = nullptr;
        return EIO;
    }
    TRY(usbd_create_xfer(hp->hp_rpipe, hp->hp_rsize, 0, 0, &hp->hp_rxfer));
    hp->hp_rbuf = static_cast<uint8_t*>(usbd_get_buffer(hp->hp_rxfer));
    TRY(usbd_create_xfer(hp->hp_wpipe, hp->hp_wsize, 0, 0, &hp->hp_wxfer));
    hp->hp_wbuf = static_cast<uint8_t*>(usbd_get_buffer(hp->hp_wxfer));
    return 0;
}

// Each transfer and pipe is released once, and forgotten, so that the terminal's clean after this one
// finds nothing left to free.
void uhso_bulk_clean(uhso_port* hp)
{
    // The interrupt pipe goes before its buffer, which it fills. The data pipes are aborted before
    // their transfers are destroyed, and closed only after that, because each transfer was created
    // on its pipe.
    close_pipe(&hp->hp_ipipe);
    free_buffer(&hp->hp_ibuf, hp->hp_isize);
    if (hp->hp_rpipe)
        usbd_abort_pipe(hp->hp_rpipe);
    if (hp->hp_wpipe)
        usbd_abort_pipe(hp->hp_wpipe);
    uhso_destroy_xfer(&hp->hp_rxfer);
    uhso_destroy_xfer(&hp->hp_wxfer);
    hp->hp_rbuf = hp->hp_wbuf = nullptr;
    close_pipe(&hp->hp_rpipe);
    close_pipe(&hp->hp_wpipe);
}

// Serves both the bulk terminals and the network port, which differ in the callback taken from
// hp_ops. XFER_SHORT_OK lets a read complete with fewer than hp_rsize bytes, and there is no
// timeout, so an idle port just keeps its read pending.
int uhso_bulk_read(uhso_port* hp)
{
    usbd_setup_xfer(hp->hp_rxfer, hp, hp->hp_rbuf, uint32_t(hp->hp_rsize), XFER_SHORT_OK, USBD_NO_TIMEOUT,
                    hp->hp_ops->read_cb);
    return start_counted(hp, hp->hp_rxfer);
}

// Sends hp_wlen bytes from hp_wbuf. The caller fills both first and must not touch the buffer
// again until the write callback has run.
int uhso_bulk_write(uhso_port* hp)
{
    usbd_setup_xfer(hp->hp_wxfer, hp, hp->hp_wbuf, uint32_t(hp->hp_wlen), 0, USBD_NO_TIMEOUT,
                    hp->hp_ops->write_cb);
    return start_counted(hp, hp->hp_wxfer);
}

namespace {

// Attachment

uhso_port* new_port(uhso_softc* sc, usbd_interface* ifh, unsigned index, const uhso_port_ops* ops)
{
    // The memory starts as zeroes, so every pointer is null and the clean methods can run on a
    // port that was never opened.
    auto* hp = static_cast<uhso_port*>(kmem_zalloc(sizeof(uhso_port), KM_SLEEP));
    hp->hp_sc = sc;
    hp->hp_ifh = ifh;
    // A channel number for a multiplexed port, an interface number for a bulk one. The multiplexed
    // requests send it as wIndex.
    hp->hp_index = index;
    hp->hp_ops = ops;
    // Minus one means no endpoint. Zero would not do, because uhso_bulk_init and uhso_bulk_control
    // take any value of zero or more as an interrupt endpoint.
    hp->hp_iaddr = hp->hp_raddr = hp->hp_waddr = -1;
    return hp;
}

// The channel mask of a multiplexed interface: the class-specific descriptor of 3 bytes among those that
// follow its interface descriptor, or 0.
uint8_t channel_mask(usbd_device* dev, const usb_interface_descriptor* id)
{
    usb_desc_iter iter;
    usb_desc_iter_init(dev, &iter);
    const usb_descriptor* d;
    // Finds the interface by the address of its descriptor, not by its number, so the alternate
    // setting in use is the one matched. The search after it stops at the next interface
    // descriptor, so a neighbour's mask is not picked up.
    while ((d = usb_desc_iter_next(&iter)) && reinterpret_cast<const void*>(d) != id) {
    }
    while ((d = usb_desc_iter_next(&iter)) && d->bDescriptorType != UDESC_INTERFACE) {
        if (d->bDescriptorType == UDESC_CS_INTERFACE && d->bLength == UHSO_MASK_DESC_LENGTH)
            return d->bDescriptorSubtype; // the third byte
    }
    return 0;
}

void attach_mux(uhso_softc* sc, usbd_interface* ifh)
{
    device* self = sc->sc_dev;
    const usb_endpoint_descriptor* ed = uhso_get_endpoint(ifh, UE_INTERRUPT, UE_DIR_IN);
    if (ed == nullptr) {
        aprint_error_dev(self, "no interrupt endpoint\n");
        return;
    }
    const uint8_t mask = channel_mask(sc->sc_udev, usbd_get_interface_descriptor(ifh));
    const size_t isize = uint16_t(ed->wMaxPacketSize);
    // An endpoint may state a packet size of 0, and kmem does not take empty allocations, so at
    // least one byte is asked for. Each free must repeat the same adjusted size, which is why
    // hp_isize holds it too.
    auto* ibuf = static_cast<uint8_t*>(kmem_zalloc(isize ? isize : 1, KM_SLEEP));
    usbd_pipe* ipipe;
    if (usbd_status err = usbd_open_pipe_intr(ifh, ed->bEndpointAddress, XFER_SHORT_OK, &ipipe, sc, ibuf,
                                              uint32_t(isize), uhso_mux_intr, USBD_DEFAULT_INTERVAL)) {
        aprint_error_dev(self, "failed to open interrupt pipe: %s", usbd_errstr(err));
        kmem_free(ibuf, isize ? isize : 1);
        return;
    }
    bool shared = false;
    for (unsigned channel = 0; channel < UHSO_MUX_CHANNELS; channel++) {
        if (!(mask & (1u << channel)))
            continue;
        const unsigned index = uhso_mux_port[channel];
        // A port number already taken keeps its first owner; the channel is skipped and the others
        // still attach.
        if (sc->sc_port[index]) {
            aprint_error_dev(self, "mux port %d is duplicate!\n", index);
            continue;
        }
        uhso_port* hp = new_port(sc, ifh, channel, &mux_ops);
        hp->hp_iaddr = ed->bEndpointAddress;
        hp->hp_ipipe = ipipe;
        hp->hp_ibuf = ibuf;
        hp->hp_isize = isize ? isize : 1;
        hp->hp_rsize = UHSO_MUX_READ_SIZE;
        hp->hp_wsize = UHSO_MUX_WRITE_SIZE;
        // The first port created becomes the owner of the pipe and buffer; each later one is
        // marked as a sharer. With mask 0x03, channel 0 owns them and channel 1 borrows them,
        // provided neither port is a duplicate.
        if (shared)
            hp->hp_status |= UHSO_PORT_MUXPIPE;
        shared = true;
        uhso_tty_attach(hp);
        sc->sc_port[index] = hp;
        aprint_normal_dev(self, "%s (port %d) attached as mux tty\n", uhso_port_name[index], index);
    }
    // No port took the pipe over, because the mask was empty or every channel was a duplicate, so
    // it is released here.
    if (!shared) {
        usbd_abort_pipe(ipipe);
        usbd_close_pipe(ipipe);
        kmem_free(ibuf, isize ? isize : 1);
    }
}

// Checks everything that can fail before it allocates the port, so the early returns have nothing
// to undo. Pipes are not opened here; that waits for the port's init method.
void attach_bulk(uhso_softc* sc, usbd_interface* ifh, unsigned index)
{
    device* self = sc->sc_dev;
    const usb_endpoint_descriptor* in = uhso_get_endpoint(ifh, UE_BULK, UE_DIR_IN);
    const usb_endpoint_descriptor* out = uhso_get_endpoint(ifh, UE_BULK, UE_DIR_OUT);
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(ifh);
    if (in == nullptr) {
        aprint_error_dev(self, "bulk-in endpoint not found\n");
        return;
    }
    if (out == nullptr) {
        aprint_error_dev(self, "bulk-out endpoint not found\n");
        return;
    }
    if (id == nullptr) {
        aprint_error_dev(self, "interface descriptor not found\n");
        return;
    }
    if (sc->sc_port[index]) {
        aprint_error_dev(self, "bulk port %d is duplicate!\n", index);
        return;
    }
    uhso_port* hp = new_port(sc, ifh, id->bInterfaceNumber, &bulk_ops);
    hp->hp_raddr = in->bEndpointAddress;
    hp->hp_waddr = out->bEndpointAddress;
    hp->hp_rsize = UHSO_BULK_READ_SIZE;
    hp->hp_wsize = UHSO_BULK_WRITE_SIZE;
    // Only the modem port listens for serial-state notifications; on other bulk ports hp_iaddr
    // stays -1, and so no interrupt pipe is opened for them.
    if (index == UHSO_PORT_MODEM) {
        if (const usb_endpoint_descriptor* ed = uhso_get_endpoint(ifh, UE_INTERRUPT, UE_DIR_IN)) {
            hp->hp_iaddr = ed->bEndpointAddress;
            hp->hp_isize = uint16_t(ed->wMaxPacketSize);
            if (hp->hp_isize == 0)
                hp->hp_iaddr = -1; // no notification could arrive through it
        }
    }
    uhso_tty_attach(hp);
    sc->sc_port[index] = hp;
    aprint_normal_dev(self, "%s (port %d) attached as bulk tty\n", uhso_port_name[index], index);
}

// The byte that describes interface i, or none.
std::optional<uint8_t> interface_spec(uhso_softc* sc, model_type type, unsigned i)
{
    switch (type) {
    case UHSOTYPE_DEFAULT:
        if (i < sizeof uhso_spec_default)
            return uhso_spec_default[i];
        return std::nullopt;
    case UHSOTYPE_ICON321:
        if (i < sizeof uhso_spec_icon321)
            return uhso_spec_icon321[i];
        return std::nullopt;
    case UHSOTYPE_CONFIG: {
        uint8_t config[UHSO_CONFIG_BYTES];
        const usb_device_request request = {.bmRequestType = UT_READ_VENDOR_DEVICE,
                                            .bRequest = UHSO_GET_CONFIG,
                                            .wValue = 0,
                                            .wIndex = 0,
                                            .wLength = UHSO_CONFIG_BYTES};
        // The interface number is tested before the request, and the returned byte before it is
        // used as an index, since it comes from the device. The request is repeated for each
        // interface, because nothing keeps the reply.
        if (i >= UHSO_CONFIG_BYTES ||
            usbd_do_request(sc->sc_udev, &request, config) != USBD_NORMAL_COMPLETION ||
            config[i] >= sizeof uhso_spec_config)
            return std::nullopt;
        return uhso_spec_config[config[i]];
    }
    }
    return std::nullopt;
}

// Sends the storage-mode modem the command that makes it come back as a modem.
void switch_mode(uhso_softc* sc)
{
    device* self = sc->sc_dev;
    aprint_verbose_dev(self, "Switching device into modem mode..\n");
    usbd_interface* ifh;
    if (usbd_device2interface_handle(sc->sc_udev, 0, &ifh)) {
        aprint_error_dev(self, "modem switch failed\n");
        return;
    }
    const usb_endpoint_descriptor* ed = uhso_get_endpoint(ifh, UE_BULK, UE_DIR_OUT);
    usbd_pipe* pipe;
    if (ed == nullptr || usbd_open_pipe(ifh, ed->bEndpointAddress, 0, &pipe)) {
        aprint_error_dev(self, "modem switch failed\n");
        return;
    }
    usbd_xfer* xfer;
    bool sent = false;
    if (usbd_create_xfer(pipe, CBW_LENGTH, 0, 0, &xfer) == 0) {
        auto* cbw = static_cast<uint8_t*>(usbd_get_buffer(xfer));
        // The fields not set below must be zero: a data length of zero tells the device that no
        // data stage follows the command.
        memset(cbw, 0, CBW_LENGTH);
        memcpy(cbw, "USBC", 4);
        cbw[4] = 1; // the tag, little-endian
        cbw[14] = REZERO_COMMAND_LENGTH;
        cbw[CBW_COMMAND] = SCSI_REZERO_UNIT;
        // The transfer is synchronous, so this waits up to 5 seconds. Success means only that the
        // command block was sent; the status reply is not read.
        usbd_setup_xfer(xfer, sc, cbw, CBW_LENGTH, XFER_SYNCHRONOUS, SWITCH_TIMEOUT, nullptr);
        sent = usbd_sync_transfer(xfer) == USBD_NORMAL_COMPLETION;
        usbd_destroy_xfer(xfer);
    }
    usbd_abort_pipe(pipe);
    usbd_close_pipe(pipe);
    if (!sent)
        aprint_error_dev(self, "modem switch failed\n");
}

int uhso_match(device_t, cfdata*, void* aux)
{
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    if (usb_lookup(uhso_devs, uint16_t(uaa->uaa_vendor), uint16_t(uaa->uaa_product)) == nullptr)
        return UMATCH_NONE;
    // The vendor class marks a device already in modem mode. In any other class it is claimed only
    // to be switched, so with the autoswitch set to 0 a listed device in storage mode gets
    // UMATCH_NONE.
    if (uaa->uaa_class == UDCLASS_VENDOR || uhso_autoswitch)
        return UMATCH_VENDOR_PRODUCT;
    return UMATCH_NONE;
}

void uhso_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<uhso_softc>(self);
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    usbd_attach_banner(self, sc->sc_udev);
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    // The configuration must be set first, since the interface handles used below exist only in a
    // configured device.
    if (usbd_status err = usbd_set_config_no(sc->sc_udev, 1, true)) {
        aprint_error_dev(self, "failed to set configuration, err=%s\n", usbd_errstr(err));
        return;
    }
    if (uaa->uaa_class != UDCLASS_VENDOR) {
        // No ports are made in this mode; the device stays attached without any until it leaves
        // the bus.
        switch_mode(sc);
        return;
    }
    const model_type type =
        usb_lookup(uhso_devs, uint16_t(uaa->uaa_vendor), uint16_t(uaa->uaa_product))->type;
    // Starts at zero so that a failed count simply yields no interfaces to walk.
    uint8_t count = 0;
    (void)usbd_interface_count(sc->sc_udev, &count);
    for (unsigned i = 0; i < count; i++) {
        usbd_interface* ifh;
        if (usbd_status err = usbd_device2interface_handle(sc->sc_udev, uint8_t(i), &ifh)) {
            aprint_error_dev(self, "could not get interface %d: %s\n", i, usbd_errstr(err));
            return;
        }
        const std::optional<uint8_t> spec = interface_spec(sc, type, i);
        if (!spec) {
            aprint_error_dev(self, "could not get interface %d specification\n", i);
            return;
        }
        // One byte may name several kinds, so the tests below are independent. For 0xab the port
        // is 0x0b, or 11, and the multiplexed and network bits are both set: the interface gets
        // its channel terminals, numbered by uhso_mux_port, and a network port at 11.
        const unsigned index = *spec & UHSO_IFACE_PORT_MASK;
        if (index >= UHSO_PORT_MAX)
            continue; // a port kind this driver does not know
        if (*spec & UHSO_IFACE_MUX)
            attach_mux(sc, ifh);
        if (*spec & UHSO_IFACE_BULK)
            attach_bulk(sc, ifh, index);
        if ((*spec & UHSO_IFACE_IFNET) && uhso_ifnet_attach(sc, ifh, index))
            aprint_normal_dev(self, "%s (port %d) attached as ifnet\n", uhso_port_name[index], index);
    }
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

int uhso_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    // The flag alone turns away new work; releasing the ports is left to uhso_detach.
    device_private<uhso_softc>(self)->sc_dying = true;
    return 0;
}

int uhso_detach(device_t self, int)
{
    auto* sc = device_private<uhso_softc>(self);
    // Set before anything is aborted, so that uhso_active refuses new work and uhso_mux_intr stops
    // starting reads while the ports are taken down.
    sc->sc_dying = true;
    pmf_device_deregister(self);
    for (uhso_port* hp : sc->sc_port) {
        if (hp == nullptr)
            continue;
        // Aborting makes the pending transfers complete, and their callbacks return the counts
        // waited for below.
        hp->hp_ops->abort(hp);
        // A program asleep in the terminal holds a user count: wake it, so that it leaves.
        if (hp->hp_tp)
            ttycancel(hp->hp_tp);
    }
    const int s = splsoftserial();
    // A user still inside would use the unit after it is freed: wait for the last, however long it takes.
    {
        spl_guard held(IPL_VM);
        // Takes away the extra one that lets the count fall below zero. With no users it becomes
        // -1 here and the wait is skipped; with two it becomes 1 and two releases are needed.
        --sc->sc_refcnt;
    }
    const auto users_remain = [sc] {
        spl_guard held(IPL_VM);
        return sc->sc_refcnt >= 0;
    };
    while (users_remain())
        usb_detach_waitold(self);
    splx(s);
    // Open device nodes are revoked while the ports still exist; the loop after this frees them.
    const int major = cdevsw_lookup_major(&uhso_cdevsw);
    const int first = device_unit(self) << UHSO_UNIT_SHIFT, last = first + int(UHSO_PORT_MAX);
    for (unsigned m : {0u, TTY_DIALOUT_MINOR, UHSO_CALLUNIT})
        vdevgone(major, int(unsigned(first) | m), int(unsigned(last) | m), VCHR);
    // Each slot is emptied before its port is freed, so sc_port does not hold a pointer to freed
    // memory.
    for (uhso_port*& hp : sc->sc_port)
        if (uhso_port* port = std::exchange(hp, nullptr))
            port->hp_ops->detach(port);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return 0;
}

} // namespace

// The value is read by uhso_match, so a change affects devices probed afterwards, not those
// already attached.
SYSCTL_SETUP(sysctl_hw_uhso_setup)
{
    sysctl_dir(log, {CTL_HW})
        .node("uhso", nullptr)
        .value("autoswitch", "automatically switch device into modem mode", &uhso_autoswitch,
               {.flags = SYSCTL_F_READWRITE});
}

cfattach uhso_ca = {
    .name = "uhso",
    .private_size = sizeof(uhso_softc),
    .match = uhso_match,
    .attach = uhso_attach,
    .detach = uhso_detach,
    .activate = uhso_activate,
};
