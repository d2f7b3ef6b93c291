// Adaptive multi-rate retry rate control.
#include "net80211/amrr.h"

#include "net80211/wlan.h"

void ieee80211_amrr_node_init(const ieee80211_amrr_params* amrr, ieee80211_amrr_state* amn)
{
    *amn = {};
    amn->amn_success_threshold = int(amrr->amrr_min_success_threshold);
}

void ieee80211_amrr_choose(const ieee80211_amrr_params* amrr, ieee80211_node* ni, ieee80211_amrr_state* amn)
{
    ieee80211com* ic = ni->ni_ic;
    const unsigned txcnt = unsigned(amn->amn_txcnt);
    const unsigned retrycnt = unsigned(amn->amn_retrycnt);
    const bool enough = txcnt > 10;
    const bool success = retrycnt < txcnt / 10;
    const bool failure = retrycnt > txcnt / 3;
    const bool debug = ieee80211_msg(ic, IEEE80211_MSG_DEBUG);
    bool changed = false;

    if (success && enough) {
        amn->amn_success++;
        if (amn->amn_success >= amn->amn_success_threshold && ni->ni_txrate + 1 < ni->ni_rates.rs_nrates) {
            amn->amn_recovery = 1;
            amn->amn_success = 0;
            ni->ni_txrate++;
            changed = true;
            if (debug)
                ieee80211_note(ic, "AMRR increasing rate %d (txcnt=%d retrycnt=%d)\n",
                               ni->ni_rates.rs_rates[ni->ni_txrate] & IEEE80211_RATE_VAL, int(txcnt),
                               int(retrycnt));
        } else {
            amn->amn_recovery = 0;
        }
    } else if (failure) {
        amn->amn_success = 0;
        if (ni->ni_txrate > 0) {
            if (amn->amn_recovery) {
                const unsigned doubled = 2 * unsigned(amn->amn_success_threshold);
                amn->amn_success_threshold = int(min(doubled, amrr->amrr_max_success_threshold));
            } else {
                amn->amn_success_threshold = int(amrr->amrr_min_success_threshold);
            }
            ni->ni_txrate--;
            changed = true;
            if (debug)
                ieee80211_note(ic, "AMRR decreasing rate %d (txcnt=%d retrycnt=%d)\n",
                               ni->ni_rates.rs_rates[ni->ni_txrate] & IEEE80211_RATE_VAL, int(txcnt),
                               int(retrycnt));
        }
        amn->amn_recovery = 0;
    }
    if (enough || changed)
        amn->amn_txcnt = amn->amn_retrycnt = 0;
}
