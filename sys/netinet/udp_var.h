// UDP over IPv4: input, output, sockets and counters.
#pragma once

#include "abi/udp.h"
#include "kern/socket/domain.h"
#include "lib/base.h"

struct inpcb;
struct inpcb_table;
struct mbuf;
struct sockaddr;
struct usrreqs;
struct socket;
struct sockopt;

extern inpcb_table udbtable;
extern const usrreqs udp_usrreqs;
extern int udp_do_loopback_cksum;
extern int udpcksum;
extern int udp_sendspace, udp_recvspace;

void udp_init();
void udp_init_common();
void udp_input(mbuf* m, ...); // (packet, offset of the payload, protocol)
void udp_ctlinput(int command, const sockaddr* sa, void* parameter);
[[nodiscard]] int udp_ctloutput(sockopt_op op, socket* so, sockopt* option);

void udp_statinc(int counter);

// IPv4 datagrams for IPv6 sockets (bound to the wildcard or an IPv4-mapped address), which the IPv6 code
// delivers; until it exists, none is delivered. Returns the number of sockets that took a copy, or -1 when
// the packet was consumed.
int udp6_realinput(int family, const sockaddr* source, const sockaddr* destination, mbuf** m, int offset);
