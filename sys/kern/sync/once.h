// Run-once initialisation, for set-up that happens at first use. Thread context only.
#pragma once

#include "lib/base.h"

struct once {
    enum phase : uint16_t { NOT_RUN, RUNNING, DONE };

    int result = 0;
    uint16_t users = 0;
    phase state = NOT_RUN;
};

void once_init();

// Counts a user. The first runs `init` while the others wait; all get its result.
int _init_once(once* control, int (*init)());

// The last user to leave runs `fini`, after which `init` can run again.
void _fini_once(once* control, void (*fini)());

// For set-up that is never undone.
inline int run_once(once* control, int (*init)())
{
    return likely(control->state == once::DONE) ? control->result : _init_once(control, init);
}
