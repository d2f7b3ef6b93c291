// The SL811HS full-speed host controller: its state, shared by the chip and port code and the scheduler.
//
// Two locks: the bus lock (adaptive, soft-interrupt level), held by the USB core around pipe methods and
// completion, and the interrupt lock (a spin mutex at the adapter's interrupt level), which guards all
// scheduler state and every chip access. The interrupt lock is always taken after the bus lock; completions
// let go of it before they take the bus lock.
#pragma once

#include "abi/time.h"
#include "arch/mips/bus.h"
#include "dev/usb/usbdivar.h"
#include "kern/time/callout.h"
#include "lib/list.h"

struct softint_handler;

// Chip registers; a transfer slot's four are in slhci_tregs.
inline constexpr uint8_t SL11_E0CTRL = 0x00; // slot A host control
inline constexpr uint8_t SL11_E1CTRL = 0x08; // slot B host control
inline constexpr uint8_t SL11_CTRL = 0x05;
inline constexpr uint8_t SL11_IER = 0x06;
inline constexpr uint8_t SL11_ISR = 0x0d;
inline constexpr uint8_t SL11_REV = 0x0e;    // read: the revision in bits 7-4
inline constexpr uint8_t SL11_SOFLOW = 0x0e; // write: SOF counter, low byte
inline constexpr uint8_t SL811_CSOF = 0x0f;  // write: SOF high bits and control 2; read: time left / 64
inline constexpr uint8_t SL11_BUFFER_START = 0x10;
inline constexpr int SL11_BUFFER_TOP = 256; // one past the last buffer byte
inline constexpr int SL11_MAX_PACKET = 240; // the buffer, shared by the two slots
inline constexpr int SL11_LOW_SPEED_MAX_PACKET = 8;

inline constexpr uint8_t SL11_REV_SHIFT = 4;

// Control register 1.
inline constexpr uint8_t SL11_CTRL_ENABLESOF = 0x01;
inline constexpr uint8_t SL11_CTRL_RESETENGINE = 0x08;
inline constexpr uint8_t SL11_CTRL_LOWSPEED = 0x20;

// Control register 2, written with the SOF counter's high bits.
inline constexpr uint8_t SL811_CSOF_MASTER = 0x80;   // host mode
inline constexpr uint8_t SL811_CSOF_POLARITY = 0x40; // D+ and D- swapped, for a low-speed device
inline constexpr uint8_t SL811_CSOF_FULL = SL811_CSOF_MASTER | 0x2e;
inline constexpr uint8_t SL811_CSOF_LOW = SL811_CSOF_MASTER | SL811_CSOF_POLARITY | 0x2e;
inline constexpr uint8_t SL11_SOFLOW_PERIOD = 0xe0; // with 0x2e: 0x2ee0 = 12000 bit times, 1 ms
inline constexpr int SL811_CSOF_UNIT = 64;          // bit times per unit of the time left

// Host control of a slot.
inline constexpr uint8_t SL11_EPCTRL_ARM = 0x01;
inline constexpr uint8_t SL11_EPCTRL_ENABLE = 0x02;
inline constexpr uint8_t SL11_EPCTRL_DIRECTION = 0x04; // OUT and SETUP
inline constexpr uint8_t SL11_EPCTRL_DATATOGGLE = 0x40;
inline constexpr uint8_t SL11_EPCTRL_PREAMBLE = 0x80;

// PIDs, in the high nibble of the PID/endpoint register.
inline constexpr uint8_t SL11_PID_OUT = 0x10;
inline constexpr uint8_t SL11_PID_IN = 0x90;
inline constexpr uint8_t SL11_PID_SOF = 0x50;
inline constexpr uint8_t SL11_PID_SETUP = 0xd0;
inline constexpr uint8_t SL11_PID_MASK = 0xf0;

// Packet status.
inline constexpr uint8_t SL11_EPSTAT_ACK = 0x01;
inline constexpr uint8_t SL11_EPSTAT_ERROR = 0x02;
inline constexpr uint8_t SL11_EPSTAT_TIMEOUT = 0x04;
inline constexpr uint8_t SL11_EPSTAT_SEQUENCE = 0x08; // the DATA PID of an IN packet: set for DATA1
inline constexpr uint8_t SL11_EPSTAT_OVERFLOW = 0x20;
inline constexpr uint8_t SL11_EPSTAT_NAK = 0x40;
inline constexpr uint8_t SL11_EPSTAT_STALL = 0x80;
inline constexpr uint8_t SL11_EPSTAT_ERRBITS =
    SL11_EPSTAT_ERROR | SL11_EPSTAT_TIMEOUT | SL11_EPSTAT_NAK | SL11_EPSTAT_STALL;

// Interrupt status and enable.
inline constexpr uint8_t SL11_ISR_USBA = 0x01;
inline constexpr uint8_t SL11_ISR_USBB = 0x02;
inline constexpr uint8_t SL11_ISR_SOF = 0x10;
inline constexpr uint8_t SL11_ISR_INSERT = 0x20;
inline constexpr uint8_t SL11_ISR_NODEV = 0x40; // a level, not an event
inline constexpr uint8_t SL11_ISR_DATA = 0x80;  // D+ high: a full-speed device; a level
inline constexpr uint8_t SL11_ISR_ALL_EVENTS = 0xff;
inline constexpr uint8_t SL11_IER_ALL = SL11_ISR_USBA | SL11_ISR_USBB | SL11_ISR_SOF | SL11_ISR_INSERT;

// The four transfer registers of a slot, in this order.
enum slhci_treg : uint8_t { ADR, LEN, PID, DEV, TREG_COUNT };
inline constexpr uint8_t slhci_tregs[2][TREG_COUNT] = {{1, 2, 3, 4}, {9, 10, 11, 12}};
enum slhci_slot : int { SLOT_A, SLOT_B, SLOT_COUNT };
inline constexpr int SLOT_FREE = -1;

// The state word.
inline constexpr uint32_t SLOT_A_READY = 0x1;
inline constexpr uint32_t SLOT_B_READY = 0x2;
inline constexpr uint32_t SLOT_A_BUSY = 0x4;
inline constexpr uint32_t SLOT_B_BUSY = 0x8;
inline constexpr uint32_t PORT_LOW_SPEED = 0x10;
inline constexpr uint32_t PORT_DISABLED = 0x20;
inline constexpr uint32_t NO_DEVICE = 0x40;
inline constexpr uint32_t ROOT_INTR = 0x80;
inline constexpr uint32_t POWER_ON = 0x100;
inline constexpr uint32_t PORT_POWER = 0x200;
inline constexpr uint32_t ACTIVE = 0x400;
inline constexpr uint32_t CALLBACK_SCHEDULED = 0x800;
inline constexpr uint32_t SOF_ONCE = 0x1000;
inline constexpr uint32_t SOF_TWICE = 0x2000;
inline constexpr uint32_t RESET_CHANGE = 0x4000;
inline constexpr uint32_t CONNECT_CHANGE = 0x8000;
inline constexpr uint32_t PORT_RESETTING = 0x10000;
inline constexpr uint32_t ISOC_WARNED = 0x20000;
inline constexpr uint32_t LSVH_WARNED = 0x40000;
inline constexpr uint32_t SLOT_x_READY[SLOT_COUNT] = {SLOT_A_READY, SLOT_B_READY};
inline constexpr uint32_t SLOT_x_BUSY[SLOT_COUNT] = {SLOT_A_BUSY, SLOT_B_BUSY};

// Pipe flags.
inline constexpr uint8_t PF_GONE = 0x1;
inline constexpr uint8_t PF_TOGGLE = 0x2; // the next data packet is DATA1
inline constexpr uint8_t PF_LS = 0x4;
inline constexpr uint8_t PF_PREAMBLE = 0x8;

enum slhci_ptype : uint8_t {
    PT_ROOT_CTRL,
    PT_ROOT_INTR,
    PT_CTRL_SETUP,
    PT_CTRL_DATA,
    PT_CTRL_STATUS,
    PT_INTR,
    PT_BULK,
};

struct slhci_pipe {
    usbd_pipe pipe; // first: the core allocates the whole record
    usbd_xfer* xfer;
    uint8_t* buffer; // where the next packet's data starts
    list_link<slhci_pipe> ap;
    list_link<slhci_pipe> to;
    list_link<slhci_pipe> xq;
    list<slhci_pipe, &slhci_pipe::xq>* queue; // the transfer queue it is on, or null
    bool on_timeout_list;
    uint8_t pflags;
    int to_frame;
    int frame;
    int lastframe;
    uint16_t bustime;
    uint16_t alt_bustime[2]; // the short last packet, and a full one
    uint8_t tregs[TREG_COUNT];
    uint16_t alt_len[2];
    uint8_t newpid;
    bool wantshort;
    uint8_t control;
    uint8_t nerrs;
    slhci_ptype ptype;
};
enum : int { ALT_SHORT, ALT_FULL };

using slhci_pipe_list = list<slhci_pipe, &slhci_pipe::xq>;

struct slhci_softc {
    device* sc_dev;
    usbd_bus sc_bus;
    mutex sc_lock;           // the bus lock
    mutex sc_intr_lock;      // guards everything below
    usbd_xfer* sc_intr_xfer; // the root hub's interrupt transfer
    slhci_pipe* spipe[SLOT_COUNT];
    slhci_pipe_list q_ready, q_next, q_cb, q_periodic, q_waiting;
    list<slhci_pipe, &slhci_pipe::to> to_list;
    list<slhci_pipe, &slhci_pipe::ap> ap_list;
    uint32_t flags;
    int pend; // bit times the armed packet still needs
    int reserved_bustime;
    int len[SLOT_COUNT];
    uint8_t current_tregs[SLOT_COUNT][TREG_COUNT];
    uint8_t max_current; // in 2 mA units
    callout sc_timer;
    void (*sc_enable_power)(void* sc, int on);
    bus_space_tag_t sc_iot;
    bus_space_handle_t sc_ioh;
    int sc_stride;
    device* sc_child;
    timeval sc_reserved_warn_rate;
    softint_handler* sc_cb_softintr;
    unsigned sc_ier_check;
    int sc_frame;
    uint8_t sc_ier;
    usbd_xfer* sc_cb_xfer; // being handed to the core by the callback pass
    condvar sc_cb_cv;
    // The pipe of a synchronous transfer being started by a caller that holds the bus lock and completes it
    // itself once it is done: no soft interrupt is scheduled for that pipe alone.
    slhci_pipe* sc_caller_completes;
};

extern int slhci_try_lsvh;

// For the attachment.
void slhci_preinit(slhci_softc* sc, void (*power)(void*, int), bus_space_tag_t iot, bus_space_handle_t ioh,
                   uint16_t max_current, int stride);
int slhci_attach(slhci_softc* sc);
int slhci_detach(slhci_softc* sc, int flags);
int slhci_activate(device* self, int action);
int slhci_intr(void* arg);
bool slhci_supported_rev(uint8_t rev);

// Shared by the two halves of the driver; all with the interrupt lock held.
uint8_t slhci_read(slhci_softc* sc, uint8_t reg);
void slhci_write(slhci_softc* sc, uint8_t reg, uint8_t value);
int slhci_bustime(bool low_speed, int length);
usbd_status slhci_start(usbd_xfer* xfer);
void slhci_start_entry(slhci_softc* sc, slhci_pipe* spipe);
void slhci_enter_xfer(slhci_softc* sc, slhci_pipe* spipe);
void slhci_dotransfer(slhci_softc* sc);
void slhci_tstart(slhci_softc* sc);
int slhci_dointr(slhci_softc* sc);
void slhci_main(slhci_softc* sc);
void slhci_callback(slhci_softc* sc);
bool slhci_callbacks_due(const slhci_softc* sc); // done transfers that the soft interrupt must complete
void slhci_callback_entry(void* arg);
void slhci_do_abort(slhci_softc* sc, slhci_pipe* spipe, usbd_xfer* xfer);
// Whether the pipe's packet has been handed to the chip and not yet come back.
bool slhci_on_the_bus(const slhci_softc* sc, const slhci_pipe* spipe);
void slhci_halt(slhci_softc* sc, slhci_pipe* spipe, usbd_xfer* xfer);
void slhci_drain(slhci_softc* sc);
void slhci_reset(slhci_softc* sc);
void slhci_queue_remove(slhci_pipe* spipe);
void slhci_timeout_remove(slhci_softc* sc, slhci_pipe* spipe);

inline slhci_softc* slhci_bus2sc(usbd_bus* bus) { return static_cast<slhci_softc*>(bus->ub_hcpriv); }
inline slhci_pipe* slhci_pipe_of(usbd_pipe* pipe) { return reinterpret_cast<slhci_pipe*>(pipe); }
