// The IrDA frame device, /dev/irframeN: one read or write is one frame. It keeps the link's parameters and
// checks the caller; the bridge below does the rest through its irframe_methods.
#include "abi/errno.h"
#include "abi/filio.h"
#include "abi/poll.h"
#include "dev/ir/ir.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/vfs/vnode.h"

// Checks each call on a frame device and forwards it to the table of functions given by the parent
// bridge. Attach stores the table and asks once for the supported speeds; open then claims the
// unit for one user and applies default link parameters. Every later parameter change goes through
// one function, which tests the speed against that stored mask and records what was accepted.
// Reads and writes are measured against the recorded frame size. Separate helpers wrap a uio's
// bytes in SIR framing and print a child's name for bridges.
extern cfdriver irframe_cd;
extern const cdevsw irframe_cdevsw;

namespace {

// Applied at each open and by IRDA_RESET_PARAMS, without passing the limits below, which are
// tested only for IRDA_SET_PARAMS.
constexpr irframe_params IRDA_DEFAULTS = {.speed = 9600, .ebofs = 12, .maxsize = 386};
constexpr uint32_t IRDA_MAX_FRAME_SIZE = 2048, IRDA_MAX_EBOFS = 64;

struct speed_bit {
    uint32_t speed;
    int bit;
};
// Ties each speed to its bit in the bridge's mask. A speed that is not listed here is refused,
// whatever the bridge offers.
constexpr speed_bit irda_speeds[] = {
    {2400, IRDA_SPEED_2400},         {9600, IRDA_SPEED_9600},       {19200, IRDA_SPEED_19200},
    {38400, IRDA_SPEED_38400},       {57600, IRDA_SPEED_57600},     {115200, IRDA_SPEED_115200},
    {576000, IRDA_SPEED_576000},     {1152000, IRDA_SPEED_1152000}, {4000000, IRDA_SPEED_4000000},
    {16000000, IRDA_SPEED_16000000},
};

} // namespace

struct irframe_softc {
    device* sc_dev;
    const irframe_methods* sc_methods;
    void* sc_handle;
    uint8_t sc_open;
    // The last parameters the bridge accepted. They are written together in irf_set_params, and
    // sc_maxsize is what bounds reads and writes.
    uint32_t sc_speed;
    uint32_t sc_ebofs;
    uint32_t sc_maxsize;
    int sc_speedmask;
};

namespace {

irframe_softc* unit_of(dev_t dev) { return device_lookup_private<irframe_softc>(&irframe_cd, minor(dev)); }

// The unit, when it exists and is active; else the error to give.
irframe_softc* usable(dev_t dev, int* error)
{
    irframe_softc* sc = unit_of(dev);
    *error = sc == nullptr ? ENXIO : !device_is_active(sc->sc_dev) ? EIO : 0;
    return *error ? nullptr : sc;
}

int irf_set_params(irframe_softc* sc, const irframe_params& params)
{
    bool supported = false;
    // A speed passes only if it is in the table and its bit is in the mask: 9600 needs
    // IRDA_SPEED_9600 in sc_speedmask.
    for (const speed_bit& s : irda_speeds)
        supported |= s.speed == params.speed && (sc->sc_speedmask & s.bit);
    if (!supported)
        return EINVAL;
    // The bridge gets a copy because im_set_params takes a pointer it may write through. The
    // caller's values are what is recorded, and only after the bridge succeeds, so a refusal keeps
    // the former ones.
    irframe_params copy = params;
    TRY(sc->sc_methods->im_set_params(sc->sc_handle, &copy));
    sc->sc_speed = params.speed;
    sc->sc_ebofs = params.ebofs;
    sc->sc_maxsize = params.maxsize;
    return 0;
}

int irframeopen(dev_t dev, int flag, int mode, lwp* l)
{
    int error;
    irframe_softc* sc = usable(dev, &error);
    if (sc == nullptr)
        return error;
    // One opener at a time: the flag is set only after im_open succeeds and stays until close.
    if (sc->sc_open)
        return EBUSY;
    TRY(sc->sc_methods->im_open(sc->sc_handle, flag, mode, l));
    // From here the open succeeds, whatever becomes of the defaults: their result is discarded,
    // and if the bridge refuses them the recorded parameters stay as they were.
    sc->sc_open = 1;
    (void)irf_set_params(sc, IRDA_DEFAULTS);
    return 0;
}

int irframeclose(dev_t dev, int flag, int mode, lwp* l)
{
    irframe_softc* sc = unit_of(dev);
    if (sc == nullptr)
        return ENXIO;
    // Cleared before the bridge is told, so calls that arrive while it closes already find the
    // unit shut. The activity test is left out so that an inactive unit can be closed too.
    sc->sc_open = 0;
    return sc->sc_methods->im_close ? sc->sc_methods->im_close(sc->sc_handle, flag, mode, l) : 0;
}

int irframeread(dev_t dev, uio* io, int flag)
{
    int error;
    irframe_softc* sc = usable(dev, &error);
    if (sc == nullptr)
        return error;
    if (!sc->sc_open)
        return EIO;
    // A read always has room for a whole frame.
    if (io->resid < sc->sc_maxsize)
        return EINVAL;
    return sc->sc_methods->im_read(sc->sc_handle, io, flag);
}

int irframewrite(dev_t dev, uio* io, int flag)
{
    int error;
    irframe_softc* sc = usable(dev, &error);
    if (sc == nullptr)
        return error;
    if (!sc->sc_open)
        return EIO;
    // The bound is the reverse of the one for reads: a write may be shorter than sc_maxsize but
    // not longer. With the default of 386, a 386-byte write passes and one of 387 gets EINVAL,
    // while a read needs room for at least 386.
    if (io->resid > sc->sc_maxsize)
        return EINVAL;
    return sc->sc_methods->im_write(sc->sc_handle, io, flag);
}

int irframeioctl(dev_t dev, ioctl_word cmd, void* data, int, lwp*)
{
    int error;
    irframe_softc* sc = usable(dev, &error);
    if (sc == nullptr)
        return error;
    if (!sc->sc_open)
        return EIO;
    switch (cmd) {
    case IRDA_RESET_PARAMS:
        return irf_set_params(sc, IRDA_DEFAULTS);
    case IRDA_SET_PARAMS: {
        const auto* params = static_cast<irframe_params*>(data);
        // Only size and EBOF count are limited here; the speed is checked in irf_set_params.
        if (params->maxsize > IRDA_MAX_FRAME_SIZE || params->ebofs > IRDA_MAX_EBOFS)
            return EINVAL;
        return irf_set_params(sc, *params);
    }
    case IRDA_GET_SPEEDMASK:
        // Asks the bridge again instead of returning the mask stored at attach.
        return sc->sc_methods->im_get_speeds(sc->sc_handle, static_cast<int*>(data));
    case IRDA_GET_TURNAROUNDMASK:
        return sc->sc_methods->im_get_turnarounds(sc->sc_handle, static_cast<int*>(data));
    case FIONBIO:
        return 0;
    default:
        return EINVAL;
    }
}

int irframepoll(dev_t dev, int events, lwp* l)
{
    irframe_softc* sc = unit_of(dev);
    if (sc == nullptr || !device_is_active(sc->sc_dev) || !sc->sc_open)
        return POLLHUP;
    return sc->sc_methods->im_poll(sc->sc_handle, events, l);
}

int irframekqfilter(dev_t dev, struct knote* kn)
{
    irframe_softc* sc = unit_of(dev);
    if (sc == nullptr)
        return ENXIO;
    // An inactive or unopened unit gives EPERM here, where irframepoll reports POLLHUP.
    if (!device_is_active(sc->sc_dev) || !sc->sc_open)
        return EPERM;
    return sc->sc_methods->im_kqfilter(sc->sc_handle, kn);
}

int irframe_match(device_t, cfdata*, void* aux)
{
    return static_cast<ir_attach_args*>(aux)->ia_type == IR_TYPE_IRFRAME;
}

void irframe_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<irframe_softc>(self);
    const auto* ia = static_cast<ir_attach_args*>(aux);
    sc->sc_dev = self;
    // The cast relies on irframe_match having accepted only IR_TYPE_IRFRAME, since the attach
    // arguments carry the table untyped.
    sc->sc_methods = static_cast<const irframe_methods*>(ia->ia_methods);
    sc->sc_handle = ia->ia_handle;
    (void)sc->sc_methods->im_get_speeds(sc->sc_handle, &sc->sc_speedmask);
    // A colon comes before the first class and a comma before each later one: a mask with SIR and
    // FIR bits prints ": SIR, FIR".
    const char* delimiter = ":";
    static constexpr struct {
        int bits;
        const char* format;
    } classes[] = {{IRDA_SPEEDS_SIR, "%s SIR"},
                   {IRDA_SPEEDS_MIR, "%s MIR"},
                   {IRDA_SPEEDS_FIR, "%s FIR"},
                   {IRDA_SPEEDS_VFIR, "%s VFIR"}};
    for (const auto& c : classes) {
        if (sc->sc_speedmask & c.bits) {
            aprint_normal(c.format, delimiter);
            delimiter = ",";
        }
    }
    aprint_normal("\n");
    // Without a power handler the device still attaches; the failure is only reported.
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

int irframe_detach(device_t self, int)
{
    pmf_device_deregister(self);
    const int major = cdevsw_lookup_major(&irframe_cdevsw);
    const int unit = device_unit(self);
    // Revokes the vnodes of this one unit, so that no open descriptor can reach the softc once
    // detach is done.
    vdevgone(major, unit, unit, VCHR);
    return 0;
}

} // namespace

int irda_sir_frame(uint8_t* out, size_t size, uio* io, int ebofs)
{
    constexpr size_t SIR_CHUNK = 512;
    sir_framer framer;
    sir_framer_begin(&framer, out, size, ebofs);
    uint8_t chunk[SIR_CHUNK];
    while (io->resid > 0) {
        // The frame passes through a small stack buffer piece by piece, so its length need not be
        // known beforehand: 1100 bytes go as 512, 512 and 76. The framer carries its state from
        // one piece to the next.
        const size_t n = io->resid < SIR_CHUNK ? io->resid : SIR_CHUNK;
        // Errors are negated because a positive result is the frame's length. On this path `out`
        // may hold part of a frame and the uio is partly consumed, so neither can be used as it
        // stands.
        if (int error = uiomove(chunk, n, io))
            return -error;
        sir_framer_add(&framer, chunk, n);
    }
    return sir_framer_end(&framer);
}

int ir_print(void* aux, const char* parent_name)
{
    const auto* ia = static_cast<ir_attach_args*>(aux);
    // The name is printed only when a parent name is given, and a kind that is neither of the two
    // prints as an empty name.
    if (parent_name) {
        const char* name = ia->ia_type == IR_TYPE_IRFRAME ? "irframe"
                           : ia->ia_type == IR_TYPE_CIR   ? "cir"
                                                          : "";
        aprint_normal("%s at %s", name, parent_name);
    }
    return PRINT_UNCONFIGURED;
}

MODULE_LIBRARY(MODULE_CLASS_MISC, ir, nullptr);

cfattach irframe_ca = {
    .name = "irframe",
    .private_size = sizeof(irframe_softc),
    .match = irframe_match,
    .attach = irframe_attach,
    .detach = irframe_detach,
};

extern const cdevsw irframe_cdevsw = {
    .open = irframeopen,
    .close = irframeclose,
    .read = irframeread,
    .write = irframewrite,
    .ioctl = irframeioctl,
    .poll = irframepoll,
    .kqfilter = irframekqfilter,
    .flags = DEVSW_TYPE_OTHER,
};
