// The fake bus-DMA tag, the mbuf allocator and the network and 802.11 calls the DMA paths make.
#include "fake_stack.h"

#include <cstdlib>
#include <cstring>

#include "abi/errno.h"
#include "kern/alloc/kmem.h"
#include "kern/socket/mbuf.h"
#include "lib/heap.h"
#include "net/bpf.h"
#include "net80211/crypto.h"
#include "net80211/wlan.h"

namespace {

// The callbacks below ignore their tag and use this pointer, which the latest fake_dma constructor
// set. Only one fake may therefore be in use at a time.
fake_dma* dma;
fake_stack the_stack;
int mbufs_alive;

// The segment array lies directly behind the map in the same allocation, so one free releases
// both.
int map_create(bus_dma_tag_t, bus_size_t size, int nsegs, bus_size_t max_seg, bus_size_t, int,
               bus_dmamap** map)
{
    auto* m =
        static_cast<bus_dmamap*>(calloc(1, sizeof(bus_dmamap) + sizeof(bus_dma_segment) * unsigned(nsegs)));
    m->max_size = size;
    m->max_segments = nsegs;
    m->max_segment_size = max_seg;
    *map = m;
    dma->maps++;
    return 0;
}
void map_destroy(bus_dma_tag_t, bus_dmamap* map)
{
    free(map);
    dma->maps--;
}
// A buffer becomes one segment and is never split. The limits are checked before anything changes,
// so a refused buffer leaves the map as it was.
int add_segment(bus_dmamap* map, void* buf, uint32_t len)
{
    if (map->nsegs == map->max_segments || len > map->max_segment_size || map->size + len > map->max_size)
        return EFBIG;
    map->segs[map->nsegs++] = {dma->address_of(buf, len), len, vaddr_t(buf)};
    map->size += len;
    return 0;
}
int map_load(bus_dma_tag_t, bus_dmamap* map, void* buf, bus_size_t len, proc*, int)
{
    map->nsegs = 0;
    map->size = 0;
    return add_segment(map, buf, len);
}
int map_load_mbuf(bus_dma_tag_t, bus_dmamap* map, mbuf* chain, int)
{
    map->nsegs = 0;
    map->size = 0;
    for (mbuf* m = chain; m != nullptr; m = m->next) {
        // An empty mbuf would use up one of the map's segments for nothing.
        if (m->len == 0)
            continue;
        if (const int error = add_segment(map, m->data, uint32_t(m->len))) {
            // A chain that does not fit leaves an empty map, not one with its first pieces loaded.
            map->nsegs = 0;
            map->size = 0;
            return error;
        }
    }
    return 0;
}
void map_unload(bus_dma_tag_t, bus_dmamap* map)
{
    map->nsegs = 0;
    map->size = 0;
}
// The scripted chip and the driver look at the same host memory, so there is nothing to
// synchronize.
void map_sync(bus_dma_tag_t, bus_dmamap*, bus_addr_t, bus_size_t, int) {}
int mem_alloc(bus_dma_tag_t, bus_size_t size, bus_size_t, bus_size_t, bus_dma_segment* segs, int, int* used,
              int)
{
    // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become 112. The
    // memory is not zeroed.
    void* p = aligned_alloc(16, (size + 15) & ~15u);
    segs[0] = {dma->address_of(p, size), size, vaddr_t(p)};
    *used = 1;
    dma->memory++;
    return 0;
}
void mem_free(bus_dma_tag_t, bus_dma_segment* segs, int)
{
    free(reinterpret_cast<void*>(segs[0].va));
    dma->memory--;
}
int mem_map(bus_dma_tag_t, bus_dma_segment* segs, int, size_t, void** kva, int)
{
    *kva = reinterpret_cast<void*>(segs[0].va);
    return 0;
}
// Mapping only hands out the pointer from the allocation, so there is nothing to undo.
void mem_unmap(bus_dma_tag_t, void*, size_t) {}

void tap2(void*, const void*, unsigned, mbuf* m, int) { the_stack.tapped.push_back(bytes_of(m)); }
void tap(void*, mbuf* m, int) { the_stack.tapped.push_back(bytes_of(m)); }
constexpr struct bpf_ops fake_bpf = {nullptr, nullptr, nullptr, tap, tap2, nullptr, nullptr};

} // namespace

const struct bpf_ops* bpf_ops = &fake_bpf;

fake_dma::fake_dma()
{
    dma = this;
    tag.map_ops = {map_create, map_destroy, map_load, map_load_mbuf, nullptr, nullptr, map_unload, map_sync};
    tag.mem_ops = {mem_alloc, mem_free, mem_map, mem_unmap, nullptr};
}

bus_addr_t fake_dma::address_of(void* p, uint32_t size)
{
    // A buffer that is loaded again keeps its bus address, as long as the known region is large
    // enough for it.
    for (auto& [a, r] : regions)
        if (r.host == p && r.size >= size)
            return a;
    const bus_addr_t a = next;
    regions[a] = {static_cast<uint8_t*>(p), size};
    // Each region is rounded up to whole pages and followed by an unused one: 100 bytes advance
    // `next` by 0x2000. An address just past a buffer thus belongs to no region.
    next += (size + 0xfff) & ~0xfffu;
    next += 0x1000;
    return a;
}

uint8_t* fake_dma::host(bus_addr_t address)
{
    // upper_bound finds the first region that starts after the address, so only the one before it
    // can contain it. With regions at 0x10000 and 0x12000, address 0x10016 leads to the first, at
    // offset 0x16. An offset at or beyond the size gives null.
    auto it = regions.upper_bound(address);
    if (it == regions.begin())
        return nullptr;
    --it;
    if (address - it->first >= it->second.size)
        return nullptr;
    return it->second.host + (address - it->first);
}

fake_dma* current_dma() { return dma; }
fake_stack& stack() { return the_stack; }
int live_mbufs() { return mbufs_alive; }

// mbufs

mbuf* m_get(mbuf_wait, mbuf_type type)
{
    auto* m = static_cast<mbuf*>(calloc(1, sizeof(mbuf)));
    m->type = type;
    m->data = m->area;
    mbufs_alive++;
    return m;
}

mbuf* m_gethdr(mbuf_wait how, mbuf_type type)
{
    mbuf* m = m_get(how, type);
    m->flags = MF_PKTHDR;
    m->data = m->packet_area;
    return m;
}

// The mbuf holds the reference to its own external buffer. The free callback is ignored, and
// m_free() hands the buffer to kern_free(), so it has to come from kern_malloc().
void m_extadd(mbuf* m, void* buffer, size_t size, mbuf_free_fn, void*, uint32_t flags)
{
    m->ext_ref = m;
    m->own_ext.refcnt = 1;
    m->own_ext.buf = static_cast<char*>(buffer);
    m->own_ext.size = size;
    m->flags |= MF_EXT | flags;
    m->data = static_cast<char*>(buffer);
}

bool m_clget(mbuf* m, mbuf_wait)
{
    m_extadd(m, kern_malloc(MCLBYTES, M_NOWAIT), MCLBYTES, nullptr, nullptr, MF_EXT_CLUSTER | MF_EXT_RW);
    return true;
}

// The reference count is not consulted: the buffer goes with its mbuf. The successor is read
// before the free, so that m_freem() can walk the chain.
mbuf* m_free(mbuf* m)
{
    mbuf* next = m->next;
    if (m->flags & MF_EXT)
        kern_free(m->own_ext.buf);
    free(m);
    mbufs_alive--;
    return next;
}

void m_freem(mbuf* m)
{
    while (m != nullptr)
        m = m_free(m);
}

void m_move_pkthdr(mbuf* to, mbuf* from)
{
    to->pkthdr = from->pkthdr;
    // The external-storage flags describe the target's own buffer and must survive. The rest comes
    // from the source, which then stops being a packet header.
    to->flags = (to->flags & MF_EXT_FLAGS) | (from->flags & MF_COPYFLAGS);
    from->flags &= ~MF_PKTHDR;
}

// `pieces` must be at least 1. Only the head carries the total length.
mbuf* make_chain(const std::vector<uint8_t>& bytes, unsigned pieces)
{
    mbuf* head = m_gethdr(MB_DONTWAIT, MBT_DATA);
    head->pkthdr.len = int(bytes.size());
    mbuf* last = head;
    size_t at = 0;
    for (unsigned i = 0; i < pieces; i++) {
        mbuf* m = i == 0 ? head : m_get(MB_DONTWAIT, MBT_DATA);
        // The last piece takes the remainder: 100 bytes in three pieces are 33, 33 and 34.
        const size_t n = i == pieces - 1 ? bytes.size() - at : bytes.size() / pieces;
        if (n > size_t(MHLEN))
            (void)m_clget(m, MB_DONTWAIT);
        memcpy(m->data, bytes.data() + at, n);
        m->len = int(n);
        at += n;
        if (m != head) {
            last->next = m;
            last = m;
        }
    }
    return head;
}

std::vector<uint8_t> bytes_of(const mbuf* m)
{
    std::vector<uint8_t> b;
    for (; m != nullptr; m = m->next)
        b.insert(b.end(), m->data, m->data + m->len);
    return b;
}

// The network and 802.11 layers

void if_statinc(ifnet*, if_stat_t which) { the_stack.counters[which]++; }

mbuf* ifq_dequeue(if_send_queue* q)
{
    mbuf* m = q->ifq_head;
    if (m != nullptr) {
        q->ifq_head = m->nextpkt;
        // Taking the last packet must clear the tail as well, or it would still point at a packet
        // that has left the queue.
        if (q->ifq_head == nullptr)
            q->ifq_tail = nullptr;
        m->nextpkt = nullptr;
        q->ifq_len--;
    }
    return m;
}

// Success returns a shared static key and leaves the frame as it is. A test sets `encap_fails` to
// see the failure path.
ieee80211_key* ieee80211_crypto_encap(ieee80211com*, ieee80211_node*, mbuf*)
{
    static ieee80211_key key;
    if (the_stack.encap_fails) {
        the_stack.encap_failures++;
        return nullptr;
    }
    return &key;
}

ieee80211_node* ieee80211_find_rxnode(ieee80211com* ic, const void*)
{
    // Takes a reference that the caller gives back with ieee80211_free_node(), which only counts
    // down and never frees, since the node is part of the test's chip.
    return ieee80211_ref_node(ic->ic_bss);
}
void ieee80211_free_node(ieee80211_node* ni) { ni->ni_refcnt--; }

// Input takes over the chain: the bytes are copied for the test, then the mbufs are freed.
int ieee80211_input(ieee80211com*, mbuf* m, ieee80211_node*, int, uint32_t)
{
    the_stack.input.push_back(bytes_of(m));
    m_freem(m);
    return 0;
}

void ieee80211_notify_hw_michael_failure(ieee80211com*, const uint8_t*, size_t, unsigned)
{
    the_stack.michael++;
}

mbuf* ieee80211_beacon_alloc(ieee80211com*, ieee80211_node*, ieee80211_beacon_offsets*)
{
    std::vector<uint8_t> beacon(60, 0);
    beacon[0] = 0x80;
    return make_chain(beacon, 1);
}

void athn_radio_off(athn_softc*) { the_stack.radio_off++; }

// What the rest of the chain routines reach for.
int max_linkhdr = 16, max_protohdr = 40, max_hdr = 56, max_datalen = MHLEN - 56;

// Moves the data towards the end of the buffer, rounded down to four bytes: with 200 bytes of room
// and a length of 62, the offset is 136 and not 138.
void m_align(mbuf* m, int len) { m->data += (mbuf_bufsize(m) - len) & ~3; }

bool m_copy_pkthdr(mbuf* to, const mbuf* from)
{
    to->pkthdr = from->pkthdr;
    // The source keeps its tags. Sharing the list would leave two packets owning it.
    to->pkthdr.tags = nullptr;
    to->flags = (to->flags & MF_EXT_FLAGS) | (from->flags & MF_COPYFLAGS);
    return true;
}

mbuf* m_getcl(mbuf_wait how, mbuf_type type, uint32_t flags)
{
    mbuf* m = flags & MF_PKTHDR ? m_gethdr(how, type) : m_get(how, type);
    (void)m_clget(m, how);
    return m;
}

// The core's timers and the stack's calls that the glue reaches but these tests never run: reaching one
// ends the test.
int hz = 100;
int getticks() { return 0; }

namespace {
[[noreturn]] void not_here(const char* what)
{
    fprintf(stderr, "%s is not part of these tests\n", what);
    abort();
}
} // namespace

void callout_schedule(callout*, int) { not_here("callout_schedule"); }
void* device_private(device_t) { not_here("device_private"); }
void ar9271_pa_calib(athn_softc*) { not_here("ar9271_pa_calib"); }
void ar9285_pa_calib(athn_softc*) { not_here("ar9285_pa_calib"); }
void ieee80211_iterate_nodes(ieee80211_node_table*, void (*)(void*, ieee80211_node*), void*)
{
    not_here("ieee80211_iterate_nodes");
}
int ieee80211_media_change(ifnet*) { not_here("ieee80211_media_change"); }
int ieee80211_next_scan(ieee80211com*) { not_here("ieee80211_next_scan"); }
void ieee80211_node_free_sized(ieee80211_node*, size_t) { not_here("ieee80211_node_free_sized"); }
// Debug messages are dropped instead of ending the test.
void ieee80211_note(ieee80211com*, const char*, ...) {}
