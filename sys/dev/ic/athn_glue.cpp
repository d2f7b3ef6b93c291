// The Atheros core's side facing the 802.11 layer: nodes and their rates, slot time, the scan and
// calibration timers, the radio-off event, and the chip-level routines a front end calls on channel
// changes and state changes (fast channel change, receive start and filter, operating mode, BSSID, beacon
// timers, interrupt masks).
#include "abi/errno.h"
#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "dev/ic/athnreg.h"
#include "dev/ic/athnvar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/pmf.h"
#include "kern/time/time.h"

namespace {

constexpr unsigned TU_US = 1024;
constexpr uint16_t DEFAULT_BINTVAL = 100; // TU, for a BSS that announces an interval of 0
constexpr uint32_t STA_DTIM_LEAD_US = 3072;
constexpr uint32_t SLEEP1_VALUE = 0x0a080000, SLEEP2_VALUE = 0x00200000;
constexpr uint32_t TSFOOR_VALUE = 16960;
constexpr uint32_t RSSI_THR_BEACON_MISS = 0x0a00;
constexpr uint32_t HOSTAP_DBA_LEAD_US = 2048, HOSTAP_SWBA_LEAD_US = 10240;
constexpr int RX_DMA_POLLS = 100;
constexpr unsigned RX_DMA_POLL_US = 100;
constexpr int PA_CALIB_SECONDS = 240, OLPC_SECONDS = 30, CALIB_MS = 500;
constexpr unsigned SLOT_SHORT_US = 9, SLOT_LONG_US = 20;
constexpr unsigned CLOCK_11A_MHZ = 40, CLOCK_FAST_MHZ = 44, CLOCK_11B_MHZ = 22;

uint16_t beacon_interval(const ieee80211_node* ni)
{
    return ni->ni_intval != 0 ? ni->ni_intval : DEFAULT_BINTVAL;
}

void amrr_choose(void* arg, ieee80211_node* ni)
{
    athn_softc* sc = static_cast<athn_softc*>(arg);
    ieee80211_amrr_choose(&sc->amrr, ni, &reinterpret_cast<athn_node*>(ni)->amn);
}

} // namespace

uint8_t athn_rate_row(uint8_t rate)
{
    for (uint8_t ridx = 0; ridx < ATHN_RATE_COUNT; ridx++)
        if (athn_rates[ridx].rate == rate)
            return ridx;
    return 0; // a rate the chip has no row for is sent at the first
}

ieee80211_node* athn_node_alloc(ieee80211_node_table*)
{
    return static_cast<ieee80211_node*>(kmem_intr_zalloc(sizeof(athn_node), KM_NOSLEEP));
}

// The stack's own routine would free the node at the size of its own record.
void athn_node_free(ieee80211_node* ni) { ieee80211_node_free_as<athn_node>(ni); }

void athn_newassoc(ieee80211_node* ni, int)
{
    athn_softc* sc = athn_of(ni->ni_ic);
    athn_node* an = reinterpret_cast<athn_node*>(ni);
    const ieee80211_rateset& rs = ni->ni_rates;
    ieee80211_amrr_node_init(&sc->amrr, &an->amn);
    ni->ni_txrate = 0;
    const unsigned n = min(unsigned(rs.rs_nrates), ATHN_NODE_RATES);
    for (unsigned i = 0; i < n; i++) {
        an->ridx[i] = athn_rate_row(rs.rs_rates[i] & IEEE80211_RATE_VAL);
        an->fallback[i] = uint8_t(i);
        for (int j = int(i) - 1; j >= 0; j--) {
            if (athn_rates[an->ridx[j]].phy == athn_rates[an->ridx[i]].phy) {
                an->fallback[i] = uint8_t(j);
                break;
            }
        }
    }
}

void athn_updateslot(ifnet* ifp)
{
    athn_softc* sc = static_cast<athn_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    const unsigned slot = (ic->ic_flags & IEEE80211_F_SHSLOT) ? SLOT_SHORT_US : SLOT_LONG_US;
    unsigned clock = CLOCK_FAST_MHZ;
    if (ic->ic_curmode == IEEE80211_MODE_11A)
        clock = (sc->flags & athn_flag::fast_pll_clock) ? CLOCK_FAST_MHZ : CLOCK_11A_MHZ;
    else if (ic->ic_curmode == IEEE80211_MODE_11B)
        clock = CLOCK_11B_MHZ;
    AR_WRITE(sc, AR_D_GBL_IFS_SLOT, slot * clock);
    AR_WRITE_BARRIER(sc);
}

void athn_next_scan(void* arg)
{
    athn_softc* sc = static_cast<athn_softc*>(arg);
    spl_guard net(IPL_NET);
    if (sc->sc_ic.ic_state == IEEE80211_S_SCAN)
        (void)ieee80211_next_scan(&sc->sc_ic);
}

void athn_calib_to(void* arg)
{
    athn_softc* sc = static_cast<athn_softc*>(arg);
    ieee80211com* ic = &sc->sc_ic;
    spl_guard net(IPL_NET);
    if ((sc->mac_ver == AR_SREV_VERSION_9285 && sc->mac_rev != 0) || sc->mac_ver == AR_SREV_VERSION_9271 ||
        sc->mac_ver == AR_SREV_VERSION_9287) {
        if (getticks() - sc->pa_calib_ticks >= PA_CALIB_SECONDS * hz) {
            sc->pa_calib_ticks = getticks();
            if (sc->mac_ver == AR_SREV_VERSION_9271)
                ar9271_pa_calib(sc);
            else
                ar9285_pa_calib(sc);
        }
    }
    if ((sc->flags & athn_flag::olpc) && getticks() - sc->olpc_ticks >= OLPC_SECONDS * hz) {
        sc->olpc_ticks = getticks();
        sc->ops.olpc_temp_compensation(sc);
    }
    if (ic->ic_fixed_rate == -1) {
        if (ic->ic_opmode == IEEE80211_M_STA)
            amrr_choose(sc, ic->ic_bss);
        else
            ieee80211_iterate_nodes(&ic->ic_sta, amrr_choose, sc);
    }
    callout_schedule(&sc->calib_to, max(1, int(mstohz(CALIB_MS))));
}

int athn_media_change(ifnet* ifp)
{
    athn_softc* sc = static_cast<athn_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    const int error = ieee80211_media_change(ifp);
    if (error != ENETRESET)
        return error;
    if (ic->ic_fixed_rate != -1) {
        const ieee80211_rateset& rs = ic->ic_sup_rates[ic->ic_curmode];
        const uint8_t rate = rs.rs_rates[ic->ic_fixed_rate] & IEEE80211_RATE_VAL;
        sc->fixed_ridx = athn_rate_row(rate);
    }
    if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING) && ifp->if_init != nullptr) {
        ifp->if_stop(ifp, 0);
        return ifp->if_init(ifp);
    }
    return ENETRESET;
}

void athn_pmf_wlan_off(device_t self)
{
    athn_softc* sc = device_private<athn_softc>(self);
    ifnet* ifp = athn_ifp(sc);
    // The interface's requests run the driver under its ioctl lock, and a stop must not overlap theirs.
    mutex_guard held(*ifp->if_ioctl_lock);
    spl_guard net(IPL_NET);
    ifp->if_flags &= uint16_t(~IFF_UP);
    if (ifp->if_stop != nullptr)
        ifp->if_stop(ifp, 1);
}

// Chip-level routines

int athn_set_chan(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc)
{
    ieee80211com* ic = &sc->sc_ic;
    const athn_ops* ops = &sc->ops;
    for (unsigned qid = 0; qid < ATHN_TXQ_COUNT; qid++)
        if (athn_tx_pending(sc, int(qid)))
            return EBUSY;
    if (const int error = ops->rf_bus_request(sc))
        return error;
    ops->set_phy(sc, c, extc);
    if (const int error = ops->set_synth(sc, c, extc))
        return error;
    sc->curchan = c;
    sc->curchanext = extc;
    ops->set_txpower(sc, c, extc);
    ops->rf_bus_release(sc);
    if (ic->ic_curmode != IEEE80211_MODE_11B)
        ops->set_delta_slope(sc, c, extc);
    ops->spur_mitigate(sc, c, extc);
    return 0;
}

uint32_t athn_rxfilter_value(athn_softc* sc)
{
    switch (sc->sc_ic.ic_opmode) {
    case IEEE80211_M_STA:
        return AR_RX_FILTER_STA;
    case IEEE80211_M_MONITOR:
        return AR_RX_FILTER_MONITOR;
    case IEEE80211_M_HOSTAP:
        if (sc->mac_ver >= AR_SREV_VERSION_9280)
            return AR_RX_FILTER_HOSTAP_9280;
        return AR_RX_FILTER_OTHER;
    default:
        return AR_RX_FILTER_OTHER;
    }
}

void athn_rx_start(athn_softc* sc)
{
    sc->ops.rx_enable(sc);
    athn_set_rxfilter(sc, athn_rxfilter_value(sc));
    AR_WRITE(sc, AR_BSSMSKL, 0xffffffff);
    AR_WRITE(sc, AR_BSSMSKU, 0xffff);
    athn_set_opmode(sc);
    AR_WRITE(sc, AR_MCAST_FIL0, 0xffffffff);
    AR_WRITE(sc, AR_MCAST_FIL1, 0xffffffff);
    AR_WRITE(sc, AR_FILT_OFDM, 0);
    AR_WRITE(sc, AR_FILT_CCK, 0);
    AR_WRITE(sc, AR_MIRT, 0);
    AR_WRITE(sc, AR_PHY_ERR_MASK_1, 0x20000);
    AR_WRITE(sc, AR_PHY_ERR_MASK_2, 0x2000000);
    AR_WRITE(sc, AR_PHY_ERR_1, 0);
    AR_WRITE(sc, AR_PHY_ERR_2, 0);
    AR_SETBITS(sc, AR_DIAG_SW, AR_DIAG_FORCE_RX_CLEAR);
    AR_CLRBITS(sc, AR_DIAG_SW, AR_DIAG_RX_DIS | AR_DIAG_RX_ABORT);
    AR_WRITE_BARRIER(sc);
}

void athn_set_rxfilter(athn_softc* sc, uint32_t rfilt)
{
    AR_WRITE(sc, AR_RX_FILTER, rfilt);
    AR_WRITE(sc, AR_PHY_ERR, 0);
    AR_CLRBITS(sc, AR_RXCFG, 0x10);
    AR_WRITE_BARRIER(sc);
}

void athn_set_opmode(athn_softc* sc)
{
    const uint32_t old = AR_READ(sc, AR_STA_ID1);
    switch (sc->sc_ic.ic_opmode) {
    case IEEE80211_M_IBSS:
    case IEEE80211_M_AHDEMO:
        AR_WRITE(sc, AR_STA_ID1, (old & ~AR_STA_ID1_STA_AP) | AR_STA_ID1_KSRCHDIS | AR_STA_ID1_ADHOC);
        AR_SETBITS(sc, AR_CFG, AR_CFG_AP_ADHOC_INDICATION);
        break;
    case IEEE80211_M_HOSTAP:
        AR_WRITE(sc, AR_STA_ID1, (old & ~AR_STA_ID1_ADHOC) | AR_STA_ID1_KSRCHDIS | AR_STA_ID1_STA_AP);
        AR_CLRBITS(sc, AR_CFG, AR_CFG_AP_ADHOC_INDICATION);
        break;
    default:
        AR_WRITE(sc, AR_STA_ID1, (old & ~(AR_STA_ID1_ADHOC | AR_STA_ID1_STA_AP)) | AR_STA_ID1_KSRCHDIS);
        break;
    }
    AR_WRITE_BARRIER(sc);
}

void athn_set_bss(athn_softc* sc, ieee80211_node* ni)
{
    const uint8_t* b = ni->ni_bssid;
    AR_WRITE(sc, AR_BSS_ID0, b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
    AR_WRITE(sc, AR_BSS_ID1, b[4] | b[5] << 8 | uint32_t(ni->ni_associd & 0x7ff) << 16);
    AR_WRITE_BARRIER(sc);
}

static void athn_set_sta_timers(athn_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    const uint32_t intval = beacon_interval(ic->ic_bss);
    const uint64_t tsf = uint64_t(AR_READ(sc, AR_TSF_U32)) << 32 | AR_READ(sc, AR_TSF_L32);
    const uint32_t now = uint32_t(tsf >> 10);
    const uint32_t next_tbtt = (now + intval + 1) / intval * intval;
    const uint32_t next_us = next_tbtt * TU_US, intval_us = intval * TU_US;
    AR_WRITE(sc, AR_NEXT_TBTT_TIMER, next_us);
    AR_WRITE(sc, AR_BEACON_PERIOD, intval_us);
    AR_WRITE(sc, AR_DMA_BEACON_PERIOD, intval_us);
    AR_WRITE(sc, AR_RSSI_THR, (AR_READ(sc, AR_RSSI_THR) & ~0xff00u) | RSSI_THR_BEACON_MISS);
    AR_WRITE(sc, AR_NEXT_DTIM, next_us - STA_DTIM_LEAD_US);
    AR_WRITE(sc, AR_NEXT_TIM, next_us - STA_DTIM_LEAD_US);
    AR_WRITE(sc, AR_SLEEP1, SLEEP1_VALUE);
    AR_WRITE(sc, AR_SLEEP2, SLEEP2_VALUE);
    AR_WRITE(sc, AR_TIM_PERIOD, intval_us);
    AR_WRITE(sc, AR_DTIM_PERIOD, intval_us);
    AR_SETBITS(sc, AR_TIMER_MODE, AR_TIMER_MODE_TBTT | AR_TIMER_MODE_TIM | AR_TIMER_MODE_DTIM);
    AR_WRITE(sc, AR_TSFOOR_THRESHOLD, TSFOOR_VALUE);
    AR_WRITE_BARRIER(sc);
}

static void athn_set_hostap_timers(athn_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    const uint32_t intval = beacon_interval(ic->ic_bss) * TU_US;
    AR_WRITE(sc, AR_NEXT_TBTT_TIMER, intval);
    AR_WRITE(sc, AR_NEXT_DMA_BEACON_ALERT, intval - HOSTAP_DBA_LEAD_US);
    AR_WRITE(sc, AR_NEXT_SWBA, intval - HOSTAP_SWBA_LEAD_US);
    for (uint32_t reg : {AR_BEACON_PERIOD, AR_DMA_BEACON_PERIOD, AR_SWBA_PERIOD, AR_HCF_PERIOD})
        AR_WRITE(sc, reg, intval);
    AR_WRITE(sc, AR_TIMER_MODE, AR_TIMER_MODE_TBTT | AR_TIMER_MODE_DBA | AR_TIMER_MODE_SWBA);
    AR_WRITE_BARRIER(sc);
}

uint32_t athn_set_run_timers(athn_softc* sc)
{
    if (sc->sc_ic.ic_opmode == IEEE80211_M_HOSTAP) {
        athn_set_hostap_timers(sc);
        return AR_IMR_SWBA;
    }
    athn_set_sta_timers(sc);
    const uint32_t filter = AR_READ(sc, AR_RX_FILTER);
    AR_WRITE(sc, AR_RX_FILTER, (filter & ~AR_RX_FILTER_RUN_CLEAR) | AR_RX_FILTER_RUN_SET);
    AR_WRITE_BARRIER(sc);
    return AR_IMR_BMISS;
}

void athn_disable_interrupts(athn_softc* sc)
{
    AR_WRITE(sc, AR_IER, 0);
    (void)AR_READ(sc, AR_IER);
    AR_WRITE(sc, AR_INTR_ASYNC_ENABLE, 0);
    (void)AR_READ(sc, AR_INTR_ASYNC_ENABLE);
    AR_WRITE(sc, AR_INTR_SYNC_ENABLE, 0);
    (void)AR_READ(sc, AR_INTR_SYNC_ENABLE);
    AR_WRITE(sc, AR_IMR, 0);
    AR_WRITE(sc, AR_IMR_S2, AR_READ(sc, AR_IMR_S2) & AR_IMR_S2_KEEP);
    AR_CLRBITS(sc, AR_IMR_S5, AR_IMR_S5_TIM_TIMER);
    AR_WRITE_BARRIER(sc);
}

void athn_enable_interrupts(athn_softc* sc)
{
    athn_disable_interrupts(sc);
    AR_WRITE(sc, AR_IMR, sc->imask);
    AR_WRITE(sc, AR_IMR_S2, (AR_READ(sc, AR_IMR_S2) & AR_IMR_S2_ENABLE_KEEP) | AR_IMR_S2_ENABLE);
    AR_CLRBITS(sc, AR_IMR_S5, AR_IMR_S5_TIM_TIMER);
    AR_WRITE(sc, AR_IER, AR_IER_ENABLE);
    AR_WRITE(sc, AR_INTR_ASYNC_ENABLE, AR_INTR_MAC_IRQ);
    AR_WRITE(sc, AR_INTR_ASYNC_MASK, AR_INTR_MAC_IRQ);
    AR_WRITE(sc, AR_INTR_SYNC_ENABLE, sc->isync);
    AR_WRITE(sc, AR_INTR_SYNC_MASK, sc->isync);
    AR_WRITE_BARRIER(sc);
}

void athn_stop_rx_dma(athn_softc* sc)
{
    AR_WRITE(sc, AR_CR, AR_CR_RXD);
    for (int ntries = 0; ntries < RX_DMA_POLLS; ntries++) {
        if (!(AR_READ(sc, AR_CR) & AR_CR_RXE))
            break;
        delay(RX_DMA_POLL_US);
    }
}
