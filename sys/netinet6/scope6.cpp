// Scope zones: which addresses carry a zone, and the conversions between the kernel's embedded form and the
// form programs see.
#include "netinet6/scope6_var.h"

#include "abi/errno.h"
#include "abi/syslog.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/socket/domain.h"
#include "kern/sync/pserialize.h"
#include "lib/string.h"
#include "net/if.h"
#include "netinet6/in6_var.h"

// The kernel's zone lives in address bytes 2 and 3.
constexpr int ZONE_BYTE = 2;

// The zones a scope takes when an address names none. Nothing sets them, so each is 0.
static constinit scope6_id sid_default;

void scope6_init() { memset(&sid_default, 0, sizeof sid_default); }

// Builds the zone table that in6_setscope reads. Just the interface-local and link-local slots
// receive the interface index, so a look-up for another scope gives 0. KM_SLEEP means the caller
// must be able to sleep.
scope6_id* scope6_ifattach(ifnet* ifp)
{
    auto* sid = static_cast<scope6_id*>(kmem_zalloc(sizeof(scope6_id), KM_SLEEP));
    sid->s6id_list[IPV6_ADDR_SCOPE_INTFACELOCAL] = ifp->if_index;
    sid->s6id_list[IPV6_ADDR_SCOPE_LINKLOCAL] = ifp->if_index;
    return sid;
}

// kmem_free needs the size that was allocated, so this must stay in step with scope6_ifattach.
void scope6_ifdetach(scope6_id* sid) { kmem_free(sid, sizeof *sid); }

// Results also index s6id_list, so they must stay below IPV6_ADDR_SCOPE_COUNT. Group scopes other
// than interface-, link- and site-local fold into global: ff02::1 gives link-local, while ff08::1
// gives global.
int in6_addrscope(const in6_addr& address)
{
    if (IN6_IS_ADDR_MULTICAST(address)) {
        switch (IPV6_ADDR_MC_SCOPE(address)) {
        case IPV6_ADDR_SCOPE_INTFACELOCAL:
        case IPV6_ADDR_SCOPE_LINKLOCAL:
        case IPV6_ADDR_SCOPE_SITELOCAL:
            return IPV6_ADDR_MC_SCOPE(address);
        default:
            return IPV6_ADDR_SCOPE_GLOBAL;
        }
    }
    // Loopback is given link-local scope but is not embeddable, which is why other functions here
    // test for it separately.
    if (IN6_IS_ADDR_LINKLOCAL(address) || IN6_IS_ADDR_LOOPBACK(address))
        return IPV6_ADDR_SCOPE_LINKLOCAL;
    if (IN6_IS_ADDR_SITELOCAL(address))
        return IPV6_ADDR_SCOPE_SITELOCAL;
    return IPV6_ADDR_SCOPE_GLOBAL;
}

const char* in6_getscopename(const in6_addr& address)
{
    switch (in6_addrscope(address)) {
    case IPV6_ADDR_SCOPE_INTFACELOCAL:
        return "interface";
    case IPV6_ADDR_SCOPE_LINKLOCAL:
        return "link";
    case IPV6_ADDR_SCOPE_SITELOCAL:
        return "site";
    default:
        return "global";
    }
}

uint32_t scope6_addr2default(const in6_addr& address)
{
    // Without this test ::1 would take the default of the link-local slot.
    if (IN6_IS_ADDR_LOOPBACK(address))
        return 0;
    return sid_default.s6id_list[in6_addrscope(address)];
}

bool in6_scope_embeddable(const in6_addr& address)
{
    return IN6_IS_ADDR_LINKLOCAL(address) || IN6_IS_ADDR_MC_INTFACELOCAL(address) ||
           IN6_IS_ADDR_MC_LINKLOCAL(address);
}

// Stores the low 16 bits of the zone, high byte first: zone 3 turns fe80::1 into fe80:3::1. Other
// kinds of address are left untouched, and the result is still 0.
int in6_setzoneid(in6_addr& address, uint32_t zone)
{
    if (in6_scope_embeddable(address)) {
        address.s6_addr[ZONE_BYTE] = uint8_t(zone >> 8);
        address.s6_addr[ZONE_BYTE + 1] = uint8_t(zone);
    }
    return 0;
}

uint32_t in6_getscope(const in6_addr& address)
{
    // In a global address bytes 2 and 3 belong to the prefix, so they must not be read as a zone.
    if (!in6_scope_embeddable(address))
        return 0;
    return uint32_t{address.s6_addr[ZONE_BYTE]} << 8 | address.s6_addr[ZONE_BYTE + 1];
}

int in6_setscope(in6_addr& address, const ifnet* ifp, uint32_t* zone)
{
    const in6_interface_data* data = in6_ifdata(ifp);
    if (data == nullptr || data->zones == nullptr) {
        log(LOG_NOTICE, "%s: no scope id for %.*s\n", "in6_setscope", int(IFNAMSIZ), ifp->if_xname);
        return EINVAL;
    }
    // ::1 has no zone and is valid on a loopback interface alone. It must be settled before
    // in6_addrscope, which would class it as link-local.
    if (IN6_IS_ADDR_LOOPBACK(address)) {
        if (!(ifp->if_flags & IFF_LOOPBACK)) {
            char text[INET6_ADDRSTRLEN];
            in6_print(text, sizeof text, address.s6_addr);
            log(LOG_NOTICE, "%s: can't set scope for not loopback interface %.*s and loopback address %s\n",
                "in6_setscope", int(IFNAMSIZ), ifp->if_xname, text);
            return EINVAL;
        }
        if (zone)
            *zone = 0;
        return 0;
    }
    const int scope = in6_addrscope(address);
    const bool zoned = scope == IPV6_ADDR_SCOPE_INTFACELOCAL || scope == IPV6_ADDR_SCOPE_LINKLOCAL ||
                       scope == IPV6_ADDR_SCOPE_SITELOCAL;
    // A site-local address passes this test too, but its slot is 0 in tables from scope6_ifattach,
    // and in6_setzoneid leaves the address as it is.
    const uint32_t id = zoned ? data->zones->s6id_list[scope] : 0;
    if (zone)
        *zone = id;
    return in6_setzoneid(address, id);
}

bool in6_clearscope(in6_addr& address)
{
    if (!in6_scope_embeddable(address))
        return false;
    // Read before the bytes are zeroed, since the result tells whether a zone was there.
    const bool had = address.s6_addr[ZONE_BYTE] != 0 || address.s6_addr[ZONE_BYTE + 1] != 0;
    address.s6_addr[ZONE_BYTE] = address.s6_addr[ZONE_BYTE + 1] = 0;
    return had;
}

// Turns fe80::1 with scope id 3 into fe80:3::1 with scope id 0. Without a zone, or for an address
// that cannot carry one, it succeeds and changes nothing.
int sa6_embedscope(sockaddr_in6* sin6, bool use_default)
{
    in6_addr& address = sin6->sin6_addr;
    uint32_t zone = sin6->sin6_scope_id;
    if (zone == 0) {
        if (!use_default || IN6_IS_ADDR_LOOPBACK(address))
            return 0;
        zone = scope6_addr2default(address);
        if (zone == 0)
            return 0;
    }
    if (!in6_scope_embeddable(address))
        return 0;
    {
        // The read section covers the look-up alone, because just the interface's existence
        // matters and the pointer is not kept. On ENXIO the address is still unmodified.
        pserialize_read_guard read;
        if (if_byindex(zone) == nullptr)
            return ENXIO;
    }
    in6_setzoneid(address, zone);
    sin6->sin6_scope_id = 0;
    return 0;
}

int sa6_recoverscope(sockaddr_in6* sin6)
{
    in6_addr& address = sin6->sin6_addr;
    // A scope id already present is logged but does not stop the conversion; an embedded zone
    // found below replaces it.
    if (sin6->sin6_scope_id != 0) {
        char text[INET6_ADDRSTRLEN];
        in6_print(text, sizeof text, address.s6_addr);
        log(LOG_NOTICE, "%s: assumption failure (non 0 ID): %s%%%u\n", "sa6_recoverscope", text,
            unsigned(sin6->sin6_scope_id));
    }
    if (!in6_scope_embeddable(address))
        return 0;
    const uint32_t zone = in6_getscope(address);
    if (zone == 0)
        return 0;
    {
        pserialize_read_guard read;
        if (if_byindex(zone) == nullptr)
            return ENXIO;
    }
    in6_clearscope(address);
    sin6->sin6_scope_id = zone;
    return 0;
}

// Converts the copy in `to`, leaving `from` in kernel form. On a null result `to` may already hold
// the copied, unconverted address, so callers must go by the return value.
sockaddr* sockaddr_in6_externalize(sockaddr* to, socklen_t size, const sockaddr* from)
{
    if (sockaddr_copy(to, size, from) == nullptr)
        return nullptr;
    // The length is tested first because sa6_recoverscope reads and writes sockaddr_in6 fields.
    if (to->sa_len < sizeof(sockaddr_in6) || sa6_recoverscope(reinterpret_cast<sockaddr_in6*>(to)) != 0)
        return nullptr;
    return to;
}
