// Event counters: named counts that user space lists through kern.evcnt.
//
// The owner increments `count` under whatever protection it already has. Attaching and detaching may sleep.
// The group and the name have 1 to 255 characters and must outlive the registration.
#pragma once

#include "abi/evcnt.h"
#include "lib/link_set.h"
#include "lib/list.h"

struct evcnt {
    uint64_t count = 0;
    list_link<evcnt> link = {};
    uint8_t type = EVCNT_TYPE_MISC;
    uint8_t group_length = 0, name_length = 0;
    const evcnt* parent = nullptr;
    const char* group = nullptr;
    const char* name = nullptr;
};

LINK_SET_DECLARE(evcnts, evcnt);

// Defines a counter that evcnt_init() attaches; put `static` before it for a private one.
#define EVCNT_DEFINE(variable, kind, group_text, name_text)                                                  \
    constinit evcnt variable = {.type = kind, .group = group_text, .name = name_text};                       \
    LINK_SET_ADD(evcnts, variable)

void evcnt_init();

// For a counter whose type, parent, group and name are already set.
void evcnt_attach_static(evcnt* ev);
void evcnt_attach_dynamic(evcnt* ev, int type, const evcnt* parent, const char* group, const char* name);
void evcnt_attach_dynamic_nozero(evcnt* ev, int type, const evcnt* parent, const char* group,
                                 const char* name);
void evcnt_detach(evcnt* ev);

// For the debugger, which cannot take the lock.
using evcnt_list = list<evcnt, &evcnt::link>;
extern evcnt_list allevents;
