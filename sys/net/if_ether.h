// Ethernet interfaces: the common record that Ethernet drivers embed first (its ifnet first in turn), frame
// input and output, the Ethernet requests and the counted multicast list.
//
// ether_input runs in the input soft interrupt without softnet_lock; protocols receive through their packet
// queues. ether_output runs in the sender's context. The multicast list changes under ec_lock, a spin mutex
// at IPL_NET that drivers hold while they program their filter from it; nothing sleeps under it.
#pragma once

#include "abi/if_ether.h"
#include "net/if.h"

struct ether_common;
struct ifmedia;
struct mii_data;

// A group, or a range of groups from low to high, with the number of times it was added.
struct ether_multi {
    uint8_t enm_addrlo[ETHER_ADDR_LEN];
    uint8_t enm_addrhi[ETHER_ADDR_LEN];
    unsigned enm_refcount;
    list_link<ether_multi> enm_list;
};

inline constexpr uint32_t ETHER_F_ALLMULTI = 0x1; // kept equal to IFF_ALLMULTI

// A received frame that came only because the interface is promiscuous.
inline constexpr uint32_t MF_PROMISC = 0x2000; // the link layer's second mbuf flag
// A received frame that still ends in its check sequence, which the input path trims.
inline constexpr uint32_t MF_HASFCS = 0x1000; // the link layer's first mbuf flag
// Output to a destination of this family carries the whole Ethernet header, source included.
inline constexpr int AF_HDRCMPLT = 30;

// Called by ether_ioctl for a flag change of a running interface: ENETRESET asks for a re-initialisation.
using ether_cb_t = int (*)(ether_common* ec);

struct ether_common {
    ifnet ec_if;
    mii_data* ec_mii;
    ifmedia* ec_ifmedia;
    uint32_t ec_capabilities; // ETHERCAP_*
    uint32_t ec_capenable;
    int ec_nvlans;
    uint32_t ec_flags; // ETHER_F_*; changes under ec_lock
    mutex* ec_lock;    // guards the multicast list and ec_flags
    list<ether_multi, &ether_multi::enm_list> ec_multiaddrs;
    int ec_multicnt;
    ether_cb_t ec_ifflags_cb;
};

inline ether_common* ether_of(ifnet* ifp) { return reinterpret_cast<ether_common*>(ifp); }

extern const uint8_t etherbroadcastaddr[ETHER_ADDR_LEN];
extern const uint8_t ethermulticastaddr_slowprotocols[ETHER_ADDR_LEN];

// Attaches after if_initialize/if_register: MTU, header length, link address (copied), tap, filter list.
void ether_ifattach(ifnet* ifp, const uint8_t* address);
void ether_ifdetach(ifnet* ifp);
void ether_set_ifflags_cb(ether_common* ec, ether_cb_t callback);

void ether_input(ifnet* ifp, mbuf* m);
[[nodiscard]] int ether_output(ifnet* ifp, mbuf* m, const sockaddr* dst, const rtentry* rt);
[[nodiscard]] int ether_ioctl(ifnet* ifp, ioctl_word command, void* data);

// Multicast: ENETRESET from the first add and the last delete, when the hardware filter must change.
[[nodiscard]] int ether_addmulti(const sockaddr* group, ether_common* ec);
[[nodiscard]] int ether_delmulti(const sockaddr* group, ether_common* ec);
[[nodiscard]] int ether_multiaddr(const sockaddr* group, uint8_t low[ETHER_ADDR_LEN],
                                  uint8_t high[ETHER_ADDR_LEN]);
ether_multi* ether_lookup_multi(const uint8_t low[ETHER_ADDR_LEN], const uint8_t high[ETHER_ADDR_LEN],
                                ether_common* ec); // with ec_lock held

// VLANs.
[[nodiscard]] int ether_enable_vlan_mtu(ifnet* ifp); // -1 when the hardware cannot
void ether_disable_vlan_mtu(ifnet* ifp);
[[nodiscard]] int ether_add_vlantag(ifnet* ifp, uint16_t tag, bool* first);
[[nodiscard]] int ether_del_vlantag(ifnet* ifp, uint16_t tag);
[[nodiscard]] int ether_inject_vlantag(mbuf** m, uint16_t type, uint16_t tag);
// Takes a received frame's 802.1Q header out into the packet header (MF_VLANTAG, vlan_tag); null when the
// frame is too short, and it is then freed.
mbuf* ether_strip_vlantag(mbuf* m);
// Computes in software the IPv4 checksums that a frame asks for and `ifp` does not; the IP layer does it
// (netinet/in_cksum.cpp). Null, with the frame freed, for one too short or one that asks for segmentation.
mbuf* ether_sw_offload_tx(ifnet* ifp, mbuf* m);

// CRCs of the frame check sequence and the multicast hash.
uint32_t ether_crc32_le(const uint8_t* buffer, size_t length); // reflected, initial all ones, not inverted
uint32_t ether_crc32_be(const uint8_t* buffer, size_t length);

// Addresses as text: "xx:xx:xx:xx:xx:xx".
char* ether_snprintf(char* buffer, size_t size, const uint8_t* address);
const char* ether_sprintf(const uint8_t* address); // a static buffer that the next call overwrites
[[nodiscard]] int ether_aton_r(uint8_t* address, size_t size, const char* text);
int lla_snprintf(char* buffer, size_t size, const uint8_t* address, size_t length);

// Finding the hardware address of an IPv6 neighbour: 0 with the address filled in and the packet still the
// caller's; otherwise the packet is taken, and EWOULDBLOCK says it is held until the neighbour answers, which
// the sender takes as sent. The IPv6 code defines it; until then it answers EAFNOSUPPORT.
[[nodiscard]] int nd6_resolve(ifnet* ifp, const rtentry* rt, mbuf* m, const sockaddr* dst, uint8_t* address,
                              size_t size);

// Drops an interface's IPv6 addresses, groups and neighbours, as when it takes another link (a VLAN interface
// leaving its parent). The caller holds the ioctl lock and softnet_lock. The IPv6 code defines it; until
// then there is nothing to drop.
void in6_ifdetach(ifnet* ifp);
// Puts an interface's IPv4 groups back on its filter and reports them, as when it has taken another link (a
// VLAN interface given a parent again: its filter left with the old one). The caller holds the ioctl lock
// and softnet_lock. The IPv4 code defines it; until then there are no groups.
void in_restore_groups(ifnet* ifp);

// The parts of the stack that Ethernet reaches only when they are there; each fills in its own at start-up
// and the rest stay null.
// - arpresolve: as nd6_resolve, for IPv4.
// - arp_ifinit: starts ARP on a new IPv4 address (called after the interface has been initialised).
// - atalk_input takes a frame without its link header (and 802.2 SNAP header), with what it carried.
// - aarpresolve: 1 with the address filled in and the packet still the caller's; 0 when AppleTalk took it.
// - at_phase2: whether an AppleTalk destination is reached through a phase 2 address of the interface,
//   whose packets go in 802.3 frames under SNAP.
// - bridge_output takes over output through a bridge member.
// - carp_ourether tells the bridge which frames a CARP interface on a member owns.
// - carp_input is offered each frame on a parent of CARP interfaces: 0 when a virtual host took it, 1 when
//   the parent is to go on with it (it may have handed copies to its virtual hosts).
enum class atalk_frame { phase1, phase2, aarp };

struct ether_hooks {
    int (*arpresolve)(ifnet* ifp, const rtentry* rt, mbuf* m, const sockaddr* dst, uint8_t* address,
                      size_t size);
    void (*arp_ifinit)(ifnet* ifp, ifaddr* ifa);
    void (*atalk_input)(ifnet* ifp, mbuf* m, atalk_frame kind);
    int (*aarpresolve)(ifnet* ifp, mbuf* m, const sockaddr* dst, uint8_t* address);
    bool (*at_phase2)(const sockaddr* dst, ifnet* ifp);
    int (*bridge_output)(ifnet* ifp, mbuf* m, const sockaddr* dst, const rtentry* rt);
    int (*carp_input)(ifnet* parent, mbuf* m);
    // The CARP interface on `parent` that owns the frame's destination (source, when asked) MAC, or null.
    ifnet* (*carp_ourether)(ifnet* parent, const ether_header* eh, bool source);
    // Offered each IPv6 packet (link header removed) before it is queued; true when it took the packet.
    bool (*ip6flow_fastforward)(mbuf** mp);
};
extern ether_hooks ether_hook;

// Where Ethernet hands the frames of the link layers that later code brings: each takes the whole frame,
// header and all. Until that code is there, each drops the frame and counts it as for no protocol.
void pppoe_input(ifnet* ifp, mbuf* m);
void pppoedisc_input(ifnet* ifp, mbuf* m);
void agr_input(ifnet* ifp, mbuf* m);
void ieee8023ad_lacp_input(ifnet* ifp, mbuf* m);
void ieee8023ad_marker_input(ifnet* ifp, mbuf* m);

// VLAN-tagged frames go to the VLAN module while it is loaded; it answers null when it took the frame.
inline constinit module_hook<mbuf*(ifnet* ifp, mbuf* m)> if_vlan_vlan_input_hook;
