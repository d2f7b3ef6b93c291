// The IOASIC: the TURBOchannel module that holds a 5000-series board's built-in devices and their DMA
// engines.
#pragma once

#include "arch/pmax/ioasic_map.h"
#include "dev/tc/tc.h"

// The private data of the "ioasic" device, which is its children's parent.
struct ioasic_softc {
    device* dev;
    bus_space_tag_t memt;
    bus_space_handle_t handle;
    bus_dma_tag_t dmat;
    vaddr_t base; // uncached
};

struct ioasic_child_args {
    char name[TC_ROM_LLEN + 1];
    bus_size_t offset;
    vaddr_t address; // uncached
    int cookie;      // for ioasic_intr_establish()
};

struct ioasic_dev {
    const char* name;
    bus_size_t offset;
    int cookie;
};

void ioasic_attach_devs(ioasic_softc* sc, const ioasic_dev* devs, size_t count);
void ioasic_intr_establish(device* dev, int cookie, int level, intr_handler handler, void* arg);
const evcnt* ioasic_intr_evcnt(device* dev, int cookie);
