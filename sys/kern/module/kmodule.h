// The module framework's own records. The configuration lock guards them all.
#pragma once

#include "kern/module/module.h"
#include "kern/sync/specificdata.h"
#include "lib/list.h"

struct kmodule {
    list_link<kmodule> link;
    const modinfo* info;
    unsigned refcount; // loaded modules that require it, and holds
    uint32_t flags;    // MODULE_F_*
    bool starting;
    specificdata_holder specific;
};

using kmodule_list = list<kmodule, &kmodule::link>;

extern kmodule_list module_list;     // started, newest first
extern kmodule_list module_builtins; // waiting to be started
