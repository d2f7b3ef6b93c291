// IrDA bridges that move raw SIR bytes and leave the framing to the host: the SigmaTel STIr4200 (ustir)
// and the KingSun/DonShine bridge (udsir). Both share one record and one design: outgoing frames are
// wrapped by irda_sir_frame(), incoming bytes pass through the SIR deframer, and a kernel thread per open
// device turns the half-duplex link around: it listens until the line has been quiet, lets a frame out,
// and waits for the transmission to end. A chip record says how the two differ.
//
// The direction, the waiting frame's length and the flags change at splsoftserial or in the read
// completion. Sleep channels: the thread pointer (the thread), the waiting frame's length (readers), the
// write buffer (writers), and the closing flag (close and detach waiting for the thread to go). The user
// count lets detach wait for those still inside.
#pragma once

#include "dev/ir/ir.h"
#include "kern/fd/select.h"

struct device;
struct lwp;
struct usbd_device;
struct usbd_interface;
struct usbd_pipe;
struct usbd_xfer;

enum usir_direction : int { UDIR_INPUT = 0, UDIR_OUTPUT = 1, UDIR_OUTPUT_ERROR = 2, UDIR_IDLE = 3 };

struct usir_softc;

struct usir_chip {
    const char* wait_message; // the thread's
    int speeds;               // the frame device's speed mask
    size_t header;            // bytes in front of a frame on the wire
    bool interrupt_pipes;     // the line's data travels on interrupt pipes, not bulk ones
    bool counted_packets;     // a received packet's first byte counts the line bytes after it
    bool status_register;     // the chip tells when it has sent a frame, and reports FIFO errors
    bool detach_event_always; // the detach event even after an attach that did not complete
    size_t (*read_size)(const usir_softc* sc);
    size_t (*write_size)(const usir_softc* sc);
    size_t (*largest_frame)(const usir_softc* sc);
    void (*write_header)(uint8_t* to, size_t frame_length);
};

struct usir_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    const usir_chip* sc_chip;
    bool sc_attached;

    uint8_t* sc_ur_buf;    // the deframer's output
    size_t sc_ur_framelen; // the complete frame waiting in it, 0 for none

    int sc_rd_addr;
    int sc_rd_maxpsz;
    usbd_pipe* sc_rd_pipe;
    usbd_xfer* sc_rd_xfer;
    uint8_t* sc_rd_buf;
    int sc_rd_count;
    int sc_rd_index;
    bool sc_rd_readinprogress;
    bool sc_rd_err;
    int sc_rd_expectdataticks;
    framestate sc_framestate;
    selinfo sc_rd_sel;

    int sc_wr_addr;
    int sc_wr_maxpsz;
    usbd_pipe* sc_wr_pipe;
    usbd_xfer* sc_wr_xfer;
    uint8_t* sc_wr_buf;
    bool sc_wr_stalewrite;
    selinfo sc_wr_sel;

    volatile int sc_direction;
    lwp* sc_thread;
    device* sc_child;
    int sc_speedrec; // the chip's speed row, or -1 before the first
    uint32_t sc_speed;
    uint32_t sc_ebofs;
    uint32_t sc_maxsize;
    int sc_refcnt;
    bool sc_closing;
    bool sc_dying;
};

// The frame device's operations that both share; set_params is the chip's.
int usir_open(void* h, int flag, int mode, lwp* l);
int usir_close(void* h, int flag, int mode, lwp* l);
int usir_read(void* h, uio* io, int flag);
int usir_write(void* h, uio* io, int flag);
int usir_poll(void* h, int events, lwp* l);
int usir_kqfilter(void* h, struct knote* kn);
int usir_get_speeds(void* h, int* speeds);
int usir_get_turnarounds(void* h, int* turnarounds);
// The operations of a chip that sets its speed and frame size with `set_params`.
constexpr irframe_methods usir_methods(int (*set_params)(void* h, irframe_params* p))
{
    return {
        .im_open = usir_open,
        .im_close = usir_close,
        .im_read = usir_read,
        .im_write = usir_write,
        .im_poll = usir_poll,
        .im_kqfilter = usir_kqfilter,
        .im_set_params = set_params,
        .im_get_speeds = usir_get_speeds,
        .im_get_turnarounds = usir_get_turnarounds,
    };
}

// A chip register, written with the vendor request both chips answer.
enum usbd_status : uint8_t;
usbd_status usir_write_register(usir_softc* sc, uint16_t reg, uint8_t value);

// The end of a chip's attach, once its endpoints are known: the event, the frame device, the selection
// records.
void usir_attach_child(usir_softc* sc, const irframe_methods* methods);
int usir_detach(device* self, int flags);
int usir_activate(device* self, int action);
void usir_childdet(device* self, device* child);
