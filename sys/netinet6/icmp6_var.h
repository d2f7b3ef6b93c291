// ICMPv6: errors for the rest of the stack, the counters, and the record that control-input routines of
// the family's protocols receive.
//
// icmp6_error() may be called wherever a packet is dropped with softnet_lock held; it always consumes the
// packet. Received messages are handled in the ICMPv6 worker thread, not in the input soft interrupt.
#pragma once

#include "abi/icmp6.h"
#include "kern/socket/domain.h"
#include "lib/base.h"

struct ifnet;
struct mbuf;
struct socket;
struct sockopt;
struct ip6_hdr;

// What a control-input routine learns of an ICMPv6 error: the quoted packet and where its parts are.
struct ip6ctlparam {
    mbuf* ip6c_m;
    icmp6_hdr* ip6c_icmp6;
    ip6_hdr* ip6c_ip6;      // the quoted header
    int ip6c_off;           // of the quoted upper-layer header
    sockaddr_in6* ip6c_src; // the quoted source, zone embedded
    sockaddr_in6* ip6c_dst; // the quoted final destination
    void* ip6c_cmdarg;      // for a packet too big, the MTU (uint32_t, host order)
    uint8_t ip6c_nxt;       // the quoted upper-layer protocol
};

// The error number that a control command means for IPv6 sockets; 0: none.
inline constexpr int PRC_NCMDS6 = 21;
extern const uint8_t inet6ctlerrmap[PRC_NCMDS6];

extern int icmp6_rediraccept;
extern int icmp6_redirtimeout;
extern int icmp6_nodeinfo;
extern int icmp6errppslim;
extern int icmp6_mtudisc_hiwat;
extern int icmp6_mtudisc_lowat;

void icmp6_init();
int icmp6_input(mbuf** mp, int* offset, int protocol);
void icmp6_error(mbuf* m, int type, int code, int parameter);
// The same for a packet whose addresses carry no zone: they get those of `ifp`, and *source the embedded
// source.
void icmp6_error2(mbuf* m, int type, int code, int parameter, ifnet* ifp, in6_addr* source);
void icmp6_reflect(mbuf* m, size_t offset);
// Answers a node-information query (or the old 12-byte one) of `length` bytes at `offset`, as
// net.inet6.icmp6.nodeinfo allows; the packet stays the caller's.
void icmp6_nodeinfo_input(mbuf* m, int offset, int length);
// A name as a reply carries it: old, a length byte and the bytes; else DNS labels in lower case. Null when
// the name cannot be encoded or memory runs short.
mbuf* ni6_nametodns(const char* name, int length, bool old);
[[nodiscard]] int icmp6_ctloutput(sockopt_op op, socket* so, sockopt* option);

// icmp6_stat of abi/icmp6.h.
void icmp6_statinc(int counter);
// The interface's output counters for a message sent through it.
void icmp6_ifoutstat_inc(const ifnet* ifp, int type, int code);

// Told when a path's MTU drops: the argument is the foreign address (in6_addr).
void icmp6_mtudisc_callback_register(void (*callback)(const void* address));
// A packet-too-big report: a host route to the quoted destination learns the MTU for a while. An
// unvalidated report (no socket sent what it quotes) may only raise nothing below the minimum MTU.
void icmp6_mtudisc_update(struct ip6ctlparam* parameter, int validated);
// Redirects from the router of a destination; the packet is consumed.
void icmp6_redirect_input(mbuf* m, int offset);
void icmp6_route_timers_init();
struct sysctl_request;
[[nodiscard]] int sysctl_net_inet6_icmp6_redirtimeout(const sysctl_request& rq);
