/*
 * Offers each entry of a caller's device table to autoconfiguration as a child of the IOASIC. A
 * child's address is the softc's base plus the entry's offset, so base must be set before
 * ioasic_attach_devs() runs.
 */
#include "dev/tc/ioasic.h"

#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/string.h"

static int ioasicprint(void* aux, const char* parent)
{
    const auto* args = static_cast<ioasic_child_args*>(aux);
    if (parent)
        aprint_normal("%s at %s", args->name, parent);
    aprint_normal(" offset 0x%x", args->offset);
    return PRINT_UNCONFIGURED;
}

void ioasic_attach_devs(ioasic_softc* sc, const ioasic_dev* devs, size_t count)
{
    for (const ioasic_dev* dev = devs; dev < devs + count; dev++) {
        ioasic_child_args args = {
            .offset = dev->offset, .address = sc->base + dev->offset, .cookie = dev->cookie};
        // Copies at most TC_ROM_LLEN characters and a terminator; a longer table name is cut
        // short.
        strlcpy(args.name, dev->name, sizeof(args.name));
        const int locators[] = {int(dev->offset)};
        config_found(sc->dev, &args, ioasicprint, {.submatch = config_stdsubmatch, .locators = locators});
    }
}
