// IPv6 socket options (RFC 3493 and RFC 3542, with the RFC 2292 names kept), the packet options that carry
// sticky and per-send settings to output, a socket's multicast options and the raw checksum option.
//
// Called with the socket locked (softnet_lock). A failed set leaves the option as it was.
#include "abi/socket.h"
#include "kern/alloc/kmem.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "lib/string.h"
#include "net/if.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/raw_ip6.h"
#include "netinet6/scope6_var.h"

// What a control message looks like in a control mbuf: a 12-byte header padded to 16, then the data.
constexpr size_t CMSG_ALIGNMENT = 8;
// The rounding adds 7 and clears the low three bits: the 12-byte header gives (12 + 7) & ~7 = 16.
// parse_control finds a message's data at this offset, so a layout change must fail the assertion
// below instead of shifting every option value.
constexpr size_t CMSG_HEADER = (sizeof(cmsghdr) + CMSG_ALIGNMENT - 1) & ~(CMSG_ALIGNMENT - 1);
static_assert(CMSG_HEADER == 16);
// Distance from one control message to the next: a message of 20 bytes occupies 24, one of 32
// stays at 32.
constexpr size_t cmsg_align(size_t n) { return (n + CMSG_ALIGNMENT - 1) & ~(CMSG_ALIGNMENT - 1); }

static inpcb* pcb_of(socket* so) { return static_cast<inpcb*>(so->pcb); }
// Byte 1 of an IPv6 extension header counts 8-byte units beyond the first, so 0 means 8 bytes and
// 2 means 24. The caller must have at least two readable bytes.
static size_t header_bytes(const void* header) { return (static_cast<const uint8_t*>(header)[1] + 1u) * 8; }

// Copies raw bytes into a block the caller owns and releases with kern_free. The allocation does
// not sleep, so null is an ordinary result, and callers turn it into ENOBUFS. Only types that may
// be copied byte by byte belong here.
template <typename T>
static T* copy_of(const void* data, size_t size)
{
    void* copy = kern_malloc(size, M_NOWAIT);
    if (copy)
        memcpy(copy, data, size);
    return static_cast<T*>(copy);
}

// Nulling the field after the free lets the same record be cleared twice, which happens when
// ip6_setpktopts clears after an error and its caller clears again.
template <typename T>
static void free_field(T*& field)
{
    if (field)
        kern_free(field);
    field = nullptr;
}

// Packet option records.

void ip6_initpktopts(ip6_pktopts* options) { *options = ip6_pktopts{}; }

// Resets one option, or with -1 all that this function knows. The flags, the minimum-MTU choice
// and the temporary-address preference are not touched by either form. The record itself stays
// allocated; ip6_freepcbopts releases that too.
void ip6_clearpktopts(ip6_pktopts* options, int option)
{
    if (!options)
        return;
    const bool all = option == -1;
    if (all || option == IPV6_PKTINFO)
        free_field(options->ip6po_pktinfo);
    if (all || option == IPV6_HOPLIMIT)
        options->ip6po_hlim = -1;
    if (all || option == IPV6_TCLASS)
        options->ip6po_tclass = -1;
    // The cached route was looked up for the stored next hop, so the two go together. Dropping
    // only the address would leave a route that belongs to a setting no longer there. The routing
    // header and its route below follow the same rule.
    if (all || option == IPV6_NEXTHOP) {
        rtcache_free(&options->ip6po_nextroute);
        free_field(options->ip6po_nexthop);
    }
    if (all || option == IPV6_HOPOPTS)
        free_field(options->ip6po_hbh);
    if (all || option == IPV6_RTHDRDSTOPTS)
        free_field(options->ip6po_dest1);
    if (all || option == IPV6_RTHDR) {
        free_field(options->ip6po_rthdr);
        rtcache_free(&options->ip6po_route);
    }
    if (all || option == IPV6_DSTOPTS)
        free_field(options->ip6po_dest2);
}

// Deep copy of everything but the route caches; ENOBUFS with nothing left allocated.
static int copypktopts(ip6_pktopts* to, const ip6_pktopts* from)
{
    // The target must already be initialised: on failure every pointer in it is handed to
    // ip6_clearpktopts, and a field not yet reached must be null by then. The plain values cannot
    // fail and are copied first.
    to->ip6po_hlim = from->ip6po_hlim;
    to->ip6po_tclass = from->ip6po_tclass;
    to->ip6po_flags = from->ip6po_flags;
    to->ip6po_minmtu = from->ip6po_minmtu;
    to->ip6po_prefer_tempaddr = from->ip6po_prefer_tempaddr;
    bool failed = false;
    // After the first failed allocation the remaining calls do nothing, so one test at the end
    // covers all six copies. A null source leaves the target field null, meaning the option is
    // unset.
    const auto dup = [&](auto*& field, const auto* source, size_t size) {
        using T = std::remove_reference_t<decltype(*field)>;
        if (!source || failed)
            return;
        field = copy_of<T>(source, size);
        failed = !field;
    };
    dup(to->ip6po_pktinfo, from->ip6po_pktinfo, sizeof(in6_pktinfo));
    // Sizes come from the stored objects themselves: the next hop's own sa_len, and for headers
    // their length byte. That is sound because ip6_setpktopt and set_header check these lengths
    // before storing anything.
    dup(to->ip6po_nexthop, from->ip6po_nexthop, from->ip6po_nexthop ? from->ip6po_nexthop->sa_len : 0);
    dup(to->ip6po_hbh, from->ip6po_hbh, from->ip6po_hbh ? header_bytes(from->ip6po_hbh) : 0);
    dup(to->ip6po_dest1, from->ip6po_dest1, from->ip6po_dest1 ? header_bytes(from->ip6po_dest1) : 0);
    dup(to->ip6po_dest2, from->ip6po_dest2, from->ip6po_dest2 ? header_bytes(from->ip6po_dest2) : 0);
    dup(to->ip6po_rthdr, from->ip6po_rthdr, from->ip6po_rthdr ? header_bytes(from->ip6po_rthdr) : 0);
    if (failed) {
        ip6_clearpktopts(to, -1);
        return ENOBUFS;
    }
    return 0;
}

// Returns a separate record that the caller owns and frees with ip6_freepcbopts, or null when
// memory is short. The source must not be null. Route caches start empty in the copy, so each
// record does its own lookups.
ip6_pktopts* ip6_copypktopts(const ip6_pktopts* options, int)
{
    auto* copy = static_cast<ip6_pktopts*>(kern_malloc(sizeof(ip6_pktopts), M_NOWAIT));
    if (!copy)
        return nullptr;
    ip6_initpktopts(copy);
    if (copypktopts(copy, options) != 0) {
        kern_free(copy);
        return nullptr;
    }
    return copy;
}

void ip6_freepcbopts(ip6_pktopts* options)
{
    if (!options)
        return;
    ip6_clearpktopts(options, -1);
    kern_free(options);
}

// One gate for next hop, hop-by-hop and destination options, both when they are set for sending
// and when their delivery on receive is switched. The cast only adapts to the signature of the
// kauth call.
static int check_privilege(const kauth_cred* cred)
{
    return kauth_authorize_network(const_cast<kauth_cred*>(cred), KAUTH_NETWORK_IPV6,
                                   KAUTH_NETWORK_IPV6_HOP_BY_HOP);
}

// A range test, so it depends on the RFC 2292 names being numbered without foreign options between
// these two ends. A name added outside the range would not be recognised.
static bool rfc2292_name(int option) { return option >= IPV6_2292PKTINFO && option <= IPV6_2292PKTOPTIONS; }

// Used in two ways: ip6_setpktopt refuses these names in one of its modes, and set_option takes
// the list as the set of names that may become sticky options. A new sticky option has to be added
// here, or set_option answers ENOPROTOOPT before reaching its case.
static bool rfc3542_only(int option)
{
    switch (option) {
    case IPV6_RTHDRDSTOPTS:
    case IPV6_USE_MIN_MTU:
    case IPV6_PKTINFO:
    case IPV6_HOPLIMIT:
    case IPV6_NEXTHOP:
    case IPV6_HOPOPTS:
    case IPV6_DSTOPTS:
    case IPV6_RTHDR:
    case IPV6_OTCLASS:
    case IPV6_TCLASS:
    case IPV6_DONTFRAG:
    case IPV6_PREFER_TEMPADDR:
        return true;
    default:
        return false;
    }
}

// Reads an int of exactly the right size and checks it against an inclusive range. The value is
// copied out since the buffer is plain bytes with no promised alignment. `out` is written even
// when the range check fails, so callers pass a local and store it only on success.
static int int_value(const void* buffer, size_t length, int low, int high, int* out)
{
    if (length != sizeof(int))
        return EINVAL;
    memcpy(out, buffer, sizeof(int));
    return *out < low || *out > high ? EINVAL : 0;
}

// An extension header given as an option: 0 bytes remove it, otherwise its length must be its own.
static int set_header(auto*& slot, const void* buffer, size_t length)
{
    using T = std::remove_reference_t<decltype(*slot)>;
    if (length == 0) {
        free_field(slot);
        return 0;
    }
    // The size test comes first because header_bytes reads byte 1. With that byte at 1 the header
    // claims 16 bytes, and a buffer of 8 or 24 is refused. Later copies trust the length byte, so
    // this equality is what bounds them.
    if (length < 2 || length != header_bytes(buffer))
        return EINVAL;
    // The new copy is made before the old header is freed, so running out of memory leaves the
    // previous option in force.
    T* copy = copy_of<T>(buffer, length);
    if (!copy)
        return ENOBUFS;
    free_field(slot);
    slot = copy;
    return 0;
}

// Checks and stores one option for both routes in. ip6_pcbopt passes sticky without
// control_message for a single socket option; parse_control passes the reverse for each control
// message. The buffer is only read, and what is kept is copied into `options`, which owns it.
static int ip6_setpktopt(int option, const uint8_t* buffer, size_t length, ip6_pktopts* options,
                         const kauth_cred* cred, bool sticky, bool control_message, int protocol)
{
    if (!sticky && !control_message)
        return EINVAL;
    if (sticky && !control_message && rfc2292_name(option))
        return ENOPROTOOPT;
    if (sticky && control_message && rfc3542_only(option))
        return ENOPROTOOPT;

    switch (option) {
    case IPV6_2292PKTINFO:
    case IPV6_PKTINFO: {
        if (length != sizeof(in6_pktinfo))
            return EINVAL;
        in6_pktinfo info;
        memcpy(&info, buffer, sizeof info);
        // All-zero packet information removes an existing setting. In a control message this
        // cancels, for one send, the value copied from the sticky options, while the socket's own
        // record keeps it.
        if (option == IPV6_PKTINFO && options->ip6po_pktinfo && info.ipi6_ifindex == 0 &&
            IN6_IS_ADDR_UNSPECIFIED(info.ipi6_addr)) {
            ip6_clearpktopts(options, IPV6_PKTINFO);
            return 0;
        }
        // On TCP a sticky source address is refused, while an interface index with an unspecified
        // address still passes.
        if (option == IPV6_PKTINFO && sticky && protocol == IPPROTO_TCP &&
            !IN6_IS_ADDR_UNSPECIFIED(info.ipi6_addr))
            return EINVAL;
        // The read section covers only the test that the index exists now. No reference is kept,
        // just the number, so the interface may be gone by the time the option is used.
        if (info.ipi6_ifindex) {
            pserialize_read_guard reading;
            if (!if_byindex(info.ipi6_ifindex))
                return ENXIO;
        }
        // An existing block is reused and overwritten. All checks are done by now, so a refused
        // value has not disturbed the earlier one.
        if (!options->ip6po_pktinfo) {
            options->ip6po_pktinfo = static_cast<in6_pktinfo*>(kern_malloc(sizeof(in6_pktinfo), M_NOWAIT));
            if (!options->ip6po_pktinfo)
                return ENOBUFS;
        }
        *options->ip6po_pktinfo = info;
        return 0;
    }
    // -1 is accepted and equals the unset state that ip6_clearpktopts restores. Under its RFC 3542
    // name the hop limit exists only per send, hence the refusal for sticky use.
    case IPV6_2292HOPLIMIT:
    case IPV6_HOPLIMIT: {
        if (option == IPV6_HOPLIMIT && sticky)
            return ENOPROTOOPT;
        int value;
        TRY(int_value(buffer, length, -1, 255, &value));
        options->ip6po_hlim = value;
        return 0;
    }
    case IPV6_2292NEXTHOP:
    case IPV6_NEXTHOP: {
        TRY(check_privilege(cred));
        if (length == 0) {
            ip6_clearpktopts(options, IPV6_NEXTHOP);
            return 0;
        }
        // Together with the check on sa_len this bounds the copy below. A buffer of 20 bytes whose
        // first byte says 28 fails here; one whose first byte says 20 passes here but fails the
        // exact sa_len test. So at least sizeof(sockaddr_in6) bytes are present when they are
        // read.
        if (length < sizeof(sockaddr) || length < buffer[0])
            return EINVAL;
        const auto* sa = reinterpret_cast<const sockaddr*>(buffer);
        if (sa->sa_family != AF_INET6)
            return EAFNOSUPPORT;
        if (sa->sa_len != sizeof(sockaddr_in6))
            return EINVAL;
        sockaddr_in6 next_hop;
        memcpy(&next_hop, buffer, sizeof next_hop);
        if (IN6_IS_ADDR_UNSPECIFIED(next_hop.sin6_addr) || IN6_IS_ADDR_MULTICAST(next_hop.sin6_addr))
            return EINVAL;
        // The zone is put into the address before it is stored, so the kept next hop is in the
        // kernel's internal form. The copy is then made before the old next hop is cleared, and a
        // failure in either step leaves the old one and its cached route.
        TRY(sa6_embedscope(&next_hop, ip6_use_defzone));
        auto* copy = copy_of<sockaddr>(&next_hop, sizeof next_hop);
        if (!copy)
            return ENOBUFS;
        ip6_clearpktopts(options, IPV6_NEXTHOP);
        options->ip6po_nexthop = copy;
        return 0;
    }
    case IPV6_2292HOPOPTS:
    case IPV6_HOPOPTS:
        TRY(check_privilege(cred));
        return set_header(options->ip6po_hbh, buffer, length);
    case IPV6_2292DSTOPTS:
    case IPV6_RTHDRDSTOPTS:
    case IPV6_DSTOPTS: {
        TRY(check_privilege(cred));
        // RFC 2292 has one name for both positions of destination options. It fills the slot
        // before the routing header while none is recorded, otherwise the slot after it. The RFC
        // 3542 names each choose their slot outright.
        const bool before_routing =
            option == IPV6_RTHDRDSTOPTS || (option == IPV6_2292DSTOPTS && !options->ip6po_rthdr);
        return before_routing ? set_header(options->ip6po_dest1, buffer, length)
                              : set_header(options->ip6po_dest2, buffer, length);
    }
    case IPV6_2292RTHDR:
    case IPV6_RTHDR:
        // No routing-header type is sent, so the only thing one can do with it is take it away.
        if (length != 0)
            return EINVAL;
        ip6_clearpktopts(options, IPV6_RTHDR);
        return 0;
    case IPV6_USE_MIN_MTU: {
        int value;
        TRY(int_value(buffer, length, IP6PO_MINMTU_MCASTONLY, IP6PO_MINMTU_ALL, &value));
        options->ip6po_minmtu = value;
        return 0;
    }
    case IPV6_OTCLASS:
        if (length != 1)
            return EINVAL;
        options->ip6po_tclass = buffer[0];
        return 0;
    case IPV6_TCLASS: {
        int value;
        TRY(int_value(buffer, length, -1, 255, &value));
        options->ip6po_tclass = value;
        return 0;
    }
    case IPV6_DONTFRAG: {
        if (length != sizeof(int))
            return EINVAL;
        int value;
        memcpy(&value, buffer, sizeof value);
        // On TCP any value clears the flag, and the call still succeeds, so a caller sees no error
        // but no flag is set either.
        if (protocol == IPPROTO_TCP || value == 0)
            options->ip6po_flags &= ~IP6PO_DONTFRAG;
        else
            options->ip6po_flags |= IP6PO_DONTFRAG;
        return 0;
    }
    case IPV6_PREFER_TEMPADDR: {
        int value;
        TRY(int_value(buffer, length, -1, 1, &value));
        options->ip6po_prefer_tempaddr = value;
        return 0;
    }
    default:
        return ENOPROTOOPT;
    }
}

// Fills `options` from the sticky ones and the control messages; the caller clears it after an error.
static int parse_control(mbuf* control, ip6_pktopts* options, const ip6_pktopts* sticky,
                         const kauth_cred* cred, int protocol)
{
    ip6_initpktopts(options);
    if (sticky)
        TRY(copypktopts(options, sticky));
    // The walk below uses one contiguous data area, so a chained control mbuf is refused instead
    // of being read only in part.
    if (control->next)
        return EINVAL;
    const uint8_t* at = reinterpret_cast<const uint8_t*>(control->data);
    size_t remaining = size_t(control->len);
    while (remaining > 0) {
        if (remaining < CMSG_HEADER)
            return EINVAL;
        cmsghdr header;
        memcpy(&header, at, sizeof header);
        // Checking the lower bound keeps cmsg_len - CMSG_HEADER from wrapping, and the upper one
        // keeps the data inside the mbuf. With 40 bytes remaining, lengths 16 to 40 pass. A length
        // of 16 means an empty value, which removes some options.
        if (header.cmsg_len < CMSG_HEADER || header.cmsg_len > remaining)
            return EINVAL;
        // Messages of other levels are stepped over without an error. Options are applied in order
        // onto the sticky copies, so a later message for the same option wins over an earlier one.
        if (header.cmsg_level == IPPROTO_IPV6)
            TRY(ip6_setpktopt(header.cmsg_type, at + CMSG_HEADER, header.cmsg_len - CMSG_HEADER, options,
                              cred, false, true, protocol));
        const size_t step = cmsg_align(header.cmsg_len);
        // The last message need not be padded. With 20 bytes remaining and a message of 20 the
        // step is 24; subtracting it would wrap the unsigned count, so the walk ends here.
        if (step >= remaining)
            break;
        at += step;
        remaining -= step;
    }
    return 0;
}

// On success `options` holds allocated copies that the caller must release with ip6_clearpktopts.
// `sticky` may be null and is never changed; a null `control` is an error, not an empty list.
int ip6_setpktopts(mbuf* control, ip6_pktopts* options, const ip6_pktopts* sticky, const kauth_cred* cred,
                   int protocol)
{
    if (!control || !options)
        return EINVAL;
    // A refused send keeps nothing: neither the copies of the sticky options nor what came before the fault.
    const int error = parse_control(control, options, sticky, cred, protocol);
    if (error)
        ip6_clearpktopts(options, -1);
    return error;
}

// The socket's own record, made on first use.
static int ip6_pcbopt(int option, const uint8_t* buffer, size_t length, ip6_pktopts** record,
                      const kauth_cred* cred, int protocol)
{
    if (!*record) {
        *record = static_cast<ip6_pktopts*>(kern_malloc(sizeof(ip6_pktopts), M_NOWAIT));
        if (!*record)
            return ENOBUFS;
        ip6_initpktopts(*record);
    }
    return ip6_setpktopt(option, buffer, length, *record, cred, true, false, protocol);
}

// The RFC 2292 way of setting every sticky option at once from a buffer of control messages.
static int ip6_pcbopts(ip6_pktopts** record, const sockopt* option, const kauth_cred* cred, int protocol)
{
    // The buffer replaces the whole sticky record instead of adding to it. An empty buffer
    // therefore just removes every sticky option.
    ip6_freepcbopts(std::exchange(*record, nullptr));
    if (option->size == 0)
        return 0;
    auto* options = static_cast<ip6_pktopts*>(kern_malloc(sizeof(ip6_pktopts), M_NOWAIT));
    if (!options)
        return ENOBUFS;
    // The user's bytes are put in a control mbuf so that the per-send parser can be reused.
    // Everything must fit in one mbuf, with a cluster if needed, because that parser refuses
    // chains; larger requests get ENOBUFS.
    mbuf* m = m_get(MB_DONTWAIT, MBT_SOOPTS);
    if (m && option->size > size_t(mbuf_trailingspace(m)) && !m_clget(m, MB_DONTWAIT)) {
        m_free(m);
        m = nullptr;
    }
    if (!m || option->size > size_t(mbuf_trailingspace(m))) {
        m_freem(m);
        kern_free(options);
        return ENOBUFS;
    }
    memcpy(m->data, option->data, option->size);
    m->len = int(option->size);
    // The options go through the control-message mode of ip6_setpktopt, which accepts names of
    // both RFCs. No sticky record is passed in, as the old one has just been freed.
    const int error = ip6_setpktopts(m, options, nullptr, cred, protocol);
    m_freem(m);
    if (error) {
        ip6_clearpktopts(options, -1);
        kern_free(options);
        return error;
    }
    *record = options;
    return 0;
}

// Multicast options.

static ip6_multicast_options* moptions_of(inpcb* inp)
{
    // The record is made when first needed, with default values, and belongs to the control block.
    // Callers check their input before asking for it, so a refused value does not leave a fresh
    // record behind.
    if (!inp->in6p_moptions) {
        auto* im6o =
            static_cast<ip6_multicast_options*>(kern_malloc(sizeof(ip6_multicast_options), M_NOWAIT));
        if (!im6o)
            return nullptr;
        *im6o = {.im6o_multicast_if_index = 0,
                 .im6o_multicast_hlim = uint8_t(ip6_defmcasthlim),
                 .im6o_multicast_loop = IPV6_DEFAULT_MULTICAST_LOOP != 0,
                 .im6o_memberships = nullptr};
        inp->in6p_moptions = im6o;
    }
    return inp->in6p_moptions;
}

// A record back at all its defaults goes.
static void tidy_moptions(inpcb* inp)
{
    // May free the record, so a pointer obtained earlier from moptions_of must not be used after
    // this call. The getters report the same defaults when there is no record, and a record with
    // any membership is kept.
    ip6_multicast_options* im6o = inp->in6p_moptions;
    if (im6o && im6o->im6o_multicast_if_index == 0 && im6o->im6o_multicast_hlim == ip6_defmcasthlim &&
        im6o->im6o_multicast_loop == (IPV6_DEFAULT_MULTICAST_LOOP != 0) && !im6o->im6o_memberships) {
        kern_free(im6o);
        inp->in6p_moptions = nullptr;
    }
}

void ip6_freemoptions(ip6_multicast_options* im6o)
{
    if (!im6o)
        return;
    // Each membership is unlinked before in6_leavegroup takes it, so the list never points at one
    // already given up and `next` is read while still valid.
    while (in6_membership* membership = im6o->im6o_memberships) {
        im6o->im6o_memberships = membership->next;
        in6_leavegroup(membership);
    }
    kern_free(im6o);
}

// The group of a join (address length 16) or of an IPv4 group request (4), and the interface to use.
static int ip6_get_membership(const sockopt* option, ifnet** ifp, psref* ref, void* address, size_t length)
{
    ipv6_mreq request;
    TRY(sockopt_get(option, &request, sizeof request));
    *ifp = nullptr;
    const in6_addr& group = request.ipv6mr_multiaddr;
    // The unspecified address is not a real group, and accepting it takes a privilege. Other
    // addresses must be multicast or IPv4-mapped.
    if (IN6_IS_ADDR_UNSPECIFIED(group)) {
        if (kauth_authorize_network(curlwp->cred, KAUTH_NETWORK_IPV6, KAUTH_NETWORK_IPV6_JOIN_MULTICAST) != 0)
            return EACCES;
    } else if (IN6_IS_ADDR_V4MAPPED(group)) {
        // A join only needs to know that the group is IPv4-mapped. It returns with no interface
        // held, and join_group then passes the request to the IPv4 side.
        if (length == sizeof(in6_addr)) {
            memcpy(address, &group, sizeof group);
            return 0;
        }
    } else if (!IN6_IS_ADDR_MULTICAST(group))
        return EINVAL;

    if (request.ipv6mr_interface) {
        *ifp = if_get_byindex(request.ipv6mr_interface, ref);
        if (!*ifp)
            return ENXIO;
    } else {
        route ro{};
        sockaddr_in6 dst = in6_any;
        sockaddr_in dst4{};
        const sockaddr* key = reinterpret_cast<const sockaddr*>(&dst);
        if (IN6_IS_ADDR_V4MAPPED(group) && length == sizeof(in_addr)) {
            dst4.sin_len = sizeof dst4;
            dst4.sin_family = AF_INET;
            memcpy(&dst4.sin_addr, &group.s6_addr[12], sizeof dst4.sin_addr);
            key = reinterpret_cast<const sockaddr*>(&dst4);
        } else
            dst.sin6_addr = group;
        // A route may still name an interface that is leaving the index table, whose detach may be past
        // waiting for holders: such an interface is not held, and the join finds none.
        if (rtentry* rt = rtcache_lookup(&ro, key)) {
            {
                // The read section keeps the interface from going away between the index check and
                // if_acquire. From then on the reference in `ref` protects it, so the route can be
                // released; the caller must end with if_put whenever *ifp is not null.
                pserialize_read_guard reading;
                if (ifnet* named = rt->rt_ifp; if_byindex(named->if_index) == named) {
                    *ifp = named;
                    if_acquire(named, ref);
                }
            }
            rtcache_unref(rt, &ro);
        }
        rtcache_free(&ro);
    }
    memcpy(address, length == sizeof(in6_addr) ? group.s6_addr : group.s6_addr + 12, length);
    return 0;
}

// An IPv4-mapped group is an IPv4 membership of the socket.
static int ip4_membership(inpcb* inp, int name, const in6_addr& group, unsigned index)
{
    // The IPv4 address is the last four bytes of the mapped one. The request is wrapped in a
    // temporary option so that the IPv4 code handles it as if set at its own level; the membership
    // lands in inp_moptions, apart from the IPv6 list.
    ip_mreq request{};
    memcpy(&request.imr_multiaddr, &group.s6_addr[12], sizeof request.imr_multiaddr);
    (void)index;
    sockopt option;
    sockopt_init(&option, IPPROTO_IP, name, 0);
    int error = sockopt_set(&option, &request, sizeof request);
    if (!error)
        error = ip_setmoptions(&inp->inp_moptions, &option);
    sockopt_destroy(&option);
    return error;
}

static bool is_member(const ip6_multicast_options* im6o, const ifnet* ifp, const in6_addr& group)
{
    // Compares addresses in internal form, so the caller must have run in6_setscope on the group
    // first. Otherwise a link-local group would not match its own entry.
    for (const in6_membership* m = im6o->im6o_memberships; m; m = m->next)
        if (m->in6m->in6m_ifp == ifp && IN6_ARE_ADDR_EQUAL(in6m_addr(m->in6m), group))
            return true;
    return false;
}

static int join_group(inpcb* inp, const sockopt* option)
{
    ifnet* ifp;
    psref ref;
    in6_addr group;
    TRY(ip6_get_membership(option, &ifp, &ref, &group, sizeof group));
    // Drops the interface reference on every return below. It is built only after
    // ip6_get_membership has succeeded, since a failure there can leave `ifp` unset and holds
    // nothing.
    struct release {
        ifnet*& ifp;
        psref* ref;
        ~release()
        {
            if (ifp)
                if_put(ifp, ref);
        }
    } held{ifp, &ref};
    if (IN6_IS_ADDR_V4MAPPED(group))
        return ip4_membership(inp, IP_ADD_MEMBERSHIP, group, 0);
    if (!ifp || !(ifp->if_flags & IFF_MULTICAST))
        return EADDRNOTAVAIL;
    if (in6_setscope(group, ifp, nullptr) != 0)
        return EADDRNOTAVAIL;
    ip6_multicast_options* im6o = moptions_of(inp);
    if (!im6o)
        return ENOBUFS;
    // Joining a group twice succeeds and adds no second membership, so one leave undoes any number
    // of joins.
    if (is_member(im6o, ifp, group))
        return 0;
    int error = 0;
    in6_membership* membership = in6_joingroup(ifp, group, &error, 0);
    if (!membership) {
        tidy_moptions(inp);
        return error ? error : ENOBUFS;
    }
    // Joining may have let go of the lock while the interface's ioctl lock was awaited: look again.
    im6o = moptions_of(inp);
    // Another thread may have joined the same group meanwhile, or the record may have been freed
    // and made anew. The extra membership is given back, and the result is success if the socket
    // is a member. Using the earlier pointer here could touch freed memory.
    if (!im6o || is_member(im6o, ifp, group)) {
        in6_leavegroup(membership);
        tidy_moptions(inp);
        return im6o ? 0 : ENOBUFS;
    }
    membership->next = im6o->im6o_memberships;
    im6o->im6o_memberships = membership;
    return 0;
}

static int leave_group(inpcb* inp, const sockopt* option)
{
    ipv6_mreq request;
    TRY(sockopt_get(option, &request, sizeof request));
    if (IN6_IS_ADDR_V4MAPPED(request.ipv6mr_multiaddr))
        return ip4_membership(inp, IP_DROP_MEMBERSHIP, request.ipv6mr_multiaddr, request.ipv6mr_interface);
    sockaddr_in6 group = in6_any;
    group.sin6_addr = request.ipv6mr_multiaddr;
    unsigned index = request.ipv6mr_interface;
    // With no index the zone comes from the default zone setting, and the first membership with
    // that group matches on whatever interface it is. With an index the zone comes from that
    // interface, which must also be the one joined on.
    if (index == 0)
        TRY(sa6_embedscope(&group, ip6_use_defzone));
    else {
        pserialize_read_guard reading;
        ifnet* ifp = if_byindex(index);
        if (!ifp)
            return ENXIO;
        if (in6_setscope(group.sin6_addr, ifp, nullptr) != 0)
            return EADDRNOTAVAIL;
    }
    ip6_multicast_options* im6o = inp->in6p_moptions;
    if (!im6o)
        return EADDRNOTAVAIL;
    // Walking by the address of each link lets the first entry and later ones be unlinked in the
    // same way. The loop must return after tidy_moptions, which may free the record holding the
    // list head.
    for (in6_membership** link = &im6o->im6o_memberships; *link; link = &(*link)->next) {
        in6_membership* m = *link;
        if ((index == 0 || m->in6m->in6m_ifp->if_index == index) &&
            IN6_ARE_ADDR_EQUAL(in6m_addr(m->in6m), group.sin6_addr)) {
            *link = m->next;
            in6_leavegroup(m);
            tidy_moptions(inp);
            return 0;
        }
    }
    return EADDRNOTAVAIL;
}

static int set_multicast(inpcb* inp, const sockopt* option)
{
    switch (option->name) {
    case IPV6_MULTICAST_IF: {
        unsigned index;
        TRY(sockopt_get(option, &index, sizeof index));
        // Index 0 skips the check and means no chosen interface, which is the default. Otherwise
        // the interface must exist and support multicast now; only its number is kept, without a
        // reference.
        if (index) {
            pserialize_read_guard reading;
            ifnet* ifp = if_byindex(index);
            if (!ifp)
                return ENXIO;
            if (!(ifp->if_flags & IFF_MULTICAST))
                return EADDRNOTAVAIL;
        }
        ip6_multicast_options* im6o = moptions_of(inp);
        if (!im6o)
            return ENOBUFS;
        im6o->im6o_multicast_if_index = index;
        break;
    }
    case IPV6_MULTICAST_HOPS: {
        int value;
        TRY(sockopt_getint(option, &value));
        if (value < -1 || value > 255)
            return EINVAL;
        ip6_multicast_options* im6o = moptions_of(inp);
        if (!im6o)
            return ENOBUFS;
        im6o->im6o_multicast_hlim = uint8_t(value == -1 ? ip6_defmcasthlim : value);
        break;
    }
    case IPV6_MULTICAST_LOOP: {
        unsigned value;
        TRY(sockopt_get(option, &value, sizeof value));
        if (value > 1)
            return EINVAL;
        ip6_multicast_options* im6o = moptions_of(inp);
        if (!im6o)
            return ENOBUFS;
        im6o->im6o_multicast_loop = value != 0;
        break;
    }
    case IPV6_JOIN_GROUP:
        TRY(join_group(inp, option));
        break;
    case IPV6_LEAVE_GROUP:
        TRY(leave_group(inp, option));
        break;
    }
    // Setting a value back to its default can free the whole record here, so the new value must be
    // stored before this point.
    tidy_moptions(inp);
    return 0;
}

static int get_multicast(const inpcb* inp, sockopt* option)
{
    const ip6_multicast_options* im6o = inp->in6p_moptions;
    switch (option->name) {
    case IPV6_MULTICAST_IF: {
        const unsigned index = im6o ? im6o->im6o_multicast_if_index : 0;
        return sockopt_set(option, &index, sizeof index);
    }
    case IPV6_MULTICAST_HOPS:
        return sockopt_setint(option, im6o ? im6o->im6o_multicast_hlim : ip6_defmcasthlim);
    case IPV6_MULTICAST_LOOP: {
        const unsigned loop = im6o ? im6o->im6o_multicast_loop : IPV6_DEFAULT_MULTICAST_LOOP;
        return sockopt_set(option, &loop, sizeof loop);
    }
    default:
        return EOPNOTSUPP;
    }
}

// The path MTU of a connected socket.
static int get_pathmtu(inpcb* inp, sockopt* option)
{
    if (!(inp->inp_socket->state & SS_ISCONNECTED))
        return ENOTCONN;
    sockaddr_in6 dst = in6_any;
    dst.sin6_addr = in6p_faddr(inp);
    rtentry* rt = rtcache_lookup(&inp->inp_route, reinterpret_cast<const sockaddr*>(&dst));
    if (!rt)
        return EHOSTUNREACH;
    const ifnet* ifp = rt->rt_ifp;
    // A route without its own MTU uses the interface's. The value is then raised to at least
    // IPV6_MMTU, or cut to the link: a route MTU of 9000 over a 1500-byte interface reports 1500
    // and, unless the route's MTU is locked, is written back to the route.
    uint64_t mtu = rt->rt_rmx.rmx_mtu ? rt->rt_rmx.rmx_mtu : ifp->if_mtu;
    if (mtu < IPV6_MMTU)
        mtu = IPV6_MMTU;
    else if (mtu > ifp->if_mtu) {
        mtu = ifp->if_mtu;
        if (!(rt->rt_rmx.rmx_locks & RTV_MTU))
            rt->rt_rmx.rmx_mtu = mtu;
    }
    // The interface pointer was borrowed from the route, so nothing may read it after this
    // release.
    rtcache_unref(rt, &inp->inp_route);
    ip6_mtuinfo info{};
    info.ip6m_mtu = uint32_t(min<uint64_t>(mtu, IPV6_MAXPACKET));
    return sockopt_set(option, &info, sizeof info);
}

// The flag each option sets.
static int flag_of(int name)
{
    // Old and new names share flags, so both switch the same delivery. The RFC 2292 destination
    // option maps to two bits, which set_flag changes together and get_option reports as on if
    // either is set. Unlisted names give 0.
    switch (name) {
    case IPV6_2292PKTINFO:
    case IPV6_RECVPKTINFO:
        return IN6P_PKTINFO;
    case IPV6_2292HOPLIMIT:
    case IPV6_RECVHOPLIMIT:
        return IN6P_HOPLIMIT;
    case IPV6_2292HOPOPTS:
    case IPV6_RECVHOPOPTS:
        return IN6P_HOPOPTS;
    case IPV6_2292DSTOPTS:
        return IN6P_DSTOPTS | IN6P_RTHDRDSTOPTS;
    case IPV6_RECVDSTOPTS:
        return IN6P_DSTOPTS;
    case IPV6_RECVRTHDRDSTOPTS:
        return IN6P_RTHDRDSTOPTS;
    case IPV6_2292RTHDR:
    case IPV6_RECVRTHDR:
        return IN6P_RTHDR;
    case IPV6_RECVTCLASS:
        return IN6P_TCLASS;
    case IPV6_V6ONLY:
        return IN6P_IPV6_V6ONLY;
    case IPV6_FAITH:
        return IN6P_FAITH;
    case IPV6_RECVPATHMTU:
        return IN6P_MTU;
    case IPV6_BINDANY:
        return IN6P_BINDANY;
    default:
        return 0;
    }
}

static int set_flag(inpcb* inp, int flag, const sockopt* option)
{
    int value;
    TRY(sockopt_getint(option, &value));
    if (value)
        inp->inp_flags |= flag;
    else
        inp->inp_flags &= ~flag;
    return 0;
}

static int set_option(socket* so, inpcb* inp, sockopt* option)
{
    const kauth_cred* cred = curlwp->cred;
    const int protocol = so->proto->protocol;
    const int name = option->name;
    // Read before the switch, so it tells whether an earlier call used an RFC 2292 name. Once
    // marked, the newer receive options and most newer sticky ones are refused with EINVAL, so one
    // socket does not mix the two interfaces.
    const bool rfc2292 = inp->inp_flags & IN6P_RFC2292;
    const auto pcbopt = [&] {
        return ip6_pcbopt(name, static_cast<const uint8_t*>(option->data), option->size,
                          &inp->in6p_outputopts, cred, protocol);
    };
    switch (name) {
    case IPV6_UNICAST_HOPS: {
        int value;
        TRY(sockopt_getint(option, &value));
        if (value < -1 || value > 255)
            return EINVAL;
        inp->in6p_hops = value;
        return 0;
    }
    case IPV6_MULTICAST_IF:
    case IPV6_MULTICAST_HOPS:
    case IPV6_MULTICAST_LOOP:
    case IPV6_JOIN_GROUP:
    case IPV6_LEAVE_GROUP:
        return set_multicast(inp, option);
    case IPV6_PORTRANGE: {
        int value;
        TRY(sockopt_getint(option, &value));
        switch (value) {
        case IPV6_PORTRANGE_DEFAULT:
            inp->inp_flags &= ~(IN6P_LOWPORT | IN6P_HIGHPORT);
            return 0;
        case IPV6_PORTRANGE_HIGH:
            // Clears the opposite bit in the same assignment, so low and high are never both set.
            inp->inp_flags = (inp->inp_flags & ~IN6P_LOWPORT) | IN6P_HIGHPORT;
            return 0;
        case IPV6_PORTRANGE_LOW:
            inp->inp_flags = (inp->inp_flags & ~IN6P_HIGHPORT) | IN6P_LOWPORT;
            return 0;
        default:
            return EINVAL;
        }
    }
    case IPV6_PORTALGO: {
        int value;
        TRY(sockopt_getint(option, &value));
        return portalgo_algo_index_select(inp, value);
    }
    // The two option-header names need the privilege before falling through to the shared code;
    // the three below do not. The mode mark is set only after the flag was changed without error.
    case IPV6_2292HOPOPTS:
    case IPV6_2292DSTOPTS:
        TRY(check_privilege(cred));
        [[fallthrough]];
    case IPV6_2292PKTINFO:
    case IPV6_2292HOPLIMIT:
    case IPV6_2292RTHDR:
        TRY(set_flag(inp, flag_of(name), option));
        inp->inp_flags |= IN6P_RFC2292;
        return 0;
    case IPV6_2292PKTOPTIONS:
        return ip6_pcbopts(&inp->in6p_outputopts, option, cred, protocol);
    case IPV6_V6ONLY:
        // The choice must be made before the socket has a local port or address, because it
        // decides which addresses the binding covers.
        if (inp->inp_lport || !IN6_IS_ADDR_UNSPECIFIED(in6p_laddr(inp)))
            return EINVAL;
        return set_flag(inp, IN6P_IPV6_V6ONLY, option);
    case IPV6_FAITH:
        return set_flag(inp, IN6P_FAITH, option);
    case IPV6_RECVHOPOPTS:
    case IPV6_RECVDSTOPTS:
    case IPV6_RECVRTHDRDSTOPTS:
        TRY(check_privilege(cred));
        [[fallthrough]];
    case IPV6_RECVPKTINFO:
    case IPV6_RECVHOPLIMIT:
    case IPV6_RECVRTHDR:
    case IPV6_RECVTCLASS:
        if (rfc2292)
            return EINVAL;
        return set_flag(inp, flag_of(name), option);
    // TCP accepts the option without recording anything.
    case IPV6_RECVPATHMTU:
        if (protocol == IPPROTO_TCP)
            return 0;
        return set_flag(inp, IN6P_MTU, option);
    case IPV6_PATHMTU:
        return ENOPROTOOPT;
    case IPV6_BINDANY:
        // The authorisation is needed for switching the flag off as well as on.
        if (kauth_authorize_network(const_cast<kauth_cred*>(cred), KAUTH_NETWORK_BIND,
                                    KAUTH_NETWORK_BIND_ANY_ADDRESS, so) != 0)
            return EACCES;
        return set_flag(inp, IN6P_BINDANY, option);
    default:
        if (!rfc3542_only(name))
            return ENOPROTOOPT;
        // The sticky packet options; those with an RFC 2292 name of their own are refused in that mode.
        if (rfc2292 && !(name == IPV6_USE_MIN_MTU || name == IPV6_OTCLASS || name == IPV6_TCLASS ||
                         name == IPV6_DONTFRAG || name == IPV6_PREFER_TEMPADDR))
            return EINVAL;
        return pcbopt();
    }
}

static int get_header(sockopt* option, const void* header)
{
    // An unset header is reported as an empty value with success, not as an error.
    return header ? sockopt_set(option, header, header_bytes(header)) : sockopt_set(option, nullptr, 0);
}

static int get_option(inpcb* inp, sockopt* option)
{
    const ip6_pktopts* sticky = inp->in6p_outputopts;
    const int name = option->name;
    switch (name) {
    case IPV6_UNICAST_HOPS:
        return sockopt_setint(option, inp->in6p_hops);
    case IPV6_MULTICAST_IF:
    case IPV6_MULTICAST_HOPS:
    case IPV6_MULTICAST_LOOP:
        return get_multicast(inp, option);
    case IPV6_JOIN_GROUP:
    case IPV6_LEAVE_GROUP:
        return EOPNOTSUPP;
    case IPV6_PORTRANGE:
        return sockopt_setint(option, inp->inp_flags & IN6P_HIGHPORT  ? IPV6_PORTRANGE_HIGH
                                      : inp->inp_flags & IN6P_LOWPORT ? IPV6_PORTRANGE_LOW
                                                                      : IPV6_PORTRANGE_DEFAULT);
    case IPV6_PORTALGO:
        return sockopt_setint(option, inp->inp_portalgo);
    case IPV6_2292PKTOPTIONS:
        return 0;
    case IPV6_2292DSTOPTS:
        return sockopt_setint(option, (inp->inp_flags & (IN6P_DSTOPTS | IN6P_RTHDRDSTOPTS)) != 0);
    case IPV6_2292PKTINFO:
    case IPV6_2292HOPLIMIT:
    case IPV6_2292HOPOPTS:
    case IPV6_2292RTHDR:
    case IPV6_V6ONLY:
    case IPV6_FAITH:
    case IPV6_RECVPKTINFO:
    case IPV6_RECVHOPLIMIT:
    case IPV6_RECVRTHDR:
    case IPV6_RECVHOPOPTS:
    case IPV6_RECVDSTOPTS:
    case IPV6_RECVRTHDRDSTOPTS:
    case IPV6_RECVTCLASS:
    case IPV6_RECVPATHMTU:
    case IPV6_BINDANY:
        return sockopt_setint(option, (inp->inp_flags & flag_of(name)) != 0);
    case IPV6_PATHMTU:
        return get_pathmtu(inp, option);
    case IPV6_RTHDRDSTOPTS:
        return get_header(option, sticky ? sticky->ip6po_dest1 : nullptr);
    case IPV6_PKTINFO: {
        in6_pktinfo info{};
        if (sticky && sticky->ip6po_pktinfo)
            info = *sticky->ip6po_pktinfo;
        return sockopt_set(option, &info, sizeof info);
    }
    case IPV6_HOPLIMIT:
        return ENOPROTOOPT;
    case IPV6_NEXTHOP:
        if (sticky && sticky->ip6po_nexthop)
            return sockopt_set(option, sticky->ip6po_nexthop, sticky->ip6po_nexthop->sa_len);
        return sockopt_set(option, nullptr, 0);
    case IPV6_HOPOPTS:
        return get_header(option, sticky ? sticky->ip6po_hbh : nullptr);
    case IPV6_DSTOPTS:
        return get_header(option, sticky ? sticky->ip6po_dest2 : nullptr);
    case IPV6_RTHDR:
        return get_header(option, sticky ? sticky->ip6po_rthdr : nullptr);
    case IPV6_USE_MIN_MTU:
        return sockopt_setint(option, sticky ? sticky->ip6po_minmtu : IP6PO_MINMTU_MCASTONLY);
    case IPV6_OTCLASS:
        return EINVAL;
    case IPV6_TCLASS:
        // The internal -1 for an unset traffic class is not shown to the user, who reads 0.
        return sockopt_setint(option, sticky && sticky->ip6po_tclass >= 0 ? sticky->ip6po_tclass : 0);
    case IPV6_DONTFRAG:
        return sockopt_setint(option, sticky && sticky->ip6po_flags & IP6PO_DONTFRAG ? 1 : 0);
    case IPV6_PREFER_TEMPADDR:
        return sockopt_setint(option, sticky ? sticky->ip6po_prefer_tempaddr : -1);
    default:
        return ENOPROTOOPT;
    }
}

// A connection that was refused or reset took its control block along; its socket stays until it is
// closed, and has no options of these levels left.
int ip6_ctloutput(sockopt_op op, socket* so, sockopt* option)
{
    inpcb* inp = pcb_of(so);
    if (option->level == IPPROTO_IP) {
        // IPv4 multicast options are allowed on an IPv6 socket and work on inp_moptions, the same
        // record that ip4_membership uses for mapped groups. Other IPv4-level options are refused.
        switch (option->name) {
        case IP_MULTICAST_IF:
        case IP_MULTICAST_TTL:
        case IP_MULTICAST_LOOP:
        case IP_ADD_MEMBERSHIP:
        case IP_DROP_MEMBERSHIP:
            if (!inp)
                return EINVAL;
            if (op == PRCO_SETOPT)
                return ip_setmoptions(&inp->inp_moptions, option);
            if (op == PRCO_GETOPT)
                return ip_getmoptions(inp->inp_moptions, option);
            return EINVAL;
        default:
            return ENOPROTOOPT;
        }
    }
    if (option->level != IPPROTO_IPV6)
        return ENOPROTOOPT;
    if (!inp)
        return EINVAL;
    if (op == PRCO_SETOPT)
        return set_option(so, inp, option);
    if (op == PRCO_GETOPT)
        return get_option(inp, option);
    return 0;
}

int ip6_raw_ctloutput(sockopt_op op, socket* so, sockopt* option)
{
    inpcb* inp = pcb_of(so);
    if (option->level != IPPROTO_IPV6 || option->name != IPV6_CHECKSUM)
        return ENOPROTOOPT;
    const bool icmp = so->proto->protocol == IPPROTO_ICMPV6;
    if (op == PRCO_GETOPT)
        return sockopt_setint(option, icmp ? ICMP6_CKSUM_OFFSET : inp->in6p_cksum);
    int value;
    TRY(sockopt_getint(option, &value));
    // Offsets of 0 and 2 pass, 3 is refused because the checksum must start on a 16-bit boundary,
    // and -1 is the one negative value allowed.
    if (value < -1 || (value > 0 && value % 2))
        return EINVAL;
    // ICMPv6 has a fixed checksum position, so setting that same offset succeeds without storing
    // anything and any other is an error. The getter likewise reports the constant, not the stored
    // field.
    if (icmp) {
        if (value != ICMP6_CKSUM_OFFSET)
            return EINVAL;
        return 0;
    }
    inp->in6p_cksum = value;
    return 0;
}
