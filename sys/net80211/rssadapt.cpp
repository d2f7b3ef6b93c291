// Rate control by received signal strength.
#include "net80211/rssadapt.h"

#include "abi/errno.h"
#include "kern/log/printf.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "lib/text_format.h"
#include "net80211/wlan.h"

namespace {

// The pairs are a denominator and the weight of the old value: decay keeps 15/16 of a threshold,
// while failures and the signal average keep 4/8, so a new sample counts for half. One set serves
// all nodes.
ieee80211_rssadapt_expavgctl master_expavgctl = {16, 15, 8, 4, 8, 4};
int rssadapt_debug;
constexpr int MAX_DEBUG = 2;
constexpr int DEBUG_PER_SECOND = 4;
timeval debug_window;
int debug_count;

constexpr unsigned interpolate(unsigned denom, unsigned old_weight, unsigned old, unsigned sample)
{
    // Multiplying before the one division loses at most one fraction. With denominator 8 and old
    // weight 4, an old value of 5120 and a sample of 10240 give (20480 + 40960) / 8 = 7680.
    return (old_weight * old + (denom - old_weight) * sample) / denom;
}

// Both limits are inclusive: 128 bytes is class 0, 129 is class 1 and 1025 is class 2. The result
// is the row index into ra_rate_thresh.
unsigned length_class(unsigned len) { return len <= 128 ? 0 : len <= 1024 ? 1 : 2; }

// The per-frame messages, at most a few a second.
bool debug_frame() { return rssadapt_debug && ppsratecheck(&debug_window, &debug_count, DEBUG_PER_SECOND); }

unsigned rate_value(const ieee80211_rateset* rs, int i) { return rs->rs_rates[i] & IEEE80211_RATE_VAL; }

} // namespace

// Walks down from the top of the rate set, which must be in ascending order for the first match to
// be the fastest. The result is an index into rs_rates, not a rate, and is 0 when no rate
// qualifies.
int ieee80211_rssadapt_choose(ieee80211_rssadapt_state* ra, const ieee80211_rateset* rs,
                              const ieee80211_frame* wh, unsigned len, int fixed_rate, const char* dvname,
                              int do_not_adapt)
{
    const bool control = (wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_CTL;
    uint8_t required = control ? IEEE80211_RATE_BASIC : 0;
    int start = rs->rs_nrates;
    if (fixed_rate >= 0) {
        // For a data or management frame nothing is required, so the fixed rate is returned at
        // once. A control frame needs a basic rate; if the fixed one is not basic, the search goes
        // on strictly below it.
        if ((rs->rs_rates[fixed_rate] & required) == required)
            return fixed_rate;
        required |= IEEE80211_RATE_BASIC;
        start = fixed_rate;
    }
    const unsigned cls = length_class(len);
    int chosen = 0;
    for (int i = start - 1; i >= 0; i--) {
        if ((rs->rs_rates[i] & required) != required)
            continue;
        // The comparison is strict: a threshold equal to the average rules the rate out, while a
        // threshold of 0 passes as soon as the average is above 0.
        if (do_not_adapt || ra->ra_rate_thresh[cls][i] < ra->ra_avg_rssi) {
            chosen = i;
            break;
        }
    }
    if (rssadapt_debug && dvname) {
        // Rates count units of 500 kb/s. A value of 11 prints as 11 / 2 = 5 and 55 % 10 = 5, that
        // is 5.5.
        const unsigned rate = rate_value(rs, chosen);
        printf("%s: dst %s threshold[%d, %d.%d] %d < %d\n", dvname, ether_sprintf(wh->i_addr1), int(len),
               int(rate / 2), int(rate * 5 % 10), ra->ra_rate_thresh[cls][chosen], ra->ra_avg_rssi);
    }
    return chosen;
}

void ieee80211_rssadapt_input(ieee80211com* ic, ieee80211_node* ni, ieee80211_rssadapt_state* ra, int rssi)
{
    const ieee80211_rssadapt_expavgctl& c = master_expavgctl;
    const uint16_t old = ra->ra_avg_rssi;
    // The shift keeps eight fractional bits, and a strength up to 255 still fits in 16 bits as
    // 65280. From an average of 0, two frames at strength 40 (10240 scaled) give 5120 and then
    // 7680.
    ra->ra_avg_rssi = uint16_t(interpolate(c.rc_avgrssi_denom, c.rc_avgrssi_old, old, unsigned(rssi) << 8));
    if (debug_frame())
        printf("%.*s: src %s rssi %d avg %d -> %d\n", int(IFNAMSIZ), ic->ic_ifp->if_xname,
               ether_sprintf(ni->ni_macaddr), rssi, old, ra->ra_avg_rssi);
}

void ieee80211_rssadapt_lower_rate(ieee80211com* ic, ieee80211_node* ni, ieee80211_rssadapt_state* ra,
                                   const ieee80211_rssadapt_txdesc* id)
{
    const ieee80211_rssadapt_expavgctl& c = master_expavgctl;
    // Counted before the index check, so a failure with an unusable index still adds to the packet
    // rate in ieee80211_rssadapt_updatestats().
    ra->ra_nfail++;
    const int nrates = ni->ni_rates.rs_nrates;
    if (id->id_rateidx < 0 || id->id_rateidx >= nrates) {
        if (debug_frame())
            printf("ieee80211_rssadapt_lower_rate: %s rate #%d > #%d out of bounds\n",
                   ether_sprintf(ni->ni_macaddr), id->id_rateidx, nrates - 1);
        return;
    }
    uint16_t& thresh = ra->ra_rate_thresh[length_class(id->id_len)][id->id_rateidx];
    const uint16_t old = thresh;
    // Pulls the threshold of the failed rate towards the signal the frame was sent at. Repeated
    // failures bring it up to the average, where ieee80211_rssadapt_choose() turns to a slower
    // rate.
    thresh = uint16_t(interpolate(c.rc_thresh_denom, c.rc_thresh_old, old, unsigned(id->id_rssi) << 8));
    if (debug_frame()) {
        const unsigned rate = rate_value(&ni->ni_rates, id->id_rateidx);
        printf("%.*s: dst %s rssi %d threshold[%d, %d.%d] %d -> %d\n", int(IFNAMSIZ), ic->ic_ifp->if_xname,
               ether_sprintf(ni->ni_macaddr), id->id_rssi, int(id->id_len), int(rate / 2), int(rate * 5 % 10),
               old, thresh);
    }
}

// The counterpart of ieee80211_rssadapt_lower_rate(): a success at one rate eases the threshold of
// the next faster one, so that a rate given up earlier gets tried again.
void ieee80211_rssadapt_raise_rate(ieee80211com* ic, ieee80211_rssadapt_state* ra,
                                   const ieee80211_rssadapt_txdesc* id)
{
    const ieee80211_rssadapt_expavgctl& c = master_expavgctl;
    ieee80211_node* ni = id->id_node;
    const ieee80211_rateset* rs = &ni->ni_rates;
    ra->ra_nok++;
    // Passes at most once per ra_raise_interval. It comes before the index tests, so a success at
    // the top rate uses up the turn as well.
    if (!ratecheck(&ra->ra_last_raise, &ra->ra_raise_interval))
        return;
    const unsigned cls = length_class(id->id_len);
    const int i = id->id_rateidx;
    // The top rate has no faster neighbour, and i + 1 must stay inside the node's rate set.
    if (i < 0 || i + 1 >= rs->rs_nrates)
        return;
    uint16_t* thresh = ra->ra_rate_thresh[cls];
    // The decay ends once the faster rate's threshold has come down to that of the rate in use.
    if (thresh[i + 1] <= thresh[i])
        return;
    if (rssadapt_debug) {
        const unsigned rate = rate_value(rs, i + 1);
        const unsigned top = id->id_len > 8192 ? 3 : cls;
        printf("%.*s: threshold[%d, %d.%d] decay %d ", int(IFNAMSIZ), ic->ic_ifp->if_xname, 128 << (3 * top),
               int(rate / 2), int(rate * 5 % 10), thresh[i + 1]);
    }
    // A zero threshold says nothing about the signal needed, so the current average serves as the
    // target instead.
    const unsigned target = thresh[i] ? thresh[i] : ra->ra_avg_rssi;
    // With weights 15 of 16, a threshold of 5120 above a target of 1920 becomes (76800 + 1920) /
    // 16 = 4920.
    thresh[i + 1] = uint16_t(interpolate(c.rc_decay_denom, c.rc_decay_old, thresh[i + 1], target));
    if (rssadapt_debug) {
        printf("-> %d\n", thresh[i + 1]);
        printf("%.*s: dst %s thresholds\n", int(IFNAMSIZ), ic->ic_ifp->if_xname,
               ether_sprintf(ni->ni_macaddr));
        for (unsigned k = 0; k < IEEE80211_RSSADAPT_BKTS; k++) {
            printf("%d-byte", 128 << (3 * k));
            for (int j = 0; j < rs->rs_nrates; j++) {
                const unsigned rate = rate_value(rs, j);
                printf(", T[%d.%d] = %d", int(rate / 2), int(rate * 5 % 10), ra->ra_rate_thresh[k][j]);
            }
            printf("\n");
        }
    }
}

void ieee80211_rssadapt_updatestats(ieee80211_rssadapt_state* ra)
{
    // Halving blends the old rate with the new count: from 0, 20 frames give 200 / 2 = 100. The
    // counters must be cleared afterwards, or the same frames would count again next time.
    ra->ra_pktrate = (ra->ra_pktrate + 10 * (ra->ra_nfail + ra->ra_nok)) / 2;
    ra->ra_nfail = ra->ra_nok = 0;
    constexpr uint32_t MIN_INTERVAL = 100000;
    // The inner max avoids a division by zero for an idle node, which then waits 10 seconds
    // between raises. A rate of 5 gives 200000 microseconds, and from 10 upwards the floor of
    // 100000 applies.
    const uint32_t usec = max(MIN_INTERVAL, 10000000u / max(1u, 10 * ra->ra_pktrate));
    ra->ra_raise_interval.tv_sec = usec / 1000000;
    ra->ra_raise_interval.tv_usec = int32_t(usec % 1000000);
}

static int sysctl_ieee80211_rssadapt_debug(const sysctl_request& rq)
{
    // The exchange works on a copy, so a value out of range never reaches the live setting.
    int value = rssadapt_debug;
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    if (value < 0 || value > MAX_DEBUG)
        return EINVAL;
    rssadapt_debug = value;
    return 0;
}

static int sysctl_ieee80211_rssadapt_expavgctl(const sysctl_request& rq)
{
    ieee80211_rssadapt_expavgctl rc = master_expavgctl;
    TRY(sysctl_exchange(rq, &rc));
    if (!rq.is_write())
        return 0;
    // A denominator below the weight it is written with would turn the new sample's share negative, and a
    // zero one divides by zero at the next average.
    auto refused = [](unsigned denom, unsigned old_weight) { return denom == 0 || denom < old_weight; };
    // All three pairs are checked before the live set is replaced, so one bad pair leaves the old
    // weights whole. Equal numbers are accepted and freeze a value: with 8 and 8 the sample's
    // share is 0.
    if (refused(rc.rc_decay_denom, rc.rc_decay_old) || refused(rc.rc_thresh_denom, rc.rc_thresh_old) ||
        refused(rc.rc_avgrssi_denom, rc.rc_avgrssi_old))
        return EINVAL;
    master_expavgctl = rc;
    return 0;
}

void ieee80211_rssadapt_sysctl_setup(sysctllog** log)
{
    const int top = ieee80211_sysctl_treetop(log);
    if (top == 0)
        return;
    const sysctl_dir rssadapt = sysctl_dir(log, {CTL_NET, AF_LINK, top})
                                    .node("rssadapt", "Received Signal Strength adaptation controls");
    constexpr uint32_t RW = SYSCTL_F_READWRITE;
    // A failed step is passed along in place of the next node, so the single check at the end
    // reports the first error.
    const sysctl_dir debug =
        rssadapt.error() ? rssadapt
                         : rssadapt.leaf(SYSCTL_TYPE_INT, "debug", "Enable RSS adaptation debugging output",
                                         &rssadapt_debug, sizeof(int),
                                         {.flags = RW, .handler = sysctl_ieee80211_rssadapt_debug});
    const sysctl_dir expavg =
        debug.error() ? debug
                      : rssadapt.leaf(SYSCTL_TYPE_STRUCT, "expavgctl", "RSS exponential averaging control",
                                      &master_expavgctl, sizeof(ieee80211_rssadapt_expavgctl),
                                      {.flags = RW, .handler = sysctl_ieee80211_rssadapt_expavgctl});
    if (expavg.error())
        printf("%s: sysctl_createv failed (rc = %d)\n", __func__, expavg.error());
}
