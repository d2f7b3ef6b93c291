// What the DECstation attachments of the LANCE share.
#include "dev/lance/le_dec.h"

#include "arch/mips/bus.h"
#include "arch/mips/cpu.h"
#include "kern/log/printf.h"

// Reaches the chip's registers through an address port and a data port, and copies to and from
// buffer memory in which two bytes of every four are the chip's. An attachment sets its register
// pointer, memory and copy hooks, then calls dec_le_common_attach(), which adds the register hooks
// and passes the state to the chip core. A register access first selects the register with
// le_dec_writereg(), then uses the data port.
static constexpr int SETTLE_CHECKS = 10'000;
static constexpr int SETTLE_MICROSECONDS = 100;
static constexpr int DEC_MEMORY_SIZE = 64 * 1024;
static constexpr size_t ROM_STRIDE = 4;
static constexpr unsigned BYTE_BITS = 8;
static constexpr uint16_t LOW_BYTE = 0x00ff;

static volatile le_registers* registers(lance_state* sc) { return reinterpret_cast<le_softc*>(sc)->sc_r1; }

// The address port of some boards takes a moment to show what was written.
void le_dec_writereg(volatile uint16_t* port, uint16_t value)
{
    // A port that already shows the value is not written again, so repeated accesses to one
    // register skip the delay.
    if (*port == value)
        return;
    *port = value;
    wbflush();
    // 10,000 checks, 100 microseconds apart, bound the wait to about a second. A failed check
    // writes the value again; after the last one the message is printed and the caller carries on
    // regardless.
    for (int checks = 0; checks < SETTLE_CHECKS; checks++) {
        delay(SETTLE_MICROSECONDS);
        if (*port == value)
            return;
        *port = value;
        wbflush();
    }
    printf("le: Reg did not settle (to x%x): x%x\n", value, *port);
}

uint16_t le_dec_rdcsr(lance_state* sc, uint16_t reg)
{
    volatile le_registers* r = registers(sc);
    le_dec_writereg(&r->address, reg);
    const uint16_t value = r->data;
    wbflush();
    return value;
}

void le_dec_wrcsr(lance_state* sc, uint16_t reg, uint16_t value)
{
    volatile le_registers* r = registers(sc);
    le_dec_writereg(&r->address, reg);
    r->data = value;
    wbflush();
}

void dec_le_common_attach(lance_state* sc, const volatile uint8_t* rom)
{
    sc->sc_hooks.rdcsr = le_dec_rdcsr;
    sc->sc_hooks.wrcsr = le_dec_wrcsr;
    sc->sc_hooks.hwinit = nullptr;
    sc->sc_memsize = DEC_MEMORY_SIZE;
    sc->sc_conf3 = 0;
    sc->sc_addr = 0;
    for (size_t n = 0; n < ETHER_ADDR_LEN; n++)
        sc->sc_enaddr[n] = rom[n * ROM_STRIDE];
    // Comes last, because the core takes over a state whose hooks, memory size and station address
    // are already set.
    am7990_config(sc);
}

// The host's 16-bit cell that holds chip bytes `offset` and `offset` + 1, the first of them even.
static volatile uint16_t* gap2_cell(lance_state* sc, int offset)
{
    // The offset is doubled in bytes, before the cast: chip bytes 6 and 7 share the cell at host
    // byte 12.
    return reinterpret_cast<volatile uint16_t*>(static_cast<volatile uint8_t*>(sc->sc_mem) + 2 * offset);
}

static constexpr int GAP2_STEP = 2; // cells, from one word of the chip's to the next

void le_dec_copytobuf_gap2(lance_state* sc, const void* from, int offset, int length)
{
    const auto* bytes = static_cast<const uint8_t*>(from);
    volatile uint16_t* cell;
    // An odd start is the high half of a cell, whose low byte is kept. With offset 5 and length 4,
    // chip byte 5 goes to the cell at host byte 8, bytes 6 and 7 to the one at 12, and byte 8 to
    // the one at 16.
    if (offset & 1) {
        cell = gap2_cell(sc, offset - 1);
        *cell = uint16_t(*bytes++ << BYTE_BITS | (*cell & LOW_BYTE));
        cell += GAP2_STEP;
        length--;
    } else {
        cell = gap2_cell(sc, offset);
    }
    for (; length > 1; length -= 2, bytes += 2, cell += GAP2_STEP)
        *cell = uint16_t(bytes[1] << BYTE_BITS | bytes[0]);
    if (length == 1)
        *cell = *bytes;
}

void le_dec_copyfrombuf_gap2(lance_state* sc, void* to, int offset, int length)
{
    auto* bytes = static_cast<uint8_t*>(to);
    const volatile uint16_t* cell;
    if (offset & 1) {
        cell = gap2_cell(sc, offset - 1);
        *bytes++ = uint8_t(*cell >> BYTE_BITS);
        cell += GAP2_STEP;
        length--;
    } else {
        cell = gap2_cell(sc, offset);
    }
    for (; length > 1; length -= 2, bytes += 2, cell += GAP2_STEP) {
        // A single read of the cell supplies both bytes.
        const uint16_t word = *cell;
        bytes[0] = uint8_t(word);
        bytes[1] = uint8_t(word >> BYTE_BITS);
    }
    if (length == 1)
        *bytes = uint8_t(*cell);
}

void le_dec_zerobuf_gap2(lance_state* sc, int offset, int length)
{
    volatile uint16_t* cell;
    if (offset & 1) {
        cell = gap2_cell(sc, offset - 1);
        *cell = uint16_t(*cell & LOW_BYTE);
        cell += GAP2_STEP;
        length--;
    } else {
        cell = gap2_cell(sc, offset);
    }
    for (; length > 0; length -= 2, cell += GAP2_STEP)
        *cell = 0;
}
