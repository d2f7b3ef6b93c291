// The destination-options header: its options are walked, the known padding skipped and unknown ones
// handled as their type's high bits say.
#include "abi/ip6.h"
#include "kern/socket/mbuf.h"
#include "netinet6/ip6_private.h"
#include "netinet6/ip6_var.h"

// Returns the next header's number with *offset moved past this header, or IPPROTO_DONE with the
// packet gone. Two bytes are enough to learn the length, then the whole header is pulled in: p[1]
// of 1 means 16 bytes.
int dest6_input(mbuf** mp, int* offset, int)
{
    const uint8_t* p;
    if (!ip6_pull_region(mp, *offset, sizeof(ip6_dest), &p))
        return IPPROTO_DONE;
    const int length = (p[1] + 1) * 8;
    if (!ip6_pull_region(mp, *offset, length, &p))
        return IPPROTO_DONE;
    const int next = p[0];
    for (int at = sizeof(ip6_dest); at < length;) {
        const uint8_t* option = p + at;
        if (option[0] == IP6OPT_PAD1) {
            at++;
            continue;
        }
        const int left = length - at;
        // PAD1 has no length byte, but other options need two bytes plus their data; with 6 left,
        // option[1] may be at most 4.
        if (left < 2 || option[1] + 2 > left) {
            ip6_statinc(ip6_stat::too_small);
            m_freem(*mp);
            *mp = nullptr;
            return IPPROTO_DONE;
        }
        if (option[0] != IP6OPT_PADN && ip6_unknown_opt(option, *mp, *offset + at) < 0) {
            *mp = nullptr;
            return IPPROTO_DONE;
        }
        at += option[1] + 2;
    }
    *offset += length;
    return next;
}
