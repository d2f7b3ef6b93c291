// What other parts of the system provide, where an image has them: the flow cache, encapsulation and CARP.
// Without them IPv4 forwards every packet through ip_input(), encapsulated packets reach only raw sockets,
// and no address is a CARP address.
#include <stdarg.h>

#include "kern/socket/mbuf.h"
#include "netinet/ip_var.h"

// The flow cache forwards nothing, so there is nothing for it to keep or age.
int ipflow_fastforward(mbuf*) { return 0; }
void ipflow_init() {}
void ipflow_slowtimo() {}

[[gnu::weak]] void encap_init() {}

[[gnu::weak]] void encap4_input(mbuf* m, ...)
{
    va_list args;
    va_start(args, m);
    const int offset = va_arg(args, int);
    const int protocol = va_arg(args, int);
    va_end(args);
    rip_input(m, offset, protocol);
}

[[gnu::weak]] bool carp_iamatch(in_ifaddr*, const uint8_t*, uint32_t*, uint32_t) { return false; }

[[gnu::weak]] void carp_init() {}

[[gnu::weak]] void carp_proto_input(mbuf* m, ...)
{
    va_list args;
    va_start(args, m);
    const int offset = va_arg(args, int);
    const int protocol = va_arg(args, int);
    va_end(args);
    rip_input(m, offset, protocol);
}
