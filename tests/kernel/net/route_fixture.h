// A family of its own for routing tests: keys shaped as Internet addresses, one interface address to route
// through, and the lock the routing code expects.
#pragma once

#include "abi/in.h"
#include "kern/socket/socket.h"
#include "net/if.h"
#include "net/route.h"

inline constexpr int ROUTE_TEST_FAMILY = AF_CAN; // no domain of its own in this system

sockaddr_in route_test_address(uint32_t address);
sockaddr_in route_test_mask(int bits);

// The interface address that the test routes leave by; attaches the family the first time.
ifaddr* route_test_ifa();
ifnet* route_test_ifp();

// Puts the test address (192.0.2.1/24) on lo0, so that programs can route through 192.0.2.2 and on.
void route_test_attach_to_loopback();

// Adds a network route (a host route for 33 bits) through the test address.
int route_test_add(uint32_t address, int bits, rtentry** result = nullptr);
int route_test_delete(uint32_t address, int bits);
