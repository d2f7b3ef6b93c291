// Generic access to a USB device: the requests of its nodes. Node 0 is the default control endpoint; nodes
// 1-15 carry the data of the endpoint of that number. Minor = unit × 16 + endpoint.
#pragma once

#include "abi/ioctl.h"
#include "abi/usb.h"

// Also the factor in the minor number, so it can't change without renumbering the nodes: endpoint
// 3 of unit 2 has minor 2 × 16 + 3 = 35.
inline constexpr int UGEN_ENDPOINTS = 16;
inline constexpr int UGEN_CURRENT = -1; // the current configuration, or the current alternate setting

// Serves three requests, which all copy it both ways: the caller names a configuration and an
// interface, and the answer comes back in the same record.
struct ugen_alt_interface {
    int uai_config_index;
    int uai_interface_index;
    int uai_alt_no;
};
static_assert(sizeof(ugen_alt_interface) == 12);

struct ugen_config_desc {
    int ucd_config_index;
    // Nine bytes is the length of a USB configuration descriptor without the interface descriptors
    // that follow it. They are kept as raw bytes, so multi-byte values inside are little-endian
    // whatever the host.
    uint8_t ucd_desc[9];
    uint8_t ucd_pad[3];
};
static_assert(sizeof(ugen_config_desc) == 16);

struct ugen_interface_desc {
    int uid_config_index;
    int uid_interface_index;
    int uid_alt_index;
    uint8_t uid_desc[9];
    // Names the bytes that alignment would add anyway: 12 + 9 + 3 = 24.
    uint8_t uid_pad[3];
};
static_assert(sizeof(ugen_interface_desc) == 24);

struct ugen_endpoint_desc {
    int ued_config_index;
    int ued_interface_index;
    int ued_alt_index;
    int ued_endpoint_index;
    uint8_t ued_desc[7];
    uint8_t ued_pad;
};
static_assert(sizeof(ugen_endpoint_desc) == 24);

// Here the descriptors are not part of the record. The caller supplies a buffer and its size,
// since a configuration with all its interfaces and endpoints has no fixed length.
struct ugen_full_desc {
    int ufd_config_index;
    uint32_t ufd_size;
    void* ufd_data;
};
// Checked only where pointers have four bytes. With eight-byte pointers the record takes 4 + 4 + 8
// = 16 bytes and the assertion holds without testing the size.
static_assert(sizeof(void*) != 4 || sizeof(ugen_full_desc) == 12);

struct ugen_string_desc {
    int usd_string_index;
    int usd_language_id;
    // A USB descriptor gives its own length in one byte, so 255 bytes is the longest possible and
    // any string descriptor fits.
    uint8_t usd_desc[256];
};
static_assert(sizeof(ugen_string_desc) == 264);

// The same layout as the bus's request, whose address is not used here.
using ugen_ctl_request = usb_ctl_request;

struct ugen_bulk_ra_wb_opt {
    uint32_t ra_wb_buffer_size;
    uint32_t ra_wb_request_size;
};
static_assert(sizeof(ugen_bulk_ra_wb_opt) == 8);

inline constexpr uint32_t UGEN_BULK_RA_WB_BUFMAX = 1 << 20;

// Reading and setting the configuration share number 100; the direction bits make them 0x40045564
// and 0x80045564.
inline constexpr auto UGENIOC_GET_CONFIG = ioctl_out<int>('U', 100);
inline constexpr auto UGENIOC_SET_CONFIG = ioctl_in<int>('U', 100);
inline constexpr auto UGENIOC_GET_ALTSETTING = ioctl_inout<ugen_alt_interface>('U', 102);
inline constexpr auto UGENIOC_SET_ALTSETTING = ioctl_inout<ugen_alt_interface>('U', 103);
inline constexpr auto UGENIOC_GET_ALT_COUNT = ioctl_inout<ugen_alt_interface>('U', 104);
// The length is the 18 bytes of a USB device descriptor, written as a number because no record
// type is declared for it here.
inline constexpr auto UGENIOC_GET_DEVICE_DESC = ioctl_encode(IOC_OUT, 'U', 105, 18);
inline constexpr auto UGENIOC_GET_CONFIG_DESC = ioctl_inout<ugen_config_desc>('U', 106);
inline constexpr auto UGENIOC_GET_INTERFACE_DESC = ioctl_inout<ugen_interface_desc>('U', 107);
inline constexpr auto UGENIOC_GET_ENDPOINT_DESC = ioctl_inout<ugen_endpoint_desc>('U', 108);
// The length is written out rather than taken from ugen_full_desc, whose size follows the pointer
// width. The request word thus stays 0xc00c556d on every build.
inline constexpr auto UGENIOC_GET_FULL_DESC = ioctl_encode(IOC_INOUT, 'U', 109, 12);
inline constexpr auto UGENIOC_GET_STRING_DESC = ioctl_inout<ugen_string_desc>('U', 110);
inline constexpr auto UGENIOC_DO_REQUEST = ioctl_encode(IOC_INOUT, 'U', 111, 24);
inline constexpr auto UGENIOC_GET_DEVICEINFO = ioctl_out<usb_device_report>('U', 112);
// Has the number of UGENIOC_GET_DEVICEINFO but a shorter record, 0x174 = 372 bytes against 0x4f4 =
// 1268. A change to the size of either type changes its request word, and the assertion below then
// fails.
inline constexpr auto UGENIOC_GET_DEVICEINFO_OLD = ioctl_out<usb_device_report_old>('U', 112);
inline constexpr auto UGENIOC_SET_SHORT_XFER = ioctl_in<int>('U', 113);
inline constexpr auto UGENIOC_SET_TIMEOUT = ioctl_in<int>('U', 114);
// Read-ahead and write-behind are switched by an int here, while their buffer and request sizes
// are set separately through the two _OPT requests.
inline constexpr auto UGENIOC_SET_BULK_RA = ioctl_in<int>('U', 115);
inline constexpr auto UGENIOC_SET_BULK_WB = ioctl_in<int>('U', 116);
inline constexpr auto UGENIOC_SET_BULK_RA_OPT = ioctl_in<ugen_bulk_ra_wb_opt>('U', 117);
inline constexpr auto UGENIOC_SET_BULK_WB_OPT = ioctl_in<ugen_bulk_ra_wb_opt>('U', 118);
static_assert(UGENIOC_GET_CONFIG == 0x40045564 && UGENIOC_SET_CONFIG == 0x80045564);
static_assert(UGENIOC_GET_ALTSETTING == 0xc00c5566 && UGENIOC_SET_ALTSETTING == 0xc00c5567);
static_assert(UGENIOC_GET_ALT_COUNT == 0xc00c5568 && UGENIOC_GET_DEVICE_DESC == 0x40125569);
static_assert(UGENIOC_GET_CONFIG_DESC == 0xc010556a && UGENIOC_GET_INTERFACE_DESC == 0xc018556b);
static_assert(UGENIOC_GET_ENDPOINT_DESC == 0xc018556c && UGENIOC_GET_FULL_DESC == 0xc00c556d);
static_assert(UGENIOC_GET_STRING_DESC == 0xc108556e && UGENIOC_DO_REQUEST == 0xc018556f);
static_assert(UGENIOC_GET_DEVICEINFO == 0x44f45570 && UGENIOC_GET_DEVICEINFO_OLD == 0x41745570);
static_assert(UGENIOC_SET_SHORT_XFER == 0x80045571 && UGENIOC_SET_TIMEOUT == 0x80045572);
static_assert(UGENIOC_SET_BULK_RA == 0x80045573 && UGENIOC_SET_BULK_WB == 0x80045574);
static_assert(UGENIOC_SET_BULK_RA_OPT == 0x80085575 && UGENIOC_SET_BULK_WB_OPT == 0x80085576);
