// A USB serial port's modem status when a change comes while the port is still acting on an older one. The
// system test plugs in the stand-in adapter, on which ucom attaches.
#include "abi/termios.h"
#include "abi/tty.h"
#include "dev/usb/ucomvar.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/proc/lwp.h"
#include "kern/tty/tty.h"
#include "kernel_test.h"
#include "test_thread.h"
#include "ucomsim.h"

extern const cdevsw ucom_cdevsw;

namespace {

constexpr uint8_t CARRIER_AND_DSR = UMSR_DCD | UMSR_DSR;

dev_t port_dev() { return makedev(cdevsw_lookup_major(&ucom_cdevsw), device_unit(ucomsim.port)); }

// The port with no carrier, as the adapter reports it.
tty* port_without_carrier()
{
    if (!ucomsim.port)
        return nullptr;
    ucomsim.msr = 0;
    ucom_status_change(ucomsim.port);
    return ucom_cdevsw.tty(port_dev());
}

int modem_lines(int* bits) { return ucom_cdevsw.ioctl(port_dev(), TIOCMGET, bits, 0, curlwp); }

bool has_carrier(tty* tp)
{
    spin_guard held(tty_lock);
    return tp->is(tty::CARRIER);
}

} // namespace

// The adapter's status interrupt comes while the port's own read of the status is between the hook and the
// store: the older bytes must not be stored over the newer.
KERNEL_TEST(ucom_status_read_overtaken_by_a_change)
{
    tty* tp = port_without_carrier();
    CHECK(tp);
    int lines;
    CHECK_EQ(modem_lines(&lines), 0);
    CHECK_EQ(lines & TIOCM_CD, 0);
    ucomsim.while_reading = [] {
        ucomsim.msr = CARRIER_AND_DSR;
        ucom_status_change(ucomsim.port);
    };
    ucom_status_change(ucomsim.port);
    CHECK(!ucomsim.while_reading);
    CHECK(has_carrier(tp));
    CHECK_EQ(modem_lines(&lines), 0);
    CHECK_EQ(lines & (TIOCM_CD | TIOCM_DSR), TIOCM_CD | TIOCM_DSR);
}

namespace {

// A discipline whose modem entry, the first time, lets a status change run before it acts on the carrier it
// was given, as a status interrupt between a parameter change's read of the carrier and its call would.
constinit bool change_pending = false;
constinit bool change_may_run = false;
constinit ttyldisc racing = {};

int modem_after_a_change(tty* tp, int on)
{
    if (std::exchange(change_pending, false)) {
        change_may_run = true;
        settle(4);
    }
    return ttymodem(tp, on);
}

} // namespace

KERNEL_TEST(ucom_status_change_during_a_parameter_change)
{
    tty* tp = port_without_carrier();
    CHECK(tp);
    ttyldisc* const normal = tp->linesw;
    racing = *normal;
    racing.modem = modem_after_a_change;
    change_pending = true;
    change_may_run = false;
    termios t = tp->termios;
    t.ispeed = 0;
    t.ospeed = tp->termios.ospeed == 9600 ? 19200 : 9600;
    int error;
    {
        test_thread change([] {
            while (!change_may_run)
                settle(1);
            ucomsim.msr = CARRIER_AND_DSR;
            ucom_status_change(ucomsim.port);
        });
        tp->linesw = &racing;
        error = tp->param(tp, &t);
        tp->linesw = normal;
        change_may_run = true; // even if the call failed before the discipline heard of it
    }
    CHECK_EQ(error, 0);
    CHECK(!change_pending);
    CHECK(has_carrier(tp));
    int lines;
    CHECK_EQ(modem_lines(&lines), 0);
    CHECK_EQ(lines & TIOCM_CD, TIOCM_CD);
}
