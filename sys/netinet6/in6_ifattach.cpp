// Bringing IPv6 up on an interface: whether it runs there at all, the loopback address, the link-local
// address and its interface identifier, the node-information group of the host name, and taking it all
// down again.
#include "abi/errno.h"
#include "abi/ip6.h"
#include "abi/syslog.h"
#include "arch/mips/intr.h"
#include "kern/log/printf.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "kern/sysctl/identity.h"
#include "lib/digest.h"
#include "lib/string.h"
#include "net/if.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"

// Decides whether an interface runs IPv6 and gives it its first addresses. in6_ifattach sorts out
// by type, MTU and flags the interfaces that get none, then adds the loopback address and a
// link-local one where they are not there yet. The identifier in the link-local address comes from
// a hardware address where one can be had, and otherwise from a hash of the host name. Each
// address is added by filling a request and handing it to in6_update_ifa with its zone already
// embedded. in6_ifdetach undoes the whole, and in6_nigroup stands apart, turning a host name into
// a multicast address.
constexpr uint8_t IFT_IEEE80211 = 0x47, IFT_IEEE1394 = 0x90, IFT_ARCNET = 0x23, IFT_ATM = 0x25;
constexpr uint8_t IFT_IEEE8023ADLAG = 0xa1, IFT_PFLOG = 0xf5, IFT_PFSYNC = 0xf6, IFT_STF = 0xd7;
constexpr uint8_t IFT_PROPVIRTUAL_247 = 0xf7;
// Bits of the first identifier byte: the group bit rules a hardware address out, and the other one
// is flipped when an identifier is made.
constexpr uint8_t EUI64_GROUP = 0x01, EUI64_UBIT = 0x02;
constexpr int IFID_OFFSET = 8, IFID_LEN = 8, NI_LABEL_MAX = 63;

static bool allzero(const uint8_t* bytes, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (bytes[i] != 0)
            return false;
    return true;
}

static bool allone(const uint8_t* bytes, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (bytes[i] != 0xff)
            return false;
    return true;
}

// The formats take two or three strings. Those with two simply leave the last argument unused.
static void debug(const char* format, const ifnet* ifp, const char* other = "")
{
    if (nd6_debug)
        log(LOG_DEBUG, format, "get_ifid", ifp->if_xname, other);
}

// Tries if_hwdl, then if_sadl, then the address list, and passes over any entry with an empty
// address. The result points into the interface's own records, so the caller must be in a read
// section and copy what it needs.
static const sockaddr_dl* link_address_of(const ifnet* ifp)
{
    const auto usable = [](const sockaddr* sa) {
        return sa && sa->sa_family == AF_LINK && reinterpret_cast<const sockaddr_dl*>(sa)->sdl_alen != 0;
    };
    if (ifp->if_hwdl && usable(ifp->if_hwdl->ifa_addr))
        return reinterpret_cast<const sockaddr_dl*>(ifp->if_hwdl->ifa_addr);
    if (usable(reinterpret_cast<const sockaddr*>(ifp->if_sadl)))
        return ifp->if_sadl;
    for (ifaddr* ifa : ifp->if_addrlist)
        if (usable(ifa->ifa_addr))
            return reinterpret_cast<const sockaddr_dl*>(ifa->ifa_addr);
    return nullptr;
}

// Fills the last eight bytes of address and leaves the prefix alone. Those bytes may have been
// written even when it returns -1, so they count only after a 0.
int in6_get_hw_ifid(const ifnet* ifp, in6_addr& address)
{
    uint8_t bytes[IFID_LEN];
    size_t length;
    {
        pserialize_read_guard read;
        const sockaddr_dl* sdl = link_address_of(ifp);
        if (!sdl)
            return -1;
        length = sdl->sdl_alen;
        // These two types may report more than eight bytes, of which the first eight are used. For
        // the others a longer address is refused, which keeps the copy within bytes.
        if ((ifp->if_type == IFT_IEEE80211 || ifp->if_type == IFT_IEEE1394) && length > IFID_LEN)
            length = IFID_LEN;
        if (length > sizeof bytes)
            return -1;
        memcpy(bytes, CLLADDR(sdl), length);
    }
    uint8_t* id = &address.s6_addr[IFID_OFFSET];
    switch (ifp->if_type) {
    case IFT_ARCNET:
        // The single address byte becomes the last byte of the identifier, so zero would give an
        // identifier of all zeros.
        if (length != 1 || bytes[0] == 0)
            return -1;
        memset(id, 0, IFID_LEN);
        id[7] = bytes[0];
        break;
    case IFT_ETHER:
    case IFT_ATM:
    case IFT_IEEE80211:
    case IFT_IEEE1394: {
        if (length != 8 && length != 6)
            return -1;
        // All zeros or all ones is no real address, and a group address does not name one
        // interface.
        if (allzero(bytes, length) || allone(bytes, length) || bytes[0] & EUI64_GROUP)
            return -1;
        if (length == 8)
            memcpy(id, bytes, 8);
        else {
            // RFC 4291, appendix A: ff:fe in the middle of the 48 bits.
            id[0] = bytes[0];
            id[1] = bytes[1];
            id[2] = bytes[2];
            id[3] = 0xff;
            id[4] = 0xfe;
            id[5] = bytes[3];
            id[6] = bytes[4];
            id[7] = bytes[5];
        }
        // The universal bit has the opposite sense in an interface identifier. So
        // 00:11:22:33:44:55 ends up as 02:11:22:ff:fe:33:44:55.
        id[0] ^= EUI64_UBIT;
        break;
    }
    default:
        return -1;
    }
    // Refuses an identifier with nothing set beyond the two flag bits. The eight-byte address
    // 02:00:00:00:00:00:00:00 gets here as all zeros after the flip.
    if ((id[0] & 0xfc) == 0) {
        bool rest_zero = true;
        for (int i = 1; i < IFID_LEN; i++)
            rest_zero = rest_zero && id[i] == 0;
        if (rest_zero)
            return -1;
    }
    return 0;
}

// Tries the interface itself, then the alternate, then any other interface, and last the host
// name, so it always ends with an identifier.
static void get_ifid(ifnet* ifp, ifnet* alternate, in6_addr& address)
{
    if (in6_get_hw_ifid(ifp, address) == 0) {
        debug("%s: %s: got interface identifier from itself\n", ifp);
    } else if (alternate && in6_get_hw_ifid(alternate, address) == 0) {
        debug("%s: %s: got interface identifier from %s\n", ifp, alternate->if_xname);
    } else {
        bool borrowed = false;
        {
            pserialize_read_guard read;
            for (ifnet* other : ifnet_pslist) {
                if (other == ifp)
                    continue;
                // Borrows only an identifier with the universal bit set, which a locally assigned
                // hardware address does not give. A rejected candidate leaves its bytes in
                // address, but the next one or the digest overwrites them.
                if (in6_get_hw_ifid(other, address) == 0 && address.s6_addr[IFID_OFFSET] & EUI64_UBIT) {
                    debug("%s: %s: borrow interface identifier from %s\n", ifp, other->if_xname);
                    borrowed = true;
                    break;
                }
            }
        }
        if (!borrowed) {
            MD5_CTX context;
            uint8_t digest[MD5_DIGEST_LENGTH];
            MD5Init(&context);
            MD5Update(&context, hostname, size_t(hostnamelen));
            MD5Final(digest, &context);
            memcpy(&address.s6_addr[IFID_OFFSET], digest, IFID_LEN);
            // The digest is not a registered hardware address, so both bits are cleared to mark
            // the identifier as local and individual. A first byte of 0xb7 becomes 0xb4.
            address.s6_addr[IFID_OFFSET] &= ~(EUI64_GROUP | EUI64_UBIT);
            debug("%s: %s: interface identifier generated by random number\n", ifp);
        }
    }
    if (nd6_debug) {
        const uint8_t* id = &address.s6_addr[IFID_OFFSET];
        log(LOG_INFO, "%s: %s: ifid: %02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x\n", "get_ifid", ifp->if_xname,
            id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7]);
    }
}

int in6_nigroup(const ifnet* ifp, const char* name, int length, sockaddr_in6* out)
{
    if (!name || length <= 0)
        return -1;
    int label = 0;
    while (label < length && name[label] && name[label] != '.')
        label++;
    // Must come before the copy, as text has room for one length byte and 63 characters.
    if (label > NI_LABEL_MAX)
        return -1;
    uint8_t text[NI_LABEL_MAX + 1];
    text[0] = uint8_t(label);
    for (int i = 0; i < label; i++) {
        const char c = name[i];
        text[1 + i] = uint8_t(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    MD5_CTX context;
    uint8_t digest[MD5_DIGEST_LENGTH];
    MD5Init(&context);
    MD5Update(&context, text, size_t(label) + 1);
    MD5Final(digest, &context);

    *out = {};
    // Builds ff02::2: followed by the first four digest bytes, so a digest starting a1 b2 c3 d4
    // gives ff02::2:a1b2:c3d4.
    out->sin6_len = sizeof *out;
    out->sin6_family = AF_INET6;
    out->sin6_addr.s6_addr[0] = 0xff;
    out->sin6_addr.s6_addr[1] = 0x02;
    out->sin6_addr.s6_addr[11] = 0x02;
    memcpy(&out->sin6_addr.s6_addr[12], digest, 4);
    return in6_setscope(out->sin6_addr, ifp, nullptr) == 0 ? 0 : -1;
}

// Common form of both automatic addresses, with infinite lifetimes. The flags and the destination
// stay zero unless the caller sets them.
static in6_addr_request request_for(const ifnet* ifp, const in6_addr& address, const in6_addr& mask)
{
    in6_addr_request request{};
    memcpy(request.ifra_name, ifp->if_xname, IFNAMSIZ);
    request.ifra_addr.sin6_len = request.ifra_prefixmask.sin6_len = sizeof(sockaddr_in6);
    request.ifra_addr.sin6_family = AF_INET6;
    request.ifra_addr.sin6_addr = address;
    request.ifra_prefixmask.sin6_addr = mask;
    request.ifra_lifetime.ia6t_vltime = request.ifra_lifetime.ia6t_pltime = ND6_INFINITE_LIFETIME;
    return request;
}

static void attach_loopback(ifnet* ifp)
{
    in6_addr_request request = request_for(ifp, IN6ADDR_LOOPBACK_INIT, in6mask128);
    request.ifra_dstaddr = request.ifra_addr;
    // Possible because in6_update_ifa is called directly; add_address would refuse this flag.
    request.ifra_flags = IN6_IFF_NODAD;
    if (const int error = in6_update_ifa(ifp, &request, 0); error != 0 && nd6_debug)
        log(LOG_ERR, "%s: failed to configure the loopback address on %s (errno=%d)\n",
            "in6_ifattach_loopback", ifp->if_xname, error);
}

static void attach_linklocal(ifnet* ifp, ifnet* alternate)
{
    in6_addr address{};
    address.s6_addr[0] = 0xfe;
    address.s6_addr[1] = 0x80;
    // The loopback interface gets fe80::1, and only the others need an identifier.
    if (ifp->if_flags & IFF_LOOPBACK)
        address.s6_addr[15] = 1;
    else
        get_ifid(ifp, alternate, address);
    // The zone has to be in the address before the update, because in6_update_ifa is given the
    // embedded form.
    if (in6_setscope(address, ifp, nullptr) != 0) {
        printf("%s: cannot assign link-local address\n", ifp->if_xname);
        return;
    }
    const in6_addr_request request = request_for(ifp, address, in6mask64);
    if (const int error = in6_update_ifa(ifp, &request, IN6_IFAUPDATE_DADDELAY); error != 0) {
        if (error != EAFNOSUPPORT && nd6_debug)
            log(LOG_NOTICE, "%s: failed to configure a link-local address on %s (errno=%d)\n",
                "in6_ifattach_linklocal", ifp->if_xname, error);
        printf("%s: cannot assign link-local address\n", ifp->if_xname);
    }
}

void in6_ifattach(ifnet* ifp, ifnet* alternate)
{
    nd6_interface_info* info = nd6_ifinfo(ifp);
    if (!info)
        return;
    switch (ifp->if_type) {
    // These types are marked disabled as well, so the state stays visible in the flags and later
    // calls keep off them too.
    case IFT_BRIDGE:
    case IFT_IEEE8023ADLAG:
    case IFT_PFLOG:
    case IFT_PFSYNC:
    case IFT_PROPVIRTUAL_247:
        info->flags &= ~ND6_IFF_AUTO_LINKLOCAL;
        info->flags |= ND6_IFF_IFDISABLED;
        return;
    default:
        break;
    }
    // IPv6 requires a link to carry packets of 1280 bytes.
    if (ifp->if_mtu < IPV6_MMTU) {
        if (nd6_debug)
            log(LOG_INFO, "%s: %s has too small MTU, IPv6 not enabled\n", "in6_ifattach", ifp->if_xname);
        return;
    }
    if (ifp->if_type == IFT_STF) {
        info->flags &= ~ND6_IFF_AUTO_LINKLOCAL;
        return;
    }
    if (ifp->if_type == IFT_CARP)
        return;
    if (!(ifp->if_flags & IFF_MULTICAST)) {
        if (nd6_debug)
            log(LOG_INFO, "%s: %s is not multicast capable, IPv6 not enabled\n", "in6_ifattach",
                ifp->if_xname);
        return;
    }
    if (ifp->if_flags & IFF_LOOPBACK) {
        bool has_loopback;
        {
            // Only the answer leaves the read section. The address is attached after it, because
            // code inside such a section must not sleep.
            pserialize_read_guard read;
            has_loopback = in6ifa_ifpwithaddr(ifp, IN6ADDR_LOOPBACK_INIT) != nullptr;
        }
        if (!has_loopback)
            attach_loopback(ifp);
    }
    // Goes on only if automatic link-local addresses are on and the interface is not disabled;
    // comparing under both bits tests the two at once. The loopback address above does not depend
    // on this.
    if ((info->flags & (ND6_IFF_AUTO_LINKLOCAL | ND6_IFF_IFDISABLED)) != ND6_IFF_AUTO_LINKLOCAL)
        return;
    psref ref;
    // Only its existence matters, so the reference is given back at once. This lets in6_ifattach
    // run again without adding a second link-local address.
    if (in6_ifaddr* ll = in6ifa_ifpforlinklocal_psref(ifp, 0, &ref)) {
        ifa_release(&ll->ia_ifa, &ref);
        return;
    }
    attach_linklocal(ifp, alternate);
}

void in6_ifdetach(ifnet* ifp)
{
    // Addresses go first, through the same in6_purgeaddr as a delete request, while the multicast,
    // routing and neighbour discovery state is still there.
    if_purgeaddrs(ifp, AF_INET6, in6_purgeaddr);
    in6_purge_multi(ifp);
    ip6_mrouter_detach(ifp);
    nd6_purge(ifp);
}
