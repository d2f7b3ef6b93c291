// An FM receiver built on the Si470x tuner, under the radio device. The tuner's registers are HID feature
// reports: register r is report r + 1, three bytes with the id and the register's high and low byte.
// Frequencies are channels above a band base in steps of the channel spacing, both read from register 5.
#include "abi/errno.h"
#include "abi/radio.h"
#include "abi/uhid.h"
#include "dev/radio/radio_if.h"
#include "dev/usb/usbdivar.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"

namespace {

constexpr usb_devno slurm_devs[] = {{0x06e1, 0xa155}};
constexpr int SLURM_INTERFACE = 2;

// Registers and their bits.
constexpr int SI470X_POWERCFG = 2, SI470X_CHANNEL = 3, SI470X_SYSCONFIG2 = 5, SI470X_STATUSRSSI = 0x0a,
              SI470X_READCHAN = 0x0b;
constexpr uint16_t POWERCFG_DMUTE = 1 << 14, POWERCFG_MONO = 1 << 13, POWERCFG_ALWAYS = 1 << 15,
                   POWERCFG_SEEKUP = 1 << 9, POWERCFG_SEEK = 1 << 8, POWERCFG_SEEK_MASK = 0x0700;
constexpr uint16_t CHANNEL_TUNE = 1 << 15, CHANNEL_MASK = 0x03ff;
constexpr uint16_t SYSCONFIG2_VOLUME = 0x000f;
constexpr uint16_t STATUS_STC = 1 << 14, STATUS_SF_BL = 1 << 13, STATUS_ST = 1 << 8, STATUS_AFCRL = 1 << 12;

constexpr int AWAIT_TRIES = 50, AWAIT_MS = 2;
constexpr uint32_t VOLUME_STEP = 17, VOLUME_MAX = 255, SLURM_CAPS = 95;

} // namespace

struct slurm_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    uint32_t sc_band; // kHz, as last read; 0 before
    uint32_t sc_space;
    device* sc_child;
};

namespace {

uint16_t read_register(slurm_softc* sc, int r)
{
    uint8_t report[3] = {uint8_t(r + 1)};
    if (usbd_get_report(sc->sc_iface, UHID_FEATURE_REPORT, r + 1, report, sizeof report))
        return 0;
    return uint16_t(report[1] << 8 | report[2]);
}

void write_register(slurm_softc* sc, int r, uint16_t value)
{
    uint8_t report[3] = {uint8_t(r + 1), uint8_t(value >> 8), uint8_t(value)};
    (void)usbd_set_report(sc->sc_iface, UHID_FEATURE_REPORT, r + 1, report, sizeof report);
}

// Waits, 100 ms at the most, for a tune or seek to complete; a tuner that never says so is not waited for.
void slurm_si470x_await_stc(slurm_softc* sc)
{
    for (int i = 0; i < AWAIT_TRIES; i++) {
        (void)kpause("slurm", false, max(1u, mstohz(AWAIT_MS)), nullptr);
        if (read_register(sc, SI470X_STATUSRSSI) & (STATUS_STC | STATUS_SF_BL))
            return;
    }
}

// The band base and channel spacing from register 5, remembered for tuning.
uint16_t read_band(slurm_softc* sc)
{
    const uint16_t sysconfig2 = read_register(sc, SI470X_SYSCONFIG2);
    const unsigned spacing = sysconfig2 >> 4 & 3;
    sc->sc_space = spacing == 1 ? 100 : spacing == 2 ? 50 : 200;
    sc->sc_band = uint8_t((sysconfig2 & 0xff) - 64) & 0x80 ? 87'500 : 76'000;
    return sysconfig2;
}

int slurm_get_info(void* hdl, radio_info* info)
{
    auto* sc = static_cast<slurm_softc*>(hdl);
    const uint16_t power = read_register(sc, SI470X_POWERCFG);
    const uint16_t sysconfig2 = read_band(sc);
    const uint16_t status = read_register(sc, SI470X_STATUSRSSI);
    const uint16_t channel = read_register(sc, SI470X_READCHAN);
    info->mute = !(power & POWERCFG_DMUTE);
    info->volume = (sysconfig2 & SYSCONFIG2_VOLUME) * VOLUME_STEP;
    info->stereo = !(power & POWERCFG_MONO);
    info->ref_freq = 0;
    info->lock = 0;
    info->caps = SLURM_CAPS;
    info->freq = sc->sc_band + sc->sc_space * (channel & CHANNEL_MASK);
    info->status = (status & STATUS_ST ? 1 : 0) | (status & STATUS_AFCRL ? 0 : 2);
    return 0;
}

int slurm_set_info(void* hdl, radio_info* info)
{
    auto* sc = static_cast<slurm_softc*>(hdl);
    if (sc->sc_space == 0)
        (void)read_band(sc); // tuned before any query: no spacing to divide by yet
    // Below the band, or past its last channel, a channel number would wrap and tune another station.
    if (info->freq < sc->sc_band || (info->freq - sc->sc_band) / sc->sc_space > CHANNEL_MASK)
        return ERANGE;
    const auto channel = uint16_t((info->freq - sc->sc_band) / sc->sc_space);
    write_register(sc, SI470X_CHANNEL, CHANNEL_TUNE | channel);
    slurm_si470x_await_stc(sc);
    write_register(sc, SI470X_CHANNEL, channel);

    uint16_t power = read_register(sc, SI470X_POWERCFG);
    power = uint16_t((power & ~(POWERCFG_DMUTE | POWERCFG_MONO)) | POWERCFG_ALWAYS);
    if (!info->mute)
        power |= POWERCFG_DMUTE;
    if (!info->stereo)
        power |= POWERCFG_MONO;
    write_register(sc, SI470X_POWERCFG, power);

    // A volume above the scale is its top: its low bits alone could be silence.
    const uint16_t volume = uint16_t(min(info->volume, VOLUME_MAX) / VOLUME_STEP);
    const uint16_t sysconfig2 = read_register(sc, SI470X_SYSCONFIG2);
    write_register(sc, SI470X_SYSCONFIG2, uint16_t((sysconfig2 & ~SYSCONFIG2_VOLUME) | volume));
    return 0;
}

int slurm_search(void* hdl, int up)
{
    auto* sc = static_cast<slurm_softc*>(hdl);
    uint16_t power = uint16_t(read_register(sc, SI470X_POWERCFG) & ~POWERCFG_SEEK_MASK);
    if (up)
        power |= POWERCFG_SEEKUP;
    write_register(sc, SI470X_POWERCFG, power | POWERCFG_SEEK);
    slurm_si470x_await_stc(sc);
    write_register(sc, SI470X_POWERCFG, power);
    return 0;
}

constexpr radio_hw_if slurm_radio = {.open = nullptr,
                                     .close = nullptr,
                                     .get_info = slurm_get_info,
                                     .set_info = slurm_set_info,
                                     .search = slurm_search};

int slurm_match(device_t, cfdata*, void* aux)
{
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    if (uiaa->uiaa_ifaceno != SLURM_INTERFACE)
        return UMATCH_NONE;
    return usb_lookup_match(slurm_devs, uiaa->uiaa_vendor, uiaa->uiaa_product);
}

void slurm_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<slurm_softc>(self);
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uiaa->uiaa_device;
    sc->sc_iface = uiaa->uiaa_iface;
    aprint_normal("\n");
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    sc->sc_child = radio_attach_mi(&slurm_radio, sc, self);
}

int slurm_detach(device_t self, int flags)
{
    auto* sc = device_private<slurm_softc>(self);
    if (int error = config_detach_children(self, flags))
        return error;
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return 0;
}

void slurm_childdet(device_t self, device_t child)
{
    auto* sc = device_private<slurm_softc>(self);
    if (sc->sc_child == child)
        sc->sc_child = nullptr;
}

} // namespace

cfattach slurm_ca = {
    .name = "slurm",
    .private_size = sizeof(slurm_softc),
    .match = slurm_match,
    .attach = slurm_attach,
    .detach = slurm_detach,
    .child_detached = slurm_childdet,
};
