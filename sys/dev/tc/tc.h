// The TURBOchannel: slots that hold built-in devices or option modules with a self-describing ROM.
#pragma once

#include "arch/mips/bus.h"
#include "arch/mips/intr.h"

struct device;
struct evcnt;

inline constexpr size_t TC_ROM_LLEN = 8; // a module's name, padded with blanks

enum tc_speed : int { TC_SPEED_12_5_MHZ, TC_SPEED_25_MHZ };

// What a driver on the bus is matched and attached with.
struct tc_child_args {
    bus_space_tag_t memt;
    bus_dma_tag_t dmat;
    char name[TC_ROM_LLEN + 1];
    unsigned slot;
    size_t offset;
    vaddr_t address; // uncached
    int cookie;      // for tc_intr_establish()
    tc_speed speed;
};

void tc_intr_establish(device* dev, int cookie, int level, intr_handler handler, void* arg);
void tc_intr_disestablish(device* dev, int cookie);
const evcnt* tc_intr_evcnt(device* dev, int cookie);

// Whether the slot holds a valid option ROM. Either result pointer may be null.
bool tc_checkslot(vaddr_t slot_address, char name[TC_ROM_LLEN + 1], vaddr_t* rom);

// For the machine that the bus is in.

struct tc_slot {
    vaddr_t address;
    int cookie;
};

struct tc_builtin {
    const char* name;
    unsigned slot;
    size_t offset;
    int cookie;
};

struct tc_bus_ops {
    const evcnt* (*intr_evcnt)(device* dev, int cookie);
    void (*intr_establish)(device* dev, int cookie, int level, intr_handler handler, void* arg);
    void (*intr_disestablish)(device* dev, int cookie);
    bus_dma_tag_t (*get_dma_tag)(unsigned slot);
};

struct tc_bus_description {
    const char* name;
    bus_space_tag_t memt;
    tc_speed speed;
    unsigned slot_count;
    const tc_slot* slots;
    unsigned builtin_count;
    const tc_builtin* builtins;
    const tc_bus_ops* ops;
};

struct tc_softc {
    device* dev;
    tc_bus_description bus;
    uint32_t occupied; // one bit for each slot
};

// Attaches the built-in devices, then the option modules. The device's private data is a tc_softc.
void tcattach(device* self, const tc_bus_description* bus);
