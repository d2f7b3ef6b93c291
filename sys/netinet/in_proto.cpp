// The Internet domain: its protocols in the order the system lists them, and the ARP domain.
#include "netinet/in_proto.h"

#include "abi/in.h"
#include "net/route.h"
#include "netinet/icmp_var.h"
#include "netinet/if_inarp.h"
#include "netinet/igmp_var.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "netinet/tcp_var.h"
#include "netinet/udp_var.h"

// Fills in the tables through which the socket layer and the packet input path reach IPv4 and ARP.
// A domain points at its array of protosw rows, and a row names the input, control, request, init
// and timer functions of one protocol. Raw protocols share the rip_* control functions and
// rip_usrreqs, and differ in number, input, init and flags. The rows and their domain point at
// each other, which works because in_proto.h declares both domains before the arrays are defined.
constexpr int INET_ROUTE_KEY_OFFSET_BITS = 32; // the address, past length, family and port
constexpr int INET_ROUTE_MAX_KEY = 36;
// One byte of length, one of family and two of port put sin_addr at byte 4, the same place as the
// 32 bits above. Offset and length together cover bytes 4 to 7, so port and padding stay outside.
constexpr unsigned INET_COMPARE_OFFSET = offsetof(sockaddr_in, sin_addr);
constexpr unsigned INET_COMPARE_LENGTH = sizeof(in_addr);

// Being constinit, it is filled in before any constructor runs, so inetdomain.any can be used from
// the start.
constinit const sockaddr_in in_any = {
    .sin_len = sizeof(sockaddr_in), .sin_family = AF_INET, .sin_port = 0, .sin_addr = {0}, .sin_zero = {}};

// The family is not checked, so the caller must hold an AF_INET address. The result points into
// `sa` and lives no longer than it; `length` may be null.
const void* sockaddr_in_const_addr(const sockaddr* sa, socklen_t* length)
{
    if (length)
        *length = sizeof(in_addr);
    return &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
}

void* sockaddr_in_addr(sockaddr* sa, socklen_t* length)
{
    if (length)
        *length = sizeof(in_addr);
    return &reinterpret_cast<sockaddr_in*>(sa)->sin_addr;
}

// Raw sockets of the protocols that have no socket type of their own.
static constexpr protosw inet_raw_row(int16_t number, void (*input)(mbuf*, ...), void (*init)())
{
    // Fields not named here are null or zero: these rows have no timers and no drain, and unlike
    // the ICMP and IGMP rows they do not carry PRF_LASTHDR.
    return {.type = SOCK_RAW,
            .domain = &inetdomain,
            .protocol = number,
            .flags = PRF_ATOMIC | PRF_ADDR,
            .input = input,
            .ctlinput = rip_ctlinput,
            .ctloutput = rip_ctloutput,
            .usrreqs = &rip_usrreqs,
            .init = init};
}

// Rows of type 0 have no input and no usrreqs; they exist for their init and timers. The row of
// protocol 0 stands last, so a search from the front meets the rows with a number of their own
// first. It has no init because the IPPROTO_RAW row already names rip_init.
static const protosw inetsw[] = {
    {.type = 0,
     .domain = &inetdomain,
     .init = ip_init,
     .fasttimo = ip_fasttimo,
     .slowtimo = ip_slowtimo,
     .drain = ip_drainstub},
    {.type = SOCK_RAW,
     .domain = &inetdomain,
     .protocol = IPPROTO_ICMP,
     .flags = PRF_ATOMIC | PRF_ADDR | PRF_LASTHDR,
     .input = icmp_input,
     .ctlinput = rip_ctlinput,
     .ctloutput = rip_ctloutput,
     .usrreqs = &rip_usrreqs,
     .init = icmp_init},
    {.type = SOCK_DGRAM,
     .domain = &inetdomain,
     .protocol = IPPROTO_UDP,
     .flags = PRF_ATOMIC | PRF_ADDR | PRF_PURGEIF,
     .input = udp_input,
     .ctlinput = udp_ctlinput,
     .ctloutput = udp_ctloutput,
     .usrreqs = &udp_usrreqs,
     .init = udp_init},
    {.type = SOCK_STREAM,
     .domain = &inetdomain,
     .protocol = IPPROTO_TCP,
     .flags = PRF_CONNREQUIRED | PRF_WANTRCVD | PRF_LISTEN | PRF_ABRTACPTDIS | PRF_PURGEIF,
     .input = tcp_input,
     .ctlinput = tcp_ctlinput,
     .ctloutput = tcp_ctloutput,
     .usrreqs = &tcp_usrreqs,
     .init = tcp_init,
     .fasttimo = tcp_fasttimo},
    {.type = SOCK_RAW,
     .domain = &inetdomain,
     .protocol = IPPROTO_RAW,
     .flags = PRF_ATOMIC | PRF_ADDR | PRF_PURGEIF,
     .input = rip_input,
     .ctlinput = rip_ctlinput,
     .ctloutput = rip_ctloutput,
     .usrreqs = &rip_usrreqs,
     .init = rip_init},
    {.type = 0, .domain = &inetdomain, .init = ipflow_init, .slowtimo = ipflow_slowtimo},
    inet_raw_row(IPPROTO_IPV4, encap4_input, encap_init),
    inet_raw_row(IPPROTO_IPV6, encap4_input, encap_init),
    inet_raw_row(IPPROTO_CARP, carp_proto_input, carp_init),
    inet_raw_row(IPPROTO_L2TP, encap4_input, encap_init),
    {.type = SOCK_RAW,
     .domain = &inetdomain,
     .protocol = IPPROTO_IGMP,
     .flags = PRF_ATOMIC | PRF_ADDR | PRF_LASTHDR,
     .input = igmp_input,
     .ctlinput = rip_ctlinput,
     .ctloutput = rip_ctloutput,
     .usrreqs = &rip_usrreqs,
     .init = igmp_init,
     .fasttimo = igmp_fasttimo,
     .slowtimo = igmp_slowtimo},
    // Anything else, raw.
    {.type = SOCK_RAW,
     .domain = &inetdomain,
     .protocol = 0,
     .flags = PRF_ATOMIC | PRF_ADDR | PRF_LASTHDR,
     .input = rip_input,
     .ctlinput = rip_ctlinput,
     .ctloutput = rip_ctloutput,
     .usrreqs = &rip_usrreqs},
};

// The end pointer is one past the last row and comes from the array's size, so a new row is
// counted without a change here.
domain inetdomain = {
    .family = AF_INET,
    .name = "internet",
    .protocols = inetsw,
    .protocols_end = inetsw + sizeof inetsw / sizeof inetsw[0],
    .rtattach = rt_inithead,
    .rtoffset = INET_ROUTE_KEY_OFFSET_BITS,
    .maxrtkey = INET_ROUTE_MAX_KEY,
    .if_up = in_if_up,
    .if_down = in_if_down,
    .ifattach = in_domifattach,
    .ifdetach = in_domifdetach,
    .if_link_state_change = in_if_link_state_change,
    .address_of = sockaddr_in_const_addr,
    .any = reinterpret_cast<const sockaddr*>(&in_any),
    .compare_offset = INET_COMPARE_OFFSET,
    .compare_length = INET_COMPARE_LENGTH,
};

// ARP has no socket requests here: the single row just hooks up its start, its fast timer and its
// drain.
static const protosw arpsw[] = {
    {.type = 0, .domain = &arpdomain, .init = arp_init, .fasttimo = arp_fasttimo, .drain = arp_drainstub},
};

domain arpdomain = {
    .family = AF_ARP,
    .name = "arp",
    .protocols = arpsw,
    .protocols_end = arpsw + sizeof arpsw / sizeof arpsw[0],
};
