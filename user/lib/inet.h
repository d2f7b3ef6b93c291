// Internet addresses as text, for the network programs.
#pragma once

#include "abi/in.h"

// Dotted decimal, all four parts; false for anything else.
bool inet_parse(const char* text, in_addr* address);
// A port number 1-65535 (0 too with `zero_allowed`), in host order; false for anything else.
bool port_parse(const char* text, uint16_t* port, bool zero_allowed = false);
// Six bytes as colon-separated hexadecimal pairs.
bool ether_parse(const char* text, uint8_t* bytes);

// In a buffer that the next call on the same slot (0 to 3) reuses.
const char* inet_text(in_addr address, int slot = 0);
const char* ether_text(const uint8_t* bytes, int slot = 0);

sockaddr_in inet_sockaddr(in_addr address, uint16_t port);

// Prints "program: subject: ENAME" and exits 1.
[[noreturn]] void die_named(const char* program, const char* subject);
