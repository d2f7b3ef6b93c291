// The Atheros chip core: chip identification and attach, the power states, the resets, the PLL, and the
// full hardware reset that brings the chip up on a channel.
#include "abi/bpf.h"
#include "abi/errno.h"
#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "dev/ic/athnreg.h"
#include "dev/ic/athnvar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "kern/sched/softint.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "net/bpf.h"

namespace {

constexpr uint32_t ATHN_CAPS = IEEE80211_C_MONITOR | IEEE80211_C_WPA | IEEE80211_C_SHPREAMBLE |
                               IEEE80211_C_SHSLOT | IEEE80211_C_HOSTAP | IEEE80211_C_PMGT;
// The expected sum is spelled out so that a changed capability bit in the headers stops the build
// instead of silently altering what the driver announces to the stack.
static_assert(ATHN_CAPS == 0x0181c600);
constexpr uint16_t ATHN_CHAN_2GHZ =
    IEEE80211_CHAN_CCK | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_DYN | IEEE80211_CHAN_2GHZ;
// CCK 0x20, OFDM 0x40, the 2 GHz bit 0x80 and the dynamic bit 0x400 add up to 0x04e0.
static_assert(ATHN_CHAN_2GHZ == 0x04e0);
constexpr uint16_t ATHN_CHAN_5GHZ = IEEE80211_CHAN_A;
static_assert(ATHN_CHAN_5GHZ == 0x0140);
constexpr unsigned ATHN_AMRR_MIN_SUCCESS = 1, ATHN_AMRR_MAX_SUCCESS = 15;
constexpr int ATHN_PHY_TYPE_OFDM = IEEE80211_T_FH + 1;
constexpr uint16_t ATHN_AID_CAP = 60;
constexpr uint32_t ATHN_IFF = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
// Broadcast 0x2, simplex 0x800 and multicast 0x8000 fill the word up to bit 15, so the value still
// fits the 16-bit if_flags that athn_attach casts it to.
static_assert(ATHN_IFF == 0x8802);
constexpr int ATHN_SEND_QUEUE = 256;
// Drivers number their own power events above the system's.
constexpr pmf_event ATHN_PMF_RADIO_OFF = pmf_event(PMF_EVENT_LID_OPEN + 1);

// Upper bounds for the busy-waits below. With the delays on the next line, a reset or power-on
// gives up after about 1000 * 10 us = 10 ms, and a wake-up after about 4000 * 50 us = 200 ms, plus
// the time of the register reads.
constexpr int RESET_POLLS = 1000, POWER_POLLS = 1000, AWAKE_POLLS = 4000;
constexpr unsigned RESET_POLL_US = 10, AWAKE_POLL_US = 50;

// The cases match those of family_attach, which rejects other versions before athn_attach prints
// the name. A new chip needs an entry in both.
const char* mac_name(uint16_t mac_ver)
{
    switch (mac_ver) {
    case AR_SREV_VERSION_5416_PCI:
        return "AR5418";
    case AR_SREV_VERSION_5416_PCIE:
        return "AR5416";
    case AR_SREV_VERSION_9160:
        return "AR9160";
    case AR_SREV_VERSION_9280:
        return "AR9280";
    case AR_SREV_VERSION_9285:
        return "AR9285";
    case AR_SREV_VERSION_9271:
        return "AR9271";
    case AR_SREV_VERSION_9287:
        return "AR9287";
    case AR_SREV_VERSION_9380:
        return "AR9380";
    case AR_SREV_VERSION_9485:
        return "AR9485";
    default:
        return "unknown";
    }
}

const char* rf_name(uint8_t rf_rev)
{
    switch (rf_rev) {
    case AR_RAD5133_SREV_MAJOR:
        return "AR5133";
    case AR_RAD2133_SREV_MAJOR:
        return "AR2133";
    case AR_RAD5122_SREV_MAJOR:
        return "AR5122";
    case AR_RAD2122_SREV_MAJOR:
        return "AR2122";
    default:
        return "unknown";
    }
}

// Splits the chips by the numeric order of their version codes, so it gives a meaningful answer
// only once athn_get_chipid has filled mac_ver. The reset and power code relies on it because it
// already runs before family_attach, when the ops table is not yet in use.
bool ar5008_family(const athn_softc* sc) { return sc->mac_ver < AR_SREV_VERSION_9380; }

void athn_get_chipid(athn_softc* sc)
{
    const uint32_t reg = AR_READ(sc, AR_SREV);
    if (MS(reg, AR_SREV_ID) == AR_SREV_ID_NEW_STYLE) {
        // The newer layout keeps the version in a separate field, which is shifted up by six to
        // land on the same scale as the AR_SREV_VERSION constants: a field of 1 becomes 64, a
        // field of 2 becomes 128.
        sc->mac_ver = uint16_t(MS(reg, AR_SREV_VERSION2) << 6);
        sc->mac_rev = uint8_t(MS(reg, AR_SREV_REVISION2));
        if (!(reg & AR_SREV_TYPE2_HOST_MODE))
            sc->flags |= athn_flag::pcie;
    } else {
        sc->mac_ver = uint16_t(MS(reg, AR_SREV_VERSION));
        sc->mac_rev = uint8_t(MS(reg, AR_SREV_REVISION));
        if (sc->mac_ver == AR_SREV_VERSION_5416_PCI)
            sc->flags |= athn_flag::pcie;
    }
}

// Hands over to the attach routine for the chip's generation. It reads mac_ver, so the chip must
// be identified first, and athn_attach makes no call through sc->ops until it has succeeded.
int family_attach(athn_softc* sc)
{
    switch (sc->mac_ver) {
    case AR_SREV_VERSION_5416_PCI:
    case AR_SREV_VERSION_5416_PCIE:
    case AR_SREV_VERSION_9160:
        return ar5416_attach(sc);
    case AR_SREV_VERSION_9280:
        return ar9280_attach(sc);
    case AR_SREV_VERSION_9285:
    case AR_SREV_VERSION_9271:
        return ar9285_attach(sc);
    case AR_SREV_VERSION_9287:
        return ar9287_attach(sc);
    case AR_SREV_VERSION_9380:
    case AR_SREV_VERSION_9485:
        return ar9380_attach(sc);
    default:
        return ATHN_ENOTSUP;
    }
}

// Counts the set bits among the lowest three: mask 5 (binary 101) gives two chains, and higher
// bits are ignored.
uint8_t chainmask_count(uint8_t mask) { return uint8_t(__builtin_popcount(mask & 7)); }

// Fills in the constant part of both capture headers once. The per-frame fields are written later
// on the transmit and receive paths, which pass the lengths stored here to bpf.
void init_radiotap(athn_softc* sc)
{
    sc->sc_rxtap_len = sizeof sc->sc_rxtap;
    ieee80211_radiotap_init(&sc->sc_rxtap.hdr, sizeof sc->sc_rxtap, ATHN_RX_RADIOTAP_PRESENT);
    sc->sc_txtap_len = sizeof sc->sc_txtap;
    ieee80211_radiotap_init(&sc->sc_txtap.head.hdr, sizeof sc->sc_txtap, ATHN_TX_RADIOTAP_PRESENT);
}

void setup_channels(athn_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    if (sc->flags & athn_flag::band_2ghz) {
        ic->ic_sup_rates[IEEE80211_MODE_11B] = ieee80211_std_rateset_11b;
        ic->ic_sup_rates[IEEE80211_MODE_11G] = ieee80211_std_rateset_11g;
        // The channel table is indexed by channel number and shared by both bands, so entry 1
        // becomes 2412 MHz and entry 14 becomes 2484 MHz. The loop for 5 GHz fills its own numbers
        // in the same array, for example 36 as 5180 MHz.
        for (unsigned n = 1; n <= 14; n++) {
            ic->ic_channels[n].ic_freq = uint16_t(ieee80211_ieee2mhz(n, IEEE80211_CHAN_2GHZ));
            ic->ic_channels[n].ic_flags = ATHN_CHAN_2GHZ;
        }
    }
    if (sc->flags & athn_flag::band_5ghz) {
        ic->ic_sup_rates[IEEE80211_MODE_11A] = ieee80211_std_rateset_11a;
        for (uint8_t n : athn_5ghz_chans) {
            ic->ic_channels[n].ic_freq = uint16_t(ieee80211_ieee2mhz(n, IEEE80211_CHAN_5GHZ));
            ic->ic_channels[n].ic_flags = ATHN_CHAN_5GHZ;
        }
    }
}

} // namespace

// Brings the chip up far enough to identify and attach its family, puts it back to sleep, then
// builds the software side: DMA resources, callouts, interface and 802.11 state. Returns 0 or an
// error; each error is logged before the return.
int athn_attach(athn_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = athn_ifp(sc);

    // This has to come first, because the reset and wake-up that follow choose their register
    // writes by mac_ver.
    athn_get_chipid(sc);
    if (const int error = athn_reset_power_on(sc)) {
        aprint_error_dev(sc->sc_dev, "could not reset chip\n");
        return error;
    }
    if (const int error = athn_set_power_awake(sc)) {
        aprint_error_dev(sc->sc_dev, "could not wakeup chip\n");
        return error;
    }
    if (const int error = family_attach(sc)) {
        aprint_error_dev(sc->sc_dev, "could not attach chip\n");
        return error;
    }
    // A failure here is logged but does not fail the attach: the device still works, only without
    // the handler that athn_radio_off triggers.
    if (!pmf_event_register(sc->sc_dev, ATHN_PMF_RADIO_OFF, athn_pmf_wlan_off, false))
        aprint_error_dev(sc->sc_dev, "couldn't establish radio-off handler\n");
    // The hardware is not needed for the rest of the set-up. athn_hw_reset wakes the chip again
    // before it touches any other register.
    athn_set_power_sleep(sc);

    // A DMA front end's frames move through rings, and its interrupt work runs in a soft interrupt.
    if (!(sc->flags & athn_flag::usb)) {
        sc->sc_soft_ih = softint_establish(SOFTINT_NET, athn_softintr, sc);
        if (sc->sc_soft_ih == nullptr) {
            aprint_error_dev(sc->sc_dev, "could not establish softint\n");
            return EINVAL;
        }
        if (const int error = sc->ops.dma_alloc(sc)) {
            aprint_error_dev(sc->sc_dev, "could not allocate DMA resources\n");
            return error;
        }
        // Taking one buffer off the free list for good reserves it for beacons, so
        // athn_beacon_alert does not compete with data frames for it. This works only after
        // dma_alloc has filled the list.
        sc->bcnbuf = sc->txbufs.pop_front();
    }

    sc->ntxchains = chainmask_count(sc->txchainmask);
    sc->nrxchains = chainmask_count(sc->rxchainmask);

    // Attach runs from the front end's mount-root hook, after autoconfiguration: the line names its device.
    if (sc->mac_ver < AR_SREV_VERSION_9280)
        aprint_normal_dev(sc->sc_dev, "Atheros %s, RF %s\n", mac_name(sc->mac_ver), rf_name(sc->rf_rev));
    else
        aprint_normal_dev(sc->sc_dev, "Atheros %s\n", mac_name(sc->mac_ver));
    aprint_verbose_dev(sc->sc_dev, "rev %d (%dT%dR), ROM rev %d, address %s\n", sc->mac_rev, sc->ntxchains,
                       sc->nrxchains, sc->eep_rev, ether_sprintf(ic->ic_myaddr));

    callout_init(&sc->scan_to, 0);
    callout_setfunc(&sc->scan_to, athn_next_scan, sc);
    callout_init(&sc->calib_to, 0);
    callout_setfunc(&sc->calib_to, athn_calib_to, sc);

    sc->amrr.amrr_min_success_threshold = ATHN_AMRR_MIN_SUCCESS;
    sc->amrr.amrr_max_success_threshold = ATHN_AMRR_MAX_SUCCESS;
    ic->ic_ifp = ifp;
    ic->ic_opmode = IEEE80211_M_STA;
    ic->ic_phytype = ATHN_PHY_TYPE_OFDM;
    ic->ic_state = IEEE80211_S_INIT;
    ic->ic_caps = ATHN_CAPS;
    setup_channels(sc);

    ifp->if_softc = sc;
    ifp->if_type = IFT_ETHER;
    ifp->if_flags = uint16_t(ATHN_IFF);
    // The front end may have installed callbacks of its own; the core's fill the rest.
    if (ifp->if_start == nullptr)
        ifp->if_start = athn_start;
    if (ifp->if_ioctl == nullptr)
        ifp->if_ioctl = athn_ioctl;
    if (ifp->if_init == nullptr)
        ifp->if_init = athn_init;
    if (ifp->if_stop == nullptr)
        ifp->if_stop = athn_stop;
    if (ifp->if_watchdog == nullptr)
        ifp->if_watchdog = athn_watchdog;
    ifp->if_snd.ifq_maxlen = ATHN_SEND_QUEUE;
    strlcpy(ifp->if_xname, device_xname(sc->sc_dev), sizeof ifp->if_xname);

    // The interface is attached before the 802.11 layer, which works on it through ic_ifp; that
    // pointer and the interface callbacks are therefore set above.
    if_attach(ifp);
    ieee80211_ifattach(ic);

    // The association-ID limit, set before the stack sizes its bitmaps by it in the media set-up.
    if (sc->sc_max_aid != 0)
        ic->ic_max_aid = sc->sc_max_aid;
    // Half of the key cache less four entries bounds the association IDs: 128 entries allow 64 - 4
    // = 60. The test for at least 4 keeps the unsigned subtraction from wrapping, as 3 - 4 would
    // turn into a huge limit.
    if (sc->kc_entries / 2 >= 4) {
        const uint32_t limit = sc->kc_entries / 2 - 4;
        if (ic->ic_max_aid > limit)
            ic->ic_max_aid = uint16_t(limit);
    }
    // The general cap applies only when the front end gave no limit of its own. With 256 key
    // entries the bound above is 124, so a default attach ends at 60 while an explicit sc_max_aid
    // of 100 stays at 100.
    if (sc->sc_max_aid == 0 && ic->ic_max_aid > ATHN_AID_CAP)
        ic->ic_max_aid = ATHN_AID_CAP;

    // These hooks are set after ieee80211_ifattach because that call installs the stack's
    // defaults, which would otherwise overwrite them.
    ic->ic_node_alloc = athn_node_alloc;
    ic->ic_node_free = athn_node_free;
    ic->ic_newassoc = athn_newassoc;
    if (ic->ic_updateslot == nullptr)
        ic->ic_updateslot = athn_updateslot;
    if (!(sc->flags & athn_flag::usb)) {
        // The handler in place is saved before it is replaced, so that the driver's own state
        // change can still pass control on to the stack's. USB devices keep whatever their
        // ic_newstate already holds.
        sc->sc_newstate = ic->ic_newstate;
        ic->ic_newstate = athn_newstate;
    }
    ieee80211_media_init(ic, sc->sc_media_change ? sc->sc_media_change : athn_media_change,
                         ieee80211_media_status);

    bpf_ops->bpf_attach(ifp, DLT_IEEE802_11_RADIO, ATHN_RADIOTAP_ATTACH, &sc->sc_drvbpf);
    init_radiotap(sc);
    return 0;
}

// Takes down what athn_attach built. The callouts are halted first, since their handlers work on
// the softc whose resources are released below, and are destroyed only near the end.
void athn_detach(athn_softc* sc)
{
    ifnet* ifp = athn_ifp(sc);
    callout_halt(&sc->scan_to, nullptr);
    callout_halt(&sc->calib_to, nullptr);
    if (!(sc->flags & athn_flag::usb)) {
        // Frames still queued must be unmapped and freed while their DMA maps exist, so this loop
        // comes before dma_free.
        for (unsigned qid = 0; qid < ATHN_TXQ_COUNT; qid++)
            athn_tx_reclaim(sc, int(qid));
        sc->ops.dma_free(sc);
        if (sc->sc_soft_ih != nullptr)
            softint_disestablish(sc->sc_soft_ih);
        sc->sc_soft_ih = nullptr;
    }
    // The pointer is cleared after the free so that nothing can free the ROM copy a second time.
    if (sc->eep != nullptr) {
        kmem_free(sc->eep, sc->eep_size);
        sc->eep = nullptr;
    }
    bpf_ops->bpf_detach(ifp);
    ieee80211_ifdetach(&sc->sc_ic);
    if_detach(ifp);
    callout_destroy(&sc->scan_to);
    callout_destroy(&sc->calib_to);
    pmf_event_deregister(sc->sc_dev, ATHN_PMF_RADIO_OFF, athn_pmf_wlan_off, false);
}

// Only posts the event; the handler registered in athn_attach runs later from the power
// framework's own thread. That lets the interrupt path call this without doing the shutdown work
// itself.
void athn_radio_off(athn_softc* sc) { (void)pmf_event_inject(sc->sc_dev, ATHN_PMF_RADIO_OFF); }

// Power and resets

int athn_reset(athn_softc* sc, int cold)
{
    AR_WRITE(sc, AR_RTC_FORCE_WAKE, AR_RTC_FORCE_WAKE_EN | AR_RTC_FORCE_WAKE_ON_INT);
    // A pending host-interface timeout means that block has to be reset along with the MAC. Its
    // synchronous interrupts are switched off here and stay off until program_interrupts enables
    // them again.
    if (AR_READ(sc, AR_INTR_SYNC_CAUSE) & (AR_INTR_SYNC_LOCAL_TIMEOUT | AR_INTR_SYNC_RADM_CPL_TIMEOUT)) {
        AR_WRITE(sc, AR_INTR_SYNC_ENABLE, 0);
        AR_WRITE(sc, AR_RC, ar5008_family(sc) ? AR_RC_HOSTIF | AR_RC_AHB : AR_RC_HOSTIF);
    } else if (ar5008_family(sc)) {
        AR_WRITE(sc, AR_RC, AR_RC_AHB);
    }
    AR_WRITE(sc, AR_RTC_RC, AR_RTC_RC_MAC_WARM | (cold ? AR_RTC_RC_MAC_COLD : 0));
    // The barrier pushes the write out before the delay starts; without it the hold time could run
    // down before the chip has seen the reset.
    AR_WRITE_BARRIER(sc);
    delay(50);
    AR_WRITE(sc, AR_RTC_RC, 0);
    int ntries;
    for (ntries = 0; ntries < RESET_POLLS; ntries++) {
        if (!(AR_READ(sc, AR_RTC_RC) & (AR_RTC_RC_MAC_WARM | AR_RTC_RC_MAC_COLD)))
            break;
        delay(RESET_POLL_US);
    }
    // The counter reaches the limit only if no poll saw both bits clear, since a success leaves
    // the loop earlier.
    if (ntries == RESET_POLLS)
        return ETIMEDOUT;
    // The host-interface and bus resets asserted above are released last, once the MAC reports
    // that its own reset is over.
    AR_WRITE(sc, AR_RC, 0);
    AR_WRITE_BARRIER(sc);
    return 0;
}

// Cycles the RTC reset (0 asserts, 1 releases), waits until the RTC reports that it is on, and
// finishes with a warm MAC reset. It needs only mac_ver, which is why athn_attach can use it
// before the family is attached.
int athn_reset_power_on(athn_softc* sc)
{
    AR_WRITE(sc, AR_RTC_FORCE_WAKE, AR_RTC_FORCE_WAKE_EN | AR_RTC_FORCE_WAKE_ON_INT);
    // On the older family the AHB side is held in reset while the RTC is cycled, and let go just
    // before the RTC itself.
    if (ar5008_family(sc))
        AR_WRITE(sc, AR_RC, AR_RC_AHB);
    AR_WRITE(sc, AR_RTC_RESET, 0);
    AR_WRITE_BARRIER(sc);
    delay(2);
    if (ar5008_family(sc))
        AR_WRITE(sc, AR_RC, 0);
    AR_WRITE(sc, AR_RTC_RESET, 1);
    int ntries;
    for (ntries = 0; ntries < POWER_POLLS; ntries++) {
        if (MS(AR_READ(sc, AR_RTC_STATUS), AR_RTC_STATUS_M) == AR_RTC_STATUS_ON)
            break;
        delay(RESET_POLL_US);
    }
    if (ntries == POWER_POLLS)
        return ETIMEDOUT;
    return athn_reset(sc, 0);
}

// Wakes the chip from either sleep or shutdown and returns 0 once the RTC reports that it is on.
// Callers must check the result, because after ETIMEDOUT the other registers cannot be relied on.
int athn_set_power_awake(athn_softc* sc)
{
    // A chip in shutdown does not come back by forcing it awake alone; it needs the whole power-on
    // sequence. No channel is known at this point, so the PLL gets its 2 GHz setting and
    // athn_hw_reset programs it again for the real channel.
    if (MS(AR_READ(sc, AR_RTC_STATUS), AR_RTC_STATUS_M) == AR_RTC_STATUS_SHUTDOWN) {
        if (const int error = athn_reset_power_on(sc))
            return error;
        if (ar5008_family(sc))
            athn_init_pll(sc, nullptr);
    }
    AR_SETBITS(sc, AR_RTC_FORCE_WAKE, AR_RTC_FORCE_WAKE_EN);
    AR_WRITE_BARRIER(sc);
    delay(50);
    for (int ntries = 0; ntries < AWAKE_POLLS; ntries++) {
        if (MS(AR_READ(sc, AR_RTC_STATUS), AR_RTC_STATUS_M) == AR_RTC_STATUS_ON) {
            // Undoes the power-save bit set by athn_set_power_sleep; the MAC register is touched
            // only after the RTC is on.
            AR_CLRBITS(sc, AR_STA_ID1, AR_STA_ID1_PWR_SAV);
            AR_WRITE_BARRIER(sc);
            return 0;
        }
        delay(AWAKE_POLL_US);
        // The wake request is repeated on each round in case the chip did not take the earlier
        // one.
        AR_SETBITS(sc, AR_RTC_FORCE_WAKE, AR_RTC_FORCE_WAKE_EN);
    }
    return ETIMEDOUT;
}

// The counterpart of athn_set_power_awake. The power-save bit is set while the chip is still held
// awake, and only then is the forced wake dropped.
void athn_set_power_sleep(athn_softc* sc)
{
    AR_SETBITS(sc, AR_STA_ID1, AR_STA_ID1_PWR_SAV);
    AR_CLRBITS(sc, AR_RTC_FORCE_WAKE, AR_RTC_FORCE_WAKE_EN);
    if (ar5008_family(sc))
        AR_WRITE(sc, AR_RC, AR_RC_AHB | AR_RC_HOSTIF);
    // The three versions named here keep their RTC out of reset during sleep; the others have the
    // enable bit cleared as well.
    if (sc->mac_ver != AR_SREV_VERSION_5416_PCI && sc->mac_ver != AR_SREV_VERSION_5416_PCIE &&
        sc->mac_ver != AR_SREV_VERSION_9271)
        AR_CLRBITS(sc, AR_RTC_RESET, AR_RTC_RESET_EN);
    AR_WRITE_BARRIER(sc);
}

// Chooses the PLL word by chip version and band. A null channel counts as 2 GHz. The waits between
// the writes are part of the sequence, because the clock must settle before anything depends on
// it.
void athn_init_pll(athn_softc* sc, const ieee80211_channel* c)
{
    const bool on_5ghz = c != nullptr && athn_is_5ghz(c);
    uint32_t pll;
    if (!ar5008_family(sc)) {
        if (sc->mac_ver == AR_SREV_VERSION_9485)
            AR_WRITE(sc, AR_RTC_PLL_CONTROL2, 0x00886666);
        pll = 0x142c;
    } else if (sc->mac_ver < AR_SREV_VERSION_9160) {
        pll = on_5ghz ? 0xea : 0xeb;
    } else if (sc->mac_ver == AR_SREV_VERSION_9160) {
        pll = on_5ghz ? 0x1450 : 0x1458;
    } else if (on_5ghz && !(sc->flags & athn_flag::fast_pll_clock)) {
        // On 5 GHz without the fast clock, an AR9280 of revision 1 gets 0x2850 while revision 0
        // gets 0x1428. With fast_pll_clock set, both take the last branch and share 0x142c with 2
        // GHz.
        pll = sc->mac_ver == AR_SREV_VERSION_9280 && sc->mac_rev != 0 ? 0x2850 : 0x1428;
    } else {
        pll = 0x142c;
    }
    AR_WRITE(sc, AR_RTC_PLL_CONTROL, pll);
    if (sc->mac_ver == AR_SREV_VERSION_9271) {
        // This chip needs the new PLL setting to take hold for 500 us before its clock control
        // register is written.
        AR_WRITE_BARRIER(sc);
        delay(500);
        AR_WRITE(sc, AR9271_CLOCK_CONTROL, 0x304);
    }
    AR_WRITE_BARRIER(sc);
    delay(100);
    AR_WRITE(sc, AR_RTC_SLEEP_CLK, AR_RTC_FORCE_DERIVED_CLK);
    AR_WRITE_BARRIER(sc);
}

namespace {

// The steps of athn_hw_reset after the chip is awake on the new PLL.
void program_queues(athn_softc* sc)
{
    // Gives each hardware queue a mask with just its own bit, so queue 3 gets 0x8 and no two
    // queues share one.
    for (unsigned i = 0; i < ATHN_HW_QUEUES; i++)
        AR_WRITE(sc, AR_D_QCUMASK(i), 1u << i);
    for (unsigned i = 0; i < ATHN_TXQ_COUNT; i++) {
        AR_WRITE(sc, AR_D_RETRY_LIMIT(i), AR_D_RETRY_LIMIT_DEFAULT);
        AR_WRITE(sc, AR_Q_MISC(i), AR_Q_MISC_DEFAULT);
        AR_WRITE(sc, AR_D_MISC(i), AR_D_MISC_DEFAULT);
    }
    // The special queues add bits to the defaults, so these lines must follow the loop above,
    // whose plain writes would wipe them out.
    AR_SETBITS(sc, AR_Q_MISC(ATHN_QID_BEACON), AR_Q_MISC_BEACON);
    AR_SETBITS(sc, AR_D_MISC(ATHN_QID_BEACON), AR_D_MISC_BEACON);
    AR_WRITE(sc, AR_D_LCL_IFS(ATHN_QID_BEACON), AR_D_LCL_IFS_BEACON);
    AR_SETBITS(sc, AR_Q_MISC(ATHN_QID_CAB), AR_Q_MISC_CAB);
    AR_SETBITS(sc, AR_D_MISC(ATHN_QID_CAB), AR_D_MISC_CAB);
    AR_SETBITS(sc, AR_Q_MISC(ATHN_QID_PSPOLL), AR_Q_MISC_PSPOLL);
    AR_SETBITS(sc, AR_D_MISC(ATHN_QID_UAPSD), AR_D_MISC_UAPSD);
    if (!ar5008_family(sc))
        AR_WRITE(sc, AR_Q_DESC_CRCCHK, 1);
    AR_WRITE(sc, AR_IMR_S0, 0xff0000);
    AR_WRITE(sc, AR_IMR_S1, 0xdf0000);
    AR_WRITE_BARRIER(sc);
}

void program_interrupts(athn_softc* sc)
{
    // Both masks written here are also kept in the softc: imask records the enabled MAC
    // interrupts, and isync is what intr_pending later uses to filter the synchronous causes.
    sc->imask = ar5008_family(sc) ? AR_IMR_DEFAULT : AR_IMR_DEFAULT | AR_IMR_RXOK_HP;
    AR_WRITE(sc, AR_IMR, sc->imask);
    AR_SETBITS(sc, AR_IMR_S2, AR_IMR_S2_GTT);
    // Writing ones acknowledges causes left over from before the reset, so they do not fire as
    // soon as the enable register is written below.
    AR_WRITE(sc, AR_INTR_SYNC_CAUSE, 0xffffffff);
    sc->isync = AR_INTR_SYNC_DEFAULT;
    // The kill switch interrupts through its GPIO pin. intr_sync computes the same bit, pin plus
    // shift, so the two expressions must stay in step.
    if (sc->flags & athn_flag::rfsilent)
        sc->isync |= 1u << (sc->rfsilent_pin + AR_INTR_SYNC_GPIO_SHIFT);
    AR_WRITE(sc, AR_INTR_SYNC_ENABLE, sc->isync);
    AR_WRITE(sc, AR_INTR_SYNC_MASK, 0);
    if (!ar5008_family(sc))
        for (uint32_t reg : {AR_INTR_PRIO_ASYNC_ENABLE, AR_INTR_PRIO_ASYNC_MASK, AR_INTR_PRIO_SYNC_ENABLE,
                             AR_INTR_PRIO_SYNC_MASK})
            AR_WRITE(sc, reg, 0);
}

} // namespace

// Resets the chip and programs it completely for channel `c`, with `extc` as the extension
// channel. Returns 0, an error, or 1 if the kill switch is on. The order matters throughout: the
// reset clears earlier settings, and later steps build on the clock, RF mode and ROM values set
// before them.
int athn_hw_reset(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc, int init)
{
    ieee80211com* ic = &sc->sc_ic;
    const athn_ops* ops = &sc->ops;

    if (const int error = athn_set_power_awake(sc)) {
        aprint_error_dev(sc->sc_dev, "could not wakeup chip\n");
        return error;
    }
    // The reset loses these registers, so the default antenna, one bit of AR_STA_ID1 and the LED
    // set-up are read now and written back further down.
    uint32_t def_ant = AR_READ(sc, AR_DEF_ANTENNA);
    const uint32_t sta_id1 = AR_READ(sc, AR_STA_ID1) & AR_STA_ID1_BASE_RATE_11B;
    const uint32_t cfg_led = AR_READ(sc, AR_CFG_LED);
    ops->disable_phy(sc);

    if (init && sc->mac_ver == AR_SREV_VERSION_9271) {
        AR_WRITE(sc, AR9271_RESET_POWER_DOWN_CONTROL, AR9271_RADIO_RF_RST);
        delay(50);
    }
    uint32_t tsflo = 0, tsfhi = 0;
    const bool olpc_9280 = sc->mac_ver == AR_SREV_VERSION_9280 && (sc->flags & athn_flag::olpc);
    int error;
    // An AR9280 with the olpc flag goes through the full power-on reset, so its TSF counter is
    // saved here and put back afterwards. Other chips get the lighter warm reset.
    if (olpc_9280) {
        tsfhi = AR_READ(sc, AR_TSF_U32);
        tsflo = AR_READ(sc, AR_TSF_L32);
        error = athn_reset_power_on(sc);
    } else {
        error = athn_reset(sc, 0);
    }
    if (error) {
        aprint_error_dev(sc->sc_dev, "could not reset chip (error=%d)\n", error);
        return error;
    }
    if ((error = athn_set_power_awake(sc)) != 0) {
        aprint_error_dev(sc->sc_dev, "could not wakeup chip\n");
        return error;
    }
    athn_init_pll(sc, c);
    ops->set_rf_mode(sc, c);

    if (sc->flags & athn_flag::rfsilent) {
        const int pin = ops->gpio_read(sc, sc->rfsilent_pin);
        // With normal polarity a pin reading 0 means that the radio is switched off; with
        // rfsilent_reversed it is 1. The function stops before the channel is programmed, so
        // curchan keeps its old value.
        if (pin == ((sc->flags & athn_flag::rfsilent_reversed) ? 1 : 0)) {
            aprint_error_dev(sc->sc_dev, "radio is disabled by hardware switch\n");
            return 1;
        }
    }
    if (init && sc->mac_ver == AR_SREV_VERSION_9271) {
        AR_WRITE(sc, AR9271_RESET_POWER_DOWN_CONTROL, AR9271_GATE_MAC_CTL);
        delay(50);
    }
    if (olpc_9280) {
        AR_WRITE(sc, AR_TSF_L32, tsflo);
        AR_WRITE(sc, AR_TSF_U32, tsfhi);
    }
    if (sc->mac_ver >= AR_SREV_VERSION_9280)
        AR_SETBITS(sc, sc->gpio_input_en_off, AR_GPIO_JTAG_DISABLE);
    if (sc->mac_ver == AR_SREV_VERSION_9287 && sc->mac_rev > 2)
        ar9287_1_3_enable_async_fifo(sc);

    ops->hw_init(sc, c, extc);

    // Revision 0 of the AR9280 fails this test and falls into the second branch together with the
    // AR9160.
    if (sc->mac_ver > AR_SREV_VERSION_9280 || (sc->mac_ver == AR_SREV_VERSION_9280 && sc->mac_rev != 0)) {
        // Only the low 16 bits of the old value survive: the mask drops the top byte, and the
        // constant then sets bits 16 to 23. For example 0x12345678 becomes 0xc7ff5678.
        AR_WRITE(sc, AR_GTXTO, (AR_READ(sc, AR_GTXTO) & 0x00ffffff) | 0xc7ff0000);
    } else if (sc->mac_ver == AR_SREV_VERSION_9160 || sc->mac_ver == AR_SREV_VERSION_9280) {
        uint32_t reg = AR_READ(sc, AR_PCU_MISC_MODE2);
        reg &= ~AR_PCU_MISC_MODE2_ADHOC_MCAST_KEYID_ENABLE;
        reg |= AR_PCU_MISC_MODE2_HWWAR1;
        AR_WRITE(sc, AR_PCU_MISC_MODE2, reg);
    }
    // The delta slope concerns OFDM reception, and 11b has CCK rates only.
    if (ic->ic_curmode != IEEE80211_MODE_11B)
        ops->set_delta_slope(sc, c, extc);
    ops->spur_mitigate(sc, c, extc);
    ops->init_from_rom(sc, c, extc);

    const uint8_t* a = ic->ic_myaddr;
    // The station address goes in with its first byte lowest: bytes 1 to 6 give 0x04030201 here
    // and 0x0605 in the low half of AR_STA_ID1. The cast on a[3] keeps the shift by 24 out of the
    // sign bit of an int.
    AR_WRITE(sc, AR_STA_ID0, a[0] | a[1] << 8 | a[2] << 16 | uint32_t(a[3]) << 24);
    AR_WRITE(sc, AR_STA_ID1,
             a[4] | a[5] << 8 | sta_id1 | AR_STA_ID1_RTS_USE_DEF | AR_STA_ID1_CRPT_MIC_ENABLE);
    athn_set_opmode(sc);

    AR_WRITE(sc, AR_BSSMSKL, 0xffffffff);
    AR_WRITE(sc, AR_BSSMSKU, 0xffff);
    // An antenna of zero would select none, so the first one is used instead.
    if (def_ant == 0)
        def_ant = 1;
    AR_WRITE(sc, AR_DEF_ANTENNA, def_ant);
    AR_WRITE(sc, AR_BSS_ID0, 0);
    AR_WRITE(sc, AR_BSS_ID1, 0);
    AR_WRITE(sc, AR_ISR, 0xffffffff);
    AR_WRITE(sc, AR_RSSI_THR, SM(AR_RSSI_THR_BM_THR, 7));

    if ((error = ops->set_synth(sc, c, extc)) != 0) {
        aprint_error_dev(sc->sc_dev, "could not set channel\n");
        return error;
    }
    // The current channel is recorded only after the synthesizer has accepted it. A calibration
    // failure further down still leaves it set.
    sc->curchan = c;
    sc->curchanext = extc;

    program_queues(sc);
    program_interrupts(sc);

    AR_WRITE(sc, AR_OBS_BUS_1, 0x000100aa);
    AR_WRITE(sc, AR_BT_COEX_MODE_ALT, 0x3210);
    AR_WRITE(sc, AR_MIC_QOS_CONTROL_ALT, 0x52);
    AR_WRITE(sc, AR_MIC_QOS_SELECT_ALT, 0xff);
    for (uint32_t reg = AR_MCAST_FIL0_ALT; reg <= AR_MCAST_FIL3_ALT; reg += 4)
        AR_WRITE(sc, reg, 0xffffffff);
    AR_WRITE_BARRIER(sc);
    AR_SETBITS(sc, AR_PCU_MISC, AR_PCU_MISC_TBTT_PROTECT);
    // The second half of the FIFO set-up that was begun before hw_init; both places test for the
    // same chip revisions.
    if (sc->mac_ver == AR_SREV_VERSION_9287 && sc->mac_rev > 2)
        ar9287_1_3_setup_async_fifo(sc);

    AR_SETBITS(sc, AR_STA_ID1, AR_STA_ID1_PRESERVE_SEQNUM);
    if (ar5008_family(sc))
        AR_SETBITS(sc, AR_AHB_MODE, AR_AHB_PREFETCH_RD_EN);

    // The mask 0x3f7 clears bits 0 to 2 and 4 to 9 and leaves bit 3 and the bits above 9 as they
    // were. On the first branch an old value of 0x3ff becomes 0x008 | 0x45 = 0x4d.
    uint32_t txcfg = AR_READ(sc, AR_TXCFG);
    if (sc->mac_ver == AR_SREV_VERSION_9285 || sc->mac_ver == AR_SREV_VERSION_9271)
        txcfg = (txcfg & ~0x3f7u) | 0x45;
    else if (ar5008_family(sc))
        txcfg = (txcfg & ~0x3f7u) | 0x85;
    else
        txcfg = (txcfg & ~7u) | 5;
    AR_WRITE(sc, AR_TXCFG, txcfg);
    AR_WRITE(sc, AR_RXCFG, (AR_READ(sc, AR_RXCFG) & ~7u) | 5);
    AR_WRITE(sc, AR_MIRT, 0x200);
    if (sc->mac_ver == AR_SREV_VERSION_9285)
        AR_WRITE(sc, AR_PCU_TXBUF_CTRL, 0x380);
    else if (sc->mac_ver != AR_SREV_VERSION_9271)
        AR_WRITE(sc, AR_PCU_TXBUF_CTRL, 0x700);
    AR_WRITE_BARRIER(sc);

    if (!ar5008_family(sc) && !(sc->flags & athn_flag::usb))
        ar9003_reset_txsring(sc);
    AR_WRITE(sc, sc->obs_off, 8);
    AR_WRITE(sc, AR_RXFIFO_CFG, 0x07d001f4);
    ops->init_baseband(sc);

    if (!ar5008_family(sc))
        error = ar9003_init_calib(sc);
    else if (sc->mac_ver < AR_SREV_VERSION_9285)
        error = ar5416_init_calib(sc, c, extc);
    else
        error = ar9285_init_calib(sc, c, extc);
    if (error) {
        aprint_error_dev(sc->sc_dev, "could not initialize calibration\n");
        return error;
    }
    if ((sc->mac_ver == AR_SREV_VERSION_9285 && sc->mac_rev != 0) || sc->mac_ver == AR_SREV_VERSION_9271 ||
        sc->mac_ver == AR_SREV_VERSION_9287) {
        // The tick count marks when this calibration ran, so that a later one can be timed from
        // it.
        sc->pa_calib_ticks = getticks();
        if (sc->mac_ver == AR_SREV_VERSION_9271)
            ar9271_pa_calib(sc);
        else
            ar9285_pa_calib(sc);
    }
    if (ar5008_family(sc))
        ops->noisefloor_calib(sc);
    ops->set_rxchains(sc);
    // Keeps bits 3 to 11 of the value saved before the reset and sets the low three to 3: a saved
    // 0x125 comes back as 0x123.
    AR_WRITE(sc, AR_CFG_LED, (cfg_led & 0xff8) | 3);
    if (sc->flags & athn_flag::usb)
        AR_WRITE(sc, AR_CFG, sc->mac_ver == AR_SREV_VERSION_9271 ? 10 : 5);
    AR_WRITE_BARRIER(sc);
    return 0;
}

// Clears one key-cache entry of eight words. All are zeroed except word 5, the type word, which
// gets the explicit "clear" type.
void athn_reset_key(athn_softc* sc, int entry)
{
    const uint32_t base = AR_KEYTABLE(entry);
    for (uint32_t w = 0; w < 5; w++)
        AR_WRITE(sc, base + 4 * w, 0);
    AR_WRITE(sc, base + 4 * 5, AR_KEYTABLE_TYPE_CLR);
    AR_WRITE(sc, base + 4 * 6, 0);
    AR_WRITE(sc, base + 4 * 7, 0);
    AR_WRITE_BARRIER(sc);
}

void athn_led_init(athn_softc* sc)
{
    sc->ops.gpio_config_output(sc, sc->led_pin, AR_GPIO_OUTPUT_MUX_AS_OUTPUT);
    sc->led_state = 0;
    // Matches led_state 0, because a high pin leaves the LED dark.
    sc->ops.gpio_write(sc, sc->led_pin, 1);
}

void athn_set_led(athn_softc* sc, int on)
{
    sc->led_state = on;
    sc->ops.gpio_write(sc, sc->led_pin, !on); // lit by a low pin
}
