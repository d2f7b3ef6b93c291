// IPv4 input, output, forwarding and reassembly: what the transports, ICMP and the link layers call.
//
// Input runs in the "ip" packet queue's soft interrupt with softnet_lock held; output runs in the caller,
// which holds softnet_lock too. Every routine that takes a packet consumes it, also when it fails.
#pragma once

#include "abi/ip.h"
#include "kern/socket/domain.h"
#include "lib/base.h"

struct ifnet;
struct ip_moptions;
struct mbuf;
struct pktqueue;
struct route;
struct sockaddr_in;
struct sockopt;
struct socket;
struct inpcb;
struct in_ifaddr;
struct pfil_head;

// Flags of ip_output().
inline constexpr int IP_FORWARDING = 0x1;       // the packet is forwarded: its header is complete
inline constexpr int IP_RAWOUTPUT = 0x2;        // a raw socket gave the header
inline constexpr int IP_RETURNMTU = 0x4;        // report the interface's MTU through the multicast options
inline constexpr int IP_ROUTETOIF = 0x10;       // SO_DONTROUTE: only to a directly reachable host
inline constexpr int IP_ALLOWBROADCAST = 0x20;  // SO_BROADCAST
inline constexpr int IP_MTUDISC = 0x400;        // set DF
inline constexpr int IP_ROUTETOIFINDEX = 0x800; // the multicast options name the interface

// IPv4 options of an outgoing packet, as a socket set them with IP_OPTIONS: the first hop of a source
// route, then the option bytes.
inline constexpr size_t MAX_IPOPTLEN = 40;
struct ipoption {
    in_addr ipopt_dst;
    uint8_t ipopt_list[MAX_IPOPTLEN];
};

// Tunables, net.inet.ip.*.
extern int ip_defttl;
extern int ipforwarding;
extern int ipsendredirects;
extern int ip_directedbcast;
extern int ip_forwsrcrt;
extern int ip_allowsrcrt;
extern int ip_mtudisc;
extern int ip_maxfragpackets;
extern int ip_maxfrags; // fragments held for reassembly in all; negative: no bound
extern int ip_hostzeroisbroadcast;
extern int ip_checkinterface;
extern int ip_do_randomid;
extern int ip_gif_ttl;
extern int ip_defmcttl;

extern pktqueue* ip_pktq;
extern pfil_head* inet_pfil_hook;

void ip_init();
void ip_input(mbuf* m, ifnet* ifp);
void ip_fasttimo();
void ip_slowtimo();
void ip_drain();
void ip_drainstub();

// The protocols' drains come from the pools' drain hook, which may run with softnet_lock held already or
// where waiting for it is not allowed: this takes it only when that is safe, and says whether the caller
// may go on (and whether it must let go of the lock afterwards, through *taken).
bool softnet_lock_for_drain(bool* taken);

[[nodiscard]] int ip_output(mbuf* m, mbuf* opt, route* ro, int flags, ip_moptions* imo, inpcb* inp);
// Sends a packet of which only the protocol, addresses, TTL and TOS are filled in: the rest is ours.
void ip_forward(mbuf* m, int srcrt, ifnet* rcvif);

// Splits a datagram for an interface of that MTU; the fragments are returned as a queue through nextpkt.
[[nodiscard]] int ip_fragment(mbuf* m, ifnet* ifp, unsigned mtu);

// Reassembly: 0 with *m the whole datagram, or null while it is incomplete (the fragment is kept), or an
// error with the fragment freed.
[[nodiscard]] int ip_reass_packet(mbuf** m);
void ip_reass_init();
void ip_reass_slowtimo();
void ip_reass_drain();
size_t ip_reass_count(); // datagrams being reassembled

// The identification of a new datagram; random when net.inet.ip.random_id is set.
uint16_t ip_newid(const in_ifaddr* ia);

// Options of received datagrams: processes them, 0 when the packet was consumed by an error.
bool ip_dooptions(mbuf* m);
void ip_stripoptions(mbuf* m);
// A packet's options, rebuilt for the socket's IP_OPTIONS.
[[nodiscard]] int ip_pcbopts(inpcb* inp, const sockopt* option);
// The control messages a socket asked for, appended to *mp.
void ip_savecontrol(inpcb* inp, mbuf** mp, const struct ip* header, mbuf* m);

[[nodiscard]] int ip_ctloutput(sockopt_op op, socket* so, sockopt* option);
[[nodiscard]] int ip_setmoptions(ip_moptions** imop, const sockopt* option);
[[nodiscard]] int ip_getmoptions(ip_moptions* imo, sockopt* option);
void ip_freemoptions(ip_moptions* imo);

// The fast path: none here, so every packet takes ip_input().
int ipflow_fastforward(mbuf* m);
void ipflow_init();
void ipflow_slowtimo();

// Statistics.
void ip_statinc(int counter);
void ip_statadd(int counter, uint64_t amount);

// The Internet checksum, in network order: of the first `length` bytes, of those after `skip`, and of
// `length` bytes from `offset` behind the pseudo-header of the packet's IPv4 header (protocol 0: none).
// A received header or segment with a correct checksum sums to 0.
uint16_t in_cksum(mbuf* m, int length);
uint16_t in4_cksum(mbuf* m, uint8_t protocol, int offset, int length);
uint16_t in_cksum_skip(mbuf* m, int length, int skip);
// The sum of a pseudo-header of the caller's and then `length` bytes of the chain from `offset`.
uint16_t in_cksum_pseudo(const void* pseudo, size_t pseudo_length, mbuf* m, int offset, int length);
void in_undefer_cksum(mbuf* m, size_t header_length, uint32_t flags);
void in_undefer_cksum_tcpudp(mbuf* m);

// Raw IPv4.
void rip_init();
void rip_input(mbuf* m, ...); // (packet, offset of the payload, protocol)
void rip_ctlinput(int command, const struct sockaddr* sa, void* parameter);
[[nodiscard]] int rip_ctloutput(sockopt_op op, socket* so, sockopt* option);
[[nodiscard]] int rip_output(mbuf* m, inpcb* inp, mbuf* control, const sockaddr_in* destination);
struct usrreqs;
extern const usrreqs rip_usrreqs;

// Encapsulation (netinet/ip_encap.h, in the images with IPv6) and CARP; an image without them hands
// encapsulated packets to raw sockets and has no CARP address.
void encap4_input(mbuf* m, ...); // (packet, offset of the payload, protocol)
void encap_init();
// Whether ARP answers now for an address of a CARP interface: its virtual host is master, or, with ARP
// balancing, the sender's hash picks it. `count` starts at 0 and is kept between calls; index 0 asks for
// the virtual host's own place among those holding the address.
bool carp_iamatch(in_ifaddr* ia, const uint8_t* enaddr, uint32_t* count, uint32_t index);
// The CARP row of the IPv4 switch: (packet, offset of the advertisement, protocol).
void carp_proto_input(mbuf* m, ...);
void carp_init();
