// Option N.V. Wireless WAN modems in their vendor mode. Each interface carries ports of twelve kinds, told by
// a specification byte per interface: channels multiplexed over the default pipe (with an interrupt pipe that
// announces data), bulk-pipe pairs with CDC modem lines, and the network port, a bulk pair of raw IPv4.
// Serial ports are terminals of the driver's own character device, /dev/ttyHSN.P (minor unit × 16 +
// port); the network port is an interface of its own.
//
// Terminal and interface state is changed at splvm, where the USB completions run below. The device's
// user count, also changed at splvm, covers every entry point and every transfer in flight, so that detach
// can wait for them; it starts at 0 and detach takes one away, waiting while it is not below 0.
#pragma once

#include "dev/usb/usbdi.h"
#include "lib/base.h"

struct cdevsw;
struct ifnet;
struct mbuf;
struct tty;
struct uhso_port;

extern const cdevsw uhso_cdevsw;

inline constexpr unsigned UHSO_PORT_MAX = 12;
// A terminal's minor: unit × 16 + port.
inline constexpr unsigned UHSO_UNIT_SHIFT = 4, UHSO_PORT_BITS = 0xf;
inline constexpr unsigned UHSO_PORT_CONTROL = 0, UHSO_PORT_MODEM = 8, UHSO_PORT_NETWORK = 11;

// A port's transport state.
inline constexpr unsigned UHSO_PORT_MUXPIPE = 0x1;  // this channel shares another's interrupt pipe
inline constexpr unsigned UHSO_PORT_MUXREADY = 0x2; // the interrupt announced data
inline constexpr unsigned UHSO_PORT_MUXBUSY = 0x4;  // a read is in flight

// What each kind of port does. The read and write completions are the port's transfer callbacks.
struct uhso_port_ops {
    void (*abort)(uhso_port* hp);
    void (*detach)(uhso_port* hp);
    int (*init)(uhso_port* hp);
    void (*clean)(uhso_port* hp);
    int (*write)(uhso_port* hp);
    usbd_callback write_cb;
    int (*read)(uhso_port* hp);
    usbd_callback read_cb;
    int (*control)(uhso_port* hp); // null: the port has no modem lines
};

struct uhso_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    int sc_refcnt;
    bool sc_dying;
    uhso_port* sc_port[UHSO_PORT_MAX];
};

struct uhso_port {
    uhso_softc* hp_sc;
    tty* hp_tp;         // serial ports
    ifnet* hp_ifp;      // the network port
    unsigned hp_status; // UHSO_PORT_*
    int hp_flags;       // TIOCFLAG_*, as the set-flags request stores them
    int hp_line;        // TIOCM_* of DTR, RTS, carrier, ring and DSR
    const uhso_port_ops* hp_ops;
    usbd_interface* hp_ifh;
    unsigned hp_index; // the channel of a multiplexed port, else bInterfaceNumber

    int hp_iaddr; // interrupt IN, -1 when none
    usbd_pipe* hp_ipipe;
    uint8_t* hp_ibuf;
    size_t hp_isize;

    int hp_raddr;
    usbd_pipe* hp_rpipe;
    usbd_xfer* hp_rxfer;
    uint8_t* hp_rbuf;
    size_t hp_rlen; // of the last read
    size_t hp_rsize;

    int hp_waddr;
    usbd_pipe* hp_wpipe;
    usbd_xfer* hp_wxfer;
    uint8_t* hp_wbuf;
    size_t hp_wlen; // to write
    size_t hp_wsize;

    mbuf* hp_mbuf; // the packet being received, network port only
};

// The user count: raise around an entry point or a transfer; dropping it may wake a waiting detach.
void uhso_ref(uhso_softc* sc);
void uhso_unref(uhso_softc* sc);
bool uhso_active(const uhso_softc* sc);

// Counts a user for the length of a scope.
class uhso_user : noncopyable {
public:
    explicit uhso_user(uhso_softc* sc) : sc_(sc) { uhso_ref(sc_); }
    ~uhso_user() { uhso_unref(sc_); }

private:
    uhso_softc* sc_;
};

// Destroys a transfer, if there is one, and forgets it.
void uhso_destroy_xfer(usbd_xfer** xfer);

// The first endpoint of a transfer type whose address has the direction bit (UE_DIR_IN or UE_DIR_OUT).
const usb_endpoint_descriptor* uhso_get_endpoint(usbd_interface* ifh, uint8_t type, uint8_t direction);

// The bulk transport, shared by the serial and network ports.
[[nodiscard]] int uhso_bulk_init(uhso_port* hp);
void uhso_bulk_clean(uhso_port* hp);
[[nodiscard]] int uhso_bulk_write(uhso_port* hp);
[[nodiscard]] int uhso_bulk_read(uhso_port* hp);

// The terminal glue: a serial port's terminal, made at attach and freed at detach; its transfer
// completions; and its release at the last close, which drops DTR first for a terminal with HUPCL.
void uhso_tty_attach(uhso_port* hp);
void uhso_tty_free(uhso_port* hp);
void uhso_tty_read_cb(usbd_xfer* xfer, void* priv, usbd_status status);
void uhso_tty_write_cb(usbd_xfer* xfer, void* priv, usbd_status status);
void uhso_tty_clean(uhso_port* hp);

// Makes the network port of an interface, with its bulk endpoints, and its network interface. False, with
// the reason printed, when the interface has no room or no endpoints for it.
bool uhso_ifnet_attach(uhso_softc* sc, usbd_interface* ifh, unsigned index);
