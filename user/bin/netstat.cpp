// netstat: shows the network's state.
//
//     netstat -i    interfaces and their counters
//     netstat -r    IPv4 routes
//     netstat -a    sockets of both families, listening and unconnected ones too
//     netstat -s    protocol counters
#include "abi/icmp6.h"
#include "abi/if.h"
#include "abi/if_arp.h"
#include "abi/igmp.h"
#include "abi/in6.h"
#include "abi/ip.h"
#include "abi/ip6.h"
#include "abi/ip_carp.h"
#include "abi/ip_icmp.h"
#include "abi/route.h"
#include "abi/sockio.h"
#include "abi/sysctl.h"
#include "abi/tcp.h"
#include "abi/udp.h"
#include "inet.h"
#include "lib/endian.h"
#include "runtime.h"

namespace {

// Prints one of four views of the kernel's network state, picked by a single option. Interfaces
// are read by ioctl on a socket; routes, socket lists and counters arrive as whole buffers from
// sysctl_fetch, which the function that asked for them walks and frees. The helpers that make text
// return static buffers, with a slot number where one row needs two of them, so a row has to be
// printed before the next is formatted. Failing to get the interface list or the IPv4 routes ends
// the program with an error; any other table that cannot be fetched is left out silently.
constexpr const char* PROGRAM = "netstat";

// Falls back to the number where the index has no name, so index 7 shows as "#7". The result lives
// in one static buffer that the next call overwrites: use it before calling again, and not twice
// in one printf.
const char* interface_of(unsigned index)
{
    static char name[IFNAMSIZ + 1];
    if (!interface_name_of(index, name))
        snprintf(name, sizeof name, "#%u", index);
    return name;
}

// Asks for the interface list twice, first for its size and then for its contents, and prints one
// row for each link-level record whose counters can be read.
int interfaces()
{
    // The socket carries no traffic; it is only a descriptor to make the interface ioctls on.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    // Zeroed, the request has no buffer and a length of 0, so the first call serves to learn the
    // length that the allocation below relies on.
    ifconf list{};
    if (s < 0 || ioctl(s, SIOCGIFCONF, &list) != 0)
        die_named(PROGRAM, "SIOCGIFCONF");
    // The extra byte keeps the request above zero, as malloc(0) may return null even when memory
    // is left.
    char* records = static_cast<char*>(malloc(size_t(list.ifc_len) + 1));
    list.ifcu_buf = records;
    // This call sets ifc_len again, and the loop below goes by that value, not by the size
    // allocated.
    if (ioctl(s, SIOCGIFCONF, &list) != 0)
        die_named(PROGRAM, "SIOCGIFCONF");
    // The column widths here repeat those of the row format below; change both together.
    printf("%-8s %6s %12s %8s %12s %8s %6s\n", "Name", "Mtu", "Ipkts", "Ierrs", "Opkts", "Oerrs", "Colls");
    // The records differ in length, so the loop moves by bytes and not by array index.
    for (int offset = 0; offset < list.ifc_len;) {
        const auto* record = reinterpret_cast<const ifreq*>(records + offset);
        const sockaddr* sa = &record->ifr_ifru.ifru_addr;
        // An address longer than the union runs past the end of the ifreq, and the next record
        // starts after it. With a 16-byte name and a 16-byte union, a 28-byte address makes a
        // record of 44 bytes, a 16-byte one the plain 32. The step comes before the tests below,
        // so that their "continue" still moves on to the next record.
        offset += sa->sa_len > sizeof record->ifr_ifru ? int(offsetof(ifreq, ifr_ifru) + sa->sa_len)
                                                       : int(sizeof(ifreq));
        // An interface has a record for each of its addresses. Taking the link-level one alone
        // avoids a row for every IPv4 and IPv6 address.
        if (sa->sa_family != AF_LINK)
            continue;
        ifdatareq data{};
        memcpy(data.ifdr_name, record->ifr_name, IFNAMSIZ);
        // An interface that does not give its counters, for instance because it went away after
        // the list was made, loses its row but does not end the listing.
        if (ioctl(s, SIOCGIFDATA, &data) != 0)
            continue;
        // A name may fill all IFNAMSIZ bytes with no terminator. The zeroed extra byte supplies
        // one for printf.
        char name[IFNAMSIZ + 1] = {};
        memcpy(name, record->ifr_name, IFNAMSIZ);
        const if_data& d = data.ifdr_data;
        printf("%-8s %6llu %12llu %8llu %12llu %8llu %6llu\n", name, (unsigned long long)d.ifi_mtu,
               (unsigned long long)d.ifi_ipackets, (unsigned long long)d.ifi_ierrors,
               (unsigned long long)d.ifi_opackets, (unsigned long long)d.ifi_oerrors,
               (unsigned long long)d.ifi_collisions);
    }
    free(records);
    return 0;
}

// Gives the text of an IPv4, IPv6 or link-level address, or the family's number for others. A null
// or zero-length address reads as "default". Apart from that literal, the text stays valid until
// the next call with the same slot, which must be 0 to 2; two addresses in one printf need
// different slots.
const char* address_text(const sockaddr* sa, int slot)
{
    static char texts[3][INET6_ADDRSTRLEN + 8];
    char* text = texts[slot];
    if (!sa || sa->sa_len == 0)
        return "default";
    if (sa->sa_family == AF_INET6) {
        // The limit is taken from the array, since sizeof text would be the size of a pointer.
        strlcpy(text, route6_text(sa, slot), sizeof texts[0]);
    } else if (sa->sa_family == AF_INET) {
        in_addr address;
        // Copied out by offset, because the address lies in a byte buffer and need not be aligned
        // for a sockaddr_in.
        memcpy(&address, reinterpret_cast<const uint8_t*>(sa) + offsetof(sockaddr_in, sin_addr),
               sizeof address);
        strlcpy(text, inet_text(address, slot), sizeof texts[0]);
    } else if (sa->sa_family == AF_LINK) {
        sockaddr_dl sdl{};
        // Copies no more than the address says it holds and no more than the structure takes;
        // whatever a short address leaves out stays zero.
        memcpy(&sdl, sa, min<size_t>(sa->sa_len, sizeof sdl));
        snprintf(text, sizeof texts[0], "link#%u", sdl.sdl_index);
    } else
        snprintf(text, sizeof texts[0], "(family %u)", sa->sa_family);
    return text;
}

// Prints a family's routes from one dump of the table: a run of messages, each a header followed
// by the socket addresses that its rtm_addrs bits announce.
void routes_of(int family)
{
    // The fourth number limits the dump to one address family, which is why routes() calls this
    // once for each.
    const int path[] = {CTL_NET, AF_ROUTE, 0, family, NET_RT_DUMP, 0};
    size_t size = 0;
    auto* buffer = static_cast<uint8_t*>(sysctl_fetch(path, 6, &size));
    if (!buffer) {
        // IPv4 routes are what the option is for, so their absence is an error; without an IPv6
        // table the listing just ends after the IPv4 rows.
        if (family == AF_INET)
            die_named(PROGRAM, "net.route");
        return;
    }
    // Runs only while a whole header still fits, so that the copy below stays within the buffer.
    for (size_t at = 0; at + sizeof(rt_msghdr) <= size;) {
        rt_msghdr header;
        memcpy(&header, buffer + at, sizeof header);
        // A message shorter than its header would not move the loop on as it should, with a length
        // of 0 keeping it in place for good, and one that runs past the buffer would be read
        // beyond its end. Either ends the walk, as the start of the next message is then unknown.
        if (header.rtm_msglen < sizeof header || at + header.rtm_msglen > size)
            break;
        // Starts out all null, so an address the message does not carry can be told from one it
        // does.
        const sockaddr* addresses[RTAX_MAX] = {};
        size_t position = at + sizeof header;
        for (int i = 0; i < RTAX_MAX; i++) {
            // Shift binds tighter than "&", so this tests bit i. Addresses are packed in bit order
            // with no gap for an absent one: with bits 0 and 2 set, i = 1 is skipped without
            // moving the position, and the second address in the message lands in addresses[2].
            if (!(header.rtm_addrs & 1 << i) || position >= at + header.rtm_msglen)
                continue;
            const auto* sa = reinterpret_cast<const sockaddr*>(buffer + position);
            addresses[i] = sa;
            // Addresses are padded in the message, so the step is the rounded length and not
            // sa_len itself.
            position += rt_roundup(sa->sa_len);
        }
        char destination[INET6_ADDRSTRLEN + 16];
        const sockaddr* dst = addresses[RTAX_DST];
        if (header.rtm_flags & RTF_HOST || !addresses[RTAX_NETMASK])
            snprintf(destination, sizeof destination, "%s", address_text(dst, 0));
        else if (route_mask_bits(addresses[RTAX_NETMASK], family) == 0)
            snprintf(destination, sizeof destination, "default");
        else
            snprintf(destination, sizeof destination, "%s/%d", address_text(dst, 0),
                     route_mask_bits(addresses[RTAX_NETMASK], family));
        // Zeroed, so the letters end in a terminator wherever they stop. The eight pairs below use
        // at most 8 of the 12 bytes; a longer list has to leave one byte for the terminator.
        char flags[12] = {};
        int n = 0;
        // The order of the pairs is the order of the letters: a static route that is up and has a
        // gateway shows "UGS".
        for (const auto& [bit, letter] :
             {std::pair{RTF_UP, 'U'}, std::pair{RTF_GATEWAY, 'G'}, std::pair{RTF_HOST, 'H'},
              std::pair{RTF_STATIC, 'S'}, std::pair{RTF_DYNAMIC, 'D'}, std::pair{RTF_CONNECTED, 'C'},
              std::pair{RTF_LOCAL, 'l'}, std::pair{RTF_REJECT, 'R'}})
            if (header.rtm_flags & bit)
                flags[n++] = letter;
        printf("%-20s %-18s %-8s %s\n", destination, address_text(addresses[RTAX_GATEWAY], 1), flags,
               interface_of(header.rtm_index));
        // Steps by the message's own length, not by where the address loop stopped, so anything
        // after the known addresses is passed over.
        at += header.rtm_msglen;
    }
    free(buffer);
}

// Prints one heading for both families; its widths must match those of the rows in routes_of.
int routes()
{
    printf("%-20s %-18s %-8s %s\n", "Destination", "Gateway", "Flags", "Interface");
    routes_of(AF_INET);
    routes_of(AF_INET6);
    return 0;
}

// An address and port of a socket list, "*" for the wildcard address.
const char* endpoint_text(const char* record, int slot)
{
    // Two slots, 0 and 1, let a row show both ends of a connection in one printf. They are
    // separate from the buffers of address_text, whose result is copied in here.
    static char texts[2][INET6_ADDRSTRLEN + 16];
    const auto* sa = reinterpret_cast<const sockaddr*>(record);
    in_port_t port = 0;
    bool wildcard = true;
    // Any family but IPv6 is read as IPv4. A record of all zeros therefore comes out as "*.0", the
    // form of an end that has neither address nor port.
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 sin6;
        // The record is raw bytes inside a larger structure, so it is copied to a properly typed
        // and aligned variable before its fields are read.
        memcpy(&sin6, record, sizeof sin6);
        port = sin6.sin6_port;
        wildcard = IN6_IS_ADDR_UNSPECIFIED(sin6.sin6_addr);
    } else {
        sockaddr_in sin;
        memcpy(&sin, record, sizeof sin);
        port = sin.sin_port;
        wildcard = sin.sin_addr.s_addr == 0;
    }
    // The port is stored in network byte order: bytes 0 and 80 give 80 after ntohs, where a
    // little-endian machine would otherwise print 20480. A dot joins the parts, so that port on
    // the loopback address reads "127.0.0.1.80".
    snprintf(texts[slot], sizeof texts[slot], "%s.%u", wildcard ? "*" : address_text(sa, slot), ntohs(port));
    return texts[slot];
}

// The sockets of a protocol's list, a node under net.inet (by number) or net.inet6 (by name).
void sockets_of(const char* protocol, int number, int node, const char* inet6_name = nullptr)
{
    // The IPv4 path is complete with these four numbers. With a name given, sysctl_resolve writes
    // the path and its length over them, so the number and node passed then do not matter.
    int path[SYSCTL_MAX_DEPTH] = {CTL_NET, AF_INET, number, node};
    unsigned length = 4;
    // A name that does not resolve drops that protocol's rows, without an error and without
    // stopping the lists that follow.
    if (inet6_name && sysctl_resolve(inet6_name, path, &length) != 0)
        return;
    // Four more numbers are appended below, and a resolved path may have any length, so the room
    // is checked before anything is written.
    if (length + 4 > SYSCTL_MAX_DEPTH)
        return;
    // The list node takes these after its own path; the last two are the size of a record, as this
    // program knows it, and the largest number of records wanted. For a path of 4 they go to
    // places 4 to 7 and length ends as 8, the value sysctl_fetch needs.
    for (int value : {0, 0, int(sizeof(kinfo_pcb)), INT32_MAX})
        path[length++] = value;
    size_t size = 0;
    auto* records = static_cast<kinfo_pcb*>(sysctl_fetch(path, length, &size));
    if (!records)
        return;
    // The division rounds down, so a partial record at the end is not read.
    for (size_t i = 0; i < size / sizeof(kinfo_pcb); i++) {
        const kinfo_pcb& r = records[i];
        // The two endpoint texts need different slots, or both columns would show the same
        // address. The widths follow the heading in sockets().
        printf("%-6s %6llu %6llu %-22s %-22s\n", protocol, (unsigned long long)r.receive_queue,
               (unsigned long long)r.send_queue, endpoint_text(r.local_address, 0),
               endpoint_text(r.peer_address, 1));
    }
    free(records);
}

// Prints the heading, then a list for each protocol. The IPv6 ones are found by name and pass
// zeros for the numbers they do not use. The result is 0 even if some lists could not be read.
int sockets()
{
    printf("%-6s %6s %6s %-22s %-22s\n", "Proto", "Recv-Q", "Send-Q", "Local Address", "Foreign Address");
    sockets_of("tcp", IPPROTO_TCP, TCPCTL_PCBLIST);
    sockets_of("udp", IPPROTO_UDP, UDPCTL_PCBLIST);
    sockets_of("raw", IPPROTO_RAW, RAWCTL_PCBLIST);
    sockets_of("tcp6", 0, 0, "net.inet6.tcp6.pcblist");
    sockets_of("udp6", 0, 0, "net.inet6.udp6.pcblist");
    return 0;
}

// Prints a protocol's counters when every slot has a name: names[i] describes values[i], so the
// names must stand in the kernel's order. Without data not even the title appears.
void counters(const char* title, const int* path, unsigned length, const char* const* names, size_t count)
{
    size_t size = 0;
    auto* values = static_cast<uint64_t*>(sysctl_fetch(path, length, &size));
    if (!values)
        return;
    printf("%s:\n", title);
    // Stops at the end of the names or of the data, whichever comes first, and counts only whole
    // values. With 20 bytes, i = 1 needs 16 and is printed, while i = 2 would need 24 and ends the
    // loop.
    for (size_t i = 0; i < count && (i + 1) * sizeof(uint64_t) <= size; i++)
        printf("\t%llu %s\n", (unsigned long long)values[i], names[i]);
    free(values);
}

// Ties a label to a slot of a counter array. For a histogram, index is the first of its slots.
struct named_counter {
    int index;
    const char* name;
};

// Counters of which only some slots are named; the histograms show their non-zero slots.
void sparse_counters(const char* title, const int* path, unsigned length, const named_counter* names,
                     size_t count, std::initializer_list<named_counter> histograms, int histogram_size)
{
    size_t size = 0;
    auto* values = static_cast<uint64_t*>(sysctl_fetch(path, length, &size));
    if (!values)
        return;
    // Each index below is checked against this count, so a kernel that returns fewer slots than
    // the tables know just shows fewer lines.
    const size_t slots = size / sizeof(uint64_t);
    printf("%s:\n", title);
    // Lines come in the order of the table, not of the slots. The cast turns a negative index into
    // a huge one, which fails the same test.
    for (size_t i = 0; i < count; i++)
        if (size_t(names[i].index) < slots)
            printf("\t%llu %s\n", (unsigned long long)values[names[i].index], names[i].name);
    // Prints the position within the histogram, not the slot. If one began at slot 40, a count of
    // 7 in slot 98 would show as "next header 58: 7". Zero slots are skipped, as nearly all of the
    // 256 values would otherwise be noise.
    for (const named_counter& histogram : histograms)
        for (int i = 0; i < histogram_size && size_t(histogram.index + i) < slots; i++)
            if (values[histogram.index + i])
                printf("\t\t%s %d: %llu\n", histogram.name, i,
                       (unsigned long long)values[histogram.index + i]);
    free(values);
}

// Prints the IPv6 counters by way of sparse_counters. Each entry names its slot, so entries may be
// added, dropped or reordered here without disturbing the others; a slot with no entry is simply
// not shown.
void inet6_statistics()
{
    static const named_counter ip6[] = {
        {ip6_stat::received, "total packets received"},
        {ip6_stat::too_short, "with data size < data length"},
        {ip6_stat::too_small, "with size smaller than minimum"},
        {ip6_stat::fragments, "fragments received"},
        {ip6_stat::frag_dropped, "fragments dropped"},
        {ip6_stat::frag_timeout, "fragments dropped after timeout"},
        {ip6_stat::frag_overflow, "fragments that exceeded limit"},
        {ip6_stat::forwarded, "packets forwarded"},
        {ip6_stat::cant_forward, "packets not forwardable"},
        {ip6_stat::redirect_sent, "redirects sent"},
        {ip6_stat::delivered, "packets for this host"},
        {ip6_stat::local_out, "packets sent from this host"},
        {ip6_stat::out_dropped, "output packets dropped due to no bufs, etc."},
        {ip6_stat::reassembled, "packets reassembled ok"},
        {ip6_stat::fragmented, "output datagrams fragmented"},
        {ip6_stat::out_fragments, "fragments created"},
        {ip6_stat::cant_fragment, "datagrams that can't be fragmented"},
        {ip6_stat::bad_options, "packets that violated scope rules or had bad options"},
        {ip6_stat::no_route, "packets without a route"},
        {ip6_stat::bad_version, "packets whose version is not 6"},
        {ip6_stat::bad_scope, "packets with bad addresses or zones"},
        {ip6_stat::not_member, "multicast packets which we don't join"},
        {ip6_stat::too_many_headers, "packets discarded due to too many headers"},
        {ip6_stat::pfil_drop_in, "packets dropped by the input filter"},
        {ip6_stat::pfil_drop_out, "packets dropped by the output filter"},
        {ip6_stat::if_drop, "packets dropped as their interface is gone or has IPv6 off"},
        {ip6_stat::in_dropped, "input packets lost or sent to an unready address"},
        {ip6_stat::route_reject, "packets dropped by a reject route"},
        {ip6_stat::fast_forwarded, "packets fast forwarded"},
        {ip6_stat::fast_forward_flows, "fast forward flows"},
    };
    // As with the table above, a label must agree with the slot named beside it, for nothing else
    // ties the two together.
    static const named_counter icmp6[] = {
        {icmp6_stat::error_calls, "calls to icmp6_error"},
        {icmp6_stat::cant_error, "errors not generated because old message was icmp6 error"},
        {icmp6_stat::too_frequent, "errors not generated because of rate limitation"},
        {icmp6_stat::bad_code, "messages with bad code fields"},
        {icmp6_stat::short_message, "messages < minimum length"},
        {icmp6_stat::bad_checksum, "bad checksums"},
        {icmp6_stat::bad_length, "messages with bad length"},
        {icmp6_stat::reflected, "message responses generated"},
        {icmp6_stat::nd_too_many_options, "messages with too many ND options"},
        {icmp6_stat::pmtu_changes, "path MTU changes"},
        {icmp6_stat::nd_bad_option, "bad ND options"},
        {icmp6_stat::bad_neighbor_solicit, "bad neighbor solicitation messages"},
        {icmp6_stat::bad_neighbor_advert, "bad neighbor advertisement messages"},
        {icmp6_stat::bad_router_solicit, "bad router solicitation messages"},
        {icmp6_stat::bad_router_advert, "bad router advertisement messages"},
        {icmp6_stat::bad_redirect, "bad redirect messages"},
    };
    static const named_counter pim6[] = {
        {PIM6_STAT_RCV_TOTAL, "messages received"},
        {PIM6_STAT_RCV_TOOSHORT, "messages received with too few bytes"},
        {PIM6_STAT_RCV_BADSUM, "messages received with bad checksum"},
        {PIM6_STAT_RCV_BADVERSION, "messages received with bad version"},
        {PIM6_STAT_RCV_REGISTERS, "registers received"},
        {PIM6_STAT_RCV_BADREGISTERS, "bad registers received"},
        {PIM6_STAT_SND_REGISTERS, "registers sent"},
    };
    const int ip6_path[] = {CTL_NET, AF_INET6, IPPROTO_IPV6, IPV6CTL_STATS};
    const int icmp6_path[] = {CTL_NET, AF_INET6, IPPROTO_ICMPV6, ICMPV6CTL_STATS};
    // Next header, like the ICMPv6 type below, is an 8-bit field, so a histogram has 256 slots,
    // one for each value.
    sparse_counters("ip6", ip6_path, 4, ip6, sizeof ip6 / sizeof ip6[0],
                    {{ip6_stat::next_header, "next header"}}, 256);
    // The two histograms print in the order given, output types before input types, each line
    // carrying its label to tell them apart.
    sparse_counters("icmp6", icmp6_path, 4, icmp6, sizeof icmp6 / sizeof icmp6[0],
                    {{icmp6_stat::out_hist, "output type"}, {icmp6_stat::in_hist, "input type"}}, 256);
    const int pim6_path[] = {CTL_NET, AF_INET6, IPPROTO_PIM, PIM6CTL_STATS};
    // PIM has no histograms here: the empty list makes the second loop of sparse_counters do
    // nothing, whatever the size.
    sparse_counters("pim6", pim6_path, 4, pim6, sizeof pim6 / sizeof pim6[0], {}, 0);
}

// Prints the IPv4 protocols, ARP and CARP, then the IPv6 ones. In the tables below the position of
// a string is the slot it describes, so inserting, removing or swapping one mislabels the counters
// after it.
int statistics()
{
    // The size comes from the constant, not from the strings. One string too many does not
    // compile, but one too few leaves a null pointer at the end, which counters() would hand to
    // printf; a new slot needs its string in the same place.
    static const char* const ip[IP_NSTATS] = {"total packets received",
                                              "bad header checksums",
                                              "with data size < data length",
                                              "with size smaller than minimum",
                                              "with header length < data size",
                                              "with data length < header length",
                                              "fragments received",
                                              "fragments dropped",
                                              "fragments dropped after timeout",
                                              "packets forwarded",
                                              "packets fast forwarded",
                                              "packets not forwardable",
                                              "redirects sent",
                                              "packets for unknown protocols",
                                              "packets for this host",
                                              "packets sent from this host",
                                              "output packets dropped",
                                              "packets reassembled",
                                              "output datagrams fragmented",
                                              "fragments created",
                                              "datagrams that can't be fragmented",
                                              "packets with bad options",
                                              "packets with no route",
                                              "packets with bad version",
                                              "raw packets sent",
                                              "packets longer than the largest",
                                              "multicast packets for groups not joined",
                                              "packets for gif",
                                              "packets from impossible addresses",
                                              "overlapping fragments"};
    static const char* const tcp[TCP_NSTATS] = {"connection requests",
                                                "connection accepts",
                                                "connections established",
                                                "connections dropped",
                                                "embryonic connections dropped",
                                                "connections closed",
                                                "segments updated rtt",
                                                "retransmit timeouts",
                                                "persist timeouts",
                                                "keepalive timeouts",
                                                "keepalive probes sent",
                                                "connections dropped by keepalive",
                                                "connections dropped by retransmit timeout",
                                                "packets sent",
                                                "data packets sent",
                                                "data bytes sent",
                                                "data packets retransmitted",
                                                "data bytes retransmitted",
                                                "ack-only packets",
                                                "window probes",
                                                "control packets",
                                                "resets sent",
                                                "packets received",
                                                "packets received in sequence",
                                                "bytes received in sequence",
                                                "discarded for bad checksums",
                                                "discarded for bad header offset fields",
                                                "discarded because packet too short",
                                                "discarded for bad options",
                                                "duplicate-only packets",
                                                "packets with some dup. data",
                                                "out-of-order packets",
                                                "packets with data after window",
                                                "packets received after close",
                                                "duplicate acks",
                                                "acks for unsent data",
                                                "ack packets",
                                                "bytes acked by acks",
                                                "window update packets",
                                                "resets sent for no connection",
                                                "challenge acks sent",
                                                "fast retransmits",
                                                "segment size lowered for path MTU",
                                                "listen queue overflows dropped",
                                                "oldest embryonic connections dropped for room",
                                                "urgent pointers past the data",
                                                "delayed acks sent",
                                                "challenge acks not sent for the rate limit"};
    static const char* const udp[UDP_NSTATS] = {"datagrams received",
                                                "with incomplete header",
                                                "with bad checksum",
                                                "with bad data length",
                                                "dropped due to no socket",
                                                "broadcast/multicast datagrams dropped due to no socket",
                                                "dropped due to full socket buffers",
                                                "not for hashed pcb",
                                                "datagrams output"};
    // Sized by the slot where the output histogram begins, so only the plain counters before it
    // are named and printed; unlike ICMPv6, the types are not broken down.
    static const char* const icmp[ICMP_STAT_OUTHIST] = {"calls to icmp_error",
                                                        "errors not sent: old too short",
                                                        "errors not sent: old was icmp",
                                                        "with bad code",
                                                        "messages < minimum length",
                                                        "bad checksums",
                                                        "messages with bad length",
                                                        "message responses generated",
                                                        "responses that could not be sent",
                                                        "broadcast or multicast echoes ignored",
                                                        "path MTU changes"};
    static const char* const igmp[IGMP_NSTATS] = {
        "messages received", "messages too short", "bad checksums", "membership queries",
        "bad queries",       "membership reports", "bad reports",   "reports for groups we are in",
        "reports sent"};
    // Two labels occur twice on purpose of position: the first pair splits up "packets sent", the
    // second, in the opposite order, "packets received". Their places in the list are all that
    // tells them apart.
    static const char* const arp[ARP_NSTATS] = {"packets sent",
                                                "reply packets",
                                                "request packets",
                                                "packets received",
                                                "request packets",
                                                "reply packets",
                                                "link-level broadcasts or multicasts",
                                                "with unknown protocol type",
                                                "with bad (short) length",
                                                "with null target IP address",
                                                "with null source IP address",
                                                "could not be mapped to an interface",
                                                "looped back from ourselves",
                                                "with a broadcast source",
                                                "claiming our own address",
                                                "attempts to overwrite a static entry",
                                                "attempts to move across interfaces",
                                                "addresses changed",
                                                "packets deferred pending resolution",
                                                "deferred packets sent",
                                                "deferred packets dropped",
                                                "entries not allocated"};
    const int ip_path[] = {CTL_NET, AF_INET, IPPROTO_IP, IPCTL_STATS};
    const int icmp_path[] = {CTL_NET, AF_INET, IPPROTO_ICMP, ICMPCTL_STATS};
    const int igmp_path[] = {CTL_NET, AF_INET, IPPROTO_IGMP, 1};
    const int tcp_path[] = {CTL_NET, AF_INET, IPPROTO_TCP, TCPCTL_STATS};
    const int udp_path[] = {CTL_NET, AF_INET, IPPROTO_UDP, UDPCTL_STATS};
    const int arp_path[] = {CTL_NET, AF_INET, INETCTL_ARP, ARPCTL_STATS};
    // Each call stands alone: a protocol whose node gives no data is left out, title included, and
    // the next is still tried. The last argument must be the size of the names array passed before
    // it.
    counters("ip", ip_path, 4, ip, IP_NSTATS);
    counters("icmp", icmp_path, 4, icmp, ICMP_STAT_OUTHIST);
    counters("igmp", igmp_path, 4, igmp, IGMP_NSTATS);
    counters("tcp", tcp_path, 4, tcp, TCP_NSTATS);
    counters("udp", udp_path, 4, udp, UDP_NSTATS);
    counters("arp", arp_path, 4, arp, ARP_NSTATS);
    static const char* const carp[CARP_NSTATS] = {"advertisements received (IPv4)",
                                                  "advertisements received (IPv6)",
                                                  "advertisements on a non-CARP interface",
                                                  "advertisements with a bad TTL or hop limit",
                                                  "advertisements that could not be made contiguous",
                                                  "advertisements with a bad checksum",
                                                  "advertisements with a bad version",
                                                  "advertisements too short",
                                                  "advertisements with a bad digest",
                                                  "advertisements for no running virtual host",
                                                  "advertisements with bad addresses",
                                                  "advertisements sent (IPv4)",
                                                  "advertisements sent (IPv6)",
                                                  "advertisements lost for lack of memory",
                                                  "state changes",
                                                  "preemptions"};
    const int carp_path[] = {CTL_NET, AF_INET, IPPROTO_CARP, CARPCTL_STATS};
    counters("carp", carp_path, 4, carp, CARP_NSTATS);
    // Comes last, so the IPv6 sections follow all of the others.
    inet6_statistics();
    return 0;
}

} // namespace

// Takes exactly one option, compared as a whole string, so neither "-i -r" nor "-ir" is accepted;
// both end in the usage message. The exit status is what the chosen function returns.
int main(int argc, char** argv)
{
    if (argc != 2)
        usage("-i | -r | -a | -s");
    if (strcmp(argv[1], "-i") == 0)
        return interfaces();
    if (strcmp(argv[1], "-r") == 0)
        return routes();
    if (strcmp(argv[1], "-a") == 0)
        return sockets();
    if (strcmp(argv[1], "-s") == 0)
        return statistics();
    usage("-i | -r | -a | -s");
}
