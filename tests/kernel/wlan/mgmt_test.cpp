// Management frames through a clone's input: an access point's open and shared-key authentication and
// association as it answers them, the checks on beacons, and frames cut short or with lying elements; and the
// registries of access-control policies and authenticators.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/msgbuf.h"
#include "kern/socket/mbuf.h"
#include "kernel_test.h"
#include "lib/cstring.h"
#include "net80211/wlan.h"
#include <utility>

namespace {

constexpr uint8_t STA[WLAN_ADDR_LEN] = {0x02, 0x77, 0x00, 0x00, 0x00, 0x01};

struct sent_frame {
    int subtype, arg;
    uint8_t to[WLAN_ADDR_LEN];
};
sent_frame sent[16];
int sent_count;

// Records what the stack answers instead of putting it on the air.
int record_mgmt(ieee80211com*, ieee80211_node* ni, int subtype, int arg)
{
    if (sent_count < int(countof(sent))) {
        sent[sent_count] = {subtype, arg, {}};
        memcpy(sent[sent_count++].to, ni->ni_macaddr, WLAN_ADDR_LEN);
    }
    return 0;
}

ieee80211com* clone_instance(const char* name)
{
    ifnet* ifp = ifunit(name);
    if (ifp == nullptr && if_clone_create(name) == 0)
        ifp = ifunit(name);
    return ifp ? ieee80211_find_instance(ifp) : nullptr;
}

// A management frame of the subtype from `from` to `to` with BSSID `bssid`, then the body.
struct frame_builder {
    static constexpr size_t ROOM = 600;
    uint8_t* bytes;
    size_t len;
    frame_builder(int subtype, const uint8_t* to, const uint8_t* from, const uint8_t* bssid)
        : bytes(static_cast<uint8_t*>(kmem_zalloc(ROOM, KM_SLEEP)))
    {
        bytes[0] = uint8_t(IEEE80211_FC0_TYPE_MGT | subtype);
        memcpy(bytes + 4, to, WLAN_ADDR_LEN);
        memcpy(bytes + 10, from, WLAN_ADDR_LEN);
        memcpy(bytes + 16, bssid, WLAN_ADDR_LEN);
        len = sizeof(ieee80211_frame);
    }
    frame_builder(frame_builder&& other) : bytes(std::exchange(other.bytes, nullptr)), len(other.len) {}
    frame_builder(const frame_builder&) = delete;
    ~frame_builder()
    {
        if (bytes)
            kmem_free(bytes, ROOM);
    }
    frame_builder& u16(unsigned v)
    {
        ieee80211_put_le16(bytes + len, uint16_t(v));
        len += 2;
        return *this;
    }
    frame_builder& raw(const void* p, size_t n)
    {
        memcpy(bytes + len, p, n);
        len += n;
        return *this;
    }
    frame_builder& ie(uint8_t id, const void* p, size_t n)
    {
        bytes[len++] = id;
        bytes[len++] = uint8_t(n);
        return raw(p, n);
    }
};

// Feeds a frame to the instance as the radio would, with `flags` on the packet.
void input(ieee80211com* ic, const uint8_t* bytes, size_t len, uint32_t flags = 0)
{
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    if (len > size_t(MHLEN) && !m_clget(m, MB_WAIT)) {
        m_freem(m);
        return;
    }
    memcpy(m->data, bytes, len);
    m->len = m->pkthdr.len = int(len);
    spl_guard net(IPL_NET);
    ieee80211_node* ni = len >= sizeof(ieee80211_frame_min) ? ieee80211_find_rxnode(ic, m->data)
                                                            : ieee80211_ref_node(ic->ic_bss);
    if (flags) {
        // Straight to the handler, as input passes a frame it decrypted.
        m->flags |= flags;
        ic->ic_recv_mgmt(ic, m, ni, m->data_as<uint8_t>()[0] & IEEE80211_FC0_SUBTYPE_MASK, 60, 0);
        m_freem(m);
    } else {
        (void)ieee80211_input(ic, m, ni, 60, 0);
    }
    ieee80211_free_node(ni);
}

void input(ieee80211com* ic, const frame_builder& f, uint32_t flags = 0) { input(ic, f.bytes, f.len, flags); }

constexpr uint8_t RATES[] = {0x82, 0x84, 0x8b, 0x96};

// What the kernel printed since the message buffer's write index stood at `from` (its last 255 bytes).
const char* printed_since(int32_t from)
{
    static char text[256];
    const int32_t size = msgbufp->text_size, to = msgbufp->write_index;
    int32_t n = to - from < 0 ? to - from + size : to - from;
    n = min(n, int32_t(sizeof(text) - 1));
    for (int32_t i = 0; i < n; i++)
        text[i] = msgbufp->text[(to - n + i + size) % size];
    text[n] = '\0';
    return text;
}

struct access_point {
    ieee80211com* ic;
    int (*saved_send)(ieee80211com*, ieee80211_node*, int, int);
    explicit access_point(const char* name) : ic(clone_instance(name))
    {
        spl_guard net(IPL_NET);
        saved_send = ic->ic_send_mgmt;
        ic->ic_send_mgmt = record_mgmt;
        ic->ic_opmode = IEEE80211_M_HOSTAP;
        ic->ic_des_esslen = 2;
        memcpy(ic->ic_des_essid, "zv", 2);
        ieee80211_create_ibss(ic, &ic->ic_channels[11]);
        sent_count = 0;
    }
    ~access_point()
    {
        spl_guard net(IPL_NET);
        ieee80211_new_state(ic, IEEE80211_S_INIT, -1);
        ic->ic_send_mgmt = saved_send;
        ic->ic_opmode = IEEE80211_M_STA;
        ic->ic_flags &= ~IEEE80211_F_PRIVACY;
        ic->ic_bss->ni_authmode = WLAN_AUTH_OPEN;
    }
    const uint8_t* bssid() const { return ic->ic_bss->ni_bssid; }
    frame_builder auth(unsigned algo, unsigned seq) const
    {
        frame_builder f(IEEE80211_FC0_SUBTYPE_AUTH, ic->ic_myaddr, STA, bssid());
        f.u16(algo).u16(seq).u16(0);
        return f;
    }
};

} // namespace

KERNEL_TEST(access_point_authenticates_and_associates)
{
    access_point ap("wlsim8");
    ieee80211com* ic = ap.ic;
    CHECK_EQ(ic->ic_state, IEEE80211_S_RUN);

    // Association before authentication is refused with reason 9.
    frame_builder assoc(IEEE80211_FC0_SUBTYPE_ASSOC_REQ, ic->ic_myaddr, STA, ap.bssid());
    assoc.u16(IEEE80211_CAPINFO_ESS)
        .u16(10)
        .ie(IEEE80211_ELEMID_SSID, "", 0)
        .ie(IEEE80211_ELEMID_RATES, RATES, sizeof(RATES));
    const uint32_t not_auth = ic->ic_stats.rx_assoc_not_auth;
    input(ic, assoc);
    CHECK_EQ(ic->ic_stats.rx_assoc_not_auth, not_auth + 1);
    CHECK_EQ(sent_count, 1);
    CHECK_EQ(sent[0].subtype, IEEE80211_FC0_SUBTYPE_DEAUTH);
    CHECK_EQ(sent[0].arg, 9);

    // Open authentication, then an association with an empty SSID gets the first id.
    sent_count = 0;
    input(ic, ap.auth(IEEE80211_AUTH_ALG_OPEN, 1));
    CHECK_EQ(sent_count, 1);
    CHECK_EQ(sent[0].arg, 2);
    ieee80211_node* ni = ieee80211_find_node(&ic->ic_sta, STA);
    CHECK(ni != nullptr);
    CHECK(ieee80211_node_is_authorized(ni));
    input(ic, assoc);
    CHECK_EQ(sent[1].subtype, IEEE80211_FC0_SUBTYPE_ASSOC_RESP);
    CHECK_EQ(sent[1].arg, 0);
    CHECK_EQ(ni->ni_associd, 0xc001);
    CHECK_EQ(ni->ni_intval, 10);

    // A wrong SSID, or one without the ESS bit, is not taken.
    frame_builder other(IEEE80211_FC0_SUBTYPE_REASSOC_REQ, ic->ic_myaddr, STA, ap.bssid());
    other.u16(IEEE80211_CAPINFO_ESS)
        .u16(10)
        .raw(ap.bssid(), WLAN_ADDR_LEN)
        .ie(IEEE80211_ELEMID_SSID, "xx", 2);
    other.ie(IEEE80211_ELEMID_RATES, RATES, sizeof(RATES));
    const uint32_t mismatch = ic->ic_stats.rx_ssid_mismatch;
    input(ic, other);
    CHECK_EQ(ic->ic_stats.rx_ssid_mismatch, mismatch + 1);
    ieee80211_free_node(ni);

    // Deauthentication lets the station go.
    frame_builder deauth(IEEE80211_FC0_SUBTYPE_DEAUTH, ic->ic_myaddr, STA, ap.bssid());
    deauth.u16(3);
    input(ic, deauth);
    ni = ieee80211_find_node(&ic->ic_sta, STA);
    CHECK(ni == nullptr || ni->ni_associd == 0);
    if (ni)
        ieee80211_free_node(ni);
}

KERNEL_TEST(shared_key_answer_must_come_encrypted)
{
    access_point ap("wlsim9");
    ieee80211com* ic = ap.ic;
    ic->ic_flags |= IEEE80211_F_PRIVACY;
    ic->ic_bss->ni_authmode = WLAN_AUTH_SHARED;

    input(ic, ap.auth(IEEE80211_AUTH_ALG_SHARED, 1));
    CHECK_EQ(sent_count, 1);
    CHECK_EQ(sent[0].arg, 2);
    ieee80211_node* ni = ieee80211_find_node(&ic->ic_sta, STA);
    CHECK(ni != nullptr);
    CHECK(ni->ni_challenge != nullptr);
    uint8_t challenge[IEEE80211_CHALLENGE_LEN];
    memcpy(challenge, ni->ni_challenge, sizeof(challenge));

    struct answer {
        bool encrypted;
        int wrong_byte; // -1: none
        int status;
    };
    const answer answers[] = {
        {false, -1, 15}, // the challenge echoed in the clear proves nothing
        {true, 17, 15},  // one wrong byte
        {true, -1, 0},
    };
    for (const answer& a : answers) {
        uint8_t text[IEEE80211_CHALLENGE_LEN];
        memcpy(text, challenge, sizeof(text));
        if (a.wrong_byte >= 0)
            text[a.wrong_byte] ^= 1;
        frame_builder f = ap.auth(IEEE80211_AUTH_ALG_SHARED, 3);
        f.ie(IEEE80211_ELEMID_CHALLENGE, text, sizeof(text));
        sent_count = 0;
        input(ic, f, a.encrypted ? MF_DECRYPTED_80211 : 0);
        CHECK_EQ(sent_count, 1);
        CHECK_EQ(sent[0].arg, int(4 | unsigned(a.status) << 16));
        CHECK_EQ(ieee80211_node_is_authorized(ni), a.status == 0);
    }
    ieee80211_free_node(ni);

    // A shared-key request to an access point without privacy gets status 13.
    ic->ic_flags &= ~IEEE80211_F_PRIVACY;
    sent_count = 0;
    input(ic, ap.auth(IEEE80211_AUTH_ALG_SHARED, 1));
    CHECK_EQ(sent_count, 1);
    CHECK_EQ(sent[0].arg, int(2 | 13u << 16));
}

KERNEL_TEST(beacons_are_checked_before_they_count)
{
    ieee80211com* ic = clone_instance("wlsim10");
    CHECK(ic != nullptr);
    spl_guard net(IPL_NET);
    ic->ic_opmode = IEEE80211_M_STA;
    ic->ic_flags |= IEEE80211_F_SCAN;
    const uint8_t chan = uint8_t(ieee80211_chan2ieee(ic, ic->ic_curchan));
    const uint8_t ap_addr[WLAN_ADDR_LEN] = {0x02, 0x66, 0, 0, 0, 1};
    struct beacon_case {
        unsigned bintval;
        uint8_t ssid_len, ds_chan, tim_len;
        uint32_t wlan_stats::*counter;
    };
    constexpr uint8_t HERE = 0, ELSEWHERE = 1;
    const beacon_case cases[] = {
        {100, 4, HERE, 4, &wlan_stats::rx_beacon},
        {25, 4, HERE, 4, &wlan_stats::rx_beacon},
        {1000, 4, HERE, 4, &wlan_stats::rx_beacon},
        {24, 4, HERE, 4, &wlan_stats::rx_bad_bintval},
        {1001, 4, HERE, 4, &wlan_stats::rx_bad_bintval},
        {100, 33, HERE, 4, &wlan_stats::rx_elem_too_big},
        {100, 4, ELSEWHERE, 4, &wlan_stats::rx_chan_mismatch},
        {100, 4, HERE, 0, &wlan_stats::rx_beacon}, // a TIM too short to read is passed over
        {100, 4, HERE, 1, &wlan_stats::rx_beacon},
    };
    uint8_t filler[40];
    memset(filler, 'b', sizeof(filler));
    for (const beacon_case& c : cases) {
        frame_builder f(IEEE80211_FC0_SUBTYPE_BEACON, etherbroadcastaddr, ap_addr, ap_addr);
        f.raw(filler, 8).u16(c.bintval).u16(IEEE80211_CAPINFO_ESS);
        f.ie(IEEE80211_ELEMID_SSID, filler, c.ssid_len).ie(IEEE80211_ELEMID_RATES, RATES, sizeof(RATES));
        const uint8_t ds = c.ds_chan == HERE ? chan : uint8_t(chan == 1 ? 2 : 1);
        f.ie(IEEE80211_ELEMID_DSPARMS, &ds, 1);
        const uint8_t tim[4] = {0, 1, 0, 0};
        f.ie(IEEE80211_ELEMID_TIM, tim, c.tim_len);
        for (uint8_t vendor_len = 1; vendor_len <= 4; vendor_len++)
            f.ie(IEEE80211_ELEMID_VENDOR, "\x00\x50\xf2\x02", vendor_len);
        const uint32_t before = ic->ic_stats.*c.counter;
        input(ic, f);
        CHECK_EQ(ic->ic_stats.*c.counter, before + 1);
    }
    ic->ic_flags &= ~IEEE80211_F_SCAN;
}

KERNEL_TEST(management_frames_cut_short_or_lying_only_count)
{
    access_point ap("wlsim11");
    ieee80211com* ic = ap.ic;
    // A scanning station takes the beacons and responses the access point passes over.
    ieee80211com* sta = clone_instance("wlsim12");
    CHECK(sta != nullptr);
    sta->ic_opmode = IEEE80211_M_STA;
    sta->ic_flags |= IEEE80211_F_SCAN;
    const uint32_t too_small = ic->ic_stats.rx_elem_too_small + sta->ic_stats.rx_elem_too_small;
    // A body with every element the handler reads, then cut at every length.
    uint8_t big[255];
    for (size_t i = 0; i < sizeof(big); i++)
        big[i] = uint8_t(i * 7);
    const uint8_t* to = ic->ic_myaddr;
    int fed = 0;
    for (int subtype = 0; subtype < 16; subtype++) {
        frame_builder f(subtype << IEEE80211_FC0_SUBTYPE_SHIFT, to, STA, ap.bssid());
        f.raw(big, 10); // the fixed fields of every subtype
        f.ie(IEEE80211_ELEMID_SSID, "zv", 2).ie(IEEE80211_ELEMID_RATES, RATES, sizeof(RATES));
        f.ie(IEEE80211_ELEMID_DSPARMS, "\x0b", 1).ie(IEEE80211_ELEMID_TIM, big, 1);
        f.ie(IEEE80211_ELEMID_ERP, big, 1).ie(IEEE80211_ELEMID_RSN, "\x01\x00\xff\xff", 4);
        f.ie(IEEE80211_ELEMID_VENDOR, "\x00\x50\xf2\x01\x01\x00", 6);
        f.ie(IEEE80211_ELEMID_VENDOR, "\x00\x50\xf2\x02\x01", 5);
        f.ie(IEEE80211_ELEMID_CHALLENGE, big, 128);
        for (size_t cut = 0; cut <= f.len && cut <= 80; cut++, fed++) {
            input(ic, f.bytes, cut);
            input(sta, f.bytes, cut);
        }
        // Each element, at every length, with the stated length past the end.
        for (uint8_t id : {0, 1, 3, 5, 16, 42, 48, 50, 221}) {
            for (unsigned len = 0; len <= 255; len += 15) {
                frame_builder g(subtype << IEEE80211_FC0_SUBTYPE_SHIFT, to, STA, ap.bssid());
                g.raw(big, 10).ie(id, big, len);
                input(ic, g);
                input(sta, g);
                g.bytes[sizeof(ieee80211_frame) + 11] = uint8_t(len + 1); // one byte past the end
                input(ic, g);
                input(sta, g);
                fed += 2;
            }
        }
    }
    CHECK(fed > 3000);
    CHECK(ic->ic_stats.rx_elem_too_small + sta->ic_stats.rx_elem_too_small > too_small);
    CHECK_EQ(ic->ic_state, IEEE80211_S_RUN);
    sta->ic_flags &= ~IEEE80211_F_SCAN;
}

KERNEL_TEST(mac_policy_turns_stations_away)
{
    access_point ap("wlsim13");
    ieee80211com* ic = ap.ic;
    const ieee80211_aclator_ops* acl = ieee80211_aclator_get("mac");
    CHECK(acl != nullptr);
    CHECK(ieee80211_aclator_get("other") == nullptr);
    CHECK(acl->iac_attach(ic));
    ic->ic_acl = acl;
    CHECK_EQ(acl->iac_add(ic, STA), 0);
    CHECK_EQ(acl->iac_add(ic, STA), EEXIST);
    CHECK_EQ(acl->iac_setpolicy(ic, 3), EINVAL);

    // Denied by the list, allowed when the list allows it, and let through once the policy is open.
    struct policy_case {
        int policy;
        bool listed, allowed;
    };
    const policy_case cases[] = {
        {WLAN_MACCMD_POLICY_DENY, true, false},   {WLAN_MACCMD_POLICY_ALLOW, true, true},
        {WLAN_MACCMD_POLICY_ALLOW, false, false}, {WLAN_MACCMD_POLICY_DENY, false, true},
        {WLAN_MACCMD_POLICY_OPEN, true, true},
    };
    for (const policy_case& c : cases) {
        CHECK_EQ(acl->iac_setpolicy(ic, c.policy), 0);
        CHECK_EQ(acl->iac_getpolicy(ic), c.policy);
        if (!c.listed)
            CHECK_EQ(acl->iac_remove(ic, STA), 0);
        const uint32_t refused = ic->ic_stats.rx_acl;
        sent_count = 0;
        input(ic, ap.auth(IEEE80211_AUTH_ALG_OPEN, 1));
        CHECK_EQ(sent_count, 1);
        CHECK_EQ(sent[0].arg, c.allowed ? 2 : int(2 | 1u << 16));
        CHECK_EQ(ic->ic_stats.rx_acl, refused + (c.allowed ? 0 : 1));
        if (!c.listed)
            CHECK_EQ(acl->iac_add(ic, STA), 0);
    }
    CHECK_EQ(acl->iac_flush(ic), 0);
    CHECK_EQ(acl->iac_remove(ic, STA), ENOENT);
    ic->ic_acl = nullptr;
    acl->iac_detach(ic);

    // Without a registered policy there is none to find, and its module is asked for by name.
    int32_t from = msgbufp->write_index;
    ieee80211_aclator_unregister(acl);
    CHECK(ieee80211_aclator_get("mac") == nullptr);
    CHECK(strstr(printed_since(from), "wlan: mac acl policy unregistered\n"));
    CHECK(strstr(printed_since(from), "load the wlan_acl module by hand for now.\n"));
    from = msgbufp->write_index;
    ieee80211_aclator_register(acl);
    CHECK(ieee80211_aclator_get("mac") == acl);
    CHECK(strstr(printed_since(from), "wlan: mac acl policy registered\n"));
}

// Open, shared-key and automatic authentication are the internal authenticator's, 802.1X and WPA the
// external one's once the stack is set up (at the first attach). A mode whose entry is empty asks for its
// module by name and has none; a mode past the registry is none, and says nothing.
KERNEL_TEST(authenticators_by_mode)
{
    ieee80211_init();
    for (unsigned mode : {WLAN_AUTH_OPEN, WLAN_AUTH_SHARED, WLAN_AUTH_AUTO}) {
        const ieee80211_authenticator_ops* internal = ieee80211_authenticator_get(mode);
        CHECK(internal != nullptr);
        CHECK_EQ(strcmp(internal->ia_name, "wlan_internal"), 0);
    }
    const ieee80211_authenticator_ops* external = ieee80211_authenticator_get(WLAN_AUTH_WPA);
    CHECK(external != nullptr);
    CHECK_EQ(strcmp(external->ia_name, "external"), 0);
    CHECK(ieee80211_authenticator_get(WLAN_AUTH_8021X) == external);

    int32_t from = msgbufp->write_index;
    ieee80211_authenticator_register(IEEE80211_AUTH_MAX, external);
    CHECK(ieee80211_authenticator_get(IEEE80211_AUTH_MAX) == nullptr);
    CHECK(!strstr(printed_since(from), "by hand"));

    ieee80211_authenticator_unregister(WLAN_AUTH_8021X);
    CHECK(ieee80211_authenticator_get(WLAN_AUTH_8021X) == nullptr);
    CHECK(strstr(printed_since(from), "load the wlan_xauth module by hand for now.\n"));
    CHECK(ieee80211_authenticator_get(WLAN_AUTH_NONE) == nullptr);
    CHECK(strstr(printed_since(from), "load the wlan_internal module by hand for now.\n"));
    ieee80211_external_auth_setup();
    CHECK(ieee80211_authenticator_get(WLAN_AUTH_8021X) == external);
}

KERNEL_TEST(access_point_requiring_rsn_negotiates_ciphers)
{
    access_point ap("wlsim14");
    ieee80211com* ic = ap.ic;
    ic->ic_flags |= IEEE80211_F_WPA2;
    ieee80211_rsn_params& rsn = ic->ic_bss->ni_rsn;
    rsn.rsn_mcastcipher = WLAN_CIPHER_AES_CCM;
    rsn.rsn_ucastcipherset = 1 << WLAN_CIPHER_AES_CCM;
    rsn.rsn_keymgmtset = WPA_ASE_8021X_PSK;

    constexpr uint8_t CCMP[4] = {0x00, 0x0f, 0xac, 0x04}, UNKNOWN[4] = {0x00, 0x0f, 0xac, 0x07};
    constexpr uint8_t PSK[4] = {0x00, 0x0f, 0xac, 0x02};
    struct rsn_case {
        bool with_rsn;
        const uint8_t* ciphers[2];
        int deauth_reason; // 0: associated
    };
    const rsn_case cases[] = {
        {false, {}, 11},
        {true, {UNKNOWN, CCMP}, 0},
        {true, {UNKNOWN, nullptr}, 13},
    };
    for (const rsn_case& c : cases) {
        input(ic, ap.auth(IEEE80211_AUTH_ALG_OPEN, 1));
        frame_builder f(IEEE80211_FC0_SUBTYPE_ASSOC_REQ, ic->ic_myaddr, STA, ap.bssid());
        f.u16(IEEE80211_CAPINFO_ESS).u16(10).ie(IEEE80211_ELEMID_SSID, "zv", 2);
        f.ie(IEEE80211_ELEMID_RATES, RATES, sizeof(RATES));
        if (c.with_rsn) {
            uint8_t element[64];
            size_t n = 0;
            element[n++] = 1;
            element[n++] = 0;
            memcpy(element + n, CCMP, 4);
            n += 4;
            const unsigned count = c.ciphers[1] ? 2 : 1;
            element[n++] = uint8_t(count);
            element[n++] = 0;
            for (unsigned i = 0; i < count; i++, n += 4)
                memcpy(element + n, c.ciphers[i], 4);
            element[n++] = 1;
            element[n++] = 0;
            memcpy(element + n, PSK, 4);
            n += 4;
            element[n++] = 0;
            element[n++] = 0;
            f.ie(IEEE80211_ELEMID_RSN, element, n);
        }
        const uint32_t bad_ie = ic->ic_stats.rx_assoc_bad_wpa_ie;
        sent_count = 0;
        input(ic, f);
        CHECK_EQ(sent_count, 1);
        if (c.deauth_reason) {
            CHECK_EQ(sent[0].subtype, IEEE80211_FC0_SUBTYPE_DEAUTH);
            CHECK_EQ(sent[0].arg, c.deauth_reason);
            CHECK_EQ(ic->ic_stats.rx_assoc_bad_wpa_ie, bad_ie + 1);
            continue;
        }
        CHECK_EQ(sent[0].subtype, IEEE80211_FC0_SUBTYPE_ASSOC_RESP);
        CHECK_EQ(sent[0].arg, 0);
        ieee80211_node* ni = ieee80211_find_node(&ic->ic_sta, STA);
        CHECK(ni != nullptr);
        CHECK_EQ(ni->ni_rsn.rsn_ucastcipher, WLAN_CIPHER_AES_CCM);
        CHECK_EQ(ni->ni_rsn.rsn_keymgmt, WPA_ASE_8021X_PSK);
        CHECK(ni->ni_wpa_ie != nullptr && ni->ni_wpa_ie[0] == IEEE80211_ELEMID_RSN);
        ieee80211_node_leave(ic, ni);
        ieee80211_free_node(ni);
    }
    ic->ic_flags &= ~IEEE80211_F_WPA2;
}

namespace {

constexpr uint8_t OTHER_STA[WLAN_ADDR_LEN] = {0x02, 0x77, 0x00, 0x00, 0x00, 0x02};

// An EAPOL frame from STA through the access point to `to`.
frame_builder eapol_frame(const access_point& ap, const uint8_t* to)
{
    static constexpr uint8_t llc_eapol[] = {0xaa, 0xaa, 0x03, 0, 0, 0, 0x88, 0x8e, 1, 0, 0, 0};
    frame_builder f(0, ap.bssid(), STA, to);
    f.bytes[0] = IEEE80211_FC0_TYPE_DATA;
    f.bytes[1] = IEEE80211_FC1_DIR_TODS;
    f.raw(llc_eapol, sizeof(llc_eapol));
    return f;
}

// Opens authentication and associates `mac`; the node, or null.
ieee80211_node* join(const access_point& ap, const uint8_t* mac)
{
    ieee80211com* ic = ap.ic;
    frame_builder auth(IEEE80211_FC0_SUBTYPE_AUTH, ic->ic_myaddr, mac, ap.bssid());
    auth.u16(IEEE80211_AUTH_ALG_OPEN).u16(1).u16(0);
    input(ic, auth);
    frame_builder assoc(IEEE80211_FC0_SUBTYPE_ASSOC_REQ, ic->ic_myaddr, mac, ap.bssid());
    assoc.u16(IEEE80211_CAPINFO_ESS).u16(10).ie(IEEE80211_ELEMID_SSID, "zv", 2);
    assoc.ie(IEEE80211_ELEMID_RATES, RATES, sizeof(RATES));
    input(ic, assoc);
    ieee80211_node* ni = ieee80211_find_node(&ic->ic_sta, mac);
    if (ni && ni->ni_associd == 0) {
        ieee80211_free_node(ni);
        return nullptr;
    }
    return ni;
}

} // namespace

// Under 802.1X an associated station's port stays closed until its keys are set: its EAPOL frames reach the
// access point, but none is passed on to the other stations, to all of them or to one whose port is open.
KERNEL_TEST(access_point_relays_nothing_of_a_closed_port)
{
    access_point ap("wlsim15");
    ieee80211com* ic = ap.ic;
    ifnet* ifp = ic->ic_ifp;
    ic->ic_bss->ni_authmode = WLAN_AUTH_8021X;
    ieee80211_node* closed = join(ap, STA);
    ieee80211_node* opened = join(ap, OTHER_STA);
    CHECK(closed != nullptr && opened != nullptr);
    CHECK(!ieee80211_node_is_authorized(closed));
    ieee80211_node_authorize(opened);
    auto queued = [ifp]() {
        spl_guard net(IPL_NET);
        return ifp->if_snd.ifq_len;
    };
    for (const uint8_t* to : {etherbroadcastaddr, OTHER_STA}) {
        const int before = queued();
        input(ic, eapol_frame(ap, to));
        CHECK_EQ(queued(), before);
    }
    // Once the port is open, the same frames are passed on.
    ieee80211_node_authorize(closed);
    for (const uint8_t* to : {etherbroadcastaddr, OTHER_STA}) {
        const int before = queued();
        input(ic, eapol_frame(ap, to));
        CHECK_EQ(queued(), before + 1);
    }
    {
        spl_guard net(IPL_NET);
        ifq_purge(&ifp->if_snd);
    }
    ieee80211_node_leave(ic, closed);
    ieee80211_node_leave(ic, opened);
    ieee80211_free_node(closed);
    ieee80211_free_node(opened);
}

namespace {

int starts;
void count_start(ifnet*) { starts++; }

// Puts a counter in the driver's place while it lives.
struct counted_start {
    ifnet* ifp;
    void (*saved)(ifnet*);
    explicit counted_start(ifnet* ifp) : ifp(ifp), saved(std::exchange(ifp->if_start, count_start)) {}
    ~counted_start() { ifp->if_start = saved; }
};

} // namespace

// A frame the access point passes on from one station to another, or to all, is the driver's to send at
// once: the driver is started for it, as no frame of the access point's own may come to start it.
KERNEL_TEST(access_point_starts_the_driver_for_a_relayed_frame)
{
    access_point ap("wlsim19");
    ieee80211com* ic = ap.ic;
    ifnet* ifp = ic->ic_ifp;
    ieee80211_node* from = join(ap, STA);
    ieee80211_node* to = join(ap, OTHER_STA);
    CHECK(from != nullptr && to != nullptr);
    CHECK(ieee80211_node_is_authorized(from) && ieee80211_node_is_authorized(to));
    {
        counted_start counted(ifp);
        for (const uint8_t* dest : {static_cast<const uint8_t*>(OTHER_STA), etherbroadcastaddr}) {
            starts = 0;
            int before;
            {
                spl_guard net(IPL_NET);
                before = ifp->if_snd.ifq_len;
            }
            input(ic, eapol_frame(ap, dest));
            spl_guard net(IPL_NET);
            CHECK_EQ(ifp->if_snd.ifq_len, before + 1);
            CHECK_EQ(starts, 1);
        }
    }
    {
        spl_guard net(IPL_NET);
        ifq_purge(&ifp->if_snd);
    }
    ieee80211_node_leave(ic, from);
    ieee80211_node_leave(ic, to);
    ieee80211_free_node(from);
    ieee80211_free_node(to);
}

// A PS-Poll from a station the access point does not know is answered with a deauthentication to that
// station, not to the access point's own address.
KERNEL_TEST(access_point_answers_a_strangers_poll_to_the_stranger)
{
    access_point ap("wlsim16");
    ieee80211com* ic = ap.ic;
    ieee80211_frame_pspoll poll = {.i_fc = {IEEE80211_FC0_TYPE_CTL | IEEE80211_FC0_SUBTYPE_PS_POLL}};
    ieee80211_put_le16(poll.i_aid, IEEE80211_AID_FLAGS | 1);
    memcpy(poll.i_bssid, ap.bssid(), WLAN_ADDR_LEN);
    memcpy(poll.i_ta, STA, WLAN_ADDR_LEN);
    const uint32_t unassociated = ic->ic_stats.ps_unassoc;
    input(ic, reinterpret_cast<const uint8_t*>(&poll), sizeof(poll));
    CHECK_EQ(ic->ic_stats.ps_unassoc, unassociated + 1);
    CHECK_EQ(sent_count, 1);
    CHECK_EQ(sent[0].subtype, IEEE80211_FC0_SUBTYPE_DEAUTH);
    CHECK_EQ(sent[0].arg, int(IEEE80211_REASON_NOT_ASSOCED));
    CHECK(ieee80211_addr_eq(sent[0].to, STA));
}

namespace {

// Joins STA to the access point with a listen interval of 100 beacons of 100 TU, so that each frame held for
// it may wait 39 s (four listen intervals), and holds `count` frames for it. The station is neither probed
// nor dropped for silence while the table's ticks run.
ieee80211_node* dozing_station(const access_point& ap, int count)
{
    ieee80211com* ic = ap.ic;
    ieee80211_node* ni = join(ap, STA);
    if (ni == nullptr)
        return nullptr;
    ni->ni_intval = 100;
    ic->ic_bintval = 100;
    ni->ni_inact = ni->ni_inact_reload = 100;
    for (int i = 0; i < count; i++) {
        mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
        m->len = m->pkthdr.len = 0;
        spl_guard net(IPL_NET);
        ieee80211_pwrsave(ic, ni, m);
    }
    return ni;
}

int held(const ieee80211_node* ni)
{
    spl_guard net(IPL_NET);
    return ni->ni_savedq.ifq_len;
}

} // namespace

// Each frame held for a dozing station may wait its own allowance, however many are queued before it: five
// frames queued at once all go at the third tick of the table's timeout (45 s).
KERNEL_TEST(held_frames_wait_their_allowance_and_no_longer)
{
    access_point ap("wlsim17");
    constexpr int HELD = 5;
    ieee80211_node* ni = dozing_station(ap, HELD);
    CHECK(ni != nullptr);
    for (int tick = 1; tick <= 3; tick++) {
        ieee80211_timeout_stations(&ap.ic->ic_sta);
        CHECK_EQ(held(ni), tick < 3 ? HELD : 0);
    }
    ieee80211_node_leave(ap.ic, ni);
    ieee80211_free_node(ni);
}

// A frame fetched by a PS-Poll leaves the next its whole wait: two ticks (30 s) later it is still held.
KERNEL_TEST(a_fetched_frame_leaves_the_next_its_wait)
{
    access_point ap("wlsim18");
    ieee80211com* ic = ap.ic;
    ieee80211_node* ni = dozing_station(ap, 2);
    CHECK(ni != nullptr);
    ieee80211_frame_pspoll poll = {.i_fc = {IEEE80211_FC0_TYPE_CTL | IEEE80211_FC0_SUBTYPE_PS_POLL}};
    ieee80211_put_le16(poll.i_aid, ni->ni_associd);
    memcpy(poll.i_bssid, ap.bssid(), WLAN_ADDR_LEN);
    memcpy(poll.i_ta, STA, WLAN_ADDR_LEN);
    input(ic, reinterpret_cast<const uint8_t*>(&poll), sizeof(poll));
    CHECK_EQ(held(ni), 1);
    for (int tick = 1; tick <= 2; tick++) {
        ieee80211_timeout_stations(&ic->ic_sta);
        CHECK_EQ(held(ni), 1);
    }
    ieee80211_node_leave(ic, ni);
    ieee80211_free_node(ni);
    spl_guard net(IPL_NET);
    ifq_purge(&ic->ic_ifp->if_snd);
}
