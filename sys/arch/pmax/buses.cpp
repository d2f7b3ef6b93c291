// The internal bus: the devices at fixed addresses on the 3100 and the 5100.
#include "arch/pmax/ibus.h"
#include "arch/pmax/platform.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/default_ops.h"
#include "lib/string.h"

#include <span>

// Attaches the built-in devices of the 3100 and the 5100 from a fixed table, and passes interrupt
// set-up on to the board through `platform`. The attach function chooses the table by systype, and
// ibus_attach_children() offers its entries one by one to autoconfiguration.
void ibus_intr_establish(device* dev, int cookie, int level, intr_handler handler, void* arg)
{
    platform.intr_establish(dev, cookie, level, handler, arg);
}

// No entry gives a probe_size, so it is 0 and these devices attach without probing.
static constexpr ibus_child_args ibus_pmax_devs[] = {
    {"pm", SYS_DEV_NONE, 0xafc00000},       {"dc", SYS_DEV_SCC0, 0xbc000000},
    {"lance", SYS_DEV_LANCE, 0xb8000000},   {"sii", SYS_DEV_SCSI, 0xba000000},
    {"mc146818", SYS_DEV_NONE, 0xbd000000},
};
// Drops the first entry, so "pm" has to stay at the head of the table.
static constexpr auto ibus_mipsmate_devs = std::span(ibus_pmax_devs).subspan(1); // it has no screen

static int ibusprint(void* aux, const char* parent)
{
    const auto* args = static_cast<ibus_child_args*>(aux);
    if (parent)
        aprint_normal("%s at %s", args->name, parent);
    aprint_normal(" addr %#x", mips_kseg_to_phys(args->address));
    return PRINT_UNCONFIGURED;
}

void ibus_attach_children(device* self, std::span<const ibus_child_args> devices)
{
    aprint_normal("\n");
    // A copy, because the table is const and config_found() is handed a pointer that is not.
    for (ibus_child_args args : devices) {
        if (args.probe_size && badaddr(args.address, args.probe_size))
            continue;
        // The locator is the physical address: 0xbc000000 becomes 0x1c000000.
        const int locators[] = {int(mips_kseg_to_phys(args.address))};
        config_found(self, &args, ibusprint, {.submatch = config_stdsubmatch, .locators = locators});
    }
}

static bool ibus_found;

static int ibus_pmax_match(device*, cfdata*, void* aux)
{
    return !ibus_found && mainbus_offers(aux, "baseboard");
}

static void ibus_pmax_attach(device*, device* self, void*)
{
    ibus_found = true;
    // The choice below takes whatever is not DS_PMAX for a 5100, so other systems have to stop
    // here.
    if (systype != DS_PMAX && systype != DS_MIPSMATE)
        panic("ibus_pmax_attach: no ibus configured for systype = %d", systype);
    ibus_attach_children(self, systype == DS_PMAX ? std::span<const ibus_child_args>(ibus_pmax_devs)
                                                  : ibus_mipsmate_devs);
}

constinit cfattach ibus_pmax_ca = {.name = "ibus_pmax", .match = ibus_pmax_match, .attach = ibus_pmax_attach};
