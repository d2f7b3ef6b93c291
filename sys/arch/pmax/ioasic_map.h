// The IOASIC's address map: where a 5000-series board's built-in devices lie, its own registers, and the
// interrupt bits that mean the same on every board. The boards program it themselves at start-up; the
// "ioasic" bus driver (dev/tc/ioasic.h) attaches its devices.
#pragma once

#include "arch/mips/bus.h"

// Offsets from the IOASIC's base.
inline constexpr bus_size_t IOASIC_ETHER_ROM = 0x080000;
inline constexpr bus_size_t IOASIC_LANCE = 0x0c0000;
inline constexpr bus_size_t IOASIC_SCC0 = 0x100000;
inline constexpr bus_size_t IOASIC_SCC1 = 0x180000;
inline constexpr bus_size_t IOASIC_CLOCK = 0x200000;
inline constexpr bus_size_t IOASIC_ISDN = 0x240000;
inline constexpr bus_size_t IOASIC_DTOP = 0x280000;
inline constexpr bus_size_t IOASIC_FLOPPY = 0x2c0000;
inline constexpr bus_size_t IOASIC_SCSI = 0x300000;
inline constexpr bus_size_t IOASIC_SIZE = 0x400000;

// Its own registers.
inline constexpr bus_size_t IOASIC_CSR = 0x40100;
inline constexpr bus_size_t IOASIC_INTR = 0x40110; // a DMA bit is cleared by writing 0 to it
inline constexpr bus_size_t IOASIC_IMSK = 0x40120;
inline constexpr bus_size_t IOASIC_LANCE_DECODE = 0x40160;
inline constexpr bus_size_t IOASIC_SCSI_DECODE = 0x40170;
inline constexpr bus_size_t IOASIC_COUNTER = 0x401e0;

// The interrupt bits that mean the same on every board.
inline constexpr uint32_t IOASIC_INTR_SCC0 = 0x40;
inline constexpr uint32_t IOASIC_INTR_SCC1 = 0x80;
inline constexpr uint32_t IOASIC_INTR_LANCE = 0x100;
inline constexpr uint32_t IOASIC_INTR_SCSI = 0x200;
inline constexpr uint32_t IOASIC_INTR_LANCE_READ_ERROR = 0x10000;
inline constexpr uint32_t IOASIC_INTR_SCSI_READ_ERROR = 0x20000;
inline constexpr uint32_t IOASIC_INTR_SCSI_OVERRUN = 0x40000;
inline constexpr uint32_t IOASIC_INTR_SCSI_PTR_LOAD = 0x80000;
inline constexpr uint32_t IOASIC_INTR_ISDN_OVERRUN = 0x100000;
inline constexpr uint32_t IOASIC_INTR_ISDN_RX_LOAD = 0x200000;
inline constexpr uint32_t IOASIC_INTR_ISDN_TX_LOAD = 0x400000;

// Uncached; set by the board before the console is chosen.
extern vaddr_t ioasic_base;
