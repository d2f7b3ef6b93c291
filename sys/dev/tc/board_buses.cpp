// What each TURBOchannel board has on its buses: the slots and built-in modules of the TURBOchannel, the
// devices of the IOASIC, and the 5000/200's system module, whose devices hang off the internal bus.
#include "arch/pmax/ibus.h"
#include "arch/pmax/platform.h"
#include "dev/tc/ioasic.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/default_ops.h"
#include "lib/string.h"

#include <span>

static bool module_is(void* aux, const char* name)
{
    return strncmp(static_cast<tc_child_args*>(aux)->name, name, TC_ROM_LLEN) == 0;
}

void ioasic_intr_establish(device* dev, int cookie, int level, intr_handler handler, void* arg)
{
    platform.intr_establish(dev, cookie, level, handler, arg);
}

const evcnt* ioasic_intr_evcnt(device*, int) { return nullptr; }

// The TURBOchannel

static constexpr tc_bus_ops tc_ds_ops = {
    .intr_evcnt = nullret,
    .intr_establish = ibus_intr_establish,
    .intr_disestablish = [](device*, int) { printf("cannot disestablish TC interrupts\n"); },
    .get_dma_tag = [](unsigned) -> bus_dma_tag_t { return &pmax_default_bus_dma_tag; },
};

template <size_t Slots, size_t Builtins>
static constexpr tc_bus_description describe(tc_speed speed, const tc_slot (&slots)[Slots],
                                             const tc_builtin (&builtins)[Builtins])
{
    return {"tc", normal_memt, speed, Slots, slots, Builtins, builtins, &tc_ds_ops};
}

static constexpr tc_slot kn02_slots[] = {
    {0xbe000000, SYS_DEV_OPT0},  {0xbe400000, SYS_DEV_OPT1}, {0xbe800000, SYS_DEV_OPT2},
    {0xbec00000, SYS_DEV_NONE},  {0xbf000000, SYS_DEV_NONE}, {0xbf400000, SYS_DEV_SCSI},
    {0xbf800000, SYS_DEV_LANCE}, {0xbfc00000, SYS_DEV_NONE},
};
static constexpr tc_slot kmin_slots[] = {{0xb0000000, SYS_DEV_OPT0},
                                         {0xb4000000, SYS_DEV_OPT1},
                                         {0xb8000000, SYS_DEV_OPT2},
                                         {0xbc000000, SYS_DEV_NONE}};
static constexpr tc_slot kn03_slots[] = {{0xbe000000, SYS_DEV_OPT0},
                                         {0xbe800000, SYS_DEV_OPT1},
                                         {0xbf000000, SYS_DEV_OPT2},
                                         {0xbf800000, SYS_DEV_NONE}};
static constexpr tc_slot xine_slots[] = {{0xb0000000, SYS_DEV_OPT0},
                                         {0xb4000000, SYS_DEV_OPT1},
                                         {0xa8000000, SYS_DEV_NONE},
                                         {0xbc000000, SYS_DEV_NONE}};

static constexpr tc_builtin kn02_builtins[] = {
    {"KN02SYS ", 7, 0, SYS_DEV_NONE}, {"PMAD-AA ", 6, 0, SYS_DEV_LANCE}, {"PMAZ-AA ", 5, 0, SYS_DEV_SCSI}};
static constexpr tc_builtin ioasic_builtins[] = {{"IOCTL   ", 3, 0, SYS_DEV_SCSI}};
static constexpr tc_builtin xine_builtins[] = {{"IOCTL   ", 3, 0, SYS_DEV_SCSI},
                                               {"PMAG-DV ", 2, 0, SYS_DEV_OPT2}};

static constexpr auto kn02_tc_desc = describe(TC_SPEED_25_MHZ, kn02_slots, kn02_builtins);
static constexpr auto kmin_tc_desc = describe(TC_SPEED_12_5_MHZ, kmin_slots, ioasic_builtins);
static constexpr auto kn03_tc_desc = describe(TC_SPEED_25_MHZ, kn03_slots, ioasic_builtins);
static constexpr auto xine_tc_desc = describe(TC_SPEED_12_5_MHZ, xine_slots, xine_builtins);

static const tc_bus_description& board_turbochannel()
{
    switch (systype) {
    case DS_3MAX:
        return kn02_tc_desc;
    case DS_3MIN:
        return kmin_tc_desc;
    case DS_3MAXPLUS:
        return kn03_tc_desc;
    case DS_MAXINE:
        return xine_tc_desc;
    default:
        panic("tcbus_attach: no TURBOchannel configured for systype = %d", systype);
    }
}

static bool tcbus_found;

static int tcbus_match(device*, cfdata*, void* aux) { return !tcbus_found && mainbus_offers(aux, "tcbus"); }

static void tcbus_attach(device*, device* self, void*)
{
    tcbus_found = true;
    tcattach(self, &board_turbochannel());
}

constinit cfattach tc_ca = {
    .name = "tc", .private_size = sizeof(tc_softc), .match = tcbus_match, .attach = tcbus_attach};

// The IOASIC

static constexpr ioasic_dev kmin_ioasic_devs[] = {
    {"PMAD-BA ", IOASIC_LANCE, SYS_DEV_LANCE}, {"scc", IOASIC_SCC0, SYS_DEV_SCC0},
    {"scc", IOASIC_SCC1, SYS_DEV_SCC1},        {"mc146818", IOASIC_CLOCK, SYS_DEV_NONE},
    {"asc", IOASIC_SCSI, SYS_DEV_SCSI},
};

static constexpr ioasic_dev kn03_ioasic_devs[] = {
    {"PMAD-BA ", IOASIC_LANCE, SYS_DEV_LANCE},
    {"z8530   ", IOASIC_SCC0, SYS_DEV_SCC0},
    {"z8530   ", IOASIC_SCC1, SYS_DEV_SCC1},
    {"mc146818", IOASIC_CLOCK, SYS_DEV_NONE},
    {"asc", IOASIC_SCSI, SYS_DEV_SCSI},
    {"(TC0)", 0, SYS_DEV_OPT0},
    {"(TC1)", 0, SYS_DEV_OPT1},
    {"(TC2)", 0, SYS_DEV_OPT2},
};

static constexpr ioasic_dev xine_ioasic_devs[] = {
    {"PMAD-BA ", IOASIC_LANCE, SYS_DEV_LANCE},
    {"scc", IOASIC_SCC0, SYS_DEV_SCC0},
    {"mc146818", IOASIC_CLOCK, SYS_DEV_NONE},
    {"isdn", IOASIC_ISDN, SYS_DEV_ISDN},
    {"dtop", IOASIC_DTOP, SYS_DEV_DTOP},
    {"fdc", IOASIC_FLOPPY, SYS_DEV_FDC},
    {"asc", IOASIC_SCSI, SYS_DEV_SCSI},
    {"(TC0)", 0, SYS_DEV_OPT0},
    {"(TC1)", 0, SYS_DEV_OPT1},
    {"(TC2)", 0, SYS_DEV_OPT2},
};

static std::span<const ioasic_dev> board_ioasic_devices()
{
    switch (systype) {
    case DS_3MIN:
        return kmin_ioasic_devs;
    case DS_3MAXPLUS:
        return kn03_ioasic_devs;
    case DS_MAXINE:
        return xine_ioasic_devs;
    default:
        panic("ioasicmatch: how did we get here?");
    }
}

static bool ioasic_found;

static int ioasicmatch(device*, cfdata*, void* aux) { return !ioasic_found && module_is(aux, "IOCTL   "); }

static void ioasicattach(device*, device* self, void* aux)
{
    const auto* args = static_cast<tc_child_args*>(aux);
    auto* sc = device_private<ioasic_softc>(self);
    ioasic_found = true;
    *sc = {.dev = self, .memt = args->memt, .dmat = args->dmat, .base = args->address};
    if (bus_space_map(sc->memt, mips_kseg_to_phys(args->address), IOASIC_SIZE, 0, &sc->handle) != 0)
        return printf("%s: unable to map device\n", device_xname(self));
    aprint_normal("\n");
    const auto devices = board_ioasic_devices();
    ioasic_attach_devs(sc, devices.data(), devices.size());
}

constinit cfattach ioasic_ca = {
    .name = "ioasic", .private_size = sizeof(ioasic_softc), .match = ioasicmatch, .attach = ioasicattach};

// The 5000/200's system module

static constexpr ibus_child_args kn02sys_devs[] = {{"mc146818", SYS_DEV_NONE, 0xbfe80000},
                                                   {"dc", SYS_DEV_SCC0, 0xbfe00000}};

static int kn02sys_match(device*, cfdata*, void* aux) { return module_is(aux, "KN02SYS "); }
static void kn02sys_attach(device*, device* self, void*) { ibus_attach_children(self, kn02sys_devs); }

constinit cfattach kn02sys_ca = {.name = "kn02sys", .match = kn02sys_match, .attach = kn02sys_attach};
