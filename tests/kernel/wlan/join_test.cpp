// A station and an access point on one air: the station scans, hears the beacons, authenticates and
// associates; when the access point falls silent the station misses its beacons and scans again. The
// association id the access point gives stays out of the station's own id bitmap.
#include <utility>

#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "kernel_test.h"
#include "lib/cstring.h"
#include "lib/text_format.h"
#include "net80211/wlan.h"

namespace {

ieee80211com* up_instance(const char* name, int opmode, unsigned chan)
{
    ifnet* ifp = ifunit(name);
    if (ifp == nullptr && if_clone_create(name) == 0)
        ifp = ifunit(name);
    if (ifp == nullptr)
        return nullptr;
    ieee80211com* ic = ieee80211_find_instance(ifp);
    {
        spl_guard net(IPL_NET);
        ic->ic_opmode = opmode;
        ic->ic_des_esslen = 4;
        memcpy(ic->ic_des_essid, "beta", 4);
        ic->ic_des_chan = chan ? &ic->ic_channels[chan] : IEEE80211_CHAN_ANYC;
    }
    ifreq ifr = {};
    memcpy(ifr.ifr_name, ifp->if_xname, IFNAMSIZ);
    ifr.ifr_ifru.ifru_flags = int16_t(ifp->if_flags | IFF_UP);
    return ifp->if_ioctl(ifp, SIOCSIFFLAGS, &ifr) == 0 ? ic : nullptr;
}

void down(ieee80211com* ic)
{
    ifnet* ifp = ic->ic_ifp;
    ifreq ifr = {};
    memcpy(ifr.ifr_name, ifp->if_xname, IFNAMSIZ);
    ifr.ifr_ifru.ifru_flags = int16_t(ifp->if_flags & ~IFF_UP);
    (void)ifp->if_ioctl(ifp, SIOCSIFFLAGS, &ifr);
    ic->ic_opmode = IEEE80211_M_STA;
    ic->ic_des_chan = IEEE80211_CHAN_ANYC;
}

// Waits up to `seconds` for the instance to reach the state.
bool reaches(ieee80211com* ic, int state, int seconds)
{
    for (int waited = 0; waited < seconds * hz; waited++) {
        if (ic->ic_state == state)
            return true;
        (void)kpause("wljoin", false, 1, nullptr);
    }
    return ic->ic_state == state;
}

// The access point running on channel 6, and the station associated with it.
bool joined_pair(ieee80211com** ap, ieee80211com** sta)
{
    *ap = up_instance("wlsim20", IEEE80211_M_HOSTAP, 6);
    if (*ap == nullptr || !reaches(*ap, IEEE80211_S_RUN, 10))
        return false;
    *sta = up_instance("wlsim21", IEEE80211_M_STA, 0);
    return *sta != nullptr && reaches(*sta, IEEE80211_S_RUN, 20);
}

} // namespace

KERNEL_TEST(station_joins_an_access_point_and_rescans_when_it_falls_silent)
{
    ieee80211com *ap = nullptr, *sta = nullptr;
    CHECK(joined_pair(&ap, &sta));

    CHECK(ieee80211_addr_eq(sta->ic_bss->ni_bssid, ap->ic_myaddr));
    CHECK_EQ(sta->ic_bss->ni_associd, 0xc001);
    CHECK_EQ(ieee80211_chan2ieee(sta, sta->ic_curchan), 6u);
    ieee80211_node* ni = ieee80211_find_node(&ap->ic_sta, sta->ic_myaddr);
    CHECK(ni != nullptr);
    CHECK_EQ(ni->ni_associd, 0xc001);
    ieee80211_free_node(ni);
    // Beacons keep coming while associated.
    const uint32_t beacons = sta->ic_stats.rx_beacon;
    (void)kpause("wljoin", false, hz, nullptr);
    CHECK(sta->ic_stats.rx_beacon >= beacons + 5);
    CHECK_EQ(sta->ic_bmiss_count, 0);

    // The access point goes quiet: after the misses the station looks for a network again.
    down(ap);
    CHECK(reaches(sta, IEEE80211_S_SCAN, 10));
    down(sta);
}

// An access point with many stations hands out ids past the ones this instance keeps bits for (it serves
// up to ic_max_aid stations itself). When the station's tables go while it is still associated, as when
// its adapter is pulled out, that id must not clear a bit past the end of its bitmap.
KERNEL_TEST(an_access_points_high_association_id_stays_out_of_the_station_bitmap)
{
    ieee80211com *ap = nullptr, *sta = nullptr;
    CHECK(joined_pair(&ap, &sta));

    constexpr uint16_t HIGH_AID = 2000;
    constexpr size_t BLOCK_WORDS = HIGH_AID / 32 + 2;
    const size_t own = (sta->ic_max_aid + 31u) / 32;
    CHECK(own < BLOCK_WORDS);
    // For the test the bitmap lies at the start of a larger block of ones, so that a stray bit shows.
    kmem_array<uint32_t> block(BLOCK_WORDS);
    for (uint32_t& word : block)
        word = ~0u;
    {
        spl_guard net(IPL_NET);
        sta->ic_bss->ni_associd = IEEE80211_AID_FLAGS | HIGH_AID;
        memcpy(block.data(), sta->ic_aid_bitmap, own * sizeof(uint32_t));
        uint32_t* const bitmap = std::exchange(sta->ic_aid_bitmap, block.data());
        ieee80211_node_table_reset(&sta->ic_scan);
        sta->ic_aid_bitmap = bitmap;
    }
    for (size_t i = own; i < BLOCK_WORDS; i++)
        CHECK_EQ(block[i], ~0u);
    down(sta);
    down(ap);
}

// A driver that carries state changes out on its task later can bring the stack a RUN asked before
// requests changed the mode or the rate set: an IBSS's RUN whose node came with 11g rates and the top rate,
// applied after the phy became 11b, or a monitor's straight from a scan whose bss node has no rates at all
// (the stop's INIT was replaced by the RUN). Either comes in with a rate index its rates do not hold; the
// stack panicked ("bogus xmit rate"), and now enters RUN with the lowest rate of rates it has.
KERNEL_TEST(a_run_carried_out_late_enters_with_a_rate_its_node_has)
{
    ieee80211com* ic = up_instance("wlsim22", IEEE80211_M_STA, 0);
    CHECK(ic != nullptr);
    CHECK(reaches(ic, IEEE80211_S_SCAN, 2));
    const ieee80211_rateset rates_11b = ic->ic_sup_rates[IEEE80211_MODE_11B];
    CHECK(rates_11b.rs_nrates > 0);
    for (const int opmode : {IEEE80211_M_IBSS, IEEE80211_M_MONITOR}) {
        spl_guard net(IPL_NET);
        ic->ic_state = IEEE80211_S_SCAN;
        ic->ic_opmode = opmode;
        ieee80211_node* ni = ic->ic_bss;
        ni->ni_rates = opmode == IEEE80211_M_IBSS ? rates_11b : ieee80211_rateset{};
        ni->ni_txrate = opmode == IEEE80211_M_IBSS ? 11 : 0;
        CHECK_EQ(ieee80211_new_state(ic, IEEE80211_S_RUN, -1), 0);
        CHECK_EQ(ic->ic_state, IEEE80211_S_RUN);
        CHECK(ic->ic_bss->ni_rates.rs_nrates > 0);
        CHECK_EQ(ic->ic_bss->ni_txrate, 0);
    }
    down(ic);
}
