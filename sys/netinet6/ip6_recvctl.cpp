// Control messages that go with a received IPv6 packet to the socket that asked for them (RFC 3542 section
// 6, and the older RFC 2292 types), and the path-MTU message of RFC 3542 section 11.3.
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "netinet/in_pcb.h"
#include "netinet6/ip6_var.h"
#include "netinet6/scope6_var.h"

namespace {

// Appends messages to a chain, skipping one that cannot be allocated.
struct control_chain {
    // The null link where the next message goes; it moves on only when a message was made, so a
    // failed allocation leaves no gap.
    mbuf** tail;
    bool old_names;

    void add(const void* data, size_t size, int type_2292, int type)
    {
        if (mbuf* m = sbcreatecontrol(data, size, old_names ? type_2292 : type, IPPROTO_IPV6)) {
            *tail = m;
            tail = &m->next;
        }
    }
    void add_header(mbuf* copy, int type_2292, int type)
    {
        // The message is made from the copy's bytes, so the copy is freed here whether or not the
        // message could be allocated.
        add(copy->data, size_t(copy->len), type_2292, type);
        m_freem(copy);
    }
};

// A copy of the extension header at `offset`, or null (counted) when it is not whole.
mbuf* copy_header(mbuf* m, int offset, int protocol)
{
    mbuf* copy = ip6_pullexthdr(m, size_t(offset), protocol);
    if (!copy) {
        ip6_statinc(ip6_stat::too_short);
        return nullptr;
    }
    const auto* ext = copy->data_as<ip6_ext>();
    // AH counts its length in 4-byte units less two, the others in 8-byte units less one: a length
    // field of 1 means 12 bytes for AH and 16 otherwise.
    const int expected = protocol == IPPROTO_AH ? (ext->ip6e_len + 2) * 4 : (ext->ip6e_len + 1) * 8;
    if (copy->len != expected) {
        m_freem(copy);
        ip6_statinc(ip6_stat::too_short);
        return nullptr;
    }
    return copy;
}

} // namespace

void ip6_savecontrol(inpcb* inp, mbuf** mp, const ip6_hdr* header, mbuf* m)
{
    socket* so = inp->inp_socket;
    mp = sbsavetimestamp(so->options, mp);
    if (!mp)
        return;
    // A packet of another IP version gets no more than the timestamp.
    if ((reinterpret_cast<const uint8_t*>(header)[0] & IPV6_VERSION_MASK) != IPV6_VERSION)
        return;
    control_chain chain{mp, (inp->inp_flags & IN6P_RFC2292) != 0};
    const int flags = inp->inp_flags;

    if (flags & IN6P_PKTINFO) {
        in6_pktinfo info{};
        info.ipi6_addr = header->ip6_dst;
        // Programs see the address without its embedded zone; the interface index beside it tells
        // the link.
        in6_clearscope(info.ipi6_addr);
        info.ipi6_ifindex = m->pkthdr.rcvif;
        chain.add(&info, sizeof info, IPV6_2292PKTINFO, IPV6_PKTINFO);
    }
    if (flags & IN6P_HOPLIMIT) {
        const int hlim = header->ip6_hlim;
        chain.add(&hlim, sizeof hlim, IPV6_2292HOPLIMIT, IPV6_HOPLIMIT);
    }
    if (flags & IN6P_TCLASS) {
        // The class lies below the four version bits: a first word of 0x6b800000 shifts to 0x6b8
        // and masks to 0xb8.
        const int tclass = int(ntohl(header->ip6_flow) >> 20 & 0xff);
        chain.add(&tclass, sizeof tclass, IPV6_TCLASS, IPV6_TCLASS);
    }
    // Hop-by-hop options may only follow the IPv6 header directly, so its next-header field alone
    // decides.
    if (flags & IN6P_HOPOPTS && header->ip6_nxt == IPPROTO_HOPOPTS) {
        mbuf* copy = copy_header(m, sizeof(ip6_hdr), IPPROTO_HOPOPTS);
        if (!copy)
            return;
        chain.add_header(copy, IPV6_2292HOPOPTS, IPV6_HOPOPTS);
    }
    if (!(flags & (IN6P_DSTOPTS | IN6P_RTHDR)))
        return;
    int offset = sizeof(ip6_hdr);
    int nxt = header->ip6_nxt;
    while (nxt == IPPROTO_HOPOPTS || nxt == IPPROTO_ROUTING || nxt == IPPROTO_AH || nxt == IPPROTO_DSTOPTS) {
        mbuf* copy = copy_header(m, offset, nxt);
        if (!copy)
            return;
        const auto* ext = copy->data_as<ip6_ext>();
        // Next header and length are taken before the branches below, since each of them frees the
        // copy.
        const int next = ext->ip6e_nxt;
        offset += copy->len;
        if (nxt == IPPROTO_DSTOPTS && flags & IN6P_DSTOPTS)
            chain.add_header(copy, IPV6_2292DSTOPTS, IPV6_DSTOPTS);
        else if (nxt == IPPROTO_ROUTING && flags & IN6P_RTHDR)
            chain.add_header(copy, IPV6_2292RTHDR, IPV6_RTHDR);
        else
            m_freem(copy);
        // Any value outside the loop's four types ends the walk, a fragment or transport header
        // for instance.
        nxt = next;
    }
}

void ip6_notify_pmtu(inpcb* inp, const sockaddr_in6* destination, const uint32_t* mtu)
{
    if (!mtu)
        return;
    ip6_mtuinfo info{};
    info.ip6m_addr = *destination;
    // Moves the embedded zone of the local copy into its scope id; the caller's address stays as
    // it was.
    if (sa6_recoverscope(&info.ip6m_addr) != 0)
        return;
    info.ip6m_mtu = *mtu;
    mbuf* control = sbcreatecontrol(&info, sizeof info, IPV6_PATHMTU, IPPROTO_IPV6);
    if (!control)
        return;
    socket* so = inp->inp_socket;
    // Queues a record of address and control message without data. When the buffer refuses it, the
    // control message is still ours to free, and the overflow is reported in place of a wakeup.
    if (!sbappendaddr(&so->rcv, reinterpret_cast<const sockaddr*>(&info.ip6m_addr), nullptr, control)) {
        m_freem(control);
        soroverflow(so);
        return;
    }
    sorwakeup(so);
}
