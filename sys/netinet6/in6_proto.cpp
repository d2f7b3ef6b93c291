// The IPv6 family as the socket layer sees it: its protocols in the order the system lists them, the map
// from control commands to error numbers, and the family's start-up.
#include "abi/errno.h"
#include "abi/in6.h"
#include "arch/mips/intr.h"
#include "net/route.h"
#include "netinet/ip_encap.h"
#include "netinet/ip_var.h"
#include "netinet/tcp_var.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/ip6_var.h"
#include "netinet6/raw_ip6.h"
#include "netinet6/scope6_var.h"
#include "netinet6/udp6_var.h"

// Ties the IPv6 protocols to the socket layer through two constant-initialised structures that
// refer to each other. Each row of inet6sw joins a socket type and protocol number to the routines
// that serve it and points back at inet6domain, which holds the bounds of that array and the
// family's routing, interface and address hooks. Control then passes through these pointers:
// packets through input6, error reports through ctlinput, options through ctloutput and socket
// requests through usrreqs. Code here runs mainly at start-up, when the family and single
// protocols are initialised; the other functions are thin adapters.
constexpr int INET6_ROUTE_KEY_OFFSET_BITS = 64; // the address, past length, family, port and flow
constexpr int INET6_ROUTE_MAX_KEY = 60;
// Counted in bytes, unlike the route key offset above, which is in bits: the address starts at
// byte 8, which is bit 64. The two must keep describing the same place in sockaddr_in6.
constexpr unsigned INET6_COMPARE_OFFSET = offsetof(sockaddr_in6, sin6_addr);
constexpr unsigned INET6_COMPARE_LENGTH = sizeof(in6_addr);
// The fixed IPv6 header alone, 40 bytes; extension headers are not counted.
constexpr int TCP6_NETWORK_HEADER_LENGTH = sizeof(ip6_hdr);

// The family's wildcard address, with port 0. The domain record keeps a pointer to it, so it needs
// static storage, and its length and family are filled in so that it can be used as a complete
// sockaddr.
constinit const sockaddr_in6 in6_any = {.sin6_len = sizeof(sockaddr_in6),
                                        .sin6_family = AF_INET6,
                                        .sin6_port = 0,
                                        .sin6_flowinfo = 0,
                                        .sin6_addr = {},
                                        .sin6_scope_id = 0};

// Index: the control commands of net/prc.h.
constinit const uint8_t inet6ctlerrmap[PRC_NCMDS6] = {0,
                                                      0,
                                                      0,
                                                      0,
                                                      0,
                                                      EMSGSIZE,
                                                      EHOSTDOWN,
                                                      EHOSTUNREACH,
                                                      EHOSTUNREACH,
                                                      EHOSTUNREACH,
                                                      ECONNREFUSED,
                                                      ECONNREFUSED,
                                                      EMSGSIZE,
                                                      EHOSTUNREACH,
                                                      0,
                                                      0,
                                                      0,
                                                      0,
                                                      0,
                                                      0,
                                                      ENOPROTOOPT};

// The result points into sa itself, so it lives no longer than sa does. The family is not checked:
// the cast is right only for an AF_INET6 address.
static const void* sockaddr_in6_const_addr(const sockaddr* sa, socklen_t* length)
{
    // A caller that wants the address alone passes null for length; otherwise it receives 16, the
    // size of the address and not of the whole sockaddr.
    if (length)
        *length = sizeof(in6_addr);
    return &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
}

// Records only that the family is there. The protocols are set up separately, through the init
// members of their rows in inet6sw.
static void in6_dom_init() { in6_present = 1; }

static void tcp6_init()
{
    // Hooks TCP into ICMPv6 path MTU discovery, so that a newly learnt path MTU can reach TCP
    // connections. Without the registration ICMPv6 would have no way to call
    // tcp6_mtudisc_callback.
    icmp6_mtudisc_callback_register(tcp6_mtudisc_callback);
    tcp_init_common(TCP6_NETWORK_HEADER_LENGTH);
}

// The rows' control-input and option routines. Each hands its arguments on unchanged, so that a row names
// a routine of this family even where the protocol's own routine serves both families.
static void rip6_ctlinput_wrapper(int command, const sockaddr* sa, void* parameter)
{
    rip6_ctlinput(command, sa, parameter);
}

static void udp6_ctlinput_wrapper(int command, const sockaddr* sa, void* parameter)
{
    udp6_ctlinput(command, sa, parameter);
}

static void tcp6_ctlinput_wrapper(int command, const sockaddr* sa, void* parameter)
{
    tcp6_ctlinput(command, sa, parameter);
}

// Tunnelled packets go to the encapsulation table, which hands what no tunnel claims to raw sockets.
static void encap6_ctlinput_wrapper(int command, const sockaddr* sa, void* parameter)
{
    (void)encap6_ctlinput(command, sa, parameter);
}

static int icmp6_ctloutput_wrapper(sockopt_op op, socket* so, sockopt* option)
{
    return icmp6_ctloutput(op, so, option);
}

static int udp6_ctloutput_wrapper(sockopt_op op, socket* so, sockopt* option)
{
    return udp6_ctloutput(op, so, option);
}

static int tcp_ctloutput_wrapper(sockopt_op op, socket* so, sockopt* option)
{
    return tcp_ctloutput(op, so, option);
}

static int rip6_ctloutput_wrapper(sockopt_op op, socket* so, sockopt* option)
{
    return rip6_ctloutput(op, so, option);
}

// Builds a row for a protocol whose packets go to encap6_input first. With control true, error
// reports go to the encapsulation code too; with false, as for L2TP, they go straight to the raw
// sockets, though input still passes through encap6_input. It is constexpr because inet6sw is
// constinit and must be built without running code. Three rows come from here, and each names
// encap_init as its start-up routine.
static constexpr protosw inet6_encap_row(int16_t number, bool control)
{
    // Members left out are null or zero, so these rows have no timers and no drain routine.
    return {.type = SOCK_RAW,
            .domain = &inet6domain,
            .protocol = number,
            .flags = PRF_ATOMIC | PRF_ADDR | PRF_LASTHDR,
            .input6 = encap6_input,
            .ctlinput = control ? encap6_ctlinput_wrapper : rip6_ctlinput_wrapper,
            .ctloutput = rip6_ctloutput_wrapper,
            .usrreqs = &rip6_usrreqs,
            .init = encap_init};
}

// The type matters as much as the number when a row is sought. IPPROTO_IPV6 stands here twice: the
// first row has type 0 and neither input nor user requests, and carries the start-up of IPv6 and
// the fragment timers; the later one is SOCK_RAW and takes IPv6 tunnelled in IPv6. The extension
// header rows have an input routine but no usrreqs, so they serve received packets and not
// sockets.
static constinit const protosw inet6sw[] = {
    {.type = 0,
     .domain = &inet6domain,
     .protocol = IPPROTO_IPV6,
     .init = ip6_init,
     .fasttimo = frag6_fasttimo,
     .slowtimo = frag6_slowtimo,
     .drain = frag6_drainstub},
    {.type = 0, .domain = &inet6domain, .init = ip6flow_poolinit, .slowtimo = ip6flow_slowtimo},
    {.type = SOCK_RAW,
     .domain = &inet6domain,
     .protocol = IPPROTO_ICMPV6,
     .flags = PRF_ATOMIC | PRF_ADDR | PRF_LASTHDR,
     .input6 = icmp6_input,
     .ctlinput = rip6_ctlinput_wrapper,
     .ctloutput = icmp6_ctloutput_wrapper,
     .usrreqs = &rip6_usrreqs,
     .init = icmp6_init},
    {.type = SOCK_DGRAM,
     .domain = &inet6domain,
     .protocol = IPPROTO_UDP,
     .flags = PRF_ATOMIC | PRF_ADDR | PRF_PURGEIF,
     .input6 = udp6_input,
     .ctlinput = udp6_ctlinput_wrapper,
     .ctloutput = udp6_ctloutput_wrapper,
     .usrreqs = &udp6_usrreqs,
     .init = udp6_init},
    {.type = SOCK_STREAM,
     .domain = &inet6domain,
     .protocol = IPPROTO_TCP,
     .flags = PRF_CONNREQUIRED | PRF_WANTRCVD | PRF_LISTEN | PRF_ABRTACPTDIS | PRF_PURGEIF,
     .input6 = tcp6_input,
     .ctlinput = tcp6_ctlinput_wrapper,
     .ctloutput = tcp_ctloutput_wrapper,
     .usrreqs = &tcp_usrreqs,
     .init = tcp6_init,
     .fasttimo = tcp_fasttimo,
     .drain = tcp_drainstub},
    {.type = SOCK_RAW,
     .domain = &inet6domain,
     .protocol = IPPROTO_RAW,
     .flags = PRF_ATOMIC | PRF_ADDR | PRF_PURGEIF,
     .input6 = rip6_input,
     .ctlinput = rip6_ctlinput_wrapper,
     .ctloutput = rip6_ctloutput_wrapper,
     .usrreqs = &rip6_usrreqs},
    {.type = SOCK_RAW,
     .domain = &inet6domain,
     .protocol = IPPROTO_DSTOPTS,
     .flags = PRF_ATOMIC | PRF_ADDR,
     .input6 = dest6_input},
    {.type = SOCK_RAW,
     .domain = &inet6domain,
     .protocol = IPPROTO_ROUTING,
     .flags = PRF_ATOMIC | PRF_ADDR,
     .input6 = route6_input},
    {.type = SOCK_RAW,
     .domain = &inet6domain,
     .protocol = IPPROTO_FRAGMENT,
     .flags = PRF_ATOMIC | PRF_ADDR,
     .input6 = frag6_input},
    inet6_encap_row(IPPROTO_IPV4, true),
    inet6_encap_row(IPPROTO_IPV6, true),
    {.type = SOCK_RAW,
     .domain = &inet6domain,
     .protocol = IPPROTO_CARP,
     .flags = PRF_ATOMIC | PRF_ADDR,
     .input6 = carp6_proto_input,
     .ctloutput = rip6_ctloutput_wrapper,
     .usrreqs = &rip6_usrreqs},
    inet6_encap_row(IPPROTO_L2TP, false),
    {.type = SOCK_RAW,
     .domain = &inet6domain,
     .protocol = IPPROTO_PIM,
     .flags = PRF_ATOMIC | PRF_ADDR | PRF_LASTHDR,
     .input6 = pim6_input,
     .ctloutput = rip6_ctloutput_wrapper,
     .usrreqs = &rip6_usrreqs,
     .init = pim6_init},
    // Anything else, raw: the row the protocol lookup falls back to for a raw socket of an unlisted number.
    {.type = SOCK_RAW,
     .domain = &inet6domain,
     .protocol = 0,
     .flags = PRF_ATOMIC | PRF_ADDR | PRF_LASTHDR,
     .input6 = rip6_input,
     .ctloutput = rip6_ctloutput_wrapper,
     .usrreqs = &rip6_usrreqs,
     .init = rip6_init},
};

// The end pointer is one past the last row and is worked out from the array's size, so adding a
// row to inet6sw needs no change here. Routing code takes its key offset in bits, while
// compare_offset and compare_length are in bytes and cover just the 16 address bytes, leaving
// port, flow and scope id out of a comparison.
domain inet6domain = {
    .family = AF_INET6,
    .name = "internet6",
    .init = in6_dom_init,
    .protocols = inet6sw,
    .protocols_end = inet6sw + sizeof inet6sw / sizeof inet6sw[0],
    .rtattach = rt_inithead,
    .rtoffset = INET6_ROUTE_KEY_OFFSET_BITS,
    .maxrtkey = INET6_ROUTE_MAX_KEY,
    .if_up = in6_if_up,
    .if_down = in6_if_down,
    .ifattach = in6_domifattach,
    .ifdetach = in6_domifdetach,
    .if_link_state_change = in6_if_link_state_change,
    .address_of = sockaddr_in6_const_addr,
    .externalize_address = sockaddr_in6_externalize,
    .any = reinterpret_cast<const sockaddr*>(&in6_any),
    .compare_offset = INET6_COMPARE_OFFSET,
    .compare_length = INET6_COMPARE_LENGTH,
};
