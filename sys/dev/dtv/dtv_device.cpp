// The digital-TV device: one unit per receiver, with three files per unit: the frontend (tuning and signal
// figures), the demultiplexer (dtv_demux.cpp) and the DVR stream (dtv_buffer.cpp). The hardware is opened
// with the first of them and closed with the last.
#include "abi/poll.h"
#include "arch/mips/intr.h"
#include "dev/dtv/dtv_private.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"

extern cfdriver dtv_cd;
extern const cdevsw dtv_cdevsw;

namespace {

constexpr const char* type_names[] = {" [QPSK]", " [QAM]", " [OFDM]", " [ATSC]"};

unsigned kind_of(dev_t dev) { return (minor(dev) >> DTV_KIND_SHIFT) & 0x0f; }

uint16_t node_bit(dev_t dev) { return uint16_t(1u << kind_of(dev)); }

} // namespace

static int dtv_match(device_t, cfdata*, void*) { return 1; }

int dtv_print(void*, const char* parent_name)
{
    if (parent_name)
        aprint_normal("dtv at %s", parent_name);
    return PRINT_UNCONFIGURED;
}

static void dtv_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<dtv_softc>(self);
    const auto* args = static_cast<const dtv_attach_args*>(aux);
    sc->dev = self;
    sc->hw = args->hw;
    sc->priv = args->priv;
    mutex_init(&sc->lock, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&sc->free_lock, MUTEX_DEFAULT, IPL_SCHED);
    mutex_init(&sc->filled_lock, MUTEX_DEFAULT, IPL_SCHED);
    mutex_init(&sc->demux_lock, MUTEX_DEFAULT, IPL_SCHED);
    cv_init(&sc->read_cv, "dtv");
    selinit(&sc->sel);
    dtv_scatter_buf_init(&sc->scatter);
    if (dtv_buffer_realloc(sc, DTV_BUFFER_SIZE)) {
        aprint_error(": no memory\n");
        sc->dying = true;
        return;
    }
    sc->demux_head = sc->demux_tail = nullptr;
    sc->stream_count = 0;
    dtv_frontend_info info = {};
    sc->hw->get_devinfo(sc->priv, &info);
    info.name[sizeof info.name - 1] = '\0';
    aprint_naive("\n");
    aprint_normal(": %s", info.name);
    if (info.type >= 0 && info.type < int32_t(sizeof type_names / sizeof type_names[0]))
        aprint_normal("%s", type_names[info.type]);
    aprint_normal("\n");
}

static int dtv_detach(device_t self, int)
{
    auto* sc = device_private<dtv_softc>(self);
    // Files still open fail from now on: the demultiplexers' are cut off, the nodes' revoked.
    dtv_demux_detach(sc);
    {
        spin_guard held(sc->filled_lock);
        cv_broadcast(&sc->read_cv);
    }
    const int major_number = cdevsw_lookup_major(&dtv_cdevsw), unit = device_unit(self);
    for (const unsigned kind : {DTV_KIND_FRONTEND, DTV_KIND_DEMUX, DTV_KIND_DVR}) {
        const int minor_number = int(kind << DTV_KIND_SHIFT) | unit;
        vdevgone(major_number, minor_number, minor_number, VCHR);
    }
    cv_destroy(&sc->read_cv);
    mutex_destroy(&sc->free_lock);
    mutex_destroy(&sc->filled_lock);
    seldestroy(&sc->sel);
    (void)dtv_buffer_realloc(sc, 0);
    dtv_scatter_buf_destroy(&sc->scatter);
    mutex_destroy(&sc->demux_lock);
    mutex_destroy(&sc->lock);
    return 0;
}

cfattach dtv_ca = {
    .name = "dtv",
    .private_size = sizeof(dtv_softc),
    .match = dtv_match,
    .attach = dtv_attach,
    .detach = dtv_detach,
};

static dtv_softc* dtv_unit(dev_t dev)
{
    return device_lookup_private<dtv_softc>(&dtv_cd, int(minor(dev) & DTV_UNIT_MASK));
}

void dtv_common_close(dtv_softc* sc)
{
    mutex_guard held(sc->lock);
    if (--sc->open_count == 0) {
        sc->hw->close(sc->priv);
        dtv_buffer_destroy(sc);
    }
}

static int dtvopen(dev_t dev, int flags, int mode, lwp* l)
{
    dtv_softc* sc = dtv_unit(dev);
    if (!sc)
        return ENXIO;
    if (sc->dying)
        return ENODEV;
    {
        mutex_guard held(sc->lock);
        // The stream has one reader: a second would take blocks the first has not read.
        if (kind_of(dev) == DTV_KIND_DVR) {
            if (sc->dvr_open)
                return EBUSY;
        }
        // A node's close comes once, at its last close, however often it was opened: a node already open
        // holds its count. Each demultiplexer file closes on its own and counts itself.
        if (kind_of(dev) != DTV_KIND_DEMUX && (sc->nodes_open & node_bit(dev)))
            return 0;
        if (sc->open_count == 0) {
            TRY(sc->hw->open(sc->priv, flags));
            memset(sc->pids, 0, sizeof sc->pids);
        }
        sc->open_count++;
        if (kind_of(dev) != DTV_KIND_DEMUX)
            sc->nodes_open |= node_bit(dev);
        if (kind_of(dev) == DTV_KIND_DVR) {
            sc->dvr_open = true;
            sc->dvr_cancelled = false;
        }
    }
    if (kind_of(dev) == DTV_KIND_DEMUX)
        return dtv_demux_open(sc, flags, mode, l);
    return 0;
}

// Ahead of the last close: a reader of the stream that waits is woken, and fails.
static int dtvcancel(dev_t dev, int, int, lwp*)
{
    dtv_softc* sc = dtv_unit(dev);
    if (!sc)
        return ENXIO;
    if (kind_of(dev) == DTV_KIND_DVR) {
        spin_guard held(sc->filled_lock);
        sc->dvr_cancelled = true;
        cv_broadcast(&sc->read_cv);
    }
    return 0;
}

static int dtvclose(dev_t dev, int, int, lwp*)
{
    dtv_softc* sc = dtv_unit(dev);
    if (!sc)
        return ENXIO;
    {
        mutex_guard held(sc->lock);
        if (kind_of(dev) == DTV_KIND_DVR)
            sc->dvr_open = false;
        if (!(sc->nodes_open & node_bit(dev)))
            return 0;
        sc->nodes_open &= uint16_t(~node_bit(dev));
    }
    dtv_common_close(sc);
    return 0;
}

static int dtvread(dev_t dev, uio* uio, int ioflag)
{
    dtv_softc* sc = dtv_unit(dev);
    if (!sc || kind_of(dev) != DTV_KIND_DVR)
        return ENXIO;
    return dtv_buffer_read(sc, uio, ioflag);
}

static int dtvpoll(dev_t dev, int events, lwp* l)
{
    dtv_softc* sc = dtv_unit(dev);
    if (!sc)
        return POLLERR;
    switch (kind_of(dev)) {
    case DTV_KIND_FRONTEND:
        return POLLIN | POLLPRI;
    case DTV_KIND_DVR:
        return dtv_buffer_poll(sc, events, l);
    default:
        return POLLERR;
    }
}

static int dtv_frontend_ioctl(dtv_softc* sc, ioctl_word cmd, void* data)
{
    switch (cmd) {
    case DTV_FE_READ_STATUS:
        *static_cast<uint32_t*>(data) = sc->hw->get_status(sc->priv);
        return 0;
    case DTV_FE_READ_BER:
        *static_cast<uint32_t*>(data) = 0;
        return 0;
    case DTV_FE_READ_SNR:
        *static_cast<uint16_t*>(data) = uint16_t(sc->hw->get_snr(sc->priv));
        return 0;
    case DTV_FE_READ_SIGNAL_STRENGTH:
        *static_cast<uint16_t*>(data) = uint16_t(sc->hw->get_signal_strength(sc->priv));
        return 0;
    case DTV_FE_SET_FRONTEND:
        return sc->hw->set_tuner(sc->priv, static_cast<const dtv_frontend_params*>(data));
    case DTV_FE_GET_INFO:
        *static_cast<dtv_frontend_info*>(data) = {};
        sc->hw->get_devinfo(sc->priv, static_cast<dtv_frontend_info*>(data));
        return 0;
    default:
        return EINVAL;
    }
}

static int dtvioctl(dev_t dev, ioctl_word cmd, void* data, int, lwp*)
{
    dtv_softc* sc = dtv_unit(dev);
    if (!sc)
        return ENXIO;
    if (kind_of(dev) != DTV_KIND_FRONTEND)
        return EINVAL;
    return dtv_frontend_ioctl(sc, cmd, data);
}

static int dtvwrite(dev_t, uio*, int) { return ENODEV; }
static void dtvstop(tty*, int) {}
static int dtv_nodiscard(dev_t, off_t, off_t) { return ENODEV; }

extern const cdevsw dtv_cdevsw = {
    .open = dtvopen,
    .cancel = dtvcancel,
    .close = dtvclose,
    .read = dtvread,
    .write = dtvwrite,
    .ioctl = dtvioctl,
    .stop = dtvstop,
    .poll = dtvpoll,
    .mmap = nommap,
    .kqfilter = seltrue_kqfilter,
    .discard = dtv_nodiscard,
    .flags = DEVSW_MPSAFE,
};

static int dtv_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}

MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, dtv, nullptr, dtv_modcmd);
