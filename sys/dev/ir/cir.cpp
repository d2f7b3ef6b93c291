// The consumer-infrared device, /dev/cirN, of remote-control receivers. It keeps one parameter word and
// passes opens, reads, writes and parameter changes to its provider; what a read returns is the provider's.
#include "abi/errno.h"
#include "abi/filio.h"
#include "abi/poll.h"
#include "arch/mips/intr.h"
#include "dev/ir/ir.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/fd/select.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/vfs/vnode.h"

// Serves a character device by handing its calls to a table of functions that the parent supplies
// at attach. The minor number picks the unit; open, read, write and ioctl first pass through a
// common check for a missing or inactive unit, while close and poll look the unit up themselves.
// Open and close keep a flag that admits one opener at a time. Poll alone answers from the softc,
// using a count and a select record shared with the provider.
extern cfdriver cir_cd;
extern const cdevsw cir_cdevsw;

namespace {

cir_softc* unit_of(dev_t dev) { return device_lookup_private<cir_softc>(&cir_cd, minor(dev)); }

// Returns null exactly when `*error` is nonzero: ENXIO for no such unit, EIO for one that is no
// longer active. Callers can therefore return `error` whenever they get null.
cir_softc* usable(dev_t dev, int* error)
{
    cir_softc* sc = unit_of(dev);
    *error = sc == nullptr ? ENXIO : !device_is_active(sc->sc_dev) ? EIO : 0;
    return *error ? nullptr : sc;
}

int ciropen(dev_t dev, int flag, int mode, lwp* l)
{
    int error;
    cir_softc* sc = usable(dev, &error);
    if (sc == nullptr)
        return error;
    if (sc->sc_open)
        return EBUSY;
    // Cleared before im_open, so that anything the provider counts while opening is kept.
    sc->sc_rdframes = 0;
    if (sc->sc_methods->im_open)
        TRY(sc->sc_methods->im_open(sc->sc_handle, flag, mode, l->process));
    // Set only once the provider has agreed; a failed im_open leaves the unit free for another
    // try.
    sc->sc_open = 1;
    return 0;
}

int circlose(dev_t dev, int flag, int mode, lwp* l)
{
    // Looked up without the activity test, so a unit that has been deactivated can still be
    // closed.
    cir_softc* sc = unit_of(dev);
    if (sc == nullptr)
        return ENXIO;
    const int error =
        sc->sc_methods->im_close ? sc->sc_methods->im_close(sc->sc_handle, flag, mode, l->process) : 0;
    // Cleared even when im_close reports an error, or the unit would stay busy for good.
    sc->sc_open = 0;
    return error;
}

int cirread(dev_t dev, uio* io, int flag)
{
    int error;
    cir_softc* sc = usable(dev, &error);
    if (sc == nullptr)
        return error;
    return sc->sc_methods->im_read(sc->sc_handle, io, flag);
}

int cirwrite(dev_t dev, uio* io, int flag)
{
    int error;
    cir_softc* sc = usable(dev, &error);
    if (sc == nullptr)
        return error;
    return sc->sc_methods->im_write(sc->sc_handle, io, flag);
}

int cirioctl(dev_t dev, ioctl_word cmd, void* data, int, lwp*)
{
    int error;
    cir_softc* sc = usable(dev, &error);
    if (sc == nullptr)
        return error;
    switch (cmd) {
    case CIR_SET_PARAMS: {
        auto* params = static_cast<cir_params*>(data);
        // The provider sees the parameters first and may change them through the pointer. They are
        // stored only after it succeeds, so CIR_GET_PARAMS returns what was last accepted.
        TRY(sc->sc_methods->im_setparams(sc->sc_handle, params));
        sc->sc_params = *params;
        return 0;
    }
    case CIR_GET_PARAMS:
        *static_cast<cir_params*>(data) = sc->sc_params;
        return 0;
    case FIONBIO:
        return 0;
    default:
        return EINVAL;
    }
}

// Only reading is served: data is there while the provider's count is above 0.
int cirpoll(dev_t dev, int events, lwp* l)
{
    cir_softc* sc = unit_of(dev);
    if (sc == nullptr || !device_is_active(sc->sc_dev))
        return POLLERR;
    const int wanted = events & (POLLIN | POLLRDNORM);
    if (!wanted)
        return 0;
    // The test and selrecord run under one splvm. Otherwise the provider's interrupt could raise
    // the count and notify between the two, and the poller would sleep with data waiting.
    const int s = splvm();
    const int ready = sc->sc_rdframes > 0 ? wanted : 0;
    if (!ready)
        selrecord(l, &sc->sc_rdsel);
    splx(s);
    return ready;
}

int cir_match(device_t, cfdata*, void* aux)
{
    return static_cast<ir_attach_args*>(aux)->ia_type == IR_TYPE_CIR;
}

void cir_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<cir_softc>(self);
    const auto* ia = static_cast<ir_attach_args*>(aux);
    sc->sc_dev = self;
    // ia_methods is an untyped pointer; the cast holds because cir_match accepts only IR_TYPE_CIR.
    // Only im_open and im_close may be null in the table, as the others are called without a test.
    sc->sc_methods = static_cast<const cir_methods*>(ia->ia_methods);
    sc->sc_handle = ia->ia_handle;
    selinit(&sc->sc_rdsel);
    aprint_normal("\n");
}

int cir_detach(device_t self, int)
{
    auto* sc = device_private<cir_softc>(self);
    // A poller would sleep on: nothing wakes it once the unit has gone, and its poll now finds none.
    selnotify(&sc->sc_rdsel, 0, 0);
    const int major = cdevsw_lookup_major(&cir_cdevsw);
    const int unit = device_unit(self);
    vdevgone(major, unit, unit, VCHR);
    // Comes last, since vdevgone first revokes the vnodes through which a poller could still reach
    // the record.
    seldestroy(&sc->sc_rdsel);
    return 0;
}

int cir_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}

} // namespace

MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, cir, "ir", cir_modcmd);

cfattach cir_ca = {
    .name = "cir",
    .private_size = sizeof(cir_softc),
    .match = cir_match,
    .attach = cir_attach,
    .detach = cir_detach,
};

extern const cdevsw cir_cdevsw = {
    .open = ciropen,
    .close = circlose,
    .read = cirread,
    .write = cirwrite,
    .ioctl = cirioctl,
    .poll = cirpoll,
    .kqfilter = seltrue_kqfilter,
    .flags = DEVSW_TYPE_OTHER,
};
