// The transport device's side towards the kernel user of an instance: the user-space file system attaches an
// instance that its server opened, and the device calls the user's table for every frame.
//
// None of the table's functions is called with the device's lock held; the user does its own locking.
// putter_notify() may be called from any thread.
#pragma once

#include "abi/putter.h"
#include "abi/types.h"

struct putter_instance;

struct putter_user_ops {
    // The next frame for the server, valid until releaseout() of its token; EWOULDBLOCK if `nonblocking` and
    // there is none. `max_length` is the byte count of the read.
    int (*getout)(void* user, size_t max_length, bool nonblocking, uint8_t** frame, size_t* length,
                  void** token);
    // Once for each frame handed out: its last byte reached the reader (`status` the copy's error) or the
    // descriptor closed with the frame half read (ENXIO).
    void (*releaseout)(void* user, void* token, int status);
    // Frames waiting to be read.
    size_t (*waitcount)(void* user);
    // A whole frame written by the server. It is the device's, and freed on return.
    void (*dispatch)(void* user, putter_hdr* frame);
    // The server's descriptor is being closed: 0 once the user let go of the instance, ERESTART to be asked
    // again.
    int (*close)(void* user);
};

// Attaches the lowest-numbered unattached instance that process `pid` opened; null if there is none.
putter_instance* putter_attach(pid_t pid, int fd, void* user, const putter_user_ops* ops);
// Afterwards the instance is dead: reads and writes fail, and its close frees it. Waits for the reads, writes
// and polls already inside the user's operations to return, so the caller holds none of the locks that those
// take.
void putter_detach(putter_instance* instance);
// Wakes those who wait for a frame to read.
void putter_notify(putter_instance* instance);

// What an open of a registered minor calls, with the new descriptor, the open flags and the device type.
using putter_config_fn = int (*)(int fd, int flags, int type);
// EBUSY when all entries are taken.
[[nodiscard]] int putter_register(putter_config_fn config, int minor);
