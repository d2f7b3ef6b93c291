// The LANCE on a DECstation: the register pair, the station address ROM, and the copy hooks of the buffer
// memories that leave gaps. le_pmax.cpp, le_ioasic.cpp and le_tc.cpp attach it.
#pragma once

#include "dev/lance/lance.h"

// The chip's register pair: select a register in the address port, then use the data port.
struct le_registers {
    volatile uint16_t data;
    uint16_t unused;
    volatile uint16_t address;
};
static_assert(__builtin_offsetof(le_registers, address) == 4);

struct le_softc {
    lance_state sc_am7990; // first: the chip core casts between the two
    volatile le_registers* sc_r1;
};

// Fills in what every DEC attachment shares, reads the station address from the ROM (a byte in every
// fourth) and hands over to the chip core.
void dec_le_common_attach(lance_state* sc, const volatile uint8_t* rom);

uint16_t le_dec_rdcsr(lance_state* sc, uint16_t reg);
void le_dec_wrcsr(lance_state* sc, uint16_t reg, uint16_t value);
void le_dec_writereg(volatile uint16_t* port, uint16_t value);

// Each 16-bit word of the chip's lies in the low half of a 32-bit word of the host's.
void le_dec_copytobuf_gap2(lance_state* sc, const void* from, int offset, int length);
void le_dec_copyfrombuf_gap2(lance_state* sc, void* to, int offset, int length);
void le_dec_zerobuf_gap2(lance_state* sc, int offset, int length);
