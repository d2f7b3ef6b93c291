// Attachment, and the interface for child drivers.
#include "arch/mips/intr.h"
#include "dev/gpio/unit.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/vfs/vnode.h"
#include "lib/bits.h"
#include "lib/string.h"

MODULE_LIBRARY(MODULE_CLASS_DRIVER, gpio, nullptr);

// Indices into a configuration entry's locators, as gpio_search reads them.
enum { GPIO_LOCATOR_OFFSET, GPIO_LOCATOR_MASK, GPIO_LOCATOR_FLAG };

static constexpr int EDGE_MODES = GPIO_INTR_POS_EDGE | GPIO_INTR_NEG_EDGE | GPIO_INTR_DOUBLE_EDGE;
static constexpr int LEVEL_MODES = GPIO_INTR_HIGH_LEVEL | GPIO_INTR_LOW_LEVEL;
// Zero has no trigger bit, so it cannot be mistaken for a usable mode.
static constexpr int INVALID_MODE = 0;
static constexpr int HARDWARE_PIN_FLAGS = 0xff08ff; // the others need no capability

// Visits the pins of a mask in ascending order; bit 0 stands for pin `offset`. Clearing the lowest
// set bit on each round means offset 8 with mask 0x05 visits pins 8 and 10, and an empty mask
// visits none.
static void for_each_pin(int offset, uint32_t mask, auto visit)
{
    for (; mask != 0; mask &= mask - 1)
        visit(int64_t{offset} + ffs(mask) - 1);
}

// Autoconfiguration passes the parent's name when no driver took the device, and null when one is
// attaching.
int gpiobus_print(void*, const char* parent_name)
{
    if (parent_name)
        aprint_normal("gpiobus at %s", parent_name);
    return PRINT_UNCONFIGURED;
}

static int gpio_print(void* aux, const char*)
{
    auto args = static_cast<const gpio_attach_args*>(aux);
    aprint_normal(" pins");
    for_each_pin(args->offset, args->mask, [](int pin) { aprint_normal(" %d", pin); });
    return PRINT_UNCONFIGURED;
}

// Lets a caller attach one particular driver: the entry must carry that driver's name and give a
// fixed pin offset, not a wildcard.
int gpio_submatch(device_t, cfdata* entry, const int*, void* aux)
{
    auto args = static_cast<const gpio_attach_args*>(aux);
    return args->offset != LOCATOR_ANY && strcmp(entry->name, args->driver) == 0;
}

// Called for one configuration entry at a time. It returns 0 even after attaching a child, so that
// the search goes on to the remaining entries. No pins are reserved here; that takes gpio_pin_map.
static int gpio_search(device_t self, cfdata* entry, const int*, void*)
{
    gpio_attach_args args = {
        .gpio = device_private<gpio_unit>(self),
        .offset = entry->locators[GPIO_LOCATOR_OFFSET],
        .mask = static_cast<uint32_t>(entry->locators[GPIO_LOCATOR_MASK]),
        .driver = entry->name,
        .flags = static_cast<uint32_t>(entry->locators[GPIO_LOCATOR_FLAG]),
    };
    if (config_probe(self, entry, &args) > 0)
        config_attach(self, entry, &args, gpio_print);
    return 0;
}

static int gpio_rescan(device_t self, const char*, const int*)
{
    config_search(self, nullptr, {.search = gpio_search});
    return 0;
}

// Restores the pins from the flags and values kept in the pin array, configuring a pin before
// writing its level.
static bool gpio_resume(device_t self, const pmf_qual*)
{
    auto gpio = device_private<gpio_unit>(self);
    for (int pin = 0; pin < gpio->pin_count; ++pin) {
        gpio->configure(pin, gpio->pins[pin].flags);
        gpio->write(pin, gpio->pins[pin].value);
    }
    return true;
}

static void gpio_attach(device_t, device_t self, void* aux)
{
    auto gpio = device_private<gpio_unit>(self);
    // Copies the controller, the pin array's address and the pin count into the unit's base part.
    // The array itself stays the controller driver's and must outlive the unit.
    static_cast<gpio_bus_attach_args&>(*gpio) = *static_cast<const gpio_bus_attach_args*>(aux);
    gpio->dev = self;
    aprint_normal(": %d pins\n", gpio->pin_count);
    aprint_naive("\n");

    gpio->names = kmem_new_array<char[GPIO_NAME_SIZE]>(gpio->pin_count);
    for (int pin = 0; pin < gpio->pin_count; ++pin)
        strncpy(gpio->names[pin], gpio->pins[pin].default_name, GPIO_NAME_SIZE - 1);

    // The lock and the condition variable must exist before gpio_rescan below, since a child may
    // use the unit as soon as it attaches.
    mutex_init(&gpio->lock, MUTEX_DEFAULT, IPL_VM);
    cv_init(&gpio->idle, "gpioctl");
    pmf_device_register(self, nullptr, gpio_resume);
    gpio_rescan(self, nullptr, nullptr);
}

static int gpio_detach(device_t self, int flags)
{
    auto gpio = device_private<gpio_unit>(self);
    // Children go first because they hold pointers to the unit. If one refuses, the detach stops
    // here with the unit still whole.
    TRY(config_detach_children(self, flags));
    // The unit's nodes lead nowhere from here; a request under way, or waiting its turn, ends first.
    const int unit = device_unit(self);
    vdevgone(cdevsw_lookup_major(&gpio_cdevsw), unit, unit, VCHR);
    pmf_device_deregister(self);
    cv_destroy(&gpio->idle);
    mutex_destroy(&gpio->lock);
    kmem_delete_array(gpio->names, gpio->pin_count);
    return 0;
}

constinit cfattach gpio_ca = {
    .name = "gpio",
    .private_size = sizeof(gpio_unit),
    .match = [](device_t, cfdata*, void*) { return 1; },
    .attach = gpio_attach,
    .detach = gpio_detach,
    .rescan = gpio_rescan,
    .child_detached = null_childdetached,
};

gpio_unit* gpio_find_device(const char* name)
{
    // The class check comes before the cast: another driver's private data is not a gpio_unit.
    const device_t dev = device_find_by_xname(name);
    return dev && device_is_a(dev, "gpio") ? device_private<gpio_unit>(dev) : nullptr;
}

const char* gpio_get_name(const gpio_unit* gpio) { return device_xname(gpio->dev); }

// Takes the unit for a longer time than a mutex should be held: the mutex guards just the `busy`
// flag, and the owner may sleep. A signal during the wait returns an error without ownership, and
// gpio_unlock must not be called then. It does not nest: a second call by the owner would wait for
// itself.
int gpio_lock(gpio_unit* gpio)
{
    mutex_guard held(gpio->lock);
    // gpio_unlock wakes all the waiters and one of them wins, so the flag is tested again after
    // every wake.
    while (gpio->busy)
        TRY(cv_wait_sig(&gpio->idle, &gpio->lock));
    gpio->busy = true;
    return 0;
}

void gpio_unlock(gpio_unit* gpio)
{
    mutex_guard held(gpio->lock);
    gpio->busy = false;
    cv_broadcast(&gpio->idle);
}

int gpio_npins(uint32_t mask) { return popcount32(mask); }

bool gpio_pin_can_map(const gpio_unit* gpio, int offset, uint32_t mask)
{
    bool available = true;
    for_each_pin(offset, mask, [&](int64_t pin) {
        // The pin is 64 bits wide so that a large offset falls out of range instead of wrapping
        // round. The range tests come first and keep the array from being read outside its bounds.
        available &= pin >= 0 && pin < gpio->pin_count && !gpio->pins[pin].mapped;
    });
    return available;
}

// All or nothing: no pin is marked unless the whole mask is free. Offset 4 with mask 0x0b maps
// pins 4, 5 and 7, and index 2 then means pin 7. A 32-bit mask cannot overfill the 32 places of
// the mapping.
int gpio_pin_map(gpio_unit* gpio, int offset, uint32_t mask, gpio_pin_mapping* map)
{
    if (!gpio_pin_can_map(gpio, offset, mask))
        return 1;

    map->count = 0;
    for_each_pin(offset, mask, [&](int pin) {
        gpio->pins[pin].mapped = true;
        map->pins[map->count++] = pin;
    });
    return 0;
}

void gpio_pin_unmap(gpio_unit* gpio, gpio_pin_mapping* map)
{
    // Counts the mapping down to empty, so unmapping it again does nothing.
    while (map->count != 0)
        gpio->pins[map->pins[--map->count]].mapped = false;
}

// Goes from a child's index through its mapping to the unit's pin record. The index is not checked
// and must be below map->count.
static const gpio_pin& pin_of(const gpio_unit* gpio, const gpio_pin_mapping* map, int index)
{
    return gpio->pins[map->pins[index]];
}

int gpio_pin_read(gpio_unit* gpio, const gpio_pin_mapping* map, int index)
{
    return gpio->read(map->pins[index]);
}

void gpio_pin_write(gpio_unit* gpio, const gpio_pin_mapping* map, int index, int value)
{
    gpio->write(map->pins[index], value);
}

int gpio_pin_caps(const gpio_unit* gpio, const gpio_pin_mapping* map, int index)
{
    return pin_of(gpio, map, index).capabilities;
}

int gpio_pin_intrcaps(const gpio_unit* gpio, const gpio_pin_mapping* map, int index)
{
    return pin_of(gpio, map, index).intr_capabilities;
}

int gpio_pin_get_conf(gpio_unit* gpio, const gpio_pin_mapping* map, int index)
{
    mutex_guard held(gpio->lock);
    return pin_of(gpio, map, index).flags;
}

// Applies the flags without looking at the pin's capabilities; gpio_pin_set_conf is the checked
// way in.
void gpio_pin_ctl(gpio_unit* gpio, const gpio_pin_mapping* map, int index, int flags)
{
    gpio->configure(map->pins[index], flags);
}

bool gpio_pin_set_conf(gpio_unit* gpio, const gpio_pin_mapping* map, int index, int flags)
{
    // With capabilities 0x03, flags 0x06 leave 0x04 over, and the call fails before touching the
    // pin. Flag 0x0100 lies outside the hardware mask and passes.
    if (flags & HARDWARE_PIN_FLAGS & ~gpio_pin_caps(gpio, map, index))
        return false;
    gpio_pin_ctl(gpio, map, index, flags);
    return true;
}

// Edges and levels exclude each other, and both edges mean the double edge. Other bits are the controller's.
static int sanitised_mode(int mode)
{
    constexpr int BOTH_EDGES = GPIO_INTR_POS_EDGE | GPIO_INTR_NEG_EDGE;

    // Modes 0x03 and 0x05 both become 0x04.
    if ((mode & GPIO_INTR_DOUBLE_EDGE) || mode == BOTH_EDGES)
        mode = (mode & ~BOTH_EDGES) | GPIO_INTR_DOUBLE_EDGE;
    const int edges = mode & EDGE_MODES, levels = mode & LEVEL_MODES;
    // Rejects a mode with neither kind of trigger, with both kinds, or with both levels at once. A
    // mode that has been through here once comes out the same a second time.
    return (edges != 0) == (levels != 0) || levels == LEVEL_MODES ? INVALID_MODE : mode;
}

bool gpio_pin_irqmode_issupported(const gpio_unit* gpio, const gpio_pin_mapping* map, int index, int mode)
{
    mode = sanitised_mode(mode);
    // Only trigger bits are held against the pin's capabilities. A request for both edges needs
    // the double-edge capability, not the two single ones.
    return mode != INVALID_MODE &&
           !(mode & (EDGE_MODES | LEVEL_MODES) & ~gpio_pin_intrcaps(gpio, map, index));
}

void* gpio_intr_establish(gpio_unit* gpio, const gpio_pin_mapping* map, int index, int ipl, int mode,
                          int (*handler)(void*), void* arg)
{
    const gpio_controller& controller = *gpio->controller;
    // Null covers a controller without interrupts, a priority other than IPL_VM, and a mode the
    // pin cannot do; the caller cannot tell them apart.
    if (!controller.intr_establish || ipl != IPL_VM || !gpio_pin_irqmode_issupported(gpio, map, index, mode))
        return nullptr;
    // The controller gets its own number for the pin, from the pin record, and the cleaned-up mode
    // rather than the caller's.
    return controller.intr_establish(controller.cookie, pin_of(gpio, map, index).number, ipl,
                                     sanitised_mode(mode), handler, arg);
}

void gpio_intr_disestablish(gpio_unit* gpio, void* handle)
{
    // A null handle is accepted, so the result of a failed gpio_intr_establish may be passed back.
    if (gpio->controller->intr_disestablish && handle)
        gpio->controller->intr_disestablish(gpio->controller->cookie, handle);
}

bool gpio_intr_str(gpio_unit* gpio, const gpio_pin_mapping* map, int index, int mode, char* buffer,
                   size_t size)
{
    // In the order of the GPIO_INTR_ bits, since the lowest set bit picks the name.
    static constexpr const char* mode_names[] = {"positive edge", "negative edge", "double edge",
                                                 "high level", "low level"};

    const gpio_controller& controller = *gpio->controller;
    char description[64];
    mode = sanitised_mode(mode);
    if (!controller.intr_describe || mode == INVALID_MODE ||
        !controller.intr_describe(controller.cookie, pin_of(gpio, map, index).number, mode, description,
                                  sizeof(description)))
        return false;
    // Mode 0x04 has ffs 3 and so takes entry 2, "double edge". Bits of the controller's own lie
    // above the five trigger bits and do not disturb this. The caller's buffer is written only on
    // success.
    snprintf(buffer, size, "%s (%s)", description, mode_names[ffs(mode) - 1]);
    return true;
}
