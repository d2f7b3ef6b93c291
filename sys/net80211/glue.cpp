// What the 802.11 stack asks of the rest of the kernel: printing, random bytes and buffer appends.
#include <stdarg.h>

#include "kern/entropy/cprng.h"
#include "kern/log/printf.h"
#include "lib/text_format.h"
#include "net80211/wlan.h"

void get_random_bytes(void* p, size_t n) { cprng_fast(p, n); }

void if_printf(ifnet* ifp, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    printf("%.*s: ", int(IFNAMSIZ), ifp->if_xname);
    vprintf(fmt, args);
    va_end(args);
}

void ieee80211_load_module(const char* name)
{
    printf("%s: load the %s module by hand for now.\n", __func__, name);
}

int m_append(mbuf* m0, int len, const void* data)
{
    const char* from = static_cast<const char*>(data);
    mbuf* m = m_last(m0);
    int remainder = len;
    int space = mbuf_trailingspace(m);
    if (space > 0) {
        const int n = min(space, remainder);
        memcpy(m->data + m->len, from, size_t(n));
        m->len += n;
        from += n;
        remainder -= n;
    }
    while (remainder > 0) {
        mbuf* n = m_get(MB_DONTWAIT, m->type);
        if (n == nullptr)
            break;
        n->len = min(MLEN, remainder);
        memcpy(n->data, from, size_t(n->len));
        from += n->len;
        remainder -= n->len;
        m->next = n;
        m = n;
    }
    if (m0->flags & MF_PKTHDR)
        m0->pkthdr.len += len - remainder;
    return remainder == 0;
}
