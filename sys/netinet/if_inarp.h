// ARP (RFC 826) for IPv4 over Ethernet, on the neighbour engine, with address conflict detection's
// announcements and defence (RFC 5227), static and proxy entries.
#pragma once

#include "abi/in.h"
#include "lib/base.h"

struct ifaddr;
struct ifnet;
struct llentry;
struct mbuf;
struct rtentry;
struct rt_addrinfo;
struct sockaddr;

// net.inet.arp: seconds a confirmed entry stays reachable, and whether moves and frames on the wrong
// interface are logged.
extern int arp_reachable;
extern int arp_log_movements;
extern int arp_log_wrong_iface;
extern int arp_proxyall;
extern int arp_neighborgcthresh; // a table's bound (net/nd.h, nd_trim); negative: none

void arp_init();
void arp_fasttimo();
void arp_drainstub();
void arpintr_input(mbuf* m); // a frame of type ARP, from ether_input
void in_arpinput(mbuf* m);

// Starts ARP for a new IPv4 address of an interface: announces it.
void arp_ifinit(ifnet* ifp, ifaddr* ifa);
void arp_rtrequest(int request, rtentry* rt, const rt_addrinfo* info);
// Sends a gratuitous request: who has `address`, told by ourselves.
void arpannounce(ifnet* ifp, ifaddr* ifa, const uint8_t* enaddr);
void arprequest(ifnet* ifp, const in_addr* sip, const in_addr* tip, const uint8_t* enaddr);

// The link-level address for a packet to `destination`, for ether_output(): 0 with `desten` filled; otherwise
// the packet is held or freed, as nd_resolve() says, and the error returned (EWOULDBLOCK: held).
[[nodiscard]] int arpresolve(ifnet* ifp, const rtentry* rt, mbuf* m, const sockaddr* destination,
                             uint8_t* desten, size_t size);

void* arp_domifattach(ifnet* ifp); // the interface's IPv4 link-layer table
void arp_domifdetach(ifnet* ifp, void* data);

void arp_statinc(int counter);
