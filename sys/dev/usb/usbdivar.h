// The records of the USB core, for host controllers, hubs and drivers that look inside a device.
//
// One lock, the bus lock (the controller's mutex), guards every pipe's queue and flags, transfer status,
// the calling transfer, the device table, port device pointers, interface busy counts and endpoint
// references. Completion callbacks run without it. Lock order: the bus lock, then the controller's own
// interrupt lock, then the task-queue locks.
#pragma once

#include "arch/mips/intr.h"
#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdi.h"
#include "kern/sync/condvar.h"
#include "kern/time/callout.h"

struct device;
struct lwp;

// The bus lock's level, and that of the controllers' interrupt locks and the task queues.
inline constexpr int IPL_SOFTUSB = IPL_SOFTNET;
inline constexpr int IPL_USB = IPL_VM;

struct softint_handler;
struct usbd_hub;
struct usbd_port;

// The revisions a bus may claim; only USBREV_1_0 and later are accepted.
enum usb_revision : uint8_t {
    USBREV_UNKNOWN,
    USBREV_PRE_1_0,
    USBREV_1_0,
    USBREV_1_1,
    USBREV_2_0,
    USBREV_3_0,
    USBREV_3_1,
    USBREV_COUNT,
};
extern const char* const usbrev_str[USBREV_COUNT];

// What a host controller does for the core, in this order.
struct usb_bus_methods {
    usbd_status (*open)(usbd_pipe* pipe);
    void (*softint)(void* bus);
    void (*dopoll)(usbd_bus* bus);
    usbd_xfer* (*allocx)(usbd_bus* bus, unsigned nframes);
    void (*freex)(usbd_bus* bus, usbd_xfer* xfer);
    void (*abortx)(usbd_xfer* xfer); // may be null
    bool (*dying)(usbd_bus* bus);    // may be null: never dying
    void (*getlock)(usbd_bus* bus, mutex** lock);
    usbd_status (*newdev)(device* parent, usbd_bus* bus, int depth, int speed, int port,
                          usbd_port* up); // may be null: the generic enumeration
    // The controller's part of a root-hub request; the bytes it leaves in `buffer`, or -1.
    int (*rhctrl)(usbd_bus* bus, const usb_device_request* request, void* buffer, int length);
};

// What a pipe does, in this order.
struct usb_pipe_methods {
    usbd_status (*init)(usbd_xfer* xfer); // may be null; nonzero refuses the transfer
    void (*fini)(usbd_xfer* xfer);        // may be null
    usbd_status (*transfer)(usbd_xfer* xfer);
    usbd_status (*start)(usbd_xfer* xfer);
    void (*abort)(usbd_xfer* xfer); // ends in usb_transfer_complete() with CANCELLED
    void (*close)(usbd_pipe* pipe);
    void (*cleartoggle)(usbd_pipe* pipe);
    void (*done)(usbd_xfer* xfer);
};

inline constexpr int USB_STATS_TYPES = 4; // by endpoint transfer type

struct usbd_bus {
    void* ub_hcpriv;
    uint8_t ub_revision;
    const usb_bus_methods* ub_methods;
    size_t ub_pipesize;
    bool ub_usedma;
    mutex* ub_lock;
    usbd_device* ub_roothub;
    usbd_xfer* ub_rhxfer; // the root-hub request that the controller is answering
    condvar ub_rhxfercv;
    uint8_t ub_rhaddr;
    uint8_t ub_rhconf;
    usbd_device* ub_devices[USB_MAX_DEVICES];
    condvar ub_holdcv; // "usbhold": the last hold on a device was let go
    condvar ub_needsexplore_cv;
    bool ub_needsexplore;
    uint8_t ub_usepolling;
    device* usbctl; // the bus device
    usb_ctl_report ub_stats;
    softint_handler* ub_soft;
};

struct usbd_endpoint {
    usb_endpoint_descriptor* ue_edesc;
    int ue_refcnt;
    int ue_toggle;
};

struct usbd_pipe {
    usbd_interface* up_iface; // null for a device's default pipe
    usbd_device* up_dev;
    usbd_endpoint* up_endpoint;
    uint8_t up_running;
    uint8_t up_aborting;
    uint8_t up_serialise;
    usbd_xfer* up_queue_head;
    usbd_xfer* up_queue_tail;
    usb_task up_async_task; // clears a stall
    usbd_xfer* up_intrxfer; // the repeating transfer, if any
    uint8_t up_repeat;
    int up_interval;
    uint8_t up_flags;
    usbd_xfer* up_spare;       // a finished request's transfer, kept for the next one; see usbd_take_xfer()
    usbd_xfer* up_callingxfer; // whose callback runs now
    condvar up_callingcv;      // "usbpipecb"
    lwp* up_abortlwp;
    const usb_pipe_methods* up_methods;
};

struct usbd_xfer {
    usbd_pipe* ux_pipe;
    void* ux_priv;
    void* ux_buffer;
    condvar ux_cv; // "usbxfer"
    uint32_t ux_length;
    uint32_t ux_actlen;
    uint16_t ux_flags;
    uint32_t ux_timeout;
    usbd_status ux_status;
    usbd_callback ux_callback;
    volatile uint8_t ux_done;
    uint8_t ux_state;
    alignas(4) usb_device_request ux_request;
    uint16_t* ux_frlengths;
    int ux_nframes;
    const usb_pipe_methods* ux_methods;
    usbd_bus* ux_bus;
    void* ux_dmabuf;
    void* ux_buf; // the transfer's own buffer
    uint32_t ux_bufsize;
    bool ux_guarded;       // ux_buf lies between guard bytes (usb_guard.h)
    bool ux_guard_damaged; // and they were found damaged, which is said once
    uint8_t ux_rqflags;
    usbd_xfer* ux_next; // on the pipe's queue
    void* ux_hcpriv;
    usb_task ux_aborttask;
    callout ux_callout;
    bool ux_timeout_set;
    bool ux_timeout_reset;
};

inline constexpr uint8_t URQ_REQUEST = 0x01; // ux_rqflags: a control transfer that carries ux_request

// The transfer's direction: a read moves data from the device.
bool usbd_xfer_isread(const usbd_xfer* xfer);

struct usbd_interface {
    usbd_device* ui_dev;
    usb_interface_descriptor* ui_idesc;
    int ui_index;
    int ui_altindex;
    usbd_endpoint* ui_endpoints;
    int64_t ui_busy; // open pipes, or -1 while locked
};

inline constexpr int USB_MAX_HUB_PORTS = 255;

// Whether a device may be held (usbd_hold_device()).
enum class usbd_hold_state : uint8_t {
    closed,  // being enumerated, or the explore thread is changing its drivers
    open,    // enumerated
    leaving, // being removed
};

struct usbd_device {
    usbd_bus* ud_bus;
    usbd_pipe* ud_pipe0;
    uint8_t ud_addr;
    uint8_t ud_config;
    uint8_t ud_depth;
    uint8_t ud_speed;
    uint8_t ud_selfpowered;
    uint16_t ud_power; // mA
    int ud_langid;     // a 16-bit language id, or -1 until asked
    int ud_cookie;
    usbd_port* ud_powersrc;
    usbd_device* ud_myhub;
    usbd_port* ud_myhsport;
    usbd_endpoint ud_ep0;
    usb_endpoint_descriptor ud_ep0desc;
    usb_device_descriptor ud_ddesc;
    usb_config_descriptor* ud_cdesc; // wTotalLength bytes, owned
    size_t ud_cdesc_size;
    usb_bos_descriptor* ud_bdesc;
    size_t ud_bdesc_size;
    usbd_interface* ud_ifaces;
    int ud_nifaces_alloc;
    usbd_hub* ud_hub;
    int ud_subdevlen;
    device** ud_subdevs;
    int ud_nifaces_claimed;
    const usbd_quirks* ud_quirks;
    char* ud_serial; // USB_MAX_ENCODED_STRING_LEN bytes, or null
    char* ud_vendor;
    char* ud_product;
    int ud_holds; // bus lock, as is ud_holdstate
    usbd_hold_state ud_holdstate;
};

struct usb_tt {
    usbd_hub* utt_hub;
};

struct usbd_port {
    uint16_t up_status;
    uint16_t up_change;
    uint16_t up_power; // mA
    uint8_t up_portno;
    uint8_t up_restarts;
    uint8_t up_reattach;
    usbd_device* up_dev;
    usbd_device* up_parent; // the hub that owns the port; null for the root port
    usb_tt* up_tt;
};

struct uhub_softc;

struct usbd_hub {
    usbd_status (*uh_explore)(usbd_device* hub);
    uhub_softc* uh_hubsoftc;
    usb_hub_descriptor uh_hubdesc;
    int uh_nports;
    usbd_port uh_ports[]; // uh_nports of them
};

// For host controllers.

void usb_transfer_complete(usbd_xfer* xfer); // bus lock held, or polling
void usb_schedsoftintr(usbd_bus* bus);
bool usbd_xfer_trycomplete(usbd_xfer* xfer);
void usbd_xfer_schedule_timeout(usbd_xfer* xfer);
void usbd_xfer_abort(usbd_xfer* xfer);

// A transfer with a buffer of `length` bytes for one request on the pipe, and its return: the pipe keeps the
// last one returned, so that a run of requests does not make and tear down a transfer each. Errors as for
// usbd_create_xfer(). The transfer must be finished when it is returned.
[[nodiscard]] int usbd_take_xfer(usbd_pipe* pipe, size_t length, usbd_xfer** xfer);
void usbd_return_xfer(usbd_xfer* xfer);
int usbctlprint(void* aux, const char* parent_name);
bool usb_bus_polling(const usbd_bus* bus);

// For enumeration and hubs.

usbd_status usbd_new_device(device* parent, usbd_bus* bus, int depth, int speed, int port, usbd_port* up);
[[nodiscard]] int usb_disconnect_port(usbd_port* up, device* parent, int flags);
void usbd_remove_device(usbd_device* dev, usbd_port* up);
void usb_free_device(usbd_device* dev);

// A hold on a device for a caller outside the explore thread, such as the bus node's ioctls, which find the
// device by its address and may sleep on it. While a hold is taken the record is not freed and its drivers
// do not change: removal and re-attachment wait until the last hold is let go, and removal first ends the
// device's requests, so that a holder does not wait long. usbd_hold_device() gives null when no device that
// may be held is at the address; usbd_release_device() tells whether the device is still there (not being
// removed). Neither is called with the bus lock held.
usbd_device* usbd_hold_device(usbd_bus* bus, int addr);
bool usbd_release_device(usbd_device* dev);
usbd_status usbd_reattach_device(device* parent, usbd_device* dev, int port, const int* locators);
usbd_status usbd_probe_and_attach(device* parent, usbd_device* dev, int port, int addr);
usbd_status usbd_attach_roothub(device* parent, usbd_device* dev);
usbd_status usbd_fill_iface_data(usbd_device* dev, int ifaceindex, int altindex);
usb_interface_descriptor* usbd_find_idesc(usb_config_descriptor* cdesc, int ifaceindex, int altindex);
usb_endpoint_descriptor* usbd_find_edesc(usb_config_descriptor* cdesc, int ifaceindex, int altindex,
                                         int endptindex);
usbd_status usbd_setup_pipe(usbd_device* dev, usbd_interface* iface, usbd_endpoint* ep, int ival,
                            usbd_pipe** pipe);
usbd_status usbd_setup_pipe_flags(usbd_device* dev, usbd_interface* iface, usbd_endpoint* ep, int ival,
                                  usbd_pipe** pipe, uint8_t flags);
void usbd_kill_pipe(usbd_pipe* pipe);
usbd_status usbd_endpoint_acquire(usbd_device* dev, usbd_endpoint* ep, int flags);
void usbd_endpoint_release(usbd_device* dev, usbd_endpoint* ep);
usbd_status usbd_iface_lock(usbd_interface* iface);
void usbd_iface_unlock(usbd_interface* iface);
bool usbd_iface_locked(usbd_interface* iface);
usbd_status usbd_iface_piperef(usbd_interface* iface);
void usbd_iface_pipeunref(usbd_interface* iface);
usbd_status usbd_reset_port(usbd_device* hub, int port, usb_port_status* status);
void usbd_fill_deviceinfo(usbd_device* dev, usb_device_report* report, bool usedev);
void usbd_get_device_strings(usbd_device* dev);
const char* usb_findvendor(char* buffer, size_t size, uint16_t vendor);
const char* usb_findproduct(char* buffer, size_t size, uint16_t vendor, uint16_t product);
void usbd_ar_pipe(usbd_pipe* pipe);

// The software root hub: a controller's root-hub control pipe uses these methods.
extern const usb_pipe_methods roothub_ctrl_methods;
int usb_makestrdesc(usb_string_descriptor* sd, int length, const char* text);
int usb_makelangtbl(usb_string_descriptor* sd, int length);

extern int uhub_ubermatch;
