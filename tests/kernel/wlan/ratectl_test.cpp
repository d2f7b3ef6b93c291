// Transmit-rate control: the steps of adaptive multi-rate retry, the thresholds and raise intervals of
// signal-strength adaptation with rate sets of every size, and the checks of its sysctl controls.
#include "abi/errno.h"
#include "abi/sysctl.h"
#include "kern/alloc/kmem.h"
#include "kern/sysctl/sysctl.h"
#include "kernel_test.h"
#include "lib/cstring.h"
#include "net80211/amrr.h"
#include "net80211/rssadapt.h"
#include "net80211/wlan.h"

namespace {

// A node of its own, outside any table; the instance only lends its debug mask.
struct lone_node {
    kmem_ptr<ieee80211com> ic;
    kmem_ptr<ieee80211_node> ni;
    explicit lone_node(const ieee80211_rateset& rates)
    {
        ni->ni_ic = ic.get();
        ni->ni_rates = rates;
    }
};

// The path of a sysctl name, looked up one level at a time.
bool resolve(const char* name, int* path, unsigned* length)
{
    *length = 0;
    struct node_list {
        sysctlnode node[64];
    };
    kmem_ptr<node_list> children;
    while (*name) {
        const char* end = strchr(name, '.');
        const size_t n = end ? size_t(end - name) : strlen(name);
        int query[SYSCTL_MAX_DEPTH + 1];
        memcpy(query, path, *length * sizeof(int));
        query[*length] = SYSCTL_OP_QUERY;
        sysctlnode ask = {};
        ask.sysctl_flags = SYSCTL_VERSION;
        size_t size = sizeof(node_list);
        if (old_sysctl(query, *length + 1, children.get(), &size, &ask, sizeof(ask), nullptr) != 0)
            return false;
        bool found = false;
        for (size_t i = 0; i < size / sizeof(sysctlnode) && !found; i++) {
            const sysctlnode& child = children->node[i];
            if (strlen(child.sysctl_name) == n && memcmp(child.sysctl_name, name, n) == 0) {
                path[(*length)++] = child.sysctl_number;
                found = true;
            }
        }
        if (!found)
            return false;
        name = end ? end + 1 : name + n;
    }
    return true;
}

int write_sysctl(const char* name, const void* value, size_t size)
{
    int path[SYSCTL_MAX_DEPTH];
    unsigned length;
    if (!resolve(name, path, &length))
        return ENOENT;
    return old_sysctl(path, length, nullptr, nullptr, value, size, nullptr);
}

int read_sysctl(const char* name, void* value, size_t size)
{
    int path[SYSCTL_MAX_DEPTH];
    unsigned length;
    if (!resolve(name, path, &length))
        return ENOENT;
    return old_sysctl(path, length, value, &size, nullptr, 0, nullptr);
}

constexpr ieee80211_rateset RATES_4 = {4, {2, 4, 11, 22}};

} // namespace

KERNEL_TEST(amrr_steps_one_rate_at_a_time)
{
    const ieee80211_amrr_params params = {1, 10};
    struct step {
        int txrate, txcnt, retrycnt, threshold, recovery;
        int want_txrate, want_txcnt, want_threshold, want_recovery, want_success; // success count was 3
    };
    const step steps[] = {
        // 10 frames are not enough to judge: nothing moves and the counts go on.
        {1, 10, 0, 1, 0, 1, 10, 1, 0, 3},
        // 11 clean frames with threshold 1: one step up, counts reset.
        {1, 11, 0, 1, 0, 2, 0, 1, 1, 0},
        // Clean at the top rate: no step, recovery cleared.
        {3, 11, 0, 1, 1, 3, 0, 1, 0, 4},
        // Failure right after a rise doubles the threshold...
        {2, 12, 5, 3, 1, 1, 0, 6, 0, 0},
        // ... up to the maximum...
        {2, 12, 5, 8, 1, 1, 0, 10, 0, 0},
        // ... and without a rise before it returns to the minimum.
        {2, 12, 5, 8, 0, 1, 0, 1, 0, 0},
        // At the lowest rate a failure only clears the success count and recovery.
        {0, 12, 5, 8, 1, 0, 0, 8, 0, 0},
        // Neither success nor failure, but enough frames: the counts reset.
        {1, 30, 5, 4, 0, 1, 0, 4, 0, 3},
    };
    lone_node node(RATES_4);
    for (const step& s : steps) {
        ieee80211_amrr_state amn;
        ieee80211_amrr_node_init(&params, &amn);
        CHECK_EQ(amn.amn_success_threshold, 1);
        node.ni->ni_txrate = s.txrate;
        amn.amn_txcnt = s.txcnt;
        amn.amn_retrycnt = s.retrycnt;
        amn.amn_success_threshold = s.threshold;
        amn.amn_recovery = s.recovery;
        amn.amn_success = 3;
        ieee80211_amrr_choose(&params, node.ni.get(), &amn);
        CHECK_EQ(node.ni->ni_txrate, s.want_txrate);
        CHECK_EQ(amn.amn_txcnt, s.want_txcnt);
        CHECK_EQ(amn.amn_success_threshold, s.want_threshold);
        CHECK_EQ(amn.amn_recovery, s.want_recovery);
        CHECK_EQ(amn.amn_success, s.want_success);
    }
}

KERNEL_TEST(rssadapt_learns_thresholds_per_length_and_rate)
{
    lone_node node(ieee80211_std_rateset_11g);
    CHECK_EQ(node.ni->ni_rates.rs_nrates, 12);
    kmem_ptr<ieee80211_rssadapt_state> ra;
    ieee80211_frame data = {};
    data.i_fc[0] = IEEE80211_FC0_TYPE_DATA;
    ieee80211_frame rts = {};
    rts.i_fc[0] = IEEE80211_FC0_TYPE_CTL | IEEE80211_FC0_SUBTYPE_RTS;

    // Nothing learned: the fastest rate for data, the fastest basic rate for a control frame.
    ieee80211_rssadapt_input(node.ic.get(), node.ni.get(), ra.get(), 60);
    CHECK_EQ(ra->ra_avg_rssi, (8 - 4) * (60 << 8) / 8);
    const ieee80211_rateset& rs = node.ni->ni_rates;
    CHECK_EQ(ieee80211_rssadapt_choose(ra.get(), &rs, &data, 1500, -1, nullptr, 0), 11);
    int top_basic = 0;
    for (int i = 0; i < rs.rs_nrates; i++)
        if (rs.rs_rates[i] & IEEE80211_RATE_BASIC)
            top_basic = i;
    CHECK(top_basic < 11);
    CHECK_EQ(ieee80211_rssadapt_choose(ra.get(), &rs, &rts, 20, -1, nullptr, 0), top_basic);
    // A fixed rate holds, unless a control frame needs a basic one below it.
    CHECK_EQ(ieee80211_rssadapt_choose(ra.get(), &rs, &data, 1500, 5, nullptr, 0), 5);

    // A failure at index 3 with RSSI 20 in a 1500-byte frame: (4 x 0 + 4 x 5120) / 8.
    ieee80211_rssadapt_txdesc id = {1500, 3, node.ni.get(), 20};
    ieee80211_rssadapt_lower_rate(node.ic.get(), node.ni.get(), ra.get(), &id);
    CHECK_EQ(ra->ra_rate_thresh[2][3], 2560);
    CHECK_EQ(ra->ra_nfail, 1u);

    // The top rates of a 12-rate set have thresholds of their own, and the next class is untouched.
    id = {1500, 11, node.ni.get(), 200};
    ieee80211_rssadapt_lower_rate(node.ic.get(), node.ni.get(), ra.get(), &id);
    CHECK_EQ(ra->ra_rate_thresh[2][11], 4 * (200 << 8) / 8);
    CHECK_EQ(ra->ra_rate_thresh[2][12], 0);
    // An index past the set is refused.
    id = {1500, 12, node.ni.get(), 200};
    ieee80211_rssadapt_lower_rate(node.ic.get(), node.ni.get(), ra.get(), &id);
    CHECK_EQ(ra->ra_rate_thresh[2][12], 0);
    CHECK_EQ(ra->ra_nfail, 3u);
    // With rate 11's threshold above the average it is passed over.
    ra->ra_avg_rssi = 30 << 8;
    CHECK_EQ(ieee80211_rssadapt_choose(ra.get(), &rs, &data, 1500, -1, nullptr, 0), 10);

    // A success at index 2: nothing when the next threshold is not above this one; otherwise the next
    // decays by one sixteenth towards it.
    ra->ra_raise_interval = {};
    id = {1500, 3, node.ni.get(), 20};
    ieee80211_rssadapt_raise_rate(node.ic.get(), ra.get(), &id);
    CHECK_EQ(ra->ra_rate_thresh[2][4], 0);
    ra->ra_rate_thresh[2][2] = 1000;
    id = {1500, 2, node.ni.get(), 20};
    ieee80211_rssadapt_raise_rate(node.ic.get(), ra.get(), &id);
    CHECK_EQ(ra->ra_rate_thresh[2][3], (15 * 2560 + 1000) / 16);
    CHECK_EQ(ra->ra_nok, 2u);
    ra->ra_rate_thresh[2][3] = 2560;
    ra->ra_rate_thresh[2][2] = 0; // nothing learned below: decay towards the average
    ieee80211_rssadapt_raise_rate(node.ic.get(), ra.get(), &id);
    CHECK_EQ(ra->ra_rate_thresh[2][3], (15 * 2560 + (30 << 8)) / 16);

    // The raise interval follows the smoothed packet rate.
    struct rate_case {
        uint32_t pktrate, frames;
        int64_t sec;
        int32_t usec;
    };
    const rate_case intervals[] = {{0, 0, 10, 0}, {2, 0, 1, 0}, {20, 0, 0, 100000}, {0, 100, 0, 100000}};
    for (const rate_case& c : intervals) {
        ra->ra_pktrate = c.pktrate;
        ra->ra_nok = c.frames;
        ra->ra_nfail = 0;
        ieee80211_rssadapt_updatestats(ra.get());
        CHECK_EQ(ra->ra_nok + ra->ra_nfail, 0u);
        CHECK_EQ(int64_t(ra->ra_raise_interval.tv_sec), c.sec);
        CHECK_EQ(ra->ra_raise_interval.tv_usec, c.usec);
    }
}

KERNEL_TEST(rssadapt_sysctls_refuse_what_would_divide_badly)
{
    ieee80211_init();
    ieee80211_rssadapt_expavgctl old = {};
    CHECK_EQ(read_sysctl("net.link.ieee80211.rssadapt.expavgctl", &old, sizeof(old)), 0);
    CHECK_EQ(old.rc_decay_denom, 16u);
    CHECK_EQ(old.rc_avgrssi_old, 4u);
    const ieee80211_rssadapt_expavgctl refused[] = {
        {14, 15, 8, 4, 8, 4},   // a denominator below its weight
        {16, 15, 3, 4, 8, 4},   // the same for the threshold
        {16, 15, 8, 4, 0, 0},   // zero with weight zero
        {16, 100, 8, 4, 8, 4},  // a weight raised past its denominator
        {16, 15, 8, 4, 8, 200}, // the same for the average
    };
    for (const auto& bad : refused) {
        CHECK_EQ(write_sysctl("net.link.ieee80211.rssadapt.expavgctl", &bad, sizeof(bad)), EINVAL);
        ieee80211_rssadapt_expavgctl now = {};
        CHECK_EQ(read_sysctl("net.link.ieee80211.rssadapt.expavgctl", &now, sizeof(now)), 0);
        CHECK_EQ(memcmp(&now, &old, sizeof(now)), 0);
    }
    const ieee80211_rssadapt_expavgctl taken = {32, 15, 8, 4, 8, 4};
    CHECK_EQ(write_sysctl("net.link.ieee80211.rssadapt.expavgctl", &taken, sizeof(taken)), 0);
    ieee80211_rssadapt_expavgctl now = {};
    CHECK_EQ(read_sysctl("net.link.ieee80211.rssadapt.expavgctl", &now, sizeof(now)), 0);
    CHECK_EQ(now.rc_decay_denom, 32u);
    // A denominator below the weight it replaces is fine with a weight lowered beside it.
    const ieee80211_rssadapt_expavgctl lowered = {4, 2, 8, 4, 8, 4};
    CHECK_EQ(write_sysctl("net.link.ieee80211.rssadapt.expavgctl", &lowered, sizeof(lowered)), 0);
    CHECK_EQ(read_sysctl("net.link.ieee80211.rssadapt.expavgctl", &now, sizeof(now)), 0);
    CHECK_EQ(memcmp(&now, &lowered, sizeof(now)), 0);
    CHECK_EQ(write_sysctl("net.link.ieee80211.rssadapt.expavgctl", &old, sizeof(old)), 0);

    for (int level : {-1, 3}) {
        CHECK_EQ(write_sysctl("net.link.ieee80211.rssadapt.debug", &level, sizeof(level)), EINVAL);
    }
    int level = 2;
    CHECK_EQ(write_sysctl("net.link.ieee80211.rssadapt.debug", &level, sizeof(level)), 0);
    level = 0;
    CHECK_EQ(write_sysctl("net.link.ieee80211.rssadapt.debug", &level, sizeof(level)), 0);
}
