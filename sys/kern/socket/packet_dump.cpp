// The debugger's decoder of packets. It takes any bytes: what it cannot read or understand, it dumps in hex.
#include <initializer_list>

#include "kern/socket/domain.h"
#include "kern/socket/mbuf.h"
#include "lib/endian.h"
#include "lib/string.h"

constexpr int MAX_HEX_BYTES = 128, HEX_BYTES_PER_LINE = 4;
constexpr size_t ETHER_ADDRESS_SIZE = 6, INET_ADDRESS_SIZE = 4, INET6_ADDRESS_SIZE = 16;

enum : unsigned {
    ETHERTYPE_IP = 0x0800,
    ETHERTYPE_ARP = 0x0806,
    ETHERTYPE_IPV6 = 0x86dd,
    ETHERTYPE_PPPOE = 0x8864
};
enum : unsigned {
    IPPROTO_HOPOPTS = 0,
    IPPROTO_ICMP = 1,
    IPPROTO_TCP = 6,
    IPPROTO_UDP = 17,
    IPPROTO_ICMPV6 = 58
};

namespace {

struct name {
    unsigned number;
    const char* text;
};

using names = std::initializer_list<name>;

struct packet {
    const mbuf* chain;
    int length;
    print_function print;

    bool m_peek_data(int offset, void* to, int size) const
    {
        const bool inside = offset >= 0 && offset + size <= min(length, mbuf_bytes(chain));
        if (inside)
            m_copydata(chain, offset, size, to);
        return inside;
    }

    void m_examine_hex(int offset) const;

    // Reads a header, or says why not and dumps what is there.
    template <typename Header>
    bool read(const char* decoder, int offset, Header* header) const
    {
        const unsigned left = max(length - offset, 0);
        if (m_peek_data(offset, header, sizeof(Header)))
            return true;
        if (left < sizeof(Header))
            print("%s: too short mbuf chain (%u < %u)\n", decoder, left, sizeof(Header));
        else
            print("%s: cannot read header\n", decoder);
        m_examine_hex(offset);
        return false;
    }

    template <size_t Size>
    void address(const char* label, const uint8_t (&bytes)[Size]) const
    {
        char text[ADDRESS_TEXT_SIZE];
        if constexpr (Size == INET_ADDRESS_SIZE)
            in_print(text, sizeof(text), bytes);
        else if constexpr (Size == INET6_ADDRESS_SIZE)
            in6_print(text, sizeof(text), bytes);
        else
            link_address_print(text, sizeof(text), bytes, Size);
        print("%s = %s\n", label, text);
    }
};

} // namespace

static const char* name_of(unsigned number, names known)
{
    for (const name& entry : known)
        if (entry.number == number)
            return entry.text;
    return "unknown";
}

static const char* protocol_name(unsigned protocol)
{
    return name_of(protocol, {{0, "IPv6 Hop-by-Hop"},
                              {1, "ICMP"},
                              {2, "IGMP"},
                              {6, "TCP"},
                              {17, "UDP"},
                              {50, "ESP"},
                              {51, "AH"},
                              {58, "ICMP6"}});
}

void packet::m_examine_hex(int offset) const
{
    if (offset >= length)
        return;
    uint8_t byte;
    for (int i = 0; i < MAX_HEX_BYTES && m_peek_data(offset + i, &byte, 1); i++) {
        if (i % HEX_BYTES_PER_LINE == 0)
            print("%soffset %04d: ", i == 0 ? "" : "\n", offset + i);
        print("%02x%s", byte, (i + 1) % HEX_BYTES_PER_LINE == 0 ? "" : " ");
    }
    print("\n");
}

static void m_examine_udp(const packet& p, int offset)
{
    struct {
        be16 source, destination, length, checksum;
    } h;
    if (!p.read(__func__, offset, &h))
        return;
    p.print("UDP: Src = %u\nUDP: Dst = %u\n", +h.source, +h.destination);
    p.print("UDP: Length = %u\n", +h.length);
    p.m_examine_hex(offset + sizeof(h));
}

static void print_tcp_options(const packet& p, const uint8_t* option, const uint8_t* end)
{
    enum { END, NOP, MSS, WINDOW_SCALE, SACK_PERMITTED, TIMESTAMP = 8 };
    while (option < end && *option != END) {
        if (*option == NOP) {
            p.print("TCP: OPTION: NOP\n");
            option++;
            continue;
        }
        if (end - option < 2 || option[1] == 0 || option[1] > end - option)
            return;

        const int kind = option[0], length = option[1];
        const uint8_t* body = option + 2;
        const auto* words = reinterpret_cast<const be32*>(body);
        if (kind == MSS && length == 4)
            p.print("TCP: OPTION: MSS = %d\n", +*reinterpret_cast<const be16*>(body));
        else if (kind == WINDOW_SCALE && length == 3)
            p.print("TCP: OPTION: wscale = %d\n", *body);
        else if (kind == SACK_PERMITTED && length == 2)
            p.print("TCP: OPTION: SACK OK\n");
        else if (kind == TIMESTAMP && length == 10)
            p.print("TCP: OPTION: TIMESTAMP = %u, ECR = %u\n", +words[0], +words[1]);
        else
            p.print("TCP: OPTION: unknown (%d, len = %d)\n", kind, length);
        option += length;
    }
}

static void m_examine_tcp(const packet& p, int offset)
{
    struct {
        be16 source, destination;
        be32 sequence, acknowledged;
        uint8_t header_words, flags; // the first in its upper half
        be16 window, checksum, urgent;
    } h;
    if (!p.read(__func__, offset, &h))
        return;
    const int header_size = (h.header_words >> 4) * sizeof(uint32_t);
    p.print("TCP: Src = %u\nTCP: Dst = %u\n", +h.source, +h.destination);
    p.print("TCP: Seq. = %u\nTCP: Ack. = %u\n", +h.sequence, +h.acknowledged);
    p.print("TCP: Header Length = %u\n", header_size);
    if (h.flags != 0) {
        p.print("TCP: Flags 0x%02x : ", h.flags);
        for (const name& flag : names{{0x01, "FIN"},
                                      {0x02, "SYN"},
                                      {0x04, "RST"},
                                      {0x08, "PUSH"},
                                      {0x20, "URG"},
                                      {0x40, "ECE"},
                                      {0x80, "CWR"}})
            if (h.flags & flag.number)
                p.print("%s ", flag.text);
        p.print("\n");
    }
    p.print("TCP: Windows Size = %u\nTCP: checksum = 0x%04x\n", +h.window, +h.checksum);
    p.print("TCP: Urgent Pointer = %u\n", +h.urgent);

    uint8_t options[40];
    const int options_size = max<int>(header_size - sizeof(h), 0);
    offset += sizeof(h);
    if (p.m_peek_data(offset, options, options_size)) {
        print_tcp_options(p, options, options + options_size);
        offset += options_size;
    } else {
        p.print("%s: cannot read TCP option\n", __func__);
    }
    p.m_examine_hex(offset);
}

static void m_examine_icmp(const packet& p, int offset)
{
    struct {
        uint8_t type, code, rest[26];
    } h;
    if (!p.read(__func__, offset, &h))
        return;
    p.print("ICMP: Type = %u(%s)\n", h.type,
            name_of(h.type, {{0, "Echo Reply"},
                             {3, "Destination Unreachable"},
                             {4, "Source Quench"},
                             {5, "Redirect"},
                             {11, "Time Exceeded"}}));
    p.print("ICMP: Code = %d\n", h.code);
    p.m_examine_hex(offset + sizeof(h));
}

static void m_examine_icmp6(const packet& p, int offset)
{
    static constexpr names types = {
        {1, "Destination Unreachable"},
        {2, "Packet Too Big"},
        {3, "Time Exceeded"},
        {4, "Parameter Problem"},
        {128, "Echo Request"},
        {129, "Echo Reply"},
        {130, "MLD Listener Query"},
        {131, "MLD Listener Report"},
        {132, "MLD Listener Done"},
        {133, "Router Solicitation"},
        {134, "Router Advertizement"},
        {135, "Neighbor Solicitation"},
        {136, "Neighbor Advertizement"},
        {137, "Redirect"},
    };
    struct {
        uint8_t type, code, rest[6];
    } h;
    if (!p.read(__func__, offset, &h))
        return;
    p.print("ICMP6: Type = %u(%s)\n", h.type, name_of(h.type, types));
    p.print("ICMP6: Code = %u\n", h.code);
    p.m_examine_hex(offset + sizeof(h));
}

static void examine_transport(const packet& p, int offset, unsigned protocol, bool version6)
{
    if (protocol == IPPROTO_TCP)
        m_examine_tcp(p, offset);
    else if (protocol == IPPROTO_UDP)
        m_examine_udp(p, offset);
    else if (protocol == (version6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP))
        (version6 ? m_examine_icmp6 : m_examine_icmp)(p, offset);
    else
        p.m_examine_hex(offset);
}

static void m_examine_ip(const packet& p, int offset)
{
    constexpr unsigned FRAGMENT_OFFSET_MASK = 0x1fff;
    struct {
        uint8_t version_and_words, service;
        be16 length, id, fragment;
        uint8_t ttl, protocol;
        be16 checksum;
        uint8_t source[INET_ADDRESS_SIZE], destination[INET_ADDRESS_SIZE];
    } h;
    if (!p.read(__func__, offset, &h))
        return;
    p.print("IP: Version = %u\n", h.version_and_words >> 4);
    p.print("IP: Header Length = %u\n", (h.version_and_words & 0xf) * sizeof(uint32_t));
    p.print("IP: ToS = 0x%02x\nIP: Packet Length = %u\n", h.service, +h.length);
    p.print("IP: ID = %u\nIP: Offset = %u\n", +h.id, h.fragment & FRAGMENT_OFFSET_MASK);
    for (const name& flag : names{{0x8000, "reserved"},
                                  {0x8000, "evil flag"},
                                  {0x4000, "don't fragment"},
                                  {0x2000, "more fragment"}})
        if (h.fragment & flag.number)
            p.print("IP: Flag 0x%04x (%s)\n", flag.number, flag.text);
    p.print("IP: TTL = %u\nIP: protocol = %u(%s)\n", h.ttl, h.protocol, protocol_name(h.protocol));
    p.print("IP: checksum = 0x%04x\n", +h.checksum);
    p.address("IP: Src", h.source);
    p.address("IP: Dst", h.destination);
    examine_transport(p, offset + sizeof(h), h.protocol, false);
}

static void m_examine_ip6(const packet& p, int offset)
{
    constexpr int FLOW_BITS = 28, OPTION_UNIT = 8;
    struct {
        be32 version_and_flow;
        be16 length;
        uint8_t next, hop_limit;
        uint8_t source[INET6_ADDRESS_SIZE], destination[INET6_ADDRESS_SIZE];
    } h;
    if (!p.read(__func__, offset, &h))
        return;
    p.print("IPv6: Version = %u\n", h.version_and_flow >> FLOW_BITS);
    p.print("IPv6: Flow INFO = 0x%07x\n", h.version_and_flow % (1u << FLOW_BITS));
    p.print("IPv6: Payload Length = %u\n", +h.length);
    p.print("IPv6: Next Header = %u(%s)\nIPv6: Hop Limit = %u\n", h.next, protocol_name(h.next), h.hop_limit);
    p.address("IPv6: Src", h.source);
    p.address("IPv6: Dst", h.destination);
    offset += sizeof(h);

    if (h.next == IPPROTO_HOPOPTS) {
        struct {
            uint8_t next, further_units;
        } options;
        if (!p.m_peek_data(offset, &options, sizeof(options))) {
            p.print("Cannot read option\n");
            return p.m_examine_hex(offset);
        }
        h.next = options.next;
        offset += OPTION_UNIT * (1 + options.further_units);
        p.print("IPv6: Stripped Hop-by-Hop\nIPv6: Next Header = %u(%s)\n", h.next, protocol_name(h.next));
    }
    examine_transport(p, offset, h.next, true);
}

template <size_t Size>
static bool print_arp_address(const packet& p, int* offset, const char* label)
{
    uint8_t address[Size];
    if (!p.m_peek_data(*offset, address, Size))
        return false;
    p.address(label, address);
    *offset += Size;
    return true;
}

static void m_examine_arp(const packet& p, int offset)
{
    enum : unsigned { ETHER = 1, IEEE802 = 6 };
    struct {
        be16 hardware, protocol;
        uint8_t hardware_length, protocol_length;
        be16 operation;
    } h;
    if (!p.read(__func__, offset, &h))
        return;
    offset += sizeof(h);
    p.print("ARP: AddressType = %u(%s)\n", +h.hardware,
            name_of(h.hardware, {{ETHER, "ETHER"}, {IEEE802, "IEEE802"}}));
    if (h.hardware != ETHER && h.hardware != IEEE802)
        return p.m_examine_hex(offset);

    p.print("ARP: Protocol Address Format = %u\nARP: Protocol Address Length = %u\n", +h.protocol,
            h.protocol_length);
    p.print("ARP: H/W Address Length = %u\nARP: Operation = %u(%s)\n", h.hardware_length, +h.operation,
            name_of(h.operation, {{1, "REQUEST"},
                                  {2, "REPLY"},
                                  {3, "REVREQUEST"},
                                  {4, "REVREPLY"},
                                  {8, "INVREQUEST"},
                                  {9, "INVREPLY"}}));
    if (h.hardware_length != ETHER_ADDRESS_SIZE || h.protocol_length != INET_ADDRESS_SIZE)
        p.print("Cannot parse.\n");
    else if (!print_arp_address<ETHER_ADDRESS_SIZE>(p, &offset, "ARP: Ether Src") ||
             !print_arp_address<INET_ADDRESS_SIZE>(p, &offset, "ARP: IP Src") ||
             !print_arp_address<ETHER_ADDRESS_SIZE>(p, &offset, "ARP: Ether Tgt") ||
             !print_arp_address<INET_ADDRESS_SIZE>(p, &offset, "ARP: IP Tgt"))
        p.print("Cannot read payload\n");
    p.m_examine_hex(offset);
}

static void m_examine_ppp(const packet& p, int offset)
{
    enum : unsigned {
        ALLSTATIONS = 0xff,
        MULTICAST = 0x8f,
        UNICAST = 0x0f,
        PPP_IP = 0x0021,
        PPP_IPV6 = 0x0057
    };
    struct {
        uint8_t address, control;
        be16 protocol;
    } h;
    if (!p.read(__func__, offset, &h))
        return;
    offset += sizeof(h);
    p.print(
        "SPPP: Address = %d(%s)\n", h.address,
        name_of(h.address, {{ALLSTATIONS, "ALLSTATIONS"}, {MULTICAST, "MULTICAST"}, {UNICAST, "UNICAST"}}));

    // The other two addresses go with Ethernet's protocol numbers.
    const bool ppp = h.address == ALLSTATIONS;
    if (ppp || h.address == MULTICAST || h.address == UNICAST) {
        static constexpr names ppp_protocols = {{0xc021, "LCP"},   {0xc023, "PAP"},    {0xc223, "CHAP"},
                                                {0x8021, "IPCP"},  {0x8057, "IPV6CP"}, {PPP_IP, "IP"},
                                                {PPP_IPV6, "IPv6"}};
        static constexpr names other_protocols = {
            {0x8035, "Keepalive"}, {ETHERTYPE_IP, "IP"}, {ETHERTYPE_IPV6, "IPv6"}};
        p.print("SPPP: Protocol = %d(%s)\n", +h.protocol,
                name_of(h.protocol, ppp ? ppp_protocols : other_protocols));
        if (h.protocol == (ppp ? +PPP_IP : +ETHERTYPE_IP))
            return m_examine_ip(p, offset);
        if (h.protocol == (ppp ? +PPP_IPV6 : +ETHERTYPE_IPV6))
            return m_examine_ip6(p, offset);
    }
    p.print("No parser for address %d, protocol %d\n", h.address, +h.protocol);
    p.m_examine_hex(offset);
}

static void m_examine_pppoe(const packet& p, int offset)
{
    constexpr unsigned SESSION_DATA = 0;
    struct {
        uint8_t version_and_type, code;
        be16 session, length;
    } h;
    if (!p.read(__func__, offset, &h))
        return;
    offset += sizeof(h);
    const char* code = name_of(
        h.code, {{SESSION_DATA, "DATA"}, {0x09, "PADI"}, {0x07, "PADO"}, {0x65, "PADS"}, {0xa7, "PADT"}});
    p.print("PPPoE: Version = %u\nPPPoE: Type = %u\n", h.version_and_type >> 4, h.version_and_type & 0xf);
    p.print("PPPoE: Code = %u(%s)\n", h.code, code);
    p.print("PPPoE: Session = 0x%04x\nPPPoE: Payload Length = %u\n", +h.session, +h.length);
    if (h.code == SESSION_DATA)
        return m_examine_ppp(p, offset);
    p.print(strcmp(code, "unknown") == 0 ? "Unknown PPPoE code.\n" : "No parser for PPPoE control frame.\n");
    p.m_examine_hex(offset);
}

static void m_examine_ether(const packet& p, int offset)
{
    struct {
        uint8_t destination[ETHER_ADDRESS_SIZE], source[ETHER_ADDRESS_SIZE];
        be16 type;
    } h;
    if (!p.read(__func__, offset, &h))
        return;
    offset += sizeof(h);
    p.address("ETHER: DST", h.destination);
    p.address("ETHER: SRC", h.source);
    p.print("ETHER: TYPE = 0x%04x(%s)\n", +h.type,
            name_of(h.type, {{ETHERTYPE_IP, "IPv4"},
                             {ETHERTYPE_ARP, "ARP"},
                             {ETHERTYPE_IPV6, "IPv6"},
                             {ETHERTYPE_PPPOE, "PPPoE"}}));
    switch (h.type) {
    case ETHERTYPE_IP:
        return m_examine_ip(p, offset);
    case ETHERTYPE_ARP:
        return m_examine_arp(p, offset);
    case ETHERTYPE_IPV6:
        return m_examine_ip6(p, offset);
    case ETHERTYPE_PPPOE:
        return m_examine_pppoe(p, offset);
    default:
        return p.m_examine_hex(offset);
    }
}

// With 'c' the packet is the first mbuf's data alone.
static int m_peek_len(const mbuf* m, const char* modifiers)
{
    return strchr(modifiers, 'c') ? m->len : mbuf_chain_length(m);
}

void m_examine(const mbuf* m, int family, const char* modifiers, print_function print)
{
    if (!m || !print)
        return;
    const packet p = {m, m_peek_len(m, modifiers), print};
    switch (family) {
    case AF_INET:
        return m_examine_ip(p, 0);
    case AF_INET6:
        return m_examine_ip6(p, 0);
    case AF_ARP:
        return m_examine_arp(p, 0);
    case AF_ETHER:
        return m_examine_ether(p, 0);
    }
    if (family != AF_UNSPEC)
        print("No parser for AF %d\n", family);
    p.m_examine_hex(0);
}
