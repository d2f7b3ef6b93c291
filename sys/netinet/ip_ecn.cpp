// ECN at tunnel ends. A tunnel never lets an outer header leave ECN-capable, and an inner header learns of
// congestion met outside only when the tunnel allows ECN.
#include "netinet/ip_ecn.h"

#include "abi/ip.h"
#include "kern/module/module.h"
#include "lib/endian.h"

constexpr uint8_t ECN_MASK = 0x03;
constexpr uint8_t ECN_CE = 0x03;
constexpr unsigned CLASS_SHIFT = 20; // the traffic class in the host-order first word
constexpr uint32_t CLASS_MASK = 0xffu << CLASS_SHIFT;

void ip_ecn_ingress(int mode, uint8_t* outer, const uint8_t* inner)
{
    if (outer == nullptr || inner == nullptr)
        panic("NULL pointer passed to ip_ecn_ingress");
    *outer = *inner;
    if (mode == ECN_ALLOWED || mode == ECN_FORBIDDEN)
        *outer &= uint8_t(~ECN_MASK);
}

void ip_ecn_egress(int mode, const uint8_t* outer, uint8_t* inner)
{
    if (outer == nullptr || inner == nullptr)
        panic("NULL pointer passed to ip_ecn_egress");
    if (mode == ECN_ALLOWED && (*outer & ECN_MASK) != 0)
        *inner |= ECN_CE;
}

// RFC 1624: the checksum after one 16-bit word it covers changed, HC' = ~(~HC + ~m + m'). All in the same
// byte order.
static uint16_t checksum_after(uint16_t checksum, uint16_t old_word, uint16_t new_word)
{
    uint32_t sum = uint16_t(~checksum) + uint16_t(~old_word) + uint32_t(new_word);
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return uint16_t(~sum);
}

void ip_ecn_egress_header(int mode, uint8_t outer, struct ip* inner)
{
    const uint8_t before = inner->ip_tos;
    ip_ecn_egress(mode, &outer, &inner->ip_tos);
    if (inner->ip_tos != before)
        inner->ip_sum = checksum_after(inner->ip_sum, htons(uint16_t(inner->ip_vhl << 8 | before)),
                                       htons(uint16_t(inner->ip_vhl << 8 | inner->ip_tos)));
}

static uint8_t class_of(uint32_t network_word)
{
    return uint8_t((ntohl(network_word) & CLASS_MASK) >> CLASS_SHIFT);
}

static uint32_t with_class(uint32_t network_word, uint8_t tclass)
{
    return htonl((ntohl(network_word) & ~CLASS_MASK) | (uint32_t(tclass) << CLASS_SHIFT));
}

void ip6_ecn_ingress(int mode, uint32_t* outer, const uint32_t* inner)
{
    if (outer == nullptr || inner == nullptr)
        panic("NULL pointer passed to ip6_ecn_ingress");
    uint8_t outer_class;
    const uint8_t inner_class = class_of(*inner);
    ip_ecn_ingress(mode, &outer_class, &inner_class);
    *outer = with_class(*outer, outer_class);
}

void ip6_ecn_egress(int mode, const uint32_t* outer, uint32_t* inner)
{
    if (outer == nullptr || inner == nullptr)
        panic("NULL pointer passed to ip6_ecn_egress");
    const uint8_t outer_class = class_of(*outer);
    uint8_t inner_class = class_of(*inner);
    ip_ecn_egress(mode, &outer_class, &inner_class);
    *inner = with_class(*inner, inner_class);
}

MODULE(MODULE_CLASS_MISC, ip_ecn, nullptr);

static int ip_ecn_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
    case MODULE_CMD_FINI:
        return 0;
    default:
        return ENOTTY;
    }
}
