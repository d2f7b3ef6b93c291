// The host's side of the VSXXX mouse, whatever serial line it hangs on.
//
// The line's driver embeds a vsxxx_mouse as the head of its record, fills in the first three members, and
// hands over each byte that it receives.
#pragma once

#include "abi/ioctl.h"

struct device;
struct lwp;

struct vsxxx_mouse {
    void (*send)(void* line, uint8_t byte);
    void* line;
    const char* wait_message;
    device* mouse; // the mouse layer's, or null
    bool enabled;
    int self_test; // bytes of its answer still to come
    int received;  // of the current report
    uint8_t header;
    int x;
};

void vsxxx_attach_mouse(device* self);
void vsxxx_child_detached(device* self, device* child);
void vsxxx_input(vsxxx_mouse* sc, uint8_t byte);

// The desktop bus's mouse answers requests in the same way.
int vsxxx_ioctl(void* cookie, ioctl_word cmd, void* data, int flags, lwp* l);
