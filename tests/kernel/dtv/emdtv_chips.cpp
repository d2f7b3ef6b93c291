// The EM28xx receiver's tuner and demodulator, opened by the bridge's own code on its I2C master against
// the simulator's chip models, since its digital-TV child never attaches (the controller has no
// isochronous pipes). The system test gives the firmware container and the chips' registers first, and
// reads the writes from the model afterwards.
#include "dev/i2c/lg3303.h"
#include "dev/i2c/xc3028.h"
#include "dev/usb/emdtvvar.h"
#include "kern/device/device.h"
#include "kernel_test.h"

KERNEL_TEST(emdtv_drives_its_chips)
{
    device* dev = device_find_by_xname("emdtv0");
    CHECK(dev != nullptr);
    auto* sc = device_private<emdtv_softc>(dev);
    CHECK(sc->sc_xc3028 == nullptr && sc->sc_lg3303 == nullptr);
    CHECK_EQ(emdtv_dtv_open_chips(sc), 0);
    CHECK(sc->sc_xc3028 != nullptr && sc->sc_lg3303 != nullptr);

    dtv_frontend_params p = {};
    p.frequency = 473000000;
    p.u.modulation = DTV_VSB_8;
    CHECK_EQ(lg3303_set_modulation(sc->sc_lg3303, DTV_VSB_8), 0);
    CHECK_EQ(xc3028_tune_dtv(sc->sc_xc3028, &p), 0);
    p.u.modulation = DTV_QAM_256;
    CHECK_EQ(xc3028_tune_dtv(sc->sc_xc3028, &p), EINVAL);
    // The model's noise registers hold 6881: 20 dB.
    CHECK_EQ(lg3303_set_modulation(sc->sc_lg3303, DTV_QAM_64), 0);
    CHECK_EQ(lg3303_get_snr(sc->sc_lg3303), 5122u);
    emdtv_dtv_close_chips(sc);
}
