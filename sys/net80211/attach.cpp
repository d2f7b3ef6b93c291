// An 802.11 instance's life: attach and detach, PHY modes, the media list and the once-a-second watchdog.
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "net/bpf.h"
#include "net80211/wlan.h"

// Takes an 802.11 instance from attach to detach, and turns its channels and rates into PHY modes
// and media words. Attach reduces the driver's channel table to a channel bitmap and a mask of
// allowed modes. ieee80211_setmode() then picks the active channels of one mode, media init lists
// the words a user may select, and a media change decodes the chosen word back into mode, rate and
// operating mode. The media functions find their instance through ieee80211_list, so attach must
// come before media init. The lists and the id bitmap are changed with interrupts blocked at
// IPL_VM.
ieee80211com* ieee80211_list;
// Holds the same instances as ieee80211_list, but linked through ic_list, so attach and detach
// must keep both in step.
constinit list<ieee80211com, &ieee80211com::ic_list> ieee80211com_head;
// One bit per instance id, 256 in all: id 9 sits in byte 1.
uint8_t ieee80211_vapmap[256 / 8];

// The channel flags each PHY mode requires.
static constexpr uint16_t chanflags[IEEE80211_MODE_MAX] = {
    0,
    IEEE80211_CHAN_A,
    IEEE80211_CHAN_B,
    IEEE80211_CHAN_PUREG,
    IEEE80211_CHAN_FHSS,
    IEEE80211_CHAN_T,
    IEEE80211_CHAN_108G,
};

// The media mode word of each PHY mode.
static constexpr int mopts[IEEE80211_MODE_MAX] = {
    0,
    IFM_IEEE80211_11A,
    IFM_IEEE80211_11B,
    IFM_IEEE80211_11G,
    IFM_IEEE80211_FH,
    IFM_IEEE80211_11A | IFM_IEEE80211_TURBO,
    IFM_IEEE80211_11G | IFM_IEEE80211_TURBO,
};

static constexpr unsigned RAWBPF_HDRLEN = sizeof(ieee80211_frame_addr4);

// Stands in when the driver leaves ic_reset null. It touches no hardware and answers ENETRESET,
// the code a media change also returns when settings were altered.
int ieee80211_default_reset(ifnet*) { return ENETRESET; }

// Ad hoc and host AP modes have no association to wait for, so their link is reported as unknown;
// the other modes start as down.
static void report_link_state(ieee80211com* ic)
{
    switch (ic->ic_opmode) {
    case IEEE80211_M_IBSS:
    case IEEE80211_M_AHDEMO:
    case IEEE80211_M_HOSTAP:
        if_link_state_change(ic->ic_ifp, LINK_STATE_UNKNOWN);
        break;
    default:
        if_link_state_change(ic->ic_ifp, LINK_STATE_DOWN);
        break;
    }
}

// Gives the instance the lowest free id and puts it at the head of ieee80211_list, which makes it
// visible to the lookups below.
static void vap_alloc(ieee80211com* ic)
{
    spl_guard vm(IPL_VM);
    unsigned n = 0;
    // Whole bytes that are full are skipped first, then single bits are tried. With ids 0 to 10
    // taken, n jumps to 8 and then steps to 11. Both loops test n before reading, so a full table
    // ends at 256 without reading past the bitmap.
    while (n < 256 && ieee80211_vapmap[n / 8] == 0xff)
        n += 8;
    while (n < 256 && wlan_isset(ieee80211_vapmap, n))
        n++;
    if (n >= 256)
        panic("vap table full");
    wlan_setbit(ieee80211_vapmap, n);
    ic->ic_vap = int(n);
    ic->ic_next = ieee80211_list;
    ieee80211_list = ic;
}

static void vap_free(ieee80211com* ic)
{
    spl_guard vm(IPL_VM);
    // p points at the link rather than the element, so removing the head needs no special case.
    for (ieee80211com** p = &ieee80211_list; *p; p = &(*p)->ic_next)
        if (*p == ic) {
            *p = ic->ic_next;
            break;
        }
    // The range is checked before the id indexes the bitmap. The bit test after it catches an
    // instance that is detached twice.
    if (ic->ic_vap < 0 || ic->ic_vap >= 256)
        panic("invalid vap id %d", ic->ic_vap);
    if (!wlan_isset(ieee80211_vapmap, unsigned(ic->ic_vap)))
        panic("vap id %d not allocated", ic->ic_vap);
    wlan_clrbit(ieee80211_vapmap, unsigned(ic->ic_vap));
}

// The driver must have set ic_ifp, ic_myaddr and the channel table before this call. Zero or null
// in the optional fields asks for the defaults chosen here.
void ieee80211_ifattach(ieee80211com* ic)
{
    ifnet* ifp = ic->ic_ifp;
    ieee80211_init();
    ether_ifattach(ifp, ic->ic_myaddr);
    bpf_ops->bpf_attach(ifp, DLT_IEEE802_11, RAWBPF_HDRLEN, &ic->ic_rawbpf);
    ieee80211_crypto_attach(ic);

    // Take the channels the driver set up, and the modes they allow.
    memset(ic->ic_chan_avail, 0, sizeof(ic->ic_chan_avail));
    // AUTO is allowed from the start, so the fallback after the loop has a mode to land on.
    ic->ic_modecaps = 1 << IEEE80211_MODE_AUTO;
    for (unsigned n = 0; n <= IEEE80211_CHAN_MAX; n++) {
        ieee80211_channel* c = &ic->ic_channels[n];
        if (c->ic_flags == 0)
            continue;
        // A channel's slot must equal the number its frequency gives: 2437 MHz is channel 6 and
        // belongs in slot 6. Clearing the flags of a misplaced one also keeps it out of
        // ieee80211_setmode(), which looks at flags and not at ic_chan_avail.
        if (ieee80211_mhz2ieee(c->ic_freq, c->ic_flags) != int(n)) {
            printf("bad channel ignored; freq %u flags %x number %u\n", c->ic_freq, c->ic_flags, n);
            c->ic_flags = 0;
            continue;
        }
        wlan_setbit(ic->ic_chan_avail, n);
        // One channel can enable several modes, since each mode's flags are tested separately.
        for (unsigned mode = IEEE80211_MODE_11A; mode < IEEE80211_MODE_MAX; mode++)
            if (ieee80211_chan_has(c, chanflags[mode]))
                ic->ic_modecaps |= uint16_t(1 << mode);
        if (ic->ic_curchan == nullptr)
            ic->ic_curchan = c;
    }
    if (!(ic->ic_modecaps & (1 << ic->ic_curmode)))
        ic->ic_curmode = IEEE80211_MODE_AUTO;
    // This has to precede ieee80211_setmode(), which looks up the number of the desired channel
    // unless it is IEEE80211_CHAN_ANYC.
    ic->ic_des_chan = IEEE80211_CHAN_ANYC;
    (void)ieee80211_setmode(ic, ic->ic_curmode);

    if (ic->ic_bintval == 0)
        ic->ic_bintval = 100;
    // Seven beacon intervals: 700 with the default of 100.
    ic->ic_bmisstimeout = uint16_t(7 * ic->ic_bintval);
    ic->ic_dtim_period = 1;
    // ieee80211_beacon_update() holds this lock while it rewrites a beacon, so it must exist
    // before beacons are sent.
    mutex_init(&ic->ic_beaconlock, MUTEX_DEFAULT, IPL_VM);
    // The default copies ic_bintval, so it must come after that field has received its own
    // default.
    if (ic->ic_lintval == 0)
        ic->ic_lintval = ic->ic_bintval;
    ic->ic_txpowlimit = 100;

    {
        spl_guard vm(IPL_VM);
        ieee80211com_head.push_front(ic);
    }
    ieee80211_node_attach(ic);
    ieee80211_proto_attach(ic);
    vap_alloc(ic);
    ieee80211_sysctl_attach(ic);
    if (ic->ic_reset == nullptr)
        ic->ic_reset = ieee80211_default_reset;
    report_link_state(ic);
}

// Undoes attach, and starts with vap_free() so that the lookups no longer return the instance
// while its parts are taken down.
void ieee80211_ifdetach(ieee80211com* ic)
{
    ifnet* ifp = ic->ic_ifp;
    vap_free(ic);
    ieee80211_sysctl_detach(ic);
    ieee80211_proto_detach(ic);
    ieee80211_crypto_detach(ic);
    ieee80211_node_detach(ic);
    // The element a program gave for the probe requests belongs to the instance, and goes with it.
    if (ic->ic_opt_ie) {
        // kmem_free() needs the size of the allocation, so the length is cleared only afterwards.
        kmem_free(ic->ic_opt_ie, ic->ic_opt_ie_len);
        ic->ic_opt_ie = nullptr;
        ic->ic_opt_ie_len = 0;
    }
    {
        spl_guard vm(IPL_VM);
        ieee80211com_head.remove(ic);
    }
    ifmedia_fini(&ic->ic_media);
    mutex_destroy(&ic->ic_beaconlock);
    if (ic->ic_rawbpf) {
        // The 802.11 tap goes with the interface's own, which ether_ifdetach() removes.
        ic->ic_rawbpf = nullptr;
    }
    ether_ifdetach(ifp);
}

// The list is protected only during the search and no reference is taken, so the caller must make
// sure the instance stays attached while it uses the result.
ieee80211com* ieee80211_find_vap(const uint8_t mac[WLAN_ADDR_LEN])
{
    spl_guard vm(IPL_VM);
    for (ieee80211com* ic = ieee80211_list; ic; ic = ic->ic_next)
        if (ieee80211_addr_eq(ic->ic_myaddr, mac))
            return ic;
    return nullptr;
}

// Serves the media callbacks, which are handed only an ifnet. The result is null before
// vap_alloc() and after vap_free().
ieee80211com* ieee80211_find_instance(ifnet* ifp)
{
    spl_guard vm(IPL_VM);
    for (ieee80211com* ic = ieee80211_list; ic; ic = ic->ic_next)
        if (ic->ic_ifp == ifp)
            return ic;
    return nullptr;
}

// Switches the PHY mode. The new channel set is built in a local bitmap, so both EINVAL returns
// leave the instance as it was.
int ieee80211_setmode(ieee80211com* ic, unsigned mode)
{
    // The mode is used as a shift count and a table index below, so a value out of range is
    // treated as a caller's bug.
    if (mode >= IEEE80211_MODE_MAX)
        panic("Unexpected mode %u", mode);
    if (!(ic->ic_modecaps & (1 << mode))) {
        if (ic->ic_debug)
            ieee80211_note(ic, "%s: mode %u not supported (caps 0x%x)\n", __func__, mode, ic->ic_modecaps);
        return EINVAL;
    }
    auto qualifies = [&](const ieee80211_channel* c) {
        // AUTO requires no flags in chanflags, so it has its own rule: any usable channel except
        // turbo ones.
        if (mode == IEEE80211_MODE_AUTO)
            return c->ic_flags != 0 && !(c->ic_flags & IEEE80211_CHAN_TURBO);
        return c->ic_flags != 0 && ieee80211_chan_has(c, chanflags[mode]);
    };
    uint8_t active[IEEE80211_CHAN_BYTES] = {};
    bool any = false;
    for (unsigned n = 0; n <= IEEE80211_CHAN_MAX; n++)
        if (qualifies(&ic->ic_channels[n])) {
            wlan_setbit(active, n);
            any = true;
        }
    if (!any) {
        if (ic->ic_debug)
            ieee80211_note(ic, "%s: no channels found for mode %u\n", __func__, mode);
        return EINVAL;
    }
    memcpy(ic->ic_chan_active, active, sizeof(active));

    // The IBSS channel is kept if the new mode still has it; otherwise the lowest active one
    // replaces it. Going from channel 36 to a mode with 1, 6 and 11 gives 1.
    if (ic->ic_ibss_chan == nullptr || !wlan_isset(active, ieee80211_chan2ieee(ic, ic->ic_ibss_chan))) {
        for (unsigned n = 0; n <= IEEE80211_CHAN_MAX; n++)
            if (wlan_isset(active, n)) {
                ic->ic_ibss_chan = &ic->ic_channels[n];
                break;
            }
        if (!wlan_isset(active, ieee80211_chan2ieee(ic, ic->ic_ibss_chan)))
            panic("Bad IBSS channel %u", ieee80211_chan2ieee(ic, ic->ic_ibss_chan));
    }
    if (ic->ic_des_chan != IEEE80211_CHAN_ANYC &&
        !wlan_isset(active, ieee80211_chan2ieee(ic, ic->ic_des_chan)))
        ic->ic_des_chan = IEEE80211_CHAN_ANYC;
    // The basic rates are marked before the table is copied to ic_bss, so that the node gets the
    // marked version.
    if (mode == IEEE80211_MODE_11G || mode == IEEE80211_MODE_11B)
        ieee80211_set11gbasicrates(&ic->ic_sup_rates[mode], mode);
    if (ic->ic_bss)
        ic->ic_bss->ni_rates = ic->ic_sup_rates[mode];
    ic->ic_curmode = uint16_t(mode);
    ieee80211_reset_erp(ic);
    ieee80211_wme_initparams(ic);
    return 0;
}

// The media list.

static void add_media(ieee80211com* ic, int subtype, int options)
{
    ifmedia* media = &ic->ic_media;
    // Each call adds the plain word, which means station mode, and one more for every operating
    // mode in ic_caps.
    const int word = IFM_IEEE80211 | subtype | options;
    ifmedia_add(media, word, 0, nullptr);
    if (ic->ic_caps & IEEE80211_C_IBSS)
        ifmedia_add(media, word | IFM_IEEE80211_ADHOC, 0, nullptr);
    if (ic->ic_caps & IEEE80211_C_HOSTAP)
        ifmedia_add(media, word | IFM_IEEE80211_HOSTAP, 0, nullptr);
    // Ad hoc demo is the ad hoc word plus IFM_FLAG0; ieee80211_media_change() tells the two apart
    // by that flag.
    if (ic->ic_caps & IEEE80211_C_AHDEMO)
        ifmedia_add(media, word | IFM_IEEE80211_ADHOC | IFM_FLAG0, 0, nullptr);
    if (ic->ic_caps & IEEE80211_C_MONITOR)
        ifmedia_add(media, word | IFM_IEEE80211_MONITOR, 0, nullptr);
}

// Builds the media list from ic_modecaps and ic_sup_rates, so attach must have run and the
// driver's rate tables must be filled in.
void ieee80211_media_init_with_lock(ieee80211com* ic, ifm_change_cb_t change, ifm_stat_cb_t status,
                                    mutex* lock)
{
    ifnet* ifp = ic->ic_ifp;
    ieee80211_node_lateattach(ic);
    ifmedia_init_with_lock(&ic->ic_media, 0, change, status, lock);

    ieee80211_rateset allrates = {};
    int maxrate = 0;
    for (unsigned mode = IEEE80211_MODE_AUTO; mode < IEEE80211_MODE_MAX; mode++) {
        if (!(ic->ic_modecaps & (1 << mode)))
            continue;
        add_media(ic, IFM_AUTO, mopts[mode]);
        // AUTO gets no rates here; its fixed-rate words come from the union collected in allrates.
        if (mode == IEEE80211_MODE_AUTO)
            continue;
        const ieee80211_rateset* rs = &ic->ic_sup_rates[mode];
        for (unsigned i = 0; i < rs->rs_nrates; i++) {
            const int rate = rs->rs_rates[i];
            const int subtype = ieee80211_rate2media(ic, rate, mode);
            if (subtype == 0)
                continue;
            add_media(ic, subtype, mopts[mode]);
            // The basic-rate bit is masked off so that a rate counts once: 0x82 and 0x02 are both
            // 1 Mbps.
            const uint8_t plain = rate & IEEE80211_RATE_VAL;
            bool seen = false;
            for (unsigned j = 0; j < allrates.rs_nrates; j++)
                seen |= allrates.rs_rates[j] == plain;
            if (!seen && allrates.rs_nrates < WLAN_RATE_MAXSIZE)
                allrates.rs_rates[allrates.rs_nrates++] = plain;
            // Rates count in units of 500 kbps, so 108 gives 54 and a baud rate of 54000000.
            maxrate = max(maxrate, plain / 2);
        }
    }
    for (unsigned i = 0; i < allrates.rs_nrates; i++) {
        const int subtype = ieee80211_rate2media(ic, allrates.rs_rates[i], IEEE80211_MODE_AUTO);
        if (subtype)
            add_media(ic, subtype, 0);
    }
    // The list is complete by now, so the word that describes the current state can be selected
    // from it.
    ifmediareq request = {};
    ieee80211_media_status(ifp, &request);
    ifmedia_set(&ic->ic_media, request.ifm_active);
    if (maxrate)
        ifp->if_baudrate = uint64_t(maxrate) * 1000000;
}

void ieee80211_media_init(ieee80211com* ic, ifm_change_cb_t change, ifm_stat_cb_t status)
{
    ieee80211_media_init_with_lock(ic, change, status, nullptr);
}

// Returns the index of a rate, or -1. Only the table's side is masked, so the argument must come
// without the basic bit: in {0x82, 0x84, 0x0b, 0x16}, rate 11 is at index 2.
static int find_rate(const ieee80211_rateset* rs, int rate)
{
    for (unsigned i = 0; i < rs->rs_nrates; i++)
        if ((rs->rs_rates[i] & IEEE80211_RATE_VAL) == rate)
            return int(i);
    return -1;
}

// Decodes the selected media word into PHY mode, rate and operating mode, and applies only what
// differs. It returns 0 if nothing changed, ENETRESET if something did, and EINVAL for a word that
// doesn't fit the instance.
int ieee80211_media_change(ifnet* ifp)
{
    ieee80211com* ic = ieee80211_find_instance(ifp);
    if (ic == nullptr) {
        printf("%s: no 802.11 instance!\n", __func__);
        return EINVAL;
    }
    const int word = ic->ic_media.ifm_cur->ifm_media;
    const bool turbo = word & IFM_IEEE80211_TURBO;
    unsigned newphymode;
    switch (word & IFM_MMASK) {
    case 0:
        if (turbo)
            return EINVAL;
        newphymode = IEEE80211_MODE_AUTO;
        break;
    case IFM_IEEE80211_11A:
        newphymode = turbo ? IEEE80211_MODE_TURBO_A : IEEE80211_MODE_11A;
        break;
    case IFM_IEEE80211_11B:
        if (turbo)
            return EINVAL;
        newphymode = IEEE80211_MODE_11B;
        break;
    case IFM_IEEE80211_11G:
        newphymode = turbo ? IEEE80211_MODE_TURBO_G : IEEE80211_MODE_11G;
        break;
    case IFM_IEEE80211_FH:
        if (turbo)
            return EINVAL;
        newphymode = IEEE80211_MODE_FH;
        break;
    default:
        return EINVAL;
    }
    if (!(ic->ic_modecaps & (1 << newphymode)))
        return EINVAL;

    // An index into the mode's rate table, or -1 for automatic selection.
    int newrate = -1;
    if (IFM_SUBTYPE(word) != IFM_AUTO) {
        const int rate = ieee80211_media2rate(word);
        if (rate <= 0)
            return EINVAL;
        // An index means something only within one table, so AUTO with a fixed rate becomes the
        // first supported mode that has the rate. If 11a lacks 22 (11 Mbps) and 11b holds it at
        // index 3, the result is 11b and 3.
        if (newphymode == IEEE80211_MODE_AUTO) {
            for (unsigned mode = IEEE80211_MODE_11A; mode < IEEE80211_MODE_MAX; mode++) {
                if (!(ic->ic_modecaps & (1 << mode)))
                    continue;
                newrate = find_rate(&ic->ic_sup_rates[mode], rate);
                if (newrate >= 0) {
                    newphymode = mode;
                    break;
                }
            }
        } else {
            newrate = find_rate(&ic->ic_sup_rates[newphymode], rate);
        }
        if (newrate < 0)
            return EINVAL;
    }

    int newopmode;
    // The pair with IFM_FLAG0 is tested before plain ad hoc, which would otherwise match it too.
    if ((word & IFM_IEEE80211_ADHOC) && (word & IFM_FLAG0))
        newopmode = IEEE80211_M_AHDEMO;
    else if (word & IFM_IEEE80211_HOSTAP)
        newopmode = IEEE80211_M_HOSTAP;
    else if (word & IFM_IEEE80211_ADHOC)
        newopmode = IEEE80211_M_IBSS;
    else if (word & IFM_IEEE80211_MONITOR)
        newopmode = IEEE80211_M_MONITOR;
    else
        newopmode = IEEE80211_M_STA;
    // A host AP needs a definite mode, so AUTO becomes the first supported one. A fixed rate has
    // already replaced AUTO above, so its index still fits the mode.
    if (newopmode == IEEE80211_M_HOSTAP && newphymode == IEEE80211_MODE_AUTO)
        for (unsigned mode = IEEE80211_MODE_11A; mode < IEEE80211_MODE_MAX; mode++)
            if (ic->ic_modecaps & (1 << mode)) {
                newphymode = mode;
                break;
            }

    int error = 0;
    // The mode goes first because ieee80211_setmode() can still refuse it, and the rate index is
    // valid only for the new mode's table.
    if (newphymode != ic->ic_curmode) {
        TRY(ieee80211_setmode(ic, newphymode));
        error = ENETRESET;
    }
    if (newrate != ic->ic_fixed_rate) {
        ic->ic_fixed_rate = newrate;
        error = ENETRESET;
    }
    if (newopmode != ic->ic_opmode) {
        // ic_opmode is stored before the calls below, as report_link_state() reads it. The ERP and
        // WME resets are repeated because those in ieee80211_setmode() ran under the old operating
        // mode.
        ic->ic_opmode = newopmode;
        if (newopmode == IEEE80211_M_IBSS)
            ic->ic_flags |= IEEE80211_F_IBSSON;
        else
            ic->ic_flags &= ~IEEE80211_F_IBSSON;
        ieee80211_reset_erp(ic);
        ieee80211_wme_initparams(ic);
        report_link_state(ic);
        error = ENETRESET;
    }
    return error;
}

// Describes the current state as a media word, for status requests and for media init. Without an
// instance the request is left untouched.
void ieee80211_media_status(ifnet* ifp, ifmediareq* imr)
{
    ieee80211com* ic = ieee80211_find_instance(ifp);
    if (ic == nullptr) {
        printf("%s: no 802.11 instance!\n", __func__);
        return;
    }
    imr->ifm_status = IFM_AVALID;
    imr->ifm_active = IFM_IEEE80211;
    if (ic->ic_state == IEEE80211_S_RUN)
        imr->ifm_status |= IFM_ACTIVE;
    int rate = 0;
    // A fixed rate wins. Otherwise only a station reports one, and only if ni_txrate lies within
    // the node's table; in other cases rate stays 0 and no subtype is added.
    if (ic->ic_fixed_rate != -1)
        rate = ic->ic_sup_rates[ic->ic_curmode].rs_rates[ic->ic_fixed_rate];
    else if (ic->ic_opmode == IEEE80211_M_STA && ic->ic_bss && ic->ic_bss->ni_txrate >= 0 &&
             ic->ic_bss->ni_txrate < ic->ic_bss->ni_rates.rs_nrates)
        rate = ic->ic_bss->ni_rates.rs_rates[ic->ic_bss->ni_txrate];
    if (rate)
        imr->ifm_active |= ieee80211_rate2media(ic, rate, ic->ic_curmode);
    switch (ic->ic_opmode) {
    case IEEE80211_M_IBSS:
        imr->ifm_active |= IFM_IEEE80211_ADHOC;
        break;
    case IEEE80211_M_HOSTAP:
        imr->ifm_active |= IFM_IEEE80211_HOSTAP;
        break;
    case IEEE80211_M_MONITOR:
        imr->ifm_active |= IFM_IEEE80211_MONITOR;
        break;
    default:
        break;
    }
    imr->ifm_active |= mopts[ic->ic_curmode];
}

void ieee80211_announce(ieee80211com* ic)
{
    for (unsigned mode = IEEE80211_MODE_11A; mode < IEEE80211_MODE_MAX; mode++) {
        if (!(ic->ic_modecaps & (1 << mode)))
            continue;
        aprint_debug("%.*s: %s rates: ", int(IFNAMSIZ), ic->ic_ifp->if_xname, ieee80211_phymode_name[mode]);
        const ieee80211_rateset* rs = &ic->ic_sup_rates[mode];
        const char* separator = "";
        for (unsigned i = 0; i < rs->rs_nrates; i++) {
            if (ieee80211_rate2media(ic, rs->rs_rates[i], mode) == 0)
                continue;
            const int rate = rs->rs_rates[i] & IEEE80211_RATE_VAL;
            // An odd rate has a half megabit: 11 prints as 5.5Mbps, 22 as 11Mbps.
            aprint_debug("%s%d%sMbps", separator, rate / 2, rate & 1 ? ".5" : "");
            separator = " ";
        }
        aprint_debug("\n");
    }
}

// Counts down the management and inactivity timers by one per call, and rearms the interface timer
// while any of them is still running.
void ieee80211_watchdog(ieee80211com* ic)
{
    int sum = 0;
    if (ic->ic_state != IEEE80211_S_INIT) {
        // A timer of 3 starts a scan on the third call; 0 means not running and is never
        // decremented.
        if (ic->ic_mgt_timer && --ic->ic_mgt_timer == 0)
            ieee80211_new_state(ic, IEEE80211_S_SCAN, 0);
        for (ieee80211_node_table* nt : {&ic->ic_scan, &ic->ic_sta}) {
            if (nt->nt_inact_timer) {
                if (--nt->nt_inact_timer == 0)
                    nt->nt_timeout(nt);
                // Read after nt_timeout(), so a timer that the handler starts again is counted and
                // keeps the watchdog going.
                sum += nt->nt_inact_timer;
            }
        }
    }
    if (ic->ic_mgt_timer || sum)
        ic->ic_ifp->if_timer = 1;
}
