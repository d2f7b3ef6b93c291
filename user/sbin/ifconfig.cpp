// ifconfig: shows and changes network interfaces.
//
//     ifconfig -a | -l
//     ifconfig NAME [create | destroy]
//     ifconfig NAME [up | down] [[-]link0 | [-]link1 | [-]link2 | [-]debug | [-]arp] [mtu N] [metric N]
//                   [link ADDRESS [active] | -link ADDRESS] [inet ADDRESS[/LENGTH] [PEER] [netmask MASK]
//                   [broadcast ADDRESS] [alias | -alias | delete]]
//                   [vlan TAG vlanif PARENT | -vlanif]
//                   [appletalk NET.NODE [range FIRST-LAST] [phase 1|2] | -appletalk]
//
// Each failure is reported with the name of its error.
#include "abi/atalk.h"
#include "abi/if_media.h"
#include "abi/if_vlan.h"
#include "abi/in.h"
#include "abi/in6.h"
#include "abi/sockio.h"
#include "inet.h"
#include "lib/endian.h"
#include "runtime.h"

namespace {

// Upper limit on the buffer fetch_records allocates: when the kernel reports a longer list, only
// this many bytes are asked for.
constexpr int MAX_RECORDS_BYTES = 64 * 1024;

// Table order is print order. A bit missing from this table still shows in the hexadecimal value
// that print_flags writes first.
constexpr struct {
    uint16_t bit;
    const char* name;
} flag_names[] = {
    {IFF_UP, "UP"},
    {IFF_BROADCAST, "BROADCAST"},
    {IFF_DEBUG, "DEBUG"},
    {IFF_LOOPBACK, "LOOPBACK"},
    {IFF_POINTOPOINT, "POINTOPOINT"},
    {IFF_RUNNING, "RUNNING"},
    {IFF_NOARP, "NOARP"},
    {IFF_PROMISC, "PROMISC"},
    {IFF_ALLMULTI, "ALLMULTI"},
    {IFF_OACTIVE, "OACTIVE"},
    {IFF_SIMPLEX, "SIMPLEX"},
    {IFF_LINK0, "LINK0"},
    {IFF_LINK1, "LINK1"},
    {IFF_LINK2, "LINK2"},
    {IFF_MULTICAST, "MULTICAST"},
};

// Words main accepts with or without a leading '-', which decides between clearing and setting the
// bit. "-up" therefore does the same as "down".
constexpr struct {
    const char* word;
    uint16_t bit;
} settable_flags[] = {
    {"link0", IFF_LINK0}, {"link1", IFF_LINK1}, {"link2", IFF_LINK2}, {"debug", IFF_DEBUG}, {"up", IFF_UP},
};

// Opened once by main and left open until exit. Only link_socket is required; a negative value in
// one of the others means that the address family could not be opened, so the functions that use
// it test it first.
int link_socket = -1;
int inet_socket = -1;
int inet6_socket = -1;
int atalk_socket = -1;

// The macro turns each entry of ERROR_NUMBERS into a case that returns the symbol itself as text,
// so ENXIO is reported as "ENXIO" and not as a sentence.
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

// Reports whatever errno holds at the call, so code that rejects an argument by itself has to set
// errno first, and nothing that may change errno should come between the failure and this call.
[[noreturn]] void fail(const char* subject)
{
    dprintf(STDERR, "ifconfig: %s: %s\n", subject, error_name(errno));
    exit(1);
}

// For requests that must succeed: it does not return after a failure, so callers carry on without
// a check. Queries whose failure is an ordinary answer call ioctl directly instead.
void request(int fd, uint32_t command, void* data, const char* subject)
{
    if (ioctl(fd, command, data) != 0)
        fail(subject);
}

// Prepares an ifreq from scratch. The kernel's reply lands in the same union that carries the
// argument, so callers use this again before they reuse a record. Names longer than the field are
// cut, which is why main checks the length beforehand.
void name_request(ifreq& ifr, const char* name)
{
    memset(&ifr, 0, sizeof ifr);
    strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
}

bool parse_inet(const char* text, in_addr* address, int* prefix)
{
    uint32_t value = 0;
    for (int part = 0; part < 4; part++) {
        if (!isdigit(*text))
            return false;
        unsigned byte = 0;
        for (int digits = 0; isdigit(*text); digits++) {
            if (digits == 3)
                return false; // else a long part could wrap round to a small one
            byte = byte * 10 + (*text++ - '0');
        }
        if (byte > 255)
            return false;
        value = value << 8 | byte;
        if (part < 3 && *text++ != '.')
            return false;
    }
    // With a null prefix the slash falls through to the next test and is refused like any other
    // trailing text. Netmasks, broadcast addresses and peers are parsed that way.
    if (*text == '/' && prefix) {
        const long long length = number_argument(text + 1);
        if (length < 0 || length > 32)
            return false;
        *prefix = int(length);
    } else if (*text) {
        return false;
    }
    address->s_addr = htonl(value);
    return true;
}

// Expects the address already in network order, as parse_inet leaves it, and fills in the length
// byte that BSD socket addresses carry.
sockaddr_in inet_address(uint32_t network_order)
{
    sockaddr_in sin = {};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = network_order;
    return sin;
}

// Reads groups of one or two hexadecimal digits parted by colons: "8:0:20" gives the bytes 08 00
// 20. The buffer must have room for 32 bytes, the most this accepts. After a failure both the
// buffer and *length may hold part of the address, so neither is to be used.
bool parse_link(const char* text, uint8_t* bytes, int* length)
{
    *length = 0;
    while (*text) {
        unsigned value = 0, digits = 0;
        while (digits < 2 && isxdigit(*text)) {
            value = value * 16 + digit_value(*text++);
            digits++;
        }
        // No digit here means an empty group or a character that is not hexadecimal; the length
        // test comes before the store, so a 33rd byte is never written.
        if (digits == 0 || *length == 32)
            return false;
        bytes[(*length)++] = uint8_t(value);
        if (*text == ':')
            text++;
        else if (*text)
            return false;
    }
    return *length > 0;
}

// Prints the raw value and then the names of the known bits, with a comma before each name but the
// first, as in <UP,RUNNING>.
void print_flags(uint16_t flags)
{
    printf("flags=0x%x<", flags);
    bool first = true;
    for (const auto& flag : flag_names)
        if (flags & flag.bit) {
            printf("%s%s", first ? "" : ",", flag.name);
            first = false;
        }
    printf(">");
}

void print_link_address(const sockaddr_dl* sdl)
{
    if (sdl->sdl_alen == 0)
        return;
    // sdl_data holds the interface's name, without a terminator, directly followed by the address,
    // so the name's length has to be skipped. Interfaces with no link address have returned above
    // and print no line.
    const auto* bytes = reinterpret_cast<const uint8_t*>(sdl->sdl_data) + sdl->sdl_nlen;
    printf("\taddress: ");
    for (int i = 0; i < sdl->sdl_alen; i++)
        printf("%s%02x", i ? ":" : "", bytes[i]);
    printf("\n");
}

void print_appletalk(const sockaddr* sa)
{
    // Copied to a local so that the fields are read from a real sockaddr_at, whatever the
    // alignment of the record in the list. Network numbers are in network order; node and phase
    // are single bytes.
    sockaddr_at sat;
    memcpy(&sat, sa, sizeof sat);
    printf("\tatalk %u.%u range %u-%u phase %u\n", ntohs(sat.sat_addr.s_net), sat.sat_addr.s_node,
           ntohs(sat.sat_range.nr_firstnet), ntohs(sat.sat_range.nr_lastnet), sat.sat_range.nr_phase);
}

// Prints one address of the interface, then asks for its peer and netmask. Either part is left out
// when its query fails, or when there is no inet socket, so a listing still completes.
void print_inet(const char* name, const sockaddr* sa)
{
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    const uint32_t address = ntohl(sin->sin_addr.s_addr);
    printf("\tinet %u.%u.%u.%u", address >> 24, address >> 16 & 0xff, address >> 8 & 0xff, address & 0xff);
    if (inet_socket >= 0) {
        ifreq ifr;
        name_request(ifr, name);
        memcpy(&ifr.ifr_ifru.ifru_addr, sa, sizeof(sockaddr_in));
        // The peer's address, on a point-to-point link.
        if (ioctl(inet_socket, SIOCGIFDSTADDR, &ifr) == 0) {
            const uint32_t peer =
                ntohl(reinterpret_cast<const sockaddr_in*>(&ifr.ifr_ifru.ifru_dstaddr)->sin_addr.s_addr);
            printf(" -> %u.%u.%u.%u", peer >> 24, peer >> 16 & 0xff, peer >> 8 & 0xff, peer & 0xff);
        }
        // The answer to the peer query has overwritten the address in the union, so the request is
        // built again before asking for the netmask.
        name_request(ifr, name);
        memcpy(&ifr.ifr_ifru.ifru_addr, sa, sizeof(sockaddr_in));
        if (ioctl(inet_socket, SIOCGIFNETMASK, &ifr) == 0) {
            const auto* mask = reinterpret_cast<const sockaddr_in*>(&ifr.ifr_ifru.ifru_addr);
            printf(" netmask 0x%x", ntohl(mask->sin_addr.s_addr));
        }
    }
    printf("\n");
}

// Subtype numbers have a meaning only within their media type, so a word of another type is
// printed raw. An Ethernet subtype not in the table is printed as a number after "Ethernet".
void print_media_word(int word)
{
    static constexpr struct {
        int subtype;
        const char* name;
    } ethernet[] = {
        {IFM_AUTO, "autoselect"},    {IFM_MANUAL, "manual"},    {IFM_NONE, "none"},
        {IFM_10_T, "10baseT"},       {IFM_10_2, "10base2"},     {IFM_10_5, "10base5"},
        {IFM_100_TX, "100baseTX"},   {IFM_100_FX, "100baseFX"}, {IFM_100_T4, "100baseT4"},
        {IFM_1000_SX, "1000baseSX"}, {IFM_1000_T, "1000baseT"},
    };
    if (IFM_TYPE(word) != IFM_ETHER) {
        printf("0x%x", word);
        return;
    }
    const char* subtype = nullptr;
    for (const auto& known : ethernet)
        if (known.subtype == IFM_SUBTYPE(word))
            subtype = known.name;
    if (subtype)
        printf("Ethernet %s", subtype);
    else
        printf("Ethernet 0x%x", IFM_SUBTYPE(word));
    if (word & IFM_FDX)
        printf(" full-duplex");
}

void print_media(const char* name)
{
    // The zeroed request has no room for a list of supported media, so only the current and active
    // words and the status are asked for.
    ifmediareq media = {};
    strlcpy(media.ifm_name, name, sizeof media.ifm_name);
    // An interface without media, such as a loopback, fails here, and simply gets no media lines.
    if (ioctl(link_socket, SIOCGIFMEDIA, &media) != 0)
        return;
    printf("\tmedia: ");
    print_media_word(media.ifm_current);
    // The configured choice and the one in use often differ, as with autoselect: "Ethernet
    // autoselect (Ethernet 100baseTX full-duplex)". When they are equal the second is not
    // repeated.
    if (media.ifm_active != media.ifm_current) {
        printf(" (");
        print_media_word(media.ifm_active);
        printf(")");
    }
    printf("\n");
    // The active bit means something only when the driver marks the status as valid; otherwise no
    // status line is printed, rather than a wrong "no carrier".
    if (media.ifm_status & IFM_AVALID)
        printf("\tstatus: %s\n", media.ifm_status & IFM_ACTIVE ? "active" : "no carrier");
}

void print_ethernet_capabilities(const char* name)
{
    eccapreq request = {};
    strlcpy(request.eccr_name, name, sizeof request.eccr_name);
    // Not being Ethernet and having no capabilities look the same to the reader: neither line is
    // printed.
    if (ioctl(link_socket, SIOCGETHERCAP, &request) != 0 || request.eccr_capabilities == 0)
        return;
    // One loop prints both lines. The word is the label and also the selector, since its first
    // letter decides which field is read; a new word here needs the test below changed too.
    for (const char* which : {"capabilities", "enabled"}) {
        const uint32_t bits = uint32_t(which[0] == 'c' ? request.eccr_capabilities : request.eccr_capenable);
        printf("\tec_%s=0x%x<", which, bits);
        bool first = true;
        for (const auto& capability : ETHERCAP_NAMES)
            if (bits & capability.bit) {
                printf("%s%s", first ? "" : ",", capability.name);
                first = false;
            }
        printf(">\n");
    }
}

// The list of interfaces and addresses, as the kernel gives it.
char* fetch_records(int* length)
{
    // Asks twice. With a null buffer and zero length the first call only reports the size needed;
    // the second fills the buffer. The caller gets the buffer and the count of bytes filled; main
    // keeps it until the process ends.
    ifconf list = {};
    request(link_socket, SIOCGIFCONF, &list, "SIOCGIFCONF");
    const int wanted = min(list.ifc_len, MAX_RECORDS_BYTES);
    // A size of zero is raised to one because malloc(0) may return null.
    char* buffer = static_cast<char*>(malloc(wanted ? wanted : 1));
    // ifc_len works both ways: it goes in as the size of the buffer and comes back as the number
    // of bytes written.
    list.ifc_len = wanted;
    list.ifcu_buf = buffer;
    request(link_socket, SIOCGIFCONF, &list, "SIOCGIFCONF");
    *length = list.ifc_len;
    return buffer;
}

// Records in the list differ in length, so each walk must step by this and not by sizeof(ifreq).
// An address longer than the union extends its record: with a 16-byte name and a 16-byte union, a
// 28-byte sockaddr_in6 takes 16 + 28 = 44 bytes, while a 16-byte sockaddr_in takes the plain 32.
size_t record_size(const ifreq* record)
{
    const sockaddr* sa = &record->ifr_ifru.ifru_addr;
    return sa->sa_len > sizeof record->ifr_ifru ? offsetof(ifreq, ifr_ifru) + sa->sa_len : sizeof(ifreq);
}

void print_inet6(const char* name, const sockaddr* sa)
{
    if (inet6_socket < 0)
        return;
    // Copied because the address is altered below, while the list itself is const and is walked
    // again afterwards.
    sockaddr_in6 sin6;
    memcpy(&sin6, sa, sizeof sin6);
    // The list gives the address as the kernel keeps it, with a link-local zone inside.
    uint32_t zone = sin6.sin6_scope_id;
    const bool zoned = IN6_IS_ADDR_LINKLOCAL(sin6.sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(sin6.sin6_addr) ||
                       IN6_IS_ADDR_MC_INTFACELOCAL(sin6.sin6_addr);
    // An explicit scope id wins; otherwise the zone is read from the third and fourth bytes.
    // fe80:3::1 gives zone 3.
    if (zoned && !zone)
        zone = uint32_t(sin6.sin6_addr.s6_addr[2]) << 8 | sin6.sin6_addr.s6_addr[3];
    // The embedded zone is removed, so that fe80:3::1 prints as fe80::1 followed by % and the
    // interface name. The requests below carry this cleaned address, with the zone in the scope
    // id.
    if (zoned) {
        sin6.sin6_addr.s6_addr[2] = sin6.sin6_addr.s6_addr[3] = 0;
        sin6.sin6_scope_id = zone;
    }
    in6_if_request ifr = {};
    strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
    ifr.ifr_ifru.ifru_addr = sin6;
    printf("\tinet6 %s", inet6_text(sin6.sin6_addr));
    if (zoned)
        printf("%%%s", name);
    if (ioctl(inet6_socket, SIOCGIFNETMASK_IN6, &ifr) == 0) {
        // Counts the one bits at the start of each mask byte; the inner loop stops at the first
        // zero bit, or when the shift empties bit. Eight 0xff bytes followed by zeros give 64, and
        // a byte of 0xf0 adds 4.
        int length = 0;
        for (uint8_t byte : ifr.ifr_ifru.ifru_addr.sin6_addr.s6_addr)
            for (uint8_t bit = 0x80; bit && byte & bit; bit >>= 1)
                length++;
        printf(" prefixlen %d", length);
    }
    // Each reply overwrites the union that held the address, so it is put back before the next
    // query, here and again for the lifetimes.
    ifr.ifr_ifru.ifru_addr = sin6;
    if (ioctl(inet6_socket, SIOCGIFAFLAG_IN6, &ifr) == 0) {
        constexpr struct {
            uint32_t bit;
            const char* word;
        } names[] = {{IN6_IFF_ANYCAST, "anycast"},       {IN6_IFF_TENTATIVE, "tentative"},
                     {IN6_IFF_DUPLICATED, "duplicated"}, {IN6_IFF_DETACHED, "detached"},
                     {IN6_IFF_DEPRECATED, "deprecated"}, {IN6_IFF_TEMPORARY, "temporary"}};
        const uint32_t flags = ifr.ifr_ifru.ifru_flags6;
        printf(" flags=0x%x", flags);
        for (const auto& flag : names)
            if (flags & flag.bit)
                printf(" %s", flag.word);
    }
    ifr.ifr_ifru.ifru_addr = sin6;
    if (ioctl(inet6_socket, SIOCGIFALIFETIME_IN6, &ifr) == 0) {
        const in6_addrlifetime& lt = ifr.ifr_ifru.ifru_lifetime;
        // Both lifetimes are formatted within one printf call, so the lambda alternates between
        // two static buffers. With a single one, both places would show the same text. A third use
        // in the same call would need a third buffer.
        const auto seconds = [](uint32_t value) {
            static char texts[2][16];
            static int slot;
            char* text = texts[slot++ % 2];
            if (value == ND6_INFINITE_LIFETIME)
                strlcpy(text, "infty", sizeof texts[0]);
            else
                snprintf(text, sizeof texts[0], "%u", unsigned(value));
            return text;
        };
        printf(" pltime %s vltime %s expire %lld", seconds(lt.ia6t_pltime), seconds(lt.ia6t_vltime),
               (long long)lt.ia6t_expire);
    }
    printf(" scopeid 0x%x\n", unsigned(zone));
}

// A VLAN interface's tag and parent, or nothing for other interfaces.
void print_vlan(const char* name)
{
    // The kernel writes its answer through ifru_data into this local record, which must outlive
    // the ioctl. Only names that begin with "vlan" are asked about, and an empty parent means the
    // interface is not attached to one.
    vlan_req vlr = {};
    ifreq ifr;
    name_request(ifr, name);
    ifr.ifr_ifru.ifru_data = &vlr;
    if (strncmp(name, "vlan", 4) != 0 || ioctl(link_socket, SIOCGETVLAN, &ifr) != 0 || vlr.vlr_parent[0] == 0)
        return;
    // The precision limits the read to the size of the field, in case the parent's name fills it
    // without a terminator.
    printf("\tvlan: %u parent: %.*s\n", vlr.vlr_tag, int(sizeof vlr.vlr_parent), vlr.vlr_parent);
}

// A null parent leaves the name empty, which is how main asks for the interface to be detached.
void set_vlan(const char* name, const char* parent, long long tag)
{
    vlan_req vlr = {};
    if (parent)
        strlcpy(vlr.vlr_parent, parent, sizeof vlr.vlr_parent);
    vlr.vlr_tag = uint16_t(tag);
    // The test is on the full value, not on the narrowed copy: 65536 would become tag 0 in the
    // record, but is refused here before anything is sent.
    if (tag < 0 || tag > 0xffff) {
        errno = EINVAL;
        fail("vlan");
    }
    ifreq ifr;
    name_request(ifr, name);
    ifr.ifr_ifru.ifru_data = &vlr;
    request(link_socket, SIOCSETVLAN, &ifr, parent ? "vlanif" : "-vlanif");
}

// With -a, an interface that departs after the list was taken (a USB adapter unplugged meanwhile) is no
// longer there to show, which is not a failure.
bool listing_all = false;

// Prints one interface in full, from the list already fetched and from queries of its own. The
// list is walked once per address family, so the output is grouped as link, inet, inet6 and
// appletalk in whatever order the kernel mixed the records.
void show(const char* name, const char* records, int length)
{
    ifreq ifr;
    name_request(ifr, name);
    // This first query also tells whether the interface exists, so it comes before any output; a
    // departed interface then leaves no half-printed entry.
    if (ioctl(link_socket, SIOCGIFFLAGS, &ifr) != 0) {
        if (listing_all && errno == ENXIO)
            return;
        fail(name);
    }
    // Saved before ifr is reused for the MTU. The field is signed, and the cast keeps a set top
    // bit from spreading when the value is widened for printing.
    const uint16_t flags = uint16_t(ifr.ifr_ifru.ifru_flags);
    name_request(ifr, name);
    request(link_socket, SIOCGIFMTU, &ifr, name);
    printf("%s: ", name);
    print_flags(flags);
    printf(" mtu %d\n", ifr.ifr_ifru.ifru_mtu);

    for (int offset = 0; offset < length;) {
        const auto* record = reinterpret_cast<const ifreq*>(records + offset);
        offset += int(record_size(record));
        // Bounded by IFNAMSIZ because a name in a record may fill the whole field and have no
        // terminator.
        if (strncmp(record->ifr_name, name, IFNAMSIZ) != 0)
            continue;
        const sockaddr* sa = &record->ifr_ifru.ifru_addr;
        if (sa->sa_family == AF_LINK)
            print_link_address(reinterpret_cast<const sockaddr_dl*>(sa));
    }
    print_ethernet_capabilities(name);
    print_media(name);
    print_vlan(name);
    for (int offset = 0; offset < length;) {
        const auto* record = reinterpret_cast<const ifreq*>(records + offset);
        offset += int(record_size(record));
        if (strncmp(record->ifr_name, name, IFNAMSIZ) == 0 && record->ifr_ifru.ifru_addr.sa_family == AF_INET)
            print_inet(name, &record->ifr_ifru.ifru_addr);
    }
    for (int offset = 0; offset < length;) {
        const auto* record = reinterpret_cast<const ifreq*>(records + offset);
        offset += int(record_size(record));
        if (strncmp(record->ifr_name, name, IFNAMSIZ) == 0 &&
            record->ifr_ifru.ifru_addr.sa_family == AF_INET6)
            print_inet6(name, &record->ifr_ifru.ifru_addr);
    }
    for (int offset = 0; offset < length;) {
        const auto* record = reinterpret_cast<const ifreq*>(records + offset);
        offset += int(record_size(record));
        if (strncmp(record->ifr_name, name, IFNAMSIZ) == 0 &&
            record->ifr_ifru.ifru_addr.sa_family == AF_APPLETALK)
            print_appletalk(&record->ifr_ifru.ifru_addr);
    }
}

// Filled in by main while it reads the words, so range and phase may stand before or after the
// address. The pointers refer to argv, and null means not given.
struct appletalk_change {
    const char* address = nullptr; // NET.NODE
    const char* range = nullptr;   // FIRST-LAST
    long long phase = 2;
    bool remove = false;
};

// Reads two numbers with exactly one separator between them and nothing after. Base 0 lets each be
// decimal, hexadecimal or octal: "0x10.5" gives 16 and 5, "010.5" gives 8 and 5. The results are
// written only on success, and their ranges are for the caller to check.
bool parse_pair(const char* text, char separator, unsigned* first, unsigned* second)
{
    char* end;
    const unsigned long a = strtoul(text, &end, 0);
    if (end == text || *end != separator)
        return false;
    const char* rest = end + 1;
    const unsigned long b = strtoul(rest, &end, 0);
    if (end == rest || *end)
        return false;
    *first = unsigned(a);
    *second = unsigned(b);
    return true;
}

void change_appletalk(const char* name, const appletalk_change& change)
{
    if (atalk_socket < 0) {
        errno = EAFNOSUPPORT;
        fail("appletalk");
    }
    ifreq ifr;
    name_request(ifr, name);
    // Removal needs only the interface's name and is handled before the address is parsed, since
    // "-appletalk" alone leaves the address null.
    if (change.remove) {
        request(atalk_socket, SIOCDIFADDR, &ifr, "SIOCDIFADDR");
        return;
    }
    sockaddr_at sat{};
    sat.sat_len = sizeof sat;
    sat.sat_family = AF_APPLETALK;
    unsigned net, node, first = 0, last = 0;
    if (!parse_pair(change.address, '.', &net, &node) || net > 0xffff || node > 0xff)
        usage("name appletalk NET.NODE [range FIRST-LAST] [phase 1|2]");
    if (change.range && (!parse_pair(change.range, '-', &first, &last) || first > 0xffff || last > 0xffff))
        usage("name appletalk NET.NODE range FIRST-LAST");
    // Without a range the interface covers just its own network: 100.5 gives the range 100-100.
    if (!change.range)
        first = last = net;
    sat.sat_addr.s_net = htons(uint16_t(net));
    sat.sat_addr.s_node = uint8_t(node);
    sat.sat_range.nr_phase = uint8_t(change.phase);
    sat.sat_range.nr_firstnet = htons(uint16_t(first));
    sat.sat_range.nr_lastnet = htons(uint16_t(last));
    memcpy(&ifr.ifr_ifru.ifru_addr, &sat, sizeof sat);
    request(atalk_socket, SIOCSIFADDR, &ifr, "SIOCSIFADDR");
}

// Each interface once, in the kernel's order.
void for_each_name(const char* records, int length, void (*visit)(const char* name, const char*, int))
{
    // Only neighbouring records are compared, so this relies on the kernel keeping an interface's
    // records together. The pointer is into the list, because the local name below is gone after
    // each round.
    const char* previous = nullptr;
    for (int offset = 0; offset < length;) {
        const auto* record = reinterpret_cast<const ifreq*>(records + offset);
        offset += int(record_size(record));
        if (previous && strncmp(previous, record->ifr_name, IFNAMSIZ) == 0)
            continue;
        previous = record->ifr_name;
        // One byte longer than the field and zeroed, so that a name that fills the field is still
        // terminated for the visitor.
        char name[IFNAMSIZ + 1] = {};
        memcpy(name, record->ifr_name, IFNAMSIZ);
        visit(name, records, length);
    }
}

// Reads the present flags, changes them and writes them back, so bits nobody named keep their
// state.
void set_flags(const char* name, uint16_t on, uint16_t off)
{
    ifreq ifr;
    name_request(ifr, name);
    request(link_socket, SIOCGIFFLAGS, &ifr, name);
    // Clearing comes last, so a bit in both masks ends up off: "up down" and "down up" both leave
    // the interface down.
    ifr.ifr_ifru.ifru_flags = int16_t((uint16_t(ifr.ifr_ifru.ifru_flags) | on) & ~off);
    request(link_socket, SIOCSIFFLAGS, &ifr, "SIOCSIFFLAGS");
}

// Serves the MTU and the metric; the command decides which of them the kernel takes the value for.
void set_value(const char* name, uint32_t command, int32_t value, const char* subject)
{
    ifreq ifr;
    name_request(ifr, name);
    ifr.ifr_ifru.ifru_mtu = value; // the metric shares the place
    request(link_socket, command, &ifr, subject);
}

void change_link(const char* name, const char* text, bool add, bool active)
{
    laddr_request request_record = {};
    strlcpy(request_record.iflr_name, name, sizeof request_record.iflr_name);
    auto* sdl = reinterpret_cast<sockaddr_dl*>(&request_record.addr);
    int length;
    // The record is zeroed, so the name length is 0 and the address starts right at sdl_data,
    // unlike in the kernel's list, where print_link_address has to skip a name.
    if (!parse_link(text, reinterpret_cast<uint8_t*>(sdl->sdl_data), &length)) {
        errno = EINVAL;
        fail(text);
    }
    sdl->sdl_family = AF_LINK;
    sdl->sdl_alen = uint8_t(length);
    // The length covers the header and the address bytes only, not the whole structure: with
    // sdl_data at offset 8, a 6-byte address gives 14.
    sdl->sdl_len = uint8_t(offsetof(sockaddr_dl, sdl_data) + length);
    request_record.flags = active ? LAREQ_ACTIVE : 0;
    request(link_socket, add ? SIOCALIFADDR : SIOCDLIFADDR, &request_record,
            add ? "SIOCALIFADDR" : "SIOCDLIFADDR");
}

// Gathers the inet words until the whole command line is read, so netmask, broadcast and delete
// may come in any order. Null pointers mean not given.
struct inet_change {
    const char* address = nullptr;
    const char* netmask = nullptr;
    const char* broadcast = nullptr;
    const char* destination = nullptr; // of a point-to-point link
    bool remove = false;
};

void change_inet(const char* name, const inet_change& change)
{
    if (inet_socket < 0) {
        errno = EAFNOSUPPORT;
        fail("inet");
    }
    in_addr address, mask = {}, broadcast = {};
    // -1 means that the address had no /LENGTH, which must stay distinct from an explicit /0.
    int prefix = -1;
    if (!parse_inet(change.address, &address, &prefix)) {
        errno = EINVAL;
        fail(change.address);
    }
    ifaliasreq alias = {};
    strlcpy(alias.ifra_name, name, sizeof alias.ifra_name);
    const sockaddr_in sin = inet_address(address.s_addr);
    memcpy(&alias.ifra_addr, &sin, sizeof sin);
    // Removal is settled by name and address alone; a netmask, broadcast or peer given with it is
    // not even parsed.
    if (change.remove) {
        request(inet_socket, SIOCDIFADDR, &alias, "SIOCDIFADDR");
        return;
    }
    // /24 gives ~0 << 8, that is 0xffffff00. Zero has its own case because shifting a 32-bit value
    // by 32 is undefined.
    if (prefix >= 0)
        mask.s_addr = htonl(prefix ? ~uint32_t(0) << (32 - prefix) : 0);
    // Parsed into the same variable, so an explicit netmask replaces the one worked out from
    // /LENGTH.
    if (change.netmask && !parse_inet(change.netmask, &mask, nullptr)) {
        errno = EINVAL;
        fail(change.netmask);
    }
    if (change.netmask || prefix >= 0) {
        const sockaddr_in m = inet_address(mask.s_addr);
        memcpy(&alias.ifra_mask, &m, sizeof m);
    }
    if (change.broadcast) {
        if (!parse_inet(change.broadcast, &broadcast, nullptr)) {
            errno = EINVAL;
            fail(change.broadcast);
        }
        const sockaddr_in b = inet_address(broadcast.s_addr);
        memcpy(&alias.ifra_dstaddr, &b, sizeof b);
    }
    // Shares ifra_dstaddr with the broadcast address and is written later, so the peer wins when
    // both are given.
    if (change.destination) {
        in_addr destination;
        if (!parse_inet(change.destination, &destination, nullptr)) {
            errno = EINVAL;
            fail(change.destination);
        }
        const sockaddr_in d = inet_address(destination.s_addr);
        memcpy(&alias.ifra_dstaddr, &d, sizeof d);
    }
    request(inet_socket, SIOCAIFADDR, &alias, "SIOCAIFADDR");
}

constexpr long long DEFAULT_PREFIX = 64, MOST_PREFIX = 128;

// The lifetimes are in seconds and default to infinite. The prefix here counts only when the
// address carries no /LENGTH of its own.
struct inet6_change {
    const char* address = nullptr;
    long long prefix = DEFAULT_PREFIX;
    uint32_t pltime = ND6_INFINITE_LIFETIME, vltime = ND6_INFINITE_LIFETIME;
    bool remove = false;
};

void change_inet6(const char* name, const inet6_change& change)
{
    if (inet6_socket < 0) {
        errno = EAFNOSUPPORT;
        fail("inet6");
    }
    // Works on a copy because the slash is replaced by a terminator; the caller's text stays whole
    // for the error messages.
    char text[INET6_ADDRSTRLEN + 8];
    strlcpy(text, change.address, sizeof text);
    long long prefix = change.prefix;
    if (char* slash = strchr(text, '/')) {
        *slash = 0;
        prefix = number_argument(slash + 1);
    }
    if (prefix < 0 || prefix > MOST_PREFIX) {
        errno = EINVAL;
        fail(change.address);
    }
    sockaddr_in6 sin6 = {};
    sin6.sin6_len = sizeof sin6;
    sin6.sin6_family = AF_INET6;
    if (!inet6_parse(text, &sin6.sin6_addr)) {
        errno = EINVAL;
        fail(change.address);
    }
    if (change.remove) {
        in6_if_request ifr = {};
        strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
        ifr.ifr_ifru.ifru_addr = sin6;
        request(inet6_socket, SIOCDIFADDR_IN6, &ifr, "SIOCDIFADDR_IN6");
        return;
    }
    in6_addr_request alias = {};
    strlcpy(alias.ifra_name, name, sizeof alias.ifra_name);
    alias.ifra_addr = sin6;
    alias.ifra_prefixmask.sin6_len = sizeof(sockaddr_in6);
    alias.ifra_prefixmask.sin6_family = AF_INET6;
    // Builds the mask byte by byte from the bits still left. For a prefix of 60, bytes 0 to 6 have
    // at least 8 left and become 0xff; byte 7 has 60 - 56 = 4, and 0xff00 >> 4 cut to a byte is
    // 0xf0; the rest are 0.
    for (int i = 0; i < 16; i++) {
        const int bits = int(prefix) - 8 * i;
        alias.ifra_prefixmask.sin6_addr.s6_addr[i] = bits >= 8  ? 0xff
                                                     : bits > 0 ? uint8_t(0xff00 >> bits)
                                                                : 0;
    }
    alias.ifra_lifetime.ia6t_pltime = change.pltime;
    alias.ifra_lifetime.ia6t_vltime = change.vltime;
    request(inet6_socket, SIOCAIFADDR_IN6, &alias, "SIOCAIFADDR_IN6");
}

// Takes the same parameters as show, so that for_each_name can call either; the list is not needed
// for a bare name.
void print_name(const char* name, const char*, int) { printf("%s\n", name); }

} // namespace

// Either lists interfaces or changes one. Words such as create, mtu, link and vlanif act as soon
// as they are read, in command-line order; addresses and flags are gathered and applied after the
// loop. A failure ends the program, and the changes made before it stay.
int main(int argc, char** argv)
{
    if (argc < 2)
        usage("-a | -l | name [parameters]");
    link_socket = socket(AF_LINK, SOCK_DGRAM, 0);
    if (link_socket < 0)
        fail("socket");
    // These three may fail without ending the program: a kernel lacking one family can still show
    // and change the rest.
    inet_socket = socket(AF_INET, SOCK_DGRAM, 0);
    inet6_socket = socket(AF_INET6, SOCK_DGRAM, 0);
    atalk_socket = socket(AF_APPLETALK, SOCK_DGRAM, 0);

    if (strcmp(argv[1], "-a") == 0 || strcmp(argv[1], "-l") == 0) {
        int length;
        char* records = fetch_records(&length);
        // Set before the walk because show reads it to decide whether a vanished interface is an
        // error.
        listing_all = argv[1][1] == 'a';
        for_each_name(records, length, listing_all ? show : print_name);
        return 0;
    }
    const char* name = argv[1];
    // The name must leave room for its terminator. A longer one would be cut by name_request and
    // could then match a different interface.
    if (strnlen(name, IFNAMSIZ) >= IFNAMSIZ) {
        errno = ENAMETOOLONG;
        fail(name);
    }
    if (argc == 2) {
        int length;
        char* records = fetch_records(&length);
        show(name, records, length);
        return 0;
    }

    uint16_t on = 0, off = 0;
    long long vlan_tag = -1;
    inet_change inet;
    inet6_change inet6;
    appletalk_change appletalk;
    for (int i = 2; i < argc; i++) {
        const char* word = argv[i];
        // Flag words are matched without their '-', while words compared through word below must
        // match exactly, sign included.
        const bool negated = word[0] == '-';
        const char* bare = negated ? word + 1 : word;
        // Takes the following word as an argument and moves i past it, so the loop does not read
        // it again as a command.
        const auto next = [&]() -> const char* {
            if (i + 1 >= argc)
                usage("name [parameters]");
            return argv[++i];
        };
        bool known = false;
        for (const auto& flag : settable_flags)
            if (strcmp(bare, flag.word) == 0) {
                (negated ? off : on) |= flag.bit;
                known = true;
            }
        if (known)
            continue;
        // The flag behind "arp" is a negative one, so the masks are swapped: "arp" clears
        // IFF_NOARP and "-arp" sets it.
        if (strcmp(word, "down") == 0) {
            off |= IFF_UP;
        } else if (strcmp(bare, "arp") == 0) {
            (negated ? on : off) |= IFF_NOARP;
        } else if (strcmp(word, "create") == 0 || strcmp(word, "destroy") == 0) {
            ifreq ifr;
            name_request(ifr, name);
            const bool create = word[0] == 'c';
            request(link_socket, create ? SIOCIFCREATE : SIOCIFDESTROY, &ifr, word);
        } else if (strcmp(word, "vlan") == 0) {
            vlan_tag = number_argument(next());
        } else if (strcmp(word, "vlanif") == 0) {
            // vlanif acts at once with the tag read so far, so "vlan TAG" has to come before it.
            if (vlan_tag < 0)
                usage("name vlan TAG vlanif PARENT");
            set_vlan(name, next(), vlan_tag);
        } else if (strcmp(word, "-vlanif") == 0) {
            set_vlan(name, nullptr, 0);
        } else if (strcmp(word, "mtu") == 0) {
            set_value(name, SIOCSIFMTU, int32_t(number_argument(next(), INT32_MIN, INT32_MAX)), "mtu");
        } else if (strcmp(word, "metric") == 0) {
            set_value(name, SIOCSIFMETRIC, int32_t(number_argument(next(), INT32_MIN, INT32_MAX)), "metric");
        } else if (strcmp(bare, "link") == 0) {
            const char* address = next();
            // "active" counts only directly after an address that is being added, and is looked at
            // before it is consumed; anywhere else it is an unknown word.
            const bool active = !negated && i + 1 < argc && strcmp(argv[i + 1], "active") == 0;
            if (active)
                i++;
            change_link(name, address, !negated, active);
        } else if (strcmp(word, "inet") == 0) {
            inet.address = next();
            // A second address is the peer's on a point-to-point link.
            in_addr peer;
            if (i + 1 < argc && parse_inet(argv[i + 1], &peer, nullptr))
                inet.destination = argv[++i];
        } else if (strcmp(word, "inet6") == 0) {
            inet6.address = next();
        } else if (strcmp(word, "prefixlen") == 0) {
            inet6.prefix = number_argument(next());
        } else if (strcmp(word, "pltime") == 0) {
            inet6.pltime = uint32_t(number_argument(next(), 0, UINT32_MAX));
        } else if (strcmp(word, "vltime") == 0) {
            inet6.vltime = uint32_t(number_argument(next(), 0, UINT32_MAX));
        } else if (strcmp(word, "appletalk") == 0) {
            appletalk.address = next();
        } else if (strcmp(word, "-appletalk") == 0) {
            appletalk.remove = true;
        } else if (strcmp(word, "range") == 0) {
            appletalk.range = next();
        } else if (strcmp(word, "phase") == 0) {
            // Bounded to one byte because the request stores the phase in a single byte.
            appletalk.phase = number_argument(next(), 0, UINT8_MAX);
        } else if (strcmp(word, "netmask") == 0) {
            inet.netmask = next();
        } else if (strcmp(word, "broadcast") == 0) {
            inet.broadcast = next();
        } else if (strcmp(word, "alias") == 0) {
            inet.remove = false;
        } else if (strcmp(word, "-alias") == 0 || strcmp(word, "delete") == 0) {
            // The word does not say which family it means, so it marks both; only a family whose
            // address was given is then acted on.
            inet.remove = inet6.remove = true;
        } else {
            usage("name [parameters]");
        }
    }
    if (inet.address)
        change_inet(name, inet);
    if (inet6.address)
        change_inet6(name, inet6);
    // Unlike the other two families, removal alone is enough here, because it takes no address.
    if (appletalk.address || appletalk.remove)
        change_appletalk(name, appletalk);
    // Flags come last, so "inet ADDRESS up" brings the interface up with its address already set.
    // Without a flag word they are neither read nor written.
    if (on || off)
        set_flags(name, on, off);
    return 0;
}
