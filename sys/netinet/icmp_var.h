// ICMP for IPv4: input, the errors other code sends, and counters.
#pragma once

#include "abi/ip_icmp.h"
#include "lib/base.h"

struct ifnet;
struct mbuf;
struct sockaddr;

extern int icmpmaskrepl;
extern int icmpreturndatabytes;
extern int icmperrppslim;
extern int icmp_rediraccept;
extern int icmp_redirtimeout;
// A new lifetime for routes that redirects make, theirs too; 0 keeps them until they are deleted.
[[nodiscard]] int icmp_set_redirtimeout(int seconds);
extern int icmpbmcastecho;

void icmp_init();
void icmp_input(mbuf* m, ...); // (packet, offset of the payload, protocol)

// Sends an error of `type` and `code` about a received packet, back to its source, and frees the packet.
// Not about errors, fragments after the first, broadcasts or multicasts, nor faster than the rate limit.
// `destination` is the gateway of a redirect; `mtu` the next hop's of "fragmentation needed".
void icmp_error(mbuf* m, int type, int code, in_addr_t destination, int mtu);
// Sends back a packet whose header has been turned round, as a reply from us.
void icmp_reflect(mbuf* m);

void icmp_statinc(int counter);

// "Fragmentation needed" told of a smaller path MTU (RFC 1191): a host route to that destination alone learns
// it, for icmp_mtudisc_timeout seconds. `quoted` is the datagram the report quotes, as control input gets it,
// with the report's ICMP header before it. A report that a transport checked against its state is
// `validated`; fewer learned routes are allowed for the others. Called under softnet_lock.
void icmp_mtudisc(const struct ip* quoted, bool validated);
extern int icmp_mtudisc_timeout;
[[nodiscard]] int icmp_set_mtudisc_timeout(int seconds);
