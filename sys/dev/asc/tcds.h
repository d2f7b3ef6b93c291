// The TURBOchannel Dual SCSI module: two NCR 53C96 chips, each with a DMA engine, behind one interrupt.
//
// The chips share the control register; its callers run at IPL_BIO.
#pragma once

#include "arch/mips/bus.h"
#include "arch/mips/intr.h"
#include "dev/ncr53c9x/ncr53c9x.h"
#include "kern/log/evcnt.h"

// A chip's DMA registers, from tcds_slot::dma.
inline constexpr bus_size_t TCDS_DMA_ADDRESS = 0x0; // in words
inline constexpr bus_size_t TCDS_DMA_CONTROL = 0x4;
inline constexpr bus_size_t TCDS_DMA_TAIL = 0xc; // incoming bytes that did not fill the last word

inline constexpr uint32_t TCDS_DMA_BYTE_OFFSET = 0x03, TCDS_DMA_TO_MEMORY = 0x80;
inline constexpr uint32_t TCDS_TAIL_VALID = 0x07000000; // a bit for each byte

// One chip's share of the module.
struct tcds_slot {
    int chip;
    bus_space_tag_t memt;
    bus_space_handle_t handle; // of the whole module
    bus_size_t dma;
    intr_handler handler;
    void* argument;
    evcnt interrupts;
    char name[sizeof("chip 0")];
};

struct tcds_child_args {
    bus_space_tag_t memt;
    bus_space_handle_t registers;
    bus_dma_tag_t dmat;
    tcds_slot* slot;
    int own_id;
    int megahertz;
    int sync_clocks; // the fewest clocks per byte
    ncr_variant variant;
    bool fast;
};

void tcds_intr_establish(device_t tcds, int chip, intr_handler handler, void* argument);
void tcds_intr_disestablish(device_t tcds, int chip);

void tcds_scsi_enable(tcds_slot* slot, bool on);
void tcds_dma_enable(tcds_slot* slot, bool on);
void tcds_scsi_reset(tcds_slot* slot);
bool tcds_scsi_isintr(tcds_slot* slot, bool clear); // the module latches the chip's interrupt
