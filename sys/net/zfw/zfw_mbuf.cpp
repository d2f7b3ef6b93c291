// The buffer cursor: reads and rewrites one packet through pointers that stay valid until the chain moves.
// When a request reallocates the chain under the cursor, the cursor follows and the data-reference-reset
// flag tells the packet cache that its own pointers are stale.
#include "kern/alloc/kmem.h"
#include "kern/socket/mbuf.h"
#include "lib/cstring.h"
#include "net/zfw/zfw_impl.h"
#include "netinet/ip_var.h"
#include "netinet6/ip6_var.h"

void nbuf_init(zfw_instance* zfw, nbuf* nb, mbuf* m, ifnet* ifp)
{
    nb->head = nb->current = m;
    nb->data = m ? m->data : nullptr;
    nb->ifp = ifp;
    nb->ifid = ifp ? zfw_ifmap_getid(zfw, ifp) : 0;
    nb->flags = 0;
}

void nbuf_reset(nbuf* nb)
{
    nb->current = nb->head;
    nb->data = nb->head ? nb->head->data : nullptr;
}

void* nbuf_dataptr(const nbuf* nb) { return nb->data; }

size_t nbuf_offset(const nbuf* nb)
{
    const mbuf* m = nb->current;
    return size_t(nb->data - m->data) + mbuf_chain_length(nb->head) - mbuf_chain_length(m);
}

mbuf* nbuf_head_mbuf(const nbuf* nb) { return nb->head; }
bool nbuf_flag_p(const nbuf* nb, uint32_t flag) { return nb->flags & flag; }
void nbuf_unset_flag(nbuf* nb, uint32_t flag) { nb->flags &= ~flag; }

void* nbuf_advance(nbuf* nb, size_t length, size_t ensure)
{
    mbuf* m = nb->current;
    size_t offset = size_t(nb->data - m->data);
    // Walk on while the remaining bytes lie beyond this buffer.
    size_t want = offset + length;
    while (want >= size_t(m->len)) {
        want -= m->len;
        m = m->next;
        if (!m)
            return nullptr;
    }
    nb->current = m;
    nb->data = m->data + want;
    return ensure ? nbuf_ensure_contig(nb, ensure) : nb->data;
}

void* nbuf_ensure_contig(nbuf* nb, size_t length)
{
    mbuf* m = nb->current;
    if (size_t(m->data + m->len - nb->data) >= length)
        return nb->data;

    const size_t offset = nbuf_offset(nb);
    const size_t packet_length = mbuf_chain_length(nb->head);
    const size_t target = (length + offset + 128) & ~size_t(127);
    const size_t request = packet_length < target ? length + offset : target;
    mbuf* const old_head = nb->head;
    const int old_length = old_head->len;
    // The widening only saves later pull-ups: where it asks more than the head buffer can take, the
    // bytes asked for are still made contiguous.
    const bool done = request <= packet_length &&
                      (m_ensure_contig(&nb->head, int(request)) ||
                       (request > length + offset && m_ensure_contig(&nb->head, int(length + offset))));
    if (nb->head == old_head && old_head->len == old_length)
        return done ? nb->data : nullptr;

    nb->current = nb->head;
    nb->data = nb->head->data + offset;
    nb->flags |= NBUF_DATAREF_RESET;
    return done ? nb->data : nullptr;
}

void* nbuf_ensure_writable(nbuf* nb, size_t length)
{
    mbuf* m = nb->current;
    const size_t offset = size_t(nb->data - m->data);
    if (size_t(m->len) >= offset + length && !mbuf_is_readonly(m))
        return nb->data;

    // Make the packet writable from its start to the end of the request, then find the cursor again.
    const size_t position = nbuf_offset(nb);
    if (m_makewritable(&nb->head, 0, int(position + length), MB_DONTWAIT)) {
        m_freem(nb->head); // the packet is lost to the filter
        *nb = {};
        return nullptr;
    }
    nbuf_reset(nb);
    nb->flags |= NBUF_DATAREF_RESET;
    return nbuf_advance(nb, position, length);
}

bool nbuf_cksum_barrier(nbuf* nb, int direction)
{
    if (direction != ZFW_DIR_OUT)
        return false;
    mbuf* m = nb->head;
    if (m->pkthdr.csum_flags & (CSUMF_TCPv4 | CSUMF_UDPv4)) {
        in_undefer_cksum_tcpudp(m);
        m->pkthdr.csum_flags &= ~(CSUMF_TCPv4 | CSUMF_UDPv4);
        return true;
    }
    if (m->pkthdr.csum_flags & (CSUMF_TCPv6 | CSUMF_UDPv6)) {
        in6_undefer_cksum_tcpudp(m);
        m->pkthdr.csum_flags &= ~(CSUMF_TCPv6 | CSUMF_UDPv6);
        return true;
    }
    return false;
}

int zfw_mbuf_add_tag(mbuf* m, uint32_t value)
{
    m_tag* tag = m_tag_get(PACKET_TAG_ZFW, sizeof value, M_NOWAIT);
    if (!tag)
        return ENOMEM;
    memcpy(tag + 1, &value, sizeof value);
    m_tag_prepend(m, tag);
    return 0;
}

int nbuf_add_tag(nbuf* nb, uint32_t value) { return zfw_mbuf_add_tag(nb->head, value); }

int nbuf_find_tag(const nbuf* nb, uint32_t* value)
{
    const m_tag* tag = m_tag_find(nb->head, PACKET_TAG_ZFW);
    if (!tag)
        return EINVAL;
    memcpy(value, tag + 1, sizeof *value);
    return 0;
}
