// What the two halves of the swap code share: swap.cpp keeps the devices and their slots, swap_io.cpp moves
// pages.
//
// On the device, slot s is simply the page at offset s * PAGE_SIZE. There is no header: who owns a slot,
// whether it is encrypted, and the key, are known only to the running kernel.
#pragma once

#include "crypto/aes/aes.h"
#include "kern/alloc/kmem.h"
#include "kern/sync/mutex.h"
#include "lib/list.h"
#include "uvm/swap.h"

struct blist;
struct bufq;
struct vnode;

// uvm_swap_data_lock guards the flags, the counts, the slots, the queue and the making of the key.
struct swap_device {
    list_link<swap_device> link; // by priority; equals take turns at the front
    vnode* vp;
    dev_t dev; // DEV_NONE for a file
    const char* path;
    int priority;
    int flags; // SWF_*
    int blocks;

    int first_slot, nslots; // its share of the system's slot numbers, one for each page of it
    int usable, in_use, bad;
    blist* free_slots;

    // A file is reached past its file system, through its block map.
    int block_shift;
    bufq* queue;
    int active, max_active;

    bool has_key;
    kmem_array<uint32_t> encrypted; // a bit for each slot
    aes_enc_key encryption_key;
    aes_dec_key decryption_key;
};

extern mutex uvm_swap_data_lock;

// The device that has a slot, or null. It cannot go away while any of its slots is in use.
swap_device* swapdrum_getsdp(int slot);

void swap_io_init();

// With swapctl()'s lock. Attaching refuses a file with holes.
[[nodiscard]] int swap_file_attach(swap_device* device);
void swap_file_detach(swap_device* device);
