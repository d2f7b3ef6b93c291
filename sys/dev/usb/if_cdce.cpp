// CDC Ethernet adapters: one bare Ethernet frame per bulk transfer each way, optionally followed by a CRC
// trailer. A control interface of the Ethernet networking model names the data interface through its union
// descriptor and the station address through a string of twelve hexadecimal digits.
#include "abi/errno.h"
#include "abi/usb.h"
#include "dev/usb/usbnet.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "kern/time/time.h"
#include "lib/string.h"

namespace {

// The class-specific descriptors' fields read here, all bytes.
struct cdce_union_descriptor {
    uint8_t bLength, bDescriptorType, bDescriptorSubtype;
    uint8_t bMasterInterface, bSlaveInterface0;
};
// The size doubles as the smallest bLength that cdce_data_iface accepts, so padding here would
// make it turn down a valid five-byte descriptor.
static_assert(sizeof(cdce_union_descriptor) == 5);
struct cdce_enf_descriptor_head {
    uint8_t bLength, bDescriptorType, bDescriptorSubtype;
    uint8_t iMACAddress;
};
static_assert(sizeof(cdce_enf_descriptor_head) == 4);

// An address made up for a device whose own cannot be read: a locally administered first byte, four bytes of
// the clock's ticks and the unit number.
constexpr uint8_t CDCE_FAKE_FIRST = 0x2a;
constexpr int CDCE_FAKE_TICK_BYTES = 4;
// Index of the last address byte: the first byte sits at 0 and the ticks fill 1 to 4, so changing
// the tick count moves this too.
constexpr size_t CDCE_FAKE_UNIT = 5;

constexpr uint8_t UDESC_CS_INTERFACE = 0x24;
constexpr uint8_t UDESCSUB_CDC_UNION = 0x06, UDESCSUB_CDC_ENF = 0x0f;
constexpr uint8_t UICLASS_CDC = 2, UISUBCLASS_ETHERNET = 6;

constexpr uint32_t CDCE_CRC32 = 0x1;    // every frame carries a CRC trailer, both ways
constexpr uint32_t CDCE_NO_UNION = 0x2; // the matched interface carries the data
// Size of the transfer buffer each way, trailer included: with CDCE_CRC32 a frame to send may take
// at most 1542 - 4 = 1538 bytes.
constexpr uint32_t CDCE_BUFSZ = 1542;
constexpr size_t CDCE_TRAILER = 4;

// One known adapter and its quirks; cdce_attach copies the flags into driver_flags, where the
// transmit and receive paths test them.
struct cdce_type {
    usb_devno devno;
    uint32_t flags;
};

// A device found by its class alone has no entry and runs with flags 0: no trailer, and a data
// interface looked up through the union descriptor.
constexpr cdce_type cdce_devs[] = {
    {{0x0402, 0x5632}, CDCE_NO_UNION},
    {{0x049f, 0x505a}, CDCE_NO_UNION},
    {{0x0e7e, 0x1001}, CDCE_NO_UNION},
    {{0x22b8, 0x600c}, CDCE_CRC32 | CDCE_NO_UNION},
    {{0x22b8, 0x6027}, CDCE_CRC32 | CDCE_NO_UNION},
    {{0x067b, 0x2501}, CDCE_NO_UNION},
    {{0x04dd, 0x8004}, CDCE_CRC32},
    {{0x04dd, 0x8005}, CDCE_CRC32 | CDCE_NO_UNION},
    {{0x04dd, 0x8006}, CDCE_CRC32 | CDCE_NO_UNION},
    {{0x04dd, 0x8007}, CDCE_CRC32 | CDCE_NO_UNION},
    {{0x04dd, 0x9031}, CDCE_CRC32 | CDCE_NO_UNION},
};

// The trailer: the complement of the reflected CRC of the frame, low byte first.
void cdce_put_trailer(uint8_t* p, const uint8_t* frame, size_t length)
{
    usbnet_put_le32(p, ~ether_crc32_le(frame, length));
}

// Builds the transfer in the slot's buffer and returns its length in bytes, or 0 with the buffer
// untouched when frame and trailer do not fit.
unsigned cdce_uno_tx_prepare(usbnet* un, mbuf* m, usbnet_slot* slot)
{
    size_t length = size_t(m->pkthdr.len);
    size_t room = un->tx_buffer_size - ((un->driver_flags & CDCE_CRC32) ? CDCE_TRAILER : 0);
    // This must come before the copy, which writes the full packet length without knowing the
    // buffer's size.
    if (length > room)
        return 0;
    m_copydata(m, 0, int(length), slot->xfer_buffer);
    if (un->driver_flags & CDCE_CRC32) {
        // The CRC covers the frame alone, so length grows only afterwards. A 60-byte frame gets
        // its trailer in bytes 60 to 63 and 64 is returned.
        cdce_put_trailer(slot->xfer_buffer + length, slot->xfer_buffer, length);
        length += CDCE_TRAILER;
    }
    return unsigned(length);
}

void cdce_uno_rx_loop(usbnet* un, usbnet_slot* slot, uint32_t length)
{
    ifnet* ifp = usbnet_ifp(un);
    if (un->driver_flags & CDCE_CRC32) {
        // Tested before the subtraction because length is unsigned: 3 - 4 would wrap to
        // 4294967295. Exactly 4 bytes would be a trailer without a frame.
        if (length <= CDCE_TRAILER) {
            if_statinc(ifp, if_ierrors);
            return;
        }
        length -= CDCE_TRAILER; // the trailer is not checked
    }
    // Applies to what is left after the trailer: with CDCE_CRC32 a transfer of 18 bytes leaves 14,
    // a bare Ethernet header, and still passes.
    if (length < ETHER_HDR_LEN) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    usbnet_enqueue(un, slot->xfer_buffer, length, 0, 0, 0);
}

constexpr usbnet_ops cdce_ops = {
    .uno_tx_prepare = cdce_uno_tx_prepare,
    .uno_rx_loop = cdce_uno_rx_loop,
};

int cdce_match(device_t, cfdata*, void* aux)
{
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    // The table is consulted first, so a listed device that also has the CDC Ethernet class
    // reports the product match rather than the generic one.
    if (usb_lookup(cdce_devs, uint16_t(uiaa->uiaa_vendor), uint16_t(uiaa->uiaa_product)) != nullptr)
        return UMATCH_VENDOR_PRODUCT;
    if (uiaa->uiaa_class == UICLASS_CDC && uiaa->uiaa_subclass == UISUBCLASS_ETHERNET)
        return UMATCH_IFACECLASS_GENERIC;
    return UMATCH_NONE;
}

// The data interface named by the union descriptor, taken from the interfaces left to attach.
usbd_interface* cdce_data_iface(device_t self, usb_interface_attach_args* uiaa)
{
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(uiaa->uiaa_iface);
    const usb_descriptor* desc =
        usb_find_desc_if(uiaa->uiaa_device, UDESC_CS_INTERFACE, UDESCSUB_CDC_UNION, id);
    // bSlaveInterface0 is the fifth byte, so a shorter descriptor is refused before the cast below
    // reads it.
    if (desc == nullptr || desc->bLength < sizeof(cdce_union_descriptor)) {
        aprint_error_dev(self, "no union descriptor\n");
        return nullptr;
    }
    uint8_t number = reinterpret_cast<const cdce_union_descriptor*>(desc)->bSlaveInterface0;
    for (int i = 0; i < uiaa->uiaa_nifaces; i++) {
        usbd_interface* iface = uiaa->uiaa_ifaces[i];
        // Entries are null once an interface has been taken, hence the test before the descriptor
        // is fetched.
        if (iface != nullptr && usbd_get_interface_descriptor(iface)->bInterfaceNumber == number) {
            // Clearing the entry claims the interface for this device, so that it is not offered
            // to another driver as well.
            uiaa->uiaa_ifaces[i] = nullptr;
            return iface;
        }
    }
    aprint_error_dev(self, "no data interface\n");
    return nullptr;
}

// Picks the first alternate setting of the data interface that has a bulk endpoint each way.
bool cdce_find_endpoints(device_t self, usbnet* un)
{
    // Needed here only for the interface number; the loop fetches the descriptor again after each
    // switch, as the endpoint count belongs to the alternate setting.
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(un->iface);
    int alts = usbd_get_no_alts(usbd_get_config_descriptor(un->udev), id->bInterfaceNumber);
    for (int alt = 0; alt < alts; alt++) {
        // A setting is selected before its endpoints are read. CDC Ethernet data interfaces
        // commonly have a setting 0 without endpoints, so the search often goes on to setting 1.
        if (usbd_set_interface(un->iface, alt) != USBD_NORMAL_COMPLETION) {
            aprint_error_dev(self, "setting alternate interface failed\n");
            return false;
        }
        // Forget the previous setting's endpoints, or a bulk in from one setting could be paired
        // with a bulk out from another.
        un->endpoints[USBNET_ENDPT_RX] = un->endpoints[USBNET_ENDPT_TX] = 0;
        id = usbd_get_interface_descriptor(un->iface);
        for (uint8_t i = 0; i < id->bNumEndpoints; i++) {
            const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(un->iface, i);
            if (ed == nullptr) {
                aprint_error_dev(self, "could not read endpoint descriptor\n");
                return false;
            }
            uint8_t type = UE_GET_XFERTYPE(ed->bmAttributes);
            if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN) {
                // An interrupt endpoint towards the host is passed over silently; other unexpected
                // types are reported but do not end the search.
                if (type == UE_BULK)
                    un->endpoints[USBNET_ENDPT_RX] = ed->bEndpointAddress;
                else if (type != UE_INTERRUPT)
                    aprint_error_dev(self, "unexpected endpoint\n");
            } else if (type == UE_BULK) {
                un->endpoints[USBNET_ENDPT_TX] = ed->bEndpointAddress;
            } else {
                aprint_error_dev(self, "unexpected endpoint\n");
            }
        }
        // Returning from inside the loop leaves the interface in the setting just examined, the
        // one these addresses belong to.
        if (un->endpoints[USBNET_ENDPT_RX] != 0 && un->endpoints[USBNET_ENDPT_TX] != 0)
            return true;
    }
    // The message reflects the last setting tried; when both directions are missing, only the bulk
    // in is reported.
    if (un->endpoints[USBNET_ENDPT_RX] == 0)
        aprint_error_dev(self, "could not find data bulk in\n");
    else
        aprint_error_dev(self, "could not find data bulk out\n");
    return false;
}

// Fills un->mac_address from the string the descriptor points to. False means that the descriptor,
// the string or its conversion failed, and cdce_attach then makes up an address.
bool cdce_read_address(usbnet* un, const usb_interface_descriptor* control)
{
    const usb_descriptor* desc = usb_find_desc_if(un->udev, UDESC_CS_INTERFACE, UDESCSUB_CDC_ENF, control);
    if (desc == nullptr || desc->bLength < sizeof(cdce_enf_descriptor_head))
        return false;
    char text[USB_MAX_ENCODED_STRING_LEN];
    if (usbd_get_string(un->udev, reinterpret_cast<const cdce_enf_descriptor_head*>(desc)->iMACAddress,
                        text) != USBD_NORMAL_COMPLETION)
        return false;
    return ether_aton_r(un->mac_address, ETHER_ADDR_LEN, text) == 0;
}

void cdce_attach(device_t, device_t self, void* aux)
{
    auto* un = device_private<usbnet>(self);
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);

    usbd_attach_banner(self, uiaa->uiaa_device);

    // The driver keeps no state beyond the usbnet, so the softc is the usbnet itself.
    un->softc = un;
    un->dev = self;
    un->udev = uiaa->uiaa_device;
    un->ops = &cdce_ops;
    un->rx_buffer_size = un->tx_buffer_size = CDCE_BUFSZ;
    un->rx_slot_count = un->tx_slot_count = 1;
    // Most frames are shorter than the 1542-byte buffer, so a receive transfer that ends early is
    // normal and not an error.
    un->rx_xfer_flags = XFER_SHORT_OK;
    // The end of the transfer marks the end of the frame. One that fills its last USB packet
    // exactly, such as 512 bytes, needs a zero-length packet after it to be seen as complete.
    un->tx_xfer_flags = XFER_FORCE_SHORT;
    const cdce_type* type = usb_lookup(cdce_devs, uint16_t(uiaa->uiaa_vendor), uint16_t(uiaa->uiaa_product));
    un->driver_flags = type != nullptr ? type->flags : 0;

    un->iface = (un->driver_flags & CDCE_NO_UNION) ? uiaa->uiaa_iface : cdce_data_iface(self, uiaa);
    // Both helpers have already printed the reason. Leaving here means that no network interface
    // is created.
    if (un->iface == nullptr || !cdce_find_endpoints(self, un))
        return;

    // The descriptor with the address belongs to the matched control interface, so uiaa_iface is
    // passed and not un->iface, which may be the data interface.
    if (!cdce_read_address(un, usbd_get_interface_descriptor(uiaa->uiaa_iface))) {
        aprint_normal_dev(self, "faking address\n");
        // With ticks 0x00012345 and unit 0 the address becomes 2a:45:23:01:00:00, the low byte of
        // the ticks first. The unit number keeps adapters attached within the same tick apart.
        uint32_t ticks = uint32_t(getticks());
        un->mac_address[0] = CDCE_FAKE_FIRST;
        for (int i = 0; i < CDCE_FAKE_TICK_BYTES; i++)
            un->mac_address[1 + i] = uint8_t(ticks >> (8 * i));
        un->mac_address[CDCE_FAKE_UNIT] = uint8_t(device_unit(self));
    }

    usbnet_attach(un);
    usbnet_attach_ifp(un, IFF_SIMPLEX | IFF_BROADCAST | IFF_MULTICAST, 0, nullptr);
}

} // namespace

// private_size has to agree with the type cdce_attach asks device_private for, here the bare
// usbnet.
cfattach cdce_ca = {
    .name = "cdce",
    .private_size = sizeof(usbnet),
    .match = cdce_match,
    .attach = cdce_attach,
    .detach = usbnet_detach,
    .activate = usbnet_activate,
};

MODULE(MODULE_CLASS_DRIVER, if_cdce, "usbnet");

static int if_cdce_modcmd(module_cmd command, void*)
{
    // Loading and unloading need no work of their own here; other commands are refused.
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}
