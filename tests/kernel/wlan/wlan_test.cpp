// The 802.11 stack through the software radio: channel arithmetic, the ciphers against the published CCMP
// example frame and their edge cases, and Ethernet frames between two ad-hoc demo clones, in the clear and
// protected, whole and in fragments, with and without losses on the air; and the edges of the requests and of
// encapsulation where a record or a frame could be overrun or freed twice.
#include "abi/compat_if.h"
#include "abi/errno.h"
#include "abi/if.h"
#include "abi/socket.h"
#include "abi/sockio.h"
#include "abi/sysctl.h"
#include "arch/mips/copy.h"
#include "arch/mips/intr.h"
#include "arch/mips/param.h"
#include "arch/mips/pmap.h"
#include "kern/alloc/debug_fill.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/sleepq.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "kernel_test.h"
#include "lib/cstring.h"
#include "lib/string.h"
#include "net/if_ether.h"
#include "net80211/wlan.h"
#include "user_page.h"
#include "uvm/page.h"
#include "uvm/uvm.h"
#include "wlsim.h"

namespace {

// Published with IEEE 802.11i: the CCMP example frame.
constexpr uint8_t CCMP_TK[16] = {0xc9, 0x7c, 0x1f, 0x67, 0xce, 0x37, 0x11, 0x85,
                                 0x51, 0x4a, 0x8a, 0x19, 0xf2, 0xbd, 0xd5, 0x2f};
constexpr uint64_t CCMP_PN = 0xb5039776e70c;
constexpr uint8_t CCMP_EXAMPLE_HEADER[24] = {0x08, 0x48, 0xc3, 0x2c, 0x0f, 0xd2, 0xe1, 0x28,
                                             0xa5, 0x7c, 0x50, 0x30, 0xf1, 0x84, 0x44, 0x08,
                                             0xab, 0xae, 0xa5, 0xb8, 0xfc, 0xba, 0x80, 0x33};
constexpr uint8_t CCMP_PLAIN[20] = {0xf8, 0xba, 0x1a, 0x55, 0xd0, 0x2f, 0x85, 0xae, 0x96, 0x7b,
                                    0xb6, 0x2f, 0xb6, 0xcd, 0xa8, 0xeb, 0x7e, 0x78, 0xa0, 0x50};
constexpr uint8_t CCMP_IV[8] = {0x0c, 0xe7, 0x00, 0x20, 0x76, 0x97, 0x03, 0xb5};
constexpr uint8_t CCMP_CIPHER[28] = {0xf3, 0xd0, 0xa2, 0xfe, 0x9a, 0x3d, 0xbf, 0x23, 0x42, 0xa6,
                                     0x43, 0xe4, 0x32, 0x46, 0xe8, 0x0c, 0x3c, 0x04, 0xd0, 0x19,
                                     0x78, 0x45, 0xce, 0x0b, 0x16, 0xf9, 0x76, 0x23};

constexpr uint8_t BSSID[WLAN_ADDR_LEN] = {0x02, 0x00, 0x00, 0x00, 0x06, 0x06};
constexpr unsigned CHANNEL = 6;
constexpr uint8_t TEST_TYPE[2] = {0x88, 0xb7};
constexpr int MOST_HELD = 64;

ifnet* clone(int unit)
{
    char name[IFNAMSIZ];
    snprintf(name, sizeof(name), "wlsim%d", unit);
    if (ifnet* ifp = ifunit(name))
        return ifp;
    if (if_clone_create(name) != 0)
        return nullptr;
    return ifunit(name);
}

ieee80211com* instance(ifnet* ifp) { return ieee80211_find_instance(ifp); }

int set_flags(ifnet* ifp, uint16_t on, uint16_t off)
{
    ifreq ifr = {};
    memcpy(ifr.ifr_name, ifp->if_xname, IFNAMSIZ);
    ifr.ifr_ifru.ifru_flags = int16_t((ifp->if_flags | on) & ~off);
    return ifp->if_ioctl(ifp, SIOCSIFFLAGS, &ifr);
}

// What came up a clone's receive path, held at splnet.
mbuf* held[MOST_HELD];
int held_count;
ifnet* held_from;

void capture(ifnet* ifp, mbuf* m)
{
    spl_guard quiet(IPL_NET);
    if (ifp == held_from && held_count < MOST_HELD)
        held[held_count++] = m;
    else
        m_freem(m);
}

mbuf* take(int ticks)
{
    for (int waited = 0; waited <= ticks; waited++) {
        {
            spl_guard quiet(IPL_NET);
            if (held_count > 0) {
                mbuf* m = held[0];
                memmove(held, held + 1, size_t(--held_count) * sizeof held[0]);
                return m;
            }
        }
        if (waited < ticks)
            (void)kpause("wlsimrx", false, 1, nullptr);
    }
    return nullptr;
}

void drain_held()
{
    while (mbuf* m = take(0))
        m_freem(m);
}

uint8_t pattern(int frame, int at) { return uint8_t(frame * 37 + at * 11); }

mbuf* make_frame(ifnet* from, ifnet* to, int n, int length)
{
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    if (length > MHLEN && !m_clget(m, MB_WAIT)) {
        m_freem(m);
        return nullptr;
    }
    m->data += 64; // room for the 802.11 headers in front
    uint8_t* bytes = m->data_as<uint8_t>();
    memcpy(bytes, CLLADDR(to->if_sadl), ETHER_ADDR_LEN);
    memcpy(bytes + ETHER_ADDR_LEN, CLLADDR(from->if_sadl), ETHER_ADDR_LEN);
    memcpy(bytes + 2 * ETHER_ADDR_LEN, TEST_TYPE, sizeof(TEST_TYPE));
    for (int at = int(ETHER_HDR_LEN); at < length; at++)
        bytes[at] = pattern(n, at);
    m->len = m->pkthdr.len = length;
    return m;
}

bool arrived_whole(const mbuf* m, int n, int length)
{
    if (m == nullptr || m->pkthdr.len != length)
        return false;
    kmem_array<uint8_t> bytes{size_t(length)};
    m_copydata(m, 0, length, bytes.data());
    for (int at = int(ETHER_HDR_LEN); at < length; at++)
        if (bytes[size_t(at)] != pattern(n, at))
            return false;
    return memcmp(bytes.data() + 2 * ETHER_ADDR_LEN, TEST_TYPE, sizeof(TEST_TYPE)) == 0;
}

void send(ifnet* ifp, mbuf* m)
{
    {
        spl_guard quiet(IPL_NET);
        ifq_put(&ifp->if_snd, m);
    }
    ifp->if_start(ifp);
}

// Two clones in ad-hoc demo mode on channel 6, sharing one BSSID, receiving into `held` on b.
struct pair {
    ifnet* a;
    ifnet* b;
    void (*b_input)(ifnet*, mbuf*);
    void (*a_input)(ifnet*, mbuf*) = nullptr; // while a is deaf
};

// Frames injected on the air reach clone a too: until hear_again(), a frees at once whatever comes up, which
// the protocols above would otherwise hold as fragments of garbage.
void deafen_a(pair* p)
{
    p->a_input = p->a->if_input;
    p->a->if_input = [](ifnet*, mbuf* m) { m_freem(m); };
}

void hear_again(pair* p) { p->a->if_input = p->a_input; }

bool bring_up(pair* p)
{
    p->a = clone(0);
    p->b = clone(1);
    if (p->a == nullptr || p->b == nullptr)
        return false;
    for (ifnet* ifp : {p->a, p->b}) {
        ieee80211com* ic = instance(ifp);
        (void)set_flags(ifp, 0, IFF_UP);
        ic->ic_opmode = IEEE80211_M_AHDEMO;
        ic->ic_des_chan = &ic->ic_channels[CHANNEL];
        ieee80211_addr_copy(ic->ic_des_bssid, BSSID);
        ic->ic_flags |= IEEE80211_F_DESBSSID;
        if (set_flags(ifp, IFF_UP, 0) != 0)
            return false;
        if (ic->ic_state != IEEE80211_S_RUN || !ieee80211_addr_eq(ic->ic_bss->ni_bssid, BSSID))
            return false;
    }
    p->b_input = p->b->if_input;
    held_from = p->b;
    p->b->if_input = capture;
    return true;
}

void put_down(pair* p)
{
    p->b->if_input = p->b_input;
    drain_held();
    for (ifnet* ifp : {p->a, p->b}) {
        ieee80211com* ic = instance(ifp);
        ieee80211_crypto_delglobalkeys(ic);
        ic->ic_flags &= ~(IEEE80211_F_PRIVACY | IEEE80211_F_DROPUNENC);
        ic_def_txkey(ic) = IEEE80211_KEYIX_NONE;
        ic->ic_fragthreshold = IEEE80211_FRAG_MAX;
        (void)set_flags(ifp, 0, IFF_UP);
    }
}

// A global key, set as the default transmit key.
bool set_global_key(ifnet* ifp, int cipher, const uint8_t* key, unsigned len, bool swap_mic)
{
    ieee80211com* ic = instance(ifp);
    ieee80211_key* k = &ic_nw_keys(ic)[0];
    k->wk_keyix = 0;
    if (!ieee80211_crypto_newkey(ic, cipher, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, k))
        return false;
    k->wk_keylen = uint8_t(min(len, unsigned(WLAN_KEYBUF_SIZE)));
    memset(k->wk_key, 0, sizeof(k->wk_key));
    memcpy(k->wk_key, key, len);
    if (swap_mic) {
        uint8_t mic[8];
        memcpy(mic, k->wk_key + 16, 8);
        memcpy(k->wk_key + 16, k->wk_key + 24, 8);
        memcpy(k->wk_key + 24, mic, 8);
    }
    k->wk_keyrsc = 0;
    if (!ieee80211_crypto_setkey(ic, k, ic->ic_myaddr))
        return false;
    ic_def_txkey(ic) = 0;
    ic->ic_flags |= IEEE80211_F_PRIVACY;
    return true;
}

// Sends frames of the given lengths from a to b and checks that each arrives once and whole.
bool exchange(pair* p, std::initializer_list<int> lengths, int wait_ticks)
{
    int n = 0;
    for (int length : lengths) {
        mbuf* m = make_frame(p->a, p->b, n, length);
        if (m == nullptr)
            return false;
        send(p->a, m);
        mbuf* got = take(wait_ticks);
        const bool whole = arrived_whole(got, n, length);
        m_freem(got);
        if (!whole) {
            printf("frame %d of %d bytes did not arrive whole\n", n, length);
            return false;
        }
        n++;
    }
    mbuf* extra = take(hz / 4);
    m_freem(extra);
    return extra == nullptr;
}

} // namespace

KERNEL_TEST(wlan_channel_numbers)
{
    CHECK_EQ(ieee80211_mhz2ieee(2484, IEEE80211_CHAN_2GHZ), 14);
    CHECK_EQ(ieee80211_mhz2ieee(2412, IEEE80211_CHAN_2GHZ), 1);
    CHECK_EQ(ieee80211_mhz2ieee(5180, IEEE80211_CHAN_5GHZ), 36);
    CHECK_EQ(ieee80211_mhz2ieee(2472, 0), 13);
    CHECK_EQ(ieee80211_mhz2ieee(4920, 0), 135);
    CHECK_EQ(ieee80211_ieee2mhz(14, 0), 2484u);
    CHECK_EQ(ieee80211_ieee2mhz(20, 0), 2612u);
    CHECK_EQ(ieee80211_ieee2mhz(36, 0), 5180u);
}

KERNEL_TEST(wlan_clone_modes)
{
    ifnet* ifp = clone(0);
    CHECK(ifp != nullptr);
    ieee80211com* ic = instance(ifp);
    CHECK(ic != nullptr);
    const uint16_t expected = 1 << IEEE80211_MODE_AUTO | 1 << IEEE80211_MODE_11A | 1 << IEEE80211_MODE_11B |
                              1 << IEEE80211_MODE_11G;
    CHECK_EQ(ic->ic_modecaps, expected);
    CHECK_EQ(ifp->if_baudrate, 54000000u);
    CHECK_EQ(ic->ic_channels[6].ic_freq, 2437);
    CHECK_EQ(ic->ic_channels[13].ic_flags, 0x02e0);
    CHECK_EQ(ic->ic_channels[36].ic_flags, 0x0140);
    // A mode without channels is refused and changes nothing.
    const uint16_t mode = ic->ic_curmode;
    CHECK_EQ(ieee80211_setmode(ic, IEEE80211_MODE_FH), EINVAL);
    CHECK_EQ(ic->ic_curmode, mode);
}

KERNEL_TEST(wlan_m_append_fills_then_chains)
{
    mbuf* m = m_get(MB_WAIT, MBT_DATA);
    m->len = MLEN;
    static uint8_t bytes[300];
    for (unsigned i = 0; i < sizeof(bytes); i++)
        bytes[i] = uint8_t(i);
    CHECK_EQ(m_append(m, sizeof(bytes), bytes), 1);
    CHECK(m->next != nullptr);
    CHECK_EQ(m->next->len, 224);
    CHECK(m->next->next != nullptr);
    CHECK_EQ(m->next->next->len, 76);
    CHECK(m->next->next->next == nullptr);
    m_freem(m);
}

// The published CCMP example, encrypted by the module and decrypted back; a flipped bit fails the MIC.
KERNEL_TEST(wlan_ccmp_example_frame)
{
    ifnet* ifp = clone(0);
    CHECK(ifp != nullptr);
    ieee80211com* ic = instance(ifp);
    ieee80211_key key = {};
    ieee80211_crypto_resetkey(ic, &key, 0);
    CHECK(ieee80211_crypto_newkey(ic, WLAN_CIPHER_AES_CCM, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, &key));
    CHECK(key.wk_flags & IEEE80211_KEY_SWCRYPT);
    key.wk_keylen = sizeof(CCMP_TK);
    memcpy(key.wk_key, CCMP_TK, sizeof(CCMP_TK));
    CHECK(ieee80211_crypto_setkey(ic, &key, CCMP_EXAMPLE_HEADER + 10));

    for (int flip = -1; flip < int(sizeof(CCMP_CIPHER)); flip += 9) {
        mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
        m->data += 16;
        memcpy(m->data, CCMP_EXAMPLE_HEADER, sizeof(CCMP_EXAMPLE_HEADER));
        memcpy(m->data + sizeof(CCMP_EXAMPLE_HEADER) + 8, CCMP_PLAIN, sizeof(CCMP_PLAIN));
        m->len = m->pkthdr.len = int(sizeof(CCMP_EXAMPLE_HEADER) + 8 + sizeof(CCMP_PLAIN));
        key.wk_keytsc = CCMP_PN - 1;
        CHECK(key.wk_cipher->ic_encap(&key, m, 0));
        CHECK_EQ(m->pkthdr.len, int(sizeof(CCMP_EXAMPLE_HEADER) + 8 + sizeof(CCMP_CIPHER)));
        uint8_t out[sizeof(CCMP_EXAMPLE_HEADER) + 8 + sizeof(CCMP_CIPHER)];
        m_copydata(m, 0, int(sizeof(out)), out);
        CHECK_EQ(memcmp(out + sizeof(CCMP_EXAMPLE_HEADER), CCMP_IV, sizeof(CCMP_IV)), 0);
        CHECK_EQ(memcmp(out + sizeof(CCMP_EXAMPLE_HEADER) + 8, CCMP_CIPHER, sizeof(CCMP_CIPHER)), 0);

        if (flip >= 0)
            m_copyback(m, int(sizeof(CCMP_EXAMPLE_HEADER) + 8) + flip, 1,
                       &(out[sizeof(CCMP_EXAMPLE_HEADER) + 8 + flip] ^= 0x04));
        key.wk_keyrsc = 0;
        const uint32_t failures = ic->ic_stats.rx_ccmp_mic;
        const int decapped = key.wk_cipher->ic_decap(&key, m, int(sizeof(CCMP_EXAMPLE_HEADER)));
        if (flip < 0) {
            CHECK(decapped);
            CHECK_EQ(m->pkthdr.len, int(sizeof(CCMP_EXAMPLE_HEADER) + sizeof(CCMP_PLAIN)));
            uint8_t plain[sizeof(CCMP_PLAIN)];
            m_copydata(m, int(sizeof(CCMP_EXAMPLE_HEADER)), int(sizeof(plain)), plain);
            CHECK_EQ(memcmp(plain, CCMP_PLAIN, sizeof(plain)), 0);
            CHECK_EQ(key.wk_keyrsc, CCMP_PN);
        } else {
            CHECK(!decapped);
            CHECK_EQ(ic->ic_stats.rx_ccmp_mic, failures + 1);
        }
        m_freem(m);
    }
    CHECK(ieee80211_crypto_delkey(ic, &key));
}

// WEP skips the weak IVs; TKIP takes only counters above the last, which moves only with a good MIC; a frame
// without ExtIV is a format error; WEP takes keys of 5 and 13 bytes but not 4.
KERNEL_TEST(wlan_cipher_edges)
{
    ifnet* ifp = clone(0);
    CHECK(ifp != nullptr);
    ieee80211com* ic = instance(ifp);
    ieee80211_key wep = {}, tkip = {};
    ieee80211_crypto_resetkey(ic, &wep, 0);
    ieee80211_crypto_resetkey(ic, &tkip, 0);

    CHECK(ieee80211_crypto_newkey(ic, WLAN_CIPHER_WEP, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, &wep));
    for (auto [len, accepted] : {std::pair{4u, false}, std::pair{5u, true}, std::pair{13u, true}}) {
        wep.wk_keylen = uint8_t(len);
        CHECK_EQ(ieee80211_crypto_setkey(ic, &wep, ic->ic_myaddr), accepted);
    }
    struct wep_iv {
        ieee80211com* ic;
        uint32_t iv;
    };
    static_cast<wep_iv*>(wep.wk_private)->iv = 0x05ff10;
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    m->data += 16;
    memcpy(m->data, CCMP_EXAMPLE_HEADER, sizeof(CCMP_EXAMPLE_HEADER));
    m->len = m->pkthdr.len = int(sizeof(CCMP_EXAMPLE_HEADER) + 4 + 8);
    CHECK(wep.wk_cipher->ic_encap(&wep, m, 0));
    const uint8_t* iv = m->data_as<uint8_t>() + sizeof(CCMP_EXAMPLE_HEADER);
    CHECK_EQ(iv[0], 0x06);
    CHECK_EQ(iv[1], 0x00);
    CHECK_EQ(iv[2], 0x10);
    CHECK_EQ(static_cast<wep_iv*>(wep.wk_private)->iv, 0x060011);
    m_freem(m);

    // TKIP without software crypto: only the counters and the MIC are the host's.
    CHECK(ieee80211_crypto_newkey(ic, WLAN_CIPHER_TKIP, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, &tkip));
    tkip.wk_flags &= uint16_t(~IEEE80211_KEY_SWCRYPT);
    tkip.wk_keylen = 16;
    CHECK(ieee80211_crypto_setkey(ic, &tkip, ic->ic_myaddr));
    tkip.wk_keyrsc = 5;
    auto tkip_frame = [&](uint64_t tsc, bool extiv) {
        mbuf* f = m_gethdr(MB_WAIT, MBT_DATA);
        memcpy(f->data, CCMP_EXAMPLE_HEADER, sizeof(CCMP_EXAMPLE_HEADER));
        uint8_t* p = f->data_as<uint8_t>() + sizeof(CCMP_EXAMPLE_HEADER);
        p[0] = uint8_t(tsc >> 8);
        p[1] = 0;
        p[2] = uint8_t(tsc);
        p[3] = extiv ? IEEE80211_WEP_EXTIV : 0;
        for (unsigned i = 0; i < 4; i++)
            p[4 + i] = uint8_t(tsc >> (16 + 8 * i));
        f->len = f->pkthdr.len = int(sizeof(CCMP_EXAMPLE_HEADER) + 8 + 20 + 8 + 4);
        return f;
    };
    const uint32_t replays = ic->ic_stats.rx_tkip_replay, formats = ic->ic_stats.rx_tkip_format;
    m = tkip_frame(5, true);
    CHECK(!tkip.wk_cipher->ic_decap(&tkip, m, int(sizeof(CCMP_EXAMPLE_HEADER))));
    CHECK_EQ(ic->ic_stats.rx_tkip_replay, replays + 1);
    m_freem(m);
    m = tkip_frame(6, false);
    CHECK(!tkip.wk_cipher->ic_decap(&tkip, m, int(sizeof(CCMP_EXAMPLE_HEADER))));
    CHECK_EQ(ic->ic_stats.rx_tkip_format, formats + 1);
    m_freem(m);
    m = tkip_frame(6, true);
    CHECK(tkip.wk_cipher->ic_decap(&tkip, m, int(sizeof(CCMP_EXAMPLE_HEADER))));
    CHECK_EQ(tkip.wk_keyrsc, 5u); // not before the MIC is checked
    CHECK(!tkip.wk_cipher->ic_demic(&tkip, m, 0));
    CHECK_EQ(tkip.wk_keyrsc, 5u);
    m_freem(m);
    // A payload shorter than its MIC.
    m = tkip_frame(7, true);
    m->len = m->pkthdr.len = int(sizeof(CCMP_EXAMPLE_HEADER) + 8 + 3 + 4);
    CHECK(tkip.wk_cipher->ic_decap(&tkip, m, int(sizeof(CCMP_EXAMPLE_HEADER))));
    CHECK(!tkip.wk_cipher->ic_demic(&tkip, m, 0));
    CHECK_EQ(ic->ic_stats.rx_tkip_format, formats + 2);
    m_freem(m);

    CHECK(ieee80211_crypto_delkey(ic, &wep));
    CHECK(ieee80211_crypto_delkey(ic, &tkip));
}

KERNEL_TEST(wlan_adhoc_demo_data)
{
    pair p;
    CHECK(bring_up(&p));
    CHECK(exchange(&p, {60, 600, 1514}, hz));

    static constexpr uint8_t wep104[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    static constexpr uint8_t tkip[32] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                                         0xcc, 0xdd, 0xee, 0xff, 0x00, 1,    2,    3,    4,    5,    6,
                                         7,    8,    9,    10,   11,   12,   13,   14,   15,   16};
    static constexpr uint8_t ccmp[16] = {0xc9, 0x7c, 0x1f, 0x67, 0xce, 0x37, 0x11, 0x85,
                                         0x51, 0x4a, 0x8a, 0x19, 0xf2, 0xbd, 0xd5, 0x2f};
    struct protected_case {
        int cipher;
        const uint8_t* key;
        unsigned len;
    };
    for (const protected_case& c : {protected_case{WLAN_CIPHER_WEP, wep104, sizeof(wep104)},
                                    protected_case{WLAN_CIPHER_TKIP, tkip, sizeof(tkip)},
                                    protected_case{WLAN_CIPHER_AES_CCM, ccmp, sizeof(ccmp)}}) {
        CHECK(set_global_key(p.a, c.cipher, c.key, c.len, false));
        CHECK(set_global_key(p.b, c.cipher, c.key, c.len, c.cipher == WLAN_CIPHER_TKIP));
        CHECK(exchange(&p, {60, 1514}, hz));
        // Fragments of 256 bytes, reassembled; the MIC covers the whole frame.
        instance(p.a)->ic_fragthreshold = IEEE80211_FRAG_MIN;
        const uint32_t fragmented = instance(p.a)->ic_stats.tx_frag_frames;
        CHECK(exchange(&p, {600}, hz));
        CHECK_EQ(instance(p.a)->ic_stats.tx_frag_frames, fragmented + 1);
        instance(p.a)->ic_fragthreshold = IEEE80211_FRAG_MAX;

        // A receiver with another key delivers nothing and counts the failure.
        ieee80211com* b = instance(p.b);
        static constexpr uint8_t other[32] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
        CHECK(set_global_key(p.b, c.cipher, other, c.len, false));
        const uint32_t before = c.cipher == WLAN_CIPHER_WEP    ? b->ic_stats.rx_wep_fail
                                : c.cipher == WLAN_CIPHER_TKIP ? b->ic_stats.rx_tkip_icv
                                                               : b->ic_stats.rx_ccmp_mic;
        send(p.a, make_frame(p.a, p.b, 0, 200));
        mbuf* got = take(hz / 2);
        CHECK(got == nullptr);
        const uint32_t after = c.cipher == WLAN_CIPHER_WEP    ? b->ic_stats.rx_wep_fail
                               : c.cipher == WLAN_CIPHER_TKIP ? b->ic_stats.rx_tkip_icv
                                                              : b->ic_stats.rx_ccmp_mic;
        CHECK(after > before);
        ieee80211_crypto_delglobalkeys(instance(p.a));
        ieee80211_crypto_delglobalkeys(b);
    }
    put_down(&p);
}

// With 30 % of frames and of acknowledgements lost, every frame still arrives once, and the copies resent
// after a lost acknowledgement are counted as duplicates.
KERNEL_TEST(wlan_lossy_air)
{
    pair p;
    CHECK(bring_up(&p));
    ieee80211com* b = instance(p.b);
    const uint32_t dups = b->ic_stats.rx_dup_frames;
    wlsim_set_loss(30, 30);
    bool ok = true;
    for (int round = 0; round < 8 && ok; round++)
        ok = exchange(&p, {100, 300, 1000}, 2 * hz);
    wlsim_set_loss(0, 0);
    CHECK(ok);
    CHECK(b->ic_stats.rx_dup_frames > dups);
    put_down(&p);
}

namespace {

// The mbufs in use, as kern.mbuf.stats counts them.
unsigned long mbufs_out()
{
    kmem_ptr<mbstat> stats;
    int mib[] = {CTL_KERN, KERN_MBUF, MBUF_STATS};
    size_t size = sizeof(mbstat);
    if (old_sysctl(mib, countof(mib), stats.get(), &size, nullptr, 0, nullptr) != 0)
        return ~0ul;
    unsigned long total = 0;
    for (uint16_t count : stats->by_type)
        total += count;
    return total;
}

void inject_frame(const uint8_t* frame, size_t len)
{
    static uint8_t record[WLSIM_RADIOTAP_LEN + 128];
    memset(record, 0, WLSIM_RADIOTAP_LEN);
    record[2] = WLSIM_RADIOTAP_LEN;
    record[4] = WLSIM_RADIOTAP_PRESENT;
    record[9] = 2;
    ieee80211_put_le16(record + 10, 2437);
    ieee80211_put_le16(record + 12, 0x00e0);
    memcpy(record + WLSIM_RADIOTAP_LEN, frame, min(len, sizeof(record) - WLSIM_RADIOTAP_LEN));
    wlsim_inject(record, WLSIM_RADIOTAP_LEN + min(len, sizeof(record) - WLSIM_RADIOTAP_LEN));
}

// Lets the air deliver what was injected.
void settle(int ticks) { (void)kpause("wlsimair", false, ticks, nullptr); }

} // namespace

// Data frames cut at every length under every direction, with and without the protected and QoS bits and
// under each cipher, then random frames: only counters move, and the buffers come back.
KERNEL_TEST(wlan_hostile_data_frames)
{
    pair p;
    CHECK(bring_up(&p));
    ieee80211com* b = instance(p.b);
    deafen_a(&p);
    settle(hz / 4);
    const unsigned long before = mbufs_out();
    static constexpr uint8_t key[32] = {0x5a, 0x5a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    uint8_t frame[128];
    for (int cipher : {-1, int(WLAN_CIPHER_WEP), int(WLAN_CIPHER_TKIP), int(WLAN_CIPHER_AES_CCM)}) {
        if (cipher >= 0)
            CHECK(set_global_key(p.b, cipher, key, cipher == WLAN_CIPHER_WEP ? 13 : 16, false));
        for (uint8_t fc0 : {uint8_t(0x08), uint8_t(0x88), uint8_t(0x48)})
            for (uint8_t dir = 0; dir < 4; dir++)
                for (uint8_t flags : {uint8_t(0), uint8_t(IEEE80211_FC1_WEP), uint8_t(IEEE80211_FC1_RETRY),
                                      uint8_t(IEEE80211_FC1_WEP | IEEE80211_FC1_MORE_FRAG)}) {
                    for (int len = 0; len <= 64; len++) {
                        for (unsigned i = 0; i < sizeof(frame); i++)
                            frame[i] = uint8_t(i * 13 + len);
                        frame[0] = fc0;
                        frame[1] = uint8_t(dir | flags);
                        memcpy(frame + 4, b->ic_myaddr, WLAN_ADDR_LEN);
                        memcpy(frame + 10, CLLADDR(p.a->if_sadl), WLAN_ADDR_LEN);
                        memcpy(frame + 16, BSSID, WLAN_ADDR_LEN);
                        frame[27] =
                            uint8_t(len & 3) << 6 | (len & 4 ? IEEE80211_WEP_EXTIV : 0); // key id byte
                        inject_frame(frame, size_t(len));
                    }
                    settle(1);
                }
        ieee80211_crypto_delglobalkeys(b);
        b->ic_flags &= ~IEEE80211_F_PRIVACY;
    }
    test_random random(7);
    for (int n = 0; n < 10000; n++) {
        const size_t len = random.below(sizeof(frame));
        for (size_t i = 0; i < len; i++)
            frame[i] = uint8_t(random.next());
        if (n % 2)
            memcpy(frame + 4, b->ic_myaddr, WLAN_ADDR_LEN);
        inject_frame(frame, len);
        if (n % 64 == 0)
            settle(1);
    }
    settle(hz);
    drain_held();
    hear_again(&p);
    CHECK(b->ic_stats.rx_too_short > 0);
    // The clones still talk.
    CHECK(exchange(&p, {100}, hz));
    put_down(&p);
    settle(hz / 4);
    CHECK_EQ(mbufs_out(), before);
}

// An access point given its channel goes from the scan it starts on straight to RUN, one state change made
// inside another: however often it is restarted, it holds one beacon, and a clone destroyed gives back every
// buffer it took.
KERNEL_TEST(wlan_restarted_access_point_holds_one_beacon)
{
    settle(hz / 4);
    const unsigned long before = mbufs_out();
    ifnet* ifp = clone(30);
    CHECK(ifp != nullptr);
    ieee80211com* ic = instance(ifp);
    CHECK(ic != nullptr);
    {
        spl_guard net(IPL_NET);
        ic->ic_opmode = IEEE80211_M_HOSTAP;
        ic->ic_des_chan = &ic->ic_channels[CHANNEL];
    }
    CHECK_EQ(set_flags(ifp, IFF_UP, 0), 0);
    for (int n = 0; n < 8; n++) {
        CHECK_EQ(ic->ic_state, IEEE80211_S_RUN);
        CHECK_EQ(ifp->if_init(ifp), 0);
    }
    CHECK_EQ(ic->ic_state, IEEE80211_S_RUN);
    settle(hz / 4);
    CHECK_EQ(set_flags(ifp, 0, IFF_UP), 0);
    CHECK_EQ(if_clone_destroy("wlsim30"), 0);
    settle(hz / 4);
    CHECK_EQ(mbufs_out(), before);
}

namespace {

// One injected data frame from a to b: sequence number, fragment number and frame-control flags, carrying
// the bytes [first, first + len) of a test payload that starts with an LLC/SNAP header.
struct injected {
    uint16_t seq;
    uint8_t frag;
    uint8_t flags;
    int first, len;
    bool delivered; // whether b hands a frame up right after it
};

constexpr int LLC_SNAP_LEN = 8;

uint8_t payload_byte(int at)
{
    static constexpr uint8_t llc_snap[LLC_SNAP_LEN] = {0xaa, 0xaa, 0x03, 0, 0, 0, TEST_TYPE[0], TEST_TYPE[1]};
    return at < LLC_SNAP_LEN ? llc_snap[at] : pattern(5, at);
}

// Writes f as a data frame from a to b with the frame-control flags `flags`: the header, then f's bytes of
// the payload. Returns the frame's length.
size_t put_data_frame(uint8_t* frame, const pair& p, const injected& f, uint8_t flags)
{
    auto* wh = reinterpret_cast<ieee80211_frame*>(frame);
    memset(wh, 0, sizeof(*wh));
    wh->i_fc[0] = IEEE80211_FC0_TYPE_DATA;
    wh->i_fc[1] = flags;
    memcpy(wh->i_addr1, instance(p.b)->ic_myaddr, WLAN_ADDR_LEN);
    memcpy(wh->i_addr2, instance(p.a)->ic_myaddr, WLAN_ADDR_LEN);
    memcpy(wh->i_addr3, BSSID, WLAN_ADDR_LEN);
    ieee80211_put_le16(wh->i_seq, uint16_t(f.seq << IEEE80211_SEQ_SEQ_SHIFT | f.frag));
    for (int at = 0; at < f.len; at++)
        frame[sizeof(ieee80211_frame) + size_t(at)] = payload_byte(f.first + at);
    return sizeof(ieee80211_frame) + size_t(f.len);
}

void inject_data(const pair& p, const injected& f)
{
    uint8_t frame[sizeof(ieee80211_frame) + 96];
    inject_frame(frame, put_data_frame(frame, p, f, f.flags));
}

// Takes what b hands up after f and checks it: nothing, or, when f completes a frame, the whole frame from
// the first byte of the payload.
void check_taken(const injected& f)
{
    mbuf* got = take(hz / 4);
    if ((got != nullptr) != f.delivered)
        printf("sequence %u fragment %u: %s\n", f.seq, f.frag, got ? "delivered" : "not delivered");
    CHECK_EQ(got != nullptr, f.delivered);
    if (!got)
        return;
    const int length = int(ETHER_HDR_LEN) + f.first + f.len - LLC_SNAP_LEN;
    CHECK_EQ(got->pkthdr.len, length);
    kmem_array<uint8_t> bytes{size_t(length)};
    m_copydata(got, 0, length, bytes.data());
    m_freem(got);
    CHECK_EQ(memcmp(bytes.data() + 2 * ETHER_ADDR_LEN, TEST_TYPE, sizeof(TEST_TYPE)), 0);
    for (int at = int(ETHER_HDR_LEN); at < length; at++)
        CHECK_EQ(bytes[size_t(at)], payload_byte(at - int(ETHER_HDR_LEN) + LLC_SNAP_LEN));
}

// Runs `body` on a pair in which b knows a as a station, with a deaf to the air meanwhile.
template <typename Body>
void with_known_station(Body body)
{
    pair p;
    CHECK(bring_up(&p));
    deafen_a(&p);
    CHECK(exchange(&p, {100}, hz)); // b now knows a
    ieee80211_node* ni = ieee80211_find_node(&instance(p.b)->ic_sta, instance(p.a)->ic_myaddr);
    CHECK(ni != nullptr);
    body(p, ni);
    ieee80211_free_node(ni);
    hear_again(&p);
    put_down(&p);
}

} // namespace

// Duplicates are told by the retry bit and the sequence control, across the wrap from 4095 to 0; a fragment
// out of order drops its chain, and one without a chain is dropped; a chain in order arrives whole.
KERNEL_TEST(wlan_sequence_wrap_and_fragment_order)
{
    constexpr uint8_t RETRY = IEEE80211_FC1_RETRY, MORE = IEEE80211_FC1_MORE_FRAG;
    static constexpr injected frames[] = {
        {.seq = 4094, .frag = 0, .flags = 0, .first = 0, .len = 40, .delivered = true},
        {.seq = 4095, .frag = 0, .flags = 0, .first = 0, .len = 40, .delivered = true},
        {.seq = 4095, .frag = 0, .flags = RETRY, .first = 0, .len = 40, .delivered = false},
        {.seq = 0, .frag = 0, .flags = RETRY, .first = 0, .len = 40, .delivered = true},
        {.seq = 0, .frag = 0, .flags = RETRY, .first = 0, .len = 40, .delivered = false},
        {.seq = 1, .frag = 0, .flags = RETRY, .first = 0, .len = 40, .delivered = true},
        // Fragments 0 and 2: the chain is dropped at 2, and the late 1 finds none.
        {.seq = 2, .frag = 0, .flags = MORE, .first = 0, .len = 48, .delivered = false},
        {.seq = 2, .frag = 2, .flags = 0, .first = 96, .len = 48, .delivered = false},
        {.seq = 2, .frag = 1, .flags = MORE, .first = 48, .len = 48, .delivered = false},
        // Fragments 0, 1 and 2 in order.
        {.seq = 3, .frag = 0, .flags = MORE, .first = 0, .len = 48, .delivered = false},
        {.seq = 3, .frag = 1, .flags = MORE, .first = 48, .len = 48, .delivered = false},
        {.seq = 3, .frag = 2, .flags = 0, .first = 96, .len = 48, .delivered = true},
    };
    with_known_station([&](pair& p, ieee80211_node* ni) {
        ieee80211com* b = instance(p.b);
        const uint32_t dups = b->ic_stats.rx_dup_frames, defrag = ni->ni_stats.rx_defrag;
        int expected_dups = 0;
        for (const injected& f : frames) {
            inject_data(p, f);
            check_taken(f);
            if (f.flags & RETRY && !f.delivered)
                expected_dups++;
        }
        CHECK_EQ(b->ic_stats.rx_dup_frames, dups + uint32_t(expected_dups));
        CHECK_EQ(ni->ni_stats.rx_defrag, defrag + 2);
    });
}

namespace {

// As inject_data(), the frame protected first under a's default key when `protect`.
bool inject_protected(const pair& p, const injected& f, bool protect)
{
    if (!protect) {
        inject_data(p, f);
        return true;
    }
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    m->data += 16; // room for the cipher's header
    m->len = m->pkthdr.len = int(put_data_frame(m->data_as<uint8_t>(), p, f, f.flags | IEEE80211_FC1_WEP));
    ieee80211com* a = instance(p.a);
    const bool sealed = ieee80211_crypto_encap(a, a->ic_bss, m) != nullptr;
    if (sealed) {
        uint8_t frame[128];
        const int len = min(m->pkthdr.len, int(sizeof(frame)));
        m_copydata(m, 0, len, frame);
        inject_frame(frame, size_t(len));
    }
    m_freem(m);
    return sealed;
}

} // namespace

// A chain of fragments takes only the fragments of its own frame: not the first fragment of the next frame
// after fragment 15, nor, in a protected network, a fragment that came in the clear or under CCMP with a
// packet number that does not follow; each such fragment drops the chain.
KERNEL_TEST(wlan_fragments_join_only_their_own_frame)
{
    constexpr uint8_t MORE = IEEE80211_FC1_MORE_FRAG;
    struct step {
        injected frame;
        bool protect;
        bool skip_pn; // a packet number left out before this one
    };
    with_known_station([&](pair& p, ieee80211_node* ni) {
        ieee80211com* b = instance(p.b);
        auto run = [&](std::initializer_list<step> steps) {
            for (const step& s : steps) {
                if (s.skip_pn)
                    ic_nw_keys(instance(p.a))[0].wk_keytsc++;
                CHECK(inject_protected(p, s.frame, s.protect));
                check_taken(s.frame);
            }
        };

        // Sixteen fragments, all with more to come; the next frame's first fragment is a frame of its own.
        {
            constexpr int piece = 40;
            injected f = {.seq = 20, .frag = 0, .flags = MORE, .first = 0, .len = piece, .delivered = false};
            for (uint8_t frag = 0; frag < 16; frag++) {
                f.frag = frag;
                f.first = frag * piece;
                run({{f, false, false}});
            }
            run({{{.seq = 21, .frag = 0, .flags = 0, .first = 0, .len = 40, .delivered = true},
                  false,
                  false}});
        }

        static constexpr uint8_t ccmp[16] = {0xc9, 0x7c, 0x1f, 0x67, 0xce, 0x37, 0x11, 0x85,
                                             0x51, 0x4a, 0x8a, 0x19, 0xf2, 0xbd, 0xd5, 0x2f};
        CHECK(set_global_key(p.a, WLAN_CIPHER_AES_CCM, ccmp, sizeof(ccmp), false));
        CHECK(set_global_key(p.b, WLAN_CIPHER_AES_CCM, ccmp, sizeof(ccmp), false));
        b->ic_flags |= IEEE80211_F_DROPUNENC;
        const uint32_t defrag = ni->ni_stats.rx_defrag;
        // Protected in order: reassembled.
        run({{{.seq = 30, .frag = 0, .flags = MORE, .first = 0, .len = 48, .delivered = false}, true, false},
             {{.seq = 30, .frag = 1, .flags = 0, .first = 48, .len = 48, .delivered = true}, true, false}});
        // A first fragment in the clear, then a protected one.
        run({{{.seq = 31, .frag = 0, .flags = MORE, .first = 0, .len = 48, .delivered = false}, false, false},
             {{.seq = 31, .frag = 1, .flags = 0, .first = 48, .len = 48, .delivered = false}, true, false}});
        // A protected first fragment, then one in the clear.
        run({{{.seq = 32, .frag = 0, .flags = MORE, .first = 0, .len = 48, .delivered = false}, true, false},
             {{.seq = 32, .frag = 1, .flags = 0, .first = 48, .len = 48, .delivered = false}, false, false}});
        // A packet number missing between the two.
        run({{{.seq = 33, .frag = 0, .flags = MORE, .first = 0, .len = 48, .delivered = false}, true, false},
             {{.seq = 33, .frag = 1, .flags = 0, .first = 48, .len = 48, .delivered = false}, true, true}});
        CHECK_EQ(ni->ni_stats.rx_defrag, defrag + 3);
    });
}

namespace {

int chanlist_request(ieee80211com* ic, const user_page& page, const uint8_t (&bits)[WLAN_CHAN_BYTES])
{
    if (copyout(bits, user_ptr<void>(page.address(0)), sizeof(bits)) != 0)
        return -1;
    wlan_request req = {};
    strlcpy(req.i_name, ic->ic_ifp->if_xname, sizeof(req.i_name));
    req.i_type = WLAN_REQ_CHANLIST;
    req.i_len = WLAN_CHAN_BYTES;
    req.i_data = page.address(0);
    return ieee80211_ioctl(ic, WLANIOC_SET, &req);
}

int wi_chanlist_request(ieee80211com* ic, const user_page& page, const uint8_t (&bits)[WLAN_CHAN_BYTES])
{
    kmem_ptr<wi_request> wreq;
    wreq->wi_type = WI_RID_CHANNEL_LIST;
    wreq->wi_len = WLAN_CHAN_BYTES / 2 + 1;
    memcpy(wreq->wi_val, bits, sizeof(bits));
    if (copyout(wreq.get(), user_ptr<void>(page.address(0)), sizeof(wi_request)) != 0)
        return -1;
    ifreq ifr = {};
    memcpy(ifr.ifr_name, ic->ic_ifp->if_xname, IFNAMSIZ);
    ifr.ifr_ifru.ifru_data = page.address(0);
    return ieee80211_ioctl(ic, WLANIOC_SET_WI, &ifr);
}

} // namespace

// A station's saved element is its length plus 2 bytes, up to 257; the record of the element request holds
// 256. For a 255-byte element the caller gets the first 256 bytes, and neither the caller's buffer nor the
// kernel's block past either record is written.
KERNEL_TEST(wlan_wpaie_request_holds_the_longest_element)
{
    ieee80211com* ic = instance(clone(7));
    CHECK(ic != nullptr);
    static constexpr uint8_t STATION[WLAN_ADDR_LEN] = {0x02, 0x39, 0x39, 0x00, 0x00, 0x01};
    static uint8_t element[257];
    element[0] = IEEE80211_ELEMID_RSN;
    element[1] = 255;
    for (unsigned i = 2; i < sizeof(element); i++)
        element[i] = uint8_t(i * 7 + 3);
    element[256] = 0x77; // the byte that has no room
    ieee80211_node* ni = ieee80211_alloc_node(&ic->ic_sta, STATION);
    CHECK(ni != nullptr);
    ieee80211_saveie(&ni->ni_wpa_ie, element);
    CHECK(ni->ni_wpa_ie != nullptr);

    user_page page;
    CHECK(page.entered);
    constexpr size_t GUARD = 16, RECORD = sizeof(wlan_wpaie_req);
    static uint8_t buffer[GUARD + RECORD + GUARD];
    memset(buffer, 0xa5, sizeof(buffer));
    memcpy(buffer + GUARD, STATION, WLAN_ADDR_LEN);
    CHECK_EQ(copyout(buffer, user_ptr<void>(page.address(0)), sizeof(buffer)), 0);

    // The request takes its record from the 320-byte blocks, the one freed last first. A block freed here
    // is filled, and the bytes past the record must still be the filling after the request.
    constexpr size_t block_size = 320;
    static_assert(RECORD > 256 && RECORD < 320);
    void* freed = kmem_alloc(block_size, KM_SLEEP);
    kmem_free(freed, block_size);
    static uint8_t filling[block_size];
    debug_fill_freed(filling, block_size);

    wlan_request req = {};
    strlcpy(req.i_name, ic->ic_ifp->if_xname, sizeof(req.i_name));
    req.i_type = WLAN_REQ_WPAIE;
    req.i_len = uint16_t(RECORD + GUARD); // more room than the record: only the record is written
    req.i_data = page.address(GUARD);
    CHECK_EQ(ieee80211_ioctl(ic, WLANIOC_GET, &req), 0);
    CHECK_EQ(req.i_len, uint16_t(RECORD));

    uint8_t* reused = static_cast<uint8_t*>(kmem_alloc(block_size, KM_SLEEP));
    const bool same_block = reused == freed;
    const bool untouched = memcmp(reused + RECORD, filling + RECORD, block_size - RECORD) == 0;
    kmem_free(reused, block_size);
    CHECK(same_block); // else this test cannot see past the request's record
    CHECK(untouched);

    static uint8_t after[sizeof(buffer)];
    CHECK_EQ(copyin(user_ptr<const void>(page.address(0)), after, sizeof(after)), 0);
    for (size_t i = 0; i < GUARD; i++) {
        CHECK_EQ(after[i], 0xa5);
        CHECK_EQ(after[GUARD + RECORD + i], 0xa5);
    }
    CHECK_EQ(memcmp(after + GUARD, STATION, WLAN_ADDR_LEN), 0);
    CHECK_EQ(memcmp(after + GUARD + WLAN_ADDR_LEN, element, 256), 0);

    {
        spin_guard held(ic->ic_sta.nt_nodelock);
        ieee80211_node_reclaim(&ic->ic_sta, ni);
    }
}

// The element a station adds to its probe requests is the instance's own: it goes when the clone does. Freed
// blocks are handed out again the one freed last first, so that within a few allocations of its size the
// element's block must come back.
KERNEL_TEST(wlan_optional_element_goes_with_its_clone)
{
    ifnet* ifp = clone(32);
    CHECK(ifp != nullptr);
    ieee80211com* ic = instance(ifp);
    CHECK(ic != nullptr);
    constexpr uint16_t ELEMENT = 200;
    constexpr int TRIES = 64;
    user_page page;
    CHECK(page.entered);
    static uint8_t element[ELEMENT];
    element[0] = IEEE80211_ELEMID_VENDOR;
    element[1] = ELEMENT - 2;
    CHECK_EQ(copyout(element, user_ptr<void>(page.address(0)), sizeof(element)), 0);
    wlan_request req = {};
    strlcpy(req.i_name, ifp->if_xname, sizeof(req.i_name));
    req.i_type = WLAN_REQ_OPTIE;
    req.i_len = ELEMENT;
    req.i_data = page.address(0);
    CHECK_EQ(ieee80211_ioctl(ic, WLANIOC_SET, &req), 0);
    const void* kept = ic->ic_opt_ie;
    CHECK(kept != nullptr);
    CHECK_EQ(if_clone_destroy("wlsim32"), 0);

    static void* blocks[TRIES];
    bool given_back = false;
    for (void*& block : blocks) {
        block = kmem_alloc(ELEMENT, KM_SLEEP);
        given_back |= block == kept;
    }
    for (void* block : blocks)
        kmem_free(block, ELEMENT);
    CHECK(given_back);
}

// Under PHY type 0, bit j of a channel list names channel j + 1, so that bit 255 would name channel 256,
// one past the maps. That bit names nothing: beside a valid one only the valid channel becomes active, and
// alone it is a list of no channel. The map after the available one is the active one: with channel 0
// active, a read of the available map at 256 would find "channel 256" there. The "wi" record looks in the
// active map and then the available one, so that with channel 0 not active it would give EPERM.
KERNEL_TEST(wlan_channel_list_bit_255_names_nothing)
{
    ieee80211com* ic = instance(clone(7));
    CHECK(ic != nullptr);
    CHECK(!(ic->ic_ifp->if_flags & IFF_UP));
    static_assert(offsetof(ieee80211com, ic_chan_active) == offsetof(ieee80211com, ic_chan_avail) + 32);
    static_assert(offsetof(ieee80211com, ic_chan_scan) == offsetof(ieee80211com, ic_chan_active) + 32);
    const int phytype = ic->ic_phytype;
    ic->ic_phytype = 0;
    uint8_t active[WLAN_CHAN_BYTES], scan[WLAN_CHAN_BYTES];
    memcpy(active, ic->ic_chan_active, sizeof(active));
    memcpy(scan, ic->ic_chan_scan, sizeof(scan));
    user_page page;
    CHECK(page.entered);

    uint8_t last_alone[WLAN_CHAN_BYTES] = {}, last_and_six[WLAN_CHAN_BYTES] = {};
    wlan_setbit(last_alone, 255);
    wlan_setbit(last_and_six, 255);
    wlan_setbit(last_and_six, CHANNEL - 1);

    // The channel-list request.
    wlan_setbit(ic->ic_chan_active, 0);
    CHECK_EQ(chanlist_request(ic, page, last_alone), EINVAL);
    CHECK(wlan_isset(ic->ic_chan_active, 0)); // refused, so unchanged
    CHECK_EQ(chanlist_request(ic, page, last_and_six), 0);
    uint8_t only_six[WLAN_CHAN_BYTES] = {};
    wlan_setbit(only_six, CHANNEL);
    CHECK_EQ(memcmp(ic->ic_chan_active, only_six, sizeof(only_six)), 0);
    CHECK_EQ(memcmp(ic->ic_chan_scan, scan, sizeof(scan)), 0);

    // The "wi" record: a channel neither active nor available gives EPERM, a list of none EINVAL.
    memcpy(ic->ic_chan_active, active, sizeof(active));
    CHECK(!wlan_isset(ic->ic_chan_active, 0));
    CHECK_EQ(wi_chanlist_request(ic, page, last_alone), EINVAL);
    CHECK_EQ(memcmp(ic->ic_chan_active, active, sizeof(active)), 0);
    CHECK_EQ(memcmp(ic->ic_chan_scan, scan, sizeof(scan)), 0);

    memcpy(ic->ic_chan_active, active, sizeof(active));
    ic->ic_phytype = phytype;
}

// The statistics of release 2.0 are 41 of today's counters, in runs: old 0-7 from 0-7, 8-11 from 9-12, 12-22
// from 14-24, 23-26 from 26-29, 27-33 from 31-37, 34-36 from 50-52 and 37-40 from 58-61. Both requests that
// clear the counters do so only after a good copy.
KERNEL_TEST(wlan_statistics_of_both_layouts_clear_after_a_good_copy)
{
    ieee80211com* ic = instance(clone(7));
    CHECK(ic != nullptr);
    user_page page;
    CHECK(page.entered);
    struct run {
        unsigned old_first, first, count;
    };
    static constexpr run runs[] = {{0, 0, 8},   {8, 9, 4},   {12, 14, 11}, {23, 26, 4},
                                   {27, 31, 7}, {34, 50, 3}, {37, 58, 4}};
    constexpr unsigned COUNTERS = sizeof(wlan_stats) / sizeof(uint32_t);
    constexpr uint32_t MARK = 0x10000;
    auto* counters = reinterpret_cast<uint32_t*>(&ic->ic_stats);
    void* const unmapped = reinterpret_cast<void*>(uintptr_t{8}); // in the first page, which no program maps

    for (ioctl_word command : {WLANIOC_GET_ZSTATS, OSIOCG80211ZSTATS}) {
        const bool old = command == OSIOCG80211ZSTATS;
        {
            spl_guard vm(IPL_VM);
            for (unsigned i = 0; i < COUNTERS; i++)
                counters[i] = MARK + i;
        }
        ifreq ifr = {};
        memcpy(ifr.ifr_name, ic->ic_ifp->if_xname, IFNAMSIZ);
        if (old)
            ifr.ifr_ifru.ifru_data = unmapped;
        else
            ifr.ifr_ifru.ifru_b = {.b_buflen = sizeof(wlan_stats), .b_buf = unmapped};
        CHECK_EQ(ieee80211_ioctl(ic, command, &ifr), EFAULT);
        for (unsigned i = 0; i < COUNTERS; i++)
            CHECK_EQ(counters[i], MARK + i);

        if (old)
            ifr.ifr_ifru.ifru_data = page.address(0);
        else
            ifr.ifr_ifru.ifru_b = {.b_buflen = sizeof(wlan_stats), .b_buf = page.address(0)};
        CHECK_EQ(ieee80211_ioctl(ic, command, &ifr), 0);
        for (unsigned i = 0; i < COUNTERS; i++)
            CHECK_EQ(counters[i], 0u);
        kmem_ptr<wlan_stats> copied;
        CHECK_EQ(copyin(user_ptr<const void>(page.address(0)), copied.get(), sizeof(wlan_stats)), 0);
        const auto* seen = reinterpret_cast<const uint32_t*>(copied.get());
        if (!old) {
            for (unsigned i = 0; i < COUNTERS; i++)
                CHECK_EQ(seen[i], MARK + i);
            continue;
        }
        unsigned total = 0;
        for (const run& r : runs)
            for (unsigned i = 0; i < r.count; i++, total++)
                CHECK_EQ(seen[r.old_first + i], MARK + r.first + i);
        CHECK_EQ(total, sizeof(wlan_stats_20) / sizeof(uint32_t));
    }
}

// Encapsulation never takes the frame: when it fails, because the frame is shorter than its header, there
// is no room for the cipher's header or the cipher refuses, it returns null and the caller frees the frame
// once. The buffers in use come back to their level.
KERNEL_TEST(wlan_failed_encapsulation_leaves_the_frame_to_the_caller)
{
    ieee80211com* ic = instance(clone(7));
    CHECK(ic != nullptr);
    settle(hz / 4);
    const unsigned long before = mbufs_out();
    static constexpr uint8_t key[32] = {0x26, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    ieee80211_node* ni = ieee80211_ref_node(ic->ic_bss);
    enum shape { SHORT, NO_ROOM, COUNTERMEASURES };
    struct row {
        int cipher;
        shape how;
    };
    static constexpr row rows[] = {
        {WLAN_CIPHER_WEP, SHORT},   {WLAN_CIPHER_TKIP, SHORT},      {WLAN_CIPHER_AES_CCM, SHORT},
        {WLAN_CIPHER_WEP, NO_ROOM}, {WLAN_CIPHER_AES_CCM, NO_ROOM}, {WLAN_CIPHER_TKIP, COUNTERMEASURES},
    };
    for (const row& r : rows) {
        ieee80211_key* k = &ic_nw_keys(ic)[0];
        k->wk_keyix = 0;
        CHECK(ieee80211_crypto_newkey(ic, r.cipher, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, k));
        k->wk_keylen = uint8_t(r.cipher == WLAN_CIPHER_WEP ? 13 : 16);
        memset(k->wk_key, 0, sizeof(k->wk_key));
        memcpy(k->wk_key, key, sizeof(key));
        CHECK(ieee80211_crypto_setkey(ic, k, ic->ic_myaddr));
        ic_def_txkey(ic) = 0;
        if (r.how == COUNTERMEASURES)
            ic->ic_flags |= IEEE80211_F_COUNTERM;

        mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
        const int len = r.how == SHORT ? 16 : r.how == NO_ROOM ? int(MHLEN) : 40;
        if (r.how == COUNTERMEASURES)
            m->data += 64;
        memset(m->data, 0x3c, size_t(len));
        ieee80211_frame* wh = m->data_as<ieee80211_frame>();
        wh->i_fc[0] = IEEE80211_FC0_TYPE_DATA;
        wh->i_fc[1] = IEEE80211_FC1_DIR_NODS;
        memset(wh->i_addr1, 0xff, WLAN_ADDR_LEN); // group-addressed: the default key
        m->len = m->pkthdr.len = len;
        const uint32_t no_room = ic->ic_stats.tx_no_headroom, cm = ic->ic_stats.crypto_tkip_cm;
        CHECK(ieee80211_crypto_encap(ic, ni, m) == nullptr);
        if (r.how == NO_ROOM)
            CHECK_EQ(ic->ic_stats.tx_no_headroom, no_room + 1);
        if (r.how == COUNTERMEASURES)
            CHECK_EQ(ic->ic_stats.crypto_tkip_cm, cm + 1);
        // Still the caller's, whole enough to look at, and freed here once.
        CHECK(m->flags & MF_PKTHDR);
        CHECK_EQ(m->data_as<ieee80211_frame>()->i_fc[0], uint8_t(IEEE80211_FC0_TYPE_DATA));
        m_freem(m);

        ic->ic_flags &= ~IEEE80211_F_COUNTERM;
        ieee80211_crypto_delglobalkeys(ic);
        ic_def_txkey(ic) = IEEE80211_KEYIX_NONE;
    }
    ieee80211_free_node(ni);
    settle(hz / 4);
    CHECK_EQ(mbufs_out(), before);
}

// With privacy on and no key to protect it, a data frame is dropped and counted, not sent in the clear;
// only EAPOL, which brings the keys, leaves unprotected.
KERNEL_TEST(wlan_no_key_sends_nothing_in_the_clear)
{
    ieee80211com* ic = instance(clone(7));
    CHECK(ic != nullptr);
    ieee80211_crypto_delglobalkeys(ic);
    ic_def_txkey(ic) = IEEE80211_KEYIX_NONE;
    ic->ic_flags |= IEEE80211_F_PRIVACY;
    ieee80211_node* ni = ieee80211_ref_node(ic->ic_bss);
    for (uint16_t type : {ETHERTYPE_IP, ETHERTYPE_PAE}) {
        mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
        m->data += 64;
        memset(m->data, 0x5a, 60);
        ether_header* eh = m->data_as<ether_header>();
        memcpy(eh->ether_shost, ic->ic_myaddr, ETHER_ADDR_LEN);
        eh->ether_type[0] = uint8_t(type >> 8);
        eh->ether_type[1] = uint8_t(type);
        m->len = m->pkthdr.len = 60;
        const uint32_t no_key = ic->ic_stats.tx_no_def_key;
        m = ieee80211_encap(ic, m, ni);
        if (type == ETHERTYPE_PAE) {
            CHECK(m != nullptr);
            CHECK(!(m->data_as<ieee80211_frame>()->i_fc[1] & IEEE80211_FC1_WEP));
            CHECK_EQ(ic->ic_stats.tx_no_def_key, no_key);
        } else {
            CHECK(m == nullptr);
            CHECK_EQ(ic->ic_stats.tx_no_def_key, no_key + 1);
        }
        m_freem(m);
    }
    ic->ic_flags &= ~IEEE80211_F_PRIVACY;
    ieee80211_free_node(ni);
}
