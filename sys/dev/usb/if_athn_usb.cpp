// athn_usb: matching and attaching the adapter, the attach hook that loads the firmware and hands the chip
// to the Atheros core, the firmware's view of the station (an interface record and node records with
// their rates), init and stop, channel changes wrapped in firmware commands, the 802.11 state machine run
// in the driver task, ioctls, deactivation and detach.
#include "abi/errno.h"
#include "abi/ieee80211.h"
#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "dev/ic/athnreg.h"
#include "dev/usb/if_athn_usbvar.h"
#include "dev/usb/ral_usb.h"
#include "dev/usb/usbwifi.h"
#include "kern/alloc/kmem.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "lib/atomic.h"
#include "lib/string.h"

namespace {

// Drives the adapter through firmware commands, which may sleep, so work that the 802.11 stack
// asks for is queued in a ring and run by a USB task. A state change goes from athn_usb_newstate
// through the ring to athn_usb_newstate_cb, which prepares the chip and then calls the stack's
// saved handler. Init, stop, restart and retune hold usb_lock, while task_lock guards the ring and
// is released while a command runs. Attach sets up pipes and transfers, and a later hook loads the
// firmware and attaches the core. Detach first marks the adapter gone, which the paths here test
// before asking more of it.
constexpr int ATHN_USB_CONFIG_NO = 1, ATHN_USB_IFACE_INDEX = 0;
constexpr uint8_t EP_TX_DATA = 0x01, EP_RX_DATA = 0x82, EP_RX_INTR = 0x83, EP_TX_INTR = 0x04;
constexpr uint16_t ATHN_USB_MAX_AID = 8;
constexpr int SCAN_MS = 200;
constexpr uint16_t MODE_2GHZ = 8, MODE_5GHZ = 7;
// Firmware node indexes: 0 is the interface's own record, made by init, and 1 is the joined BSS.
// As an access point the driver uses the association id as the index instead, so a station's index
// of 0 can stand for no record.
constexpr uint8_t BSS_NODE_INDEX = 1, OWN_NODE_INDEX = 0;
constexpr unsigned RING_NOTICE_SECONDS = 10;
constexpr uint32_t CAP_AMPDU_LIMIT = 0x400c2400, CAP_FLAGS = 0x00106080, CAP_MASK = 0x0000ffff;
constexpr uint8_t CAP_AMPDU_SUBFRAMES = 20;

// A table row: the vendor and product pair that identifies an adapter, and the flags that attach
// copies to row_flags for it.
struct athn_usb_type {
    usb_devno dev;
    uint32_t flags;
};
static_assert(sizeof(athn_usb_type) == 8);

constexpr athn_usb_type athn_usb_devs[] = {
    {{0x083a, 0xa704}, ATHN_USB_FLAG_AR7010},
    {{0x1668, 0x1200}, ATHN_USB_FLAG_AR7010},
    {{0x0cf3, 0x1006}, 0},
    {{0x0cf3, 0x9271}, 0},
    {{0x0cf3, 0xb003}, 0},
    {{0x0cf3, 0x7010}, ATHN_USB_FLAG_AR7010},
    {{0x0cf3, 0x7015}, ATHN_USB_FLAG_AR7010},
    {{0x13d3, 0x3327}, 0},
    {{0x13d3, 0x3328}, 0},
    {{0x13d3, 0x3346}, 0},
    {{0x13d3, 0x3348}, 0},
    {{0x13d3, 0x3349}, 0},
    {{0x13d3, 0x3350}, 0},
    {{0x07d1, 0x3a10}, 0},
    {{0x04ca, 0x4605}, 0},
    {{0x0846, 0x9030}, 0},
    {{0x0846, 0x9018}, ATHN_USB_FLAG_AR7010},
    {{0x040d, 0x3801}, 0},
    {{0x0411, 0x017f}, ATHN_USB_FLAG_AR7010},
    {{0x04da, 0x3904}, ATHN_USB_FLAG_AR7010},
};
// Adding or removing a row means changing this count too, or the build stops.
static_assert(sizeof athn_usb_devs / sizeof athn_usb_devs[0] == 20);

const char* xname(athn_usb_softc* usc) { return device_xname(usc->sc_sc.sc_dev); }
ifnet* ifp_of(athn_usb_softc* usc) { return athn_ifp(&usc->sc_sc); }
// At least one tick, so that a short time which rounds down to zero ticks still gives a real
// delay.
int ms_to_ticks(int ms) { return max(1, int(mstohz(unsigned(ms)))); }

int athn_usb_init(ifnet* ifp);
void athn_usb_stop(ifnet* ifp, int disable);
int athn_usb_init_locked(athn_usb_softc* usc);
void athn_usb_stop_locked(athn_usb_softc* usc);
void athn_usb_newstate_cb(athn_usb_softc* usc, void* arg);

// The driver task and its ring

void athn_usb_do_async(athn_usb_softc* usc, athn_usb_task_cb cb, const void* arg, unsigned len)
{
    if (athn_usb_dying(usc))
        return;
    mutex_guard held(&usc->task_lock);
    // State changes are told from other commands by their callback. They alone have a side slot,
    // because dropping one would leave the stack's request unanswered, while other commands are
    // dropped when the ring is full.
    const bool newstate = cb == athn_usb_newstate_cb;
    // A state change that waits beside a full ring is replaced by later ones: the last one asked wins.
    if (newstate && usc->side_pending) {
        memcpy(&usc->side, arg, sizeof usc->side);
        return;
    }
    if (usc->ring_count >= ATHN_USB_RING) {
        if (newstate) {
            memcpy(&usc->side, arg, sizeof usc->side);
            usc->side_pending = true;
            return;
        }
        static constexpr timeval interval = {.tv_sec = RING_NOTICE_SECONDS, .tv_usec = 0};
        if (ratecheck(&usc->ring_notice, &interval))
            printf("%s: command ring full, command dropped\n", xname(usc));
        return;
    }
    athn_usb_host_cmd* cmd = &usc->ring[usc->ring_tail];
    cmd->cb = cb;
    // The argument is copied into the slot, so callers may pass the address of a local variable.
    // At most ATHN_USB_RING_ARG bytes are kept, so a larger argument would arrive cut short.
    memcpy(cmd->data, arg, min(len, ATHN_USB_RING_ARG));
    usc->ring_tail = (usc->ring_tail + 1) % ATHN_USB_RING;
    // The task is scheduled only when the queue goes from empty to non-empty. A running command is
    // still counted until it returns, so one queued meanwhile takes the count from 1 to 2 and is
    // picked up by the task's loop without another schedule.
    if (usc->ring_count++ == 0 && !usc->side_pending)
        usb_add_task(usc->sc_udev, &usc->sc_task, USB_TASKQ_DRIVER);
}

void athn_usb_task(void* arg)
{
    athn_usb_softc* usc = static_cast<athn_usb_softc*>(arg);
    mutex_enter(&usc->task_lock);
    while (usc->ring_count > 0 || usc->side_pending) {
        // The waiting state change runs only after the ring has drained, which keeps it behind the
        // commands queued before it. It is copied and its flag cleared under the lock, so a newer
        // request made while it runs is queued afresh and not lost.
        if (usc->ring_count == 0) {
            athn_usb_newstate_arg side = usc->side;
            usc->side_pending = false;
            mutex_exit(&usc->task_lock);
            if (!athn_usb_dying(usc))
                athn_usb_newstate_cb(usc, &side);
            mutex_enter(&usc->task_lock);
            continue;
        }
        // The command runs from a copy, and is taken off only if no init emptied the ring meanwhile: the
        // slot may be reused for a new command while this one runs, and the ring's count is already 0.
        athn_usb_host_cmd cmd = usc->ring[usc->ring_head];
        const unsigned resets = usc->ring_resets;
        mutex_exit(&usc->task_lock);
        // For an adapter that is going, commands are taken off without being run, so the ring
        // still drains and waiters wake.
        if (!athn_usb_dying(usc))
            cmd.cb(usc, cmd.data);
        mutex_enter(&usc->task_lock);
        // Init has already set head, tail and count to 0. Advancing the head or lowering the count
        // here would skip a new command or take the count below zero.
        if (usc->ring_resets != resets)
            continue;
        usc->ring_head = (usc->ring_head + 1) % ATHN_USB_RING;
        usc->ring_count--;
    }
    cv_broadcast(&usc->task_cv);
    mutex_exit(&usc->task_lock);
}

// Waits until the ring is empty; the task runs what is queued.
void athn_usb_wait_async(athn_usb_softc* usc)
{
    mutex_guard held(&usc->task_lock);
    // Must not be called from a queued command: that command is counted until it returns, so the
    // wait would not end. Init and stop wait here with usb_lock held, so a queued command must not
    // take that lock either. The one-second timeout only gives a chance to notice a dying adapter
    // whose task is no longer pending; otherwise the loop goes on waiting.
    while (usc->ring_count > 0 || usc->side_pending) {
        if (cv_timedwait(&usc->task_cv, &usc->task_lock, hz) == EWOULDBLOCK && athn_usb_dying(usc) &&
            !usb_task_pending(usc->sc_udev, &usc->sc_task))
            break;
    }
}

// Firmware records

void fill_vif(athn_usb_softc* usc, ar_htc_target_vif* vif, bool create)
{
    ieee80211com* ic = &usc->sc_sc.sc_ic;
    memset(vif, 0, sizeof *vif);
    uint32_t mode = 0;
    // For a removal the mode and RTS threshold stay zero and the record carries just the address.
    // An operating mode outside the four cases also gives mode 0.
    if (create) {
        switch (ic->ic_opmode) {
        case IEEE80211_M_STA:
            mode = AR_HTC_M_STA;
            break;
        case IEEE80211_M_AHDEMO:
            mode = AR_HTC_M_AHDEMO;
            break;
        case IEEE80211_M_HOSTAP:
            mode = AR_HTC_M_HOSTAP;
            break;
        case IEEE80211_M_MONITOR:
            mode = AR_HTC_M_MONITOR;
            break;
        default:
            break;
        }
        vif->rtsthreshold = ic->ic_rtsthreshold;
    }
    vif->opmode = mode;
    memcpy(vif->myaddr, ic->ic_myaddr, WLAN_ADDR_LEN);
}

// Makes a station known to the firmware in two commands, first the node record and then its rates,
// both under the same index. The node is cast to athn_node, so it must have been allocated as one.
// If the first command fails the rates are not sent.
int athn_usb_create_node(athn_usb_softc* usc, ieee80211_node* ni)
{
    ieee80211com* ic = &usc->sc_sc.sc_ic;
    athn_node* an = reinterpret_cast<athn_node*>(ni);
    // The index is the low byte of the association id, so an id of 0xc003 gives index 3. It is
    // stored in the node because removal needs it later, when the id may have changed.
    an->sta_index = ic->ic_opmode == IEEE80211_M_HOSTAP ? uint8_t(ni->ni_associd) : BSS_NODE_INDEX;
    ar_htc_target_sta sta = {};
    sta.associd = ni->ni_associd;
    memcpy(sta.macaddr, ni->ni_macaddr, WLAN_ADDR_LEN);
    memcpy(sta.bssid, ni->ni_bssid, WLAN_ADDR_LEN);
    sta.sta_index = an->sta_index;
    sta.is_peer = 1;
    sta.maxampdu = 0xffff;
    TRY(athn_usb_wmi_xcmd(usc, AR_WMI_CMD_NODE_CREATE, &sta, sizeof sta, nullptr, 0));
    ar_htc_target_rate rate = {};
    rate.sta_index = an->sta_index;
    rate.isnew = 1;
    // Limited to what the firmware record can hold; rates past ATHN_NODE_RATES are left out.
    const unsigned n = min(unsigned(ni->ni_rates.rs_nrates), ATHN_NODE_RATES);
    rate.nrates = uint8_t(n);
    memcpy(rate.rates, ni->ni_rates.rs_rates, n);
    return athn_usb_wmi_xcmd(usc, AR_WMI_CMD_RC_RATE_UPDATE, &rate, sizeof rate, nullptr, 0);
}

int remove_node(athn_usb_softc* usc, uint8_t index)
{
    return athn_usb_wmi_xcmd(usc, AR_WMI_CMD_NODE_REMOVE, &index, sizeof index, nullptr, 0);
}

int set_mode(athn_usb_softc* usc, const ieee80211_channel* c)
{
    be16 mode;
    mode = athn_is_2ghz(c) ? MODE_2GHZ : MODE_5GHZ;
    return athn_usb_wmi_xcmd(usc, AR_WMI_CMD_SET_MODE, &mode, sizeof mode, nullptr, 0);
}

// Changes channel with the chip quiet: interrupts off, transmit queues aborted and receive stopped
// before tuning, then receive, mode and interrupts restored in that order. The dying test comes
// before each stopping command, so an unplugged adapter ends the sequence early with ENXIO.
int athn_usb_switch_chan(athn_usb_softc* usc, ieee80211_channel* c)
{
    athn_softc* sc = &usc->sc_sc;
    for (uint16_t cmd : {AR_WMI_CMD_DISABLE_INTR, AR_WMI_CMD_ABORT_TXQ, AR_WMI_CMD_STOP_RECV}) {
        if (athn_usb_dying(usc))
            return ENXIO;
        TRY(athn_usb_wmi_cmd(usc, cmd));
    }
    // Starting from an error makes the full reset the default. It is skipped only when the quick
    // retune was allowed and succeeded, which needs a current channel with the same flags and no
    // extension channel.
    int error = EINVAL;
    if (sc->curchan != nullptr && c->ic_flags == sc->curchan->ic_flags && sc->curchanext == nullptr) {
        error = athn_set_chan(sc, c, nullptr);
        if (error == 0 && sc->mac_ver == AR_SREV_VERSION_9271)
            ar9271_load_ani(sc);
    }
    if (error != 0)
        TRY(athn_hw_reset(sc, c, nullptr, 0));
    TRY(athn_usb_wmi_cmd(usc, AR_WMI_CMD_START_RECV));
    athn_rx_start(sc);
    TRY(set_mode(usc, c));
    return athn_usb_wmi_cmd(usc, AR_WMI_CMD_ENABLE_INTR);
}

// Unlike the plain enable command in athn_usb_switch_chan, this one carries a mask, which on
// entering RUN comes from setting up the beacon timers.
void enable_intr(athn_usb_softc* usc, uint32_t mask)
{
    be32 word;
    word = mask;
    (void)athn_usb_wmi_xcmd(usc, AR_WMI_CMD_ENABLE_INTR, &word, sizeof word, nullptr, 0);
}

// The 802.11 state machine, in the task.

void athn_usb_newstate_cb(athn_usb_softc* usc, void* arg)
{
    athn_softc* sc = &usc->sc_sc;
    ieee80211com* ic = &sc->sc_ic;
    const auto* a = static_cast<const athn_usb_newstate_arg*>(arg);
    callout_stop(&sc->calib_to);
    {
        spl_guard net(IPL_NET);
        // ic_state still holds the state being left, since the stack's handler runs at the end of
        // this function. Leaving RUN, even for RUN again, therefore removes the BSS node before a
        // new one is made.
        if (ic->ic_state == IEEE80211_S_RUN && ic->ic_bss != nullptr)
            (void)remove_node(usc, reinterpret_cast<athn_node*>(ic->ic_bss)->sta_index);
    }
    switch (a->state) {
    case IEEE80211_S_INIT:
        athn_set_led(sc, 0);
        break;
    case IEEE80211_S_SCAN:
        athn_set_led(sc, !sc->led_state);
        (void)athn_usb_switch_chan(usc, ic->ic_curchan);
        // The scan timer is armed only while the adapter is present.
        if (!athn_usb_dying(usc))
            callout_schedule(&sc->scan_to, ms_to_ticks(SCAN_MS));
        break;
    case IEEE80211_S_AUTH:
        athn_set_led(sc, 0);
        (void)athn_usb_switch_chan(usc, ic->ic_curchan);
        break;
    case IEEE80211_S_ASSOC:
        break;
    case IEEE80211_S_RUN: {
        athn_set_led(sc, 1);
        // A monitor has no BSS to describe to the firmware, so node creation and the run timers
        // are skipped.
        if (ic->ic_opmode == IEEE80211_M_MONITOR)
            break;
        ieee80211_node* ni = ic->ic_bss;
        (void)athn_usb_create_node(usc, ni);
        athn_set_bss(sc, ni);
        (void)athn_usb_wmi_cmd(usc, AR_WMI_CMD_DISABLE_INTR);
        enable_intr(usc, athn_set_run_timers(sc));
        // No calibration timer is armed in this state: the firmware calibrates.
        break;
    }
    }
    if (!athn_usb_dying(usc)) {
        // The stack's own handler comes last: it records the new state and may send frames, for
        // which the channel and the node must already be set up.
        spl_guard net(IPL_NET);
        (void)sc->sc_newstate(ic, a->state, a->arg);
    }
}

int athn_usb_newstate(ieee80211com* ic, ieee80211_state nstate, int arg)
{
    athn_usb_softc* usc = athn_usb_of(athn_of(ic));
    if (athn_usb_dying(usc)) {
        // Nothing more is asked of an adapter that is going, and its task runs nothing, but its stop still
        // takes the stack to INIT, so that a joined station leaves (and those listening to the stack hear of
        // it). The ring is empty by then and takes nothing new.
        if (nstate == IEEE80211_S_INIT) {
            spl_guard net(IPL_NET);
            return usc->sc_sc.sc_newstate(ic, nstate, arg);
        }
        return 0;
    }
    // Success here means queued, not done: ic_state changes only once the task has run the
    // callback. Code that depends on the new state has to call athn_usb_wait_async first, as init
    // and stop do.
    const athn_usb_newstate_arg a = {nstate, arg};
    athn_usb_do_async(usc, athn_usb_newstate_cb, &a, sizeof a);
    return 0;
}

void athn_usb_newassoc_cb(athn_usb_softc* usc, void* arg)
{
    ieee80211_node* ni = *static_cast<ieee80211_node**>(arg);
    {
        spl_guard net(IPL_NET);
        // The station may have left while the command was waiting. Its association id is then 0,
        // and no firmware record is made for it.
        if (ni->ni_associd != 0)
            (void)athn_usb_create_node(usc, ni);
    }
    ieee80211_free_node(ni);
}

void athn_usb_newassoc(ieee80211_node* ni, int isnew)
{
    athn_softc* sc = athn_of(ni->ni_ic);
    athn_usb_softc* usc = athn_usb_of(sc);
    athn_newassoc(ni, isnew);
    if (sc->sc_ic.ic_opmode != IEEE80211_M_HOSTAP || !isnew)
        return;
    // The reference keeps the node in memory while its pointer waits in the ring;
    // athn_usb_newassoc_cb gives it back. What is queued is the pointer, so the callback sees the
    // node as it is when it runs.
    ieee80211_node* ref = ieee80211_ref_node(ni);
    if (athn_usb_dying(usc)) {
        ieee80211_free_node(ref);
        return;
    }
    athn_usb_do_async(usc, athn_usb_newassoc_cb, &ref, sizeof ref);
}

void athn_usb_node_cleanup_cb(athn_usb_softc* usc, void* arg)
{
    (void)remove_node(usc, *static_cast<uint8_t*>(arg));
}

// The stack cleans a node up when it leaves and again when its last reference goes, which may be after a new
// station has taken the same association id and so the same firmware index: the index is given up once.
void athn_usb_node_cleanup(ieee80211_node* ni)
{
    athn_softc* sc = athn_of(ni->ni_ic);
    athn_usb_softc* usc = athn_usb_of(sc);
    if (sc->sc_ic.ic_opmode == IEEE80211_M_HOSTAP) {
        // The index is copied into the ring, so the removal does not touch the node, which may be
        // freed by the time the task runs.
        const uint8_t index = std::exchange(reinterpret_cast<athn_node*>(ni)->sta_index, uint8_t(0));
        if (index != 0 && !athn_usb_dying(usc))
            athn_usb_do_async(usc, athn_usb_node_cleanup_cb, &index, sizeof index);
    }
    usc->saved_node_cleanup(ni);
}

void athn_usb_updateslot_cb(athn_usb_softc* usc, void*)
{
    spl_guard net(IPL_NET);
    athn_updateslot(ifp_of(usc));
}

void athn_usb_updateslot(ifnet* ifp)
{
    athn_usb_softc* usc = static_cast<athn_usb_softc*>(ifp->if_softc);
    // The handler is installed before athn_attach runs, so calls can arrive while the core is not
    // yet attached; those are ignored.
    if (usc->core_attached && !athn_usb_dying(usc))
        athn_usb_do_async(usc, athn_usb_updateslot_cb, nullptr, 0);
}

void athn_usb_rx_enable(athn_softc* sc)
{
    AR_WRITE(sc, AR_CR, AR_CR_RXE);
    AR_WRITE_BARRIER(sc);
}

// Init and stop

int athn_usb_init_locked(athn_usb_softc* usc)
{
    athn_softc* sc = &usc->sc_sc;
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(usc);
    // The caller holds usb_lock and must not be the driver task, because the function waits for
    // that task at its end.
    if (athn_usb_dying(usc))
        return ENXIO;
    {
        mutex_guard held(&usc->task_lock);
        usc->ring_head = usc->ring_tail = usc->ring_count = 0;
        usc->side_pending = false;
        // Tells a task that is in the middle of a command that the slot it came from is gone, so
        // it leaves the fresh indexes alone.
        usc->ring_resets++;
    }
    memcpy(ic->ic_myaddr, CLLADDR(ifp->if_sadl), WLAN_ADDR_LEN);
    // The channel the stack was given (a monitor's, or the first to scan) is the one the chip comes up on.
    if (ic->ic_ibss_chan)
        ic->ic_curchan = ic->ic_ibss_chan;
    ieee80211_channel* c = ic->ic_curchan;

    // Turns a step that succeeded on a dying adapter into EIO. Since each later step runs only
    // without an error, the chain ends at the first failure or as soon as the adapter is seen to
    // go.
    const auto step = [usc](int error) { return error == 0 && athn_usb_dying(usc) ? EIO : error; };
    int error = step(athn_set_power_awake(sc));
    if (!error)
        error = step(athn_usb_wmi_cmd(usc, AR_WMI_CMD_FLUSH_RECV));
    if (!error) {
        error = athn_hw_reset(sc, c, nullptr, 1);
        if (error == 1)
            error = EIO; // the radio switch is off
        error = step(error);
    }
    if (!error) {
        sc->ops.set_txpower(sc, c, nullptr);
        error = step(set_mode(usc, c));
    }
    if (!error)
        error = step(athn_usb_wmi_cmd(usc, AR_WMI_CMD_ATH_INIT));
    if (!error)
        error = step(athn_usb_wmi_cmd(usc, AR_WMI_CMD_START_RECV));
    if (!error) {
        athn_rx_start(sc);
        ar_htc_target_vif vif;
        fill_vif(usc, &vif, true);
        error = step(athn_usb_wmi_xcmd(usc, AR_WMI_CMD_VAP_CREATE, &vif, sizeof vif, nullptr, 0));
    }
    if (!error) {
        // The interface's own node uses index 0 and is marked is_self, where stations are marked
        // is_peer. Stop removes it under the same index.
        ar_htc_target_sta sta = {};
        memcpy(sta.macaddr, ic->ic_myaddr, WLAN_ADDR_LEN);
        sta.sta_index = OWN_NODE_INDEX;
        sta.is_self = 1;
        sta.maxampdu = 0xffff;
        error = step(athn_usb_wmi_xcmd(usc, AR_WMI_CMD_NODE_CREATE, &sta, sizeof sta, nullptr, 0));
    }
    if (!error) {
        ar_htc_cap_target cap = {};
        cap.ampdu_limit = CAP_AMPDU_LIMIT;
        cap.flags = CAP_FLAGS;
        cap.mask = CAP_MASK;
        cap.ampdu_subframes = CAP_AMPDU_SUBFRAMES;
        cap.txchainmask = sc->txchainmask;
        cap.txchainmask_legacy = sc->txchainmask;
        cap.tx_aggr = 1;
        error = step(athn_usb_wmi_xcmd(usc, AR_WMI_CMD_TARGET_IC_UPDATE, &cap, sizeof cap, nullptr, 0));
    }
    if (!error)
        error = athn_usb_rx_submit(usc);
    // A failure at any step is undone by the ordinary stop, which therefore has to cope with an
    // interface that came up only partly or was not running at all.
    if (error) {
        athn_usb_stop_locked(usc);
        return error;
    }
    // The interface is marked running before the state change is asked for, so that work started
    // by the new state finds it up.
    ifp->if_flags |= IFF_RUNNING;
    ifp->if_flags &= uint16_t(~IFF_OACTIVE);
    // The association-ID limit of 8 was given to the core at attach: the stack's bitmaps are sized by it.
    if (ic->ic_opmode == IEEE80211_M_MONITOR)
        ieee80211_new_state(ic, IEEE80211_S_RUN, -1);
    else
        ieee80211_new_state(ic, IEEE80211_S_SCAN, -1);
    // Returns only when the queued state change has been taken up, so the scan or monitor channel
    // has been dealt with before usb_lock is released.
    athn_usb_wait_async(usc);
    return 0;
}

// Takes the interface down with usb_lock held. The stack goes to INIT and the ring drains while
// the pipes still work; after that the timers are stopped, the data pipes aborted and the
// firmware's records removed. It also serves failed inits and detach, so firmware commands are
// skipped for a dying adapter while the local clean-up still happens.
void athn_usb_stop_locked(athn_usb_softc* usc)
{
    athn_softc* sc = &usc->sc_sc;
    ifnet* ifp = ifp_of(usc);
    usbwifi_stop_held(ifp);
    {
        spl_guard usb(IPL_VM);
        ieee80211_new_state(&sc->sc_ic, IEEE80211_S_INIT, -1);
    }
    athn_usb_wait_async(usc);
    sc->tx_timer = 0;
    ifp->if_flags &= uint16_t(~(IFF_RUNNING | IFF_OACTIVE));
    ifp->if_timer = 0;
    // Stopped after the ring has drained, because a queued SCAN state change arms scan_to again.
    callout_stop(&sc->scan_to);
    callout_stop(&sc->calib_to);
    if (usc->tx_data_pipe)
        usbd_abort_pipe(usc->tx_data_pipe);
    if (usc->rx_data_pipe)
        usbd_abort_pipe(usc->rx_data_pipe);
    athn_usb_rx_partial_clear(usc);
    if (!athn_usb_dying(usc)) {
        ar_htc_target_vif vif;
        fill_vif(usc, &vif, false);
        (void)athn_usb_wmi_xcmd(usc, AR_WMI_CMD_VAP_REMOVE, &vif, sizeof vif, nullptr, 0);
    }
    if (!athn_usb_dying(usc))
        (void)remove_node(usc, OWN_NODE_INDEX);
    for (uint16_t cmd : {AR_WMI_CMD_DISABLE_INTR, AR_WMI_CMD_ABORT_TXQ, AR_WMI_CMD_STOP_RECV})
        if (!athn_usb_dying(usc))
            (void)athn_usb_wmi_cmd(usc, cmd);
    (void)athn_reset(sc, 0);
    athn_init_pll(sc, nullptr);
    (void)athn_set_power_awake(sc);
    (void)athn_reset(sc, 1);
    athn_init_pll(sc, nullptr);
    athn_set_power_sleep(sc);
}

int athn_usb_init(ifnet* ifp)
{
    athn_usb_softc* usc = static_cast<athn_usb_softc*>(ifp->if_softc);
    mutex_guard held(&usc->usb_lock);
    return athn_usb_init_locked(usc);
}

void athn_usb_stop(ifnet* ifp, int)
{
    athn_usb_softc* usc = static_cast<athn_usb_softc*>(ifp->if_softc);
    mutex_guard held(&usc->usb_lock);
    athn_usb_stop_locked(usc);
}

// Stop and init share one hold of usb_lock, so no other init, stop or retune can come between
// them. The locked variants are needed because athn_usb_init and athn_usb_stop would take the same
// lock again.
int restart(ifnet* ifp)
{
    athn_usb_softc* usc = static_cast<athn_usb_softc*>(ifp->if_softc);
    mutex_guard held(&usc->usb_lock);
    athn_usb_stop_locked(usc);
    return athn_usb_init_locked(usc);
}

// A monitor's new channel.
void retune(ifnet* ifp)
{
    athn_usb_softc* usc = static_cast<athn_usb_softc*>(ifp->if_softc);
    mutex_guard held(&usc->usb_lock);
    (void)athn_usb_switch_chan(usc, usc->sc_sc.sc_ic.ic_curchan);
}

int athn_usb_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    athn_usb_softc* usc = static_cast<athn_usb_softc*>(ifp->if_softc);
    if (athn_usb_dying(usc))
        return EIO;
    spl_guard net(IPL_NET);
    // Interface flags go to the stack's helper with this driver's init and stop. Other requests go
    // to the shared handler, which is given restart for changes that need a new init and retune
    // for a monitor's channel.
    if (command == SIOCSIFFLAGS)
        return ieee80211_ioctl_flags(ifp, command, data, athn_usb_init, athn_usb_stop, nullptr);
    return ral_ioctl_rest(&usc->sc_sc.sc_ic, command, data, restart, retune);
}

int athn_usb_media_change(ifnet* ifp)
{
    athn_usb_softc* usc = static_cast<athn_usb_softc*>(ifp->if_softc);
    if (athn_usb_dying(usc))
        return EIO;
    const int error = ieee80211_media_change(ifp);
    // ENETRESET means the setting was taken but needs a new init to act. An interface that is not
    // running is left alone and the code is passed back as it is.
    if (error == ENETRESET && ral_up_and_running(ifp))
        return restart(ifp);
    return error;
}

// Attach and detach

void close_pipes(athn_usb_softc* usc)
{
    // Null pipes are skipped and pointers cleared, so this works after a partial open and can be
    // called twice. The interrupt buffer is freed only after its pipe is closed, since transfers
    // on that pipe write into it.
    for (usbd_pipe** pipe :
         {&usc->tx_data_pipe, &usc->rx_data_pipe, &usc->rx_intr_pipe, &usc->tx_intr_pipe}) {
        if (*pipe) {
            usbd_abort_pipe(*pipe);
            usbd_close_pipe(*pipe);
            *pipe = nullptr;
        }
    }
    if (usc->ibuf) {
        kmem_free(usc->ibuf, usc->ibuflen);
        usc->ibuf = nullptr;
    }
}

void free_xfers(athn_usb_softc* usc)
{
    for (usbd_xfer** xfer : {&usc->rx_xfer, &usc->wmi_xfer, &usc->htc_xfer}) {
        if (*xfer) {
            usbd_destroy_xfer(*xfer);
            *xfer = nullptr;
        }
    }
    mutex_guard held(&usc->txbuf_lock);
    for (athn_usb_tx_data& d : usc->tx_data) {
        if (d.xfer) {
            usbd_destroy_xfer(d.xfer);
            d.xfer = nullptr;
        }
    }
    // The free list and bcn_buf point into tx_data and own nothing themselves, so they are reset
    // once the transfers behind them are destroyed.
    usc->tx_free = {};
    usc->bcn_buf = nullptr;
}

// Call this last, when nothing can still sleep on or take any of these. A lock or condition
// variable added to attach belongs in these lists too.
void destroy_sync(athn_usb_softc* usc)
{
    for (condvar* cv :
         {&usc->wmi_cv_tx, &usc->wmi_cv_cmd, &usc->htc_cv_busy, &usc->htc_cv_msg, &usc->task_cv})
        cv_destroy(cv);
    for (mutex* m : {&usc->usb_lock, &usc->wmi_lock, &usc->htc_lock, &usc->task_lock, &usc->txbuf_lock})
        mutex_destroy(m);
}

// On failure the pipes opened so far stay open, and the caller releases them with close_pipes.
int open_pipes(athn_usb_softc* usc)
{
    device_t self = usc->sc_sc.sc_dev;
    if (usbd_open_pipe(usc->sc_iface, EP_TX_DATA, PIPE_EXCLUSIVE, &usc->tx_data_pipe) !=
        USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "could not open Tx bulk pipe\n");
        return EIO;
    }
    if (usbd_open_pipe(usc->sc_iface, EP_RX_DATA, PIPE_EXCLUSIVE, &usc->rx_data_pipe) !=
        USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "could not open Rx bulk pipe\n");
        return EIO;
    }
    // The receive interrupt pipe needs a buffer of the endpoint's packet size, so its descriptor
    // is looked up by address first. A descriptor with size 0 is refused, as no buffer could be
    // allocated for it.
    const usb_endpoint_descriptor* ed = nullptr;
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(usc->sc_iface);
    for (uint8_t i = 0; id != nullptr && i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* e = usbd_interface2endpoint_descriptor(usc->sc_iface, i);
        if (e != nullptr && e->bEndpointAddress == EP_RX_INTR)
            ed = e;
    }
    if (ed == nullptr) {
        aprint_error_dev(self, "could not retrieve Rx intr pipe descriptor\n");
        return EIO;
    }
    usc->ibuflen = ed->wMaxPacketSize;
    if (usc->ibuflen == 0) {
        aprint_error_dev(self, "invalid Rx intr pipe descriptor\n");
        return EIO;
    }
    usc->ibuf = static_cast<uint8_t*>(kmem_zalloc(usc->ibuflen, KM_SLEEP));
    if (usbd_open_pipe_intr(usc->sc_iface, EP_RX_INTR, PIPE_EXCLUSIVE | USBD_SHORT_XFER_OK,
                            &usc->rx_intr_pipe, usc, usc->ibuf, usc->ibuflen, athn_usb_intr,
                            USBD_DEFAULT_INTERVAL) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "could not open Rx intr pipe\n");
        return EIO;
    }
    if (usbd_open_pipe(usc->sc_iface, EP_TX_INTR, PIPE_EXCLUSIVE, &usc->tx_intr_pipe) !=
        USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "could not open Tx intr pipe\n");
        return EIO;
    }
    return 0;
}

// Needs the pipes open, because a transfer is created for a particular pipe. Both command
// transfers use the transmit interrupt pipe, with separate buffers for WMI commands and HTC
// messages. After a failure, free_xfers destroys those already made.
int alloc_xfers(athn_usb_softc* usc)
{
    device_t self = usc->sc_sc.sc_dev;
    if (usbd_create_xfer(usc->tx_intr_pipe, ATHN_USB_CMDBUFSZ, 0, 0, &usc->wmi_xfer) != 0 ||
        usbd_create_xfer(usc->tx_intr_pipe, ATHN_USB_CMDBUFSZ, 0, 0, &usc->htc_xfer) != 0) {
        aprint_error_dev(self, "could not allocate command xfer\n");
        return ENOMEM;
    }
    usc->wmi_buf = static_cast<uint8_t*>(usbd_get_buffer(usc->wmi_xfer));
    usc->htc_buf = static_cast<uint8_t*>(usbd_get_buffer(usc->htc_xfer));
    if (usbd_create_xfer(usc->rx_data_pipe, ATHN_USB_RXBUFSZ, 0, 0, &usc->rx_xfer) != 0) {
        aprint_error_dev(self, "could not allocate xfer\n");
        return ENOMEM;
    }
    usc->rx_buf = static_cast<uint8_t*>(usbd_get_buffer(usc->rx_xfer));
    mutex_guard held(&usc->txbuf_lock);
    usc->tx_free = {};
    for (athn_usb_tx_data& d : usc->tx_data) {
        d.sc = usc;
        if (usbd_create_xfer(usc->tx_data_pipe, ATHN_USB_TXBUFSZ, XFER_FORCE_SHORT, 0, &d.xfer) != 0) {
            aprint_error_dev(self, "could not create xfer on TX pipe\n");
            return ENOMEM;
        }
        d.buf = static_cast<uint8_t*>(usbd_get_buffer(d.xfer));
        usc->tx_free.push_back(&d);
    }
    // The first buffer, tx_data[0], is taken out of the pool for good and kept for bcn_buf, so
    // data frames have one buffer fewer than the array holds.
    usc->bcn_buf = usc->tx_free.pop_front();
    return 0;
}

// Once the root is mounted: the tables, the firmware, the services and the chip.
void athn_usb_attachhook(device_t self)
{
    athn_usb_softc* usc = device_private<athn_usb_softc>(self);
    athn_softc* sc = &usc->sc_sc;
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(usc);
    if (athn_usb_dying(usc))
        return;
    athn_load_tables(xname(usc));
    // A failure here leaves the device attached without an interface: core_attached stays false,
    // and detach then skips the stop and the core's detach.
    if (athn_usb_load_firmware(usc) != 0 || athn_usb_htc_setup(usc) != 0)
        return;

    // Init waits for the rest of the hook: the interface exists from the core's attach on.
    mutex_guard held(&usc->usb_lock);
    ic->ic_ifp = ifp;
    ic->ic_updateslot = athn_usb_updateslot;
    sc->sc_max_aid = ATHN_USB_MAX_AID;
    sc->sc_media_change = athn_usb_media_change;
    ifp->if_softc = usc;
    ifp->if_init = athn_usb_init;
    ifp->if_ioctl = athn_usb_ioctl;
    ifp->if_start = athn_usb_start;
    ifp->if_watchdog = athn_usb_watchdog;
    ifp->if_stop = athn_usb_stop;
    if (athn_attach(sc) != 0)
        return;
    usc->core_attached = true;

    ic->ic_newassoc = athn_usb_newassoc;
    // The core's handler has to be saved before it is replaced. In the other order
    // athn_usb_node_cleanup would end up calling itself; the same holds for ic_newstate below.
    usc->saved_node_cleanup = ic->ic_node_cleanup;
    ic->ic_node_cleanup = athn_usb_node_cleanup;
    sc->sc_newstate = ic->ic_newstate;
    ic->ic_newstate = athn_usb_newstate;
    sc->ops.rx_enable = athn_usb_rx_enable;

    for (uint32_t i = 0; i < sc->kc_entries; i++)
        athn_reset_key(sc, int(i));
    sc->ops.enable_antenna_diversity(sc);
    athn_led_init(sc);
    ieee80211_announce(ic);
}

void athn_usb_attach(device_t, device_t self, void* aux)
{
    athn_usb_softc* usc = device_private<athn_usb_softc>(self);
    athn_softc* sc = &usc->sc_sc;
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    sc->sc_dev = self;
    usc->sc_udev = uaa->uaa_device;
    usc->release = uint16_t(uaa->uaa_release);
    aprint_naive("\n");
    aprint_normal("\n");
    usc->attach_done = usc->core_attached = false;
    // The result is used without a null test because matching goes through the same table, so
    // attach is reached for listed adapters.
    usc->row_flags = usb_lookup(athn_usb_devs, uint16_t(uaa->uaa_vendor), uint16_t(uaa->uaa_product))->flags;
    sc->flags |= athn_flag::usb;
    // The core reaches the chip's registers through these hooks, so they must be set before any
    // core code runs.
    sc->ops.read = athn_usb_read;
    sc->ops.write = athn_usb_write;
    sc->ops.write_barrier = athn_usb_write_barrier;

    mutex_init(&usc->usb_lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&usc->wmi_cv_tx, "athnwmi");
    cv_init(&usc->htc_cv_busy, "athnhtc");
    cv_init(&usc->wmi_cv_cmd, "athncmd");
    mutex_init(&usc->wmi_lock, MUTEX_DEFAULT, IPL_SOFTNET);
    cv_init(&usc->htc_cv_msg, "athnmsg");
    mutex_init(&usc->htc_lock, MUTEX_DEFAULT, IPL_SOFTNET);
    cv_init(&usc->task_cv, "athntsk");
    mutex_init(&usc->task_lock, MUTEX_DEFAULT, IPL_NET);
    mutex_init(&usc->txbuf_lock, MUTEX_DEFAULT, IPL_NONE);
    usb_init_task(&usc->sc_task, athn_usb_task, usc, 0);

    // Undoes a partial attach once pipes may exist. The earlier failures need only destroy_sync,
    // since nothing else has been made by then.
    const auto release = [usc]() {
        close_pipes(usc);
        free_xfers(usc);
        usbwifi_task_halt(usc->sc_udev, &usc->sc_task);
        destroy_sync(usc);
    };
    if (usbd_set_config_no(usc->sc_udev, ATHN_USB_CONFIG_NO, false) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "could not set configuration no\n");
        return destroy_sync(usc);
    }
    if (usbd_device2interface_handle(usc->sc_udev, ATHN_USB_IFACE_INDEX, &usc->sc_iface) !=
        USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "could not get interface handle\n");
        return destroy_sync(usc);
    }
    if (open_pipes(usc) != 0 || alloc_xfers(usc) != 0)
        return release();

    config_mountroot(self, athn_usb_attachhook);
    usbwifi_attached(self, usc->sc_udev);
    // Set last: a device whose attach failed has already given everything back, and detach sees
    // false here and returns at once.
    usc->attach_done = true;
}

int athn_usb_detach(device_t self, int)
{
    athn_usb_softc* usc = device_private<athn_usb_softc>(self);
    athn_softc* sc = &usc->sc_sc;
    if (!usc->attach_done)
        return 0;
    pmf_device_deregister(self);
    {
        mutex_guard held(&usc->usb_lock);
        // Taking usb_lock lets an init or stop in progress finish first; an init that follows sees
        // the adapter as gone and returns ENXIO.
        atomic_store_relaxed(&usc->gone, 1);
    }
    {
        mutex_guard held(&usc->wmi_lock);
        cv_broadcast(&usc->wmi_cv_cmd);
        // Threads waiting for a command's answer are woken by the broadcast, and detach then waits
        // for the one that holds wmi_busy to let go. The HTC side below is drained in the same
        // way, so that nobody is left using the command buffers.
        if (const int error = athn_usb_wait_clear(&usc->wmi_cv_tx, &usc->wmi_lock, &usc->wmi_busy))
            return error;
    }
    {
        mutex_guard held(&usc->htc_lock);
        cv_broadcast(&usc->htc_cv_msg);
        if (const int error = athn_usb_wait_clear(&usc->htc_cv_busy, &usc->htc_lock, &usc->htc_busy))
            return error;
    }
    athn_usb_wait_async(usc);
    if (usc->core_attached) {
        usbwifi_detaching detaching(ifp_of(usc));
        // Deactivated first, so that a watchdog round already queued does not arm the interface's timer
        // again while it is being detached.
        if_deactivate(ifp_of(usc));
        mutex_guard held(&usc->usb_lock);
        athn_usb_stop_locked(usc);
    }
    // The task is halted after the last stop, which still relied on it to drain the ring, and
    // before the transfers and locks it uses are destroyed.
    usbwifi_task_halt(usc->sc_udev, &usc->sc_task);
    for (usbd_pipe* pipe : {usc->tx_data_pipe, usc->rx_data_pipe, usc->rx_intr_pipe, usc->tx_intr_pipe})
        if (pipe)
            usbd_abort_pipe(pipe);
    if (usc->core_attached) {
        spl_guard net(IPL_NET);
        athn_detach(sc);
        usc->core_attached = false;
    }
    free_xfers(usc);
    close_pipes(usc);
    destroy_sync(usc);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, usc->sc_udev, self);
    usc->attach_done = false;
    return 0;
}

// Passes on whether the core was attached, because without it there is no interface to deactivate,
// and hands over the gone flag that athn_usb_detach also sets.
int athn_usb_activate(device_t self, int action)
{
    athn_usb_softc* usc = device_private<athn_usb_softc>(self);
    return usbwifi_activate(action, ifp_of(usc), usc->core_attached, &usc->gone);
}

} // namespace

// Built from the same table that attach searches, so a row added there is both matched and given
// its flags.
constexpr auto athn_usb_match = usbwifi_match<athn_usb_devs>;

constinit cfattach athn_usb_ca = usbwifi_cfattach<athn_usb_softc>("athn_usb", athn_usb_match, athn_usb_attach,
                                                                  athn_usb_detach, athn_usb_activate);

// The driver has nothing to do when its module starts or stops.
constexpr auto if_athn_usb_modcmd = module_library_command;
MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, if_athn_usb, "wlan", if_athn_usb_modcmd);
