// AppleTalk: the interface addresses, AARP, DDP and its sockets.
//
// Everything here runs under softnet_lock: the input queues' soft interrupts, the AARP callouts, the DDP
// sockets (whose lock it is) and the address requests, which take it themselves. Changes to the AARP table
// and the address list are also made at splnet. at_ifinit sleeps while it probes, with softnet_lock let go.
#pragma once

#include "abi/atalk.h"
#include "kern/time/callout.h"
#include "lib/list.h"
#include "net/if.h"
#include "net/route.h"

struct pktqueue;
struct percpu;
struct socket;

// One AppleTalk address of an interface. Freed through the common address's reference count.
struct atalk_ifaddr {
    struct ifaddr ifaddr;  // first: its pointers point at the three addresses below
    sockaddr_at addr;      // ours, with our network range in sat_range
    sockaddr_at broadaddr; // network 0, node 255 on broadcast interfaces
    sockaddr_at netmask;   // network 0xffff, node 0
    uint32_t flags;        // AAF_*
    uint16_t first_net;    // network byte order, as is last_net
    uint16_t last_net;
    int probe_count;              // probes left for the address being tried
    list_link<atalk_ifaddr> link; // on at_ifaddr
    callout probe_timer;          // runs aarpprobe with the interface
    int probers;                  // at_ifinit calls sleeping on the record, each holding a reference
    bool dying;                   // removed: a sleeping at_ifinit gives up
    bool joined;                  // the interface listens to the AppleTalk multicast address for it
};

inline constexpr uint32_t AAF_ROUTE = 0x1;   // its routes are installed
inline constexpr uint32_t AAF_PROBING = 0x2; // AARP probing is under way
inline constexpr uint32_t AAF_PHASE2 = 0x4;  // a phase 2 address

inline atalk_ifaddr* aa_of(ifaddr* ifa) { return reinterpret_cast<atalk_ifaddr*>(ifa); }

// Every AppleTalk address of the system; the first is the default for binding.
extern list<atalk_ifaddr, &atalk_ifaddr::link> at_ifaddr;

// Interface addresses.
[[nodiscard]] int at_control(ioctl_word command, void* data, ifnet* ifp);
void at_purgeif(ifnet* ifp);
atalk_ifaddr* at_ifawithnet(const sockaddr_at* sat, ifnet* ifp);
atalk_ifaddr* at_first_on(ifnet* ifp); // the interface's first AppleTalk address, or null
bool at_broadcast(const sockaddr_at* sat);
int at_print(char* buffer, size_t size, const at_addr* address);
int sat_print(char* buffer, size_t size, const sockaddr* sa);
int sockaddr_at_cmp(const sockaddr* a, const sockaddr* b);
sockaddr_at at_sockaddr(uint16_t net, uint8_t node, uint8_t port = 0); // length and family set
// Whether a network (network byte order) lies in [first, last].
bool at_net_in(uint16_t net, uint16_t first, uint16_t last);

// AARP.
int aarpresolve(ifnet* ifp, mbuf* m, const sockaddr_at* destination, uint8_t* enaddr);
void aarpinput(ifnet* ifp, mbuf* m);
void aarpwhohas(ifnet* ifp, const sockaddr_at* sat);
void aarpprobe(void* arg);

// DDP.
struct ddp_pcb {
    sockaddr_at faddr;  // port 0 while unconnected
    sockaddr_at laddr;  // port 0 while unbound
    struct route route; // towards faddr
    socket* owner_socket;
    list_link<ddp_pcb> list;      // on ddpcb, newest first
    list_link<ddp_pcb> port_list; // on its port's list of ddp_ports while bound
};

extern list<ddp_pcb, &ddp_pcb::list> ddpcb;
extern pktqueue *at_pktq1, *at_pktq2;
extern percpu* ddpstat_percpu;
extern int ddp_forward, ddp_firewall, ddp_cksum;

void ddp_statinc(ddp_stat counter);
void atintr1(void*);
void atintr2(void*);
void ddp_input(mbuf* m, ifnet* ifp, const uint8_t* link_header, int phase);
[[nodiscard]] int ddp_output(mbuf* m, ddp_pcb* pcb);
[[nodiscard]] int ddp_route(mbuf* m, struct route* ro);
uint16_t at_cksum(mbuf* m, int skip);
ddp_pcb* ddp_search(const sockaddr_at* from, const sockaddr_at* to, const atalk_ifaddr* aa);
void ddp_init();

// The ends of the 802.2 SNAP headers under which phase 2 runs.
inline constexpr uint8_t at_org_code[3] = {0x08, 0x00, 0x07};
inline constexpr uint8_t aarp_org_code[3] = {0x00, 0x00, 0x00};
extern const uint8_t atmulticastaddr[6];
