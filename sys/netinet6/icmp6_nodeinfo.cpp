// Node information (RFC 4620): the node's name and addresses for whoever asks, as far as
// net.inet6.icmp6.nodeinfo allows, and the older 12-byte "who are you" query that names the host.
//
// Runs in the ICMPv6 worker with the query still the caller's: every reply is built from a copy, and every
// refusal is silent. Replies are built in mbufs, never on the stack.
#include "abi/errno.h"
#include "abi/icmp6.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "kern/sysctl/identity.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_private.h"
#include "netinet6/ip6_var.h"
#include "netinet6/scope6_var.h"

using ni_header = struct icmp6_nodeinfo; // beside the setting of the same name

constexpr int NI_HEADER_LENGTH = int(sizeof(ni_header));
constexpr int WRU_QUERY_LENGTH = 12;                        // the old query: an ICMPv6 header and 4 bytes
constexpr int WRU_REPLY_LENGTH = int(sizeof(ip6_hdr)) + 12; // and its reply before the name
constexpr int NI_REPLY_HEADER = int(sizeof(ip6_hdr)) + NI_HEADER_LENGTH;
constexpr int NI_TTL_LENGTH = 4;
constexpr int NI_ADDRESS_RECORD = NI_TTL_LENGTH + int(sizeof(in6_addr));
constexpr int NI_REPLY_LIMIT = 2048;
constexpr uint32_t NI_TTL_LIMIT = 0x7fffffff;
constexpr int DNS_LABEL_LIMIT = 63;
constexpr uint8_t DNS_COMPRESSED = 0x80;

static uint16_t query_type(const ni_header& ni)
{
    return ntohs(ni.icmp6_ni_hdr.icmp6_dataun.icmp6_un_data16[0]);
}
static uint16_t query_flags(const ni_header& ni)
{
    return ntohs(ni.icmp6_ni_hdr.icmp6_dataun.icmp6_un_data16[1]);
}
static void set_flags(ni_header* ni, uint16_t flags)
{
    ni->icmp6_ni_hdr.icmp6_dataun.icmp6_un_data16[1] = htons(flags);
}

static bool is_letter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

mbuf* ni6_nametodns(const char* name, int length, bool old)
{
    if (length < 0)
        return nullptr;
    mbuf* m = m_get(MB_DONTWAIT, MBT_DATA);
    if (!m)
        return nullptr;
    if (old) {
        if (length + 1 > MLEN && (length + 1 > MCLBYTES || !m_clget(m, MB_DONTWAIT))) {
            m_freem(m);
            return nullptr;
        }
        auto* out = reinterpret_cast<uint8_t*>(m->data);
        out[0] = uint8_t(length);
        memcpy(out + 1, name, size_t(length));
        m->len = length + 1;
        return m;
    }
    if (!m_clget(m, MB_DONTWAIT)) {
        m_freem(m);
        return nullptr;
    }
    m->len = 0;
    if (length == 0)
        return m;
    auto* out = reinterpret_cast<uint8_t*>(m->data);
    const int room = MCLBYTES;
    int used = 0, dots = 0;
    for (int at = 0; at <= length;) {
        int end = at;
        while (end < length && name[end] != '.')
            end++;
        const int label = end - at;
        const auto* text = reinterpret_cast<const uint8_t*>(name + at);
        bool valid = label >= 1 && label <= DNS_LABEL_LIMIT && is_letter(text[0]) &&
                     (is_letter(text[label - 1]) || is_digit(text[label - 1])) && used + 1 + label <= room;
        for (int i = 0; valid && i < label; i++)
            valid = is_letter(text[i]) || is_digit(text[i]) || text[i] == '-';
        if (!valid) {
            m_freem(m);
            return nullptr;
        }
        out[used++] = uint8_t(label);
        for (int i = 0; i < label; i++)
            out[used++] = text[i] >= 'A' && text[i] <= 'Z' ? uint8_t(text[i] - 'A' + 'a') : text[i];
        if (end == length)
            break;
        dots++;
        at = end + 1;
    }
    // Fewer than two dots: a name cut short of its domain, marked by a second zero byte.
    const int zeros = dots < 2 ? 2 : 1;
    if (used + zeros > room) {
        m_freem(m);
        return nullptr;
    }
    for (int i = 0; i < zeros; i++)
        out[used++] = 0;
    m->len = used;
    return m;
}

// Whether a query's DNS-encoded subject names this node; labels are compared exactly, case included.
static bool dns_names_match(const uint8_t* a, int alen, const uint8_t* b, int blen)
{
    if (alen == blen && memcmp(a, b, size_t(alen)) == 0)
        return true;
    if (alen < 2 || blen < 2 || a[alen - 1] != 0 || b[blen - 1] != 0)
        return false;
    alen--;
    blen--;
    int i = 0, j = 0;
    while (i < alen && j < blen) {
        const uint8_t la = a[i], lb = b[j];
        if (la & DNS_COMPRESSED || la > DNS_LABEL_LIMIT || lb & DNS_COMPRESSED || lb > DNS_LABEL_LIMIT)
            return false;
        if (la == 0 || lb == 0) {
            if ((la == 0 && i == alen - 1) || (lb == 0 && j == blen - 1))
                return true; // one of them is a truncated name
            return false;
        }
        if (la != lb || i + 1 + la > alen || j + 1 + lb > blen)
            return false;
        if (memcmp(a + i + 1, b + j + 1, la) != 0)
            return false;
        i += 1 + la;
        j += 1 + lb;
    }
    return i == alen && j == blen;
}

// The old "who are you" query: the host name's first bytes, without length or terminator, after 4 zero bytes.
static mbuf* wru_reply(mbuf* query, int offset)
{
    icmp6_hdr icmp;
    m_copydata(query, offset, sizeof icmp, &icmp);
    if (icmp.icmp6_code != 0) {
        icmp6_statinc(icmp6_stat::bad_code);
        return nullptr;
    }
    const int name_length = hostnamelen < MHLEN - WRU_REPLY_LENGTH ? hostnamelen : MHLEN - WRU_REPLY_LENGTH;
    if (name_length < 0)
        return nullptr;
    mbuf* reply = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (!reply)
        return nullptr;
    if (!m_copy_pkthdr(reply, query)) {
        m_freem(reply);
        return nullptr;
    }
    char* out = reply->data;
    m_copydata(query, 0, sizeof(ip6_hdr), out);
    icmp.icmp6_type = ICMP6_NI_REPLY;
    icmp.icmp6_code = 0;
    memcpy(out + sizeof(ip6_hdr), &icmp, sizeof icmp);
    memset(out + sizeof(ip6_hdr) + sizeof icmp, 0, 4);
    memcpy(out + WRU_REPLY_LENGTH, hostname, size_t(name_length));
    reply->len = reply->pkthdr.len = WRU_REPLY_LENGTH + name_length;
    return reply;
}

// Whether an address of the interface list answers a node-addresses query with these flags.
static bool address_wanted(const in6_ifaddr* ia, uint16_t flags)
{
    bool scope_wanted;
    switch (in6_addrscope(ia6_addr(ia))) {
    case IPV6_ADDR_SCOPE_LINKLOCAL:
        scope_wanted = flags & NI_NODEADDR_FLAG_LINKLOCAL;
        break;
    case IPV6_ADDR_SCOPE_SITELOCAL:
        scope_wanted = flags & NI_NODEADDR_FLAG_SITELOCAL;
        break;
    case IPV6_ADDR_SCOPE_GLOBAL:
        scope_wanted = flags & NI_NODEADDR_FLAG_GLOBAL;
        break;
    default:
        return false;
    }
    return scope_wanted && (!(ia->ia6_flags & IN6_IFF_ANYCAST) || flags & NI_NODEADDR_FLAG_ANYCAST);
}

static int count_wanted(ifnet* ifp, uint16_t flags)
{
    int count = 0;
    for (ifaddr* ifa : ifp->if_addrlist)
        if (ifa->ifa_addr->sa_family == AF_INET6 && address_wanted(ifatoia6(ifa), flags))
            count++;
    return count;
}

// Counts the addresses a node-addresses query gets; *answering, when set, is the held interface that owns
// the subject and alone answers.
static int ni6_addrs(const ni_header& ni, const in6_addr* subject, ifnet** answering, psref* ref)
{
    const uint16_t flags = query_flags(ni);
    *answering = nullptr;
    if (!(flags & NI_NODEADDR_FLAG_ALL) && !subject)
        return 0;
    int total = 0;
    pserialize_read_guard read;
    for (ifnet* ifp : ifnet_pslist) {
        if (!(flags & NI_NODEADDR_FLAG_ALL) && !*answering)
            for (ifaddr* ifa : ifp->if_addrlist)
                if (ifa->ifa_addr->sa_family == AF_INET6 &&
                    IN6_ARE_ADDR_EQUAL(ia6_addr(ifatoia6(ifa)), *subject)) {
                    *answering = ifp;
                    break;
                }
        total += count_wanted(ifp, flags);
    }
    if (*answering) {
        if_acquire(*answering, ref);
        return count_wanted(*answering, flags);
    }
    return total;
}

static uint32_t remaining_ttl(const in6_ifaddr* ia)
{
    const int64_t expire = ia->ia6_lifetime.expire;
    if (expire == 0 || expire - time_uptime > int64_t{NI_TTL_LIMIT})
        return NI_TTL_LIMIT;
    return expire > time_uptime ? uint32_t(expire - time_uptime) : 0;
}

// Stores address records from `out` on while `room` lasts; answers the bytes stored.
static int ni6_store_addrs(ni_header* reply_ni, uint8_t* out, int room, ifnet* answering)
{
    const uint16_t flags = query_flags(*reply_ni);
    if (!answering && !(flags & NI_NODEADDR_FLAG_ALL))
        return 0;
    pserialize_read_guard read;
    int stored = 0;
    ifnet* skipped_on = nullptr;
    for (int pass = 0; pass < 2; pass++) {
        const bool deprecated_pass = pass == 1;
        if (deprecated_pass && !skipped_on)
            break;
        bool started = false;
        for (ifnet* ifp : ifnet_pslist) {
            if (!started) {
                ifnet* first = deprecated_pass ? skipped_on : answering;
                if (first && ifp != first)
                    continue;
                started = true;
            }
            for (ifaddr* ifa : ifp->if_addrlist) {
                if (ifa->ifa_addr->sa_family != AF_INET6)
                    continue;
                const in6_ifaddr* ia = ifatoia6(ifa);
                const bool deprecated = ia->ia6_flags & IN6_IFF_DEPRECATED;
                if (!deprecated_pass && deprecated) {
                    if (!skipped_on)
                        skipped_on = ifp;
                    continue;
                }
                if (deprecated_pass && !deprecated)
                    continue;
                if (!address_wanted(ia, flags))
                    continue;
                if (room - stored < NI_ADDRESS_RECORD) {
                    set_flags(reply_ni, uint16_t(query_flags(*reply_ni) | NI_NODEADDR_FLAG_TRUNCATE));
                    return stored;
                }
                store<be32>(out + stored, remaining_ttl(ia));
                in6_addr address = ia6_addr(ia);
                in6_clearscope(address);
                memcpy(out + stored + NI_TTL_LENGTH, &address, sizeof address);
                stored += NI_ADDRESS_RECORD;
            }
            if (answering)
                break;
        }
    }
    return stored;
}

// Whether the query's subject is acceptable; `old_form` tells an old-form name query, and *subject_addr an
// IPv6 subject that checked out.
static bool subject_valid(mbuf* m, int offset, int length, const ni_header& ni, in6_addr* subject_addr,
                          bool* subject_is_address, bool* old_form)
{
    const uint16_t type = query_type(ni);
    const int subject_length = length - NI_HEADER_LENGTH;
    const uint8_t code = ni.icmp6_ni_hdr.icmp6_code;
    *old_form = false;
    *subject_is_address = false;
    if (type > NI_QTYPE_IPV4ADDR) {
        *old_form = true;
        return true;
    }
    if ((type == NI_QTYPE_NOOP || type == NI_QTYPE_SUPTYPES) && code == ICMP6_NI_SUBJ_FQDN &&
        subject_length == 0)
        return true;
    switch (code) {
    case ICMP6_NI_SUBJ_IPV6: {
        if (type == NI_QTYPE_FQDN && subject_length == 0) {
            *old_form = true;
            return true;
        }
        if (subject_length != int(sizeof(in6_addr)))
            return false;
        in6_addr subject;
        m_copydata(m, offset + NI_HEADER_LENGTH, sizeof subject, &subject);
        int error = ENXIO;
        if (const held_interface rcvif(m->pkthdr.rcvif); rcvif.ifp)
            error = in6_setscope(subject, rcvif.ifp, nullptr);
        ip6_hdr header;
        m_copydata(m, 0, sizeof header, &header);
        if (error || !IN6_ARE_ADDR_EQUAL(subject, header.ip6_dst))
            return false;
        *subject_addr = subject;
        *subject_is_address = true;
        return true;
    }
    case ICMP6_NI_SUBJ_FQDN: {
        mbuf_chain own(ni6_nametodns(hostname, hostnamelen, false));
        if (!own || own->len == 0 || subject_length <= 0 || subject_length > MCLBYTES)
            return false;
        mbuf_chain copy(m_getcl(MB_DONTWAIT, MBT_DATA, 0));
        if (!copy)
            return false;
        m_copydata(m, offset + NI_HEADER_LENGTH, subject_length, copy->data);
        return dns_names_match(reinterpret_cast<const uint8_t*>(copy->data), subject_length,
                               reinterpret_cast<const uint8_t*>(own->data), own->len);
    }
    default:
        return false;
    }
}

// Builds the answer to a node-information query from `m`, a copy the caller gives up; null: no answer.
static mbuf* ni6_input(mbuf* m, int offset)
{
    mbuf_chain query(m);
    const int length = m->pkthdr.len - offset;
    int within;
    mbuf* n = m_pulldown(m, offset, NI_HEADER_LENGTH, &within);
    if (!n) {
        (void)query.release(); // m_pulldown freed it
        return nullptr;
    }
    ni_header ni;
    memcpy(&ni, n->data + within, sizeof ni);

    ip6_hdr header;
    m_copydata(m, 0, sizeof header, &header);
    {
        const sockaddr_in6 destination = sin6_of(header.ip6_dst);
        pserialize_read_guard read;
        const bool ours = ifa_ifwithaddr(reinterpret_cast<const sockaddr*>(&destination)) != nullptr;
        if (!ours && !(IN6_IS_ADDR_MULTICAST(header.ip6_dst) &&
                       IPV6_ADDR_MC_SCOPE(header.ip6_dst) == IPV6_ADDR_SCOPE_LINKLOCAL))
            return nullptr;
    }

    in6_addr subject{};
    bool subject_is_address, old_form;
    if (!subject_valid(m, offset, length, ni, &subject, &subject_is_address, &old_form))
        return nullptr;

    const uint16_t type = query_type(ni);
    const bool name_query = type == NI_QTYPE_FQDN || type > NI_QTYPE_IPV4ADDR;
    if (name_query && !(icmp6_nodeinfo & ICMP6_NODEINFO_FQDNOK))
        return nullptr;
    if ((type == NI_QTYPE_NODEADDR || type == NI_QTYPE_IPV4ADDR) &&
        !(icmp6_nodeinfo & ICMP6_NODEINFO_NODEADDROK))
        return nullptr;

    psref answering_ref;
    ifnet* answering = nullptr;
    struct release_answering {
        ifnet** ifp;
        psref* ref;
        ~release_answering()
        {
            if (*ifp)
                if_put(*ifp, ref);
        }
    } release{&answering, &answering_ref};
    int size;
    switch (type) {
    case NI_QTYPE_NOOP:
        size = NI_REPLY_HEADER;
        break;
    case NI_QTYPE_SUPTYPES:
        size = NI_REPLY_HEADER + 4;
        break;
    case NI_QTYPE_NODEADDR: {
        const int count = ni6_addrs(ni, subject_is_address ? &subject : nullptr, &answering, &answering_ref);
        size = NI_REPLY_HEADER + NI_ADDRESS_RECORD * count;
        if (size > NI_REPLY_LIMIT)
            size = NI_REPLY_LIMIT;
        break;
    }
    case NI_QTYPE_IPV4ADDR:
        return nullptr;
    default: // a name
        size = NI_REPLY_HEADER + NI_TTL_LENGTH;
        break;
    }

    mbuf* reply = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (!reply)
        return nullptr;
    mbuf_chain answer(reply);
    m_move_pkthdr(reply, m); // before the cluster, which moving the header would forget
    if (size > MHLEN && !m_clget(reply, MB_DONTWAIT))
        return nullptr;
    m_copydata(m, 0, sizeof(ip6_hdr), reply->data);
    auto* reply_ni = reinterpret_cast<ni_header*>(reply->data + sizeof(ip6_hdr));
    m_copydata(m, offset, NI_HEADER_LENGTH, reply_ni);
    reply_ni->icmp6_ni_hdr.icmp6_code = ICMP6_NI_SUCCESS;
    uint8_t* data = reinterpret_cast<uint8_t*>(reply->data) + NI_REPLY_HEADER;
    int reply_length = NI_REPLY_HEADER;
    switch (type) {
    case NI_QTYPE_NOOP:
        set_flags(reply_ni, 0);
        break;
    case NI_QTYPE_SUPTYPES:
        set_flags(reply_ni, 0);
        store<be32>(data, NI_SUPPORTED_TYPES);
        reply_length += 4;
        break;
    case NI_QTYPE_NODEADDR:
        reply_length += ni6_store_addrs(reply_ni, data, size - NI_REPLY_HEADER, answering);
        break;
    default: {
        set_flags(reply_ni, 0);
        store<be32>(data, 0);
        reply_length += NI_TTL_LENGTH;
        mbuf* name = ni6_nametodns(hostname, hostnamelen, old_form);
        if (!name)
            return nullptr;
        reply->len = reply_length;
        reply->next = name;
        reply->pkthdr.len = reply_length + name->len;
        reply_ni->icmp6_ni_hdr.icmp6_type = ICMP6_NI_REPLY;
        return answer.release();
    }
    }
    reply_ni->icmp6_ni_hdr.icmp6_type = ICMP6_NI_REPLY;
    reply->len = reply->pkthdr.len = reply_length;
    return answer.release();
}

void icmp6_nodeinfo_input(mbuf* m, int offset, int length)
{
    if (icmp6_nodeinfo == 0)
        return;
    mbuf* reply;
    if (length == WRU_QUERY_LENGTH) {
        constexpr int BOTH = ICMP6_NODEINFO_FQDNOK | ICMP6_NODEINFO_OLDQUERY;
        if ((icmp6_nodeinfo & BOTH) != BOTH)
            return;
        reply = wru_reply(m, offset);
    } else if (length < NI_HEADER_LENGTH) {
        icmp6_statinc(icmp6_stat::bad_length);
        return;
    } else {
        mbuf* copy = m_copypacket(m, MB_DONTWAIT);
        if (!copy)
            return;
        reply = ni6_input(copy, offset);
    }
    if (!reply)
        return;
    icmp6_statinc(icmp6_stat::reflected);
    icmp6_statinc(icmp6_stat::out_hist + ICMP6_NI_REPLY);
    icmp6_reflect(reply, sizeof(ip6_hdr));
}
