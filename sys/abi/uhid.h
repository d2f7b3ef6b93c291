// Generic HID access: one node for each report id of a HID device, /dev/uhidN with minor N. Reads give
// the input reports without their id byte; a write is one output report.
#pragma once

#include "abi/ioctl.h"

inline constexpr int UHID_REPORT_DATA = 1024;

inline constexpr int UHID_INPUT_REPORT = 1, UHID_OUTPUT_REPORT = 2, UHID_FEATURE_REPORT = 3;

struct uhid_report_desc_arg {
    int ugd_size;
    uint8_t ugd_data[UHID_REPORT_DATA];
};
static_assert(sizeof(uhid_report_desc_arg) == 1028);

struct uhid_report_arg {
    int ugd_report_type;
    uint8_t ugd_data[UHID_REPORT_DATA];
};
static_assert(sizeof(uhid_report_arg) == 1028);

inline constexpr auto UHID_GET_REPORT_DESC = ioctl_out<uhid_report_desc_arg>('U', 21);
inline constexpr auto UHID_SET_IMMED = ioctl_in<int>('U', 22);
inline constexpr auto UHID_GET_REPORT = ioctl_inout<uhid_report_arg>('U', 23);
inline constexpr auto UHID_SET_REPORT = ioctl_in<uhid_report_arg>('U', 24);
inline constexpr auto UHID_GET_REPORT_ID = ioctl_out<int>('U', 25);
inline constexpr auto UHID_GET_RAW = ioctl_out<int>('h', 1);
inline constexpr auto UHID_SET_RAW = ioctl_in<int>('h', 2);

static_assert(UHID_GET_REPORT_DESC == 0x44045515 && UHID_SET_IMMED == 0x80045516);
static_assert(UHID_GET_REPORT == 0xc4045517 && UHID_SET_REPORT == 0x84045518);
static_assert(UHID_GET_REPORT_ID == 0x40045519 && UHID_GET_RAW == 0x40046801 && UHID_SET_RAW == 0x80046802);
