// The private record of a gpio device.
#pragma once

#include "dev/gpio/gpio.h"
#include "kern/sync/condvar.h"

struct gpio_unit : gpio_bus_attach_args {
    device_t dev;
    mutex lock; // guards the pins' flags, and `busy`
    condvar idle;
    bool busy;                     // held for a whole request; guards the names
    char (*names)[GPIO_NAME_SIZE]; // by pin; empty for none

    int read(int pin) const { return controller->pin_read(controller->cookie, pin); }

    void write(int pin, int value)
    {
        controller->pin_write(controller->cookie, pin, value);
        pins[pin].value = value;
    }

    void configure(int pin, int flags)
    {
        mutex_guard held(lock);
        controller->pin_control(controller->cookie, pin, flags);
        pins[pin].flags = flags;
    }
};

extern cfdriver gpio_cd;
extern const struct cdevsw gpio_cdevsw;
