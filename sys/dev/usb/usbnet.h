// The common layer under the USB network adapters.
//
// An adapter driver owns only its chip: register access, frame headers, filters and PHY access. This layer
// owns the network interface and its entry points, the MII glue, the pipes and transfer slots, the receive
// and transmit paths, the once-a-second tick with the transmit watchdog, link state, stop and detach.
//
// Each adapter's private record begins with a usbnet, so the device's private data is the usbnet. The
// adapter fills in the fields up to tx_xfer_flags before usbnet_attach(), and endpoints to driver_flags
// before usbnet_attach_ifp(); its attachment names usbnet_detach and usbnet_activate.
//
// Locks: four mutexes per device, never nested. The core lock guards the stop flag, the link, the MII bus
// and the tick, and is the media lock of the interface, so MII work under it sleeps in control requests.
// The receive lock is held around uno_rx_loop, the transmit lock around uno_tx_prepare, the multicast lock
// around uno_mcast. Receive and transmit completions run in the USB soft interrupt and must not sleep;
// uno_init, uno_mcast and the MII hooks make synchronous requests and run only in threads. uno_mcast runs at
// init and, after a group change, in this layer's own USB task: group changes may arrive under softnet_lock,
// where nothing waits for a control transfer. Stop and detach wait for that task.
#pragma once
#include "dev/mii/miivar.h"
#include "dev/usb/usbdi.h"
#include "net/if_ether.h"

struct mbuf;
struct usbnet;
struct usbnet_internal;

// One transfer slot: its transfer and buffer exist only while the interface is initialised.
struct usbnet_slot {
    usbnet* owner;
    usbd_xfer* xfer;
    uint8_t* xfer_buffer;
};

// The adapter's hooks, in this order. All may be null but uno_tx_prepare and uno_rx_loop.
struct usbnet_ops {
    void (*uno_stop)(ifnet* ifp, int disable);
    int (*uno_ioctl)(ifnet* ifp, ioctl_word command, void* data);
    int (*uno_override_ioctl)(ifnet* ifp, ioctl_word command, void* data);
    void (*uno_mcast)(ifnet* ifp);
    int (*uno_init)(ifnet* ifp);
    int (*uno_mii_read_reg)(usbnet* un, int phy, int reg, uint16_t* value);
    int (*uno_mii_write_reg)(usbnet* un, int phy, int reg, uint16_t value);
    void (*uno_mii_statchg)(ifnet* ifp);
    unsigned (*uno_tx_prepare)(usbnet* un, mbuf* m, usbnet_slot* slot); // bytes to send; 0 = cannot frame
    void (*uno_rx_loop)(usbnet* un, usbnet_slot* slot, uint32_t length);
    void (*uno_tick)(usbnet* un);
    void (*uno_intr)(usbnet* un, usbd_status status);
};

// The interrupt pipe's parameters; without them the interrupt endpoint is opened as a plain pipe.
struct usbnet_intr_params {
    void* buffer;
    uint32_t buffer_size;
    uint32_t interval; // ms
};

// Given to usbnet_attach_ifp() when the adapter has a PHY; passed unchanged to mii_attach().
struct usbnet_mii_params {
    int flags;
    int capmask;
    int phyloc;
    int offloc;
};

// Any PHY at any address, as most adapters ask.
inline constexpr usbnet_mii_params usbnet_mii_any = {.flags = 0, .capmask = -1, .phyloc = -1, .offloc = -1};

inline constexpr int USBNET_ENDPT_RX = 0;
inline constexpr int USBNET_ENDPT_TX = 1;
inline constexpr int USBNET_ENDPT_INTR = 2;
inline constexpr int USBNET_ENDPT_MAX = 3;

// Largest frame that usbnet_enqueue() and usbnet_input() accept.
inline constexpr uint32_t USBNET_MAX_RX_FRAME = 2046;

struct usbnet {
    void* softc; // the adapter's record (the usbnet itself); see usbnet_softc()
    device_t dev;
    usbd_interface* iface; // carries the data endpoints
    usbd_device* udev;
    const usbnet_ops* ops;
    usbnet_intr_params* intr;
    uint32_t rx_buffer_size; // also the largest receive transfer accepted
    uint32_t tx_buffer_size;
    uint32_t rx_slot_count;
    uint32_t tx_slot_count;
    int32_t rx_xfer_flags;
    int32_t tx_xfer_flags;

    uint8_t endpoints[USBNET_ENDPT_MAX]; // 0 = none
    int32_t phy_number;                  // kept by adapters only
    uint8_t mac_address[ETHER_ADDR_LEN]; // all zero: not an Ethernet interface
    uint32_t driver_flags;               // the adapter's own; never read here

    usbnet_internal* internal; // null before usbnet_attach() and after usbnet_detach()
};

// The first steps of an adapter that is a whole device: its identification line, configuration 1 and
// interface `index` into `iface`, with the driver's own messages (each takes the USB status's name); then
// the bulk IN, bulk OUT and interrupt IN endpoints of that interface into `endpoints`, a missing descriptor
// reported with `missing_endpoint` (which takes its index). Each is false when the attach must end.
bool usbnet_attach_device(usbnet* un, uint8_t index, const char* config_failed, const char* iface_failed);
// The start of an attach for an adapter that moves one frame at a time each way in buffers of `size`
// bytes: the record's device, operations and transfer slots.
void usbnet_single_slot_setup(usbnet* un, device_t self, usbd_device* udev, const usbnet_ops* ops,
                              size_t size);
bool usbnet_find_endpoints(usbnet* un, const char* missing_endpoint);

// Attachment. usbnet_attach() needs the first block of fields; usbnet_attach_ifp() registers the interface.
void usbnet_attach(usbnet* un);
void usbnet_attach_ifp(usbnet* un, unsigned if_flags, unsigned if_extflags, const usbnet_mii_params* mii);
int usbnet_detach(device_t self, int flags);
int usbnet_activate(device_t self, int action);

// Receive hand-off from uno_rx_loop: one frame copied into a new packet, queued for input (usbnet_enqueue)
// or given straight to the interface's own input routine (usbnet_input). Without memory, or for a frame
// longer than USBNET_MAX_RX_FRAME, the frame is dropped and counted as an input error.
void usbnet_enqueue(usbnet* un, const uint8_t* buffer, size_t length, int csum_flags, uint32_t csum_data,
                    int mbuf_flags);
void usbnet_input(usbnet* un, const uint8_t* buffer, size_t length);

// For an adapter's hash filter: the multicast list walked under its lock, each address handed to `add`,
// and the interface's all-multicast state set or cleared. True, and the walk cut short, when the interface
// is promiscuous or the list holds a range: the adapter must then hear every group.
bool usbnet_mcast_walk(usbnet* un, void (*add)(void* arg, const uint8_t* address), void* arg);

// Transmit framing for adapters that put the frame's 16-bit little-endian length before it: the bytes to
// send, or 0 for a frame too long for the buffer.
unsigned usbnet_tx_length_first(usbnet* un, mbuf* m, usbnet_slot* slot);

// For checksum and segmentation offload: the length of the Ethernet header of a packet that carries IPv4
// or IPv6, with or without a VLAN tag; 0 for any other packet.
uint32_t usbnet_offload_header(mbuf* m);

// After usbnet_find_endpoints(): whether the bulk endpoints, and the interrupt one if `interrupt`, are
// there; if not, `missing` is printed.
bool usbnet_have_endpoints(usbnet* un, bool interrupt, const char* missing);

// The interface's ioctl entry, for an adapter that must look at a request before the Ethernet layer does.
int usbnet_if_ioctl(ifnet* ifp, ioctl_word command, void* data);

// Stops a running interface (also used by init and detach). Needs the interface's ioctl lock.
void usbnet_stop(usbnet* un, ifnet* ifp, int disable);

// Accessors.
void* usbnet_softc(usbnet* un);
ifnet* usbnet_ifp(usbnet* un);
ether_common* usbnet_ec(usbnet* un);
mii_data* usbnet_mii(usbnet* un);
struct rndsource* usbnet_rndsrc(usbnet* un);
bool usbnet_havelink(usbnet* un);
void usbnet_set_link(usbnet* un, bool link);
bool usbnet_isdying(usbnet* un);
int usbnet_ispromisc(usbnet* un);

// Little-endian fields of chip headers, which sit at any offset of a transfer buffer.
inline uint16_t usbnet_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t usbnet_le32(const uint8_t* p)
{
    return uint32_t(p[0] | p[1] << 8 | p[2] << 16) | uint32_t(p[3]) << 24;
}
inline void usbnet_put_le16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void usbnet_put_le32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
