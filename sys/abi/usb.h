// The USB control device: the requests of its bus nodes and the events that its control node gives.
//
// Minor USB_CONTROL_MINOR is the control node; minor N is bus N. Multi-byte fields of a setup packet are
// little-endian byte pairs, as on the wire.
#pragma once

#include "abi/ioctl.h"
#include "abi/types.h"

inline constexpr int USB_CONTROL_MINOR = 255;
inline constexpr int USB_MAX_DEVICES = 128; // addresses 0-127 on one bus
inline constexpr int USB_MAX_ADDRESS = USB_MAX_DEVICES - 1;
inline constexpr size_t USB_MAX_ENCODED_STRING_LEN = 384; // UTF-8, with its NUL
inline constexpr size_t USB_MAX_DEVNAMES = 4;
inline constexpr size_t USB_MAX_DEVNAMELEN = 16;
inline constexpr size_t USB_MAX_PORTS_REPORTED = 16;
inline constexpr int USB_MAX_REQUEST_LENGTH = 32768; // the largest wLength a program may ask for

// A little-endian 16-bit field of a record that need not be aligned.
struct usb_word {
    uint8_t bytes[2];

    usb_word() = default;
    constexpr usb_word(uint16_t value) : bytes{uint8_t(value), uint8_t(value >> 8)} {}
    constexpr operator uint16_t() const { return uint16_t(bytes[0] | bytes[1] << 8); }
};
static_assert(sizeof(usb_word) == 2);

// A control request's setup packet.
struct usb_device_request {
    uint8_t bmRequestType;
    uint8_t bRequest;
    usb_word wValue;
    usb_word wIndex;
    usb_word wLength;
};
static_assert(sizeof(usb_device_request) == 8);

// The transfer flag a program may pass with a control request.
inline constexpr int USBD_SHORT_XFER_OK = 0x04;

struct usb_ctl_request {
    int ucr_addr;
    usb_device_request ucr_request;
    void* ucr_data;
    int ucr_flags;
    int ucr_actlen; // out
};
static_assert(sizeof(void*) != 4 || sizeof(usb_ctl_request) == 24);

// Device speeds.
inline constexpr uint8_t USB_SPEED_LOW = 1;
inline constexpr uint8_t USB_SPEED_FULL = 2;
inline constexpr uint8_t USB_SPEED_HIGH = 3;
inline constexpr uint8_t USB_SPEED_SUPER = 4;
inline constexpr uint8_t USB_SPEED_SUPER_PLUS = 5;

// What a device report says of a hub port that has no device of its own.
inline constexpr uint8_t USB_PORT_ENABLED = 255;
inline constexpr uint8_t USB_PORT_SUSPENDED = 254;
inline constexpr uint8_t USB_PORT_POWERED = 253;
inline constexpr uint8_t USB_PORT_DISABLED = 252;

struct usb_device_report {
    uint8_t udi_bus;
    uint8_t udi_addr;
    uint8_t udi_pad0[2];
    int udi_cookie;
    char udi_product[USB_MAX_ENCODED_STRING_LEN];
    char udi_vendor[USB_MAX_ENCODED_STRING_LEN];
    char udi_release[8];
    char udi_serial[USB_MAX_ENCODED_STRING_LEN];
    uint16_t udi_productNo;
    uint16_t udi_vendorNo;
    uint16_t udi_releaseNo;
    uint8_t udi_class;
    uint8_t udi_subclass;
    uint8_t udi_protocol;
    uint8_t udi_config;
    uint8_t udi_speed;
    uint8_t udi_pad1;
    int udi_power; // mA; 0 when self-powered
    int udi_nports;
    char udi_devnames[USB_MAX_DEVNAMES][USB_MAX_DEVNAMELEN];
    uint8_t udi_ports[USB_MAX_PORTS_REPORTED];
};
static_assert(sizeof(usb_device_report) == 1268);
static_assert(offsetof(usb_device_report, udi_serial) == 784);
static_assert(offsetof(usb_device_report, udi_productNo) == 1168);
static_assert(offsetof(usb_device_report, udi_power) == 1180);
static_assert(offsetof(usb_device_report, udi_ports) == 1252);

// Completed requests of a bus, by transfer type.
struct usb_ctl_report {
    uint32_t uds_requests[4]; // control, isochronous, bulk, interrupt
};
static_assert(sizeof(usb_ctl_report) == 16);

inline constexpr auto USB_DO_REQUEST = ioctl_inout<usb_ctl_request>('U', 1);
inline constexpr auto USB_GET_DEVICE_REPORT = ioctl_inout<usb_device_report>('U', 4);
inline constexpr auto USB_GET_STATS = ioctl_out<usb_ctl_report>('U', 5);
static_assert(sizeof(void*) != 4 || USB_DO_REQUEST == 0xc0185501);
static_assert(USB_GET_DEVICE_REPORT == 0xc4f45504);
static_assert(USB_GET_STATS == 0x40105505);

// Events, read one to a read() of exactly sizeof(usb_event_record) from the control node.

enum usb_event_type : int {
    USB_EVENT_CTRLR_ATTACH = 1,
    USB_EVENT_CTRLR_DETACH = 2,
    USB_EVENT_DEVICE_ATTACH = 3,
    USB_EVENT_DEVICE_DETACH = 4,
    USB_EVENT_DRIVER_ATTACH = 5,
    USB_EVENT_DRIVER_DETACH = 6,
};

struct usb_event_ctrlr {
    int ue_bus;
};
static_assert(sizeof(usb_event_ctrlr) == 4);

struct usb_event_driver {
    int ue_cookie;
    char ue_devname[USB_MAX_DEVNAMELEN];
};
static_assert(sizeof(usb_event_driver) == 20);

struct alignas(8) usb_event_record {
    int ue_type;
    uint8_t ue_pad0[4];
    int64_t ue_time_sec;
    int32_t ue_time_nsec;
    uint8_t ue_pad1[4];
    union {
        usb_event_ctrlr ue_ctrlr;
        usb_device_report ue_device;
        usb_event_driver ue_driver;
    } u;
};
static_assert(sizeof(usb_event_record) == 1296);
static_assert(offsetof(usb_event_record, u) == 24);

// The records of the earlier release, given by the compatibility layer.

inline constexpr size_t USB_OLD_STRING_LEN = 128;

struct usb_device_report_old {
    uint8_t udi_bus;
    uint8_t udi_addr;
    uint8_t udi_pad0[2];
    int udi_cookie;
    char udi_product[USB_OLD_STRING_LEN];
    char udi_vendor[USB_OLD_STRING_LEN];
    char udi_release[8];
    uint16_t udi_productNo;
    uint16_t udi_vendorNo;
    uint16_t udi_releaseNo;
    uint8_t udi_class;
    uint8_t udi_subclass;
    uint8_t udi_protocol;
    uint8_t udi_config;
    uint8_t udi_speed;
    uint8_t udi_pad1;
    int udi_power;
    int udi_nports;
    char udi_devnames[USB_MAX_DEVNAMES][USB_MAX_DEVNAMELEN];
    uint8_t udi_ports[USB_MAX_PORTS_REPORTED];
};
static_assert(sizeof(usb_device_report_old) == 372);
static_assert(offsetof(usb_device_report_old, udi_productNo) == 272);
static_assert(offsetof(usb_device_report_old, udi_power) == 284);
static_assert(offsetof(usb_device_report_old, udi_devnames) == 292);

struct alignas(8) usb_event_record_old {
    int ue_type;
    uint8_t ue_pad0[4];
    int64_t ue_time_sec;
    int32_t ue_time_nsec;
    uint8_t ue_pad1[4];
    union {
        usb_event_ctrlr ue_ctrlr;
        usb_device_report_old ue_device;
        usb_event_driver ue_driver;
    } u;
};
static_assert(sizeof(usb_event_record_old) == 400);

inline constexpr auto USB_GET_DEVICE_REPORT_OLD = ioctl_inout<usb_device_report_old>('U', 4);
static_assert(USB_GET_DEVICE_REPORT_OLD == 0xc1745504);

// Through a CDC ACM port: whether call management runs over the data interface. Setting it changes nothing.
inline constexpr auto USB_GET_CM_OVER_DATA = ioctl_out<int>('U', 130);
inline constexpr auto USB_SET_CM_OVER_DATA = ioctl_in<int>('U', 131);
static_assert(USB_GET_CM_OVER_DATA == 0x40045582 && USB_SET_CM_OVER_DATA == 0x80045583);
