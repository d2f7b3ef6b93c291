// Scope zones of IPv6 addresses.
//
// Inside the kernel a link-local unicast address, and an interface- or link-local group, carries its zone
// (an interface index) in bytes 2 and 3, big-endian, with sin6_scope_id 0. Programs, routing messages and
// the wire never see that form: every path out clears or restores it, every path in embeds it. Site-local
// addresses have a scope but are never embedded. The zone tables are written once at attach, so readers
// take no lock; interface lookups by index run in a pserialize section of their own.
#pragma once

#include "abi/in6.h"
#include "lib/base.h"

struct ifnet;

// What in6_addrscope() returns, and the index of a zone table.
inline constexpr int IPV6_ADDR_SCOPE_COUNT = 16;

struct scope6_id {
    uint32_t s6id_list[IPV6_ADDR_SCOPE_COUNT];
};

void scope6_init();
scope6_id* scope6_ifattach(ifnet* ifp); // may sleep
void scope6_ifdetach(scope6_id* sid);

int in6_addrscope(const in6_addr& address);
const char* in6_getscopename(const in6_addr& address);
uint32_t scope6_addr2default(const in6_addr& address);

// Whether the address is of a kind that carries its zone inside.
bool in6_scope_embeddable(const in6_addr& address);

int in6_setzoneid(in6_addr& address, uint32_t zone);
// Embeds the zone of `ifp` for the address's scope; *zone (if given) receives it.
[[nodiscard]] int in6_setscope(in6_addr& address, const ifnet* ifp, uint32_t* zone);
// Zeroes an embedded zone; true when there was one.
bool in6_clearscope(in6_addr& address);
// The embedded zone, 0 for none.
uint32_t in6_getscope(const in6_addr& address);

// From the form programs give (zone in sin6_scope_id) to the kernel's, and back. `use_default` lets an
// address without a zone take its scope's default.
[[nodiscard]] int sa6_embedscope(sockaddr_in6* sin6, bool use_default);
[[nodiscard]] int sa6_recoverscope(sockaddr_in6* sin6);
sockaddr* sockaddr_in6_externalize(sockaddr* to, socklen_t size, const sockaddr* from);
