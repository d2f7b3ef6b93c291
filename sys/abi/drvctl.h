// The requests of /dev/drvctl, which inspects and changes the device tree.
#pragma once

#include "abi/ioctl.h"
#include "abi/proplib.h"

// Passes fixed-size records, or references to property lists, between programs and the driver,
// with devices named in 16-byte fields. A request number encodes its record's direction and size,
// so resizing a record changes its number. The rescan and list records also point to arrays of the
// caller's, which the encoded size does not cover.
inline constexpr size_t DRVCTL_NAME_SIZE = 16;
inline constexpr unsigned DRVCTL_MAX_LOCATORS = 100;

struct drvctl_rescan {
    char bus[DRVCTL_NAME_SIZE];
    char attribute[DRVCTL_NAME_SIZE]; // empty: all that the bus offers
    unsigned locator_count;
    const int* locators;
};

struct drvctl_detach {
    char name[DRVCTL_NAME_SIZE];
};
static_assert(sizeof(drvctl_detach) == 16);

struct drvctl_list {
    char name[DRVCTL_NAME_SIZE]; // empty: the roots
    // Points to whole 16-byte names, so entry 3 begins 48 bytes in.
    char (*children)[DRVCTL_NAME_SIZE];
    unsigned count; // in: slots; out: children
};

inline constexpr unsigned DRVCTL_SUBTREE = 0x1;

struct drvctl_power {
    char name[DRVCTL_NAME_SIZE];
    unsigned flags;
};

inline constexpr auto DRVCTL_IOC_DETACH = ioctl_in<drvctl_detach>('D', 123);
inline constexpr auto DRVCTL_IOC_RESCAN = ioctl_in<drvctl_rescan>('D', 124);
inline constexpr auto DRVCTL_IOC_COMMAND = ioctl_inout<prop_ioctl_ref>('D', 125);
inline constexpr auto DRVCTL_IOC_RESUME = ioctl_in<drvctl_power>('D', 126);
inline constexpr auto DRVCTL_IOC_LIST = ioctl_inout<drvctl_list>('D', 127);
inline constexpr auto DRVCTL_IOC_GETEVENT = ioctl_out<prop_ioctl_ref>('D', 128);
inline constexpr auto DRVCTL_IOC_SUSPEND = ioctl_in<drvctl_power>('D', 129);
// 0x8028447c is direction in, 0x28 = 16 + 16 + 4 + 4 bytes, 'D' (0x44) and number 124 (0x7c).
static_assert(DRVCTL_IOC_RESCAN == 0x8028447c && DRVCTL_IOC_LIST == 0xc018447f &&
              DRVCTL_IOC_RESUME == 0x8014447e);
