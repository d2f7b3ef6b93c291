// What the keyboard and mouse layers share: unlike a multiplexer, their devices can go away while in use.
#pragma once

#include "dev/wscons/mux.h"

struct cdevsw;

struct input_device : input_source {
    int calls; // in progress that may sleep; one less once a detach waits for them
    bool dying;
};

// Holds off a detach for the length of a scope.
class input_call : noncopyable {
public:
    explicit input_call(input_device* device) : device_(device) { device->calls++; }
    ~input_call();

private:
    input_device* device_;
};

// For the device switch. The device may be null: it has been detached.
[[nodiscard]] int input_device_read(input_device* device, uio* io, int ioflags);
int input_device_poll(input_device* device, int events, lwp* l);
[[nodiscard]] int input_device_kqfilter(input_device* device, struct knote* kn);

int input_device_activate(device* self, int action);

// Leaves the multiplexer, gets the callers out and revokes the device's nodes. Returns false if some caller
// is still inside after a minute.
bool input_device_retire(input_device* device, const cdevsw* entries, const char* wait_message);
