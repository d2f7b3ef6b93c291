// Operations on chains of mbufs.
#include "kern/socket/mbuf.h"

#include "lib/atomic.h"
#include "lib/string.h"

// Lets a fresh mbuf show `len` bytes of another, from `off` on, by sharing its storage or else by copying.
static void take_bytes(mbuf* to, const mbuf* from, int off, int len)
{
    if (from->flags & MF_EXT) {
        atomic_inc(&from->ext().refcnt);
        to->ext_ref = from->ext_ref;
        to->flags |= from->flags & MF_EXT_FLAGS;
        to->data = from->data + off;
    } else {
        memcpy(to->data, from->data + off, len);
    }
    to->len = len;
}

static void append_bytes(mbuf* m, const void* bytes, int len)
{
    memcpy(m->data + m->len, bytes, len);
    m->len += len;
}

static void consume(mbuf* m, int len)
{
    m->data += len;
    m->len -= len;
}

// A fresh mbuf with room for `len` bytes, up to a cluster's worth.
static mbuf* get_with_room(mbuf_wait how, mbuf_type type, int len)
{
    return len > MLEN ? m_getcl(how, type, 0) : m_get(how, type);
}

// A fresh mbuf linked in front of `m`, with its packet header if it has one.
static mbuf* new_front(mbuf* m, mbuf_wait how)
{
    mbuf* front = m_get(how, m->type);
    if (front) {
        if (m->flags & MF_PKTHDR)
            m_move_pkthdr(front, m);
        front->next = m;
    }
    return front;
}

static mbuf* fail(mbuf* chain)
{
    m_freem(chain);
    return nullptr;
}

// Skips the mbufs that lie wholly before *off. At the very end of the chain the result is null and *off is 0.
template <typename Mbuf>
static Mbuf* seek(Mbuf* m, int* off)
{
    for (; m && *off >= m->len; m = m->next)
        *off -= m->len;
    return m;
}

// Calls visit(bytes, count) for each piece of a range, as far as the chain goes; returns how many bytes are
// missing.
template <typename Mbuf, typename Visit>
static int for_each_piece(Mbuf* m, int off, int len, Visit visit)
{
    for (m = seek(m, &off); m && len > 0; m = m->next, off = 0) {
        const int count = min(m->len - off, len);
        visit(m->data + off, count);
        len -= count;
    }
    return len;
}

void m_copydata(const mbuf* m, int off, int len, void* to)
{
    if (off < 0 || len < 0)
        panic("m_copydata: off %d, len %d", off, len);
    int beyond = off;
    if (!seek(m, &beyond) && beyond > 0)
        panic("m_copydata(%p,%d,%d,%p): m=NULL, off=%d (%d)", m, len, off, to, beyond, off - beyond);

    auto* next = static_cast<char*>(to);
    const int missing = for_each_piece(m, off, len, [&](const char* bytes, int count) {
        memcpy(next, bytes, count);
        next += count;
    });
    if (missing != 0)
        panic("m_copydata(%p,%d,%d,%p): m=NULL, off=%d (%d), len=%d (%d)", m, len, off, to, 0, off, missing,
              len - missing);
}

int m_apply(mbuf* m, int off, int len, int (*visit)(void*, void*, unsigned), void* arg)
{
    int result = 0;
    for_each_piece(m, off, len,
                   [&](char* bytes, int count) { result = result ? result : visit(arg, bytes, count); });
    return result;
}

mbuf* m_getptr(mbuf* m, int position, int* off)
{
    if (position < 0)
        return nullptr;
    for (; position >= m->len && m->next; m = m->next)
        position -= m->len;
    *off = position;
    return position <= m->len ? m : nullptr;
}

static mbuf* m_copy_internal(mbuf* source, int off, int len, mbuf_wait how, bool deep)
{
    if (off < 0 || (len < 0 && len != MCOPY_ALL))
        panic("%s: off %d, len %d", __func__, off, len);
    bool wants_header = off == 0 && (source->flags & MF_PKTHDR);
    const mbuf* m = off == 0 ? source : seek(source, &off);
    if (!m && off > 0)
        panic("%s: m == NULL, off %d", __func__, off);
    if (len == MCOPY_ALL)
        len = mbuf_bytes(m) - off;
    else if (len == 0)
        return nullptr;

    mbuf_chain copy;
    for (mbuf** link = copy.out(); len > 0 || wants_header; link = &(*link)->next) {
        if (len > 0 && !(m = seek(m, &off)))
            panic("%s: m == NULL, len %d [!COPYALL]", __func__, len);
        mbuf* n = *link = m_get(how, m->type);
        if (!n)
            return nullptr;
        if (std::exchange(wants_header, false)) {
            m_copy_pkthdr(n, source);
            n->pkthdr.len = len;
        }

        const int count = min(len, m->len - off);
        if ((m->flags & MF_EXT) && !deep) {
            take_bytes(n, m, off, count);
        } else {
            if (count > mbuf_trailingspace(n) && (m->flags & MF_EXT))
                m_clget(n, how); // without one it just takes more mbufs
            append_bytes(n, m->data + off, min(count, mbuf_trailingspace(n)));
        }
        off += n->len;
        len -= n->len;
    }
    return copy.release();
}

mbuf* m_copym(mbuf* m, int off, int len, mbuf_wait how) { return m_copy_internal(m, off, len, how, false); }
mbuf* m_dup(mbuf* m, int off, int len, mbuf_wait how) { return m_copy_internal(m, off, len, how, true); }

mbuf* m_copypacket(mbuf* m, mbuf_wait how)
{
    if (!(m->flags & MF_PKTHDR))
        panic("%s: no header (m = %p)", __func__, m);
    return m_copym(m, 0, MCOPY_ALL, how);
}

// Moves what `m` holds beyond `len` into the fresh mbuf `rest`, and links that behind it.
static void cut_into(mbuf* m, int len, mbuf* rest)
{
    if (!(m->flags & MF_EXT))
        m_align(rest, m->len - len);
    take_bytes(rest, m, len, m->len - len);
    m->len = len;
    rest->next = std::exchange(m->next, rest);
}

// Makes an mbuf end after `len` bytes, without changing what the chain holds.
static bool cut(mbuf* m, int len, mbuf_wait how)
{
    if (len == m->len)
        return true;
    mbuf* rest = m_get(how, m->type);
    if (rest)
        cut_into(m, len, rest);
    return rest != nullptr;
}

mbuf* m_split(mbuf* head, int len, mbuf_wait how)
{
    mbuf* m = head;
    int keep = len;
    for (; m && keep > m->len; m = m->next)
        keep -= m->len;
    if (!m)
        return nullptr;
    if (!(head->flags & MF_PKTHDR))
        return cut(m, keep, how) ? std::exchange(m->next, nullptr) : nullptr;

    mbuf* tail = m_gethdr(how, head->type);
    if (!tail)
        return nullptr;
    if (keep < m->len && ((m->flags & MF_EXT) || m->len - keep <= MHLEN)) {
        cut_into(m, keep, tail);
    } else if (cut(m, keep, how)) {
        m_align(tail, 0);
        tail->next = m->next;
    } else {
        return fail(tail);
    }
    m->next = nullptr;
    tail->pkthdr.rcvif = head->pkthdr.rcvif;
    tail->pkthdr.len = std::exchange(head->pkthdr.len, len) - len;
    return tail;
}

void m_adj(mbuf* head, int len)
{
    const int total = mbuf_bytes(head);
    const int trimmed = len < 0 ? -max(len, -total) : min(len, total);
    if (head && (head->flags & MF_PKTHDR))
        head->pkthdr.len -= trimmed;

    int left = len < 0 ? total - trimmed : trimmed; // to keep, or to drop
    for (mbuf* m = head; m; m = m->next) {
        const int count = min(left, m->len);
        left -= count;
        if (len < 0)
            m->len = count;
        else
            consume(m, count);
    }
}

void m_cat(mbuf* m, mbuf* more)
{
    m = m_last(m);
    for (; more && !mbuf_is_readonly(m) && more->len <= mbuf_trailingspace(m); more = m_free(more))
        append_bytes(m, more->data, more->len);
    m->next = more;
}

mbuf* m_add(mbuf* m, mbuf* more)
{
    if (!m)
        return more;
    m_last(m)->next = more;
    return m;
}

mbuf* m_prepend(mbuf* m, int len, mbuf_wait how)
{
    if (len > MHLEN)
        panic("%s: len > MHLEN", __func__);
    mbuf* front = new_front(m, how);
    if (!front)
        return fail(m);
    m_align(front, len);
    front->len = len;
    return front;
}

mbuf* mbuf_prepend_fast(mbuf* m, int len, mbuf_wait how)
{
    if (mbuf_leadingspace(m) >= len)
        consume(m, -len);
    else if (!(m = m_prepend(m, len, how)))
        return nullptr;
    if (m->flags & MF_PKTHDR)
        m->pkthdr.len += len;
    return m;
}

// Moves bytes from the following mbufs to the end of this one until it has `len`, or as many as there are.
static void fill(mbuf* m, int len)
{
    while (m->next && m->len < len) {
        const int count = min(len - m->len, m->next->len);
        append_bytes(m, m->next->data, count);
        consume(m->next, count);
        if (m->next->len == 0)
            m->next = m_free(m->next);
    }
}

// Taking the headers of all layers at once saves later calls.
static bool fill_with_headers(mbuf* m, int len)
{
    fill(m, min(max(len, max_protohdr), m->len + mbuf_trailingspace(m)));
    return m->len >= len;
}

bool m_ensure_contig(mbuf** chain, int len)
{
    mbuf* m = *chain;
    if (!(m->flags & MF_EXT) && m->next && len < m->len + mbuf_trailingspace(m))
        return m->len >= len || fill_with_headers(m, len);
    if (len > MHLEN || !(m = new_front(m, MB_DONTWAIT)))
        return false;
    return fill_with_headers(*chain = m, len);
}

mbuf* m_pullup(mbuf* m, int len) { return m_ensure_contig(&m, len) ? m : fail(m); }

mbuf* m_copyup(mbuf* m, int len, int room_in_front)
{
    mbuf* front = len <= MHLEN - room_in_front ? new_front(m, MB_DONTWAIT) : nullptr;
    if (!front)
        return fail(m);
    front->data += room_in_front;
    return fill_with_headers(front, len) ? front : fail(front);
}

static bool is_aligned(const char* p) { return reinterpret_cast<uintptr_t>(p) % sizeof(uint32_t) == 0; }

// Where the range that starts at *off in `m` has been made contiguous; null if there was no memory.
static mbuf* gather(mbuf* m, int* off, int len, bool any_offset)
{
    const int here = m->len - *off;
    if ((*off == 0 || any_offset) && !mbuf_is_readonly(m) && is_aligned(m->data + *off) &&
        len <= here + mbuf_trailingspace(m)) {
        fill(m, *off + len);
        return m;
    }

    mbuf* target = m->next;
    if (len > here && mbuf_leadingspace(target) >= here && is_aligned(target->data - here) &&
        here + target->len >= len) {
        consume(target, -here);
        memcpy(target->data, m->data + *off, here);
        m->len = *off;
    } else {
        if (!cut(m, *off, MB_DONTWAIT) || !(target = get_with_room(MB_DONTWAIT, m->type, len)))
            return nullptr;
        target->next = std::exchange(m->next, target);
        fill(target, len);
    }
    *off = 0;
    return target;
}

mbuf* m_pulldown(mbuf* chain, int off, int len, int* offset)
{
    if (!chain)
        panic("%s: m == NULL", __func__);
    mbuf* m = seek(chain, &off);
    if (!m || len > MCLBYTES || mbuf_bytes(m) - off < len || !(m = gather(m, &off, len, offset != nullptr)))
        return fail(chain);
    if (offset)
        *offset = off;
    return m;
}

// Puts a private copy of as much of the front of a read-only mbuf as it can in front of that.
static mbuf* copy_front(mbuf* m, int len, mbuf_wait how)
{
    mbuf* front = new_front(m, how);
    if (front) {
        if (len >= MB_MINCLSIZE)
            m_clget(front, MB_DONTWAIT);
        fill(front, min(len, mbuf_trailingspace(front)));
    }
    return front;
}

// With `keep_head` the first mbuf stays first, if need be empty.
static int unshare(mbuf** link, int off, int len, mbuf_wait how, bool keep_head)
{
    for (; *link && len > 0; link = &(*link)->next, keep_head = false) {
        mbuf* m = *link;
        if (off < m->len && mbuf_is_readonly(m)) {
            if (off > 0 || keep_head) {
                if (!cut(m, off, how))
                    return ENOBUFS;
            } else if ((m = copy_front(m, min(len, m->len), how))) {
                *link = m;
            } else {
                return ENOBUFS;
            }
        }
        len -= max(m->len - off, 0);
        off = max(off - m->len, 0);
    }
    return 0;
}

int m_makewritable(mbuf** m, int off, int len, mbuf_wait how)
{
    return unshare(m, off, len == MCOPY_ALL ? mbuf_chain_length(*m) - off : len, how, false);
}

static void overwrite(mbuf* m, int off, int len, const void* from)
{
    auto* next = static_cast<const char*>(from);
    for_each_piece(m, off, len, [&](char* bytes, int count) {
        memcpy(bytes, next, count);
        next += count;
    });
}

mbuf* m_copyback_cow(mbuf* m, int off, int len, const void* from, mbuf_wait how)
{
    if (m_makewritable(&m, off, len, how) != 0)
        return fail(m);
    overwrite(m, off, len, from);
    return m;
}

// Adds zeros at the end, as many as memory allows, and returns how many.
static int extend(mbuf* m, int len)
{
    int added = 0;
    for (m = m_last(m); m; m = m->next) {
        const int count = min(len - added, mbuf_trailingspace(m));
        memset(m->data + m->len, 0, count);
        m->len += count;
        if ((added += count) < len)
            m->next =
                len - added >= MB_MINCLSIZE ? m_getcl(MB_DONTWAIT, m->type, 0) : m_get(MB_DONTWAIT, m->type);
    }
    return added;
}

void m_copyback(mbuf* m, int off, int len, const void* from)
{
    if (!m || unshare(&m, off, len, MB_DONTWAIT, true) != 0)
        return;
    int total = mbuf_bytes(m);
    if (off + len > total)
        total += extend(m, off + len - total);
    if (m->flags & MF_PKTHDR)
        m->pkthdr.len = max(m->pkthdr.len, total);
    overwrite(m, off, len, from);
}

// Gives a plain first mbuf room for the whole packet.
static bool make_room_for_packet(mbuf* m, mbuf_wait how)
{
    if (m->pkthdr.len <= MHLEN) {
        if (m->len + mbuf_trailingspace(m) < m->pkthdr.len)
            m->data = static_cast<char*>(memmove(m->packet_area, m->data, m->len));
        return true;
    }
    char saved[MHLEN]; // the cluster's description goes where the bytes are
    memcpy(saved, m->data, m->len);
    if (!m_clget(m, how))
        return false;
    memcpy(m->data, saved, m->len);
    return true;
}

mbuf* m_defrag(mbuf* m, mbuf_wait how)
{
    if (!m->next)
        return m;
    if (!(m->flags & MF_EXT) && m->pkthdr.len <= MCLBYTES) {
        if (!make_room_for_packet(m, how))
            return nullptr;
        fill(m, m->pkthdr.len);
        m_freem(std::exchange(m->next, nullptr));
        return m;
    }

    mbuf_chain rest;
    mbuf** link = rest.out();
    for (int off = m->len; off < m->pkthdr.len; link = &(*link)->next) {
        const int count = min(m->pkthdr.len - off, MCLBYTES);
        if (!(*link = get_with_room(how, MBT_DATA, count)))
            return nullptr;
        m_copydata(m, off, count, (*link)->data);
        off += (*link)->len = count;
    }
    m_freem(std::exchange(m->next, rest.release()));
    return m;
}

// Appends bytes behind *last, which moves along; the first mbuf of the packet is still empty.
static bool append_frame(mbuf** last, const char* bytes, int len)
{
    while (len > 0) {
        mbuf* m = *last;
        if (m->len != 0 && !(m = *last = m->next = m_get(MB_DONTWAIT, MBT_DATA)))
            return false;
        if (len >= MB_MINCLSIZE && !m_clget(m, MB_DONTWAIT))
            return false;
        if ((m->flags & MF_PKTHDR) && len + max_linkhdr <= MHLEN) // room for the link header of a reply
            m->data += max_linkhdr;
        append_bytes(m, bytes, min(len, mbuf_trailingspace(m)));
        bytes += m->len;
        len -= m->len;
    }
    return true;
}

mbuf* m_devget(const char* frame, int len, int trailer, unsigned interface_index)
{
    constexpr int TRAILER_HEAD = 2 * sizeof(uint16_t); // its type and length
    const int start = trailer ? trailer + TRAILER_HEAD : 0, total = len - start + trailer;
    mbuf_chain packet(total > 0 && start <= len ? m_gethdr(MB_DONTWAIT, MBT_DATA) : nullptr);
    mbuf* last = packet;
    if (!last || !append_frame(&last, frame + start, len - start) || !append_frame(&last, frame, trailer))
        return nullptr;
    packet->pkthdr.rcvif = interface_index;
    packet->pkthdr.len = total;
    return packet.release();
}
