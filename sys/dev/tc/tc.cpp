/*
 * Finds what sits in the TURBOchannel's slots and offers it to the drivers. tcattach() copies the
 * machine's bus description into the softc, attaches the built-in devices that answer a probe,
 * then looks for option ROMs in the slots left over. Both passes end in attach_module(), whose
 * mark in the occupied mask keeps the second pass off a slot that the first has used. The
 * interrupt calls go through unit 0's copy of the description, so tcattach() has to run before
 * them.
 */
#include "dev/tc/tc.h"

#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/bits.h"
#include "lib/string.h"

extern cfdriver tc_cd;

namespace {

// Each byte of an option ROM has a word to itself; a wide ROM repeats the test pattern in each lane.
struct rom_cell {
    volatile uint8_t lane[4];
};

struct tc_rom_header {
    rom_cell width, stride, rom_size, slot_size;
    rom_cell test_pattern[4];
    rom_cell revision[TC_ROM_LLEN], vendor[TC_ROM_LLEN], module[TC_ROM_LLEN];
};
// Four cells of sizes and four of pattern make 0x20 bytes; revision and vendor add 0x20 each,
// which puts module at 0x60.
static_assert(offsetof(tc_rom_header, module) == 0x60);

bool is_valid(const tc_rom_header* rom)
{
    static constexpr uint8_t pattern[] = {0x55, 0x00, 0xaa, 0xff};
    // Probes before the first plain load, since a read from an empty slot would fault.
    if (badaddr(rom, sizeof(rom_cell)))
        return false;
    const unsigned width = rom->width.lane[0];
    if ((width != 1 && width != 2 && width != 4) || rom->stride.lane[0] != sizeof(rom_cell))
        return false;
    // A ROM of width 2 must show the pattern in lanes 0 and 1; lanes 2 and 3 are then ignored.
    for (unsigned lane = 0; lane < width; lane++) {
        for (size_t i = 0; i < countof(pattern); i++) {
            if (rom->test_pattern[i].lane[lane] != pattern[i])
                return false;
        }
    }
    return true;
}

int tcprint(void* aux, const char* parent)
{
    const auto* args = static_cast<tc_child_args*>(aux);
    if (parent)
        aprint_normal("device %s at %s", args->name, parent);
    aprint_normal(" slot %d offset 0x%x", args->slot, args->offset);
    return PRINT_UNCONFIGURED;
}

void attach_module(tc_softc* sc, const tc_builtin& module)
{
    tc_child_args args = {
        .memt = sc->bus.memt,
        .dmat = sc->bus.ops->get_dma_tag(module.slot),
        .slot = module.slot,
        .offset = module.offset,
        .address = sc->bus.slots[module.slot].address + module.offset,
        .cookie = module.cookie,
        .speed = sc->bus.speed,
    };
    strlcpy(args.name, module.name, sizeof(args.name));
    // Several built-in devices may share a slot; setting its bit again changes nothing.
    sc->occupied |= bit(module.slot);
    const int locators[] = {int(module.slot), int(module.offset)};
    config_found(sc->dev, &args, tcprint, {.submatch = config_stdsubmatch, .locators = locators});
}

const tc_bus_ops* bus_ops() { return device_lookup_private<tc_softc>(&tc_cd, 0)->bus.ops; }

} // namespace

bool tc_checkslot(vaddr_t slot_address, char name[TC_ROM_LLEN + 1], vaddr_t* header)
{
    static constexpr size_t header_offsets[] = {0x3e0, 0x3c03e0};
    // The first offset with a valid header wins, and the outputs are written only then.
    for (size_t offset : header_offsets) {
        const auto* rom = reinterpret_cast<const tc_rom_header*>(slot_address + offset);
        if (!is_valid(rom))
            continue;
        // The turn with i equal to TC_ROM_LLEN writes the terminator, so name needs nine bytes.
        // Trailing blanks are kept.
        for (size_t i = 0; name && i <= TC_ROM_LLEN; i++)
            name[i] = i < TC_ROM_LLEN ? rom->module[i].lane[0] : '\0';
        if (header)
            *header = slot_address + offset;
        return true;
    }
    return false;
}

void tcattach(device* self, const tc_bus_description* bus)
{
    auto* sc = device_private<tc_softc>(self);
    *sc = {.dev = self, .bus = *bus};
    aprint_normal(": %s MHz clock\n", bus->speed == TC_SPEED_25_MHZ ? "25" : "12.5");

    for (unsigned i = 0; i < bus->builtin_count; i++) {
        const tc_builtin& builtin = bus->builtins[i];
        // The slot number indexes bus->slots in the lines below, so a bad one has to stop here.
        if (builtin.slot >= bus->slot_count)
            panic("tcattach: builtin %d slot > nslots", i);
        // A built-in device that does not answer leaves its slot unmarked, and the ROM scan below
        // still tries it.
        if (!badaddr(bus->slots[builtin.slot].address + builtin.offset, sizeof(uint32_t)))
            attach_module(sc, builtin);
    }

    // Counts down without wrapping the unsigned index: a slot_count of 3 gives 2, 1, 0, and a
    // count of 0 gives no turn.
    for (unsigned slot = bus->slot_count; slot-- > 0;) {
        const auto [address, cookie] = bus->slots[slot];
        char name[TC_ROM_LLEN + 1];
        if (!(sc->occupied & bit(slot)) && !badaddr(address, sizeof(uint32_t)) &&
            tc_checkslot(address, name, nullptr))
            attach_module(sc, {name, slot, 0, cookie});
    }
}

void tc_intr_establish(device* dev, int cookie, int level, intr_handler handler, void* arg)
{
    bus_ops()->intr_establish(dev, cookie, level, handler, arg);
}

void tc_intr_disestablish(device* dev, int cookie) { bus_ops()->intr_disestablish(dev, cookie); }
const evcnt* tc_intr_evcnt(device* dev, int cookie) { return bus_ops()->intr_evcnt(dev, cookie); }
