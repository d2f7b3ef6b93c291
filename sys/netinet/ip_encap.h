// The encapsulation table: which tunnel takes a received packet of IPv4-in-IP (4), IPv6 (41) or L2TP (115).
//
// A tunnel registers either by the pair of outer addresses it ends (local, remote), found by one hash
// lookup, or by a match function that looks at each packet and answers a priority (0 or less: not mine).
// The highest priority wins; ties go to address entries, then to the lower sequence number of one pair, then
// to the newer function entry. What nobody claims goes to raw input.
//
// Locking: readers (encap4_input, encap6_input, encap6_lookup, encap6_ctlinput) take no lock. They walk the
// table in a pserialize read section, pin each candidate with a psref of class "encapelem" and call into the
// tunnel only outside the section. Writers run in thread context at splsoftnet, serialised by the tunnel
// drivers, which hold the configuration lock (encap_lock_enter) across their sequence of attach and detach
// calls; the table operations do not take it.
#pragma once

#include "abi/socket.h"
#include "kern/sync/psref.h"
#include "lib/base.h"

struct mbuf;

// What a tunnel kind is called with. IPv4 outer headers use input4; IPv6 ones input6, which answers the
// next protocol or IPPROTO_DONE, and ctlinput6 for ICMPv6 errors.
struct encapsw {
    void (*input4)(mbuf* m, int offset, int protocol, void* arg);
    int (*input6)(mbuf** mp, int* offset, int protocol, void* arg);
    void* (*ctlinput6)(int command, const sockaddr* sa, void* parameter, void* arg);
};

// The match function: the priority of the packet for this entry, with the inner header at `offset`.
using encap_match_fn = int (*)(mbuf* m, int offset, int protocol, void* arg);

// The key of an address entry: both socket addresses, each with its own length and the rest zero, and the
// entry's place among those of the same pair.
inline constexpr size_t ENCAP_KEY_ADDRESS = 28;
struct encap_key {
    uint8_t local[ENCAP_KEY_ADDRESS];
    uint8_t remote[ENCAP_KEY_ADDRESS];
    uint32_t seq;
};
static_assert(sizeof(encap_key) == 60);

inline constexpr uint32_t ENCAP_PF_ADDR = 0x1; // registered by address: in the map, not on the list

struct encap_entry {
    encap_entry* next;   // on the function list; kept when unlinked, for readers still walking
    encap_entry** prevp; // the field that points here; null when not on the list
    int32_t af;          // AF_INET or AF_INET6
    int32_t proto;       // the inner protocol wanted, or negative for any
    uint8_t* addrpack;   // the copies of both addresses: its first byte is its length
    sockaddr* src;       // local, into addrpack
    sockaddr* dst;       // remote, into addrpack
    encap_match_fn func;
    const encapsw* esw;
    void* arg;
    encap_key key;
    uint32_t flags; // ENCAP_PF_*
    psref_target psref;
};

// encapinit() (net/if.h) runs once at interface start-up; encap_init() and encap4_input() (netinet/ip_var.h)
// are the IPv4 rows' initialiser and input.

[[nodiscard]] encap_entry* encap_attach_func(int af, int proto, encap_match_fn func, const encapsw* esw,
                                             void* arg);
// Null for a family other than AF_INET or AF_INET6, or when the map has no room.
[[nodiscard]] encap_entry* encap_attach_addr(int af, int proto, const sockaddr* src, const sockaddr* dst,
                                             encap_match_fn func, const encapsw* esw, void* arg);
[[nodiscard]] int encap_detach(encap_entry* entry);

// The IPv6 rows' input and control input; input consumes the packet.
int encap6_input(mbuf** mp, int* offset, int protocol);
void* encap6_ctlinput(int command, const sockaddr* sa, void* parameter);

// The best entry for an IPv6 packet, pinned in *ref, or null. Inbound: the destination is local; outbound
// (for the packet quoted in an ICMPv6 error): the source is.
inline constexpr int ENCAP_INBOUND = 0;
inline constexpr int ENCAP_OUTBOUND = 1;
encap_entry* encap6_lookup(mbuf* m, int offset, int protocol, int direction, psref* ref);
void encap_entry_release(encap_entry* entry, psref* ref);

// The configuration lock. Entering sleeps until it is free, and answers the error of an interrupted sleep
// with the lock not taken.
[[nodiscard]] int encap_lock_enter();
void encap_lock_exit();
bool encap_lock_held();
