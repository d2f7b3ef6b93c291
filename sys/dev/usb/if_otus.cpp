// otus: USB 802.11a/b/g adapters on the Atheros AR9170. Attach opens the pipes and waits for the root file
// system; its hook uploads the two firmware images, reads the EEPROM through the firmware and attaches the
// interface. State changes, which program the radio through commands that sleep, run in the driver task
// from a ring of 32 commands. Eight transmit transfers carry one frame each behind an 8-byte header; the
// one receive transfer brings records of frames and command replies.
#include "abi/errno.h"
#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "dev/usb/if_otusvar.h"
#include "dev/usb/ral_usb.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net80211/frame.h"

#include <optional>

namespace {

constexpr int OTUS_CONFIG_NO = 1;
constexpr int OTUS_IFACE_INDEX = 0;
// A full ring is reported at most once in this many seconds, through ratecheck, so a burst of
// dropped commands cannot flood the log.
constexpr int OTUS_NOTICE_SECONDS = 10;
constexpr unsigned OTUS_AMRR_MIN_SUCCESS = 1, OTUS_AMRR_MAX_SUCCESS = 10;
constexpr int OTUS_PHY_OFDM = 2; // the stack numbers PHY types DS, FH, OFDM
constexpr uint32_t OTUS_CAPS =
    IEEE80211_C_MONITOR | IEEE80211_C_SHSLOT | IEEE80211_C_SHPREAMBLE | IEEE80211_C_WPA1 | IEEE80211_C_WPA2;
constexpr uint16_t OTUS_CHAN_2GHZ =
    IEEE80211_CHAN_CCK | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_DYN | IEEE80211_CHAN_2GHZ;
constexpr uint16_t OTUS_CHAN_5GHZ = IEEE80211_CHAN_OFDM | IEEE80211_CHAN_5GHZ;
// The bits set are 1, 2, 3 and 12. The mask tells listeners which fields follow the radiotap
// header, so it must change together with the fields of the receive header.
constexpr uint32_t OTUS_RX_RADIOTAP_PRESENT = 0x100e; // flags, rate, channel, antenna signal in dB
constexpr uint32_t OTUS_TX_RADIOTAP_PRESENT = 0x0e;   // flags, rate, channel
constexpr uint32_t OTUS_ECHO_PATTERN = 0xbadc0ffe;

struct otus_type {
    uint16_t vendor, product;
};
static_assert(sizeof(otus_type) == 4);

// Each entry is a vendor and product pair for the match function at the end. Adding an adapter
// means a new pair here and a new count in the assertion below.
constexpr otus_type otus_devs[] = {
    {0x083a, 0xf522}, {0x0cf3, 0x1010}, {0x0cf3, 0x1001}, {0x0cf3, 0x9170}, {0x0cf3, 0x1011},
    {0x0cf3, 0x1002}, {0x057c, 0x8401}, {0xcace, 0x0300}, {0x07d1, 0x3a0f}, {0x07d1, 0x3c10},
    {0x07d1, 0x3a09}, {0x04bb, 0x093f}, {0x0409, 0x0249}, {0x0846, 0x9001}, {0x0846, 0x9040},
    {0x0846, 0x9010}, {0x2019, 0x5304}, {0x1435, 0x0804}, {0x1435, 0x0326}, {0x0cde, 0x0023},
    {0x0cde, 0x0026}, {0x0ace, 0x1221}, {0x0586, 0x3417},
};
static_assert(sizeof otus_devs / sizeof otus_devs[0] == 23);

// The channels: 1-14 at 2 GHz, then the 5 GHz ones.
constexpr uint8_t ar_chans[] = {1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,
                                36,  40,  44,  48,  52,  56,  60,  64,  100, 104, 108, 112, 116, 120,
                                124, 128, 132, 136, 140, 149, 153, 157, 161, 165, 34,  38,  42,  46};
static_assert(sizeof ar_chans == 42);
constexpr unsigned AR_CHANS_2GHZ = 14;

// The MAC registers' initial values, in the order written.
struct otus_pair {
    uint32_t reg, val;
};
// otus_init_locked queues this whole table in order and checks for an error once, at the flush
// that follows it.
constexpr otus_pair ar5416_mac[] = {
    {0x1c3690, 0x00000040}, {0x1c3b28, 0x00000000}, {0x1c3674, 0x02000000}, {0x1c3640, 0x000c1f80},
    {0x1c364c, 0x00000070}, {0x1c3698, 0x0a144000}, {0x1c36f0, 0x00002400}, {0x1c3b2c, 0x19000000},
    {0x1c3b38, 0x00000201}, {0x1c3da0, 0x08000170}, {0x1c363c, 0x00000105}, {0x1c3b9c, 0x0010000a},
    {0x1c368c, 0x0700ffff}, {0x1c3c40, 0x40000001}, {0x1c3630, 0x0000150f}, {0x1c3634, 0x0000150f},
    {0x1c3638, 0x010b01bb}, {0x1c3694, 0x04003c1e}, {0x1c3600, 0x00000003}, {0x1c3c50, 0x0000ffff},
    {0x1c3680, 0x00f00008}, {0x1c362c, 0x00000000}, {0x1d4008, 0x00000073}, {0x1c3d7c, 0x00110011},
    {0x1c3bb0, 0x00000004}, {0x1c3b30, 0x141e0f48}, {0x1c3678, 0x00000078}, {0x1d0100, 0x00000003},
    {0x1d0104, 0x00000003}, {0x1e1110, 0x00000004}, {0x1e1114, 0x00000080},
};
static_assert(sizeof ar5416_mac / sizeof ar5416_mac[0] == 31);

// The standard EDCA defaults: contention windows, interframe spaces and transmit opportunities.
constexpr otus_pair otus_edca[] = {
    {AR_MAC_REG_AC0_CW, 0x03ff000f},       {AR_MAC_REG_AC1_CW, 0x03ff000f},
    {AR_MAC_REG_AC2_CW, 0x000f0007},       {AR_MAC_REG_AC3_CW, 0x00070003},
    {AR_MAC_REG_AC4_CW, 0x00070003},       {AR_MAC_REG_AC1_AC0_AIFS, 0x1c049025},
    {AR_MAC_REG_AC3_AC2_AIFS, 0x001c01c0}, {AR_MAC_REG_AC1_AC0_TXOP, 0x00000000},
    {AR_MAC_REG_AC3_AC2_TXOP, 0x002f005e},
};

const char* xname(const otus_softc* sc) { return device_xname(sc->sc_dev); }
ifnet* ifp_of(otus_softc* sc) { return &sc->sc_ec.ec_if; }
// The flag is set by detach without a lock that its readers share, hence the atomic access.
// Nothing here clears it again, so a true answer is final, while a false one may be out of date by
// the next line.
bool gone(const otus_softc* sc) { return atomic_load_relaxed(&sc->gone); }

int otus_init(ifnet* ifp);
void otus_stop(ifnet* ifp);
void otus_newstate_cb(otus_softc* sc, void* arg);

// The command ring

void otus_queue_async(otus_softc* sc, otus_cmd_cb cb, const void* arg, unsigned len)
{
    bool start = false;
    {
        spl_guard vm(IPL_VM);
        mutex_guard held(&sc->task_lock);
        const bool newstate = cb == otus_newstate_cb;
        // Once a state change waits beside the ring, later ones replace it: the last one asked wins.
        if (newstate && sc->side_pending) {
            memcpy(&sc->side, arg, sizeof sc->side);
            return;
        }
        // ring_queued also counts the change waiting at the side, which takes no slot, so it is
        // subtracted before the count is compared with the size of the ring.
        const unsigned in_ring = sc->ring_queued - (sc->side_pending ? 1 : 0);
        // A running command is still counted, because it reads its argument from its slot. With
        // slot 0 running and slots 1 to 31 waiting, ring_cur is back at 0 and the count is 32; a
        // new command is refused instead of overwriting slot 0 under its reader.
        if (in_ring >= OTUS_HOST_CMD_RING_COUNT) {
            if (newstate) {
                memcpy(&sc->side, arg, sizeof sc->side);
                sc->side_pending = true;
                // The task needs no start on this path: a full ring means that it was already
                // started and has not yet counted down to zero. Counting the side change keeps its
                // loop going until that has run too.
                sc->ring_queued++;
                return;
            }
            static constexpr timeval interval = {.tv_sec = OTUS_NOTICE_SECONDS, .tv_usec = 0};
            if (ratecheck(&sc->ring_full_notice, &interval))
                printf("%s: command ring full, command dropped\n", xname(sc));
            return;
        }
        otus_host_cmd* cmd = &sc->cmd_ring[sc->ring_cur];
        cmd->cb = cb;
        if (len)
            memcpy(cmd->data, arg, min(len, OTUS_CMD_ARG));
        sc->ring_cur = (sc->ring_cur + 1) % OTUS_HOST_CMD_RING_COUNT;
        // Only the step from 0 to 1 starts the task. At any higher count its loop is still due to
        // look at ring_queued under the lock and finds the new command itself.
        start = sc->ring_queued++ == 0;
        cv_broadcast(&sc->task_cv);
    }
    if (start)
        usb_add_task(sc->sc_udev, &sc->sc_task, USB_TASKQ_DRIVER);
}

// The usual way in for commands other than state changes; they are dropped once the adapter is
// gone. otus_newstate calls otus_queue_async directly, since its change to INIT must still get
// through then.
void otus_do_async(otus_softc* sc, otus_cmd_cb cb, const void* arg, unsigned len)
{
    if (!gone(sc))
        otus_queue_async(sc, cb, arg, len);
}

// Runs the commands one at a time in ring order. A change at the side is taken when the ring
// itself is empty, so it follows everything queued before it, and also ordinary commands that
// found a slot while it waited.
void otus_task(void* arg)
{
    otus_softc* sc = static_cast<otus_softc*>(arg);
    int s = splraise(IPL_VM);
    mutex_enter(&sc->task_lock);
    // By the count, not the indexes: a full ring has its producer index back at the consumer's. The running
    // command stays counted until it returns, so that a stop waits for it.
    while (sc->ring_queued > 0) {
        const unsigned in_ring = sc->ring_queued - (sc->side_pending ? 1 : 0);
        otus_cmd_newstate side;
        otus_cmd_cb cb;
        void* data;
        if (in_ring == 0) {
            // The change is copied to the stack and its flag cleared under the lock. A newer
            // request that comes while this one runs is then queued on its own, and does not alter
            // the argument in use.
            side = sc->side;
            sc->side_pending = false;
            cb = otus_newstate_cb;
            data = &side;
        } else {
            otus_host_cmd* cmd = &sc->cmd_ring[sc->ring_next];
            sc->ring_next = (sc->ring_next + 1) % OTUS_HOST_CMD_RING_COUNT;
            cb = cmd->cb;
            data = cmd->data;
        }
        sc->ring_running = true;
        // Commands sleep and may queue further commands, which takes task_lock, so neither the
        // lock nor the raised level may be held across the call.
        mutex_exit(&sc->task_lock);
        splx(s);
        cb(sc, data);
        s = splraise(IPL_VM);
        mutex_enter(&sc->task_lock);
        sc->ring_running = false;
        if (sc->ring_queued > 0)
            sc->ring_queued--;
        // Wakes otus_wait_ring, which looks at the count again; it has to come after the count is
        // lowered.
        cv_broadcast(&sc->task_cv);
    }
    mutex_exit(&sc->task_lock);
    splx(s);
}

// Drops what waits in the ring; for init, before the first state change is asked for. A command that is
// running finishes and is still counted.
void otus_ring_clear(otus_softc* sc)
{
    spl_guard vm(IPL_VM);
    mutex_guard held(&sc->task_lock);
    // The producer moves to the consumer, and neither goes back to zero. A running command's slot
    // lies just behind ring_next, so it is the last to be reused and its argument stays intact
    // until it returns.
    sc->ring_cur = sc->ring_next;
    sc->ring_queued = sc->ring_running ? 1 : 0;
    sc->side_pending = false;
    cv_broadcast(&sc->task_cv);
}

// Sleeps until all queued commands have returned, the running one included. It must not be called
// from a ring command, which would wait for itself, nor with write_lock held, which the commands
// need to finish.
void otus_wait_ring(otus_softc* sc)
{
    spl_guard usb(IPL_VM);
    mutex_guard held(&sc->task_lock);
    while (sc->ring_queued > 0)
        cv_wait(&sc->task_cv, &sc->task_lock);
}

// LEDs, slot time and the state machine

bool on_2ghz(const otus_softc* sc) { return sc->cur_channel && ieee80211_is_chan_2ghz(sc->cur_channel); }

// The caller holds write_lock, and ic_state must already be the new state. The register is written
// only when the value differs from led_state, the last one that reached the adapter.
void otus_led_newstate_type3(otus_softc* sc)
{
    uint32_t state = sc->led_state;
    switch (sc->sc_ic.ic_state) {
    case IEEE80211_S_INIT:
        state = 0;
        break;
    case IEEE80211_S_SCAN:
        // Each scan step toggles both LEDs and then clears the one of the other band, so the
        // current band's LED blinks. At 2 GHz, starting from 0, both bits come on and LED1 is
        // cleared, leaving LED0; the next step turns LED0 off and LED1 on, and clearing LED1
        // leaves 0.
        state ^= AR_LED0_ON | AR_LED1_ON;
        state &= ~uint32_t(on_2ghz(sc) ? AR_LED1_ON : AR_LED0_ON);
        break;
    case IEEE80211_S_AUTH:
    case IEEE80211_S_ASSOC:
        state = AR_LED0_ON | AR_LED1_ON;
        break;
    case IEEE80211_S_RUN:
        state = on_2ghz(sc) ? AR_LED0_ON : AR_LED1_ON;
        break;
    default:
        break;
    }
    if (state == sc->led_state)
        return;
    otus_reg_queue(sc, AR_GPIO_REG_PORT_DATA, state);
    // led_state is updated only if the write succeeded. After a failure the values still differ,
    // so the next state change tries again.
    if (otus_reg_flush(sc) == 0)
        sc->led_state = state;
}

// Only queues the write. The caller holds write_lock and does the flush, so that it can put other
// registers in the same batch.
void otus_queue_slot(otus_softc* sc)
{
    const uint32_t slot = sc->sc_ic.ic_flags & IEEE80211_F_SHSLOT ? AR_SLOT_SHORT : AR_SLOT_LONG;
    otus_reg_queue(sc, AR_MAC_REG_SLOT_TIME, slot << AR_MAC_SLOT_SHIFT);
}

void otus_updateslot_cb(otus_softc* sc, void*)
{
    mutex_guard held(&sc->write_lock);
    otus_queue_slot(sc);
    (void)otus_reg_flush(sc);
}

// Called by the stack when the slot time changes. The register write sleeps, so it is left to the
// driver task, which reads the flag when it runs and so uses the latest setting.
void otus_updateslot(ifnet* ifp)
{
    otus_softc* sc = static_cast<otus_softc*>(ifp->if_softc);
    otus_do_async(sc, otus_updateslot_cb, nullptr, 0);
}

void otus_newassoc(ieee80211_node* ni, int)
{
    otus_softc* sc = static_cast<otus_softc*>(ni->ni_ic->ic_ifp->if_softc);
    otus_node* on = otus_node_of(ni);
    ieee80211_amrr_node_init(&sc->amrr, &on->amn);
    // ridx runs parallel to the node's rate set: entry i is the driver's index for rate i. The
    // mask strips the flag that marks a basic rate, so 0x82 is looked up as 2, which is 1 Mb/s in
    // units of 500 kb/s.
    for (unsigned i = 0; i < ni->ni_rates.rs_nrates; i++)
        on->ridx[i] = uint8_t(otus_rate_index(ni->ni_rates.rs_rates[i] & IEEE80211_RATE_VAL));
    // Sending starts at the first rate of the set; otus_calib_to then lets the rate control move
    // it once a second.
    ni->ni_txrate = 0;
}

// The stack sees a plain node, but the allocation has the size of otus_node, which otus_node_of
// relies on. It does not wait for memory and so may return null. The matching free function is set
// in otus_attach_80211, because kmem wants the same size back.
ieee80211_node* otus_node_alloc(ieee80211_node_table*)
{
    return static_cast<ieee80211_node*>(kmem_intr_zalloc(sizeof(otus_node), KM_NOSLEEP));
}

void otus_next_scan(void* arg)
{
    otus_softc* sc = static_cast<otus_softc*>(arg);
    if (!gone(sc))
        ral_next_scan(&sc->sc_ic);
}

// The rate control's timer, started on reaching RUN as a station. It restarts itself every second
// until the next state change or a stop halts it. The second look at gone keeps it from restarting
// if a detach began in between.
void otus_calib_to(void* arg)
{
    otus_softc* sc = static_cast<otus_softc*>(arg);
    if (gone(sc))
        return;
    {
        spl_guard net(IPL_NET);
        ieee80211_node* ni = sc->sc_ic.ic_bss;
        if (ni)
            ieee80211_amrr_choose(&sc->amrr, ni, &otus_node_of(ni)->amn);
    }
    if (!gone(sc))
        callout_schedule(&sc->calib_to, hz);
}

void otus_set_bssid(otus_softc* sc, const uint8_t* bssid)
{
    // The six address bytes go into two registers, lowest byte first: 00:11:22:33:44:55 is written
    // as 0x33221100 and 0x5544.
    otus_reg_queue(sc, AR_MAC_REG_BSSID_L, load<le32>(bssid));
    otus_reg_queue(sc, AR_MAC_REG_BSSID_H, load<le16>(bssid + 4));
    (void)otus_reg_flush(sc);
}

// Does the work of a state change in the driver task: it halts the timers, programs the radio for
// the new state, then calls the stack's own handler saved in sc_newstate. Until then ic_state
// keeps its old value, so the radio is ready before the stack acts on the new state.
void otus_newstate_cb(otus_softc* sc, void* arg)
{
    const auto* cmd = static_cast<const otus_cmd_newstate*>(arg);
    ieee80211com* ic = &sc->sc_ic;
    spl_guard net(IPL_NET);
    if (gone(sc)) {
        // The adapter is going and is told nothing more; the stack still leaves its network.
        (void)sc->sc_newstate(ic, cmd->state, cmd->arg);
        return;
    }
    // Both timers belong to the state being left: one steps the scan, the other adjusts the rate.
    // The states that need one start it again below.
    callout_halt(&sc->scan_to, nullptr);
    callout_halt(&sc->calib_to, nullptr);
    mutex_guard held(&sc->write_lock);
    // Channel errors are not acted on here: the next change programs the channel again.
    switch (cmd->state) {
    case IEEE80211_S_SCAN:
        (void)otus_set_chan(sc, ic->ic_curchan, false);
        // Stays on each channel for a fifth of a second; with hz at 100 that is 20 ticks. The max
        // guards against a delay of 0 ticks if hz were below 5.
        if (!gone(sc))
            callout_schedule(&sc->scan_to, max(1, hz / 5));
        break;
    case IEEE80211_S_AUTH:
    case IEEE80211_S_ASSOC:
        (void)otus_set_chan(sc, ic->ic_curchan, false);
        break;
    case IEEE80211_S_RUN: {
        (void)otus_set_chan(sc, ic->ic_curchan, true);
        ieee80211_node* ni = ic->ic_bss;
        if (ic->ic_opmode == IEEE80211_M_STA) {
            otus_queue_slot(sc);
            (void)otus_reg_flush(sc);
            otus_set_bssid(sc, ni->ni_bssid);
            // Fills in the rate indexes of the access point's node and resets its rate control.
            // This comes before the timer is started, as the timer works on that data.
            otus_newassoc(ni, 1);
            if (!gone(sc))
                callout_schedule(&sc->calib_to, hz);
        }
        break;
    }
    default:
        break;
    }
    (void)sc->sc_newstate(ic, cmd->state, cmd->arg);
    // Comes after the stack's handler because the LED function reads ic_state, which that handler
    // has just changed.
    sc->led_update(sc);
}

// Takes the place of the stack's handler and only queues the request. A return of 0 means
// accepted, not done: the state changes later, when the task reaches the command.
int otus_newstate(ieee80211com* ic, ieee80211_state nstate, int arg)
{
    otus_softc* sc = static_cast<otus_softc*>(ic->ic_ifp->if_softc);
    // A detach's stop still goes to INIT, in turn with what is queued (its stop waits for the ring), so that
    // a joined station leaves (and those listening to the stack hear of it); nothing else is asked of an
    // adapter that is gone.
    if (gone(sc) && nstate != IEEE80211_S_INIT)
        return 0;
    const otus_cmd_newstate cmd = {.state = nstate, .arg = arg};
    otus_queue_async(sc, otus_newstate_cb, &cmd, sizeof cmd);
    return 0;
}

// Init, stop and the requests

// The multicast filter's 64 hash bits; the caller holds write_lock.
void otus_set_multi(otus_softc* sc)
{
    ifnet* ifp = ifp_of(sc);
    ether_common* ec = &sc->sc_ec;
    // Bit 31 of the upper half is always set. It is the bit for addresses ending in 0xff, the
    // broadcast address among them: 0xff >> 2 is 63.
    uint32_t lo = 0, hi = 0x80000000;
    bool all = ifp->if_flags & (IFF_PROMISC | IFF_ALLMULTI);
    if (!all) {
        mutex_guard held(ec->ec_lock);
        for (ether_multi* enm : ec->ec_multiaddrs) {
            // Differing ends mean an entry for a range of addresses. The hash takes single
            // addresses, so one such entry opens the filter to all multicast.
            if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
                all = true;
                break;
            }
            // The top six bits of the last address byte choose one of 64 bits. For
            // 01:00:5e:00:00:fb, 0xfb >> 2 is 62; bit 0x80 is set, so the upper half is used, and
            // 62 & 0x1f gives its bit 30.
            const uint8_t v = enm->enm_addrlo[5] >> 2;
            (enm->enm_addrlo[5] & 0x80 ? hi : lo) |= 1u << (v & 0x1f);
        }
    }
    if (all) {
        lo = hi = 0xffffffff;
        ifp->if_flags |= IFF_ALLMULTI;
    }
    otus_reg_queue(sc, AR_MAC_REG_GROUP_HASH_TBL_L, lo);
    otus_reg_queue(sc, AR_MAC_REG_GROUP_HASH_TBL_H, hi);
    (void)otus_reg_flush(sc);
}

// Programs the adapter from scratch; the caller holds write_lock. It also runs on an interface
// that is already up, after a change of media or settings, so it must not rely on the registers'
// previous contents. Any failure ends it early, before reception is turned on.
int otus_init_locked(otus_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    otus_ring_clear(sc);
    for (const otus_pair& p : ar5416_mac)
        otus_reg_queue(sc, p.reg, p.val);
    if (const int error = otus_reg_flush(sc)) {
        printf("%s: could not initialize MAC\n", xname(sc));
        return error;
    }
    {
        spl_guard net(IPL_NET);
        for (const otus_pair& p : otus_edca)
            otus_reg_queue(sc, p.reg, p.val);
    }
    TRY(otus_reg_flush(sc));
    // The address is taken from the interface again at each start, so one set by the administrator
    // since attach is used in place of the EEPROM's.
    memcpy(ic->ic_myaddr, CLLADDR(ifp->if_sadl), WLAN_ADDR_LEN);
    otus_reg_queue(sc, AR_MAC_REG_MAC_ADDR_L, load<le32>(ic->ic_myaddr));
    otus_reg_queue(sc, AR_MAC_REG_MAC_ADDR_H, load<le16>(ic->ic_myaddr + 4));
    TRY(otus_reg_flush(sc));
    switch (ic->ic_opmode) {
    case IEEE80211_M_STA:
        otus_reg_queue(sc, AR_MAC_REG_POWERMANAGEMENT, AR_POWERMGT_STA);
        otus_reg_queue(sc, AR_MAC_REG_FRAMETYPE_FILTER, AR_FILTER_STA);
        otus_reg_queue(sc, AR_MAC_REG_SNIFFER, AR_SNIFFER_STA);
        // With all eight bits set, a station drops a received frame that has any error bit.
        sc->rx_drop_mask = 0xff;
        break;
    case IEEE80211_M_MONITOR:
        otus_reg_queue(sc, AR_MAC_REG_POWERMANAGEMENT, AR_POWERMGT_MONITOR);
        otus_reg_queue(sc, AR_MAC_REG_FRAMETYPE_FILTER, AR_FILTER_MONITOR);
        otus_reg_queue(sc, AR_MAC_REG_SNIFFER, AR_SNIFFER_MONITOR);
        sc->rx_drop_mask = 0xef; // frames with only error bit 0x10 are delivered
        break;
    default:
        printf("%s: bad opmode: %d", xname(sc), ic->ic_opmode);
        return EOPNOTSUPP;
    }
    TRY(otus_reg_flush(sc));
    sc->cold_reset = 1;
    if (const int error = otus_set_chan(sc, ic->ic_curchan, false)) {
        printf("%s: could not set channel\n", xname(sc));
        return error;
    }
    // Reception is turned on last, once the address, the filters and the channel are in place.
    // otus_stop writes 0 to the same register to turn it off.
    otus_reg_queue(sc, AR_MAC_REG_DMA_TRIGGER, AR_MAC_DMA_RX_ON);
    return otus_reg_flush(sc);
}

int otus_init(ifnet* ifp)
{
    otus_softc* sc = static_cast<otus_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    {
        mutex_guard held(&sc->write_lock);
        TRY(otus_init_locked(sc));
    }
    usbwifi_running(ic, false);
    return 0;
}

// Takes the interface down and returns when no command is left. The order matters: the timers are
// halted first so that they ask for nothing new, then INIT is queued behind the waiting commands,
// then the ring is drained, and only then is reception turned off.
void otus_stop(ifnet* ifp)
{
    otus_softc* sc = static_cast<otus_softc*>(ifp->if_softc);
    usbwifi_stopped(ifp, &sc->tx_timer);
    callout_halt(&sc->scan_to, nullptr);
    callout_halt(&sc->calib_to, nullptr);
    {
        spl_guard usb(IPL_VM);
        (void)ieee80211_new_state(&sc->sc_ic, IEEE80211_S_INIT, -1);
    }
    // Must come before write_lock is taken. The queued commands take that lock themselves, so
    // waiting for them while holding it would never end.
    otus_wait_ring(sc);
    mutex_guard held(&sc->write_lock);
    otus_reg_queue(sc, AR_MAC_REG_DMA_TRIGGER, 0);
    (void)otus_reg_flush(sc);
}

void otus_stop_if(ifnet* ifp, int) { otus_stop(ifp); }

int otus_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    otus_softc* sc = static_cast<otus_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    if (gone(sc))
        return EIO;
    spl_guard net(IPL_NET);
    if (command == SIOCSIFFLAGS) {
        TRY(ifioctl_common(ifp, command, data));
        const bool up = ifp->if_flags & IFF_UP, running = ifp->if_flags & IFF_RUNNING;
        int error = 0;
        if (up && running) {
            // sc->if_flags holds the flags as they were after the previous request. Comparing with
            // it means the filter is written again only when promiscuous or all-multicast mode has
            // changed, not on each request.
            if ((ifp->if_flags ^ sc->if_flags) & (IFF_PROMISC | IFF_ALLMULTI)) {
                mutex_guard held(&sc->write_lock);
                otus_set_multi(sc);
            }
        } else if (up) {
            // A failed start leaves the interface down, and its error goes back to the caller.
            if ((error = otus_init(ifp)) != 0)
                ifp->if_flags &= uint16_t(~IFF_UP);
        } else if (running) {
            otus_stop(ifp);
        }
        sc->if_flags = ifp->if_flags;
        return error;
    }
    if (command == WLANIOC_SET_CHANNEL && ic->ic_opmode == IEEE80211_M_MONITOR) {
        const int error = ieee80211_ioctl(ic, command, data);
        // ENETRESET is the stack's way of saying that the setting was accepted and the hardware
        // must follow. In monitor mode a change of channel is enough for that, so the full start
        // that other requests may lead to is avoided.
        if (error != ENETRESET)
            return error;
        if (ral_up_and_running(ifp)) {
            mutex_guard held(&sc->write_lock);
            (void)otus_set_chan(sc, ic->ic_curchan, false);
        }
        return 0;
    }
    return ral_ioctl_rest(ic, command, data, otus_init);
}

int otus_media_change(ifnet* ifp)
{
    otus_softc* sc = static_cast<otus_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    const int error = ieee80211_media_change(ifp);
    if (error != ENETRESET)
        return error;
    // ic_fixed_rate is an index into the current mode's rate set, or -1 when the rate is left to
    // the rate control. The upper bound matters because the sets differ in length from mode to
    // mode.
    if (ic->ic_fixed_rate != -1 && ic->ic_fixed_rate < int(ic->ic_sup_rates[ic->ic_curmode].rs_nrates)) {
        const unsigned ridx = otus_rate_index(ic->ic_sup_rates[ic->ic_curmode].rs_rates[ic->ic_fixed_rate] &
                                              IEEE80211_RATE_VAL);
        // A rate that is not in the driver's table falls back to index 0, so fixed_ridx stays a
        // usable index.
        sc->fixed_ridx = uint8_t(ridx < OTUS_RATES ? ridx : 0);
    }
    if (ral_up_and_running(ifp))
        return otus_init(ifp);
    return ENETRESET;
}

// Attach and detach

void otus_intr(usbd_xfer*, void*, usbd_status)
{
    // The firmware answers on the bulk-in pipe; this one is opened but carries nothing the driver reads.
}

// Undoes otus_open_pipes from any point it reached. Each step checks its pointer and clears it, so
// a second call, as when a detach follows a failed attach, does nothing. Within a pipe the order
// is abort, destroy the transfers, close: no transfer may be in flight when it is destroyed, nor
// outlive its pipe.
void otus_close_pipes(otus_softc* sc)
{
    if (sc->cmd_tx_pipe) {
        usbd_abort_pipe(sc->cmd_tx_pipe);
        mutex_guard held(&sc->cmd_lock);
        if (sc->cmd_xfer) {
            usbd_destroy_xfer(sc->cmd_xfer);
            sc->cmd_xfer = nullptr;
        }
        // The buffer belongs to the transfer and went with it, so the pointer is cleared but not
        // freed.
        sc->cmd_buf = nullptr;
    }
    if (sc->data_tx_pipe) {
        usbd_abort_pipe(sc->data_tx_pipe);
        for (otus_tx_data& data : sc->tx_data)
            if (data.xfer) {
                usbd_destroy_xfer(data.xfer);
                data.xfer = nullptr;
            }
        sc->tx_free = nullptr;
    }
    if (sc->data_rx_pipe) {
        usbd_abort_pipe(sc->data_rx_pipe);
        if (sc->rx_data.xfer) {
            usbd_destroy_xfer(sc->rx_data.xfer);
            sc->rx_data.xfer = nullptr;
        }
        usbd_close_pipe(sc->data_rx_pipe);
        sc->data_rx_pipe = nullptr;
    }
    if (sc->cmd_rx_pipe) {
        usbd_abort_pipe(sc->cmd_rx_pipe);
        usbd_close_pipe(sc->cmd_rx_pipe);
        sc->cmd_rx_pipe = nullptr;
    }
    // Freed only after the interrupt pipe is closed, since that pipe writes into it. ibuf_size
    // must still be the size given to the allocation.
    if (sc->ibuf) {
        kmem_free(sc->ibuf, sc->ibuf_size);
        sc->ibuf = nullptr;
    }
    for (usbd_pipe** pipe : {&sc->data_tx_pipe, &sc->cmd_tx_pipe})
        if (*pipe) {
            usbd_close_pipe(*pipe);
            *pipe = nullptr;
        }
}

// Opens the four pipes, allocates the transfers and starts receiving. On failure it leaves what it
// has opened as it is, and the caller must call otus_close_pipes.
bool otus_open_pipes(otus_softc* sc)
{
    const auto fail = [sc](const char* why) {
        printf("%s: %s\n", xname(sc), why);
        return false;
    };
    if (usbd_open_pipe(sc->sc_iface, AR_EPT_BULK_RX_NO, 0, &sc->data_rx_pipe) != USBD_NORMAL_COMPLETION)
        return fail("could not open Rx bulk pipe");
    const usb_endpoint_descriptor* ed = usbd_get_endpoint_descriptor(sc->sc_iface, AR_EPT_INTR_RX_NO);
    if (ed == nullptr)
        return fail("could not retrieve Rx intr pipe descriptor");
    sc->ibuf_size = UGETW_SIZE(ed->wMaxPacketSize);
    if (sc->ibuf_size == 0)
        return fail("invalid Rx intr pipe descriptor");
    sc->ibuf = static_cast<uint8_t*>(kmem_zalloc(sc->ibuf_size, KM_SLEEP));
    if (usbd_open_pipe_intr(sc->sc_iface, AR_EPT_INTR_RX_NO, USBD_SHORT_XFER_OK, &sc->cmd_rx_pipe, sc,
                            sc->ibuf, uint32_t(sc->ibuf_size), otus_intr,
                            USBD_DEFAULT_INTERVAL) != USBD_NORMAL_COMPLETION)
        return fail("could not open Rx intr pipe");
    if (usbd_open_pipe(sc->sc_iface, AR_EPT_BULK_TX_NO, 0, &sc->data_tx_pipe) != USBD_NORMAL_COMPLETION)
        return fail("could not open Tx bulk pipe");
    if (usbd_open_pipe(sc->sc_iface, AR_EPT_INTR_TX_NO, 0, &sc->cmd_tx_pipe) != USBD_NORMAL_COMPLETION)
        return fail("could not open Tx intr pipe");
    {
        mutex_guard held(&sc->cmd_lock);
        if (usbd_create_xfer(sc->cmd_tx_pipe, AR_CMD_MAX, XFER_FORCE_SHORT, 0, &sc->cmd_xfer) != 0)
            return fail("could not allocate command xfer");
        sc->cmd_buf = static_cast<uint8_t*>(usbd_get_buffer(sc->cmd_xfer));
    }
    {
        mutex_guard held(&sc->tx_lock);
        sc->tx_free = nullptr;
        for (otus_tx_data& data : sc->tx_data) {
            data.sc = sc;
            if (usbd_create_xfer(sc->data_tx_pipe, OTUS_TXBUFSZ, XFER_FORCE_SHORT, 0, &data.xfer) != 0) {
                printf("%s: could not allocate xfer\n", xname(sc));
                return fail("could not allocate Tx xfers");
            }
            data.buf = static_cast<uint8_t*>(usbd_get_buffer(data.xfer));
            // Builds the list of free transmit transfers by pushing at the front, so the last
            // array entry ends up as its head.
            data.next = sc->tx_free;
            sc->tx_free = &data;
        }
    }
    sc->rx_data.sc = sc;
    if (usbd_create_xfer(sc->data_rx_pipe, OTUS_RXBUFSZ, 0, 0, &sc->rx_data.xfer) != 0) {
        printf("%s: could not allocate xfer\n", xname(sc));
        return fail("could not allocate Rx xfers");
    }
    sc->rx_data.buf = static_cast<uint8_t*>(usbd_get_buffer(sc->rx_data.xfer));
    usbd_setup_xfer(sc->rx_data.xfer, &sc->rx_data, sc->rx_data.buf, OTUS_RXBUFSZ, XFER_SHORT_OK,
                    USBD_NO_TIMEOUT, otus_rxeof);
    // Receiving has to be under way before the first firmware command is sent, because the replies
    // come in through this transfer. USBD_IN_PROGRESS is the normal answer for a transfer that was
    // just queued.
    const usbd_status status = usbd_transfer(sc->rx_data.xfer);
    if (status != USBD_IN_PROGRESS && status != USBD_NORMAL_COMPLETION)
        return fail("could not queue Rx xfer");
    return true;
}

void otus_init_radiotap(otus_softc* sc)
{
    ieee80211_radiotap_init(&sc->sc_rxtap.head.hdr, OTUS_RADIOTAP_LEN, OTUS_RX_RADIOTAP_PRESENT);
    ieee80211_radiotap_init(&sc->sc_txtap.head.hdr, OTUS_RADIOTAP_LEN, OTUS_TX_RADIOTAP_PRESENT);
}

// Called at the end of the attach hook, when the EEPROM has told which bands there are. From here
// on the stack can call the driver, so firmware and calibration tables must be loaded by then.
void otus_attach_80211(otus_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    usbwifi_ic_init(ic, ifp, OTUS_PHY_OFDM, OTUS_CAPS);
    if (sc->band_caps & AR_EEP_CAP_2GHZ)
        ral_setup_2ghz(ic, OTUS_CHAN_2GHZ);
    if (sc->band_caps & AR_EEP_CAP_5GHZ) {
        ic->ic_sup_rates[IEEE80211_MODE_11A] = ieee80211_std_rateset_11a;
        for (unsigned i = AR_CHANS_2GHZ; i < sizeof ar_chans; i++) {
            const uint8_t n = ar_chans[i];
            // ic_channels is indexed by channel number, not by position in the table: entry 36
            // gets 5000 + 5 * 36 = 5180 MHz.
            ic->ic_channels[n].ic_freq = uint16_t(ieee80211_ieee2mhz(n, IEEE80211_CHAN_5GHZ));
            ic->ic_channels[n].ic_flags = OTUS_CHAN_5GHZ;
        }
    }
    usbwifi_ifnet_init(ifp, sc->sc_dev, sc,
                       {.init = otus_init,
                        .stop = otus_stop_if,
                        .ioctl = otus_ioctl,
                        .start = otus_start,
                        .watchdog = otus_watchdog,
                        .send_queue = 0}); // the network's default
    if_attach(ifp);
    ieee80211_ifattach(ic);
    // The driver's hooks are set after ieee80211_ifattach, which fills in the stack's defaults.
    // The default state handler is saved first, because otus_newstate_cb calls it to finish each
    // change.
    ic->ic_node_alloc = otus_node_alloc;
    ic->ic_node_free = ieee80211_node_free_as<otus_node>;
    ic->ic_newassoc = otus_newassoc;
    ic->ic_updateslot = otus_updateslot;
    sc->sc_newstate = ic->ic_newstate;
    ic->ic_newstate = otus_newstate;
    ieee80211_media_init_with_lock(ic, otus_media_change, ieee80211_media_status, &sc->media_lock);
    bpf_ops->bpf_attach(ifp, DLT_IEEE802_11_RADIO, OTUS_RADIOTAP_ATTACH, &sc->sc_drvbpf);
    otus_init_radiotap(sc);
    ieee80211_announce(ic);
    // Set last; detach reads it to decide whether there is an interface to stop and take apart.
    sc->ifp_attached = true;
}

// Each failure here prints a message and returns without an interface. The device stays attached
// with its pipes open, and detach cleans up later, skipping the interface because ifp_attached is
// still false.
void otus_attachhook(device_t self)
{
    otus_softc* sc = device_private<otus_softc>(self);
    if (gone(sc))
        return;
    if (otus_load_firmware(sc, "otus-init", AR_FW_INIT_ADDR) != 0) {
        aprint_error_dev(self, "could not load init firmware\n");
        return;
    }
    usbd_delay_ms(sc->sc_udev, 1000);
    if (otus_load_firmware(sc, "otus-main", AR_FW_MAIN_ADDR) != 0) {
        aprint_error_dev(self, "could not load main firmware\n");
        return;
    }
    const usb_device_request req = {.bmRequestType = UT_WRITE_VENDOR_DEVICE,
                                    .bRequest = AR_FW_DOWNLOAD_COMPLETE,
                                    .wValue = 0,
                                    .wIndex = 0,
                                    .wLength = 0};
    if (usbd_do_request(sc->sc_udev, &req, nullptr) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "firmware initialization failed\n");
        return;
    }
    // Checks the command path both ways before anything relies on it: the pattern must come back
    // unchanged. It is kept in little-endian order, so the same bytes are sent whatever the host's
    // byte order.
    const le32 in = OTUS_ECHO_PATTERN;
    le32 out = 0;
    if (otus_cmd(sc, AR_CMD_ECHO, &in, sizeof in, &out, sizeof out) != 0) {
        aprint_error_dev(self, "echo command failed\n");
        return;
    }
    if (uint32_t(out) != uint32_t(in)) {
        aprint_error_dev(self, "echo reply mismatch: 0x%08x!=0x%08x\n", unsigned(uint32_t(in)),
                         unsigned(uint32_t(out)));
        return;
    }
    if (otus_rom_read(sc) != 0) {
        aprint_error_dev(self, "could not read EEPROM\n");
        return;
    }
    sc->band_caps = sc->rom[AR_EEP_BAND_CAPS];
    sc->rx_chains = sc->rom[AR_EEP_RX_MASK];
    sc->tx_chains = sc->rom[AR_EEP_TX_MASK];
    memcpy(sc->sc_ic.ic_myaddr, sc->rom + AR_EEP_MAC, WLAN_ADDR_LEN);
    sc->led_update = otus_led_newstate_type3;
    otus_load_tables(sc);
    // The name is for the message only: 5 GHz support decides first, then the number of transmit
    // chains. The number is printed in hexadecimal, so 0x9104 reads as AR9104.
    const unsigned radio = sc->band_caps & AR_EEP_CAP_5GHZ      ? 0x9104
                           : sc->tx_chains == AR_EEP_TWO_CHAINS ? 0x9102
                                                                : 0x9101;
    aprint_normal_dev(self, "MAC/BBP AR9170, RF AR%X, MIMO %dT%dR, address %s\n", radio,
                      sc->tx_chains == AR_EEP_TWO_CHAINS ? 2 : 1, sc->rx_chains == AR_EEP_TWO_CHAINS ? 2 : 1,
                      ether_sprintf(sc->sc_ic.ic_myaddr));
    otus_attach_80211(sc);
}

void otus_attach(device_t, device_t self, void* aux)
{
    otus_softc* sc = device_private<otus_softc>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    usbd_attach_banner(self, sc->sc_udev);
    cv_init(&sc->task_cv, "otustsk");
    cv_init(&sc->cmd_cv, "otuscmd");
    mutex_init(&sc->cmd_lock, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&sc->task_lock, MUTEX_DEFAULT, IPL_VM);
    mutex_init(&sc->tx_lock, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&sc->write_lock, MUTEX_DEFAULT, IPL_NONE);
    // A media change re-initialises the adapter, whose commands sleep under this lock.
    mutex_init(&sc->media_lock, MUTEX_DEFAULT, IPL_NONE);
    usbwifi_work_init({&sc->sc_task, &sc->scan_to, &sc->calib_to}, sc, otus_task, otus_next_scan,
                      otus_calib_to);
    sc->amrr.amrr_min_success_threshold = OTUS_AMRR_MIN_SUCCESS;
    sc->amrr.amrr_max_success_threshold = OTUS_AMRR_MAX_SUCCESS;
    // Marks that the locks, condition variables and timers exist. It is set before the first step
    // that can fail, so detach tears them down even after an attach that stopped half way.
    sc->init_done = true;
    if (usbd_set_config_no(sc->sc_udev, OTUS_CONFIG_NO, false) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "could not set configuration no\n");
        return;
    }
    if (usbd_device2interface_handle(sc->sc_udev, OTUS_IFACE_INDEX, &sc->sc_iface) !=
        USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "could not get interface handle\n");
        return;
    }
    if (!otus_open_pipes(sc)) {
        otus_close_pipes(sc);
        aprint_error_dev(self, "could not open pipes\n");
        return;
    }
    config_mountroot(self, otus_attachhook);
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, sc->sc_dev);
}

int otus_detach(device_t self, int)
{
    otus_softc* sc = device_private<otus_softc>(self);
    ifnet* ifp = ifp_of(sc);
    if (!sc->init_done)
        return 0;
    {
        std::optional<usbwifi_detaching> held;
        if (sc->ifp_attached)
            held.emplace(ifp);
        spl_guard usb(IPL_VM);
        // Set before the stop, so that the state change queued by otus_stop takes the short path
        // in otus_newstate_cb, and timers that are just firing do not start again.
        atomic_store_relaxed(&sc->gone, 1);
        if (sc->ifp_attached && (ifp->if_flags & IFF_RUNNING))
            otus_stop(ifp);
        // Once the task is halted no command can run, so the timers, the interface and the pipes
        // that commands use can be taken down below.
        usbwifi_task_halt(sc->sc_udev, &sc->sc_task);
    }
    spl_guard usb(IPL_VM);
    callout_halt(&sc->scan_to, nullptr);
    callout_halt(&sc->calib_to, nullptr);
    callout_destroy(&sc->scan_to);
    callout_destroy(&sc->calib_to);
    if (sc->ifp_attached) {
        ifp->if_flags &= uint16_t(~(IFF_RUNNING | IFF_OACTIVE));
        bpf_ops->bpf_detach(ifp);
        ieee80211_ifdetach(&sc->sc_ic);
        if_detach(ifp);
    }
    // Follows the removal of the interface, so the stack can no longer hand over frames for these
    // transfers. It takes cmd_lock, so the locks are destroyed after it.
    otus_close_pipes(sc);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    mutex_destroy(&sc->cmd_lock);
    mutex_destroy(&sc->task_lock);
    mutex_destroy(&sc->tx_lock);
    mutex_destroy(&sc->write_lock);
    mutex_destroy(&sc->media_lock);
    cv_destroy(&sc->task_cv);
    cv_destroy(&sc->cmd_cv);
    return 0;
}

// Passes the request on with the address of gone, the flag the rest of the driver looks at before
// it starts work.
int otus_activate(device_t self, int action)
{
    otus_softc* sc = device_private<otus_softc>(self);
    return usbwifi_activate(action, ifp_of(sc), sc->ifp_attached, &sc->gone);
}

} // namespace

constexpr auto otus_match = usbwifi_match<otus_devs>;

constinit cfattach otus_ca =
    usbwifi_cfattach<otus_softc>("otus", otus_match, otus_attach, otus_detach, otus_activate);

// The driver has nothing to do when its module starts or stops.
constexpr auto if_otus_modcmd = module_library_command;
MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, if_otus, "wlan", if_otus_modcmd);
