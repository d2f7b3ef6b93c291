// Requests to medium changers. Reading the device gives a word of CHANGER_EVENT_* bits, and clears it.
#pragma once

#include "abi/ioctl.h"
#include "abi/types.h"

// The last enumerator is the number of types, 4, and sizes changer_parameters::count. A new type
// must go before it, and would make that record 24 bytes and so change CHIOC_GET_PARAMETERS.
enum : int32_t { CHANGER_PICKER, CHANGER_SLOT, CHANGER_PORTAL, CHANGER_DRIVE, CHANGER_ELEMENT_TYPES };

inline constexpr uint32_t CHANGER_EVENT_STATUS_CHANGED = 0x1;

struct changer_element {
    int32_t type, unit;
};
static_assert(sizeof(changer_element) == 8);

struct changer_parameters {
    int32_t current_picker;
    int32_t count[CHANGER_ELEMENT_TYPES];
};
static_assert(sizeof(changer_parameters) == 20);

inline constexpr int32_t CHANGER_INVERT = 0x1, CHANGER_INVERT_SECOND = 0x2;

struct changer_move {
    changer_element from, to;
    int32_t flags;
};
static_assert(sizeof(changer_move) == 20);

// The medium of `from` goes to `first`, and what was there to `second`.
struct changer_exchange {
    changer_element from, first, second;
    int32_t flags;
};

struct changer_position {
    changer_element element;
    int32_t flags;
};
static_assert(sizeof(changer_position) == 12);

// The 33 characters leave one byte of padding before serial, which falls at offset 34.
struct changer_volume_tag {
    char name[33];
    uint16_t serial;
};
static_assert(sizeof(changer_volume_tag) == 36);

inline constexpr int32_t ELEMENT_FULL = 0x1;
inline constexpr int32_t ELEMENT_PUT_BY_OPERATOR = 0x2;
inline constexpr int32_t ELEMENT_EXCEPTION = 0x4;
inline constexpr int32_t ELEMENT_ACCESSIBLE = 0x8;
inline constexpr int32_t ELEMENT_CAN_EXPORT = 0x10;
inline constexpr int32_t ELEMENT_CAN_IMPORT = 0x20;
// Covers the six flags above, 0x1 to 0x20; those below lie outside it. Status 0x109 masked with it
// leaves 0x9, full and accessible.
inline constexpr int32_t ELEMENT_DEVICE_BITS = 0x3f;
inline constexpr int32_t ELEMENT_INVERTED = 0x40;
inline constexpr int32_t ELEMENT_NOT_ON_BUS = 0x80;
inline constexpr int32_t ELEMENT_SENSE_VALID = 0x100; // set in every element that is described at all
inline constexpr int32_t ELEMENT_NAME_VALID = 0x200;
inline constexpr int32_t ELEMENT_SOURCE_VALID = 0x400;
inline constexpr int32_t ELEMENT_PRIMARY_TAG_VALID = 0x800;
inline constexpr int32_t ELEMENT_ALTERNATE_TAG_VALID = 0x1000;
inline constexpr int32_t ELEMENT_TARGET_VALID = 0x2000;
inline constexpr int32_t ELEMENT_LUN_VALID = 0x4000;

// Everything is held inline: 4 + 16 + 8 + 72 + 4 + 4 bytes make 108. That is the stride of the
// array at changer_status_request::elements, so a changed size moves every element after the
// first.
struct changer_element_status {
    int32_t flags;
    char device_name[16];
    changer_element source;
    changer_volume_tag primary_tag, alternate_tag;
    uint32_t vendor_length;
    uint8_t sense_code, sense_qualifier;
    uint8_t target, lun;
};
static_assert(sizeof(changer_element_status) == 108);

inline constexpr int32_t CHANGER_WITH_TAGS = 0x1;

// The elements come back through the pointer, not in the record, so an "in" request is enough.
// Pointers count as 4 bytes: 8 + 4 + 4 + 4 + 4 is the 0x18 in CHIOC_GET_STATUS.
struct changer_status_request {
    changer_element first;
    int32_t count;
    int32_t flags;
    changer_element_status* elements;
    void** vendor_data; // a place for each element's, or null
};

struct changer_old_status_request {
    int32_t type;
    // A byte has room for flags up to ELEMENT_NOT_ON_BUS, 0x80; ELEMENT_SENSE_VALID and higher do
    // not fit.
    uint8_t* flags; // a byte for each element of the type
};
static_assert(sizeof(changer_old_status_request) == 8);

// The action is a number in the low four bits, so compare it after masking with
// CHANGER_TAG_ACTION. Flags of 0x11 give 0x11 & 0xf = 1, a replace, and the 0x10 left over picks
// the alternate tag.
enum : int32_t { CHANGER_TAG_SET, CHANGER_TAG_REPLACE, CHANGER_TAG_CLEAR, CHANGER_TAG_ACTION = 0xf };
inline constexpr int32_t CHANGER_TAG_ALTERNATE = 0x10;

struct changer_tag_request {
    changer_element element;
    int32_t flags;
    changer_volume_tag tag;
};

inline constexpr auto CHIOC_MOVE = ioctl_in<changer_move>('c', 1);
inline constexpr auto CHIOC_EXCHANGE = ioctl_in<changer_exchange>('c', 2);
inline constexpr auto CHIOC_POSITION = ioctl_in<changer_position>('c', 3);
inline constexpr auto CHIOC_GET_PICKER = ioctl_out<int32_t>('c', 4);
inline constexpr auto CHIOC_SET_PICKER = ioctl_in<int32_t>('c', 5);
inline constexpr auto CHIOC_GET_PARAMETERS = ioctl_out<changer_parameters>('c', 6);
inline constexpr auto CHIOC_TAKE_INVENTORY = ioctl_void('c', 7);
inline constexpr auto CHIOC_GET_STATUS_OLD = ioctl_in<changer_old_status_request>('c', 8);
inline constexpr auto CHIOC_GET_STATUS = ioctl_in<changer_status_request>('c', 9);
inline constexpr auto CHIOC_SET_TAG = ioctl_in<changer_tag_request>('c', 10);
// A request value holds the direction, the record's size, the group and the number: 0x801c6302 is
// "in", 28 bytes, 'c' and 2. These three records have no size assertion of their own, so a change
// of their size shows up here.
static_assert(CHIOC_EXCHANGE == 0x801c6302 && CHIOC_GET_STATUS == 0x80186309 && CHIOC_SET_TAG == 0x8030630a);
