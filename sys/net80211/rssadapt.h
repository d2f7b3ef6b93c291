// Rate control by received signal strength: per destination, frame-length class and rate, the stack
// learns the average signal below which frames at that rate fail, and picks the fastest rate whose
// threshold lies below the destination's current average. The driver feeds received signal strengths,
// asks for a rate before each frame, reports each outcome and calls ieee80211_rssadapt_updatestats() about
// once a second; it serialises these per node.
#pragma once

#include "abi/ieee80211.h"
#include "abi/time.h"

struct ieee80211com;
struct ieee80211_node;
struct ieee80211_rateset;
struct ieee80211_frame;
struct sysctllog;

inline constexpr unsigned IEEE80211_RSSADAPT_BKTS = 3; // frames of at most 128, 1024, and more bytes
// A column per rate a node's set can hold.
inline constexpr unsigned IEEE80211_RSSADAPT_RATES = WLAN_RATE_MAXSIZE;

struct ieee80211_rssadapt_state {
    uint16_t ra_avg_rssi; // RSSI << 8, averaged
    uint32_t ra_nfail;
    uint32_t ra_nok;
    uint32_t ra_pktrate; // frames per update, times 10, smoothed
    uint16_t ra_rate_thresh[IEEE80211_RSSADAPT_BKTS][IEEE80211_RSSADAPT_RATES];
    timeval ra_last_raise;
    timeval ra_raise_interval;
};

struct ieee80211_rssadapt_txdesc {
    unsigned id_len;
    int id_rateidx;
    ieee80211_node* id_node;
    uint8_t id_rssi;
};

// The averaging weights: new = (old weight x old + (denominator - old weight) x sample) / denominator.
struct ieee80211_rssadapt_expavgctl {
    unsigned rc_decay_denom, rc_decay_old;
    unsigned rc_thresh_denom, rc_thresh_old;
    unsigned rc_avgrssi_denom, rc_avgrssi_old;
};
static_assert(sizeof(ieee80211_rssadapt_expavgctl) == 24);

int ieee80211_rssadapt_choose(ieee80211_rssadapt_state* ra, const ieee80211_rateset* rs,
                              const ieee80211_frame* wh, unsigned len, int fixed_rate, const char* dvname,
                              int do_not_adapt);
void ieee80211_rssadapt_input(ieee80211com* ic, ieee80211_node* ni, ieee80211_rssadapt_state* ra, int rssi);
void ieee80211_rssadapt_lower_rate(ieee80211com* ic, ieee80211_node* ni, ieee80211_rssadapt_state* ra,
                                   const ieee80211_rssadapt_txdesc* id);
void ieee80211_rssadapt_raise_rate(ieee80211com* ic, ieee80211_rssadapt_state* ra,
                                   const ieee80211_rssadapt_txdesc* id);
void ieee80211_rssadapt_updatestats(ieee80211_rssadapt_state* ra);
void ieee80211_rssadapt_sysctl_setup(sysctllog** log);
