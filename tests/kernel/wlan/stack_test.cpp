// Inner rules of the 802.11 stack on a clone of the software radio: node references and reclaim, rate
// fixing, ERP sets, durations, the bookkeeping of 11g stations that reassociate, key fall-back to software,
// and a station's own port.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kernel_test.h"
#include "lib/cstring.h"
#include "lib/string.h"
#include "net80211/cipher_bytes.h"
#include "net80211/wlan.h"

namespace {

ieee80211com* clone_instance(const char* name)
{
    ifnet* ifp = ifunit(name);
    if (ifp == nullptr && if_clone_create(name) == 0)
        ifp = ifunit(name);
    return ifp ? ieee80211_find_instance(ifp) : nullptr;
}

constexpr uint8_t PEER[WLAN_ADDR_LEN] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

} // namespace

KERNEL_TEST(wlan_node_references)
{
    ieee80211com* ic = clone_instance("wlsim5");
    CHECK(ic != nullptr);
    ieee80211_node_table* nt = &ic->ic_sta;
    ieee80211_node* ni = ieee80211_alloc_node(nt, PEER);
    CHECK(ni != nullptr);
    CHECK_EQ(ni->ni_refcnt, 1u);
    // A lookup takes a reference; reclaiming while it is held leaves the node alive but unfindable.
    ieee80211_node* found = ieee80211_find_node(nt, PEER);
    CHECK(found == ni);
    CHECK_EQ(ni->ni_refcnt, 2u);
    {
        spin_guard held(nt->nt_nodelock);
        ieee80211_node_reclaim(nt, ni);
    }
    CHECK(ni->ni_table == nullptr);
    CHECK(ieee80211_find_node(nt, PEER) == nullptr);
    CHECK_EQ(ni->ni_refcnt, 1u);
    ieee80211_free_node(found); // the last reference frees it

    // An unknown sender's frame comes through the bss node, with a reference for the caller.
    ieee80211_frame wh = {};
    wh.i_fc[0] = IEEE80211_FC0_TYPE_DATA;
    memcpy(wh.i_addr2, PEER, WLAN_ADDR_LEN);
    const uint32_t bss_refs = ic->ic_bss->ni_refcnt;
    ieee80211_node* rx = ieee80211_find_rxnode(ic, &wh);
    CHECK(rx == ic->ic_bss);
    CHECK_EQ(ic->ic_bss->ni_refcnt, bss_refs + 1);
    ieee80211_free_node(rx);
    CHECK_EQ(ic->ic_bss->ni_refcnt, bss_refs);
}

KERNEL_TEST(wlan_fix_rate)
{
    ieee80211com* ic = clone_instance("wlsim5");
    CHECK(ic != nullptr);
    ieee80211_node* ni = ieee80211_tmp_node(ic, PEER);
    CHECK(ni != nullptr);
    ni->ni_chan = &ic->ic_channels[6];
    ieee80211_rateset saved = ic->ic_sup_rates[IEEE80211_MODE_11G];
    ieee80211_rateset without_54 = saved;
    without_54.rs_nrates--; // 108 is the last rate of the standard 11g set
    ic->ic_sup_rates[IEEE80211_MODE_11G] = without_54;
    const int opmode = ic->ic_opmode;

    const ieee80211_rateset offered = {5, {2, 4, 11, 22, 108}};
    ni->ni_rates = offered;
    CHECK_EQ(ieee80211_fix_rate(ni, IEEE80211_F_DOSORT | IEEE80211_F_DONEGO), 22);
    CHECK_EQ(ni->ni_rates.rs_nrates, 5);
    CHECK_EQ(ni->ni_txrate, 3);
    ni->ni_rates = offered;
    CHECK_EQ(ieee80211_fix_rate(ni, IEEE80211_F_DOSORT | IEEE80211_F_DONEGO | IEEE80211_F_DODEL), 22);
    CHECK_EQ(ni->ni_rates.rs_nrates, 4);
    // An access point cannot serve a station whose basic rate it lacks.
    ic->ic_opmode = IEEE80211_M_HOSTAP;
    ni->ni_rates = {5, {2, 4, 11, 22, 108 | IEEE80211_RATE_BASIC}};
    CHECK_EQ(ieee80211_fix_rate(ni, IEEE80211_F_DONEGO), 0xec);
    ic->ic_opmode = opmode;
    ic->ic_sup_rates[IEEE80211_MODE_11G] = saved;

    const ieee80211_rateset b = {4, {2, 4, 11, 22}};
    const ieee80211_rateset g = {12, {2, 4, 11, 12, 18, 22, 24, 36, 48, 72, 96, 108}};
    CHECK(!ieee80211_iserp_rateset(ic, &b));
    CHECK(ieee80211_iserp_rateset(ic, &g));
    ieee80211_free_node(ni);
}

KERNEL_TEST(wlan_durations)
{
    ieee80211_frame_min wh = {};
    wh.i_fc[0] = IEEE80211_FC0_TYPE_DATA;
    wh.i_addr1[0] = 0x02; // unicast: an acknowledgement is expected
    ieee80211_duration first, last;
    int frames = 0;
    CHECK_EQ(ieee80211_compute_duration(&wh, nullptr, 100, 0, 2346, 22, &first, &last, &frames, 0), 0);
    CHECK_EQ(frames, 1);
    CHECK_EQ(first.d_plcp_len, 76);
    CHECK_EQ(first.d_residue, 0);
    CHECK_EQ(first.d_rts_dur, 794);
    CHECK_EQ(first.d_data_dur, 258);
    CHECK_EQ(ieee80211_compute_duration(&wh, nullptr, 100, 0, 2346, 108, &first, &last, &frames, 0), -1);
}

// A station that joined with long slot time, reassociates with short slot time and leaves undoes what its
// join counted; short slot time comes back.
KERNEL_TEST(wlan_11g_reassociation_leave)
{
    ieee80211com* ic = clone_instance("wlsim6");
    CHECK(ic != nullptr);
    ic->ic_opmode = IEEE80211_M_HOSTAP;
    CHECK_EQ(ieee80211_setmode(ic, IEEE80211_MODE_11G), 0);
    ic->ic_curchan = &ic->ic_channels[6];
    CHECK(ic->ic_flags & IEEE80211_F_SHSLOT);
    ieee80211_node* ni = ieee80211_dup_bss(&ic->ic_sta, PEER);
    CHECK(ni != nullptr);
    ni->ni_capinfo = 0; // long slot time, long preamble
    ni->ni_rates = {4, {2, 4, 11, 22}};
    ieee80211_node_join(ic, ni, IEEE80211_FC0_SUBTYPE_ASSOC_RESP);
    CHECK(ni->ni_associd != 0);
    CHECK_EQ(ic->ic_longslotsta, 1);
    CHECK_EQ(ic->ic_nonerpsta, 1);
    CHECK(!(ic->ic_flags & IEEE80211_F_SHSLOT));
    CHECK(ic->ic_flags & IEEE80211_F_USEPROT);
    // Reassociation with other capabilities counts nothing again.
    ni->ni_capinfo = IEEE80211_CAPINFO_SHORT_SLOTTIME | IEEE80211_CAPINFO_SHORT_PREAMBLE;
    ieee80211_node_join(ic, ni, IEEE80211_FC0_SUBTYPE_REASSOC_RESP);
    CHECK_EQ(ic->ic_longslotsta, 1);
    ieee80211_node_leave(ic, ni);
    CHECK_EQ(ic->ic_longslotsta, 0);
    CHECK_EQ(ic->ic_nonerpsta, 0);
    CHECK(ic->ic_flags & IEEE80211_F_SHSLOT);
    CHECK(!(ic->ic_flags & IEEE80211_F_USEPROT));
    ieee80211_drain_ifq(&ic->ic_mgtq);
    ic->ic_opmode = IEEE80211_M_STA;
}

// A driver that claims a cipher but has no slot for the key gets it back as a software key, once.
KERNEL_TEST(wlan_key_falls_back_to_software)
{
    ieee80211com* ic = clone_instance("wlsim5");
    CHECK(ic != nullptr);
    const uint32_t caps = ic->ic_caps;
    auto saved_alloc = ic->ic_crypto.cs_key_alloc;
    ic->ic_caps |= IEEE80211_C_AES_CCM;
    ic->ic_crypto.cs_key_alloc = [](ieee80211com*, const ieee80211_key*, uint16_t*, uint16_t*) { return 0; };
    ieee80211_key k;
    ieee80211_crypto_resetkey(ic, &k, IEEE80211_KEYIX_NONE);
    const uint32_t fallbacks = ic->ic_stats.crypto_sw_fallback, failures = ic->ic_stats.crypto_key_fail;
    CHECK(!ieee80211_crypto_newkey(ic, WLAN_CIPHER_AES_CCM, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, &k));
    CHECK_EQ(ic->ic_stats.crypto_sw_fallback, fallbacks + 1);
    CHECK_EQ(ic->ic_stats.crypto_key_fail, failures + 1);
    CHECK(k.wk_flags & IEEE80211_KEY_SWCRYPT);
    ic->ic_crypto.cs_key_alloc = saved_alloc;
    CHECK(ieee80211_crypto_newkey(ic, WLAN_CIPHER_AES_CCM, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, &k));
    CHECK(ieee80211_crypto_delkey(ic, &k));
    ic->ic_caps = caps;
    // A cipher without a module asks for it by name and fails.
    const uint32_t missing = ic->ic_stats.crypto_no_cipher;
    CHECK(!ieee80211_crypto_newkey(ic, WLAN_CIPHER_AES_OCB, IEEE80211_KEY_XMIT, &k));
    CHECK_EQ(ic->ic_stats.crypto_no_cipher, missing + 1);
}

// When the low 16 bits of TKIP's counter wrap, the sender mixes a new phase 1: the receiver, which mixes
// its own from the counter it sees, decrypts the frames on both sides of the wrap.
KERNEL_TEST(wlan_tkip_counter_wrap)
{
    ieee80211com* ic = clone_instance("wlsim5");
    CHECK(ic != nullptr);
    static constexpr uint8_t tk[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                       0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
    ieee80211_key tx, rx;
    for (ieee80211_key* k : {&tx, &rx}) {
        ieee80211_crypto_resetkey(ic, k, 0);
        CHECK(ieee80211_crypto_newkey(ic, WLAN_CIPHER_TKIP, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, k));
        k->wk_keylen = sizeof(tk);
        memcpy(k->wk_key, tk, sizeof(tk));
        CHECK(ieee80211_crypto_setkey(ic, k, ic->ic_myaddr));
    }
    tx.wk_keytsc = 0xfffe;
    for (int n = 0; n < 3; n++) {
        mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
        m->data += 16;
        ieee80211_frame* wh = m->data_as<ieee80211_frame>();
        *wh = {};
        wh->i_fc[0] = IEEE80211_FC0_TYPE_DATA;
        memcpy(wh->i_addr1, PEER, WLAN_ADDR_LEN);
        memcpy(wh->i_addr2, ic->ic_myaddr, WLAN_ADDR_LEN);
        memset(m->data + sizeof(ieee80211_frame) + 8, 0x5a, 40);
        m->len = m->pkthdr.len = int(sizeof(ieee80211_frame) + 8 + 40);
        const uint64_t tsc = tx.wk_keytsc;
        CHECK(tx.wk_cipher->ic_encap(&tx, m, 0));
        CHECK_EQ(tx.wk_keytsc, tsc + 1);
        CHECK(rx.wk_cipher->ic_decap(&rx, m, int(sizeof(ieee80211_frame))));
        CHECK_EQ(m->pkthdr.len, int(sizeof(ieee80211_frame) + 40));
        rx.wk_keyrsc = tsc; // as a good MIC would have moved it
        m_freem(m);
    }
    CHECK_EQ(tx.wk_keytsc, 0x10001u);
    CHECK(ieee80211_crypto_delkey(ic, &tx));
    CHECK(ieee80211_crypto_delkey(ic, &rx));
}

namespace {

// A protected data frame to everyone, as a chip leaves it: the TKIP header of key 0 with the counter `tsc`.
void tkip_broadcast(uint8_t (&frame)[sizeof(ieee80211_frame) + TKIP_HEADER + 16], const uint8_t* from,
                    uint64_t tsc)
{
    memset(frame, 0, sizeof frame);
    auto* wh = reinterpret_cast<ieee80211_frame*>(frame);
    wh->i_fc[0] = IEEE80211_FC0_TYPE_DATA;
    wh->i_fc[1] = IEEE80211_FC1_WEP;
    memset(wh->i_addr1, 0xff, WLAN_ADDR_LEN);
    memcpy(wh->i_addr2, from, WLAN_ADDR_LEN);
    uint8_t* ivp = frame + sizeof(ieee80211_frame);
    ivp[0] = uint8_t(tsc >> 8);
    ivp[1] = uint8_t((ivp[0] | 0x20) & 0x7f);
    ivp[2] = uint8_t(tsc);
    ivp[3] = IEEE80211_WEP_EXTIV;
    for (unsigned i = 0; i < 4; i++)
        ivp[4 + i] = uint8_t(tsc >> (16 + 8 * i));
}

} // namespace

// A MIC failure the chip reports counts toward countermeasures only past the replay check, as the software
// check's does: a replayed counter counts as a replay.
KERNEL_TEST(wlan_hardware_mic_failure_of_a_replay_is_a_replay)
{
    ieee80211com* ic = clone_instance("wlsim5");
    CHECK(ic != nullptr);
    ieee80211_key* k = &ic_nw_keys(ic)[0];
    ieee80211_crypto_resetkey(ic, k, 0);
    CHECK(ieee80211_crypto_newkey(ic, WLAN_CIPHER_TKIP,
                                  IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV | IEEE80211_KEY_GROUP, k));
    k->wk_keylen = 16;
    memset(k->wk_key, 0x42, 16);
    CHECK(ieee80211_crypto_setkey(ic, k, ic->ic_myaddr));
    k->wk_keyrsc = 0x10005;
    struct {
        uint64_t tsc;
        uint32_t mic, replay;
    } const cases[] = {{0x10005, 0, 1}, {0x00fff, 0, 1}, {0x10006, 1, 0}, {0x20000, 1, 0}};
    uint8_t frame[sizeof(ieee80211_frame) + TKIP_HEADER + 16];
    auto notify = [&] {
        spl_guard net(IPL_NET);
        ieee80211_notify_hw_michael_failure(ic, frame, sizeof frame);
    };
    for (const auto& c : cases) {
        const uint32_t mic = ic->ic_stats.rx_tkip_mic, replay = ic->ic_stats.rx_tkip_replay;
        tkip_broadcast(frame, PEER, c.tsc);
        notify();
        CHECK_EQ(ic->ic_stats.rx_tkip_mic - mic, c.mic);
        CHECK_EQ(ic->ic_stats.rx_tkip_replay - replay, c.replay);
    }
    // A frame without the extended IV, or in the clear, cannot be checked and counts for nothing.
    const uint32_t mic = ic->ic_stats.rx_tkip_mic;
    tkip_broadcast(frame, PEER, 0x30000);
    frame[sizeof(ieee80211_frame) + 3] = 0;
    notify();
    tkip_broadcast(frame, PEER, 0x30000);
    frame[1] = 0;
    notify();
    CHECK_EQ(ic->ic_stats.rx_tkip_mic, mic);
    CHECK(ieee80211_crypto_delkey(ic, k));
}

namespace {

// An Ethernet frame with room in front, of `length` bytes, of the given type; IPv4 ones carry `tos`.
mbuf* ether_frame(const uint8_t* from, uint16_t type, int length, uint8_t tos)
{
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    if (length > MHLEN - 64 && !m_clget(m, MB_WAIT))
        return nullptr;
    m->data += 64;
    uint8_t* p = m->data_as<uint8_t>();
    memset(p, 0, size_t(length));
    memcpy(p, PEER, WLAN_ADDR_LEN);
    memcpy(p + WLAN_ADDR_LEN, from, WLAN_ADDR_LEN);
    p[12] = uint8_t(type >> 8);
    p[13] = uint8_t(type);
    p[14] = 0x45;
    p[15] = tos;
    m->len = m->pkthdr.len = length;
    return m;
}

} // namespace

// A QoS station's frames take their access category from the IPv4 type of service, a QoS header and the
// traffic identifier of that category; a station steps down from categories that need admission. EAPOL
// frames use the plain header, and go out in the clear before keys exist.
KERNEL_TEST(wlan_qos_classify_and_encap)
{
    ieee80211com* ic = clone_instance("wlsim6");
    CHECK(ic != nullptr);
    const int opmode = ic->ic_opmode;
    ic->ic_opmode = IEEE80211_M_AHDEMO;
    ieee80211_node* ni = ieee80211_tmp_node(ic, PEER);
    CHECK(ni != nullptr);
    ni->ni_flags |= IEEE80211_NODE_QOS;

    mbuf* m = ether_frame(ic->ic_myaddr, ETHERTYPE_IP, 1500, 0xb8);
    CHECK_EQ(ieee80211_classify(ic, m, ni), 0);
    CHECK_EQ((m->flags & MF_AC_MASK) >> MF_AC_SHIFT, WME_AC_VO);
    m = ieee80211_encap(ic, m, ni);
    CHECK(m != nullptr);
    const uint8_t* fc = m->data_as<uint8_t>();
    CHECK_EQ(fc[0], IEEE80211_FC0_QOSDATA);
    CHECK_EQ(fc[sizeof(ieee80211_frame)] & IEEE80211_QOS_TID, 6);
    CHECK_EQ(m->pkthdr.len, 1500 - 14 + 8 + int(sizeof(ieee80211_qosframe)));
    m_freem(m);

    // A station whose access point asks admission for voice and video sends them as best effort.
    ic->ic_opmode = IEEE80211_M_STA;
    ic->ic_wme.wme_wmeBssChanParams.cap_wmeParams[WME_AC_VO].wmep_acm = 1;
    ic->ic_wme.wme_wmeBssChanParams.cap_wmeParams[WME_AC_VI].wmep_acm = 1;
    m = ether_frame(ic->ic_myaddr, ETHERTYPE_IP, 200, 0xb8);
    CHECK_EQ(ieee80211_classify(ic, m, ni), 0);
    CHECK_EQ((m->flags & MF_AC_MASK) >> MF_AC_SHIFT, WME_AC_BE);
    m_freem(m);
    ic->ic_wme.wme_wmeBssChanParams.cap_wmeParams[WME_AC_VO].wmep_acm = 0;
    ic->ic_wme.wme_wmeBssChanParams.cap_wmeParams[WME_AC_VI].wmep_acm = 0;

    // EAPOL: a plain header and, with privacy on but no key yet, in the clear.
    ic->ic_opmode = IEEE80211_M_AHDEMO;
    ic->ic_flags |= IEEE80211_F_PRIVACY | IEEE80211_F_WPA2;
    m = ether_frame(ic->ic_myaddr, ETHERTYPE_PAE, 100, 0);
    CHECK_EQ(ieee80211_classify(ic, m, ni), 0);
    m = ieee80211_encap(ic, m, ni);
    CHECK(m != nullptr);
    fc = m->data_as<uint8_t>();
    CHECK_EQ(fc[0], IEEE80211_FC0_TYPE_DATA);
    CHECK(!(fc[1] & IEEE80211_FC1_WEP));
    CHECK_EQ(m->pkthdr.len, 100 - 14 + 8 + int(sizeof(ieee80211_frame)));
    m_freem(m);
    ic->ic_flags &= ~(IEEE80211_F_PRIVACY | IEEE80211_F_WPA2);
    ieee80211_free_node(ni);
    ic->ic_opmode = opmode;
}

// The drivers' shared step from the send queue classifies each frame for its node: a station's frames to a
// QoS access point carry the TID of their category. A node whose VLAN the frame lacks refuses it: dropped
// with one output error whichever way the caller counts its other drops, and the node's reference given back.
KERNEL_TEST(wlan_encap_data_classifies)
{
    ieee80211com* ic = clone_instance("wlsim6");
    CHECK(ic != nullptr);
    ifnet* ifp = ic->ic_ifp;
    const int opmode = ic->ic_opmode;
    ic->ic_opmode = IEEE80211_M_STA;
    ieee80211_node* bss = ic->ic_bss;
    const uint16_t flags = bss->ni_flags;
    bss->ni_flags |= IEEE80211_NODE_QOS;

    ieee80211_node* ni = nullptr;
    mbuf* m = ieee80211_encap_data(ic, ether_frame(ic->ic_myaddr, ETHERTYPE_IP, 200, 0xa0), &ni,
                                   ieee80211_drops::counted);
    CHECK(m != nullptr);
    CHECK(ni == bss);
    const uint8_t* fc = m->data_as<uint8_t>();
    CHECK_EQ(fc[0], IEEE80211_FC0_QOSDATA);
    CHECK_EQ(fc[sizeof(ieee80211_frame)] & IEEE80211_QOS_TID, 5);
    m_freem(m);
    ieee80211_free_node(ni);

    const uint32_t refs = bss->ni_refcnt;
    bss->ni_vlan = 7;
    for (const ieee80211_drops drops : {ieee80211_drops::counted, ieee80211_drops::refused_counted}) {
        const uint64_t errors = if_stat_sum(ifp, if_oerrors);
        ni = nullptr;
        CHECK(ieee80211_encap_data(ic, ether_frame(ic->ic_myaddr, ETHERTYPE_IP, 200, 0), &ni, drops) ==
              nullptr);
        CHECK(ni == nullptr);
        CHECK_EQ(if_stat_sum(ifp, if_oerrors), errors + 1);
        CHECK_EQ(bss->ni_refcnt, refs);
    }
    bss->ni_vlan = 0;
    bss->ni_flags = flags;
    ic->ic_opmode = opmode;
}

// WME parameters: a request sets our own copy and the hardware's, or with the BSS bit the announced copy
// and the beacon's. In aggressive mode ACM leaves the beacon's and the hardware's copies alone; the timing
// parameters follow anyway, and so does the acknowledgement policy, which reads back as a "needs
// acknowledgement" flag of our own copy.
KERNEL_TEST(wlan_wme_requests)
{
    ieee80211com* ic = clone_instance("wlsim6");
    CHECK(ic != nullptr);
    enum : unsigned { OWN = 1, ANNOUNCED = 2, HW = 4, BEACON = 8 };
    struct row {
        uint16_t type;
        uint8_t wmeParams::*field;
        bool bss, aggressive;
        unsigned changed;
        int16_t read_back;
    };
    static constexpr row rows[] = {
        {WLAN_REQ_WME_CWMIN, &wmeParams::wmep_logcwmin, false, false, OWN | HW, 5},
        {WLAN_REQ_WME_CWMIN, &wmeParams::wmep_logcwmin, true, false, ANNOUNCED | BEACON, 5},
        {WLAN_REQ_WME_AIFS, &wmeParams::wmep_aifsn, true, true, ANNOUNCED | BEACON, 5},
        {WLAN_REQ_WME_TXOPLIMIT, &wmeParams::wmep_txopLimit, false, true, OWN | HW, 5},
        {WLAN_REQ_WME_ACM, &wmeParams::wmep_acm, false, true, OWN, 0},
        {WLAN_REQ_WME_ACM, &wmeParams::wmep_acm, true, false, ANNOUNCED | BEACON, 5},
        {WLAN_REQ_WME_ACKPOLICY, &wmeParams::wmep_noackPolicy, true, true, ANNOUNCED | BEACON, 1},
        {WLAN_REQ_WME_ACKPOLICY, &wmeParams::wmep_noackPolicy, false, true, OWN | HW, 0},
    };
    ieee80211_wme_state* wme = &ic->ic_wme;
    wmeParams* copies[] = {
        &wme->wme_wmeChanParams.cap_wmeParams[WME_AC_VI], &wme->wme_wmeBssChanParams.cap_wmeParams[WME_AC_VI],
        &wme->wme_chanParams.cap_wmeParams[WME_AC_VI], &wme->wme_bssChanParams.cap_wmeParams[WME_AC_VI]};
    const uint32_t flags = wme->wme_flags;
    for (const row& r : rows) {
        for (wmeParams* p : copies)
            *p = {};
        wme->wme_flags = r.aggressive ? flags | WME_F_AGGRMODE : flags & ~WME_F_AGGRMODE;
        wlan_request req = {};
        strlcpy(req.i_name, ic->ic_ifp->if_xname, sizeof(req.i_name));
        req.i_type = r.type;
        req.i_len = uint16_t(WME_AC_VI | (r.bss ? WLAN_WMEPARAM_BSS : 0));
        // The policy request takes "needs acknowledgement": 0 asks for no acknowledgement.
        const bool policy = r.type == WLAN_REQ_WME_ACKPOLICY;
        req.i_val = policy ? 0 : 5;
        CHECK_EQ(ieee80211_ioctl(ic, WLANIOC_SET, &req), 0);
        for (unsigned copy = 0; copy < countof(copies); ++copy) {
            CHECK_EQ(unsigned(copies[copy]->*r.field), r.changed & (1u << copy) ? (policy ? 1u : 5u) : 0u);
        }
        req.i_val = -1;
        CHECK_EQ(ieee80211_ioctl(ic, WLANIOC_GET, &req), 0);
        CHECK_EQ(req.i_val, r.read_back);
    }
    wme->wme_flags = flags;
}
