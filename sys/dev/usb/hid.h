// Reading HID report descriptors and the fields of received reports.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A field's place in a report: bits per field, number of fields, and the bit
// offset from the start of the report data (the report-id byte not counted).
struct hid_field_loc {
    uint32_t size;
    uint32_t count;
    uint32_t pos;
};

enum hid_item_kind : int {
    hid_input = 0,
    hid_output = 1,
    hid_feature = 2,
    hid_collection = 3,
    hid_endcollection = 4,
    hid_none = 5,
};

// Main-item flag bits.
constexpr uint32_t HIO_CONST = 0x01;
constexpr uint32_t HIO_VARIABLE = 0x02;
constexpr uint32_t HIO_RELATIVE = 0x04;

// Collection types.
constexpr uint32_t HCOLL_PHYSICAL = 0;
constexpr uint32_t HCOLL_APPLICATION = 1;
constexpr uint32_t HCOLL_LOGICAL = 2;

// A usage: page in the high half, id in the low half.
constexpr uint32_t HID_USAGE2(uint32_t page, uint32_t id) { return page << 16 | id; }
constexpr uint32_t HID_GET_USAGE(uint32_t usage) { return usage & 0xffff; }
constexpr uint32_t HID_GET_USAGE_PAGE(uint32_t usage) { return usage >> 16; }

// Usage pages and the usages the drivers look for.
constexpr uint32_t HUP_GENERIC_DESKTOP = 0x0001;
constexpr uint32_t HUP_KEYBOARD = 0x0007;
constexpr uint32_t HUP_LEDS = 0x0008;
constexpr uint32_t HUP_BUTTON = 0x0009;
constexpr uint32_t HUP_CONSUMER = 0x000c;
constexpr uint32_t HUP_DIGITIZERS = 0x000d;
constexpr uint32_t HUG_POINTER = 0x0001;
constexpr uint32_t HUG_MOUSE = 0x0002;
constexpr uint32_t HUG_JOYSTICK = 0x0004;
constexpr uint32_t HUG_GAME_PAD = 0x0005;
constexpr uint32_t HUG_KEYBOARD = 0x0006;
constexpr uint32_t HUG_X = 0x0030;
constexpr uint32_t HUG_Y = 0x0031;
constexpr uint32_t HUG_Z = 0x0032;
constexpr uint32_t HUG_WHEEL = 0x0038;
constexpr uint32_t HUD_TIP_SWITCH = 0x0042;
constexpr uint32_t HUD_IN_RANGE = 0x0032;

struct hid_parse_item {
    // Global state.
    int32_t usage_page; // already shifted into the high half
    int32_t logical_minimum;
    int32_t logical_maximum;
    int32_t physical_minimum;
    int32_t physical_maximum;
    int32_t unit_exponent;
    int32_t unit;
    int32_t report_ID;
    // Local state.
    int32_t usage;
    int32_t usage_minimum;
    int32_t usage_maximum;
    int32_t designator_index;
    int32_t designator_minimum;
    int32_t designator_maximum;
    int32_t string_index;
    int32_t string_minimum;
    int32_t string_maximum;
    int32_t set_delimiter;
    // Main items.
    int32_t collection;
    int collevel;
    hid_item_kind kind;
    uint32_t flags;
    hid_field_loc loc;
    hid_parse_item* next; // the Push stack; callers do not use it
};

struct hid_parse_state;

// The most global states a Push keeps; a deeper Push is reported and skipped.
constexpr int HID_MAX_PUSH = 32;
// The largest Report Count taken: one-bit fields filling the largest report
// a program can ask for (1024 bytes). A larger count is reported and skipped.
constexpr uint32_t HID_MAX_REPORT_COUNT = 8192;

// The longest report hid_report_size() gives: what one control transfer carries, less the report-id byte.
// Longer reports, and fields whose positions wrap, give 0.
constexpr int HID_MAX_REPORT_SIZE = 65534;

hid_parse_state* hid_start_parse(const void* desc, int len, hid_item_kind kind);
void hid_end_parse(hid_parse_state* s);
int hid_get_item(hid_parse_state* s, hid_parse_item* h);
int hid_report_size(const void* desc, int len, hid_item_kind kind, uint32_t id);
int hid_locate(const void* desc, int len, uint32_t usage, uint32_t id, hid_item_kind kind, hid_field_loc* loc,
               uint32_t* flags);
int hid_is_collection(const void* desc, int len, uint32_t id, uint32_t usage);

// The first field at the location. Bits at or past len bytes of the report read
// as 0, so a field that the descriptor places beyond the bytes received yields 0.
uint32_t hid_get_udata(const uint8_t* buf, size_t len, const hid_field_loc* loc);
int32_t hid_get_data(const uint8_t* buf, size_t len, const hid_field_loc* loc);
