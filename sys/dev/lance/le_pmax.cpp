// The LANCE on the internal bus of the 3100 and the 5100, with its buffer RAM and its station address ROM
// at fixed places on the board.
#include "arch/mips/param.h"
#include "arch/pmax/ibus.h"
#include "dev/lance/le_dec.h"
#include "kern/device/device.h"
#include "lib/string.h"

static constexpr paddr_t BUFFER_ADDRESS = 0x19000000;
static constexpr paddr_t ADDRESS_ROM = 0x1d000001; // the second byte lane of the clock's words

static int le_pmax_match(device_t, cfdata*, void* aux)
{
    return strcmp(static_cast<ibus_child_args*>(aux)->name, "lance") == 0;
}

static void le_pmax_attach(device_t parent, device_t self, void* aux)
{
    auto* lesc = device_private<le_softc>(self);
    lance_state* sc = &lesc->sc_am7990;
    const auto* args = static_cast<ibus_child_args*>(aux);
    sc->sc_dev = self;
    lesc->sc_r1 = reinterpret_cast<volatile le_registers*>(args->address);
    sc->sc_mem = reinterpret_cast<void*>(mips_phys_to_kseg1(BUFFER_ADDRESS));
    sc->sc_hooks.copytodesc = le_dec_copytobuf_gap2;
    sc->sc_hooks.copyfromdesc = le_dec_copyfrombuf_gap2;
    sc->sc_hooks.copytobuf = le_dec_copytobuf_gap2;
    sc->sc_hooks.copyfrombuf = le_dec_copyfrombuf_gap2;
    sc->sc_hooks.zerobuf = le_dec_zerobuf_gap2;

    dec_le_common_attach(sc, reinterpret_cast<const volatile uint8_t*>(mips_phys_to_kseg1(ADDRESS_ROM)));
    ibus_intr_establish(parent, args->cookie, IPL_NET, am7990_intr, sc);
}

cfattach le_pmax_ca = {
    .name = "le_pmax",
    .private_size = sizeof(le_softc),
    .match = le_pmax_match,
    .attach = le_pmax_attach,
};
