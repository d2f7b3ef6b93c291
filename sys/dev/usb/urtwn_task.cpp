// urtwn's command task and 802.11 state machine. The stack asks for state changes from contexts that may
// not sleep; the driver queues them in a ring of 32 commands that its USB task runs one after another, each
// taking write_lock for its chip access. The scan and calibration timers only queue work too. In ad hoc
// and access point mode every run of the task also sends a beacon.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "dev/usb/if_urtwnreg.h"
#include "dev/usb/if_urtwnvar.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "lib/string.h"

namespace {

constexpr int NOTICE_SECONDS = 10;
constexpr uint8_t INIT_GAIN_SCAN = 0x20, INIT_GAIN_AUTH = 0x32, INIT_GAIN_MASK = 0x7f;
constexpr uint32_t RCR_CBSSID = 0x000000c0, RCR_MONITOR = 0x00003800;
constexpr uint16_t R92C_OFDM0_XAAGCCORE1 = 0x0c50, R92C_OFDM0_XBAGCCORE1 = 0x0c58, R92C_RCR = 0x0608,
                   R92C_RXFLTMAP2 = 0x06a4, R92C_TXPAUSE = 0x0522, R92C_BCN_CTRL = 0x0550,
                   R92C_BCN_CTRL_1 = 0x0553, R92C_BSSID = 0x0618, R92C_INIRTS_RATE_SEL = 0x0480,
                   R92C_BCN_INTERVAL = 0x0554, R92C_MSR = 0x0102, R92C_EDCA_RANDOM_GEN = 0x0510,
                   R92C_TXRPT = 0x0604, R92C_TSFTR = 0x0560, R92C_RRSR = 0x0440,
                   R92C_INIDATA_RATE_SEL = 0x0484, R92C_EDCA_VO_PARAM = 0x0500, R92C_EDCA_VI_PARAM = 0x0504,
                   R92C_EDCA_BE_PARAM = 0x0508, R92C_EDCA_BK_PARAM = 0x050c, R88E_LEDCFG2 = 0x004e,
                   R92E_GPIO_MUXCFG_2 = 0x0064;
constexpr uint16_t TIMING_BYTES[] = {0x0515, 0x0517, 0x0429, 0x063b, 0x063d, 0x063f};
constexpr uint8_t TIMING_VALUE = 10;
constexpr uint8_t BCN_CTRL_DIS_TSF_UDT = 0x10, BCN_CTRL_EN_BCN = 0x08, BCN_CTRL_BEACONS = 0x0c;
constexpr uint8_t BCN_CTRL_1_VALUE = 3;
constexpr uint8_t MSR_NOLINK = 0, MSR_ADHOC = 1, MSR_INFRA = 2, MSR_AP = 3, MSR_TYPE_MASK = 0x03;
constexpr uint8_t TXPAUSE_DATA = 0x0f;
constexpr uint16_t BEACON_INTERVAL_DEFAULT = 100; // TU, for a BSS that announced 0
constexpr uint64_t TU_US = 1024;
constexpr uint8_t FWCMD_RSSI = 5, FWCMD_RSSI_92E = 0x42, FWCMD_MACID_CONFIG = 6;
constexpr uint8_t MACID_BC = 0x84, MACID_BSS = 0x80, MACID_SHPRE = 0x20;
constexpr uint8_t RATE_SHPRE = 0x40;
constexpr unsigned RAID_11B = 6, RAID_11BG = 4, RAID_SHIFT = 28;

const char* xname(urtwn_softc* sc) { return device_xname(sc->dev); }

int scan_ticks() { return max(1, hz / 5); }

void set_gain(urtwn_softc* sc, uint8_t gain)
{
    (void)urtwn_write_4(sc, R92C_OFDM0_XAAGCCORE1,
                        (urtwn_read_4(sc, R92C_OFDM0_XAAGCCORE1) & ~uint32_t(INIT_GAIN_MASK)) | gain);
    if (!(sc->chip & urtwn_chip::chip_88e))
        (void)urtwn_write_4(sc, R92C_OFDM0_XBAGCCORE1,
                            (urtwn_read_4(sc, R92C_OFDM0_XBAGCCORE1) & ~uint32_t(INIT_GAIN_MASK)) | gain);
}

void rcr_bits(urtwn_softc* sc, uint32_t clear, uint32_t set)
{
    (void)urtwn_write_4(sc, R92C_RCR, (urtwn_read_4(sc, R92C_RCR) & ~clear) | set);
}

void bcn_ctrl_bits(urtwn_softc* sc, uint8_t clear, uint8_t set)
{
    (void)urtwn_write_1(sc, R92C_BCN_CTRL, uint8_t((urtwn_read_1(sc, R92C_BCN_CTRL) & ~clear) | set));
}

void urtwn_newstate_cb(urtwn_softc* sc, void* arg);

} // namespace

// The ring

void urtwn_do_async(urtwn_softc* sc, urtwn_cmd_cb cb, const void* arg, unsigned len)
{
    bool start = false;
    {
        spl_guard serial(IPL_SOFTSERIAL);
        mutex_guard held(&sc->task_lock);
        const bool newstate = cb == urtwn_newstate_cb;
        // Once a state change waits beside the ring, later ones replace it: the last one asked wins.
        if (newstate && sc->cmd_side_pending) {
            memcpy(&sc->cmd_side, arg, sizeof sc->cmd_side);
            return;
        }
        const int in_ring = sc->cmd_queued - (sc->cmd_side_pending ? 1 : 0);
        if (in_ring >= int(URTWN_HOST_CMD_RING_COUNT)) {
            if (newstate) {
                memcpy(&sc->cmd_side, arg, sizeof sc->cmd_side);
                sc->cmd_side_pending = true;
                if (!sc->dying)
                    sc->cmd_queued++;
                return;
            }
            static constexpr timeval interval = {.tv_sec = NOTICE_SECONDS, .tv_usec = 0};
            if (ratecheck(&sc->cmd_full_notice, &interval))
                printf("%s: command ring full, command dropped\n", xname(sc));
            return;
        }
        urtwn_host_cmd* cmd = &sc->cmd_ring[sc->cmd_cur];
        cmd->cb = cb;
        if (len)
            memcpy(cmd->data, arg, len < URTWN_CMD_ARG ? len : URTWN_CMD_ARG);
        sc->cmd_cur = (sc->cmd_cur + 1) % int(URTWN_HOST_CMD_RING_COUNT);
        if (!sc->dying)
            start = sc->cmd_queued++ == 0;
    }
    if (start)
        usb_add_task(sc->udev, &sc->task, USB_TASKQ_DRIVER);
}

void urtwn_wait_commands(urtwn_softc* sc)
{
    mutex_guard held(&sc->task_lock);
    while (sc->cmd_queued > 0)
        cv_wait(&sc->task_cv, &sc->task_lock);
}

namespace {

void urtwn_send_beacon(urtwn_softc* sc)
{
    ieee80211com* ic = &sc->ic;
    mbuf* m = ieee80211_beacon_alloc(ic, ic->ic_bss, &sc->beacon_offsets);
    if (m == nullptr) {
        printf("%s: could not allocate beacon", xname(sc));
        return;
    }
    urtwn_tx_entry* e = urtwn_take_tx_entry(sc, sc->ac_pipe[URTWN_AC_VO]);
    if (e == nullptr || urtwn_tx(sc, m, ic->ic_bss, e) != 0)
        printf("%s: could not send beacon\n", xname(sc));
    m_freem(m);
}

} // namespace

void urtwn_task(void* arg)
{
    urtwn_softc* sc = static_cast<urtwn_softc*>(arg);
    ieee80211com* ic = &sc->ic;
    if (ic->ic_state == IEEE80211_S_RUN &&
        (ic->ic_opmode == IEEE80211_M_HOSTAP || ic->ic_opmode == IEEE80211_M_IBSS))
        urtwn_send_beacon(sc);
    int s = splraise(IPL_SOFTSERIAL);
    mutex_enter(&sc->task_lock);
    // By the count, not the indexes: a full ring has its producer index back at the consumer's.
    while (sc->cmd_queued > 0 && !sc->dying) {
        const int in_ring = sc->cmd_queued - (sc->cmd_side_pending ? 1 : 0);
        if (in_ring == 0) {
            urtwn_cmd_newstate side = sc->cmd_side;
            sc->cmd_side_pending = false;
            mutex_exit(&sc->task_lock);
            splx(s);
            urtwn_newstate_cb(sc, &side);
        } else {
            urtwn_host_cmd* cmd = &sc->cmd_ring[sc->cmd_next];
            mutex_exit(&sc->task_lock);
            splx(s);
            cmd->cb(sc, cmd->data);
            s = splraise(IPL_SOFTSERIAL);
            mutex_enter(&sc->task_lock);
            sc->cmd_next = (sc->cmd_next + 1) % int(URTWN_HOST_CMD_RING_COUNT);
            sc->cmd_queued--;
            continue;
        }
        s = splraise(IPL_SOFTSERIAL);
        mutex_enter(&sc->task_lock);
        sc->cmd_queued--;
    }
    if (sc->dying)
        sc->cmd_queued = 0;
    cv_broadcast(&sc->task_cv);
    mutex_exit(&sc->task_lock);
    splx(s);
}

// State changes

int urtwn_newstate(ieee80211com* ic, ieee80211_state nstate, int arg)
{
    urtwn_softc* sc = urtwn_of(ic);
    callout_stop(&sc->scan_timer);
    callout_stop(&sc->calib_timer);
    if (sc->dying && nstate == IEEE80211_S_INIT) {
        // The ring runs nothing for an adapter that is going, but its stop still takes the stack to INIT, so
        // that a joined station leaves (and those listening to the stack hear of it). The adapter is told
        // nothing.
        spl_guard net(IPL_NET);
        return sc->saved_newstate(ic, nstate, arg);
    }
    const urtwn_cmd_newstate cmd = {.state = int(nstate), .arg = arg};
    urtwn_do_async(sc, urtwn_newstate_cb, &cmd, sizeof cmd);
    return 0;
}

void urtwn_set_led(urtwn_softc* sc, int on)
{
    if (sc->chip & urtwn_chip::chip_92e) {
        (void)urtwn_write_1(sc, R92E_GPIO_MUXCFG_2, urtwn_read_1(sc, R92E_GPIO_MUXCFG_2) & 0xfe);
        (void)urtwn_write_1(sc, R92E_LEDCFG1, uint8_t((urtwn_read_1(sc, R92E_LEDCFG1) & 0x60) | 0x10));
        if (on)
            (void)urtwn_write_1(sc, R92E_LEDCFG1, urtwn_read_1(sc, R92E_LEDCFG1) & 0x60);
    } else if (sc->chip & urtwn_chip::chip_88e) {
        (void)urtwn_write_1(sc, R88E_LEDCFG2, uint8_t((urtwn_read_1(sc, R88E_LEDCFG2) & 0xf0) | 0x60));
        if (!on) {
            (void)urtwn_write_1(sc, R88E_LEDCFG2, uint8_t((urtwn_read_1(sc, R88E_LEDCFG2) & 0x90) | 0x08));
            (void)urtwn_write_1(sc, R92C_GPIO_OUT, urtwn_read_1(sc, R92C_GPIO_OUT) & 0xfe);
        }
    } else {
        (void)urtwn_write_1(sc, R92C_LEDCFG0,
                            uint8_t((urtwn_read_1(sc, R92C_LEDCFG0) & 0x70) | (on ? 0 : 0x08)));
    }
    sc->led_link = on;
}

namespace {

// The TSF is loaded with the BSS's timestamp rounded down to a beacon interval, less 1 TU. A BSS that
// announced an interval of 0 is taken to have the usual 100 TU.
void urtwn_tsf_sync(urtwn_softc* sc)
{
    ieee80211_node* ni = sc->ic.ic_bss;
    bcn_ctrl_bits(sc, BCN_CTRL_DIS_TSF_UDT, 0);
    bcn_ctrl_bits(sc, BCN_CTRL_EN_BCN, 0);
    uint64_t t = 0;
    for (unsigned k = 0; k < 8; k++)
        t |= uint64_t(ni->ni_tstamp[k]) << (8 * k);
    const uint64_t interval = uint64_t(ni->ni_intval ? ni->ni_intval : BEACON_INTERVAL_DEFAULT) * TU_US;
    t = t - t % interval - TU_US;
    (void)urtwn_write_4(sc, R92C_TSFTR, uint32_t(t));
    (void)urtwn_write_4(sc, R92C_TSFTR + 4, uint32_t(t >> 32));
    bcn_ctrl_bits(sc, 0, BCN_CTRL_EN_BCN);
}

int rate_index(uint8_t rate)
{
    static constexpr uint8_t rates[12] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
    for (int j = 0; j < 12; j++)
        if (rates[j] == rate)
            return j;
    return -1;
}

int urtwn_ra_init(urtwn_softc* sc)
{
    ieee80211com* ic = &sc->ic;
    ieee80211_node* ni = ic->ic_bss;
    const ieee80211_rateset& rs = ni->ni_rates;
    uint32_t rates = 1, basic = 1;
    int maxrate = 0, maxbasic = 0;
    for (unsigned i = 0; i < rs.rs_nrates; i++) {
        const int j = rate_index(rs.rs_rates[i] & IEEE80211_RATE_VAL);
        if (j < 0)
            continue;
        rates |= 1u << j;
        maxrate = j > maxrate ? j : maxrate;
        if (rs.rs_rates[i] & IEEE80211_RATE_BASIC) {
            basic |= 1u << j;
            maxbasic = j > maxbasic ? j : maxbasic;
        }
    }
    const uint32_t mode = ic->ic_curmode == IEEE80211_MODE_11B ? RAID_11B : RAID_11BG;
    const bool shpre = ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_PREAMBLE;
    const uint8_t station_extra = shpre ? MACID_SHPRE : 0;
    if (shpre) {
        maxrate |= RATE_SHPRE;
        maxbasic |= RATE_SHPRE;
    }
    const auto command = [sc](uint32_t mask, uint8_t station) {
        const uint8_t msg[5] = {uint8_t(mask), uint8_t(mask >> 8), uint8_t(mask >> 16), uint8_t(mask >> 24),
                                station};
        return urtwn_fw_cmd(sc, FWCMD_MACID_CONFIG, msg, sizeof msg);
    };
    if (const int error = command(mode << RAID_SHIFT | basic, uint8_t(MACID_BC | station_extra))) {
        aprint_error_dev(sc->dev, "could not add broadcast station\n");
        return error;
    }
    (void)urtwn_write_1(sc, R92C_INIDATA_RATE_SEL + 4, uint8_t(maxbasic));
    if (const int error = command(mode << RAID_SHIFT | rates, uint8_t(MACID_BSS | station_extra))) {
        aprint_error_dev(sc->dev, "could not add BSS station\n");
        return error;
    }
    (void)urtwn_write_1(sc, R92C_INIDATA_RATE_SEL, uint8_t(maxrate));
    const uint16_t rrsr = ic->ic_fixed_rate == -1 ? 0x0fff : uint16_t(0xffff >> (15 - ic->ic_fixed_rate));
    (void)urtwn_write_2(sc, R92C_RRSR, rrsr);
    ni->ni_txrate = int32_t(rs.rs_nrates) - 1;
    return 0;
}

void leave_state(urtwn_softc* sc, ieee80211_state from)
{
    ieee80211com* ic = &sc->ic;
    if (from == IEEE80211_S_SCAN) {
        (void)urtwn_write_1(sc, R92C_TXPAUSE, 0x00);
        rcr_bits(sc, 0, RCR_CBSSID);
    } else if (from == IEEE80211_S_RUN) {
        urtwn_set_led(sc, 0);
        urtwn_set_nettype0_msr(sc, MSR_NOLINK);
        (void)urtwn_write_2(sc, R92C_RXFLTMAP2, 0x0000);
        (void)urtwn_write_1(sc, R92C_BCN_CTRL_1, BCN_CTRL_1_VALUE);
        bcn_ctrl_bits(sc, 0, BCN_CTRL_DIS_TSF_UDT);
        urtwn_set_chan(sc, ic->ic_curchan);
        if (ic->ic_opmode == IEEE80211_M_IBSS || ic->ic_opmode == IEEE80211_M_HOSTAP)
            bcn_ctrl_bits(sc, BCN_CTRL_BEACONS, 0);
        (void)urtwn_write_4(sc, R92C_EDCA_VO_PARAM, 0x002f3217);
        (void)urtwn_write_4(sc, R92C_EDCA_VI_PARAM, 0x005e4317);
        (void)urtwn_write_4(sc, R92C_EDCA_BE_PARAM, 0x00105320);
        (void)urtwn_write_4(sc, R92C_EDCA_BK_PARAM, 0x0000a444);
        urtwn_cam_init(sc);
    }
}

void scan_step(urtwn_softc* sc)
{
    urtwn_set_led(sc, !sc->led_link);
    (void)urtwn_write_1(sc, R92C_TXPAUSE, urtwn_read_1(sc, R92C_TXPAUSE) | TXPAUSE_DATA);
    urtwn_set_chan(sc, sc->ic.ic_curchan);
    if (!sc->dying)
        callout_schedule(&sc->scan_timer, scan_ticks());
}

void enter_run(urtwn_softc* sc)
{
    ieee80211com* ic = &sc->ic;
    ieee80211_node* ni = ic->ic_bss;
    urtwn_set_chan(sc, ic->ic_curchan);
    if (ic->ic_opmode == IEEE80211_M_MONITOR) {
        urtwn_set_chan(sc, ic->ic_curchan);
        urtwn_set_nettype0_msr(sc, MSR_NOLINK);
        (void)urtwn_write_2(sc, R92C_RXFLTMAP2, 0xffff);
        rcr_bits(sc, RCR_CBSSID, 0);
        rcr_bits(sc, 0, RCR_MONITOR);
        urtwn_set_led(sc, 1);
        return;
    }
    urtwn_set_nettype0_msr(sc, ic->ic_opmode == IEEE80211_M_IBSS  ? MSR_ADHOC
                               : ic->ic_opmode == IEEE80211_M_STA ? MSR_INFRA
                                                                  : MSR_NOLINK);
    const uint8_t* b = ni->ni_bssid;
    (void)urtwn_write_4(sc, R92C_BSSID, b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
    (void)urtwn_write_4(sc, R92C_BSSID + 4, uint32_t(b[4] | b[5] << 8));
    (void)urtwn_write_1(sc, R92C_INIRTS_RATE_SEL, ic->ic_curmode == IEEE80211_MODE_11B ? 0 : 3);
    (void)urtwn_write_2(sc, R92C_RXFLTMAP2, 0xffff);
    (void)urtwn_write_2(sc, R92C_BCN_INTERVAL, ni->ni_intval);
    uint8_t msr = urtwn_read_1(sc, R92C_MSR) & uint8_t(~MSR_TYPE_MASK);
    if (ic->ic_opmode == IEEE80211_M_STA) {
        rcr_bits(sc, 0, RCR_CBSSID);
        urtwn_tsf_sync(sc);
        msr |= MSR_INFRA;
    } else if (ic->ic_opmode == IEEE80211_M_HOSTAP) {
        (void)urtwn_write_2(sc, R92C_EDCA_RANDOM_GEN, 0x000f);
        rcr_bits(sc, RCR_CBSSID, 0);
        const uint32_t v = urtwn_read_4(sc, R92C_TXRPT) & ~1u;
        (void)urtwn_write_4(sc, R92C_TXRPT, v);
        (void)urtwn_write_4(sc, R92C_TXRPT, v | 1);
        msr |= MSR_AP;
    } else {
        msr |= MSR_ADHOC;
    }
    (void)urtwn_write_1(sc, R92C_MSR, msr);
    for (uint16_t reg : TIMING_BYTES)
        (void)urtwn_write_1(sc, reg, TIMING_VALUE);
    if (urtwn_is_92c_gen(sc))
        (void)urtwn_ra_init(sc);
    else
        ni->ni_txrate = int32_t(ni->ni_rates.rs_nrates) - 1;
    urtwn_set_led(sc, 1);
    sc->rssi_avg = -1;
    sc->temp_state = 0;
    sc->lc_temp = 0;
    if (!sc->dying)
        callout_schedule(&sc->calib_timer, hz);
}

void urtwn_newstate_cb(urtwn_softc* sc, void* arg)
{
    const auto* cmd = static_cast<const urtwn_cmd_newstate*>(arg);
    ieee80211com* ic = &sc->ic;
    const auto from = ieee80211_state(ic->ic_state), to = ieee80211_state(cmd->state);
    spl_guard net(IPL_NET);
    mutex_guard held(&sc->write_lock);
    callout_stop(&sc->scan_timer);
    callout_stop(&sc->calib_timer);
    if (from == IEEE80211_S_SCAN && to == IEEE80211_S_SCAN) {
        scan_step(sc);
    } else {
        leave_state(sc, from);
        switch (to) {
        case IEEE80211_S_INIT:
            urtwn_set_led(sc, 0);
            break;
        case IEEE80211_S_SCAN:
            set_gain(sc, INIT_GAIN_SCAN);
            urtwn_set_nettype0_msr(sc, MSR_NOLINK);
            rcr_bits(sc, RCR_CBSSID, 0);
            (void)urtwn_write_2(sc, R92C_RXFLTMAP2, 0x0000);
            bcn_ctrl_bits(sc, 0, BCN_CTRL_DIS_TSF_UDT);
            scan_step(sc);
            break;
        case IEEE80211_S_AUTH:
            set_gain(sc, INIT_GAIN_AUTH);
            urtwn_set_nettype0_msr(sc, MSR_NOLINK);
            rcr_bits(sc, RCR_CBSSID, 0);
            urtwn_set_chan(sc, ic->ic_curchan);
            break;
        case IEEE80211_S_ASSOC:
            break;
        case IEEE80211_S_RUN:
            enter_run(sc);
            break;
        }
    }
    // Unplugged meanwhile: the stop's change to INIT, handed to the stack at once, is the last word.
    if (!sc->dying)
        (void)sc->saved_newstate(ic, to, cmd->arg);
}

void urtwn_calib_to_cb(urtwn_softc* sc, void*)
{
    if (sc->ic.ic_state == IEEE80211_S_RUN) {
        mutex_guard held(&sc->write_lock);
        if (sc->rssi_avg != -1) {
            const uint8_t avg = uint8_t(sc->rssi_avg);
            if (sc->chip & urtwn_chip::chip_92e) {
                const uint8_t msg[4] = {0, 0, avg, 0};
                (void)urtwn_fw_cmd(sc, FWCMD_RSSI_92E, msg, sizeof msg);
            } else {
                const uint8_t msg[3] = {0, 0, avg};
                (void)urtwn_fw_cmd(sc, FWCMD_RSSI, msg, sizeof msg);
            }
        }
        urtwn_thermal_calib(sc);
    }
    if (!sc->dying)
        callout_schedule(&sc->calib_timer, hz);
}

} // namespace

void urtwn_next_scan(void* arg)
{
    urtwn_softc* sc = static_cast<urtwn_softc*>(arg);
    if (sc->dying)
        return;
    spl_guard net(IPL_NET);
    if (sc->ic.ic_state == IEEE80211_S_SCAN)
        (void)ieee80211_next_scan(&sc->ic);
}

void urtwn_calib_to(void* arg)
{
    urtwn_softc* sc = static_cast<urtwn_softc*>(arg);
    if (!sc->dying)
        urtwn_do_async(sc, urtwn_calib_to_cb, nullptr, 0);
}

int urtwn_wme_update(ieee80211com* ic)
{
    urtwn_softc* sc = urtwn_of(ic);
    if (ic->ic_flags & IEEE80211_F_WME)
        urtwn_do_async(sc, urtwn_wme_update_cb, nullptr, 0);
    return 0;
}
