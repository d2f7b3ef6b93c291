// General-purpose I/O pins: between a controller's driver below, and child drivers and programs above.
//
// The pin calls do not exclude the ioctl interface; a child that needs that uses gpio_lock().
#pragma once

#include "abi/gpio.h"
#include "kern/device/device.h"

inline constexpr int GPIO_INTR_POS_EDGE = 0x01;
inline constexpr int GPIO_INTR_NEG_EDGE = 0x02;
inline constexpr int GPIO_INTR_DOUBLE_EDGE = 0x04;
inline constexpr int GPIO_INTR_HIGH_LEVEL = 0x08;
inline constexpr int GPIO_INTR_LOW_LEVEL = 0x10;

// Only the three pin operations are required.
struct gpio_controller {
    void* cookie;
    int (*open)(void* cookie, device_t dev);
    void (*close)(void* cookie, device_t dev);
    int (*pin_read)(void* cookie, int pin);
    void (*pin_write)(void* cookie, int pin, int value);
    void (*pin_control)(void* cookie, int pin, int flags);
    void* (*intr_establish)(void* cookie, int pin, int ipl, int mode, int (*handler)(void*), void* arg);
    void (*intr_disestablish)(void* cookie, void* handle);
    bool (*intr_describe)(void* cookie, int pin, int mode, char* buffer, size_t size);
};

// The controller's driver owns the array.
struct gpio_pin {
    int number;
    int capabilities;
    int flags;
    int value;   // as last written
    bool mapped; // belongs to a child
    uintptr_t controller_data;
    char default_name[GPIO_NAME_SIZE];
    int intr_capabilities;
};

struct gpio_bus_attach_args {
    const gpio_controller* controller;
    gpio_pin* pins;
    int pin_count;
};

int gpiobus_print(void* aux, const char* parent_name);

// For child drivers.

struct gpio_unit;

struct gpio_attach_args {
    gpio_unit* gpio;
    int offset;
    uint32_t mask;
    const char* driver;
    uint32_t flags;
};

// A child's pins. The calls below take an index into it.
struct gpio_pin_mapping {
    int pins[32];
    int count;
};

gpio_unit* gpio_find_device(const char* name);
const char* gpio_get_name(const gpio_unit* gpio);
[[nodiscard]] int gpio_lock(gpio_unit* gpio);
void gpio_unlock(gpio_unit* gpio);
int gpio_submatch(device_t parent, cfdata* entry, const int* locators, void* aux);

int gpio_npins(uint32_t mask);
bool gpio_pin_can_map(const gpio_unit* gpio, int offset, uint32_t mask);
[[nodiscard]] int gpio_pin_map(gpio_unit* gpio, int offset, uint32_t mask, gpio_pin_mapping* map); // 0 or 1
void gpio_pin_unmap(gpio_unit* gpio, gpio_pin_mapping* map);

int gpio_pin_read(gpio_unit* gpio, const gpio_pin_mapping* map, int index);
void gpio_pin_write(gpio_unit* gpio, const gpio_pin_mapping* map, int index, int value);
int gpio_pin_caps(const gpio_unit* gpio, const gpio_pin_mapping* map, int index);
int gpio_pin_get_conf(gpio_unit* gpio, const gpio_pin_mapping* map, int index);
void gpio_pin_ctl(gpio_unit* gpio, const gpio_pin_mapping* map, int index, int flags);
bool gpio_pin_set_conf(gpio_unit* gpio, const gpio_pin_mapping* map, int index,
                       int flags); // checks them first

int gpio_pin_intrcaps(const gpio_unit* gpio, const gpio_pin_mapping* map, int index);
bool gpio_pin_irqmode_issupported(const gpio_unit* gpio, const gpio_pin_mapping* map, int index, int mode);
void* gpio_intr_establish(gpio_unit* gpio, const gpio_pin_mapping* map, int index, int ipl, int mode,
                          int (*handler)(void*), void* arg);
void gpio_intr_disestablish(gpio_unit* gpio, void* handle);
bool gpio_intr_str(gpio_unit* gpio, const gpio_pin_mapping* map, int index, int mode, char* buffer,
                   size_t size);
