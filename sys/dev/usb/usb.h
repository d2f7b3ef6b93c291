// What the USB 1.1 and 2.0 standards fix on the wire: descriptors, standard and hub requests, feature
// selectors, port status bits and class codes.
//
// Descriptors are byte strings, read from unaligned buffers: every wider field is a little-endian byte pair.
#pragma once

#include "abi/usb.h"
#include "lib/endian.h"

// Request types: direction, kind and recipient.
inline constexpr uint8_t UT_WRITE = 0x00;
// The top bit gives the direction of the data stage, as seen from the host: set, the device sends.
inline constexpr uint8_t UT_READ = 0x80;
inline constexpr uint8_t UT_STANDARD = 0x00;
inline constexpr uint8_t UT_CLASS = 0x20;
inline constexpr uint8_t UT_VENDOR = 0x40;
inline constexpr uint8_t UT_DEVICE = 0x00;
inline constexpr uint8_t UT_INTERFACE = 0x01;
inline constexpr uint8_t UT_ENDPOINT = 0x02;
inline constexpr uint8_t UT_OTHER = 0x03;

// Each name is the sum of one direction, one kind and one recipient. UT_READ_CLASS_OTHER, for a
// hub's port, is 0x80 | 0x20 | 0x03 = 0xa3.
inline constexpr uint8_t UT_WRITE_DEVICE = UT_WRITE | UT_STANDARD | UT_DEVICE;
inline constexpr uint8_t UT_WRITE_INTERFACE = UT_WRITE | UT_STANDARD | UT_INTERFACE;
inline constexpr uint8_t UT_WRITE_ENDPOINT = UT_WRITE | UT_STANDARD | UT_ENDPOINT;
inline constexpr uint8_t UT_READ_DEVICE = UT_READ | UT_STANDARD | UT_DEVICE;
inline constexpr uint8_t UT_READ_INTERFACE = UT_READ | UT_STANDARD | UT_INTERFACE;
inline constexpr uint8_t UT_READ_ENDPOINT = UT_READ | UT_STANDARD | UT_ENDPOINT;
inline constexpr uint8_t UT_WRITE_CLASS_DEVICE = UT_WRITE | UT_CLASS | UT_DEVICE;
inline constexpr uint8_t UT_WRITE_CLASS_INTERFACE = UT_WRITE | UT_CLASS | UT_INTERFACE;
inline constexpr uint8_t UT_WRITE_CLASS_OTHER = UT_WRITE | UT_CLASS | UT_OTHER;
inline constexpr uint8_t UT_READ_CLASS_DEVICE = UT_READ | UT_CLASS | UT_DEVICE;
inline constexpr uint8_t UT_READ_CLASS_INTERFACE = UT_READ | UT_CLASS | UT_INTERFACE;
inline constexpr uint8_t UT_READ_CLASS_OTHER = UT_READ | UT_CLASS | UT_OTHER;
inline constexpr uint8_t UT_WRITE_VENDOR_DEVICE = UT_WRITE | UT_VENDOR | UT_DEVICE;
inline constexpr uint8_t UT_READ_VENDOR_DEVICE = UT_READ | UT_VENDOR | UT_DEVICE;
inline constexpr uint8_t UT_WRITE_VENDOR_INTERFACE = UT_WRITE | UT_VENDOR | UT_INTERFACE;
inline constexpr uint8_t UT_READ_VENDOR_INTERFACE = UT_READ | UT_VENDOR | UT_INTERFACE;

// Tests the direction bit alone: 0xa3 gives true, 0x23 false. usb_do_request uses it to decide
// whether user data is copied in before the transfer or out after it.
constexpr bool usb_request_reads(const usb_device_request& request)
{
    return request.bmRequestType & UT_READ;
}

// Standard requests.
inline constexpr uint8_t UR_GET_STATUS = 0;
inline constexpr uint8_t UR_CLEAR_FEATURE = 1;
inline constexpr uint8_t UR_SET_FEATURE = 3;
inline constexpr uint8_t UR_SET_ADDRESS = 5;
inline constexpr uint8_t UR_GET_DESCRIPTOR = 6;
inline constexpr uint8_t UR_SET_DESCRIPTOR = 7;
inline constexpr uint8_t UR_GET_CONFIG = 8;
inline constexpr uint8_t UR_SET_CONFIG = 9;
inline constexpr uint8_t UR_GET_INTERFACE = 10;
inline constexpr uint8_t UR_SET_INTERFACE = 11;
inline constexpr uint8_t UR_SYNCH_FRAME = 12;
// Shares its number with UR_SYNCH_FRAME; the kind and recipient in bmRequestType tell the two
// apart.
inline constexpr uint8_t UR_SET_HUB_DEPTH = 12; // hub class, to the device

// HID class requests.
inline constexpr uint8_t UR_GET_REPORT = 1;
// These reuse the numbers of standard requests, UR_SET_REPORT being 9 like UR_SET_CONFIG, so a
// request code means nothing without its request type.
inline constexpr uint8_t UR_GET_IDLE = 2;
inline constexpr uint8_t UR_GET_PROTOCOL = 3;
inline constexpr uint8_t UR_SET_REPORT = 9;
inline constexpr uint8_t UR_SET_IDLE = 10;
inline constexpr uint8_t UR_SET_PROTOCOL = 11;

// Descriptor types.
inline constexpr uint8_t UDESC_DEVICE = 1;
inline constexpr uint8_t UDESC_CONFIG = 2;
inline constexpr uint8_t UDESC_STRING = 3;
inline constexpr uint8_t UDESC_INTERFACE = 4;
inline constexpr uint8_t UDESC_ENDPOINT = 5;
inline constexpr uint8_t UDESC_DEVICE_QUALIFIER = 6;
inline constexpr uint8_t UDESC_OTHER_SPEED_CONFIGURATION = 7;
inline constexpr uint8_t UDESC_BOS = 15;
inline constexpr uint8_t UDESC_HID = 0x21;
inline constexpr uint8_t UDESC_REPORT = 0x22;
inline constexpr uint8_t UDESC_HUB = 0x29;
// Super-speed hubs answer with a different layout, usb_hub_ss_descriptor, under this type.
inline constexpr uint8_t UDESC_SS_HUB = 0x2a;
inline constexpr uint8_t UDESC_ENDPOINT_SS_COMP = 0x30;

// The wValue of GET_DESCRIPTOR.
constexpr uint16_t usb_descriptor_value(uint8_t type, uint8_t index) { return uint16_t(type << 8 | index); }

// Standard feature selectors.
inline constexpr uint16_t UF_ENDPOINT_HALT = 0;
inline constexpr uint16_t UF_DEVICE_REMOTE_WAKEUP = 1;

// Hub features: of the hub itself, then of its ports.
inline constexpr uint16_t UHF_C_HUB_LOCAL_POWER = 0;
// The hub's own selectors start at 0, as do those of its ports. The recipient, device or other,
// decides which set is meant.
inline constexpr uint16_t UHF_C_HUB_OVER_CURRENT = 1;
inline constexpr uint16_t UHF_PORT_CONNECTION = 0;
// Up to UHF_PORT_LOW_SPEED, a selector is also the bit's position in wPortStatus: UHF_PORT_POWER
// is 8, and 1 << 8 is UPS_PORT_POWER, 0x0100.
inline constexpr uint16_t UHF_PORT_ENABLE = 1;
inline constexpr uint16_t UHF_PORT_SUSPEND = 2;
inline constexpr uint16_t UHF_PORT_OVER_CURRENT = 3;
inline constexpr uint16_t UHF_PORT_RESET = 4;
inline constexpr uint16_t UHF_PORT_POWER = 8;
inline constexpr uint16_t UHF_PORT_LOW_SPEED = 9;
// From here to UHF_C_PORT_RESET, a selector is 16 plus the bit's position in wPortChange: 20 - 16
// = 4, and 1 << 4 is UPS_C_PORT_RESET, 0x0010.
inline constexpr uint16_t UHF_C_PORT_CONNECTION = 16;
inline constexpr uint16_t UHF_C_PORT_ENABLE = 17;
inline constexpr uint16_t UHF_C_PORT_SUSPEND = 18;
inline constexpr uint16_t UHF_C_PORT_OVER_CURRENT = 19;
inline constexpr uint16_t UHF_C_PORT_RESET = 20;
inline constexpr uint16_t UHF_PORT_U1_TIMEOUT = 23;
inline constexpr uint16_t UHF_PORT_U2_TIMEOUT = 24;
// The rule of 16 plus the bit ends with the super-speed changes: this is 25, while its change bit
// is 0x0040, bit 6. Selector and bit must be paired by name.
inline constexpr uint16_t UHF_C_PORT_LINK_STATE = 25;
inline constexpr uint16_t UHF_C_PORT_CONFIG_ERROR = 26;
inline constexpr uint16_t UHF_C_BH_PORT_RESET = 29;

// Port status (wPortStatus) and change (wPortChange) bits.
inline constexpr uint16_t UPS_CURRENT_CONNECT_STATUS = 0x0001;
inline constexpr uint16_t UPS_PORT_ENABLED = 0x0002;
inline constexpr uint16_t UPS_SUSPEND = 0x0004;
inline constexpr uint16_t UPS_OVERCURRENT_INDICATOR = 0x0008;
inline constexpr uint16_t UPS_RESET = 0x0010;
inline constexpr uint16_t UPS_PORT_POWER = 0x0100;
inline constexpr uint16_t UPS_LOW_SPEED = 0x0200;
inline constexpr uint16_t UPS_PORT_POWER_SS = 0x0200; // the same bit, on a super-speed hub
inline constexpr uint16_t UPS_HIGH_SPEED = 0x0400;
// Change bits belong to wPortChange. The first five have the same values as their status bits, so
// a test against the wrong word compiles and silently misreads the port.
inline constexpr uint16_t UPS_C_CONNECT_STATUS = 0x0001;
inline constexpr uint16_t UPS_C_PORT_ENABLED = 0x0002;
inline constexpr uint16_t UPS_C_SUSPEND = 0x0004;
inline constexpr uint16_t UPS_C_OVERCURRENT_INDICATOR = 0x0008;
inline constexpr uint16_t UPS_C_PORT_RESET = 0x0010;
inline constexpr uint16_t UPS_C_BH_PORT_RESET = 0x0020;
inline constexpr uint16_t UPS_C_PORT_LINK_STATE = 0x0040;
inline constexpr uint16_t UPS_C_PORT_CONFIG_ERROR = 0x0080;

// Hub status change bits.
inline constexpr uint16_t UHS_LOCAL_POWER = 0x0001;
inline constexpr uint16_t UHS_OVER_CURRENT = 0x0002;

// Class codes.
inline constexpr uint8_t UDCLASS_IN_INTERFACE = 0;
inline constexpr uint8_t UDCLASS_HUB = 9;
inline constexpr uint8_t UDCLASS_VENDOR = 0xff;
inline constexpr uint8_t UDSUBCLASS_HUB = 0;
inline constexpr uint8_t UDPROTO_FSHUB = 0;
// A high-speed hub tells by its protocol whether it has one transaction translator for all ports
// or one for each.
inline constexpr uint8_t UDPROTO_HSHUBSTT = 1;
inline constexpr uint8_t UDPROTO_HSHUBMTT = 2;
inline constexpr uint8_t UICLASS_HID = 3;
inline constexpr uint8_t UICLASS_MASS = 8;
inline constexpr uint8_t UICLASS_HUB = 9;
inline constexpr uint8_t UICLASS_VENDOR = 0xff;

// Binary-coded release numbers (bcdUSB).
inline constexpr uint16_t UD_USB_2_0 = 0x0200;

// The common start, for walking a buffer of mixed descriptors: bLength leads to the next one and
// the type selects the struct. The third byte is a subtype just in class-specific descriptors; in
// a device descriptor it is the low byte of bcdUSB.
struct usb_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bDescriptorSubtype;
};

struct usb_device_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    le16 bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    // The packet size of endpoint zero, at byte 7, the last of the eight that a first short read
    // returns.
    uint8_t bMaxPacketSize;
    le16 idVendor;
    le16 idProduct;
    le16 bcdDevice;
    // This and the next two are string indexes, where 0 means that the device has no such string.
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};
// The checks on size catch padding: a le16 that needed alignment would shift the fields away from
// the bytes on the wire.
static_assert(sizeof(usb_device_descriptor) == 18);
inline constexpr size_t USB_DEVICE_DESCRIPTOR_SIZE = sizeof(usb_device_descriptor);
inline constexpr size_t USB_MAX_IPACKET = 8; // what every device answers the first request with

struct usb_config_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    // Covers this descriptor and the interface, endpoint and class descriptors sent after it. A
    // reader fetches the 9 bytes first, then asks again for the whole length.
    le16 wTotalLength;
    uint8_t bNumInterface;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t bMaxPower; // in 2 mA units
};
static_assert(sizeof(usb_config_descriptor) == 9);
inline constexpr size_t USB_CONFIG_DESCRIPTOR_SIZE = sizeof(usb_config_descriptor);
// Reserved by the standard and set to one in each configuration.
inline constexpr uint8_t UC_ATTR_MBO = 0x80;
inline constexpr uint8_t UC_SELF_POWERED = 0x40;
inline constexpr uint8_t UC_REMOTE_WAKEUP = 0x20;
// A bMaxPower of 250 thus stands for 500 mA, the most a port gives here.
inline constexpr unsigned UC_POWER_FACTOR = 2; // mA per unit of bMaxPower

struct usb_interface_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    // Descriptors with the same interface number and different values here are alternatives, one
    // of which is active at a time.
    uint8_t bAlternateSetting;
    // Endpoint zero is not counted, so 0 is a valid value.
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
};
static_assert(sizeof(usb_interface_descriptor) == 9);
inline constexpr size_t USB_INTERFACE_DESCRIPTOR_SIZE = sizeof(usb_interface_descriptor);

struct usb_endpoint_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    // Number and direction together: 0x81 is endpoint 1 towards the host, 0x01 is endpoint 1 away
    // from it.
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    le16 wMaxPacketSize;
    // The unit depends on the speed and the transfer type, so it is not a plain count of
    // milliseconds.
    uint8_t bInterval;
};
static_assert(sizeof(usb_endpoint_descriptor) == 7);
inline constexpr size_t USB_ENDPOINT_DESCRIPTOR_SIZE = sizeof(usb_endpoint_descriptor);

inline constexpr uint8_t UE_DIR_IN = 0x80;
inline constexpr uint8_t UE_DIR_OUT = 0x00;
inline constexpr uint8_t UE_ADDR = 0x0f;
inline constexpr uint8_t UE_XFERTYPE = 0x03;
inline constexpr uint8_t UE_CONTROL = 0x00;
inline constexpr uint8_t UE_ISOCHRONOUS = 0x01;
inline constexpr uint8_t UE_BULK = 0x02;
inline constexpr uint8_t UE_INTERRUPT = 0x03;
// A high-speed wMaxPacketSize of 0x1400 holds a size of 0x400, or 1024 bytes, with the extra
// transactions in the bits above it.
inline constexpr uint16_t UE_SIZE_MASK = 0x07ff; // the packet size, without the high-speed multiplier

// Yields the bit itself, 0x80 or 0, to be compared with UE_DIR_IN or UE_DIR_OUT and not with 1.
constexpr uint8_t UE_GET_DIR(uint8_t address) { return address & UE_DIR_IN; }
constexpr uint8_t UE_GET_ADDR(uint8_t address) { return address & UE_ADDR; }
constexpr uint8_t UE_GET_XFERTYPE(uint8_t attributes) { return attributes & UE_XFERTYPE; }
// Takes the value already converted from its little-endian pair.
constexpr uint16_t UGETW_SIZE(uint16_t max_packet) { return max_packet & UE_SIZE_MASK; }

// The text is UTF-16 without a terminator: its length is (bLength - 2) / 2 units. bLength is one
// byte and the units take two, so 254 is the largest size, with 126 units.
struct usb_string_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    le16 bString[126];
};
static_assert(sizeof(usb_string_descriptor) == 254);
inline constexpr size_t USB_LANGUAGE_TABLE = 0; // the string index of the language table

struct usb_hub_descriptor {
    uint8_t bDescLength;
    uint8_t bDescriptorType;
    uint8_t bNbrPorts;
    // Sits at the odd offset 3, which is why it has to be a byte pair and not a plain 16-bit
    // integer.
    le16 wHubCharacteristics;
    uint8_t bPwrOn2PwrGood; // in 2 ms units
    uint8_t bHubContrCurrent;
    uint8_t DeviceRemovable[32]; // bit n: port n is not removable; room for 255 ports
};
static_assert(sizeof(usb_hub_descriptor) == 39);
// The seven fixed bytes plus two, which is enough for a hub of up to 7 ports. Larger hubs have a
// longer bitmap, so the length must come from bDescLength.
inline constexpr size_t USB_HUB_DESCRIPTOR_SIZE = 9; // with one byte of the bitmap and one of power masks
// A bPwrOn2PwrGood of 50 means waiting 100 ms after power is switched on.
inline constexpr unsigned UHD_PWRON_FACTOR = 2;      // ms per unit of bPwrOn2PwrGood
inline constexpr int USB_HUB_MAX_DEPTH = 5;

// Ports count from 1 and bit 0 is unused. Port 10 is found in byte 10 / 8 = 1, at bit 10 % 8 = 2.
constexpr bool UHD_NOT_REMOV(const usb_hub_descriptor& hub, unsigned port)
{
    return hub.DeviceRemovable[port / 8] >> (port % 8) & 1;
}

struct usb_hub_ss_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bNbrPorts;
    le16 wHubCharacteristics;
    uint8_t bPwrOn2PwrGood;
    uint8_t bHubContrCurrent;
    uint8_t bHubHdrDecLat;
    le16 wHubDelay;
    // A fixed 16-bit map, with bit 0 unused, which leaves room for the 15 ports allowed below.
    le16 DeviceRemovable;
};
static_assert(sizeof(usb_hub_ss_descriptor) == 12);
inline constexpr unsigned USB_SS_HUB_MAX_PORTS = 15;

struct usb_hid_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    le16 bcdHID;
    uint8_t bCountryCode;
    uint8_t bNumDescriptors;
    // Room for one entry, normally the report descriptor's type and length; bNumDescriptors may
    // announce more, which lie beyond this struct. The size is 6 + 3 = 9.
    struct {
        uint8_t bDescriptorType;
        le16 wDescriptorLength;
    } descrs[1];
};
static_assert(sizeof(usb_hid_descriptor) == 9);

struct usb_bos_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    // Spans the capability descriptors that follow as well, so it is read in two steps like a
    // configuration.
    le16 wTotalLength;
    uint8_t bNumDeviceCaps;
};
static_assert(sizeof(usb_bos_descriptor) == 5);

struct usb_status {
    le16 wStatus;
};
// Has this meaning in a device's status; an interface's or endpoint's status uses the same word
// for other things.
inline constexpr uint16_t UDS_SELF_POWERED = 0x0001;

struct usb_hub_status {
    le16 wHubStatus;
    le16 wHubChange;
};
static_assert(sizeof(usb_hub_status) == 4);

struct usb_port_status {
    le16 wPortStatus;
    // A change bit stays set until the host clears it with UR_CLEAR_FEATURE and the matching
    // UHF_C_ selector.
    le16 wPortChange;
};
static_assert(sizeof(usb_port_status) == 4);

// Power a device may draw from a port, in mA.
inline constexpr int USB_MIN_POWER = 100;
// Also what usb_doattach gives the root port as its supply.
inline constexpr int USB_MAX_POWER = 500;

// Frames, and the waits the USB standard sets, in ms.
inline constexpr int USB_FRAMES_PER_SECOND = 1000;
// How long reset is driven on a port; the recovery time below follows it, before the device is
// spoken to.
inline constexpr int USB_PORT_RESET_DELAY = 50;
inline constexpr int USB_PORT_RESET_RECOVERY = 10;
inline constexpr int USB_PORT_POWERUP_DELAY = 300;
// A device needs this time after UR_SET_ADDRESS before it must answer at its new address.
inline constexpr int USB_SET_ADDRESS_SETTLE = 10;
inline constexpr int USB_RESUME_WAIT = 50;
inline constexpr int USB_EXTRA_POWER_UP_TIME = 10;
