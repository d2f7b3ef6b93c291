// The 802.11 requests on a clone of the software radio (the test image's wlsim), for the system tests: their
// edge cases, the statistics in both layouts, the media list, scan results, what an unprivileged user may do,
// and the sysctl nodes.
#include "abi/compat_if.h"
#include "abi/errno.h"
#include "abi/ieee80211.h"
#include "abi/if.h"
#include "abi/if_media.h"
#include "abi/socket.h"
#include "abi/sockio.h"
#include "abi/sysctl.h"
#include "check.h"

namespace {

// The interface that most helpers address. No test here destroys it, so whatever one test sets on
// it is still there for the next; tests that turn WEP or power saving on turn it off again before
// they end.
constexpr const char* CLONE = "wlsim7";
constexpr uid_t NOBODY = 1000;

// One datagram socket is opened on the first call and kept for the life of the process. These
// requests find the interface by the name in their argument, so the socket is only a handle for
// ioctl and is never bound or connected.
int sock()
{
    static int s = -1;
    if (s < 0)
        s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    return s;
}

// Works for the request types whose name field is i_name; ifreq calls its field ifr_name and needs
// interface_request. Every other field starts at zero, which the callers rely on for fields they
// don't set.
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

// Each test on the shared clone begins with this, so that it doesn't matter which of them runs
// first. A clone that exists already is fine; any other failure is not.
void make_clone()
{
    ifreq ifr = interface_request();
    if (ioctl(sock(), SIOCIFCREATE, &ifr) != 0)
        CHECK_EQ(errno, EEXIST);
}

// Returns the raw ioctl result, so that a caller can demand either success or a certain errno.
// get() checks for success itself.
int set(uint16_t type, int16_t value, void* data = nullptr, uint16_t len = 0)
{
    wlan_request req = named<wlan_request>();
    req.i_type = type;
    req.i_val = value;
    req.i_data = data;
    req.i_len = len;
    return ioctl(sock(), WLANIOC_SET, &req);
}

// Hands back the whole request, because the answer to a simple type comes in i_val, while bulk
// data goes through the pointer into the caller's buffer.
wlan_request get(uint16_t type, void* data = nullptr, uint16_t len = 0)
{
    wlan_request req = named<wlan_request>();
    req.i_type = type;
    req.i_data = data;
    req.i_len = len;
    CHECK_OK(ioctl(sock(), WLANIOC_GET, &req));
    return req;
}

// Does what set() does for an interface other than the shared clone, for types that need only
// i_val.
int set_on(const char* name, uint16_t type, int16_t value)
{
    wlan_request req{};
    strlcpy(req.i_name, name, sizeof req.i_name);
    req.i_type = type;
    req.i_val = value;
    return ioctl(sock(), WLANIOC_SET, &req);
}

wlan_request get_on(const char* name, uint16_t type)
{
    wlan_request req{};
    strlcpy(req.i_name, name, sizeof req.i_name);
    req.i_type = type;
    CHECK_OK(ioctl(sock(), WLANIOC_GET, &req));
    return req;
}

// The request writes through a pointer in the ifreq. The static buffer is cleared on each call and
// returned by value, so an earlier result stays as it was when this is called again;
// unprivileged_user compares two such results.
wlan_nwid get_nwid()
{
    static wlan_nwid nwid;
    nwid = {};
    ifreq ifr = interface_request();
    ifr.ifr_ifru.ifru_data = &nwid;
    CHECK_OK(ioctl(sock(), WLANIOC_GET_NWID, &ifr));
    return nwid;
}

// Passes all four key slots at once; a null pointer with length 0 leaves a slot without a key.
// defkid counts from 1, so 1 selects keys[0]. The cast is there only because the structure's
// pointer is not const.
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

// The record travels both ways through the same pointer: a get reads wi_type from it and writes
// the answer over it.
int wi(ioctl_word command, wi_request* wreq)
{
    ifreq ifr = interface_request();
    ifr.ifr_ifru.ifru_data = wreq;
    return ioctl(sock(), command, &ifr);
}

// Here the ifreq carries a length with the pointer, and the length bounds what is copied out. The
// older statistics request takes the pointer alone, so its test fills in the ifreq itself.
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
    // The same null pointers as in the refused call before: only the WEP mode differs.
    CHECK_OK(set_nwkey(WLAN_NWKEY_OPEN, 2, none, zero));
    // All four slots are filled, so no null pointer can be the cause of the refusal. What is wrong
    // is the length: a WEP key has 5 or 13 bytes, not 4.
    const uint8_t* four[4] = {key4, key4, key4, key4};
    const int fours[4] = {4, 4, 4, 4};
    CHECK_ERROR(set_nwkey(WLAN_NWKEY_WEP, 1, four, fours), EINVAL);
    // One good key in the default slot is enough; the other three may stay null.
    const uint8_t* thirteen[4] = {key13, nullptr, nullptr, nullptr};
    const int lengths[4] = {13, 0, 0, 0};
    CHECK_OK(set_nwkey(WLAN_NWKEY_WEP, 1, thirteen, lengths));
    CHECK_EQ(get(WLAN_REQ_PRIVACY).i_val, 1);
    // Read back as root: the key bytes are there.
    uint8_t back[16] = {};
    wlan_nwkey nwkey = named<wlan_nwkey>();
    // Only slot 0 gets a buffer, so only that key is fetched. Its length goes in as 0 and comes
    // back as 13.
    nwkey.i_key[0].i_keydat = back;
    CHECK_OK(ioctl(sock(), WLANIOC_GET_NWKEY, &nwkey));
    CHECK_EQ(nwkey.i_key[0].i_keylen, 13);
    CHECK_EQ(memcmp(back, key13, 13), 0);
    // WEP goes off again because the clone outlives this test.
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
    // Bit 100 lies in byte 12 (100 / 8) at position 4 (100 % 8), so that byte becomes 16 and the
    // rest of the list stays empty.
    list[100 / 8] = 1 << (100 % 8); // bit 100 names channel 101 for this radio
    CHECK_ERROR(set(WLAN_REQ_CHANLIST, 0, list, sizeof list), EINVAL);
    get(WLAN_REQ_CHANLIST, after, sizeof after);
    CHECK_EQ(memcmp(before, after, sizeof before), 0);
    // The fragmentation threshold, by both requests.
    CHECK_ERROR(set(WLAN_REQ_FRAGTHRESHOLD, 100), EINVAL);
    CHECK_OK(set(WLAN_REQ_FRAGTHRESHOLD, 256));
    CHECK_EQ(get(WLAN_REQ_FRAGTHRESHOLD).i_val, 256);
    // 2346 is the largest threshold 802.11 allows, so later tests on the clone run without
    // fragmentation.
    CHECK_OK(set(WLAN_REQ_FRAGTHRESHOLD, 2346));
    // Counters that were never set up, and modes with rules.
    CHECK_ERROR(set(WLAN_REQ_COUNTERMEASURES, 1), EINVAL);
    CHECK_ERROR(set(WLAN_REQ_RTSTHRESHOLD, 0), EINVAL);
    CHECK_ERROR(set(WLAN_REQ_DTIM_PERIOD, 3), EINVAL); // only for an access point or an IBSS
    CHECK_ERROR(set(WLAN_REQ_OPTIE + 200, 0), EINVAL);
    // MTU bounds.
    ifreq ifr = interface_request();
    // Values outside the accepted range on either side: 2291 is one more than the 2290 that is
    // taken below. The clone keeps the MTU of 2290 afterwards.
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
    // Larger than either layout, so that there are bytes behind the copied data to look at.
    static uint8_t buffer[400];
    // The fill marks bytes the kernel has not written. It must not be 0, or an untouched byte
    // would look like a cleared counter.
    memset(buffer, 0xee, sizeof buffer);
    CHECK_OK(stats(WLANIOC_GET_STATS, buffer, 100));
    CHECK_EQ(buffer[100], 0xee); // exactly 100 bytes
    // Zeroing happens only after a good copy.
    CHECK_ERROR(stats(WLANIOC_GET_ZSTATS, reinterpret_cast<void*>(8), sizeof(wlan_stats)), EFAULT);
    // This copy succeeds and so clears the counters; the plain read after it overwrites the buffer
    // and must find zero in each word.
    CHECK_OK(stats(WLANIOC_GET_ZSTATS, buffer, sizeof(wlan_stats)));
    CHECK_OK(stats(WLANIOC_GET_STATS, buffer, sizeof(wlan_stats)));
    // The structure is checked as a plain array of 32-bit counters, so a field of another width in
    // wlan_stats would need a different loop.
    const uint32_t* counters = reinterpret_cast<const uint32_t*>(buffer);
    for (unsigned i = 0; i < sizeof(wlan_stats) / 4; i++)
        CHECK_EQ(counters[i], 0u);
    // The layout of release 2.0: 164 bytes.
    memset(buffer, 0xee, sizeof buffer);
    ifreq ifr = interface_request();
    ifr.ifr_ifru.ifru_data = buffer;
    // This request is given no length and writes its whole fixed layout. Byte 163 is the last one
    // written, and it is 0 rather than 0xee because the counters were cleared just before; byte
    // 164 still holds the fill.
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
    // wi_len counts 16-bit words and includes the type word, so a record with a single value has
    // length 2.
    wreq.wi_len = 2;
    wreq.wi_val[0] = 1000;
    CHECK_OK(wi(WLANIOC_SET_WI, &wreq));
    // The record is wiped before the get, so the 1000 checked below can't be left over from the
    // set. The get needs only the type.
    wreq = {};
    wreq.wi_type = WI_RID_RTS_THRESH;
    CHECK_OK(wi(WLANIOC_GET_WI, &wreq));
    CHECK_EQ(wreq.wi_len, 2);
    CHECK_EQ(wreq.wi_val[0], 1000);
    // A threshold the fragmentation could not serve.
    wreq = {};
    wreq.wi_type = WI_RID_FRAG_THRESH_ANY;
    wreq.wi_len = 2;
    // The same value that the generic request for this threshold refuses in generic_requests.
    wreq.wi_val[0] = 100;
    CHECK_ERROR(wi(WLANIOC_SET_WI, &wreq), EINVAL);
    // Keys longer than the record holds.
    wreq = {};
    wreq.wi_type = WI_RID_DEFLT_CRYPT_KEYS;
    // One word for the type, then four whole keys converted from bytes to words. The record's
    // length is thus right, and only the key length set next can cause the refusal.
    wreq.wi_len = 1 + 4 * sizeof(wi_key) / 2;
    reinterpret_cast<wi_key*>(wreq.wi_val)[0].wi_keylen = 15;
    CHECK_ERROR(wi(WLANIOC_SET_WI, &wreq), EINVAL);
    // Refused and unknown records.
    wreq = {};
    // The current channel can be read but not set through this record. The error is EPERM even for
    // root, and the length is valid, so the refusal concerns the type.
    wreq.wi_type = WI_RID_CUR_CHAN;
    wreq.wi_len = 2;
    CHECK_ERROR(wi(WLANIOC_SET_WI, &wreq), EPERM);
    wreq = {};
    wreq.wi_type = 0x1234;
    wreq.wi_len = 2;
    CHECK_ERROR(wi(WLANIOC_SET_WI, &wreq), EINVAL);
    wreq = {};
    wreq.wi_type = WI_RID_RTS_THRESH;
    // A length of 0 does not even cover the type word, so there is no value to take although the
    // type is known.
    wreq.wi_len = 0;
    CHECK_ERROR(wi(WLANIOC_SET_WI, &wreq), EINVAL);
}

// The switches that two requests each set: every change reads back through the other request.
TEST(switches_read_back_through_either_request)
{
    make_clone();
    static wi_request wreq;
    // Both lambdas use the one static record and wipe it first, so nothing passes from one call to
    // the next.
    const auto set_wi = [](uint16_t type, uint16_t value) {
        wreq = {};
        wreq.wi_type = type;
        wreq.wi_len = 2;
        wreq.wi_val[0] = value;
        return wi(WLANIOC_SET_WI, &wreq);
    };
    const auto get_wi = [](uint16_t type) {
        wreq = {};
        wreq.wi_type = type;
        CHECK_OK(wi(WLANIOC_GET_WI, &wreq));
        return wreq.wi_val[0];
    };
    // In each pass the wi record writes the value and the other request writes its opposite, each
    // checked through its counterpart. The writes therefore run 1, 0, 0, 1, 1, 0, 0, 1, which also
    // covers setting a switch to the value it already has.
    for (uint16_t on : {1, 0, 1, 0}) {
        CHECK_OK(set_wi(WI_RID_ENCRYPTION, on));
        CHECK_EQ(get(WLAN_REQ_PRIVACY).i_val, on);
        CHECK_OK(set(WLAN_REQ_PRIVACY, int16_t(!on)));
        CHECK_EQ(get_wi(WI_RID_ENCRYPTION), !on);

        CHECK_OK(set_wi(WI_RID_PM_ENABLED, on));
        wlan_power_req power = named<wlan_power_req>();
        CHECK_OK(ioctl(sock(), WLANIOC_GET_POWER, &power));
        CHECK_EQ(power.i_enabled, on);
        // The structure just read is sent back with one field changed, so the other power settings
        // go back as they were.
        power.i_enabled = !on;
        CHECK_OK(ioctl(sock(), WLANIOC_SET_POWER, &power));
        CHECK_EQ(get_wi(WI_RID_PM_ENABLED), !on);
    }
    // The last pass has on = 0 and leaves both switches at 1. They must go off here:
    // unprivileged_user expects power saving to be off on this same clone.
    CHECK_OK(set(WLAN_REQ_PRIVACY, 0));
    CHECK_OK(set_wi(WI_RID_PM_ENABLED, 0));
}

// A channel list that names no channel is refused: a running station would have nothing left to scan, and
// each empty pass would start the next at once, without end.
TEST(an_empty_wi_channel_list_is_refused)
{
    make_clone();
    ifreq ifr = interface_request();
    // The flags are read first so that only IFF_UP changes. The interface has to be up, as the
    // refusal matters for a running station.
    CHECK_OK(ioctl(sock(), SIOCGIFFLAGS, &ifr));
    ifr.ifr_ifru.ifru_flags = int16_t(ifr.ifr_ifru.ifru_flags | IFF_UP);
    CHECK_OK(ioctl(sock(), SIOCSIFFLAGS, &ifr));
    static wi_request wreq;
    wreq = {};
    wreq.wi_type = WI_RID_CHANNEL_LIST;
    // One type word plus the bitmap in 16-bit words. The bitmap is still all zero from the wipe,
    // so the record is well formed but names no channel.
    wreq.wi_len = 1 + WLAN_CHAN_BYTES / 2;
    CHECK_ERROR(wi(WLANIOC_SET_WI, &wreq), EINVAL);
    // Bit n stands for channel n + 1, counted through bytes, hence the cast from the 16-bit words
    // of wi_val. This one-channel list is not put back, so later tests on the clone must not count
    // on other channels.
    reinterpret_cast<uint8_t*>(wreq.wi_val)[0] = 1 << 5; // channel 6
    CHECK_OK(wi(WLANIOC_SET_WI, &wreq));
    // The flags are fetched again, not reused, since other bits may have changed while the
    // interface was up.
    ifr = interface_request();
    CHECK_OK(ioctl(sock(), SIOCGIFFLAGS, &ifr));
    ifr.ifr_ifru.ifru_flags = int16_t(ifr.ifr_ifru.ifru_flags & ~IFF_UP);
    CHECK_OK(ioctl(sock(), SIOCSIFFLAGS, &ifr));
}

namespace {

// Must be at least the longest list expected. With 11a that is 200 words: 13 + 9 + 5 + 13 subtypes
// over the four modes, times 5 options. Without 11a it is 155.
constexpr int MEDIA_MOST = 256;

// A clone's media list, its current word and its active one.
struct media_list {
    int32_t words[MEDIA_MOST];
    int count, current, active;
};

// The kernel fills the static list through a pointer, and the caller gets a copy, so a list kept
// from one call can be compared with a later one.
media_list read_media(const char* name)
{
    static media_list list;
    list = {};
    ifmediareq request{};
    strlcpy(request.ifm_name, name, sizeof request.ifm_name);
    // Goes in as the room in the array and comes back as the number of words.
    request.ifm_count = MEDIA_MOST;
    request.ifm_ulist = list.words;
    CHECK_OK(ioctl(sock(), SIOCGIFMEDIA, &request));
    list.count = request.ifm_count;
    list.current = request.ifm_current;
    list.active = request.ifm_active;
    return list;
}

int set_media(const char* name, int word)
{
    ifreq ifr{};
    strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
    ifr.ifr_ifru.ifru_media = word;
    return ioctl(sock(), SIOCSIFMEDIA, &ifr);
}

// Serves for both creating and destroying, as the two commands take the same argument. Unlike
// make_clone it fails when the name already exists, so a test has to destroy what it creates.
void clone_named(const char* name, ioctl_word command)
{
    ifreq ifr{};
    strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
    CHECK_OK(ioctl(sock(), command, &ifr));
}

// The list a radio with these modes must offer: each mode's autoselect and rates (autoselect every rate of
// every mode), each alone and with the IBSS, host AP, ad-hoc demo and monitor options.
bool offers_exactly(const media_list& list, bool with_11a)
{
    static constexpr int DSSS[] = {IFM_IEEE80211_DS1, IFM_IEEE80211_DS2, IFM_IEEE80211_DS5,
                                   IFM_IEEE80211_DS11};
    static constexpr int OFDM[] = {IFM_IEEE80211_OFDM6,  IFM_IEEE80211_OFDM9,  IFM_IEEE80211_OFDM12,
                                   IFM_IEEE80211_OFDM18, IFM_IEEE80211_OFDM24, IFM_IEEE80211_OFDM36,
                                   IFM_IEEE80211_OFDM48, IFM_IEEE80211_OFDM54};
    // The first entry, 0, is the plain station. Ad-hoc demo has no bit of its own here but is the
    // ad-hoc option together with IFM_FLAG0.
    static constexpr int OPTIONS[] = {0, IFM_IEEE80211_ADHOC, IFM_IEEE80211_HOSTAP,
                                      IFM_IEEE80211_ADHOC | IFM_FLAG0, IFM_IEEE80211_MONITOR};
    struct mode_rates {
        int mode;
        bool dsss, ofdm;
    };
    // Mode 0 is autoselect and takes both rate sets. 11a has only OFDM rates, 11b only DSSS rates,
    // and 11g has both.
    const mode_rates modes[] = {{0, true, true},
                                {IFM_IEEE80211_11A, false, true},
                                {IFM_IEEE80211_11B, true, false},
                                {IFM_IEEE80211_11G, true, true}};
    int expected = 0;
    for (const mode_rates& m : modes) {
        if (m.mode == IFM_IEEE80211_11A && !with_11a)
            continue;
        // Room for autoselect and both rate sets, 13 entries, which autoselect and 11g fill
        // completely. A rate added to either table must be added to this size too.
        int subtypes[1 + 4 + 8] = {IFM_AUTO};
        int n = 1;
        for (int rate : DSSS)
            if (m.dsss)
                subtypes[n++] = rate;
        for (int rate : OFDM)
            if (m.ofdm)
                subtypes[n++] = rate;
        for (int i = 0; i < n; i++)
            for (int option : OPTIONS) {
                const int word = IFM_IEEE80211 | m.mode | subtypes[i] | option;
                bool listed = false;
                // The second bound matters because the reported count may exceed the array.
                for (int j = 0; j < list.count && j < MEDIA_MOST; j++)
                    listed |= list.words[j] == word;
                if (!listed) {
                    printf("media word 0x%x is not listed\n", word);
                    return false;
                }
                expected++;
            }
    }
    if (list.count != expected)
        printf("%d media words listed, %d expected\n", list.count, expected);
    // Every expected word has been found by now and no two of them are equal, so an equal count
    // means the list has neither extra words nor duplicates.
    return list.count == expected;
}

} // namespace

// The media list of a clone, and of one with only the 2 GHz channels, which has no 11a; an 11b word with the
// turbo option is refused and changes nothing; a host AP on autoselect takes the radio's first mode.
TEST(media_list)
{
    constexpr const char* BOTH_BANDS = "wlsim8";
    constexpr const char* ONLY_2GHZ = "wlsim9";
    clone_named(BOTH_BANDS, SIOCIFCREATE);
    // The setting has to be in place when the second clone is made, and the first is created
    // before it so as to keep both bands. It goes back to 0 at once, so later clones get both
    // bands again.
    CHECK_OK(sysctl_set("debug.wlsim.only_2ghz", 1));
    clone_named(ONLY_2GHZ, SIOCIFCREATE);
    CHECK_OK(sysctl_set("debug.wlsim.only_2ghz", 0));

    // Kept as the reference for the state after the refused word further down.
    const media_list both = read_media(BOTH_BANDS);
    CHECK(offers_exactly(both, true));
    CHECK(offers_exactly(read_media(ONLY_2GHZ), false));

    CHECK_ERROR(set_media(BOTH_BANDS, IFM_IEEE80211 | IFM_IEEE80211_11B | IFM_AUTO | IFM_IEEE80211_TURBO),
                EINVAL);
    CHECK_EQ(read_media(BOTH_BANDS).current, both.current);
    CHECK_EQ(read_media(BOTH_BANDS).active, both.active);

    for (auto [name, first] :
         {std::pair{BOTH_BANDS, IFM_IEEE80211_11A}, std::pair{ONLY_2GHZ, IFM_IEEE80211_11B}}) {
        CHECK_OK(set_media(name, IFM_IEEE80211 | IFM_AUTO | IFM_IEEE80211_HOSTAP));
        const media_list now = read_media(name);
        // The current word stays as it was set, with autoselect. Only the active word shows the
        // mode that was picked, which the mask separates from its other bits.
        CHECK_EQ(now.current, IFM_IEEE80211 | IFM_AUTO | IFM_IEEE80211_HOSTAP);
        CHECK_EQ(now.active & IFM_MMASK, first);
        CHECK(now.active & IFM_IEEE80211_HOSTAP);
        clone_named(name, SIOCIFDESTROY);
    }
}

namespace {

// Reads the flags, changes IFF_UP alone and writes them back. The cast is needed because the flags
// field is 16 bits wide and the expression is an int.
void set_up(const char* name, bool up)
{
    ifreq ifr{};
    strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
    CHECK_OK(ioctl(sock(), SIOCGIFFLAGS, &ifr));
    ifr.ifr_ifru.ifru_flags =
        int16_t(up ? ifr.ifr_ifru.ifru_flags | IFF_UP : ifr.ifr_ifru.ifru_flags & ~IFF_UP);
    CHECK_OK(ioctl(sock(), SIOCSIFFLAGS, &ifr));
}

// The length is not checked against the buffer: ssid must fit in i_nwid, and 802.11 allows a name
// at most 32 bytes. The name is sent with its length and without a terminator.
void set_ssid(const char* name, const char* ssid)
{
    static wlan_nwid nwid;
    nwid = {};
    nwid.i_len = uint8_t(strlen(ssid));
    memcpy(nwid.i_nwid, ssid, nwid.i_len);
    ifreq ifr{};
    strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
    ifr.ifr_ifru.ifru_data = &nwid;
    CHECK_OK(ioctl(sock(), WLANIOC_SET_NWID, &ifr));
}

// i_len goes in as the room in the buffer and comes back as the bytes used, which is the return
// value.
uint16_t scan_results(const char* name, uint8_t* buffer, uint16_t len)
{
    wlan_request req{};
    strlcpy(req.i_name, name, sizeof req.i_name);
    req.i_type = WLAN_REQ_SCAN_RESULTS;
    req.i_data = buffer;
    req.i_len = len;
    CHECK_OK(ioctl(sock(), WLANIOC_GET, &req));
    return req.i_len;
}

} // namespace

// A station that finds no network of its name keeps scanning, and its results list the two access points it
// hears. Into a buffer one byte short of two records the request copies the first whole and stops there.
TEST(scan_results_fill_only_whole_records)
{
    constexpr const char* ACCESS_POINTS[] = {"wlsim10", "wlsim11"};
    constexpr const char* STATION = "wlsim12";
    constexpr const char* SSIDS[] = {"one", "two"};
    for (int i = 0; i < 2; i++) {
        clone_named(ACCESS_POINTS[i], SIOCIFCREATE);
        // The interface becomes an access point and gets its name and channel before it goes up,
        // so it starts with all three in place.
        CHECK_OK(
            set_media(ACCESS_POINTS[i], IFM_IEEE80211 | IFM_IEEE80211_11G | IFM_AUTO | IFM_IEEE80211_HOSTAP));
        set_ssid(ACCESS_POINTS[i], SSIDS[i]);
        wlan_chan_req chan{};
        strlcpy(chan.i_name, ACCESS_POINTS[i], sizeof chan.i_name);
        chan.i_channel = 1;
        CHECK_OK(ioctl(sock(), WLANIOC_SET_CHANNEL, &chan));
        set_up(ACCESS_POINTS[i], true);
    }
    clone_named(STATION, SIOCIFCREATE);
    set_ssid(STATION, "nowhere");
    set_up(STATION, true);
    // Gives the station time to scan and hear both access points before its results are read.
    sleep_ms(4000);

    constexpr uint16_t ROOM = 1024;
    static uint8_t all[ROOM], some[ROOM];
    const uint16_t used = scan_results(STATION, all, ROOM);
    int found = 0, records = 0;
    uint16_t lengths[2] = {};
    // Records vary in length, so each one's isr_len leads to the next. A length of 0 would never
    // move on, which is one reason for the check on the next lines.
    for (uint16_t at = 0; at < used; records++) {
        const auto* record = reinterpret_cast<const wlan_scan_result*>(all + at);
        CHECK(record->isr_len >= sizeof(wlan_scan_result) && record->isr_len % 4 == 0);
        // The name follows the fixed part directly and has no terminator, so it is compared by its
        // stored length.
        const char* ssid = reinterpret_cast<const char*>(record + 1);
        for (int i = 0; i < 2; i++)
            if (record->isr_ssid_len == strlen(SSIDS[i]) &&
                memcmp(ssid, SSIDS[i], record->isr_ssid_len) == 0) {
                // Channel 1, set on both access points above, lies at 2412 MHz.
                CHECK_EQ(record->isr_freq, 2412);
                // One bit for each access point: 1 for "one", 2 for "two", so 3 below means both
                // were seen, in whatever order.
                found |= 1 << i;
            }
        if (records < 2)
            lengths[records] = record->isr_len;
        at = uint16_t(at + record->isr_len);
    }
    CHECK_EQ(found, 3);
    CHECK(records >= 2);

    memset(some, 0xee, sizeof some);
    // With two records of, say, 60 bytes each, the room is 119 and the answer must be 60. The
    // comparison with the first record needs both calls to list the results in the same order.
    CHECK_EQ(scan_results(STATION, some, uint16_t(lengths[0] + lengths[1] - 1)), lengths[0]);
    const auto* first = reinterpret_cast<const wlan_scan_result*>(all);
    const auto* only = reinterpret_cast<const wlan_scan_result*>(some);
    CHECK_EQ(only->isr_len, lengths[0]);
    CHECK_EQ(memcmp(only->isr_bssid, first->isr_bssid, sizeof first->isr_bssid), 0);
    // From the end of the first record on, the fill must be intact: no part of the second record
    // may have been written.
    for (uint16_t at = lengths[0]; at < ROOM; at++)
        CHECK_EQ(some[at], 0xee);

    set_up(STATION, false);
    for (const char* name : {STATION, ACCESS_POINTS[0], ACCESS_POINTS[1]})
        clone_named(name, SIOCIFDESTROY);
}

// The transmit-power limit takes 1 to 99 and reads back. The limit of one station has a request of its own,
// which an access point answers for a station it has let in, and refuses for any other address or a record of
// the wrong size.
TEST(transmit_power_requests)
{
    constexpr const char* ACCESS_POINT = "wlsim13";
    constexpr const char* STATION = "wlsim14";
    clone_named(ACCESS_POINT, SIOCIFCREATE);
    // The values directly outside the range on either side.
    for (int16_t refused : {0, 100})
        CHECK_ERROR(set_on(ACCESS_POINT, WLAN_REQ_TXPOWER, refused), EINVAL);
    CHECK_OK(set_on(ACCESS_POINT, WLAN_REQ_TXPOWER, 40));
    CHECK_EQ(get_on(ACCESS_POINT, WLAN_REQ_TXPOWER).i_val, 40);
    CHECK_OK(set_media(ACCESS_POINT, IFM_IEEE80211 | IFM_IEEE80211_11G | IFM_AUTO | IFM_IEEE80211_HOSTAP));
    set_ssid(ACCESS_POINT, "power");
    set_up(ACCESS_POINT, true);
    clone_named(STATION, SIOCIFCREATE);
    set_ssid(STATION, "power");
    set_up(STATION, true);

    static wi_request mac;
    mac = {};
    mac.wi_type = WI_RID_MAC_NODE;
    ifreq ifr{};
    // The ifreq is built by hand because wi() addresses the shared clone, and here the station's
    // own address is wanted.
    strlcpy(ifr.ifr_name, STATION, sizeof ifr.ifr_name);
    ifr.ifr_ifru.ifru_data = &mac;
    CHECK_OK(ioctl(sock(), WLANIOC_GET_WI, &ifr));
    static wlan_sta_txpow_req power;
    // Works on the static record power, so the caller sets the address and limit there before a
    // call and reads the answer there after it. The length is a parameter so that wrong sizes can
    // be tried.
    const auto station_power = [](ioctl_word command, uint16_t len) {
        wlan_request req{};
        strlcpy(req.i_name, ACCESS_POINT, sizeof req.i_name);
        req.i_type = WLAN_REQ_STA_TXPOW;
        req.i_data = &power;
        req.i_len = len;
        return ioctl(sock(), command, &req);
    };
    power = {};
    memcpy(power.it_macaddr, mac.wi_val, sizeof power.it_macaddr);
    bool joined = false;
    // The access point refuses the request until the station has joined, so the get itself serves
    // as the test for that. It is tried up to 100 times, 100 ms apart, or about 10 seconds.
    for (int tries = 0; tries < 100 && !joined; tries++) {
        joined = station_power(WLANIOC_GET, sizeof power) == 0;
        if (!joined)
            sleep_ms(100);
    }
    CHECK(joined);
    CHECK(power.it_txpow >= 1 && power.it_txpow <= 100);
    power.it_txpow = 23;
    CHECK_OK(station_power(WLANIOC_SET, sizeof power));
    // Cleared so that the 23 has to come from the access point and not from the set before.
    power.it_txpow = 0;
    CHECK_OK(station_power(WLANIOC_GET, sizeof power));
    CHECK_EQ(power.it_txpow, 23);
    // One byte too few and one too many: the size must match exactly. Both calls still name the
    // joined station, so the address can't be the cause.
    CHECK_ERROR(station_power(WLANIOC_GET, sizeof power - 1), EINVAL);
    CHECK_ERROR(station_power(WLANIOC_SET, sizeof power + 1), EINVAL);
    power.it_macaddr[5] ^= 0x40; // no such station
    CHECK_ERROR(station_power(WLANIOC_GET, sizeof power), EINVAL);
    CHECK_ERROR(station_power(WLANIOC_SET, sizeof power), EINVAL);

    set_up(STATION, false);
    for (const char* name : {STATION, ACCESS_POINT})
        clone_named(name, SIOCIFDESTROY);
}

// The parent puts the clone in a known state, a child without privileges tries to change it, and
// the parent then checks that nothing moved. Checking the error alone would miss a request that
// takes effect before it is refused.
TEST(unprivileged_user)
{
    make_clone();
    static uint8_t key[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const uint8_t* keys[4] = {key, nullptr, nullptr, nullptr};
    const int lengths[4] = {13, 0, 0, 0};
    // WEP has to be on beforehand: the child needs a key to read, and its attempt to turn WEP off
    // would otherwise change nothing that could be seen.
    CHECK_OK(set_nwkey(WLAN_NWKEY_WEP, 1, keys, lengths));
    const int rts = get(WLAN_REQ_RTSTHRESHOLD).i_val;
    const wlan_nwid nwid = get_nwid();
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
        ifreq ifr = interface_request();
        ifr.ifr_ifru.ifru_data = buffer;
        CHECK_ERROR(ioctl(sock(), OSIOCG80211ZSTATS, &ifr), EPERM);
        static wlan_nwid other;
        other = {.i_len = 5, .i_nwid = {'o', 't', 'h', 'e', 'r'}};
        ifr.ifr_ifru.ifru_data = &other;
        CHECK_ERROR(ioctl(sock(), WLANIOC_SET_NWID, &ifr), EPERM);
        wlan_power_req power = named<wlan_power_req>();
        power.i_enabled = 1;
        power.i_maxsleep = 300;
        CHECK_ERROR(ioctl(sock(), WLANIOC_SET_POWER, &power), EPERM);
        static wi_request wreq;
        wreq = {};
        wreq.wi_type = WI_RID_RTS_THRESH;
        wreq.wi_len = 2;
        wreq.wi_val[0] = 700;
        CHECK_ERROR(wi(WLANIOC_SET_WI, &wreq), EPERM);
        // A key reads back without its bytes and counters.
        static wlan_key_req ik;
        ik = {};
        // Index 0 is the key set above as default key 1, since this request counts from 0.
        ik.ik_keyix = 0;
        // The get itself is allowed to this user. The type and the length of 13 come back as they
        // are, while the key bytes and the receive counter read as zero.
        wlan_request req = get(WLAN_REQ_KEY, &ik, sizeof ik);
        (void)req;
        CHECK_EQ(ik.ik_type, WLAN_CIPHER_WEP);
        CHECK_EQ(ik.ik_keylen, 13);
        for (uint8_t byte : ik.ik_keydata)
            CHECK_EQ(byte, 0);
        CHECK_EQ(ik.ik_keyrsc, 0u);
    });
    // The child must be done before the settings are read, or the checks below could pass before
    // its attempts were made.
    CHECK_CHILD(child);
    CHECK_EQ(get(WLAN_REQ_RTSTHRESHOLD).i_val, rts);
    CHECK_EQ(get(WLAN_REQ_PRIVACY).i_val, 1);
    CHECK_EQ(get_nwid().i_len, nwid.i_len);
    CHECK_EQ(memcmp(get_nwid().i_nwid, nwid.i_nwid, sizeof nwid.i_nwid), 0);
    wlan_power_req power = named<wlan_power_req>();
    CHECK_OK(ioctl(sock(), WLANIOC_GET_POWER, &power));
    CHECK_EQ(power.i_enabled, 0);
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
    // The number in the subtree's name need not be the 7 of wlsim7, so the first 16 subtrees are
    // searched for the one whose parent is the clone. Numbers that don't exist simply fail and are
    // passed over.
    for (int n = 0; n < 16 && vap < 0; n++) {
        snprintf(name, sizeof name, "net.link.ieee80211.vap%d.parent", n);
        char parent[IFNAMSIZ + 1] = {};
        size_t size = sizeof parent;
        if (sysctlbyname(name, parent, &size, nullptr, 0) == 0 && strcmp(parent, CLONE) == 0)
            vap = n;
    }
    CHECK(vap >= 0);
    snprintf(name, sizeof name, "net.link.ieee80211.vap%d.inact_run", vap);
    // 40 seconds holds two whole steps of 15, so 30 is read back.
    int seconds = 40;
    CHECK_OK(sysctlbyname(name, nullptr, nullptr, &seconds, sizeof seconds));
    size_t size = sizeof seconds;
    CHECK_OK(sysctlbyname(name, &seconds, &size, nullptr, 0));
    CHECK_EQ(seconds, 30);
    // The node export copies its 108 bytes into each element and moves on by the element's size.
    int path[SYSCTL_MAX_DEPTH];
    // Goes in as the room in path and comes back as the length of the resolved name. The six
    // numbers appended below must fit in what is left.
    unsigned length = SYSCTL_MAX_DEPTH;
    CHECK_OK(sysctl_resolve("net.link.ieee80211.nodes", path, &length));
    constexpr int ELEMENT = 200;
    path[length] = 0;
    path[length + 1] = 0;
    path[length + 2] = 0;
    path[length + 3] = 0;
    // The caller chooses the element size and, in the next entry, how many elements it wants: one
    // of 200 bytes.
    path[length + 4] = ELEMENT;
    path[length + 5] = 1;
    // Has room for two elements, so the 200 bytes reported below show that the count of one was
    // respected, not that the buffer ran out.
    static uint8_t buffer[2 * ELEMENT];
    memset(buffer, 0xee, sizeof buffer);
    size = sizeof buffer;
    CHECK_OK(sysctl(path, length + 6, buffer, &size, nullptr, 0));
    CHECK_EQ(size, size_t(ELEMENT));
    CHECK_EQ(buffer[sizeof(wlan_node_sysctl) - 1] != 0xee || buffer[sizeof(wlan_node_sysctl)] == 0xee, true);
    // The byte right behind the copied structure still has the fill, although it belongs to the
    // 200-byte element.
    CHECK_EQ(buffer[sizeof(wlan_node_sysctl)], 0xee);
    path[length + 1] = 1; // an operation it does not have
    CHECK_ERROR(sysctl(path, length + 6, buffer, &size, nullptr, 0), EINVAL);
}
