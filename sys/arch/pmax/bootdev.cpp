// Recognising the device that the firmware booted from.
#include "arch/mips/cpu.h"
#include "arch/pmax/boot.h"
#include "arch/pmax/platform.h"
#include "kern/device/root.h"
#include "kern/init/init.h"
#include "kern/log/printf.h"
#include "lib/string.h"

// Turns the firmware's boot path into a protocol, slot, unit and partition, and then compares
// these with the devices that autoconfiguration registers. makebootdev() has to run first, since
// device_register() ignores devices while the protocol is unknown. A network boot looks for the
// interface itself. A disk boot first remembers the controller and then looks for a disk below it.
// The result is left in booted_device, which cpu_rootconf() prints before it goes on to
// rootconf().
device_t booted_device;
int booted_partition;

static enum { PROTOCOL_UNKNOWN, PROTOCOL_SCSI, PROTOCOL_BOOTP, PROTOCOL_MOP } booted_protocol;
static int booted_slot; // with the older firmware, the controller
static int booted_unit;
static device* booted_controller;
static device* boot_slot_ioasic;

// Moves the path on only when the text matches, so makebootdev() can try one form after another
// from the same place.
static bool skip(const char** path, const char* text)
{
    const size_t length = strlen(text);
    const bool there = strncmp(*path, text, length) == 0;
    *path += there ? length : 0;
    return there;
}

// Takes one digit at most. Without one, *value keeps what it had: "rz(,3,)" leaves the controller
// and the partition at 0 and sets the unit to 3.
static bool take_digit(const char** path, int* value)
{
    const bool there = isdigit(**path);
    if (there)
        *value = *(*path)++ - '0';
    return there;
}

// The older firmware writes "rz(controller,unit,partition)" with any number left out, "tftp()" or "mop()";
// the newer "slot/rzunit/...", "slot/tftp..." or "slot/mop...".
void makebootdev(const char* path)
{
    if (skip(&path, "rz(")) {
        take_digit(&path, &booted_slot);
        skip(&path, ",");
        take_digit(&path, &booted_unit);
        skip(&path, ",");
        take_digit(&path, &booted_partition);
        booted_protocol = PROTOCOL_SCSI;
    } else if (skip(&path, "tftp(")) {
        booted_protocol = PROTOCOL_BOOTP;
    } else if (skip(&path, "mop(")) {
        // "3/rz4/..." gives slot 3, unit 4 and the SCSI protocol. A path that fits no form leaves
        // the protocol unknown, and device_register() then does nothing.
        booted_protocol = PROTOCOL_MOP;
    } else if (take_digit(&path, &booted_slot) && skip(&path, "/")) {
        if (skip(&path, "rz"))
            booted_protocol = take_digit(&path, &booted_unit) ? PROTOCOL_SCSI : PROTOCOL_UNKNOWN;
        else if (skip(&path, "tftp"))
            booted_protocol = PROTOCOL_BOOTP;
        else if (skip(&path, "mop"))
            booted_protocol = PROTOCOL_MOP;
    }
}

static bool in_boot_slot(device* dev)
{
    constexpr unsigned SLOT_LOCATOR = 0;
    // boot_slot_ioasic is null until one is found, so a device without a parent must not be
    // compared with it.
    device* parent = device_parent(dev);
    if (parent && parent == boot_slot_ioasic)
        return true;
    return device_is_a(parent, "tc") && device_locator(dev, SLOT_LOCATOR) == booted_slot;
}

static bool is_boot_disk(device* dev)
{
    constexpr unsigned TARGET_LOCATOR = 0;
    if (!device_is_a(dev, "sd") && !device_is_a(dev, "st") && !device_is_a(dev, "cd"))
        return false;
    // The controller is two levels above the disk, with the bus between them. While no controller
    // has been noted, no disk can match.
    return booted_controller && device_parent(device_parent(dev)) == booted_controller &&
           device_locator(dev, TARGET_LOCATOR) == booted_unit;
}

static bool is_boot_interface(device* dev)
{
    if (systype == DS_PMAX || systype == DS_MIPSMATE)
        return device_is_a(dev, "le");
    return device_class(dev) == devclass::network && in_boot_slot(dev);
}

// Depends on a parent being registered before its children, because the IOASIC and the controller
// are noted here for the devices below them. The first match is final.
void device_register(device* dev, void*)
{
    if (booted_device || booted_protocol == PROTOCOL_UNKNOWN)
        return;
    if (device_is_a(dev, "ioasic") && in_boot_slot(dev)) {
        // Noted for disk and network boots alike: the devices on this IOASIC then count as being
        // in the boot slot.
        boot_slot_ioasic = dev;
    } else if (booted_protocol != PROTOCOL_SCSI) {
        if (is_boot_interface(dev))
            booted_device = dev;
    } else if (device_is_a(dev, "sii") || (device_is_a(dev, "asc") && in_boot_slot(dev))) {
        booted_controller = dev;
    } else if (is_boot_disk(dev)) {
        booted_device = dev;
    }
}

void device_register_post_config(device*, void*) {}

void cpu_rootconf()
{
    printf("boot device: %s\n", booted_device ? device_xname(booted_device) : "<unknown>");
    rootconf();
}
