// USB serial ports as terminals. An adapter driver finds its ports and attaches one "ucom" child to each on
// the "ucombus" attribute, handing over the port's bulk endpoints, buffer sizes and its hooks; ucom owns
// the data path, the terminal and the device nodes /dev/ttyUN (dial-out /dev/dtyUN).
//
// Every hook may be null, which succeeds doing nothing. `read` runs in the input completion and `write`
// under tty_lock, so neither may sleep; `get_status` runs wherever ucom_status_change() is called, so an
// adapter whose status read sleeps calls it from a task. The others run in thread context and may sleep.
// No hook is called with the port's lock held.
#pragma once

#include "abi/ioctl.h"

struct device;
struct lwp;
struct termios;
struct tty;
struct usbd_device;
struct usbd_interface;
struct usbd_pipe;
struct usbd_xfer;
enum usbd_status : uint8_t;
struct cfdata;

inline constexpr int UCOM_UNK_PORTNO = -1; // the adapter's one anonymous port

// Lines that `set` drives.
inline constexpr int UCOM_SET_DTR = 1, UCOM_SET_RTS = 2, UCOM_SET_BREAK = 3;

// The modem status byte, laid out as a 16550's modem status register.
inline constexpr uint8_t UMSR_DCD = 0x80, UMSR_RI = 0x40, UMSR_DSR = 0x20, UMSR_CTS = 0x10, UMSR_DDCD = 0x08,
                         UMSR_TERI = 0x04, UMSR_DDSR = 0x02, UMSR_DCTS = 0x01;
// The line status byte, as a 16550's; kept, not interpreted.
inline constexpr uint8_t ULSR_RCV_FIFO = 0x80, ULSR_TSRE = 0x40, ULSR_TXRDY = 0x20, ULSR_BI = 0x10,
                         ULSR_FE = 0x08, ULSR_PE = 0x04, ULSR_OE = 0x02, ULSR_RXRDY = 0x01;
// The modem-control shadow.
inline constexpr uint8_t UMCR_DTR = 0x01, UMCR_RTS = 0x02;

// The `get_status` of an adapter whose interrupt pipe keeps the last line and modem status in its softc's
// sc_lsr and sc_msr. With `while_dying` false a unit being detached leaves the caller's values alone.
template <class Softc, bool while_dying = false>
void ucom_cached_status(void* cookie, int, uint8_t* lsr, uint8_t* msr)
{
    const auto* sc = static_cast<const Softc*>(cookie);
    if constexpr (!while_dying) {
        if (sc->sc_dying)
            return;
    }
    if (lsr)
        *lsr = sc->sc_lsr;
    if (msr)
        *msr = sc->sc_msr;
}

// The status interrupt pipe of an adapter, with the buffer that each completion fills before `callback`
// runs; the buffer has `size` bytes, one at the least. When opening fails, both are left null. Closing aborts
// the pipe before the buffer goes, so that no completion writes into freed memory; it may be repeated.
[[nodiscard]] usbd_status ucom_open_status_pipe(usbd_interface* iface, int endpoint, usbd_pipe** pipe,
                                                uint8_t** buffer, uint32_t size,
                                                void (*callback)(usbd_xfer*, void*, usbd_status), void* priv,
                                                int interval);
void ucom_close_status_pipe(usbd_pipe** pipe, uint8_t** buffer, uint32_t size);
// For the pipe's completion: the bytes it brought, none while the unit is dying or after a failure, when the
// pipe's halt is cleared unless the transfer was cancelled or never started.
uint32_t ucom_status_received(usbd_xfer* xfer, usbd_pipe* pipe, usbd_status status, bool dying);

// A first open's modes: 9600 bit/s with the default flags and those the software flags ask for, applied
// through the terminal's param routine, then the default input, output and local modes.
void ucom_initial_modes(tty* tp, int swflags);

struct ucom_methods {
    void (*get_status)(void* cookie, int portno, uint8_t* lsr, uint8_t* msr);
    void (*set)(void* cookie, int portno, int line, int on);
    int (*param)(void* cookie, int portno, termios* t);
    int (*ioctl)(void* cookie, int portno, ioctl_word cmd, void* data, int flag, lwp* l); // EPASSON: not mine
    int (*open)(void* cookie, int portno);
    void (*close)(void* cookie, int portno);
    // Given the received bytes; may skip a prefix by advancing *data, and change *count. Then the bytes
    // from *data up to offset *count of the buffer are delivered.
    void (*read)(void* cookie, int portno, uint8_t** data, uint32_t* count);
    // Copies *count tty bytes into the transfer buffer with any framing; *count becomes what to send.
    void (*write)(void* cookie, int portno, uint8_t* to, const uint8_t* from, uint32_t* count);
};

struct ucom_attach_args {
    int portno;
    int bulkin;
    int bulkout;
    unsigned ibufsize;    // bytes asked for by each input transfer
    unsigned ibufsizepad; // the input buffer, at least ibufsize
    unsigned obufsize;    // the most tty bytes taken for one write
    unsigned opkthdrlen;  // what the write hook puts in front of them
    const char* info;
    usbd_device* udev;
    usbd_interface* iface;
    const ucom_methods* methods;
    void* arg;
};

// The locator of the "ucombus" attribute.
inline constexpr int UCOMBUSCF_PORTNO = 0;
inline constexpr int UCOMBUSCF_NLOCS = 1;

int ucomprint(void* aux, const char* parent_name);
int ucomsubmatch(device* parent, cfdata* entry, const int* locators, void* aux);
// From the parent's interrupt or status path, whenever the modem or line status may have changed.
void ucom_status_change(device* ucom);

// For parents: the port's child, offered on "ucombus" with its port number as the locator; detaching it
// (0 when there is none), and forgetting it in the child-detached hook.
device* ucom_attach_port(device* parent, ucom_attach_args* ucaa);
int ucom_detach_port(device** child, int flags);
void ucom_forget_port(device** child, device* gone);
