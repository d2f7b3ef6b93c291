// The radio interface: what an FM tuner driver offers the `radio` device. Every request is passed through.
#pragma once

#include "abi/radio.h"
#include "lib/base.h"

struct device;
struct proc;

struct radio_hw_if {
    int (*open)(void* hdl, int flags, int type, proc* p);
    int (*close)(void* hdl, int flags, int type, proc* p);
    int (*get_info)(void* hdl, radio_info* info);
    int (*set_info)(void* hdl, radio_info* info);
    int (*search)(void* hdl, int up);
};

device* radio_attach_mi(const radio_hw_if* hw_if, void* hdl, device* parent);
