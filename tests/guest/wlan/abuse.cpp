// abuse SEED CALLS [TRACE-FROM [AP STATION]]: random 802.11 requests at clones of the software radio (an
// access point and a station), CALLS as root and CALLS as uid 1000: generic gets and sets of types 0-80 with
// random values, lengths and data pointers, key records with wild key pointers, "wi" records, the statistics,
// the dedicated requests, media words and MTUs, and node exports with random names. Each user's calls run in
// a child, which must end by itself; the unprivileged one must still be uid 1000 afterwards. The clones are
// destroyed at the end, so that a caller can compare what the network holds with what it held before. Named
// interfaces (an adapter's, say) take the clones' places: the first becomes the access point, and both stay.
#include "abi/errno.h"
#include "abi/ieee80211.h"
#include "abi/if.h"
#include "abi/if_media.h"
#include "abi/socket.h"
#include "abi/sockio.h"
#include "abi/sysctl.h"
#include "check.h"

namespace {

const char* interfaces[] = {"wlsim3", "wlsim4"};
bool own_clones = true; // false for interfaces named on the command line
constexpr uid_t NOBODY = 1000;
constexpr size_t SCRATCH = 8192;
constexpr unsigned MOST_TYPE = 80;
constexpr uint16_t LENGTHS[] = {0,  1,  2,  3,   4,   6,   8,   13,   14,   15,   16,   32,
                                33, 34, 64, 255, 256, 257, 262, 1024, 4096, 8192, 65535};
constexpr uintptr_t WILD[] = {0, 1, 4, 0x1000, 0x80000000, 0x80001000, 0xa0000000, 0xbfc00000, 0xfffffff0};
constexpr uint16_t WI_TYPES[] = {0xfc01, 0xfc02, 0xfc03, 0xfc04, 0xfc07, 0xfc0e, 0xfc20, 0xfc21, 0xfc23,
                                 0xfc24, 0xfc25, 0xfc28, 0xfc2a, 0xfc2b, 0xfc32, 0xfc81, 0xfc82, 0xfc83,
                                 0xfc84, 0xfc85, 0xfc88, 0xfd01, 0xfd02, 0xfd42, 0xfd43, 0xfd44, 0xfd46,
                                 0xfd51, 0xfd55, 0xfd92, 0xfd93, 0xfdc1, 0x1234};

test_random dice(1);
int trace_from = -1; // the call from which each is told on the error output, to find a finding's cause
bool tracing;
uint8_t* scratch;
int sock;

uint32_t any() { return dice.below(4) == 0 ? dice.next() : dice.below(64); }

void* pointer()
{
    switch (dice.below(6)) {
    case 0:
        return reinterpret_cast<void*>(WILD[dice.below(sizeof WILD / sizeof WILD[0])]);
    case 1:
        return scratch + SCRATCH - dice.below(64) - 1; // near the end of the scratch
    case 2:
        return scratch + 1 + dice.below(7); // misaligned
    default:
        return scratch;
    }
}

void scramble()
{
    for (size_t i = 0; i < 512; i++)
        scratch[dice.below(SCRATCH)] = uint8_t(dice.next());
}

const char* clone() { return interfaces[dice.below(2)]; }

ifreq interface_request()
{
    ifreq ifr{};
    strlcpy(ifr.ifr_name, clone(), sizeof ifr.ifr_name);
    return ifr;
}

void generic()
{
    wlan_request req{};
    strlcpy(req.i_name, clone(), sizeof req.i_name);
    req.i_type = uint16_t(dice.below(4) == 0 ? dice.next() : dice.below(MOST_TYPE + 1));
    req.i_val = int16_t(any());
    req.i_len =
        dice.below(3) == 0 ? uint16_t(dice.next()) : LENGTHS[dice.below(sizeof LENGTHS / sizeof LENGTHS[0])];
    req.i_data = pointer();
    const bool setting = dice.below(2);
    if (tracing)
        dprintf(STDERR, "%s %s type %u val %d len %u data %p\n", setting ? "set" : "get", req.i_name,
                req.i_type, req.i_val, req.i_len, req.i_data);
    (void)ioctl(sock, setting ? WLANIOC_SET : WLANIOC_GET, &req);
}

void keys()
{
    wlan_nwkey nwkey{};
    strlcpy(nwkey.i_name, clone(), sizeof nwkey.i_name);
    nwkey.i_wepon = int32_t(any());
    nwkey.i_defkid = int32_t(dice.below(7)) - 1;
    for (wlan_nwkey_key& key : nwkey.i_key) {
        key.i_keylen = int32_t(dice.below(3) == 0 ? dice.next() : dice.below(20));
        key.i_keydat = dice.below(5) == 0 ? WLAN_NWKEY_KEEP : static_cast<uint8_t*>(pointer());
    }
    (void)ioctl(sock, dice.below(2) ? WLANIOC_SET_NWKEY : WLANIOC_GET_NWKEY, &nwkey);
}

void wi()
{
    wi_request* wreq = reinterpret_cast<wi_request*>(scratch);
    wreq->wi_type = WI_TYPES[dice.below(sizeof WI_TYPES / sizeof WI_TYPES[0])];
    wreq->wi_len = uint16_t(dice.below(3) == 0 ? dice.next() : dice.below(40));
    ifreq ifr = interface_request();
    ifr.ifr_ifru.ifru_data = dice.below(6) == 0 ? pointer() : wreq;
    const bool setting = dice.below(2);
    if (tracing)
        dprintf(STDERR, "wi %s %s type 0x%x len %u\n", setting ? "set" : "get", ifr.ifr_name, wreq->wi_type,
                wreq->wi_len);
    (void)ioctl(sock, setting ? WLANIOC_SET_WI : WLANIOC_GET_WI, &ifr);
}

void statistics()
{
    ifreq ifr = interface_request();
    ifr.ifr_ifru.ifru_b.b_buflen = dice.below(3) == 0 ? dice.next() : dice.below(600);
    ifr.ifr_ifru.ifru_b.b_buf = pointer();
    (void)ioctl(sock, dice.below(4) == 0 ? WLANIOC_GET_ZSTATS : WLANIOC_GET_STATS, &ifr);
}

void dedicated()
{
    const uint32_t which = dice.below(5);
    if (tracing)
        dprintf(STDERR, "dedicated %u\n", which);
    switch (which) {
    case 0: {
        wlan_chan_req chan{};
        strlcpy(chan.i_name, clone(), sizeof chan.i_name);
        chan.i_channel = uint16_t(dice.below(3) == 0 ? dice.next() : dice.below(300));
        (void)ioctl(sock, dice.below(2) ? WLANIOC_SET_CHANNEL : WLANIOC_GET_CHANNEL, &chan);
        break;
    }
    case 1: {
        wlan_bssid_req bssid{};
        strlcpy(bssid.i_name, clone(), sizeof bssid.i_name);
        for (uint8_t& b : bssid.i_bssid)
            b = uint8_t(dice.next());
        (void)ioctl(sock, dice.below(2) ? WLANIOC_SET_BSSID : WLANIOC_GET_BSSID, &bssid);
        break;
    }
    case 2: {
        wlan_power_req power{};
        strlcpy(power.i_name, clone(), sizeof power.i_name);
        power.i_enabled = int32_t(any());
        power.i_maxsleep = int32_t(any());
        (void)ioctl(sock, dice.below(2) ? WLANIOC_SET_POWER : WLANIOC_GET_POWER, &power);
        break;
    }
    case 3: {
        ifreq ifr = interface_request();
        ifr.ifr_ifru.ifru_data = pointer();
        (void)ioctl(sock, dice.below(2) ? WLANIOC_SET_NWID : WLANIOC_GET_NWID, &ifr);
        break;
    }
    default: {
        ifreq ifr = interface_request();
        if (dice.below(2)) {
            ifr.ifr_ifru.ifru_mtu = int32_t(dice.below(3) == 0 ? dice.next() : 20 + dice.below(2300));
            (void)ioctl(sock, SIOCSIFMTU, &ifr);
        } else {
            ifr.ifr_ifru.ifru_media = int32_t(IFM_IEEE80211 | dice.below(32) | dice.below(8) << 8 |
                                              dice.below(4) << 16 | (dice.below(4) == 0 ? dice.next() : 0));
            (void)ioctl(sock, SIOCSIFMEDIA, &ifr);
        }
        break;
    }
    }
}

void node_export(const int* path, unsigned length)
{
    int name[SYSCTL_MAX_DEPTH];
    memcpy(name, path, length * sizeof(int));
    const unsigned extra = dice.below(8);
    for (unsigned i = 0; i < extra && length + i < SYSCTL_MAX_DEPTH; i++)
        name[length + i] = dice.below(3) == 0 ? int(dice.next()) : int(dice.below(300)) - 2;
    size_t size = dice.below(3) == 0 ? dice.next() : dice.below(SCRATCH);
    (void)sysctl(name, length + extra, dice.below(6) == 0 ? pointer() : scratch,
                 dice.below(8) == 0 ? reinterpret_cast<size_t*>(pointer()) : &size, nullptr, 0);
}

void calls(uint32_t seed, int count, const int* export_path, unsigned export_length)
{
    dice = test_random(seed);
    for (int n = 0; n < count; n++) {
        if (n % 16 == 0)
            scramble();
        const uint32_t kind = dice.below(10);
        tracing = trace_from >= 0 && n >= trace_from;
        if (tracing)
            dprintf(STDERR, "call %d kind %u\n", n, kind);
        switch (kind) {
        case 0:
        case 1:
        case 2:
        case 3:
            generic();
            break;
        case 4:
            keys();
            break;
        case 5:
            wi();
            break;
        case 6:
            statistics();
            break;
        case 7:
        case 8:
            dedicated();
            break;
        default:
            node_export(export_path, export_length);
            break;
        }
    }
}

void clones(unsigned long command)
{
    if (!own_clones)
        return;
    for (const char* name : interfaces) {
        ifreq ifr{};
        strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
        (void)ioctl(sock, command, &ifr);
    }
}

// Runs the calls in a child as `uid`; true when it ended by itself and, unprivileged, stayed so.
bool run_as(uid_t uid, uint32_t seed, int count, const int* path, unsigned length)
{
    const pid_t child = fork();
    if (child == 0) {
        if (uid != 0 && setuid(uid) != 0)
            exit(3);
        calls(seed, count, path, length);
        exit(uid != 0 && (getuid() != uid || geteuid() != uid) ? 4 : 0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return false;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        printf("abuse: the calls as uid %u ended with status %#x\n", unsigned(uid), unsigned(status));
        return false;
    }
    return true;
}

int number(const char* text)
{
    int value = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        value = value * 10 + (*text - '0');
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4 && argc != 6) {
        dprintf(STDERR, "usage: abuse SEED CALLS [TRACE-FROM [AP STATION]]\n");
        return 2;
    }
    if (argc == 6) {
        interfaces[0] = argv[4];
        interfaces[1] = argv[5];
        own_clones = false;
    }
    const uint32_t seed = uint32_t(number(argv[1]));
    const int count = number(argv[2]);
    if (argc >= 4)
        trace_from = number(argv[3]);
    scratch = static_cast<uint8_t*>(malloc(SCRATCH));
    sock = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    clones(SIOCIFCREATE);
    // The first an access point, the second a station; both up.
    wlan_request req{};
    strlcpy(req.i_name, interfaces[0], sizeof req.i_name);
    req.i_type = WLAN_REQ_SSID;
    req.i_len = 2;
    req.i_data = const_cast<char*>("zv");
    (void)ioctl(sock, WLANIOC_SET, &req);
    ifreq ifr{};
    strlcpy(ifr.ifr_name, interfaces[0], sizeof ifr.ifr_name);
    ifr.ifr_ifru.ifru_media = int32_t(IFM_IEEE80211 | IFM_AUTO | IFM_IEEE80211_HOSTAP);
    (void)ioctl(sock, SIOCSIFMEDIA, &ifr);
    for (const char* name : interfaces) {
        strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
        CHECK_OK(ioctl(sock, SIOCGIFFLAGS, &ifr));
        ifr.ifr_ifru.ifru_flags = int16_t(ifr.ifr_ifru.ifru_flags | IFF_UP);
        CHECK_OK(ioctl(sock, SIOCSIFFLAGS, &ifr));
    }
    int path[SYSCTL_MAX_DEPTH];
    unsigned length = SYSCTL_MAX_DEPTH;
    CHECK_OK(sysctl_resolve("net.link.ieee80211.nodes", path, &length));

    const bool root = run_as(0, seed * 2, count, path, length);
    const bool nobody = run_as(NOBODY, seed * 2 + 1, count, path, length);
    clones(SIOCIFDESTROY);
    printf("abuse: %d calls as root%s, %d as uid %u%s\n", count, root ? "" : " (failed)", count,
           unsigned(NOBODY), nobody ? "" : " (failed)");
    return root && nobody ? 0 : 1;
}
