// Internet protocol control blocks: the addresses, ports and options of a UDP, TCP or raw socket, of either
// family, and the per-protocol tables that find them.
//
// A block belongs to its socket and lives under the socket's lock, which for every protocol here is
// softnet_lock; the tables are guarded by it too. A block has two addresses of each family, but only those of
// inp_af mean anything: an IPv6 socket keeps its addresses in the IPv6 part, also when they are IPv4-mapped.
#pragma once

#include "abi/in.h"
#include "lib/list.h"
#include "net/route.h"

struct icmp6_filter;
struct ip6_multicast_options;
struct ip6_pktopts;
struct ip_moptions;
struct kauth_cred;
struct lwp;
struct mbuf;
struct socket;
struct inpcb_table;
struct vestigial_inpcb;
struct sysctl_request;
struct ifnet;
union sockaddr_buffer;

// inpcb::inp_state
enum inpcb_state : int { INP_ATTACHED = 0, INP_BOUND = 1, INP_CONNECTED = 2 };

// inpcb::inp_flags
inline constexpr int INP_RECVOPTS = 0x0001;    // receive the options with each datagram
inline constexpr int INP_RECVRETOPTS = 0x0002; // and those to reply with
inline constexpr int INP_RECVDSTADDR = 0x0004; // and the destination address
inline constexpr int INP_HDRINCL = 0x0008;     // the caller gives the IPv4 header (raw)
inline constexpr int INP_HIGHPORT = 0x0010;    // choose anonymous ports from the high range
inline constexpr int INP_LOWPORT = 0x0020;     // or from the reserved one
inline constexpr int INP_ANONPORT = 0x0040;    // the local port was chosen for the socket
inline constexpr int INP_RECVIF = 0x0080;
inline constexpr int INP_MTUDISC = 0x0100; // send with DF and learn the path's MTU
inline constexpr int INP_NOHEADER = 0x0200;
inline constexpr int INP_RECVTTL = 0x0400;
inline constexpr int INP_RECVPKTINFO = 0x0800;
inline constexpr int INP_BINDANY = 0x1000;
inline constexpr int INP_CONTROLOPTS =
    INP_RECVOPTS | INP_RECVRETOPTS | INP_RECVDSTADDR | INP_RECVIF | INP_RECVTTL | INP_RECVPKTINFO;

// IPv6 flags in the same word; in6pcb_* use them.
inline constexpr int IN6P_ESPINUDP = 0x00000100; // datagrams are ESP in UDP
inline constexpr int IN6P_IPV6_V6ONLY = 0x00008000;
inline constexpr int IN6P_PKTINFO = 0x00010000;      // receive the destination and interface
inline constexpr int IN6P_HOPLIMIT = 0x00020000;     // receive the hop limit
inline constexpr int IN6P_HOPOPTS = 0x00040000;      // receive hop-by-hop options
inline constexpr int IN6P_DSTOPTS = 0x00080000;      // receive destination options after a routing header
inline constexpr int IN6P_RTHDR = 0x00100000;        // receive the routing header
inline constexpr int IN6P_RTHDRDSTOPTS = 0x00200000; // receive destination options before it
inline constexpr int IN6P_TCLASS = 0x00400000;       // receive the traffic class
inline constexpr int IN6P_BINDANY = 0x00800000;      // bind to an address no interface holds
inline constexpr int IN6P_HIGHPORT = 0x01000000;
inline constexpr int IN6P_LOWPORT = 0x02000000;
inline constexpr int IN6P_ANONPORT = 0x04000000;
inline constexpr int IN6P_FAITH = 0x08000000;     // accept translated connections
inline constexpr int IN6P_RFC2292 = 0x40000000;   // the old option names are in use
inline constexpr int IN6P_MTU = int(0x80000000u); // report path-MTU changes
inline constexpr int IN6P_CONTROLOPTS = int(0xc07f0000u);

// The header of IPv6 packets that the block sends, in network order.
struct inpcb_ip6_template {
    uint32_t ip6_flow; // version, traffic class and flow label
    uint16_t ip6_plen;
    uint8_t ip6_nxt;
    uint8_t ip6_hlim;
    uint8_t ip6_src[16];
    uint8_t ip6_dst[16];
};
static_assert(sizeof(inpcb_ip6_template) == 40);

// How a datagram that arrived on a UDP socket and belongs to another protocol (an encapsulation) is taken:
// the callback returns non-zero when it consumed the packet.
using inpcb_overudp_cb = int (*)(mbuf** m, int offset, socket* so, const sockaddr* source, void* argument);

struct inpcb {
    hlist_link<inpcb> inp_hash;  // in the table's bind or connect hash
    hlist_link<inpcb> inp_lhash; // in the port hash
    list_link<inpcb> inp_queue;  // on the table's list of every block
    int inp_af;                  // AF_INET or AF_INET6
    inpcb_state inp_state;
    socket* inp_socket;
    inpcb_table* inp_table;
    void* inp_ppcb; // the transport's own block (TCP's)
    route inp_route;
    in_port_t inp_fport, inp_lport; // network order
    int inp_flags;
    mbuf* inp_options; // IPv4 options of what it sends
    ip_moptions* inp_moptions;
    bool inp_bindportonsend; // bind the local port on the first send, not on connect
    bool inp_laddr_chosen;   // connect chose the local address: it goes with the connection
    bool inp_laddr_was_v4;   // and it stood for every IPv4 address before (IPv6 blocks, ::ffff:0.0.0.0)
    int inp_portalgo;        // index of the port selection algorithm
    int inp_errormtu;        // MTU reported by the last "fragmentation needed"
    uint8_t inp_ip_minttl;
    inpcb_overudp_cb inp_overudp_cb;
    void* inp_overudp_arg;

    // IPv4.
    in_addr inp_laddr, inp_faddr;
    uint8_t inp_ip_tos, inp_ip_ttl, inp_ip_p; // for the headers it sends

    // IPv6.
    inpcb_ip6_template in6p_ip6;
    int in6p_hops; // hop-limit preference; -1: the interface's
    icmp6_filter* in6p_icmp6filt;
    int in6p_cksum; // raw sockets: where the checksum goes; -1: none
    ip6_pktopts* in6p_outputopts;
    ip6_multicast_options* in6p_moptions;
};

inline socket* inp_socket(const inpcb* inp) { return inp->inp_socket; }

// What a table keeps of a TCP connection that is gone but still in TIME-WAIT.
struct vestigial_inpcb {
    bool valid;
    bool v6only;
    uint8_t laddr6[16], faddr6[16];
    in_addr laddr, faddr;
    in_port_t lport, fport;
    bool reuse_addr, reuse_port;
};

struct vestigial_hooks {
    // Does a vestige sit on this 4-tuple of IPv6 addresses?
    bool (*lookup6)(const uint8_t faddr[16], in_port_t fport, const uint8_t laddr[16], in_port_t lport,
                    vestigial_inpcb* out);
    // Walks the vestiges bound to a local port: `cookie` starts null.
    bool (*next_port6)(const inpcb_table* table, in_port_t lport, vestigial_inpcb* out, void** cookie);
};

using inpcb_hash = hlist<inpcb, &inpcb::inp_hash>;
using inpcb_port_hash = hlist<inpcb, &inpcb::inp_lhash>;

struct inpcb_table {
    list<inpcb, &inpcb::inp_queue> inpt_queue;
    inpcb_port_hash* inpt_porthashtbl;
    inpcb_hash* inpt_bindhashtbl;    // bound blocks; IPv6 also keeps connected ones here
    inpcb_hash* inpt_connecthashtbl; // connected IPv4 blocks
    uint32_t inpt_porthash, inpt_bindhash, inpt_connecthash; // masks
    in_port_t inpt_lastport;                                 // host order
    in_port_t inpt_lastlow;
    const vestigial_hooks* vestige;
};

// Ports chosen for sockets that do not choose, host order; net.inet.ip.anonport* and lowport*.
extern int anonportmin, anonportmax, lowportmin, lowportmax;

void inpcb_init(inpcb_table* table, int bind_hash_size, int connect_hash_size);

[[nodiscard]] int inpcb_create(socket* so, inpcb_table* table);
void inpcb_destroy(inpcb* inp);

// Takes the address (or the wildcard when `nam` is null) and a port; EADDRINUSE, EADDRNOTAVAIL, EACCES for a
// reserved port the thread may not have, EINVAL when already bound or for a wrong family or length.
[[nodiscard]] int inpcb_bind(inpcb* inp, const sockaddr* nam, lwp* l);
// Binds an anonymous port, which portalgo_randport() chooses.
[[nodiscard]] int inpcb_set_port(const sockaddr_in* sin, inpcb* inp, kauth_cred* cred);
[[nodiscard]] int inpcb_connect(inpcb* inp, const sockaddr_in* sin, lwp* l);
void inpcb_disconnect(inpcb* inp);
void inpcb_set_state(inpcb* inp, inpcb_state state);

void inpcb_fetch_sockaddr(const inpcb* inp, sockaddr_in* sin);
void inpcb_fetch_peeraddr(const inpcb* inp, sockaddr_in* sin);
// Requests that the family's datagram and raw sockets make alike, over the socket's block.
int inpcb_usrreq_peeraddr(socket* so, sockaddr_buffer* peer);
int inpcb_usrreq_sockaddr(socket* so, sockaddr_buffer* name);
int inpcb_usrreq_shutdown(socket* so);
// The purge request of the family's socket protocols: their blocks and the interface's addresses, under
// softnet_lock.
void inpcb_purge_interface(inpcb_table* table, ifnet* ifp);
template <inpcb_table* Table>
int inpcb_usrreq_purgeif(socket*, ifnet* ifp)
{
    inpcb_purge_interface(Table, ifp);
    return 0;
}

// Look-ups of IPv4 blocks. Ports and addresses in network order.
inpcb* inpcb_lookup(inpcb_table* table, in_addr faddr, in_port_t fport, in_addr laddr, in_port_t lport,
                    vestigial_inpcb* vestige);
inpcb* inpcb_lookup_bound(inpcb_table* table, in_addr laddr, in_port_t lport);
// The block that a bind of laddr:lport would clash with: with `wildcard`, wildcard blocks count too.
inpcb* inpcb_lookup_local(inpcb_table* table, in_addr laddr, in_port_t lport, bool wildcard,
                          vestigial_inpcb* vestige);
// Whether a bind by `binder` may share a unicast address and port with `holder`, or take a more specific
// address beside its wildcard one: only among one user's sockets, or for the superuser, since each datagram
// or connection goes to one of them.
bool inpcb_may_share(const socket* binder, const socket* holder);

// Every IPv4 block with this foreign address is told of an error: `notify` (or, without one, the socket's
// error becomes `error`). Returns how many there were.
int inpcb_notify(inpcb_table* table, in_addr faddr, in_port_t fport, in_addr laddr, in_port_t lport,
                 int error, void (*notify)(inpcb*, int));
void inpcb_notifyall(inpcb_table* table, in_addr faddr, int error, void (*notify)(inpcb*, int));
// An address or interface went away: routes cached by blocks go with it.
void inpcb_purgeif0(inpcb_table* table, ifnet* ifp);
void inpcb_purgeif(inpcb_table* table, ifnet* ifp);
void inpcb_losing(inpcb* inp);
void inpcb_rtchange(inpcb* inp, int error);
rtentry* inpcb_rtentry(inpcb* inp);
void inpcb_rtentry_unref(rtentry* rt, inpcb* inp);

// The IPv6 side, which the IPv6 code supplies (netinet6/in6_pcb.h); without it no IPv6 block exists.
struct in6_addr;
void in6pcb_set_state(inpcb* inp, inpcb_state state);
inpcb* in6pcb_lookup_local(inpcb_table* table, const in6_addr& laddr, in_port_t lport, bool wildcard_ok,
                           vestigial_inpcb* vestige);

// RFC 6056 port selection. `port` is in host order.
[[nodiscard]] int portalgo_randport(in_port_t* port, inpcb* inp, kauth_cred* cred);
[[nodiscard]] int portalgo_algo_index_select(inpcb* inp, int index);
// Handlers of the anonportalgo nodes of net.inet.ip and, with the 6, of net.inet6.ip6.
int sysctl_portalgo_available(const sysctl_request& rq);
int sysctl_portalgo_selected(const sysctl_request& rq);
int sysctl_portalgo_reserve(const sysctl_request& rq);
int sysctl_portalgo_selected6(const sysctl_request& rq);
int sysctl_portalgo_reserve6(const sysctl_request& rq);

// What net.inet.*.pcblist yields; the table is the node's data.
[[nodiscard]] int sysctl_inpcblist(const sysctl_request& rq);
