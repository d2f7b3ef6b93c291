// The filter engine's view of packets that are mbuf chains.
#include "kern/socket/mbuf.h"
#include "net/bpf_private.h"

// Copies a field that may straddle mbufs byte by byte, resuming the walk where the last byte was
// found; on failure, out may be partly written.
bool bpf_read_chain(const void* chain, uint32_t offset, unsigned size, uint8_t* out)
{
    const auto* m = static_cast<const mbuf*>(chain);
    uint32_t skipped = 0;
    for (unsigned i = 0; i < size; i++) {
        while (m && offset + i - skipped >= uint32_t(m->len)) {
            skipped += m->len;
            m = m->next;
        }
        if (m == nullptr)
            return false;
        out[i] = uint8_t(m->data[offset + i - skipped]);
    }
    return true;
}
