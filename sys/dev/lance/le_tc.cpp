// The PMAD-AA TURBOchannel option: a LANCE with 128 KB of contiguous buffer RAM, of which it uses 64.
#include "dev/lance/le_dec.h"
#include "dev/tc/tc.h"
#include "kern/device/device.h"
#include "lib/string.h"

// Attaches the option card by pointing the shared DEC code at fixed offsets from the slot's
// address: buffer memory at the start, the registers 1 MiB above it and the station address ROM
// higher still.
static constexpr vaddr_t CHIP_OFFSET = 0x100000;
static constexpr vaddr_t ADDRESS_ROM_OFFSET = 0x1c0002;

static int le_tc_match(device_t, cfdata*, void* aux)
{
    // The name is compared over the full ROM field, so the trailing blank is part of the match.
    return strncmp(static_cast<tc_child_args*>(aux)->name, "PMAD-AA ", TC_ROM_LLEN) == 0;
}

static void le_tc_attach(device_t parent, device_t self, void* aux)
{
    auto* lesc = device_private<le_softc>(self);
    lance_state* sc = &lesc->sc_am7990;
    const auto* args = static_cast<tc_child_args*>(aux);
    sc->sc_dev = self;
    lesc->sc_r1 = reinterpret_cast<volatile le_registers*>(args->address + CHIP_OFFSET);
    sc->sc_mem = reinterpret_cast<void*>(args->address);
    // This memory has no gaps, so the same contiguous routines serve descriptors and packet
    // buffers.
    sc->sc_hooks.copytodesc = lance_copytobuf_contig;
    sc->sc_hooks.copyfromdesc = lance_copyfrombuf_contig;
    sc->sc_hooks.copytobuf = lance_copytobuf_contig;
    sc->sc_hooks.copyfrombuf = lance_copyfrombuf_contig;
    sc->sc_hooks.zerobuf = lance_zerobuf_contig;

    dec_le_common_attach(sc, reinterpret_cast<const volatile uint8_t*>(args->address + ADDRESS_ROM_OFFSET));
    // The interrupt is established after the common attach, so the handler's argument is a
    // configured state.
    tc_intr_establish(parent, args->cookie, IPL_NET, am7990_intr, sc);
}

cfattach le_tc_ca = {
    .name = "le_tc",
    .private_size = sizeof(le_softc),
    .match = le_tc_match,
    .attach = le_tc_attach,
};
