// What the USB wireless drivers of the ural and rum family share: the endpoint search, the transmit
// watchdog and the requests they hand on to the 802.11 layer. Each driver keeps its own flag handling.
#pragma once

#include "abi/errno.h"
#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbwifi.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/time/callout.h"
#include "net/bpf.h"
#include "net/if_ether.h"
#include "net80211/amrr.h"
#include "net80211/node.h"
#include "net80211/wlan.h"

// What the stack is told the RT2500USB and RT2573 can do.
inline constexpr uint32_t RAL_USB_CAPS = IEEE80211_C_MONITOR | IEEE80211_C_IBSS | IEEE80211_C_HOSTAP |
                                         IEEE80211_C_TXPMGT | IEEE80211_C_SHPREAMBLE | IEEE80211_C_SHSLOT |
                                         IEEE80211_C_WPA;
static_assert(RAL_USB_CAPS == 0x0181e500);

inline bool ral_up_and_running(const ifnet* ifp)
{
    return (ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
}

// The last bulk IN and the last bulk OUT endpoint address of the interface. False, after saying why, when
// a descriptor cannot be read ("no endpoint descriptor for " `what` and its index) or either is missing.
inline bool ral_bulk_endpoints(device_t dev, usbd_interface* iface, const char* what, int* rx, int* tx)
{
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(iface);
    *rx = *tx = -1;
    for (uint8_t i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(iface, i);
        if (ed == nullptr) {
            aprint_error_dev(dev, "no endpoint descriptor for %s%d\n", what, i);
            return false;
        }
        if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK)
            continue;
        (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN ? *rx : *tx) = ed->bEndpointAddress;
    }
    if (*rx == -1 || *tx == -1) {
        aprint_error_dev(dev, "missing endpoint\n");
        return false;
    }
    return true;
}

// Channels 1-14 at their 2 GHz frequencies with `flags`, and the 11b and 11g rate sets.
inline void ral_setup_2ghz(ieee80211com* ic, uint16_t flags)
{
    ic->ic_sup_rates[IEEE80211_MODE_11B] = ieee80211_std_rateset_11b;
    ic->ic_sup_rates[IEEE80211_MODE_11G] = ieee80211_std_rateset_11g;
    for (unsigned n = 1; n <= 14; n++) {
        ic->ic_channels[n].ic_freq = uint16_t(ieee80211_ieee2mhz(n, IEEE80211_CHAN_2GHZ));
        ic->ic_channels[n].ic_flags = flags;
    }
}

// The 5 GHz channels from `first` to `last`, every fourth, as 802.11a channels at their frequencies.
inline void ral_add_5ghz(ieee80211com* ic, unsigned first, unsigned last)
{
    for (unsigned n = first; n <= last; n += 4) {
        ic->ic_channels[n].ic_freq = uint16_t(ieee80211_ieee2mhz(n, IEEE80211_CHAN_5GHZ));
        ic->ic_channels[n].ic_flags = IEEE80211_CHAN_A;
    }
}

// A scan callout's step: the next channel, while the stack still scans.
inline void ral_next_scan(ieee80211com* ic)
{
    spl_guard net(IPL_NET);
    if (ic->ic_state == IEEE80211_S_SCAN)
        (void)ieee80211_next_scan(ic);
}

// The once-a-second watchdog: while a transfer is out the transmit timer counts down, and at zero the
// device has timed out (an output error, and no 802.11 watchdog this round).
inline void ral_watchdog(ifnet* ifp, ieee80211com* ic, device_t dev, int* tx_timer)
{
    spl_guard net(IPL_NET);
    ifp->if_timer = 0;
    if (*tx_timer > 0) {
        if (--*tx_timer == 0) {
            printf("%s: device timeout\n", device_xname(dev));
            if_statinc(ifp, if_oerrors);
            return;
        }
        ifp->if_timer = 1;
    }
    ieee80211_watchdog(ic);
}

// A rate-control round's statistics read on the default pipe: `length` bytes of the MAC's read-to-clear
// counters from `reg` by vendor request `request` into `buf`, `done` getting `sc` once it is over.
inline void ral_read_stats(usbd_xfer* xfer, usbd_device* udev, void* sc, uint8_t request, uint16_t reg,
                           void* buf, uint16_t length, uint32_t timeout, usbd_callback done)
{
    const usb_device_request req = {.bmRequestType = UT_READ_VENDOR_DEVICE,
                                    .bRequest = request,
                                    .wValue = 0,
                                    .wIndex = reg,
                                    .wLength = length};
    usbd_setup_default_xfer(xfer, udev, sc, timeout, &req, buf, length, 0, done);
    (void)usbd_transfer(xfer);
}

// Whether a finished statistics read holds the counters: not when it was cancelled, never started or the
// adapter goes away; a failed read ends automatic rate control, saying so.
inline bool ral_stats_read(const char* name, bool dying, usbd_status status)
{
    if (dying || status == USBD_CANCELLED || status == USBD_NOT_STARTED)
        return false;
    if (status != USBD_NORMAL_COMPLETION) {
        printf("%s: could not retrieve Tx statistics - cancelling automatic rate control\n", name);
        return false;
    }
    return true;
}

// One round's counters fed to the BSS node's rate control: frames sent at the first try, sent after
// retries, and failed after them all (output errors too). The chip's counters clear when read, and AMRR
// keeps counting until it has enough, so they add up. The next round comes `ms` later on `round`.
inline void ral_amrr_feed(ieee80211com* ic, const ieee80211_amrr_params* amrr, ieee80211_amrr_state* amn,
                          callout* round, int ms, int ok, int retried, int failed)
{
    spl_guard net(IPL_NET);
    if_statadd(ic->ic_ifp, if_oerrors, uint64_t(failed));
    const int retries = retried + failed;
    amn->amn_retrycnt += retries;
    amn->amn_txcnt += retries + ok;
    if (ic->ic_bss)
        ieee80211_amrr_choose(amrr, ic->ic_bss, amn);
    callout_schedule(round, usbwifi_ticks(ms));
}

// Every request but the flags: multicast changes need nothing of the chip, and a change of the 802.11
// layer that asks for a restart re-initialises an interface that is up and running, unless roaming is
// left to the user; a monitor's new channel goes to `retune` instead when there is one. Called at IPL_NET.
inline int ral_ioctl_rest(ieee80211com* ic, ioctl_word command, void* data, int (*init)(ifnet*),
                          void (*retune)(ifnet*) = nullptr)
{
    if (command == SIOCADDMULTI || command == SIOCDELMULTI) {
        const int error = ether_ioctl(ic->ic_ifp, command, data);
        return error == ENETRESET ? 0 : error;
    }
    return ieee80211_ioctl_restart(ic, command, data, init, retune);
}
