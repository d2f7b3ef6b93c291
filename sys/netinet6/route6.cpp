// The routing header: no type is processed here, so one with segments left is refused with a parameter
// problem at its type, and one that is used up is stepped over.
#include "abi/icmp6.h"
#include "abi/ip6.h"
#include "kern/socket/mbuf.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/ip6_private.h"
#include "netinet6/ip6_var.h"

int route6_input(mbuf** mp, int* offset, int)
{
    const uint8_t* p;
    if (!ip6_pull_region(mp, *offset, sizeof(ip6_rthdr), &p)) {
        ip6_statinc(ip6_stat::too_short);
        return IPPROTO_DONE;
    }
    const auto* rh = reinterpret_cast<const ip6_rthdr*>(p);
    if (rh->ip6r_segleft == 0) {
        const int next = rh->ip6r_nxt;
        *offset += (rh->ip6r_len + 1) * 8;
        return next;
    }
    ip6_statinc(ip6_stat::bad_options);
    icmp6_error(*mp, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, *offset + int(offsetof(ip6_rthdr, ip6r_type)));
    *mp = nullptr;
    return IPPROTO_DONE;
}
