/*
 * Starts a serial mouse and decodes its reports for the wscons mouse layer. vsxxx_enable() asks
 * for a self-test, sleeps until four bytes have come back, and then starts the reports. The line's
 * driver passes received bytes to vsxxx_input(), which counts them against the self-test while the
 * mouse is disabled and assembles three-byte reports once it is enabled.
 */
#include "dev/dec/vsxxx.h"

#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "dev/wscons/mouse.h"
#include "kern/device/device.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"

static constexpr uint8_t VS_SELF_TEST = 'T', VS_INCREMENTAL = 'R';
static constexpr int VS_SELF_TEST_BYTES = 4;

// A report is a header and the sizes of the two motions.
enum : uint8_t {
    VS_RIGHT = 0x01,
    VS_MIDDLE = 0x02,
    VS_LEFT = 0x04,
    VS_Y_POSITIVE = 0x08,
    VS_X_POSITIVE = 0x10,
    VS_HEADER = 0x80,
};

static uint32_t buttons_in(uint8_t header)
{
    return (header & VS_LEFT ? MOUSE_LEFT : 0) | (header & VS_MIDDLE ? MOUSE_MIDDLE : 0) |
           (header & VS_RIGHT ? MOUSE_RIGHT : 0);
}

void vsxxx_input(vsxxx_mouse* sc, uint8_t byte)
{
    if (!sc->enabled) {
        if (sc->self_test > 0 && --sc->self_test == 0)
            wakeup(sc);
        return;
    }
    // A header starts a new report wherever the last one stood, so a lost byte spoils only its own
    // report.
    if (byte & VS_HEADER)
        sc->received = 0;
    switch (sc->received++) {
    case 0:
        sc->header = byte;
        break;
    case 1:
        sc->x = sc->header & VS_X_POSITIVE ? byte : -byte;
        break;
    default:
        sc->received = 0;
        // For example, 0x94, 5, 3 is the left button with x = 5 and y = -3, since only the x sign
        // bit is set.
        wsmouse_input(sc->mouse, buttons_in(sc->header), sc->x, sc->header & VS_Y_POSITIVE ? byte : -byte, 0,
                      0, 0);
    }
}

static int vsxxx_enable(void* cookie)
{
    constexpr int RECOVERY_MICROSECONDS = 150;
    auto* sc = static_cast<vsxxx_mouse*>(cookie);
    spl_guard blocked(IPL_VM);
    if (sc->enabled)
        return EBUSY;
    // Set before the command goes out, so that the first reply byte is counted.
    sc->self_test = VS_SELF_TEST_BYTES;
    sc->send(sc->line, VS_SELF_TEST);
    tsleep(sc, 0, sc->wait_message, hz / 2);
    // A count above zero means that the self-test did not finish within half a second. Clearing it
    // makes vsxxx_input() ignore late bytes.
    if (std::exchange(sc->self_test, 0) != 0)
        return ENXIO;

    delay(RECOVERY_MICROSECONDS);
    sc->send(sc->line, VS_INCREMENTAL);
    sc->enabled = true;
    sc->received = 0;
    return 0;
}

int vsxxx_ioctl(void*, ioctl_word cmd, void* data, int, lwp*)
{
    if (cmd != MSIOC_GET_TYPE)
        return EPASSON;
    *static_cast<int*>(data) = MOUSE_TYPE_VSXXX;
    return 0;
}

// Disabling sends the mouse nothing; vsxxx_input() just drops whatever still arrives.
static constexpr mouse_accessops vsxxx_accessops = {
    .enable = vsxxx_enable,
    .ioctl = vsxxx_ioctl,
    .disable = [](void* cookie) { static_cast<vsxxx_mouse*>(cookie)->enabled = false; },
};

void vsxxx_attach_mouse(device* self)
{
    auto* sc = device_private<vsxxx_mouse>(self);
    wsmouse_attach_info info = {&vsxxx_accessops, sc};
    sc->mouse = config_found(self, &info, wsmousedevprint);
}

void vsxxx_child_detached(device* self, device*) { device_private<vsxxx_mouse>(self)->mouse = nullptr; }
