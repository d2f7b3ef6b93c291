// wlan: shows and changes the settings of a wireless interface.
//
//     wlan IF                                   the network name, channel, BSSID, media and privacy
//     wlan IF ssid NAME | channel N|any | bssid MAC|none
//     wlan IF mode station|ibss|adhoc-demo|hostap|monitor [phy 11a|11b|11g|auto] [rate MBPS]
//     wlan IF phy 11a|11b|11g|auto
//     wlan IF wep on|off [default N] [key N HEX]...
//     wlan IF key wep|tkip|ccmp|none INDEX|unicast HEX [default] [mac MAC] [rsc N]
//     wlan IF delkey INDEX|unicast [mac MAC]
//     wlan IF wpa N | ciphers MASK | mcastcipher N | keymgmt MASK | rsncaps N | optie HEX
//     wlan IF scan | results | stations | nodes | sta-stats MAC | stats [zero]
//     wlan IF mlme assoc|disassoc|deauth|authorize|unauthorize MAC [reason N] [ssid NAME]
//     wlan IF acl open|allow|deny|flush|detach | acl add|remove MAC
//     wlan IF powersave on|off [sleep N]
//     wlan IF txpower N | dtim N | bintval N | rts N | frag N | roaming N | protmode N | mcastrate N
//     wlan IF wme cwmin|cwmax|aifs|txop|acm|ackpolicy AC VALUE [bss]
//     wlan IF get TYPE | set TYPE VALUE [HEX]
//     wlan IF wi get TYPE | wi set TYPE WORD...
//
// Numbers may be decimal or 0x-hexadecimal. Each failure is reported with the name of its error.
#include "abi/ieee80211.h"
#include "abi/if_media.h"
#include "abi/sockio.h"
#include "abi/sysctl.h"
#include "inet.h"
#include "runtime.h"

namespace {

const char* interface;
int sock;

const char* error_name(int error)
{
    switch (error) {
#define ERROR_NAME(name, value, words)                                                                       \
    case name:                                                                                               \
        return #name;
        ERROR_NUMBERS(ERROR_NAME)
    default:
        return "unknown error";
    }
}

[[noreturn]] void fail(const char* subject)
{
    dprintf(STDERR, "wlan: %s: %s\n", subject, error_name(errno));
    exit(1);
}

[[noreturn]] void usage()
{
    dprintf(STDERR, "usage: wlan IF [setting [value...]]\n");
    exit(2);
}

bool parse_number(const char* text, long* value)
{
    bool negative = *text == '-';
    if (negative)
        text++;
    unsigned base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    if (*text == 0)
        return false;
    long result = 0;
    for (; *text; text++) {
        unsigned digit;
        if (*text >= '0' && *text <= '9')
            digit = unsigned(*text - '0');
        else if (base == 16 && *text >= 'a' && *text <= 'f')
            digit = unsigned(*text - 'a' + 10);
        else if (base == 16 && *text >= 'A' && *text <= 'F')
            digit = unsigned(*text - 'A' + 10);
        else
            return false;
        result = result * long(base) + long(digit);
    }
    *value = negative ? -result : result;
    return true;
}

long number(const char* text)
{
    long value;
    if (text == nullptr || !parse_number(text, &value)) {
        dprintf(STDERR, "wlan: not a number: %s\n", text ? text : "(none)");
        exit(2);
    }
    return value;
}

// The length of a network's name, which a longer one would be cut to: another network's name, perhaps.
uint8_t ssid_length(const char* name)
{
    const size_t length = strlen(name);
    if (length > WLAN_NWID_LEN) {
        dprintf(STDERR, "wlan: an SSID is at most %u bytes\n", unsigned(WLAN_NWID_LEN));
        exit(2);
    }
    return uint8_t(length);
}

// Hexadecimal bytes, with or without colons.
size_t hex_bytes(const char* text, uint8_t* out, size_t room)
{
    size_t n = 0;
    auto nibble = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    if (text[0] == '0' && text[1] == 'x')
        text += 2;
    while (*text) {
        if (*text == ':') {
            text++;
            continue;
        }
        const int high = nibble(text[0]), low = text[1] ? nibble(text[1]) : -1;
        if (high < 0 || low < 0 || n == room) {
            dprintf(STDERR, "wlan: bad hexadecimal bytes\n");
            exit(2);
        }
        out[n++] = uint8_t(high << 4 | low);
        text += 2;
    }
    return n;
}

void mac_of(const char* text, uint8_t* mac)
{
    if (text == nullptr || !ether_parse(text, mac)) {
        dprintf(STDERR, "wlan: not an address: %s\n", text ? text : "(none)");
        exit(2);
    }
}

template <typename T>
T named()
{
    T request{};
    strlcpy(request.i_name, interface, sizeof request.i_name);
    return request;
}

ifreq interface_request()
{
    ifreq ifr{};
    strlcpy(ifr.ifr_name, interface, sizeof ifr.ifr_name);
    return ifr;
}

void request(ioctl_word command, void* data, const char* subject)
{
    if (ioctl(sock, command, data) != 0)
        fail(subject);
}

int set_type(uint16_t type, long value, void* data = nullptr, size_t len = 0)
{
    wlan_request req = named<wlan_request>();
    req.i_type = type;
    req.i_val = int16_t(value);
    req.i_data = data;
    req.i_len = uint16_t(len);
    return ioctl(sock, WLANIOC_SET, &req);
}

void set_or_fail(uint16_t type, long value, void* data = nullptr, size_t len = 0)
{
    if (set_type(type, value, data, len) != 0)
        fail("set");
}

wlan_request get_type(uint16_t type, void* data = nullptr, size_t len = 0, long value = 0)
{
    wlan_request req = named<wlan_request>();
    req.i_type = type;
    req.i_val = int16_t(value);
    req.i_data = data;
    req.i_len = uint16_t(len);
    request(WLANIOC_GET, &req, "get");
    return req;
}

// Counter names, in the order of the statistics record.
constexpr const char* counter_names[] = {
    "rx_bad_version",
    "rx_too_short",
    "rx_wrong_bss",
    "rx_dup_frames",
    "rx_wrong_dir",
    "rx_mcast_echo",
    "rx_not_assoc",
    "rx_no_privacy",
    "rx_unencrypted_drop",
    "rx_wep_fail",
    "rx_decap_fail",
    "rx_mgt_discard",
    "rx_ctl",
    "rx_beacon",
    "rx_rates_too_big",
    "rx_elem_missing",
    "rx_elem_too_big",
    "rx_elem_too_small",
    "rx_elem_unknown",
    "rx_bad_chan",
    "rx_chan_mismatch",
    "rx_node_alloc",
    "rx_ssid_mismatch",
    "rx_auth_unsupported",
    "rx_auth_fail",
    "rx_auth_countermeasures",
    "rx_assoc_bss",
    "rx_assoc_not_auth",
    "rx_assoc_cap_mismatch",
    "rx_assoc_no_rate",
    "rx_assoc_bad_wpa_ie",
    "rx_deauth_recv",
    "rx_disassoc_recv",
    "rx_bad_subtype",
    "rx_no_buf",
    "rx_decrypt_crc",
    "rx_ahdemo_mgt",
    "rx_bad_auth",
    "rx_unauth_port",
    "rx_bad_keyid",
    "rx_ccmp_replay",
    "rx_ccmp_format",
    "rx_ccmp_mic",
    "rx_tkip_replay",
    "rx_tkip_format",
    "rx_tkip_mic",
    "rx_tkip_icv",
    "rx_bad_cipher",
    "rx_no_cipher_ctx",
    "rx_acl",
    "tx_no_buf",
    "tx_no_node",
    "tx_unknown_mgt",
    "tx_bad_cipher",
    "tx_no_def_key",
    "tx_no_headroom",
    "tx_frag_frames",
    "tx_frags",
    "scan_active",
    "scan_passive",
    "node_timeout",
    "crypto_no_mem",
    "crypto_tkip",
    "crypto_tkip_enmic",
    "crypto_tkip_demic",
    "crypto_tkip_cm",
    "crypto_ccmp",
    "crypto_wep",
    "crypto_setkey_cipher",
    "crypto_setkey_nokey",
    "crypto_delkey",
    "crypto_bad_cipher",
    "crypto_no_cipher",
    "crypto_attach_fail",
    "crypto_sw_fallback",
    "crypto_key_fail",
    "crypto_enmic_fail",
    "ibss_cap_mismatch",
    "ibss_no_rate",
    "ps_unassoc",
    "ps_bad_aid",
    "ps_q_empty",
    "ff_reserved0",
    "ff_reserved1",
    "ff_reserved2",
    "ff_reserved3",
    "ff_reserved4",
    "rx_bad_bintval",
};
static_assert(countof(counter_names) == 88);

void show_stats(bool zero)
{
    static wlan_stats stats;
    ifreq ifr = interface_request();
    ifr.ifr_ifru.ifru_b.b_buflen = sizeof stats;
    ifr.ifr_ifru.ifru_b.b_buf = &stats;
    request(zero ? WLANIOC_GET_ZSTATS : WLANIOC_GET_STATS, &ifr, "statistics");
    const uint32_t* counters = reinterpret_cast<const uint32_t*>(&stats);
    for (size_t i = 0; i < countof(counter_names); i++)
        if (counters[i])
            printf("%s %u\n", counter_names[i], counters[i]);
}

struct named_value {
    const char* name;
    long value;
};

long lookup(const named_value* table, size_t count, const char* name)
{
    for (size_t i = 0; i < count; i++)
        if (strcmp(table[i].name, name) == 0)
            return table[i].value;
    long value;
    if (name && parse_number(name, &value))
        return value;
    dprintf(STDERR, "wlan: unknown: %s\n", name ? name : "(none)");
    exit(2);
}

constexpr named_value ciphers[] = {{"wep", WLAN_CIPHER_WEP},     {"tkip", WLAN_CIPHER_TKIP},
                                   {"ocb", WLAN_CIPHER_AES_OCB}, {"ccmp", WLAN_CIPHER_AES_CCM},
                                   {"ckip", WLAN_CIPHER_CKIP},   {"none", WLAN_CIPHER_NONE}};
constexpr named_value mlme_ops[] = {{"assoc", WLAN_MLME_ASSOC},
                                    {"disassoc", WLAN_MLME_DISASSOC},
                                    {"deauth", WLAN_MLME_DEAUTH},
                                    {"authorize", WLAN_MLME_AUTHORIZE},
                                    {"unauthorize", WLAN_MLME_UNAUTHORIZE}};
constexpr named_value acl_commands[] = {{"open", WLAN_MACCMD_POLICY_OPEN},
                                        {"allow", WLAN_MACCMD_POLICY_ALLOW},
                                        {"deny", WLAN_MACCMD_POLICY_DENY},
                                        {"flush", WLAN_MACCMD_FLUSH},
                                        {"detach", WLAN_MACCMD_DETACH}};
constexpr named_value wme_params[] = {{"cwmin", WLAN_REQ_WME_CWMIN}, {"cwmax", WLAN_REQ_WME_CWMAX},
                                      {"aifs", WLAN_REQ_WME_AIFS},   {"txop", WLAN_REQ_WME_TXOPLIMIT},
                                      {"acm", WLAN_REQ_WME_ACM},     {"ackpolicy", WLAN_REQ_WME_ACKPOLICY}};
constexpr named_value simple_settings[] = {
    {"wpa", WLAN_REQ_WPA},
    {"ciphers", WLAN_REQ_UCASTCIPHERS},
    {"mcastcipher", WLAN_REQ_MCASTCIPHER},
    {"keymgmt", WLAN_REQ_KEYMGTALGS},
    {"rsncaps", WLAN_REQ_RSNCAPS},
    {"txpower", WLAN_REQ_TXPOWER},
    {"dtim", WLAN_REQ_DTIM_PERIOD},
    {"bintval", WLAN_REQ_BEACON_INTERVAL},
    {"rts", WLAN_REQ_RTSTHRESHOLD},
    {"frag", WLAN_REQ_FRAGTHRESHOLD},
    {"roaming", WLAN_REQ_ROAMING},
    {"protmode", WLAN_REQ_PROTMODE},
    {"mcastrate", WLAN_REQ_MCAST_RATE},
    {"authmode", WLAN_REQ_AUTHMODE},
    {"hidessid", WLAN_REQ_HIDESSID},
    {"apbridge", WLAN_REQ_APBRIDGE},
    {"pureg", WLAN_REQ_PUREG},
    {"wme-enable", WLAN_REQ_WME},
    {"countermeasures", WLAN_REQ_COUNTERMEASURES},
    {"privacy", WLAN_REQ_PRIVACY},
    {"dropunencrypted", WLAN_REQ_DROPUNENCRYPTED},
};

int media_word()
{
    ifmediareq imr{};
    strlcpy(imr.ifm_name, interface, sizeof imr.ifm_name);
    request(SIOCGIFMEDIA, &imr, "media");
    return imr.ifm_current;
}

void set_media(int word)
{
    ifreq ifr = interface_request();
    ifr.ifr_ifru.ifru_media = word;
    request(SIOCSIFMEDIA, &ifr, "media");
}

int phy_bits(const char* name)
{
    constexpr named_value phys[] = {
        {"auto", 0}, {"11a", IFM_IEEE80211_11A}, {"11b", IFM_IEEE80211_11B}, {"11g", IFM_IEEE80211_11G}};
    return int(lookup(phys, countof(phys), name));
}

int rate_subtype(long mbps)
{
    constexpr named_value rates[] = {
        {"1", IFM_IEEE80211_DS1},     {"2", IFM_IEEE80211_DS2},     {"5", IFM_IEEE80211_DS5},
        {"11", IFM_IEEE80211_DS11},   {"6", IFM_IEEE80211_OFDM6},   {"9", IFM_IEEE80211_OFDM9},
        {"12", IFM_IEEE80211_OFDM12}, {"18", IFM_IEEE80211_OFDM18}, {"24", IFM_IEEE80211_OFDM24},
        {"36", IFM_IEEE80211_OFDM36}, {"48", IFM_IEEE80211_OFDM48}, {"54", IFM_IEEE80211_OFDM54}};
    char text[16];
    snprintf(text, sizeof text, "%ld", mbps);
    for (const named_value& rate : rates)
        if (strcmp(rate.name, text) == 0)
            return int(rate.value);
    dprintf(STDERR, "wlan: no such rate: %ld\n", mbps);
    exit(2);
}

void mode(char** argv)
{
    constexpr named_value modes[] = {{"station", 0},
                                     {"ibss", IFM_IEEE80211_ADHOC},
                                     {"adhoc-demo", IFM_IEEE80211_ADHOC | IFM_FLAG0},
                                     {"hostap", IFM_IEEE80211_HOSTAP},
                                     {"monitor", IFM_IEEE80211_MONITOR}};
    int word = IFM_IEEE80211 | int(lookup(modes, countof(modes), argv[0]));
    int phy = media_word() & IFM_MMASK, subtype = IFM_AUTO;
    for (char** arg = argv + 1; *arg; arg++) {
        if (strcmp(*arg, "phy") == 0 && arg[1])
            phy = phy_bits(*++arg);
        else if (strcmp(*arg, "rate") == 0 && arg[1])
            subtype = rate_subtype(number(*++arg));
        else
            usage();
    }
    set_media(word | phy | subtype);
}

void show()
{
    wlan_nwid nwid{};
    ifreq ifr = interface_request();
    ifr.ifr_ifru.ifru_data = &nwid;
    request(WLANIOC_GET_NWID, &ifr, "ssid");
    wlan_chan_req chan = named<wlan_chan_req>();
    request(WLANIOC_GET_CHANNEL, &chan, "channel");
    wlan_bssid_req bssid = named<wlan_bssid_req>();
    request(WLANIOC_GET_BSSID, &bssid, "bssid");
    printf("ssid \"%.*s\" channel %u bssid %s\n", int(min<unsigned>(nwid.i_len, WLAN_NWID_LEN)),
           reinterpret_cast<const char*>(nwid.i_nwid), chan.i_channel, ether_text(bssid.i_bssid));
    printf("media 0x%x privacy %d wpa %d\n", media_word(), get_type(WLAN_REQ_PRIVACY).i_val,
           get_type(WLAN_REQ_WPA).i_val);
}

void wep(char** argv)
{
    static uint8_t keys[WLAN_WEP_NKID][WLAN_KEYBUF_SIZE];
    wlan_nwkey nwkey = named<wlan_nwkey>();
    nwkey.i_wepon = strcmp(argv[0], "on") == 0 ? WLAN_NWKEY_WEP : WLAN_NWKEY_OPEN;
    nwkey.i_defkid = 1;
    for (char** arg = argv + 1; *arg; arg++) {
        if (strcmp(*arg, "default") == 0 && arg[1]) {
            nwkey.i_defkid = int(number(*++arg));
        } else if (strcmp(*arg, "key") == 0 && arg[1] && arg[2]) {
            const long n = number(*++arg);
            if (n < 1 || n > long(WLAN_WEP_NKID))
                usage();
            nwkey.i_key[n - 1].i_keylen = int(hex_bytes(*++arg, keys[n - 1], sizeof keys[n - 1]));
            nwkey.i_key[n - 1].i_keydat = keys[n - 1];
        } else {
            usage();
        }
    }
    request(WLANIOC_SET_NWKEY, &nwkey, "wep");
}

void key(char** argv)
{
    static wlan_key_req ik;
    ik = {};
    if (!argv[0] || !argv[1] || !argv[2])
        usage();
    ik.ik_type = uint8_t(lookup(ciphers, countof(ciphers), argv[0]));
    ik.ik_keyix = strcmp(argv[1], "unicast") == 0 ? WLAN_KEYIX_NONE : uint16_t(number(argv[1]));
    ik.ik_keylen = uint8_t(hex_bytes(argv[2], ik.ik_keydata, sizeof ik.ik_keydata));
    ik.ik_flags = WLAN_KEY_XMIT | WLAN_KEY_RECV;
    for (char** arg = argv + 3; *arg; arg++) {
        if (strcmp(*arg, "default") == 0)
            ik.ik_flags |= WLAN_KEY_DEFAULT;
        else if (strcmp(*arg, "mac") == 0 && arg[1])
            mac_of(*++arg, ik.ik_macaddr);
        else if (strcmp(*arg, "rsc") == 0 && arg[1])
            ik.ik_keyrsc = uint64_t(number(*++arg));
        else
            usage();
    }
    set_or_fail(WLAN_REQ_KEY, 0, &ik, sizeof ik);
    explicit_memset(&ik, 0, sizeof ik);
}

void delkey(char** argv)
{
    wlan_delkey_req dk{};
    if (!argv[0])
        usage();
    dk.idk_keyix = strcmp(argv[0], "unicast") == 0 ? WLAN_DELKEY_UNICAST : uint8_t(number(argv[0]));
    if (argv[1] && strcmp(argv[1], "mac") == 0)
        mac_of(argv[2], dk.idk_macaddr);
    set_or_fail(WLAN_REQ_DELKEY, 0, &dk, sizeof dk);
}

void mlme(char** argv)
{
    wlan_mlme_req mr{};
    if (!argv[0] || !argv[1])
        usage();
    mr.im_op = uint8_t(lookup(mlme_ops, countof(mlme_ops), argv[0]));
    mac_of(argv[1], mr.im_macaddr);
    for (char** arg = argv + 2; *arg; arg++) {
        if (strcmp(*arg, "reason") == 0 && arg[1]) {
            mr.im_reason = uint16_t(number(*++arg));
        } else if (strcmp(*arg, "ssid") == 0 && arg[1]) {
            mr.im_ssid_len = ssid_length(arg[1]);
            memcpy(mr.im_ssid, *++arg, mr.im_ssid_len);
        } else {
            usage();
        }
    }
    set_or_fail(WLAN_REQ_MLME, 0, &mr, sizeof mr);
}

void scan_results()
{
    static uint8_t buffer[16384];
    const wlan_request req = get_type(WLAN_REQ_SCAN_RESULTS, buffer, sizeof buffer);
    for (size_t off = 0; off + sizeof(wlan_scan_result) <= req.i_len;) {
        const wlan_scan_result* sr = reinterpret_cast<const wlan_scan_result*>(buffer + off);
        if (sr->isr_len == 0)
            break;
        const char* ssid = reinterpret_cast<const char*>(sr + 1);
        printf("%s %u MHz rssi %u caps 0x%x \"%.*s\"\n", ether_text(sr->isr_bssid), sr->isr_freq,
               sr->isr_rssi, sr->isr_capinfo, int(sr->isr_ssid_len), ssid);
        off += sr->isr_len;
    }
}

void stations()
{
    static uint8_t buffer[16384];
    const wlan_request req = get_type(WLAN_REQ_STA_INFO, buffer, sizeof buffer);
    for (size_t off = 0; off + sizeof(wlan_sta_info) <= req.i_len;) {
        const wlan_sta_info* si = reinterpret_cast<const wlan_sta_info*>(buffer + off);
        if (si->isi_len == 0)
            break;
        printf("%s aid %u %u MHz rssi %u flags 0x%x inact %u\n", ether_text(si->isi_macaddr),
               si->isi_associd & 0x3fff, si->isi_freq, si->isi_rssi, si->isi_state, si->isi_inact);
        off += si->isi_len;
    }
}

// Every node of the interface's tables, as the node export gives them.
void nodes()
{
    ifreq ifr{};
    strlcpy(ifr.ifr_name, interface, sizeof ifr.ifr_name);
    if (ioctl(sock, SIOCGIFINDEX, &ifr) != 0)
        fail("index");
    int name[SYSCTL_MAX_DEPTH];
    unsigned length = SYSCTL_MAX_DEPTH - WLAN_SYSCTL_NODENAMELEN;
    if (sysctl_resolve("net.link.ieee80211.nodes", name, &length) != 0)
        fail("net.link.ieee80211.nodes");
    const int export_name[WLAN_SYSCTL_NODENAMELEN] = {
        int(ifr.ifr_ifru.ifru_value), 0, 0, 0, int(sizeof(wlan_node_sysctl)), WLAN_SYSCTL_UNLIMITED};
    memcpy(name + length, export_name, sizeof export_name);
    length += WLAN_SYSCTL_NODENAMELEN;
    size_t size = 0;
    if (sysctl(name, length, nullptr, &size, nullptr, 0) != 0)
        fail("nodes");
    wlan_node_sysctl* records = static_cast<wlan_node_sysctl*>(malloc(size ? size : 1));
    if (records == nullptr || sysctl(name, length, records, &size, nullptr, 0) != 0)
        fail("nodes");
    for (size_t i = 0; i < size / sizeof(wlan_node_sysctl); i++) {
        const wlan_node_sysctl& ns = records[i];
        printf("%s ", ether_text(ns.ns_macaddr)); // one buffer for each text
        printf("bssid %s aid %u %u MHz rssi %u inact %u%s%s%s\n", ether_text(ns.ns_bssid),
               ns.ns_associd & 0x3fff, ns.ns_freq, ns.ns_rssi, ns.ns_inact,
               ns.ns_flags & WLAN_NODE_SYSCTL_F_STA ? " station-table" : "",
               ns.ns_flags & WLAN_NODE_SYSCTL_F_SCAN ? " scan-table" : "",
               ns.ns_flags & WLAN_NODE_SYSCTL_F_BSS ? " bss" : "");
    }
    free(records);
}

void sta_stats(const char* mac)
{
    static wlan_sta_stats stats;
    stats = {};
    mac_of(mac, stats.is_u_macaddr);
    get_type(WLAN_REQ_STA_STATS, &stats, sizeof stats);
    const wlan_node_stats& s = stats.is_stats;
    printf("rx_data %u rx_mgmt %u rx_ctrl %u rx_bytes %llu rx_dup %u rx_wepfail %u rx_demicfail %u\n",
           s.rx_data, s.rx_mgmt, s.rx_ctrl, static_cast<unsigned long long>(s.rx_bytes), s.rx_dup,
           s.rx_wepfail, s.rx_demicfail);
    printf("tx_data %u tx_mgmt %u tx_bytes %llu tx_deauth %u tx_disassoc %u\n", s.tx_data, s.tx_mgmt,
           static_cast<unsigned long long>(s.tx_bytes), s.tx_deauth, s.tx_disassoc);
}

void wi(char** argv)
{
    static wi_request wreq;
    wreq = {};
    if (!argv[0] || !argv[1])
        usage();
    wreq.wi_type = uint16_t(number(argv[1]));
    ifreq ifr = interface_request();
    ifr.ifr_ifru.ifru_data = &wreq;
    if (strcmp(argv[0], "get") == 0) {
        request(WLANIOC_GET_WI, &ifr, "wi get");
        printf("len %u:", wreq.wi_len);
        for (unsigned i = 0; i + 1 < wreq.wi_len && i < WI_MAX_DATALEN; i++)
            printf(" 0x%04x", wreq.wi_val[i]);
        printf("\n");
        return;
    }
    if (strcmp(argv[0], "set") != 0)
        usage();
    unsigned n = 0;
    for (char** arg = argv + 2; *arg && n < WI_MAX_DATALEN; arg++)
        wreq.wi_val[n++] = uint16_t(number(*arg));
    wreq.wi_len = uint16_t(n + 1);
    request(WLANIOC_SET_WI, &ifr, "wi set");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        usage();
    interface = argv[1];
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0)
        fail("socket");
    if (argc == 2) {
        show();
        return 0;
    }
    const char* setting = argv[2];
    char** rest = argv + 3;
    auto want = [&](int count) {
        for (int i = 0; i < count; i++)
            if (rest[i] == nullptr)
                usage();
    };
    if (strcmp(setting, "ssid") == 0) {
        want(1);
        wlan_nwid nwid{};
        nwid.i_len = ssid_length(rest[0]);
        memcpy(nwid.i_nwid, rest[0], nwid.i_len);
        ifreq ifr = interface_request();
        ifr.ifr_ifru.ifru_data = &nwid;
        request(WLANIOC_SET_NWID, &ifr, "ssid");
    } else if (strcmp(setting, "channel") == 0) {
        want(1);
        wlan_chan_req chan = named<wlan_chan_req>();
        chan.i_channel = strcmp(rest[0], "any") == 0 ? WLAN_CHAN_ANY : uint16_t(number(rest[0]));
        request(WLANIOC_SET_CHANNEL, &chan, "channel");
    } else if (strcmp(setting, "bssid") == 0) {
        want(1);
        wlan_bssid_req bssid = named<wlan_bssid_req>();
        if (strcmp(rest[0], "none") != 0)
            mac_of(rest[0], bssid.i_bssid);
        request(WLANIOC_SET_BSSID, &bssid, "bssid");
    } else if (strcmp(setting, "mode") == 0) {
        want(1);
        mode(rest);
    } else if (strcmp(setting, "phy") == 0) {
        want(1);
        set_media((media_word() & ~(IFM_MMASK | IFM_SMASK)) | phy_bits(rest[0]));
    } else if (strcmp(setting, "wep") == 0) {
        want(1);
        wep(rest);
    } else if (strcmp(setting, "key") == 0) {
        key(rest);
    } else if (strcmp(setting, "delkey") == 0) {
        delkey(rest);
    } else if (strcmp(setting, "optie") == 0) {
        want(1);
        static uint8_t ie[WLAN_MAX_OPT_IE];
        set_or_fail(WLAN_REQ_OPTIE, 0, ie, hex_bytes(rest[0], ie, sizeof ie));
    } else if (strcmp(setting, "scan") == 0) {
        set_or_fail(WLAN_REQ_SCAN_REQ, 0);
    } else if (strcmp(setting, "results") == 0) {
        scan_results();
    } else if (strcmp(setting, "stations") == 0) {
        stations();
    } else if (strcmp(setting, "nodes") == 0) {
        nodes();
    } else if (strcmp(setting, "sta-stats") == 0) {
        want(1);
        sta_stats(rest[0]);
    } else if (strcmp(setting, "stats") == 0) {
        show_stats(rest[0] && strcmp(rest[0], "zero") == 0);
    } else if (strcmp(setting, "mlme") == 0) {
        mlme(rest);
    } else if (strcmp(setting, "acl") == 0) {
        want(1);
        if (strcmp(rest[0], "add") == 0 || strcmp(rest[0], "remove") == 0) {
            want(2);
            uint8_t mac[WLAN_ADDR_LEN];
            mac_of(rest[1], mac);
            set_or_fail(strcmp(rest[0], "add") == 0 ? WLAN_REQ_ADDMAC : WLAN_REQ_DELMAC, 0, mac, sizeof mac);
        } else {
            set_or_fail(WLAN_REQ_MACCMD, lookup(acl_commands, countof(acl_commands), rest[0]));
        }
    } else if (strcmp(setting, "powersave") == 0) {
        want(1);
        wlan_power_req power = named<wlan_power_req>();
        request(WLANIOC_GET_POWER, &power, "powersave");
        power.i_enabled = strcmp(rest[0], "on") == 0;
        if (rest[1] && strcmp(rest[1], "sleep") == 0 && rest[2])
            power.i_maxsleep = int(number(rest[2]));
        request(WLANIOC_SET_POWER, &power, "powersave");
    } else if (strcmp(setting, "wme") == 0) {
        want(3);
        const uint16_t type = uint16_t(lookup(wme_params, countof(wme_params), rest[0]));
        const long ac = number(rest[1]);
        const bool bss = rest[3] && strcmp(rest[3], "bss") == 0;
        set_or_fail(type, number(rest[2]), nullptr, size_t(ac | (bss ? WLAN_WMEPARAM_BSS : 0)));
    } else if (strcmp(setting, "get") == 0) {
        want(1);
        static uint8_t data[1024];
        const wlan_request req = get_type(uint16_t(number(rest[0])), data, sizeof data);
        printf("value %d len %u\n", req.i_val, req.i_len);
    } else if (strcmp(setting, "set") == 0) {
        want(2);
        static uint8_t data[1024];
        const size_t len = rest[2] ? hex_bytes(rest[2], data, sizeof data) : 0;
        set_or_fail(uint16_t(number(rest[0])), number(rest[1]), len ? data : nullptr, len);
    } else if (strcmp(setting, "wi") == 0) {
        wi(rest);
    } else {
        const long type = lookup(simple_settings, countof(simple_settings), setting);
        if (rest[0] == nullptr) {
            printf("%d\n", get_type(uint16_t(type)).i_val);
        } else {
            set_or_fail(uint16_t(type), number(rest[0]));
        }
    }
    return 0;
}
