// The internal bus: the devices at fixed addresses on the 3100, the 5100 and the 5000/200's system board.
#pragma once

#include <span>

#include "arch/mips/bus.h"
#include "arch/mips/intr.h"

struct device;

// What a driver on the bus is matched and attached with.
struct ibus_child_args {
    const char* name;
    int cookie;        // for ibus_intr_establish()
    vaddr_t address;   // uncached
    size_t probe_size; // 0 to attach without probing
};

void ibus_intr_establish(device* dev, int cookie, int level, intr_handler handler, void* arg);

// Attaches those of `devices` that answer, with their addresses as locators.
void ibus_attach_children(device* self, std::span<const ibus_child_args> devices);

// For the SII's buffer memory, where each halfword has a word to itself. Counts are in bytes. CopyToBuffer()
// needs an even source address and rounds an odd count up.
void CopyToBuffer(const void* from, volatile void* buffer, int count);
void CopyFromBuffer(const volatile void* buffer, void* to, int count);
