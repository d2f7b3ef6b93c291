// The supply of mbufs and clusters, packet headers and their tags.
#include "kern/socket/mbuf.h"

#include "arch/mips/cpu.h"
#include "arch/mips/pmap.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/percpu.h"
#include "kern/alloc/pool.h"
#include "kern/socket/domain.h"
#include "kern/socket/init.h"
#include "kern/sysctl/sysctl.h"
#include "lib/atomic.h"

// Hands out mbufs, clusters and tags, and takes them back once nobody uses them. An allocation
// sets up a plain mbuf first, then adds a packet header or external storage as asked. Storage is
// described in the mbuf that first had it, so freeing follows ext_ref, and the last holder gives
// back both. Counts by type are kept per processor and summed only when read. mbinit() must run
// before any allocation; the sysctl handler can later change the limits it set.
constexpr int MIN_CLUSTERS = 1024;
constexpr int WARNING_SECONDS = 60;

int max_linkhdr, max_protohdr, max_hdr, max_datalen;
pool_cache* mb_cache;

static pool_cache* mcl_cache;
static int nmbclusters, mblowat = 16, mcllowat = 8;
static struct mbstat statistics; // only the drain count; guarded by IPL_VM

// Each processor counts the mbufs of each type that it took, less those that it gave back; only the sum over
// all of them means anything.
struct mbuf_type_counts {
    // An mbuf taken on one processor and freed on another leaves +1 here and a wrapped -1 there;
    // unsigned arithmetic still makes the sum 0.
    uint32_t by_type[MBUF_TYPES];
};
static percpu* mbstat_percpu;

static int mb_ctor(void*, void* object, int)
{
    // The cache keeps free objects constructed, so this is worked out once per object; m_get()
    // leaves paddr alone, and nothing may overwrite it.
    static_cast<mbuf*>(object)->paddr = pmap_md_pool_vtophys(reinterpret_cast<vaddr_t>(object));
    return 0;
}

constinit mb_drain_fn* mb_drain_interfaces = nullptr;

static void mb_drain(void*, int)
{
    spl_guard blocked(IPL_VM);
    pfdrain();
    if (mb_drain_interfaces)
        mb_drain_interfaces();
    statistics.drains++;
}

static int clusters_in(unsigned pages) { return pages * (PAGE_SIZE / MCLBYTES); }
static int nmbclusters_limit() { return clusters_in(physmem / 4); }

static void apply_limits()
{
    pool_cache_sethardlimit(mcl_cache, nmbclusters,
                            "WARNING: mclpool limit reached; increase kern.mbuf.nmbclusters",
                            WARNING_SECONDS);
    pool_cache_setlowat(mb_cache, mblowat);
    pool_cache_setlowat(mcl_cache, mcllowat);
}

static int sysctl_kern_mbuf(const sysctl_request& rq)
{
    auto* setting = static_cast<int*>(rq.node->sysctl_data);
    int value = setting ? *setting : nmbclusters_limit();
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    // The cluster limit can only grow, up to a quarter of memory: at 4096, writing 2048 gives
    // EINVAL. The low-water marks only have to be non-negative.
    if (value < 0 || (setting == &nmbclusters && (value < nmbclusters || value > nmbclusters_limit())))
        return EINVAL;
    *setting = value;
    apply_limits();
    return 0;
}

static void add_counts(void* copy, void* image, cpu_info*)
{
    const auto* counts = static_cast<const mbuf_type_counts*>(copy);
    auto* sums = static_cast<struct mbstat*>(image);
    for (int type = 0; type < MBUF_TYPES; type++)
        sums->by_type[type] += counts->by_type[type]; // wraps in 16 bits, as the record has always done
}

static int sysctl_kern_mbuf_stats(const sysctl_request& rq)
{
    struct mbstat image = {};
    {
        spl_guard blocked(IPL_VM);
        image.drains = statistics.drains;
    }
    percpu_foreach(mbstat_percpu, add_counts, &image);
    return sysctl_exchange(rq, &image);
}

SYSCTL_SETUP(sysctl_kern_mbuf_setup)
{
    const auto dir =
        sysctl_dir(log, {CTL_KERN}).node("mbuf", "mbuf control variables", {.number = KERN_MBUF});
    const auto setting = [](int number) {
        return sysctl_options{number, SYSCTL_F_READWRITE, sysctl_kern_mbuf};
    };
    dir.constant("msize", "mbuf base size", MSIZE, {.number = MBUF_MSIZE});
    dir.constant("mclbytes", "mbuf cluster size", MCLBYTES, {.number = MBUF_MCLBYTES});
    dir.value("nmbclusters", "Limit on the number of mbuf clusters", &nmbclusters, setting(MBUF_NMBCLUSTERS));
    dir.value("mblowat", "mbuf low water mark", &mblowat, setting(MBUF_MBLOWAT));
    dir.value("mcllowat", "mbuf cluster low water mark", &mcllowat, setting(MBUF_MCLLOWAT));
    dir.computed<struct mbstat>("stats", "mbuf allocation statistics", sysctl_kern_mbuf_stats,
                                {.number = MBUF_STATS});
    dir.computed<int>("nmbclusters_limit", "Limit of nmbclusters", sysctl_kern_mbuf,
                      {.number = MBUF_NMBCLUSTERS_LIMIT});
}

void mbinit()
{
    mbstat_percpu = percpu_alloc(sizeof(mbuf_type_counts));
    mb_cache = pool_cache_init(MSIZE, 0, 0, 0, "mbpl", nullptr, IPL_VM, mb_ctor, nullptr, nullptr);
    mcl_cache =
        pool_cache_init(MCLBYTES, COHERENCY_UNIT, 0, 0, "mclpl", nullptr, IPL_VM, nullptr, nullptr, nullptr);
    pool_cache_set_drain_hook(mb_cache, mb_drain, nullptr);
    pool_cache_set_drain_hook(mcl_cache, mb_drain, nullptr);
    // The outer min wins on small machines. With 4096-byte pages, 32768 pages give 65536 / 16 =
    // 4096 clusters; 1024 pages give 128, raised to 1024, then cut to 512.
    nmbclusters = min(max(MIN_CLUSTERS, clusters_in(physmem) / 16), nmbclusters_limit());
    apply_limits();
}

void mbstat_type_add(int type, int difference)
{
    // Mbufs come and go up to IPL_VM, so an interrupt in the middle of the addition would lose an
    // update.
    spl_guard blocked(IPL_VM);
    percpu_ref<mbuf_type_counts> counts(mbstat_percpu);
    counts->by_type[type] += difference;
}

static int pool_flags(mbuf_wait how) { return how == MB_WAIT ? PR_WAITOK | PR_FAILATLIMIT : PR_NOWAIT; }

mbuf* m_get(mbuf_wait how, mbuf_type type)
{
    auto* m = pool_cache_get<mbuf>(mb_cache, pool_flags(how));
    if (m) {
        mbstat_type_add(type, +1);
        m->next = m->nextpkt = nullptr;
        m->data = m->area;
        m->owner = nullptr;
        m->len = 0;
        m->flags = 0;
        m->type = type;
    }
    return m;
}

mbuf* m_gethdr(mbuf_wait how, mbuf_type type)
{
    mbuf* m = m_get(how, type);
    if (m) {
        m->flags = MF_PKTHDR;
        m->pkthdr = {};
        m->data = m->packet_area;
    }
    return m;
}

void m_extadd(mbuf* m, void* buffer, size_t size, mbuf_free_fn free, void* arg, uint32_t flags)
{
    // From here on the room inside the mbuf is overwritten: own_ext shares a union with area and
    // packet_area, so the mbuf must hold no bytes yet.
    m->ext_ref = m;
    mbuf_storage& ext = m->own_ext;
    ext.refcnt = 1;
    ext.buf = m->data = static_cast<char*>(buffer);
    ext.size = size;
    ext.free = free;
    ext.arg = arg;
    m->flags = (m->flags & ~MF_EXT_FLAGS) | MF_EXT | flags;
}

bool m_clget(mbuf* m, mbuf_wait how)
{
    paddr_t pa;
    void* cluster = pool_cache_get_paddr(mcl_cache, pool_flags(how), &pa);
    if (cluster) {
        m_extadd(m, cluster, MCLBYTES, nullptr, nullptr, MF_EXT_CLUSTER | MF_EXT_RW);
        m->own_ext.paddr = pa;
    }
    return cluster != nullptr;
}

mbuf* m_getcl(mbuf_wait how, mbuf_type type, uint32_t flags)
{
    mbuf_chain m(flags & MF_PKTHDR ? m_gethdr(how, type) : m_get(how, type));
    return m && m_clget(m, how) ? m.release() : nullptr;
}

mbuf* m_get_sized(mbuf_wait how, mbuf_type type, int len)
{
    mbuf_chain m(m_get(how, type));
    if (!m)
        return nullptr;
    if (len > MLEN) {
        void* block = kern_malloc(len, how == MB_WAIT ? M_WAITOK : M_NOWAIT);
        if (!block)
            return nullptr;
        // With neither a free function nor MF_EXT_CLUSTER, m_ext_free() will use kern_free(). Up
        // to 224 bytes stay inside the mbuf instead.
        m_extadd(m, block, len, nullptr, nullptr, MF_EXT_RW);
    }
    m->len = len;
    return m.release();
}

static void recycle(mbuf* m)
{
    m->data = nullptr;
    pool_cache_put(mb_cache, m);
}

// Drops one reference. Say A got the cluster and B shares it, so refcnt is 2. Freeing A first only
// lowers it to 1, and A stays out of the pool because B's ext_ref points to it. Freeing B then
// recycles B and returns the cluster and A.
static void m_ext_free(mbuf* m)
{
    mbuf* keeper = m->ext_ref;
    if (m != keeper)
        recycle(m);

    mbuf_storage& ext = keeper->own_ext;
    // At 1 the caller is the only holder, and only a holder can share, so no atomic operation is
    // needed.
    if (ext.refcnt != 1 && atomic_dec_nv(&ext.refcnt) != 0)
        return;
    if (ext.free) {
        ext.free(keeper, ext.buf, ext.size, ext.arg);
        return;
    }
    if (keeper->flags & MF_EXT_CLUSTER)
        pool_cache_put_paddr(mcl_cache, ext.buf, ext.paddr);
    else
        kern_free(ext.buf);
    recycle(keeper);
}

mbuf* m_free(mbuf* m)
{
    if (m->type == MBT_FREE)
        panic("mbuf %p already freed", m);
    // Marked before anything is released, so the check above also catches a second free of a
    // keeper that waits for its sharers.
    mbstat_type_add(std::exchange(m->type, MBT_FREE), -1);
    if (m->flags & MF_PKTHDR)
        m_tag_delete_chain(m);

    mbuf* next = m->next;
    if (m->flags & MF_EXT)
        m_ext_free(m);
    else
        recycle(m);
    return next;
}

void m_freem(mbuf* m)
{
    while (m)
        m = m_free(m);
}

// Needs data at the start of the buffer, and len within its size. For 50 bytes in a plain mbuf,
// 224 - 50 = 174 is rounded down to 172, leaving 2 bytes unused behind.
void m_align(mbuf* m, int len) { m->data += rounddown2<int>(mbuf_bufsize(m) - len, sizeof(uint32_t)); }

static void assign_pkthdr(mbuf* to, const mbuf* from)
{
    to->pkthdr = from->pkthdr;
    // This replaces all flags, MF_EXT included, so `to` must get its storage afterwards. Until the
    // caller sorts it out, both mbufs point at the same tags.
    to->flags = from->flags & MF_COPYFLAGS;
    to->data = to->packet_area;
}

void m_move_pkthdr(mbuf* to, mbuf* from)
{
    assign_pkthdr(to, from);
    from->flags &= ~MF_PKTHDR;
}

bool m_copy_pkthdr(mbuf* to, const mbuf* from)
{
    assign_pkthdr(to, from);
    // Must come first: m_tag_copy_chain() begins by deleting the tags of `to`, which at this point
    // are still those of `from`.
    to->pkthdr.tags = nullptr;
    return m_tag_copy_chain(to, from);
}

void m_remove_pkthdr(mbuf* m)
{
    m_tag_delete_chain(m);
    m->flags &= ~MF_PKTHDR;
    m->pkthdr = {};
}

m_tag* m_tag_get(int type, int len, int malloc_flags)
{
    // The length is kept in 16 bits, so one over 65535 gives null, just as a lack of memory does.
    auto* tag = len < 0 || len > UINT16_MAX
                    ? nullptr
                    : static_cast<m_tag*>(kern_malloc(sizeof(m_tag) + len, malloc_flags));
    if (tag)
        *tag = {nullptr, uint16_t(type), uint16_t(len)};
    return tag;
}

m_tag* m_tag_copy(const m_tag* tag)
{
    m_tag* copy = m_tag_get(tag->type, tag->len, M_NOWAIT);
    if (copy)
        memcpy(copy + 1, tag + 1, tag->len);
    return copy;
}

void m_tag_free(m_tag* tag) { kern_free(tag); }
void m_tag_prepend(mbuf* m, m_tag* tag) { tag->next = std::exchange(m->pkthdr.tags, tag); }

void m_tag_unlink(mbuf* m, m_tag* tag)
{
    // Following the link spares a special case for the first tag. The tag must be on this mbuf, as
    // the walk has no other end.
    m_tag** link = &m->pkthdr.tags;
    while (*link != tag)
        link = &(*link)->next;
    *link = tag->next;
}

void m_tag_delete(mbuf* m, m_tag* tag)
{
    m_tag_unlink(m, tag);
    m_tag_free(tag);
}

void m_tag_delete_chain(mbuf* m)
{
    while (m_tag* tag = m->pkthdr.tags)
        m_tag_delete(m, tag);
}

m_tag* m_tag_find(const mbuf* m, int type)
{
    m_tag* tag = m->pkthdr.tags;
    while (tag && tag->type != type)
        tag = tag->next;
    return tag;
}

bool m_tag_copy_chain(mbuf* to, const mbuf* from)
{
    m_tag_delete_chain(to);
    m_tag** link = &to->pkthdr.tags;
    // Each copy has a null next, so the list is well formed at every step and can be deleted when
    // a later copy fails. The order is kept.
    for (const m_tag* tag = from->pkthdr.tags; tag; tag = tag->next, link = &(*link)->next) {
        if (!(*link = m_tag_copy(tag))) {
            m_tag_delete_chain(to);
            return false;
        }
    }
    return true;
}
