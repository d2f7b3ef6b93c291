// Internet addresses as text, and interface names, for the network programs.
#pragma once

#include "abi/in.h"
#include "abi/in6.h"

// Dotted decimal, all four parts; false for anything else.
bool inet_parse(const char* text, in_addr* address);
// A port number 1-65535 (0 too with `zero_allowed`), in host order; false for anything else.
bool port_parse(const char* text, uint16_t* port, bool zero_allowed = false);
// Six bytes as colon-separated hexadecimal pairs.
bool ether_parse(const char* text, uint8_t* bytes);

// An IPv6 address in the text of RFC 4291, section 2.2 (also with a dotted IPv4 tail); false for anything
// else.
bool inet6_parse(const char* text, in6_addr* address);

// In a buffer that the next call on the same slot (0 to 3) reuses. IPv6 addresses leave out their first
// run of two or more zero groups, as the kernel prints them.
const char* inet_text(in_addr address, int slot = 0);
const char* ether_text(const uint8_t* bytes, int slot = 0);
const char* inet6_text(const in6_addr& address, int slot = 0);

sockaddr_in inet_sockaddr(in_addr address, uint16_t port);

struct sockaddr;
// The address of an IPv6 socket address as routes carry it: it may be cut short, and a link-scoped address
// holds its zone in bytes 2 and 3, shown as "%zone". In a buffer of the slot, like inet6_text's.
const char* route6_text(const sockaddr* sa, int slot = 0);
// The leading ones of the address part of a mask of `family` (AF_INET or AF_INET6) as routes carry it,
// which may be cut short.
int route_mask_bits(const sockaddr* sa, int family);

// The name of the interface with `index` from the kernel's list of interfaces, into `name` of IFNAMSIZ + 1
// bytes; false, with `name` left alone, when there is no such interface or the list cannot be read.
bool interface_name_of(unsigned index, char* name);

// Prints "program: subject: ENAME" and exits 1.
[[noreturn]] void die_named(const char* program, const char* subject);
