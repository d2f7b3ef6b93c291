// The module framework's own records. The configuration lock guards them all.
#pragma once

#include "kern/alloc/kmem.h"
#include "kern/module/module.h"
#include "kern/sync/specificdata.h"
#include "lib/list.h"
#include "lib/user_ptr.h"

struct sysctllog;

struct kmodule {
    list_link<kmodule> link;
    const modinfo* info;
    unsigned refcount; // loaded modules that require it, and holds
    uint32_t flags;    // MODULE_F_*
    bool starting;
    module_origin source;
    kmodule** required; // those it holds a reference on
    unsigned nrequired, arequired;
    int64_t autounload; // the system time at which the unload thread may try it; 0 for never
    sysctllog* log;     // of the nodes its own set-up made
    specificdata_holder specific;
};

using kmodule_list = list<kmodule, &kmodule::link>;

extern kmodule_list module_list;     // started, newest first
extern kmodule_list module_builtins; // waiting to be started
extern kmodule_list module_bootlist; // pushed by the boot loader, waiting for their class
extern unsigned module_count, module_builtinlist;
extern kmodule* module_active; // whose command is running

// Calls visit(module, reference count), first for those that are started.
template <typename Visit>
void for_each_module(Visit visit)
{
    for (const kmodule* mod : module_list)
        visit(mod, mod->refcount);
    for (const kmodule* mod : module_builtins)
        visit(mod, MODSTAT_NOT_STARTED);
}

// Answers a status request with as much of what `build` makes as there is room for, and its whole size.
[[nodiscard]] int modctl_reply(user_ptr<modctl_buffer> request, kmem_buffer (*build)());
