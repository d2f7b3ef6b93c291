/*
 * Prepares the driver state that the DMA tests start from, with the fake tag, one node and an
 * interface that only counts its restarts, and builds the data frames they send.
 */
#include "dma_chip.h"

namespace {

void count_start(ifnet*) { stack().starts++; }

} // namespace

dma_chip::dma_chip(uint16_t mac_ver) : scripted_chip(mac_ver)
{
    // The fake stack is a single global, so each new chip discards the counters and captured
    // frames of the one before.
    stack() = {};
    sc.sc_dmat = &dma.tag;
    chan.ic_freq = 2412;
    chan.ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_CCK | IEEE80211_CHAN_OFDM;
    ieee80211com* c = ic();
    c->ic_curchan = &chan;
    c->ic_curmode = IEEE80211_MODE_11G;
    c->ic_fixed_rate = -1;
    c->ic_rtsthreshold = 2347;
    c->ic_bss = &bss.ni;
    c->ic_dtim_period = 1;
    bss.ni.ni_ic = c;
    bss.ni.ni_refcnt = 1;
    sc.txchainmask = sc.rxchainmask = 1;
    ifnet* ifp = athn_ifp(&sc);
    ifp->if_softc = &sc;
    ifp->if_start = count_start;
}

std::vector<uint8_t> data_frame(size_t len, int qos, bool group)
{
    std::vector<uint8_t> f(len, 0);
    f[0] = qos >= 0 ? 0x88 : 0x08;
    f[1] = 0x01; // to the DS
    const uint8_t bssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (unsigned i = 0; i < 6; i++)
        f[4 + i] = group ? 0xff : bssid[i];
    for (size_t i = 24; i < len; i++)
        f[i] = uint8_t(i * 13);
    if (qos >= 0) {
        f[24] = uint8_t(qos);
        f[25] = 0;
    }
    return f;
}
