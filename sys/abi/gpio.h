// The requests of the GPIO devices. A pin is chosen by its name or, if that is empty, by its number.
#pragma once

#include "abi/ioctl.h"

inline constexpr size_t GPIO_NAME_SIZE = 64;

// Pin flags. The others are the controller's to define.
inline constexpr int GPIO_PIN_INPUT = 0x0001;
inline constexpr int GPIO_PIN_OUTPUT = 0x0002;
inline constexpr int GPIO_PIN_CONFIGURED =
    0x8000; // set up by root, and so open to all who can open the device

struct gpio_request {
    char name[GPIO_NAME_SIZE];
    int pin;
    int value; // a write or toggle returns the previous one
};

struct gpio_setting {
    char name[GPIO_NAME_SIZE];
    int pin;
    int capabilities;              // out
    int flags;                     // in: the new ones, if positive; out: the previous ones
    char new_name[GPIO_NAME_SIZE]; // empty: keep it
};
static_assert(sizeof(gpio_setting) == 140);

struct gpio_old_child {
    char name[16]; // of the driver to attach, or of the device to detach
    int offset;
    uint32_t mask;
};
static_assert(sizeof(gpio_old_child) == 24);

struct gpio_child : gpio_old_child {
    uint32_t flags;
};
static_assert(sizeof(gpio_child) == 28);

struct gpio_old_request {
    int pin;
    int value;
};
static_assert(sizeof(gpio_old_request) == 8);

struct gpio_old_control {
    int pin;
    int capabilities;
    int flags;
};
static_assert(sizeof(gpio_old_control) == 12);

inline constexpr auto GPIO_IOC_INFO = ioctl_out<int>('G', 0);
inline constexpr auto GPIO_IOC_SET = ioctl_inout<gpio_setting>('G', 5);
inline constexpr auto GPIO_IOC_UNSET = ioctl_inout<gpio_setting>('G', 6);
inline constexpr auto GPIO_IOC_READ = ioctl_inout<gpio_request>('G', 7);
inline constexpr auto GPIO_IOC_WRITE = ioctl_inout<gpio_request>('G', 8);
inline constexpr auto GPIO_IOC_TOGGLE = ioctl_inout<gpio_request>('G', 9);
inline constexpr auto GPIO_IOC_ATTACH = ioctl_inout<gpio_child>('G', 10);
inline constexpr auto GPIO_IOC_DETACH = ioctl_inout<gpio_child>('G', 11);
static_assert(sizeof(gpio_request) == 72 && sizeof(gpio_setting) == 140 && sizeof(gpio_child) == 28);

inline constexpr auto GPIO_IOC_OLD_READ = ioctl_inout<gpio_old_request>('G', 1);
inline constexpr auto GPIO_IOC_OLD_WRITE = ioctl_inout<gpio_old_request>('G', 2);
inline constexpr auto GPIO_IOC_OLD_TOGGLE = ioctl_inout<gpio_old_request>('G', 3);
inline constexpr auto GPIO_IOC_OLD_CONTROL = ioctl_inout<gpio_old_control>('G', 4);
inline constexpr auto GPIO_IOC_OLD_ATTACH = ioctl_inout<gpio_old_child>('G', 10);
inline constexpr auto GPIO_IOC_OLD_DETACH = ioctl_inout<gpio_old_child>('G', 11);
