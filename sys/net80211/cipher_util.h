// What the cipher modules share: walking a range of a buffer chain, taking their header and trailer out of
// a frame, and freeing a key's context.
#pragma once

#include "kern/socket/mbuf.h"
#include "lib/heap.h"
#include "lib/string.h"
#include "net80211/wlan.h"

// Calls visit(bytes, count) for each piece of the range [off, off + len) of the chain; false when the chain
// holds fewer bytes.
template <typename Visit>
bool cipher_walk(mbuf* m, int off, int len, Visit visit)
{
    for (; m && off >= m->len; m = m->next)
        off -= m->len;
    while (len > 0) {
        if (m == nullptr)
            return false;
        const int n = min(m->len - off, len);
        visit(reinterpret_cast<uint8_t*>(m->data + off), size_t(n));
        len -= n;
        off = 0;
        m = m->next;
    }
    return true;
}

// The chain as the reader that the byte-level cipher routines take.
inline auto cipher_reader(mbuf* m)
{
    return [m](int off, int len, auto visit) { return cipher_walk(m, off, len, visit); };
}

// Removes `header` bytes that follow the 802.11 header and `trailer` bytes at the end.
inline void cipher_strip(mbuf* m, int hdrlen, int header, int trailer)
{
    memmove(m->data + header, m->data, size_t(hdrlen));
    m_adj(m, header);
    if (trailer)
        m_adj(m, -trailer);
}

inline const uint8_t* cipher_transmitter(const mbuf* m) { return m->data_as<ieee80211_frame>()->i_addr2; }

#define CIPHER_NOTE(ic, ...)                                                                                 \
    do {                                                                                                     \
        if (ieee80211_msg(ic, IEEE80211_MSG_CRYPTO))                                                         \
            ieee80211_note(ic, __VA_ARGS__);                                                                 \
    } while (0)

#define CIPHER_NOTE_MAC(ic, mac, ...)                                                                        \
    do {                                                                                                     \
        if (ieee80211_msg(ic, IEEE80211_MSG_CRYPTO))                                                         \
            ieee80211_note_mac(ic, mac, __VA_ARGS__);                                                        \
    } while (0)

// A key's context holds the key or state that gives it away: it is wiped before the memory goes back.
template <typename Context>
void cipher_context_free(ieee80211_key* k)
{
    explicit_memset(k->wk_private, 0, sizeof(Context));
    kmem_intr_free(k->wk_private, sizeof(Context));
}
