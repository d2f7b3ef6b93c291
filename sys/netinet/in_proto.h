// The Internet domain and its protocol switch, and the ARP domain.
#pragma once

#include "abi/in.h"
#include "kern/socket/domain.h"

extern domain inetdomain;
extern domain arpdomain;
extern const sockaddr_in in_any;

const void* sockaddr_in_const_addr(const sockaddr* sa, socklen_t* length);
void* sockaddr_in_addr(sockaddr* sa, socklen_t* length);
