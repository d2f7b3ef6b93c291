// The 802.11 requests on a clone of the software radio (the test image's wlsim), for the system tests: their
// edge cases, the statistics in both layouts, what an unprivileged user may do, and the sysctl nodes.
#include "abi/compat_if.h"
#include "abi/errno.h"
#include "abi/ieee80211.h"
#include "abi/if.h"
#include "abi/socket.h"
#include "abi/sockio.h"
#include "abi/sysctl.h"
#include "check.h"

namespace {

constexpr const char* CLONE = "wlsim7";
constexpr uid_t NOBODY = 1000;

int sock()
{
    static int s = -1;
    if (s < 0)
        s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    return s;
}

template <typename T>
T named()
{
    T request{};
    strlcpy(request.i_name, CLONE, sizeof request.i_name);
    return request;
}

ifreq interface_request()
{
    ifreq ifr{};
    strlcpy(ifr.ifr_name, CLONE, sizeof ifr.ifr_name);
    return ifr;
}

void make_clone()
{
    ifreq ifr = interface_request();
    if (ioctl(sock(), SIOCIFCREATE, &ifr) != 0)
        CHECK_EQ(errno, EEXIST);
}

int set(uint16_t type, int16_t value, void* data = nullptr, uint16_t len = 0)
{
    wlan_request req = named<wlan_request>();
    req.i_type = type;
    req.i_val = value;
    req.i_data = data;
    req.i_len = len;
    return ioctl(sock(), WLANIOC_SET, &req);
}

wlan_request get(uint16_t type, void* data = nullptr, uint16_t len = 0)
{
    wlan_request req = named<wlan_request>();
    req.i_type = type;
    req.i_data = data;
    req.i_len = len;
    CHECK_OK(ioctl(sock(), WLANIOC_GET, &req));
    return req;
}

int set_nwkey(int wepon, int defkid, const uint8_t* keys[4], const int lengths[4])
{
    wlan_nwkey nwkey = named<wlan_nwkey>();
    nwkey.i_wepon = wepon;
    nwkey.i_defkid = defkid;
    for (int i = 0; i < 4; i++) {
        nwkey.i_key[i].i_keydat = const_cast<uint8_t*>(keys[i]);
        nwkey.i_key[i].i_keylen = lengths[i];
    }
    return ioctl(sock(), WLANIOC_SET_NWKEY, &nwkey);
}

int wi(ioctl_word command, wi_request* wreq)
{
    ifreq ifr = interface_request();
    ifr.ifr_ifru.ifru_data = wreq;
    return ioctl(sock(), command, &ifr);
}

int stats(ioctl_word command, void* buffer, uint32_t len)
{
    ifreq ifr = interface_request();
    ifr.ifr_ifru.ifru_b.b_buflen = len;
    ifr.ifr_ifru.ifru_b.b_buf = buffer;
    return ioctl(sock(), command, &ifr);
}

} // namespace

TEST(wep_key_requests)
{
    make_clone();
    static const uint8_t key13[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, key4[4] = {1, 2, 3, 4};
    const uint8_t* none[4] = {};
    const int zero[4] = {};
    // The default key's pointer may be null only while WEP goes off.
    CHECK_ERROR(set_nwkey(WLAN_NWKEY_WEP, 2, none, zero), EINVAL);
    CHECK_OK(set_nwkey(WLAN_NWKEY_OPEN, 2, none, zero));
    const uint8_t* four[4] = {key4, key4, key4, key4};
    const int fours[4] = {4, 4, 4, 4};
    CHECK_ERROR(set_nwkey(WLAN_NWKEY_WEP, 1, four, fours), EINVAL);
    const uint8_t* thirteen[4] = {key13, nullptr, nullptr, nullptr};
    const int lengths[4] = {13, 0, 0, 0};
    CHECK_OK(set_nwkey(WLAN_NWKEY_WEP, 1, thirteen, lengths));
    CHECK_EQ(get(WLAN_REQ_PRIVACY).i_val, 1);
    // Read back as root: the key bytes are there.
    uint8_t back[16] = {};
    wlan_nwkey nwkey = named<wlan_nwkey>();
    nwkey.i_key[0].i_keydat = back;
    CHECK_OK(ioctl(sock(), WLANIOC_GET_NWKEY, &nwkey));
    CHECK_EQ(nwkey.i_key[0].i_keylen, 13);
    CHECK_EQ(memcmp(back, key13, 13), 0);
    CHECK_OK(set_nwkey(WLAN_NWKEY_OPEN, 1, none, zero));
}

TEST(generic_requests)
{
    make_clone();
    // The network name has its own request.
    CHECK_ERROR(set(WLAN_REQ_SSID, 0), EINVAL);
    // A channel list of channels the radio lacks changes nothing.
    uint8_t list[WLAN_CHAN_BYTES] = {}, before[WLAN_CHAN_BYTES] = {}, after[WLAN_CHAN_BYTES] = {};
    get(WLAN_REQ_CHANLIST, before, sizeof before);
    list[100 / 8] = 1 << (100 % 8); // bit 100 names channel 101 for this radio
    CHECK_ERROR(set(WLAN_REQ_CHANLIST, 0, list, sizeof list), EINVAL);
    get(WLAN_REQ_CHANLIST, after, sizeof after);
    CHECK_EQ(memcmp(before, after, sizeof before), 0);
    // The fragmentation threshold, by both requests.
    CHECK_ERROR(set(WLAN_REQ_FRAGTHRESHOLD, 100), EINVAL);
    CHECK_OK(set(WLAN_REQ_FRAGTHRESHOLD, 256));
    CHECK_EQ(get(WLAN_REQ_FRAGTHRESHOLD).i_val, 256);
    CHECK_OK(set(WLAN_REQ_FRAGTHRESHOLD, 2346));
    // Counters that were never set up, and modes with rules.
    CHECK_ERROR(set(WLAN_REQ_COUNTERMEASURES, 1), EINVAL);
    CHECK_ERROR(set(WLAN_REQ_RTSTHRESHOLD, 0), EINVAL);
    CHECK_ERROR(set(WLAN_REQ_DTIM_PERIOD, 3), EINVAL); // only for an access point or an IBSS
    CHECK_ERROR(set(WLAN_REQ_OPTIE + 200, 0), EINVAL);
    // MTU bounds.
    ifreq ifr = interface_request();
    for (int32_t mtu : {31, 2291}) {
        ifr.ifr_ifru.ifru_mtu = mtu;
        CHECK_ERROR(ioctl(sock(), SIOCSIFMTU, &ifr), EINVAL);
    }
    ifr.ifr_ifru.ifru_mtu = 2290;
    CHECK_OK(ioctl(sock(), SIOCSIFMTU, &ifr));
}

TEST(statistics)
{
    make_clone();
    static uint8_t buffer[400];
    memset(buffer, 0xee, sizeof buffer);
    CHECK_OK(stats(WLANIOC_GET_STATS, buffer, 100));
    CHECK_EQ(buffer[100], 0xee); // exactly 100 bytes
    // Zeroing happens only after a good copy.
    CHECK_ERROR(stats(WLANIOC_GET_ZSTATS, reinterpret_cast<void*>(8), sizeof(wlan_stats)), EFAULT);
    CHECK_OK(stats(WLANIOC_GET_ZSTATS, buffer, sizeof(wlan_stats)));
    CHECK_OK(stats(WLANIOC_GET_STATS, buffer, sizeof(wlan_stats)));
    const uint32_t* counters = reinterpret_cast<const uint32_t*>(buffer);
    for (unsigned i = 0; i < sizeof(wlan_stats) / 4; i++)
        CHECK_EQ(counters[i], 0u);
    // The layout of release 2.0: 164 bytes.
    memset(buffer, 0xee, sizeof buffer);
    ifreq ifr = interface_request();
    ifr.ifr_ifru.ifru_data = buffer;
    CHECK_OK(ioctl(sock(), OSIOCG80211ZSTATS, &ifr));
    CHECK_EQ(buffer[163], 0);
    CHECK_EQ(buffer[164], 0xee);
}

TEST(wi_records)
{
    make_clone();
    static wi_request wreq;
    // A round trip of the RTS threshold.
    wreq = {};
    wreq.wi_type = WI_RID_RTS_THRESH;
    wreq.wi_len = 2;
    wreq.wi_val[0] = 1000;
    CHECK_OK(wi(WLANIOC_SET_WI, &wreq));
    wreq = {};
    wreq.wi_type = WI_RID_RTS_THRESH;
    CHECK_OK(wi(WLANIOC_GET_WI, &wreq));
    CHECK_EQ(wreq.wi_len, 2);
    CHECK_EQ(wreq.wi_val[0], 1000);
    // A threshold the fragmentation could not serve.
    wreq = {};
    wreq.wi_type = WI_RID_FRAG_THRESH_ANY;
    wreq.wi_len = 2;
    wreq.wi_val[0] = 100;
    CHECK_ERROR(wi(WLANIOC_SET_WI, &wreq), EINVAL);
    // Keys longer than the record holds.
    wreq = {};
    wreq.wi_type = WI_RID_DEFLT_CRYPT_KEYS;
    wreq.wi_len = 1 + 4 * sizeof(wi_key) / 2;
    reinterpret_cast<wi_key*>(wreq.wi_val)[0].wi_keylen = 15;
    CHECK_ERROR(wi(WLANIOC_SET_WI, &wreq), EINVAL);
    // Refused and unknown records.
    wreq = {};
    wreq.wi_type = WI_RID_CUR_CHAN;
    wreq.wi_len = 2;
    CHECK_ERROR(wi(WLANIOC_SET_WI, &wreq), EPERM);
    wreq = {};
    wreq.wi_type = 0x1234;
    wreq.wi_len = 2;
    CHECK_ERROR(wi(WLANIOC_SET_WI, &wreq), EINVAL);
    wreq = {};
    wreq.wi_type = WI_RID_RTS_THRESH;
    wreq.wi_len = 0;
    CHECK_ERROR(wi(WLANIOC_SET_WI, &wreq), EINVAL);
}

// A channel list that names no channel is refused: a running station would have nothing left to scan, and
// each empty pass would start the next at once, without end.
TEST(an_empty_wi_channel_list_is_refused)
{
    make_clone();
    ifreq ifr = interface_request();
    CHECK_OK(ioctl(sock(), SIOCGIFFLAGS, &ifr));
    ifr.ifr_ifru.ifru_flags = int16_t(ifr.ifr_ifru.ifru_flags | IFF_UP);
    CHECK_OK(ioctl(sock(), SIOCSIFFLAGS, &ifr));
    static wi_request wreq;
    wreq = {};
    wreq.wi_type = WI_RID_CHANNEL_LIST;
    wreq.wi_len = 1 + WLAN_CHAN_BYTES / 2;
    CHECK_ERROR(wi(WLANIOC_SET_WI, &wreq), EINVAL);
    reinterpret_cast<uint8_t*>(wreq.wi_val)[0] = 1 << 5; // channel 6
    CHECK_OK(wi(WLANIOC_SET_WI, &wreq));
    ifr = interface_request();
    CHECK_OK(ioctl(sock(), SIOCGIFFLAGS, &ifr));
    ifr.ifr_ifru.ifru_flags = int16_t(ifr.ifr_ifru.ifru_flags & ~IFF_UP);
    CHECK_OK(ioctl(sock(), SIOCSIFFLAGS, &ifr));
}

TEST(unprivileged_user)
{
    make_clone();
    static uint8_t key[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const uint8_t* keys[4] = {key, nullptr, nullptr, nullptr};
    const int lengths[4] = {13, 0, 0, 0};
    CHECK_OK(set_nwkey(WLAN_NWKEY_WEP, 1, keys, lengths));
    const int rts = get(WLAN_REQ_RTSTHRESHOLD).i_val;
    const pid_t child = spawn([&] {
        become_user(NOBODY);
        CHECK_ERROR(set(WLAN_REQ_RTSTHRESHOLD, 500), EPERM);
        wlan_chan_req chan = named<wlan_chan_req>();
        chan.i_channel = 6;
        CHECK_ERROR(ioctl(sock(), WLANIOC_SET_CHANNEL, &chan), EPERM);
        wlan_bssid_req bssid = named<wlan_bssid_req>();
        CHECK_ERROR(ioctl(sock(), WLANIOC_SET_BSSID, &bssid), EPERM);
        const uint8_t* none[4] = {};
        const int zero[4] = {};
        CHECK_ERROR(set_nwkey(WLAN_NWKEY_OPEN, 1, none, zero), EPERM);
        static uint8_t buffer[sizeof(wlan_stats)];
        CHECK_ERROR(stats(WLANIOC_GET_ZSTATS, buffer, sizeof buffer), EPERM);
        // A key reads back without its bytes and counters.
        static wlan_key_req ik;
        ik = {};
        ik.ik_keyix = 0;
        wlan_request req = get(WLAN_REQ_KEY, &ik, sizeof ik);
        (void)req;
        CHECK_EQ(ik.ik_type, WLAN_CIPHER_WEP);
        CHECK_EQ(ik.ik_keylen, 13);
        for (uint8_t byte : ik.ik_keydata)
            CHECK_EQ(byte, 0);
        CHECK_EQ(ik.ik_keyrsc, 0u);
    });
    CHECK_CHILD(child);
    CHECK_EQ(get(WLAN_REQ_RTSTHRESHOLD).i_val, rts);
    CHECK_EQ(get(WLAN_REQ_PRIVACY).i_val, 1);
    const uint8_t* none[4] = {};
    const int zero[4] = {};
    CHECK_OK(set_nwkey(WLAN_NWKEY_OPEN, 1, none, zero));
}

TEST(sysctl_nodes)
{
    make_clone();
    // The clone's own subtree: inactivity in seconds, kept in steps of 15.
    char name[64];
    int vap = -1;
    for (int n = 0; n < 16 && vap < 0; n++) {
        snprintf(name, sizeof name, "net.link.ieee80211.vap%d.parent", n);
        char parent[IFNAMSIZ + 1] = {};
        size_t size = sizeof parent;
        if (sysctlbyname(name, parent, &size, nullptr, 0) == 0 && strcmp(parent, CLONE) == 0)
            vap = n;
    }
    CHECK(vap >= 0);
    snprintf(name, sizeof name, "net.link.ieee80211.vap%d.inact_run", vap);
    int seconds = 40;
    CHECK_OK(sysctlbyname(name, nullptr, nullptr, &seconds, sizeof seconds));
    size_t size = sizeof seconds;
    CHECK_OK(sysctlbyname(name, &seconds, &size, nullptr, 0));
    CHECK_EQ(seconds, 30);
    // The node export copies its 108 bytes into each element and moves on by the element's size.
    int path[SYSCTL_MAX_DEPTH];
    unsigned length = SYSCTL_MAX_DEPTH;
    CHECK_OK(sysctl_resolve("net.link.ieee80211.nodes", path, &length));
    constexpr int ELEMENT = 200;
    path[length] = 0;
    path[length + 1] = 0;
    path[length + 2] = 0;
    path[length + 3] = 0;
    path[length + 4] = ELEMENT;
    path[length + 5] = 1;
    static uint8_t buffer[2 * ELEMENT];
    memset(buffer, 0xee, sizeof buffer);
    size = sizeof buffer;
    CHECK_OK(sysctl(path, length + 6, buffer, &size, nullptr, 0));
    CHECK_EQ(size, size_t(ELEMENT));
    CHECK_EQ(buffer[sizeof(wlan_node_sysctl) - 1] != 0xee || buffer[sizeof(wlan_node_sysctl)] == 0xee, true);
    CHECK_EQ(buffer[sizeof(wlan_node_sysctl)], 0xee);
    path[length + 1] = 1; // an operation it does not have
    CHECK_ERROR(sysctl(path, length + 6, buffer, &size, nullptr, 0), EINVAL);
}
