// Adaptive multi-rate retry: a driver that learns per node how many frames went out and how many retries
// they needed moves the node's transmit rate one step at a time. The driver keeps the thresholds and one
// state record per node, adds to the counts and calls ieee80211_amrr_choose() periodically.
#pragma once

#include "lib/base.h"

struct ieee80211_node;

struct ieee80211_amrr_params {
    unsigned amrr_min_success_threshold;
    unsigned amrr_max_success_threshold;
};

struct ieee80211_amrr_state {
    int amn_success;
    int amn_recovery;
    int amn_success_threshold;
    int amn_txcnt;
    int amn_retrycnt;
};

void ieee80211_amrr_node_init(const ieee80211_amrr_params* amrr, ieee80211_amrr_state* amn);
void ieee80211_amrr_choose(const ieee80211_amrr_params* amrr, ieee80211_node* ni, ieee80211_amrr_state* amn);
