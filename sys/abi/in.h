// The Internet family: addresses, protocol numbers, IP-level socket options and the net.inet sysctl names.
//
// Addresses and ports in these records are in network byte order; the INADDR_ constants are host order
// values, to be converted with htonl where they are stored.
#pragma once

#include "abi/socket.h"
#include "abi/types.h"

using in_addr_t = uint32_t;
using in_port_t = uint16_t;

// Protocol numbers, as the Internet registry assigns them.
inline constexpr int IPPROTO_IP = 0;
inline constexpr int IPPROTO_HOPOPTS = 0;
inline constexpr int IPPROTO_ICMP = 1;
inline constexpr int IPPROTO_IGMP = 2;
inline constexpr int IPPROTO_GGP = 3;
inline constexpr int IPPROTO_IPV4 = 4;
inline constexpr int IPPROTO_IPIP = IPPROTO_IPV4;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr int IPPROTO_EGP = 8;
inline constexpr int IPPROTO_PUP = 12;
inline constexpr int IPPROTO_UDP = 17;
inline constexpr int IPPROTO_IDP = 22;
inline constexpr int IPPROTO_TP = 29;
inline constexpr int IPPROTO_DCCP = 33;
inline constexpr int IPPROTO_IPV6 = 41;
inline constexpr int IPPROTO_ROUTING = 43;
inline constexpr int IPPROTO_FRAGMENT = 44;
inline constexpr int IPPROTO_RSVP = 46;
inline constexpr int IPPROTO_GRE = 47;
inline constexpr int IPPROTO_ESP = 50;
inline constexpr int IPPROTO_AH = 51;
inline constexpr int IPPROTO_MOBILE = 55;
inline constexpr int IPPROTO_ICMPV6 = 58;
inline constexpr int IPPROTO_IPV6_ICMP = IPPROTO_ICMPV6;
inline constexpr int IPPROTO_NONE = 59;
inline constexpr int IPPROTO_DSTOPTS = 60;
inline constexpr int IPPROTO_EON = 80;
inline constexpr int IPPROTO_ETHERIP = 97;
inline constexpr int IPPROTO_ENCAP = 98;
inline constexpr int IPPROTO_PIM = 103;
inline constexpr int IPPROTO_IPCOMP = 108;
inline constexpr int IPPROTO_VRRP = 112;
inline constexpr int IPPROTO_CARP = 112;
inline constexpr int IPPROTO_L2TP = 115;
inline constexpr int IPPROTO_SCTP = 132;
inline constexpr int IPPROTO_PFSYNC = 240;
inline constexpr int IPPROTO_RAW = 255;
inline constexpr int IPPROTO_MAX = 256;

struct in_addr {
    in_addr_t s_addr;
};
static_assert(sizeof(in_addr) == 4);

// The Internet socket address. sin_zero must be zero in addresses given to bind.
struct sockaddr_in {
    uint8_t sin_len;
    uint8_t sin_family;
    in_port_t sin_port;
    in_addr sin_addr;
    uint8_t sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);
static_assert(offsetof(sockaddr_in, sin_port) == 2 && offsetof(sockaddr_in, sin_addr) == 4);

inline constexpr size_t INET_ADDRSTRLEN = 16;

// Host order.
inline constexpr in_addr_t INADDR_ANY = 0x00000000;
inline constexpr in_addr_t INADDR_LOOPBACK = 0x7f000001;
inline constexpr in_addr_t INADDR_BROADCAST = 0xffffffff;
inline constexpr in_addr_t INADDR_NONE = 0xffffffff;
inline constexpr in_addr_t INADDR_UNSPEC_GROUP = 0xe0000000;    // 224.0.0.0
inline constexpr in_addr_t INADDR_ALLHOSTS_GROUP = 0xe0000001;  // 224.0.0.1
inline constexpr in_addr_t INADDR_ALLRTRS_GROUP = 0xe0000002;   // 224.0.0.2
inline constexpr in_addr_t INADDR_MAX_LOCAL_GROUP = 0xe00000ff; // 224.0.0.255

inline constexpr in_addr_t IN_CLASSA_NET = 0xff000000;
inline constexpr int IN_CLASSA_NSHIFT = 24;
inline constexpr in_addr_t IN_CLASSB_NET = 0xffff0000;
inline constexpr in_addr_t IN_CLASSC_NET = 0xffffff00;
inline constexpr in_addr_t IN_CLASSD_NET = 0xf0000000;
inline constexpr int IN_LOOPBACKNET = 127;

// Tests of host order addresses.
constexpr bool IN_CLASSA(in_addr_t a) { return (a & 0x80000000) == 0; }
constexpr bool IN_CLASSB(in_addr_t a) { return (a & 0xc0000000) == 0x80000000; }
constexpr bool IN_CLASSC(in_addr_t a) { return (a & 0xe0000000) == 0xc0000000; }
constexpr bool IN_MULTICAST(in_addr_t a) { return (a & 0xf0000000) == 0xe0000000; }
constexpr bool IN_EXPERIMENTAL(in_addr_t a) { return (a & 0xf0000000) == 0xf0000000; }
constexpr bool IN_LOCAL_GROUP(in_addr_t a) { return (a & 0xffffff00) == INADDR_UNSPEC_GROUP; }
constexpr bool IN_LINKLOCAL(in_addr_t a) { return (a & 0xffff0000) == 0xa9fe0000; } // 169.254/16

// Options at level IPPROTO_IP. The multicast ones (9-13) are shared with IPv4-mapped use on IPv6 sockets.
inline constexpr int IP_OPTIONS = 1;                  // buffer of options for outgoing datagrams
inline constexpr int IP_HDRINCL = 2;                  // int: the caller gives the header (raw sockets)
inline constexpr int IP_TOS = 3;                      // int
inline constexpr int IP_TTL = 4;                      // int
inline constexpr int IP_RECVOPTS = 5;                 // int: receive all options with a datagram
inline constexpr int IP_RECVRETOPTS = 6;              // int: receive the options for a reply
inline constexpr int IP_RECVDSTADDR = 7;              // int: receive the destination address
inline constexpr int IP_SENDSRCADDR = IP_RECVDSTADDR; // control message giving the source of one send
inline constexpr int IP_RETOPTS = 8;                  // options to reply with
inline constexpr int IP_MULTICAST_IF = 9;             // in_addr
inline constexpr int IP_MULTICAST_TTL = 10;           // unsigned char
inline constexpr int IP_MULTICAST_LOOP = 11;          // unsigned char
inline constexpr int IP_ADD_MEMBERSHIP = 12;          // ip_mreq
inline constexpr int IP_DROP_MEMBERSHIP = 13;         // ip_mreq
inline constexpr int IP_PORTALGO = 18;                // int: the port selection algorithm's index
inline constexpr int IP_PORTRANGE = 19;               // int: IP_PORTRANGE_*
inline constexpr int IP_RECVIF = 20;                  // int: receive the arriving interface as a link address
inline constexpr int IP_ERRORMTU = 21; // int, read only: the MTU a "fragmentation needed" reported
inline constexpr int IP_IPSEC_POLICY = 22;
inline constexpr int IP_RECVTTL = 23;     // int: receive the arriving TTL
inline constexpr int IP_MINTTL = 24;      // int: drop what arrives with a lower TTL
inline constexpr int IP_PKTINFO = 25;     // in_pktinfo, as an option and a control message
inline constexpr int IP_RECVPKTINFO = 26; // int

inline constexpr int IP_PORTRANGE_DEFAULT = 0;
inline constexpr int IP_PORTRANGE_HIGH = 1;
inline constexpr int IP_PORTRANGE_LOW = 2;

inline constexpr int IP_DEFAULT_MULTICAST_TTL = 1;
inline constexpr int IP_DEFAULT_MULTICAST_LOOP = 1;
inline constexpr int IP_MAX_MEMBERSHIPS = 20;

// A group to join or leave; an interface address of INADDR_ANY lets the routing table choose.
struct ip_mreq {
    in_addr imr_multiaddr;
    in_addr imr_interface;
};
static_assert(sizeof(ip_mreq) == 8);

struct in_pktinfo {
    in_addr ipi_addr;
    uint32_t ipi_ifindex;
};
static_assert(sizeof(in_pktinfo) == 8);

// Ports below this one are reserved for the superuser.
inline constexpr in_port_t IPPORT_RESERVED = 1024;
inline constexpr in_port_t IPPORT_ANONMIN = 49152;
inline constexpr in_port_t IPPORT_ANONMAX = 65535;
inline constexpr in_port_t IPPORT_RESERVEDMIN = 600;
inline constexpr in_port_t IPPORT_RESERVEDMAX = IPPORT_RESERVED - 1;

// net.inet's children are protocol numbers; these are below net.inet.ip.
inline constexpr int IPCTL_FORWARDING = 1;
inline constexpr int IPCTL_SENDREDIRECTS = 2;
inline constexpr int IPCTL_DEFTTL = 3;
inline constexpr int IPCTL_STATS = 6;
inline constexpr int IPCTL_MAXFRAGPACKETS = 9;
inline constexpr int IPCTL_MTUDISC = 10;
inline constexpr int IPCTL_HOSTZEROBROADCAST = 11;
inline constexpr int IPCTL_DIRECTEDBCAST = 12;
inline constexpr int IPCTL_ALLOWSRCRT = 13;
inline constexpr int IPCTL_FORWSRCRT = 14;
inline constexpr int IPCTL_GIFTTL = 15;
inline constexpr int IPCTL_CHECKINTERFACE = 16;
inline constexpr int IPCTL_RANDOMID = 17;
inline constexpr int IPCTL_LOOPBACKCKSUM = 18;
inline constexpr int IPCTL_MTUDISCTIMEOUT = 19;
inline constexpr int IPCTL_ANONPORTMIN = 28;
inline constexpr int IPCTL_ANONPORTMAX = 29;
inline constexpr int IPCTL_LOWPORTMIN = 30;
inline constexpr int IPCTL_LOWPORTMAX = 31;
inline constexpr int IPCTL_IFQ = 42;
inline constexpr int IPCTL_ANONPORTALGO = 43;
inline constexpr int IPCTL_MAXFRAGS = 44;

// Below net.inet.ip.anonportalgo.
inline constexpr int PORTALGO_AVAILABLE = 1;
inline constexpr int PORTALGO_SELECTED = 2;
inline constexpr int PORTALGO_RESERVE = 3;
inline constexpr size_t PORTALGO_NAME_SIZE = 16;

// Below net.inet.udp, net.inet.raw and net.inet.icmp. Those of net.inet.tcp are the protocol's own.
inline constexpr int UDPCTL_CHECKSUM = 1;
inline constexpr int UDPCTL_SENDSPACE = 3;
inline constexpr int UDPCTL_RECVSPACE = 4;
inline constexpr int UDPCTL_LOOPBACKCKSUM = 5;
inline constexpr int UDPCTL_STATS = 6;
inline constexpr int UDPCTL_PCBLIST = 7;

inline constexpr int RAWCTL_SENDSPACE = 1;
inline constexpr int RAWCTL_RECVSPACE = 2;
inline constexpr int RAWCTL_PCBLIST = 3;

inline constexpr int ICMPCTL_MASKREPL = 1;
inline constexpr int ICMPCTL_RETURNDATABYTES = 4;
inline constexpr int ICMPCTL_ERRPPSLIMIT = 5;
inline constexpr int ICMPCTL_REDIRACCEPT = 6;
inline constexpr int ICMPCTL_REDIRTIMEOUT = 7;
inline constexpr int ICMPCTL_STATS = 8;
inline constexpr int ICMPCTL_BMCASTECHO = 9;

// Below net.inet.arp.
inline constexpr int ARPCTL_KEEP = 1; // seconds a resolved entry stays reachable
inline constexpr int ARPCTL_DOWN = 2; // seconds before a failed entry is tried again
inline constexpr int ARPCTL_REFRESH = 3;
inline constexpr int ARPCTL_STATS = 4;
inline constexpr int ARPCTL_LOG_MOVED = 5;
inline constexpr int ARPCTL_LOG_WRONG_IFACE = 6;
inline constexpr int ARPCTL_PROXYALL = 7;
