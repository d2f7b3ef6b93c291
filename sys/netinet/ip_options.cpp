// IPv4 options in received datagrams, the IP-level socket options, and the multicast options of sockets.
#include "kern/alloc/kmem.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/route.h"
#include "netinet/icmp_var.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"

// Checks the options of received datagrams and carries out the IP-level requests of sockets.
// Received headers with options pass through ip_dooptions(), which only examines them and either
// lets the datagram continue or answers it with an ICMP error. Socket requests enter at
// ip_ctloutput(), split into ip_setopt() and ip_getopt(), and go on to the multicast functions
// when the option concerns multicast. Their results live in the inpcb: flag bits that
// ip_savecontrol() reads for a received datagram, an mbuf with send options, and an ip_moptions
// record. That record is made on the first multicast setting and holds a reference for each joined
// group, which must be given back when the membership goes.
constexpr int IPOPT_TS_OVERFLOW_MAX = 15;
constexpr int IPOPT_TS_HEAD = 4; // kind, length, pointer, overflow and flags

// A bad option: "parameter problem" pointing at the offending byte, and the packet goes.
static bool option_problem(mbuf* m, int pointer)
{
    ip_statinc(IP_STAT_BADOPTIONS);
    icmp_error(m, ICMP_PARAMPROB, pointer, 0, 0);
    return false;
}

// True means the caller still has the datagram and may go on with it. False means the mbuf has
// already been handed to icmp_error(), so the caller must not touch or free it. The whole header
// must lie in the first mbuf, because the options are read straight through a pointer; ip_input()
// pulls it up before calling.
bool ip_dooptions(mbuf* m)
{
    auto* header = m->data_as<struct ip>();
    auto* options = reinterpret_cast<uint8_t*>(header + 1);
    // The header length counts the options too: a 28-byte header leaves 8 bytes to walk here, and
    // one without options leaves 0, so the loop does not run.
    const int length = int(ip_header_length(*header) - sizeof(struct ip));
    const int base = int(sizeof(struct ip));
    for (int i = 0; i < length;) {
        const uint8_t kind = options[i];
        if (kind == IPOPT_EOL)
            break;
        if (kind == IPOPT_NOP) {
            i++;
            continue;
        }
        // Every kind except EOL and NOP has a length byte after it. If the kind is the last byte
        // of the header, reading that length would run into the payload.
        if (i + int(IPOPT_OLEN) >= length)
            return option_problem(m, base + i + IPOPT_OLEN);
        const int optlen = options[i + IPOPT_OLEN];
        // A length below 2 would not cover the kind and length bytes, and 0 would keep the loop at
        // the same place for ever. The upper bound keeps the option inside the header. A bad
        // length in an option at offset 4 is reported as byte 20 + 4 + 1 = 25 of the datagram.
        if (optlen < 2 || optlen > length - i)
            return option_problem(m, base + i + IPOPT_OLEN);
        const uint8_t* option = options + i;
        switch (kind) {
        case IPOPT_RR:
            // The length is tested first, so that the pointer byte is read only when the option
            // has one. Pointers count from 1, so the smallest valid value names the byte just
            // after the pointer itself.
            if (optlen < int(IPOPT_OFFSET) + 1 || option[IPOPT_OFFSET] < IPOPT_MINOFF)
                return option_problem(m, base + i + IPOPT_OFFSET);
            break; // ours: nothing to record; a full option is left as it is
        case IPOPT_TS: {
            if (optlen < IPOPT_TS_HEAD || option[IPOPT_OFFSET] < IPOPT_TS_HEAD + 1)
                return option_problem(m, base + i + IPOPT_OFFSET);
            const int overflow = option[IPOPT_TS_HEAD - 1] >> 4;
            // A pointer past the option means no room is left for a timestamp, which alone is no
            // error. It becomes one when the four-bit count of hosts that found no room is also at
            // its limit of 15 and cannot count another.
            if (option[IPOPT_OFFSET] > optlen && overflow == IPOPT_TS_OVERFLOW_MAX)
                return option_problem(m, base + i);
            break;
        }
        case IPOPT_LSRR:
        case IPOPT_SSRR:
            // Source routes are a way round filters: they are refused unless allowed.
            if (!ip_allowsrcrt) {
                ip_statinc(IP_STAT_BADOPTIONS);
                icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_SRCFAIL, 0, 0);
                return false;
            }
            if (optlen < int(IPOPT_OFFSET) + 1 || option[IPOPT_OFFSET] < IPOPT_MINOFF)
                return option_problem(m, base + i + IPOPT_OFFSET);
            // At one of our addresses with a hop still to go, the datagram is on its way elsewhere, and this
            // host does not pass source-routed datagrams on: it is not ours to deliver.
            if (option[IPOPT_OFFSET] - 1 + int(sizeof(in_addr)) <= optlen && in_get_ia(header->ip_dst)) {
                ip_statinc(IP_STAT_CANTFORWARD);
                icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_SRCFAIL, 0, 0);
                return false;
            }
            break;
        // Unknown kinds are no error: their length has been checked, so they are stepped over.
        default:
            break;
        }
        i += optlen;
    }
    return true;
}

// Removes the options in place by sliding what follows them in the first mbuf down over them;
// later mbufs of the chain stay as they are. The header and its options must therefore be
// contiguous in that first mbuf.
void ip_stripoptions(mbuf* m)
{
    auto* header = m->data_as<struct ip>();
    const int extra = int(ip_header_length(*header) - sizeof(struct ip));
    if (extra <= 0)
        return;
    char* options = m->data + sizeof(struct ip);
    // With a 24-byte header and 100 bytes in the mbuf, extra is 4 and the 76 payload bytes move
    // from offset 24 to 20. The ranges overlap, hence memmove.
    memmove(options, options + extra, m->len - sizeof(struct ip) - extra);
    m->len -= extra;
    // The mbuf length, the packet length and the header's own two length fields all have to shrink
    // together. The header checksum is not recomputed here.
    m->pkthdr.len -= extra;
    header->ip_vhl = ip_make_vhl(sizeof(struct ip));
    header->ip_len = htons(uint16_t(ntohs(header->ip_len) - extra));
}

// IP_OPTIONS: the socket's options for what it sends, checked, padded and kept as an ipoption record.
int ip_pcbopts(inpcb* inp, const sockopt* option)
{
    // The old options go before the new ones are looked at, so a refused request leaves the socket
    // with none. An empty request is the way to clear them.
    m_freem(std::exchange(inp->inp_options, nullptr));
    if (option->size == 0)
        return 0;
    if (option->size > MAX_IPOPTLEN)
        return EINVAL;
    mbuf* m = m_get(MB_DONTWAIT, MBT_SOOPTS);
    if (!m)
        return ENOBUFS;
    auto* record = m->data_as<ipoption>();
    memset(record, 0, sizeof *record);
    const auto* given = static_cast<const uint8_t*>(option->data);
    int length = int(option->size);
    uint8_t* list = record->ipopt_list;
    int out = 0;
    for (int i = 0; i < length;) {
        const uint8_t kind = given[i];
        if (kind == IPOPT_EOL)
            break;
        if (kind == IPOPT_NOP) {
            list[out++] = kind;
            i++;
            continue;
        }
        if (i + 1 >= length || given[i + 1] < 2 || given[i + 1] > length - i) {
            m_free(m);
            return EINVAL;
        }
        const int optlen = given[i + 1];
        if (kind == IPOPT_LSRR || kind == IPOPT_SSRR) {
            // The first hop is where the packet goes; the option keeps the rest.
            if (optlen < int(IPOPT_MINOFF) - 1 + int(sizeof(in_addr))) {
                m_free(m);
                return EINVAL;
            }
            // A route of two hops arrives with length 11. The first hop goes to ipopt_dst, the
            // kept option gets length 7 and a pointer reset to its start, and the remaining 11 - 3
            // - 4 = 4 bytes are the second hop.
            memcpy(&record->ipopt_dst, given + i + IPOPT_MINOFF - 1, sizeof(in_addr));
            list[out++] = kind;
            list[out++] = uint8_t(optlen - sizeof(in_addr));
            list[out++] = IPOPT_MINOFF;
            memcpy(list + out, given + i + IPOPT_MINOFF - 1 + sizeof(in_addr),
                   optlen - (IPOPT_MINOFF - 1) - sizeof(in_addr));
            out += optlen - (IPOPT_MINOFF - 1) - int(sizeof(in_addr));
        } else {
            memcpy(list + out, given + i, optlen);
            out += optlen;
        }
        i += optlen;
    }
    // The IP header length is counted in units of four bytes, so the list is filled up with EOL: 7
    // bytes become 8. The input is at most MAX_IPOPTLEN and the list never outgrows it before
    // padding.
    while (out % 4)
        list[out++] = IPOPT_EOL;
    // The length covers the first-hop address in front of the list, present even when no source
    // route was given. ip_getopt() relies on this layout when it skips that address.
    m->len = int(sizeof(in_addr)) + out;
    inp->inp_options = m;
    return 0;
}

// Builds a chain of control messages, one for each thing the socket asked to be told about the
// datagram. Here mp is the slot where the next message goes, and it moves on only when a message
// was made. A failed allocation therefore loses that message alone, and the next one takes the
// same slot.
void ip_savecontrol(inpcb* inp, mbuf** mp, const struct ip* header, mbuf* m)
{
    socket* so = inp->inp_socket;
    mp = sbsavetimestamp(so->options, mp);
    if (!mp)
        return;
    if (inp->inp_flags & INP_RECVDSTADDR) {
        *mp = sbcreatecontrol(&header->ip_dst, sizeof(in_addr), IP_RECVDSTADDR, IPPROTO_IP);
        if (*mp)
            mp = &(*mp)->next;
    }
    if (inp->inp_flags & INP_RECVPKTINFO) {
        const in_pktinfo info = {.ipi_addr = header->ip_dst, .ipi_ifindex = m->pkthdr.rcvif};
        *mp = sbcreatecontrol(&info, sizeof info, IP_PKTINFO, IPPROTO_IP);
        if (*mp)
            mp = &(*mp)->next;
    }
    if (inp->inp_flags & INP_RECVTTL) {
        *mp = sbcreatecontrol(&header->ip_ttl, sizeof header->ip_ttl, IP_RECVTTL, IPPROTO_IP);
        if (*mp)
            mp = &(*mp)->next;
    }
    if (inp->inp_flags & INP_RECVIF) {
        // The lookup takes no reference on the interface, so the read section has to last until
        // its link-level address has been used. If the index no longer finds an interface, no
        // message is added.
        pserialize_read_guard reading;
        if (ifnet* ifp = if_byindex(m->pkthdr.rcvif); ifp && ifp->if_sadl) {
            *mp = sbcreatecontrol(ifp->if_sadl, ifp->if_sadl->sdl_len, IP_RECVIF, IPPROTO_IP);
            if (*mp)
                mp = &(*mp)->next;
        }
    }
}

// Multicast options.

static ip_moptions* ip_moptions_get(ip_moptions** imop)
{
    // The first caller to set something creates the record; getters accept a null one instead. The
    // allocation may not sleep, so callers must handle a null result.
    if (!*imop) {
        auto* imo = static_cast<ip_moptions*>(kmem_intr_zalloc(sizeof(ip_moptions), KM_NOSLEEP));
        if (!imo)
            return nullptr;
        // The rest of the record starts at zero, meaning no chosen interface and no memberships.
        // These two defaults are the same ones ip_getmoptions() reports while there is no record.
        imo->imo_multicast_ttl = IP_DEFAULT_MULTICAST_TTL;
        imo->imo_multicast_loop = IP_DEFAULT_MULTICAST_LOOP;
        *imop = imo;
    }
    return *imop;
}

// A byte or an int, as programs give either.
static int get_small_value(const sockopt* option, unsigned* value)
{
    if (option->size == sizeof(uint8_t)) {
        *value = *static_cast<const uint8_t*>(option->data);
        return 0;
    }
    int number;
    TRY(sockopt_getint(option, &number));
    // Refused before the conversion to unsigned, which would turn -1 into a huge number. The upper
    // limit is left to the callers, as it differs between options.
    if (number < 0)
        return EINVAL;
    *value = unsigned(number);
    return 0;
}

// The interface a membership is for: the one with the given address, or the route's to the group.
static ifnet* membership_interface(const ip_mreq& request)
{
    if (request.imr_interface.s_addr != 0) {
        in_ifaddr* ia = in_get_ia(request.imr_interface);
        return ia ? ia->ia_ifa.ifa_ifp : nullptr;
    }
    sockaddr_in group{};
    group.sin_len = sizeof group;
    group.sin_family = AF_INET;
    group.sin_addr = request.imr_multiaddr;
    rtentry* rt = rtalloc1(reinterpret_cast<const sockaddr*>(&group), 0);
    if (!rt)
        return nullptr;
    ifnet* ifp = rt->rt_ifp;
    // The route is let go here, so the interface comes back with no reference on it. That is why
    // callers make the lookup inside a read section, and add_membership() takes its own hold
    // before leaving it.
    rt_unref(rt);
    return ifp;
}

// Returns the index in the membership array or -1. A null interface matches any, so the first
// membership of the group is found.
static int find_membership(const ip_moptions* imo, in_addr group, const ifnet* ifp)
{
    for (int i = 0; i < imo->imo_num_memberships; i++)
        if (imo->imo_membership[i]->inm_addr.s_addr == group.s_addr &&
            (!ifp || imo->imo_membership[i]->inm_ifp == ifp))
            return i;
    return -1;
}

static int add_membership(ip_moptions** imop, const sockopt* option)
{
    ip_mreq request;
    TRY(sockopt_get(option, &request, sizeof request));
    if (!IN_MULTICAST(ntohl(request.imr_multiaddr.s_addr)))
        return EINVAL;
    // Joining lets softnet_lock go while the driver changes its filter: the interface is held until the
    // membership is on the socket, so that a detach meanwhile waits and then purges it with the rest. One
    // already leaving the index table is not held: its detach may be past waiting for holders.
    ifnet* ifp;
    psref ref;
    {
        pserialize_read_guard reading;
        ifp = membership_interface(request);
        if (ifp && if_byindex(ifp->if_index) != ifp)
            ifp = nullptr;
        if (ifp)
            if_acquire(ifp, &ref);
    }
    scope_exit release([&] { if_put(ifp, &ref); });
    if (!ifp || !(ifp->if_flags & IFF_MULTICAST))
        return EADDRNOTAVAIL;
    ip_moptions* imo = ip_moptions_get(imop);
    if (!imo)
        return ENOBUFS;
    if (find_membership(imo, request.imr_multiaddr, ifp) >= 0)
        return EADDRINUSE;
    if (imo->imo_num_memberships >= IP_MAX_MEMBERSHIPS)
        return ETOOMANYREFS;
    in_multi* inm = in_addmulti(request.imr_multiaddr, ifp);
    if (!inm)
        return ENOBUFS;
    // Joining may have let go of the lock while the interface changed its filter: look again.
    if (find_membership(imo, request.imr_multiaddr, ifp) >= 0 ||
        imo->imo_num_memberships >= IP_MAX_MEMBERSHIPS) {
        // The reference just gained is not on the socket, so nothing else would give it back.
        in_delmulti(inm);
        return EADDRINUSE;
    }
    imo->imo_membership[imo->imo_num_memberships++] = inm;
    return 0;
}

static int drop_membership(ip_moptions* imo, const sockopt* option)
{
    ip_mreq request;
    TRY(sockopt_get(option, &request, sizeof request));
    if (!IN_MULTICAST(ntohl(request.imr_multiaddr.s_addr)))
        return EINVAL;
    if (!imo)
        return EADDRNOTAVAIL;
    ifnet* ifp = nullptr;
    // With no interface given, ifp stays null and the first membership of the group is dropped,
    // whichever interface it is on. Otherwise the pointer is only compared after the read section
    // ends, never followed.
    if (request.imr_interface.s_addr != 0) {
        pserialize_read_guard reading;
        ifp = membership_interface(request);
        if (!ifp)
            return EADDRNOTAVAIL;
    }
    const int i = find_membership(imo, request.imr_multiaddr, ifp);
    if (i < 0)
        return EADDRNOTAVAIL;
    in_multi* inm = imo->imo_membership[i];
    // The last entry fills the gap, so the array stays dense but not in order. Dropping the first
    // of A, B, C leaves C, B; dropping the last entry copies it onto itself and only the count
    // changes.
    imo->imo_membership[i] = imo->imo_membership[--imo->imo_num_memberships];
    in_delmulti(inm);
    return 0;
}

int ip_setmoptions(ip_moptions** imop, const sockopt* option)
{
    switch (option->name) {
    case IP_MULTICAST_IF: {
        in_addr address;
        TRY(sockopt_get(option, &address, sizeof address));
        ip_moptions* imo = ip_moptions_get(imop);
        if (!imo)
            return ENOBUFS;
        // The zero address takes back an earlier choice: index 0 stands for no chosen interface.
        if (address.s_addr == 0) {
            imo->imo_multicast_if_index = 0;
            imo->imo_multicast_addr = address;
            return 0;
        }
        pserialize_read_guard reading;
        in_ifaddr* ia = in_get_ia(address);
        if (!ia || !(ia->ia_ifa.ifa_ifp->if_flags & IFF_MULTICAST))
            return EADDRNOTAVAIL;
        // An index is kept rather than a pointer, so the record holds nothing that a departing
        // interface would leave dangling. The address is kept beside it for ip_getmoptions() to
        // return.
        imo->imo_multicast_if_index = ia->ia_ifa.ifa_ifp->if_index;
        imo->imo_multicast_addr = address;
        return 0;
    }
    case IP_MULTICAST_TTL: {
        unsigned ttl;
        TRY(get_small_value(option, &ttl));
        if (ttl > IP_MAXTTL)
            return EINVAL;
        ip_moptions* imo = ip_moptions_get(imop);
        if (!imo)
            return ENOBUFS;
        imo->imo_multicast_ttl = uint8_t(ttl);
        return 0;
    }
    case IP_MULTICAST_LOOP: {
        unsigned loop;
        TRY(get_small_value(option, &loop));
        if (loop > 1)
            return EINVAL;
        ip_moptions* imo = ip_moptions_get(imop);
        if (!imo)
            return ENOBUFS;
        imo->imo_multicast_loop = loop;
        return 0;
    }
    case IP_ADD_MEMBERSHIP:
        return add_membership(imop, option);
    case IP_DROP_MEMBERSHIP:
        return drop_membership(*imop, option);
    default:
        return EOPNOTSUPP;
    }
}

int ip_getmoptions(ip_moptions* imo, sockopt* option)
{
    switch (option->name) {
    case IP_MULTICAST_IF: {
        const in_addr address = imo ? imo->imo_multicast_addr : in_addr{0};
        return sockopt_set(option, &address, sizeof address);
    }
    case IP_MULTICAST_TTL: {
        const uint8_t ttl = imo ? imo->imo_multicast_ttl : IP_DEFAULT_MULTICAST_TTL;
        // The caller's buffer size picks the form of the answer: an int if it has room for exactly
        // that, otherwise a single byte, matching the two forms accepted when setting.
        return option->size == sizeof(int) ? sockopt_setint(option, ttl)
                                           : sockopt_set(option, &ttl, sizeof ttl);
    }
    case IP_MULTICAST_LOOP: {
        const uint8_t loop = imo ? imo->imo_multicast_loop : IP_DEFAULT_MULTICAST_LOOP;
        return option->size == sizeof(int) ? sockopt_setint(option, loop)
                                           : sockopt_set(option, &loop, sizeof loop);
    }
    default:
        return EOPNOTSUPP;
    }
}

// Gives back the reference of each membership and then the record. The caller's pointer to it is
// not cleared.
void ip_freemoptions(ip_moptions* imo)
{
    if (!imo)
        return;
    for (int i = 0; i < imo->imo_num_memberships; i++)
        in_delmulti(imo->imo_membership[i]);
    kmem_intr_free(imo, sizeof *imo);
}

// Detaches a socket from one interface, one membership at a time. The returned membership is off
// the socket, so ip_freemoptions() will no longer release it and its reference passes to the
// caller. Since a socket may have joined several groups on the interface, the call has to be
// repeated until it returns null.
in_multi* in_takeifmcast(ip_moptions* imo, const ifnet* ifp)
{
    if (!imo)
        return nullptr;
    if (imo->imo_multicast_if_index == ifp->if_index) {
        // Sends go by route again, and the option says so.
        imo->imo_multicast_if_index = 0;
        imo->imo_multicast_addr.s_addr = INADDR_ANY;
    }
    for (int i = 0; i < imo->imo_num_memberships; i++)
        if (in_multi* inm = imo->imo_membership[i]; inm->inm_ifp == ifp) {
            imo->imo_membership[i] = imo->imo_membership[--imo->imo_num_memberships];
            return inm;
        }
    return nullptr;
}

// Flags that an int option switches on and off.
static int flag_of(int name)
{
    switch (name) {
    case IP_RECVOPTS:
        return INP_RECVOPTS;
    case IP_RECVRETOPTS:
        return INP_RECVRETOPTS;
    case IP_RECVDSTADDR:
        return INP_RECVDSTADDR;
    case IP_RECVIF:
        return INP_RECVIF;
    case IP_RECVTTL:
        return INP_RECVTTL;
    case IP_RECVPKTINFO:
        return INP_RECVPKTINFO;
    default:
        return 0;
    }
}

static int ip_setopt(inpcb* inp, const sockopt* option)
{
    const int name = option->name;
    if (const int flag = flag_of(name)) {
        int on;
        TRY(sockopt_getint(option, &on));
        inp->inp_flags = on ? inp->inp_flags | flag : inp->inp_flags & ~flag;
        return 0;
    }
    switch (name) {
    case IP_OPTIONS:
        return ip_pcbopts(inp, option);
    case IP_TOS:
    case IP_TTL:
    case IP_MINTTL: {
        int value;
        TRY(sockopt_getint(option, &value));
        // All three values are stored in a single byte, so the range is checked before the casts
        // could cut anything off.
        if (value < 0 || value > IP_MAXTTL)
            return EINVAL;
        if (name == IP_TOS)
            inp->inp_ip_tos = uint8_t(value);
        else if (name == IP_TTL)
            inp->inp_ip_ttl = uint8_t(value);
        else
            inp->inp_ip_minttl = uint8_t(value);
        return 0;
    }
    case IP_PORTRANGE: {
        int range;
        TRY(sockopt_getint(option, &range));
        // Both bits are cleared first, so that at most one is ever set; neither set means the
        // default range, as ip_getopt() reads it back.
        inp->inp_flags &= ~(INP_LOWPORT | INP_HIGHPORT);
        if (range == IP_PORTRANGE_HIGH)
            inp->inp_flags |= INP_HIGHPORT;
        else if (range == IP_PORTRANGE_LOW)
            inp->inp_flags |= INP_LOWPORT;
        else if (range != IP_PORTRANGE_DEFAULT)
            return EINVAL;
        return 0;
    }
    case IP_PORTALGO: {
        int index;
        TRY(sockopt_getint(option, &index));
        return portalgo_algo_index_select(inp, index);
    }
    case IP_MULTICAST_IF:
    case IP_MULTICAST_TTL:
    case IP_MULTICAST_LOOP:
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP:
        return ip_setmoptions(&inp->inp_moptions, option);
    default:
        return ENOPROTOOPT;
    }
}

static int ip_getopt(inpcb* inp, sockopt* option)
{
    const int name = option->name;
    if (const int flag = flag_of(name))
        return sockopt_setint(option, (inp->inp_flags & flag) != 0);
    switch (name) {
    case IP_OPTIONS: {
        const mbuf* m = inp->inp_options;
        if (!m)
            return sockopt_set(option, nullptr, 0);
        // Leaves out the first-hop address at the front of the record: a length of 12 gives the
        // caller 8 bytes of options, padding included.
        return sockopt_set(option, m->data + sizeof(in_addr), m->len - sizeof(in_addr));
    }
    case IP_TOS:
        return sockopt_setint(option, inp->inp_ip_tos);
    case IP_TTL:
        return sockopt_setint(option, inp->inp_ip_ttl);
    case IP_MINTTL:
        return sockopt_setint(option, inp->inp_ip_minttl);
    case IP_ERRORMTU:
        return sockopt_setint(option, inp->inp_errormtu);
    case IP_PORTRANGE:
        return sockopt_setint(option, inp->inp_flags & INP_HIGHPORT  ? IP_PORTRANGE_HIGH
                                      : inp->inp_flags & INP_LOWPORT ? IP_PORTRANGE_LOW
                                                                     : IP_PORTRANGE_DEFAULT);
    case IP_PORTALGO:
        return sockopt_setint(option, inp->inp_portalgo);
    case IP_MULTICAST_IF:
    case IP_MULTICAST_TTL:
    case IP_MULTICAST_LOOP:
    // Joining and leaving cannot be read back: ip_getmoptions() answers these two with EOPNOTSUPP.
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP:
        return ip_getmoptions(inp->inp_moptions, option);
    default:
        return ENOPROTOOPT;
    }
}

int ip_ctloutput(sockopt_op op, socket* so, sockopt* option)
{
    auto* inp = static_cast<inpcb*>(so->pcb);
    if (!inp)
        return EINVAL;
    if (option->level != IPPROTO_IP)
        return ENOPROTOOPT;
    // Anything other than a set is treated as a get.
    return op == PRCO_SETOPT ? ip_setopt(inp, option) : ip_getopt(inp, option);
}
