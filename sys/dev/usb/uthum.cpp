// TEMPer thermometers: one USB id for several models, told apart by asking them. Every reading is a
// command sent as output reports and an answer fetched as a feature report on the control pipe; the
// interrupt pipe is never opened. The readings are environmental sensors.
#include "abi/errno.h"
#include "dev/sysmon/envsys.h"
#include "dev/usb/hid.h"
#include "dev/usb/uhidev.h"
#include "dev/usb/usbdi.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "lib/string.h"

namespace {

struct uthum_id {
    uint16_t vendor, product;
};

constexpr uthum_id uthum_devs[] = {{0x1130, 0x660c}};

enum uthum_model : int { UTHUM_UNKNOWN = 0, UTHUM_SHT1X = 1, UTHUM_TEMPER = 2 };

constexpr int UTHUM_REPORT_MAX = 32;   // of an output report, and the least feature report that serves
constexpr int UTHUM_FEATURE_MAX = 256; // of a feature report
constexpr int UTHUM_ANSWER = 8;
constexpr int UTHUM_OUTPUT_REPORT = 2, UTHUM_FEATURE_REPORT = 3;
constexpr int UTHUM_ZERO_REPORTS = 7;

constexpr uint8_t CMD_IDENTIFY = 0x52, CMD_READ_SHT1X = 0x48, CMD_READ_TEMPER = 0x54;
constexpr int SHT1X_DELAY_MS = 1000;

constexpr uint8_t START[] = {0x0a, 0x0b, 0x0c, 0x0d, 0x00, 0x00, 0x02, 0x00};
constexpr uint8_t END[] = {0x0a, 0x0b, 0x0c, 0x0d, 0x00, 0x00, 0x01, 0x00};

struct identity {
    uint8_t answer[UTHUM_ANSWER];
    uthum_model model;
};

constexpr identity identities[] = {
    {{0x57, 0x5a, 0x13, 0x00, 0x14, 0x00, 0x53, 0x00}, UTHUM_SHT1X},
    {{0x57, 0x5a, 0x14, 0x00, 0x14, 0x00, 0x53, 0x00}, UTHUM_SHT1X},
    {{0x57, 0x58, 0x14, 0x00, 0x14, 0x00, 0x53, 0x00}, UTHUM_TEMPER},
};

constexpr int32_t ZERO_CELSIUS_UK = 273150000; // in micro-kelvin
constexpr int32_t UK_PER_HUNDREDTH = 10000;

} // namespace

struct uthum_state {
    device* sc_dev;
    uhidev_report* sc_hdev;
    usbd_device* sc_udev;
    int sc_dying;
    int sc_sensortype;
    int sc_flen;
    int sc_olen;
    sysmon_envsys* sc_sme;
    envsys_sensor sc_sensor[2]; // temperature, humidity
    int sc_num_sensors;
};

namespace {

int send_output(uthum_state* sc, const uint8_t* bytes, size_t count)
{
    uint8_t report[UTHUM_REPORT_MAX] = {};
    const int length = min(sc->sc_olen, UTHUM_REPORT_MAX);
    memcpy(report, bytes, min<size_t>(count, size_t(length)));
    return uhidev_set_report(sc->sc_hdev, UTHUM_OUTPUT_REPORT, report, length) ? EIO : 0;
}

// One command and its answer, the first UTHUM_ANSWER bytes of the feature report.
int uthum_exchange(uthum_state* sc, uint8_t command, uint8_t* answer, int delay_ms)
{
    TRY(send_output(sc, START, sizeof START));
    TRY(send_output(sc, &command, 1));
    for (int i = 0; i < UTHUM_ZERO_REPORTS; i++)
        TRY(send_output(sc, nullptr, 0));
    TRY(send_output(sc, END, sizeof END));
    if (delay_ms >= 2)
        (void)kpause("uthum", false, (delay_ms * hz + 999) / 1000 + 1, nullptr);
    uint8_t report[UTHUM_FEATURE_MAX] = {};
    const int length = min(sc->sc_flen, UTHUM_FEATURE_MAX);
    if (uhidev_get_report(sc->sc_hdev, UTHUM_FEATURE_REPORT, report, length))
        return EIO;
    memcpy(answer, report, UTHUM_ANSWER);
    return 0;
}

uthum_model identify(uthum_state* sc)
{
    uint8_t answer[UTHUM_ANSWER];
    if (uthum_exchange(sc, CMD_IDENTIFY, answer, 0))
        return UTHUM_UNKNOWN;
    for (const identity& id : identities)
        if (memcmp(answer, id.answer, UTHUM_ANSWER) == 0)
            return id.model;
    return UTHUM_UNKNOWN;
}

void refresh_sht1x(uthum_state* sc)
{
    envsys_sensor& temp = sc->sc_sensor[0];
    envsys_sensor& humidity = sc->sc_sensor[1];
    uint8_t a[UTHUM_ANSWER];
    if (uthum_exchange(sc, CMD_READ_SHT1X, a, SHT1X_DELAY_MS)) {
        temp.state = humidity.state = ENVSYS_SINVALID;
        return;
    }
    const uint32_t t = uint32_t(a[0]) << 8 | a[1];
    const uint32_t rh = (uint32_t(a[2]) << 8 | a[3]) & 0xfff;
    // The sensor maker's compensation, in hundredths, in unsigned arithmetic as the formula is given.
    const uint32_t rh_compensated =
        ((t - 6596) * ((rh >> 7) + 1) + 405 * rh - 40000 - (7 * rh * rh) / 250) / 10000;
    humidity.value = int32_t(rh_compensated);
    humidity.state = ENVSYS_SVALID;
    temp.value = (int32_t(t) - 4096) * UK_PER_HUNDREDTH + ZERO_CELSIUS_UK;
    temp.state = ENVSYS_SVALID;
}

void refresh_temper(uthum_state* sc)
{
    envsys_sensor& temp = sc->sc_sensor[0];
    uint8_t a[UTHUM_ANSWER];
    if (uthum_exchange(sc, CMD_READ_TEMPER, a, 0)) {
        temp.state = ENVSYS_SINVALID;
        return;
    }
    const int32_t v = int16_t(uint16_t(a[0] << 8 | a[1]));
    const int32_t hundredths = (v * 100) >> 8;
    temp.value = hundredths * UK_PER_HUNDREDTH + ZERO_CELSIUS_UK;
    temp.state = ENVSYS_SVALID;
}

void uthum_refresh(sysmon_envsys* sme, envsys_sensor*)
{
    auto* sc = static_cast<uthum_state*>(sme->cookie);
    switch (sc->sc_sensortype) {
    case UTHUM_SHT1X:
        refresh_sht1x(sc);
        break;
    case UTHUM_TEMPER:
        refresh_temper(sc);
        break;
    default:
        break;
    }
}

int uthum_match(device_t, cfdata*, void* aux)
{
    auto* uha = static_cast<uhidev_child_args*>(aux);
    for (const uthum_id& id : uthum_devs)
        if (uha->uiaa->uiaa_vendor == id.vendor && uha->uiaa->uiaa_product == id.product)
            return UMATCH_VENDOR_PRODUCT;
    return UMATCH_NONE;
}

void add_sensor(uthum_state* sc, envsys_units units, const char* description)
{
    envsys_sensor& s = sc->sc_sensor[sc->sc_num_sensors];
    s.units = units;
    s.state = ENVSYS_SINVALID;
    strlcpy(s.description, description, sizeof s.description);
    if (sysmon_envsys_sensor_attach(sc->sc_sme, &s) == 0)
        sc->sc_num_sensors++;
}

void uthum_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<uthum_state>(self);
    auto* uha = static_cast<uhidev_child_args*>(aux);
    sc->sc_dev = self;
    sc->sc_hdev = uha->parent;
    sc->sc_udev = uha->uiaa->uiaa_device;
    sc->sc_num_sensors = 0;
    sc->sc_sme = nullptr;
    aprint_normal("\n");
    aprint_naive("\n");

    void* desc;
    int size;
    uhidev_get_report_desc(uha->parent, &desc, &size);
    const uint32_t id = static_cast<uint32_t>(uha->reportid);
    sc->sc_olen = hid_report_size(desc, size, hid_output, id);
    sc->sc_flen = hid_report_size(desc, size, hid_feature, id);
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    // A report id without a feature report of that size is not the sensor's.
    if (sc->sc_flen < UTHUM_REPORT_MAX)
        return;

    sc->sc_sensortype = identify(sc);
    sc->sc_sme = sysmon_envsys_create();
    switch (sc->sc_sensortype) {
    case UTHUM_SHT1X:
        add_sensor(sc, ENVSYS_STEMP, "temp");
        add_sensor(sc, ENVSYS_INTEGER, "relative humidity");
        break;
    case UTHUM_TEMPER:
        add_sensor(sc, ENVSYS_STEMP, "temp");
        break;
    default:
        sysmon_envsys_destroy(std::exchange(sc->sc_sme, nullptr));
        return;
    }
    sc->sc_sme->name = device_xname(self);
    sc->sc_sme->cookie = sc;
    sc->sc_sme->refresh = uthum_refresh;
    if (sysmon_envsys_register(sc->sc_sme)) {
        aprint_error_dev(self, "unable to register with sysmon\n");
        sysmon_envsys_destroy(std::exchange(sc->sc_sme, nullptr));
    }
}

int uthum_detach(device_t self, int)
{
    auto* sc = device_private<uthum_state>(self);
    sc->sc_dying = 1;
    if (sc->sc_sme)
        sysmon_envsys_unregister(std::exchange(sc->sc_sme, nullptr));
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return 0;
}

int uthum_activate(device_t self, int action)
{
    if (action == CFACT_DEACTIVATE)
        device_private<uthum_state>(self)->sc_dying = 1;
    return 0;
}

} // namespace

cfattach uthum_ca = {
    .name = "uthum",
    .private_size = sizeof(uthum_state),
    .match = uthum_match,
    .attach = uthum_attach,
    .detach = uthum_detach,
    .activate = uthum_activate,
};
