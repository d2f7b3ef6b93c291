// The driver of whatever no other driver wants: a node through which programs can send their own commands.
#include "dev/scsipi/scsipi.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"

// Gives a peripheral that no better driver claims a character device whose ioctls go straight to
// the scsipi layer. Attach stores the peripheral itself as the device's private data, and open,
// close and ioctl find it again through the minor number. An open takes the peripheral exclusively
// and the close gives it back.
extern cfdriver uk_cd;

// The peripheral is the device's private record.
static scsipi_periph* periph_of(dev_t dev)
{
    return device_lookup_private<scsipi_periph>(&uk_cd, minor(dev));
}

static int ukopen(dev_t dev, int, int, lwp*) { return scsipi_open_exclusive(periph_of(dev), true); }

static int ukclose(dev_t dev, int, int, lwp*)
{
    scsipi_close_exclusive(periph_of(dev));
    return 0;
}

static int ukioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    return scsipi_do_ioctl(periph_of(dev), dev, cmd, data, flags, l);
}

extern const cdevsw uk_cdevsw = {
    .open = ukopen,
    .close = ukclose,
    .ioctl = ukioctl,
    .devtounit = dev_minor_unit,
    .driver = &uk_cd,
};

// Accepts whatever is offered, but with the lowest priority that still counts as a match, so a
// driver that returns more than 1 gets the device instead.
static int ukmatch(device_t, cfdata*, void*) { return 1; }

static void ukattach(device_t, device_t self, void* aux)
{
    scsipi_periph* periph = static_cast<periph_attach_args*>(aux)->periph;
    device_set_private(self, periph);
    scsipi_periph_claim(periph, self, nullptr);
    aprint_naive("\n");
    aprint_normal("\n");
    scsipi_register_power_handler(self);
}

static int ukdetach(device_t self, int)
{
    scsipi_periph_revoke(device_private<scsipi_periph>(self), nullptr, &uk_cdevsw, 1);
    pmf_device_deregister(self);
    return 0;
}

cfattach uk_ca = {.name = "uk", .match = ukmatch, .attach = ukattach, .detach = ukdetach};
