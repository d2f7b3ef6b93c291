// The radio device: the machine-independent front of FM tuners, one file per tuner.
#include "dev/radio/radio_if.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/vfs/vnode.h"

// Passes character-device calls to a tuner driver through the table of operations that driver
// supplies. A tuner driver calls radio_attach_mi, and autoconfiguration carries its table and
// handle to radioattach, which stores them in the unit's softc. Open, close and ioctl then find
// that softc by minor number and call the matching operation with the stored handle. Operations
// may be null, so each is tested before its call.
extern cfdriver radio_cd;
extern const cdevsw radio_cdevsw;

namespace {

struct radio_softc {
    void* hw_hdl;
    device* dev;
    const radio_hw_if* hw_if;
};

struct radio_attach_args {
    const radio_hw_if* hw_if;
    void* hdl;
};

int radioprint(void*, const char* parent_name)
{
    if (parent_name)
        aprint_normal("radio at %s", parent_name);
    return PRINT_UNCONFIGURED;
}

} // namespace

device* radio_attach_mi(const radio_hw_if* hw_if, void* hdl, device* parent)
{
    // Can live on the stack because radioattach copies both pointers out before config_found
    // returns.
    radio_attach_args args = {.hw_if = hw_if, .hdl = hdl};
    return config_found(parent, &args, radioprint, {.iattr = "radiodev"});
}

static int radioprobe(device_t, cfdata*, void*) { return 1; }

static void radioattach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<radio_softc>(self);
    const auto* args = static_cast<const radio_attach_args*>(aux);
    sc->hw_if = args->hw_if;
    sc->hw_hdl = args->hdl;
    sc->dev = self;
    aprint_normal("\n");
}

static int radiodetach(device_t self, int)
{
    const int unit = device_unit(self);
    // The minor is the unit number, so the range is a single minor: unit 2 revokes the open vnodes
    // of minor 2 only.
    vdevgone(cdevsw_lookup_major(&radio_cdevsw), unit, unit, VCHR);
    return 0;
}

cfattach radio_ca = {
    .name = "radio",
    .private_size = sizeof(radio_softc),
    .match = radioprobe,
    .attach = radioattach,
    .detach = radiodetach,
};

static radio_softc* radio_unit(dev_t dev)
{
    auto* sc = device_lookup_private<radio_softc>(&radio_cd, int(minor(dev)));
    // A unit without an operations table counts as absent, so callers may use hw_if unchecked once
    // this returns non-null.
    return sc && sc->hw_if ? sc : nullptr;
}

static int radioopen(dev_t dev, int flags, int type, lwp* l)
{
    radio_softc* sc = radio_unit(dev);
    if (!sc)
        return ENXIO;
    // A tuner with no open operation needs no preparation, so opening it succeeds; radioclose does
    // likewise.
    return sc->hw_if->open ? sc->hw_if->open(sc->hw_hdl, flags, type, l->process) : 0;
}

static int radioclose(dev_t dev, int flags, int type, lwp* l)
{
    radio_softc* sc = radio_unit(dev);
    if (!sc)
        return ENXIO;
    return sc->hw_if->close ? sc->hw_if->close(sc->hw_hdl, flags, type, l->process) : 0;
}

static int radioioctl(dev_t dev, ioctl_word cmd, void* data, int, lwp*)
{
    radio_softc* sc = radio_unit(dev);
    if (!sc)
        return ENXIO;
    const radio_hw_if* hw = sc->hw_if;
    switch (cmd) {
    case RIOCGINFO:
        // EOPNOTSUPP means the tuner lacks a known command, while EINVAL below means the command
        // itself is unknown.
        return hw->get_info ? hw->get_info(sc->hw_hdl, static_cast<radio_info*>(data)) : EOPNOTSUPP;
    case RIOCSINFO:
        return hw->set_info ? hw->set_info(sc->hw_hdl, static_cast<radio_info*>(data)) : EOPNOTSUPP;
    case RIOCSSRCH:
        // Unlike the two info commands, the argument goes by value, so the tuner can't pass a
        // result back through it.
        return hw->search ? hw->search(sc->hw_hdl, *static_cast<int32_t*>(data)) : EOPNOTSUPP;
    default:
        return EINVAL;
    }
}

static int radio_nodiscard(dev_t, off_t, off_t) { return ENODEV; }

extern const cdevsw radio_cdevsw = {
    .open = radioopen,
    .close = radioclose,
    .read = enodev,
    .write = enodev,
    .ioctl = radioioctl,
    .discard = radio_nodiscard,
};
