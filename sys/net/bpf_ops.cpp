// The capture operations that interfaces call: until the capture device hands over its own, a table that
// only remembers which interfaces attached, so that the device can attach them when it comes. The hand-over
// waits until no tap is running through the old table.
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/pserialize.h"
#include "lib/list.h"
#include "net/bpf.h"

namespace {
struct early_attachment {
    ifnet* ifp;
    unsigned dlt, hdrlen;
    void** attachment;
    list_link<early_attachment> link;
};
} // namespace

// Interfaces attach in thread context, one at a time, before the device is there.
static constinit list<early_attachment, &early_attachment::link> early;

static void stub_attach(ifnet* ifp, unsigned dlt, unsigned hdrlen, void** attachment)
{
    *attachment = nullptr;
    auto* record = kmem_new<early_attachment>();
    *record = {.ifp = ifp, .dlt = dlt, .hdrlen = hdrlen, .attachment = attachment};
    early.push_back(record);
}

static void stub_detach(ifnet* ifp)
{
    for (early_attachment* record : early.removable())
        if (record->ifp == ifp) {
            early.remove(record);
            kmem_delete(record);
        }
}
static void stub_change_type(ifnet*, unsigned, unsigned) {}
static void stub_mtap(void*, mbuf*, int) {}
static void stub_mtap2(void*, const void*, unsigned, mbuf*, int) {}
static void stub_mtap_sl_in(ifnet*, const uint8_t*, mbuf**) {}
static void stub_mtap_sl_out(ifnet*, const uint8_t*, mbuf* m) { m_freem(m); }

static constexpr struct bpf_ops stub_ops = {
    .bpf_attach = stub_attach,
    .bpf_detach = stub_detach,
    .bpf_change_type = stub_change_type,
    .bpf_mtap = stub_mtap,
    .bpf_mtap2 = stub_mtap2,
    .bpf_mtap_sl_in = stub_mtap_sl_in,
    .bpf_mtap_sl_out = stub_mtap_sl_out,
};

constinit const struct bpf_ops* bpf_ops = &stub_ops;

void bpf_setops() { bpf_ops = &stub_ops; }

void bpf_ops_handover(const struct bpf_ops* ops)
{
    {
        spl_guard quiet(IPL_HIGH);
        bpf_ops = ops;
    }
    pserialize_perform(nullptr);
    for (early_attachment* record : early.removable()) {
        early.remove(record);
        ops->bpf_attach(record->ifp, record->dlt, record->hdrlen, record->attachment);
        kmem_delete(record);
    }
}

// The loopback's link header is the packet's family, in this machine's order.
void bpf_mtap_af(ifnet* ifp, uint32_t family, mbuf* m, int direction)
{
    if (ifp->if_bpf)
        bpf_ops->bpf_mtap2(ifp->if_bpf, &family, sizeof family, m, direction);
}
