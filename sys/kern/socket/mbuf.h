// Mbufs: the buffers of sockets and networks. A packet is a chain of them, each holding its bytes in itself
// or in external storage, which copies share and which nobody may write while it is shared.
//
// A chain has one owner at a time, and nothing here locks. Allocating with MB_DONTWAIT and freeing work up to
// IPL_VM. Even MB_WAIT fails at the limit of clusters. Each operation says what becomes of the chain on
// failure.
#pragma once

#include "kern/log/printf.h"
#include "lib/base.h"

struct mbuf;
struct pool_cache;
struct vm_page;

inline constexpr int MSIZE = 256;
inline constexpr int MCLBYTES = 2048;                 // a cluster
inline constexpr int MLEN = 224;                      // room in an mbuf,
inline constexpr int MHLEN = 184;                     // and in one with a packet header
inline constexpr int MB_MINCLSIZE = MHLEN + MLEN + 1; // from here on a cluster beats a chain
inline constexpr int MCOPY_ALL = -1;

enum mbuf_wait { MB_WAIT, MB_DONTWAIT };
enum mbuf_type : int16_t {
    MBT_FREE,
    MBT_DATA,
    MBT_HEADER,
    MBT_SONAME,
    MBT_SOOPTS,
    MBT_FTABLE,
    MBT_CONTROL,
    MBT_OOBDATA
};

inline constexpr uint32_t MF_EXT = 0x1;
inline constexpr uint32_t MF_PKTHDR = 0x2;
inline constexpr uint32_t MF_EOR = 0x4;
inline constexpr uint32_t MF_PROTO1 = 0x8;
inline constexpr uint32_t MF_AUTHIPHDR = 0x10;
inline constexpr uint32_t MF_DECRYPTED = 0x20;
inline constexpr uint32_t MF_LOOP = 0x40;
inline constexpr uint32_t MF_BCAST = 0x100;
inline constexpr uint32_t MF_MCAST = 0x200;
inline constexpr uint32_t MF_CANFASTFWD = 0x400;
inline constexpr uint32_t MF_ANYCAST6 = 0x800;
inline constexpr uint32_t MF_LINK0 = 0x1000; // the first of eight for the link layer
inline constexpr uint32_t MF_LINK1 = 0x2000;
inline constexpr uint32_t MF_LINK2 = 0x4000;
inline constexpr uint32_t MF_VLANTAG = 0x100000;
inline constexpr uint32_t MF_EXT_CLUSTER = 0x1000000;
inline constexpr uint32_t MF_EXT_PAGES = 0x2000000; // pages on loan
inline constexpr uint32_t MF_EXT_ROMAP = 0x4000000;
inline constexpr uint32_t MF_EXT_RW = 0x8000000;

inline constexpr uint32_t MF_EXT_FLAGS = 0xff000000 | MF_EXT;

// Those that go with the packet header.
inline constexpr uint32_t MF_COPYFLAGS = MF_PKTHDR | MF_EOR | MF_AUTHIPHDR | MF_DECRYPTED | MF_LOOP |
                                         MF_BCAST | MF_MCAST | MF_CANFASTFWD | MF_ANYCAST6 | MF_LINK0 |
                                         MF_LINK1 | MF_LINK2 | MF_VLANTAG;
static_assert(MF_COPYFLAGS == 0x107f76);

// pkthdr::csum_flags
inline constexpr uint32_t CSUMF_TCPv4 = 0x1;
inline constexpr uint32_t CSUMF_UDPv4 = 0x2;
inline constexpr uint32_t CSUMF_TCP_UDP_BAD = 0x4;
inline constexpr uint32_t CSUMF_DATA = 0x8;
inline constexpr uint32_t CSUMF_TCPv6 = 0x10;
inline constexpr uint32_t CSUMF_UDPv6 = 0x20;
inline constexpr uint32_t CSUMF_IPv4 = 0x40;
inline constexpr uint32_t CSUMF_IPv4_BAD = 0x80;
inline constexpr uint32_t CSUMF_TSOv4 = 0x100;
inline constexpr uint32_t CSUMF_TSOv6 = 0x200;
inline constexpr uint32_t CSUMF_NO_PSEUDOHDR = 0x80000000;

// A note attached to a packet; its payload follows it.
struct m_tag {
    m_tag* next;
    uint16_t type, len;
};

struct pkthdr {
    uint32_t rcvif; // the index of the receiving interface
    m_tag* tags;
    int len; // of the whole chain
    uint32_t csum_flags, csum_data, segsz;
    uint16_t vlan_tag, protocol_flags;
    void* context; // these two are for whoever has the packet queued
    uint32_t age, reserved;
};
static_assert(sizeof(pkthdr) == MLEN - MHLEN);

// It takes over the mbuf as well, and in the end returns it to mb_cache.
using mbuf_free_fn = void (*)(mbuf* m, void* buffer, size_t size, void* arg);

// External storage is described in the first mbuf that had it, which stays allocated until the last lets go.
struct mbuf_storage {
    unsigned refcnt;
    char* buf;
    mbuf_free_fn free; // null for a cluster, or a block from kern_malloc()
    void* arg;
    size_t size;
    union {
        paddr_t paddr; // of a cluster
        vm_page* pages[40];
    };
};

struct mbuf {
    mbuf* next;    // of the packet
    mbuf* nextpkt; // in a queue
    char* data;
    void* owner; // unused
    int len;
    uint32_t flags;
    paddr_t paddr;
    mbuf_type type;
    union {
        char area[MLEN];
        struct {
            struct pkthdr pkthdr;
            union {
                char packet_area[MHLEN];
                struct {
                    mbuf* ext_ref; // has the description
                    mbuf_storage own_ext;
                };
            };
        };
    };

    mbuf_storage& ext() const { return ext_ref->own_ext; }

    template <typename T>
    T* data_as() const
    {
        return reinterpret_cast<T*>(data);
    }
};
static_assert(sizeof(mbuf) == MSIZE);

// Room for headers, as the domains and protocols have asked for it.
extern int max_linkhdr, max_protohdr, max_hdr, max_datalen;
extern pool_cache* mb_cache;
// When memory runs short, after the domains give back what they can: the network interfaces' queues, which
// the network core hooks in at start-up. Called at IPL_VM; may be null.
using mb_drain_fn = void();
extern mb_drain_fn* mb_drain_interfaces;

inline bool mbuf_is_readonly(const mbuf* m)
{
    return (m->flags & MF_EXT) &&
           ((m->flags & (MF_EXT_RW | MF_EXT_ROMAP)) != MF_EXT_RW || m->ext().refcnt > 1);
}

inline char* mbuf_bufaddr(mbuf* m)
{
    return m->flags & MF_EXT ? m->ext().buf : m->flags & MF_PKTHDR ? m->packet_area : m->area;
}
inline int mbuf_bufsize(const mbuf* m)
{
    return m->flags & MF_EXT ? m->ext().size : m->flags & MF_PKTHDR ? MHLEN : MLEN;
}
inline int mbuf_leadingspace(mbuf* m) { return mbuf_is_readonly(m) ? 0 : m->data - mbuf_bufaddr(m); }

inline int mbuf_trailingspace(mbuf* m)
{
    return mbuf_is_readonly(m) ? 0 : mbuf_bufaddr(m) + mbuf_bufsize(m) - (m->data + m->len);
}

// The bytes that the mbufs hold, whatever a packet header says.
inline int mbuf_bytes(const mbuf* m)
{
    int bytes = 0;
    for (; m; m = m->next)
        bytes += m->len;
    return bytes;
}

inline int mbuf_chain_length(const mbuf* m) { return m->flags & MF_PKTHDR ? m->pkthdr.len : mbuf_bytes(m); }

inline mbuf* m_last(mbuf* m)
{
    while (m->next)
        m = m->next;
    return m;
}

[[nodiscard]] mbuf* m_get(mbuf_wait how, mbuf_type type);
[[nodiscard]] mbuf* m_gethdr(mbuf_wait how, mbuf_type type);
[[nodiscard]] mbuf* m_getcl(mbuf_wait how, mbuf_type type, uint32_t flags);

// One mbuf of exactly `len` bytes, however many that is.
[[nodiscard]] mbuf* m_get_sized(mbuf_wait how, mbuf_type type, int len);

// These give an empty mbuf external storage. On failure it stays as it was.
bool m_clget(mbuf* m, mbuf_wait how);
void m_extadd(mbuf* m, void* buffer, size_t size, mbuf_free_fn free, void* arg, uint32_t flags);

mbuf* m_free(mbuf* m); // returns the next
void m_freem(mbuf* m); // the chain, but not the queue
void mbstat_type_add(int type, int difference);

// Places `len` bytes at the end of a fresh mbuf, aligned, so that headers can go in front.
void m_align(mbuf* m, int len);

// Owns a chain, or none.
class mbuf_chain : noncopyable {
public:
    explicit mbuf_chain(mbuf* adopted = nullptr) : head(adopted) {}
    ~mbuf_chain() { m_freem(head); }

    operator mbuf*() const { return head; }
    mbuf* operator->() const { return head; }
    mbuf** out() { return &head; }
    mbuf* release() { return std::exchange(head, nullptr); }

private:
    mbuf* head;
};

// `to` is fresh. Copying tells whether the tags could be copied too.
void m_move_pkthdr(mbuf* to, mbuf* from);
bool m_copy_pkthdr(mbuf* to, const mbuf* from);
void m_remove_pkthdr(mbuf* m);

[[nodiscard]] m_tag* m_tag_get(int type, int len, int malloc_flags);
[[nodiscard]] m_tag* m_tag_copy(const m_tag* tag);
void m_tag_free(m_tag* tag);
void m_tag_prepend(mbuf* m, m_tag* tag);
void m_tag_unlink(mbuf* m, m_tag* tag);
void m_tag_delete(mbuf* m, m_tag* tag);
void m_tag_delete_chain(mbuf* m);
m_tag* m_tag_find(const mbuf* m, int type);
bool m_tag_copy_chain(mbuf* to, const mbuf* from);

// Reading. The range must lie within the chain.
void m_copydata(const mbuf* m, int off, int len, void* to);
int m_apply(mbuf* m, int off, int len, int (*visit)(void* arg, void* bytes, unsigned count), void* arg);
mbuf* m_getptr(mbuf* m, int position, int* off);

// These leave the chain as it was when they fail. Only m_dup() and m_defrag() copy external storage.
[[nodiscard]] mbuf* m_copym(mbuf* m, int off, int len, mbuf_wait how);
[[nodiscard]] mbuf* m_dup(mbuf* m, int off, int len, mbuf_wait how);
[[nodiscard]] mbuf* m_copypacket(mbuf* m, mbuf_wait how);
[[nodiscard]] mbuf* m_split(mbuf* m, int len, mbuf_wait how); // returns the tail
[[nodiscard]] mbuf* m_defrag(mbuf* m, mbuf_wait how);

// These leave it valid. m_copyback() extends it as needed, and stops quietly when memory runs out.
[[nodiscard]] int m_makewritable(mbuf** m, int off, int len, mbuf_wait how);
[[nodiscard]] bool m_ensure_contig(mbuf** m, int len);
void m_copyback(mbuf* m, int off, int len, const void* from);

// These free it when they fail. All but m_pulldown() return its new head.
[[nodiscard]] mbuf* m_copyback_cow(mbuf* m, int off, int len, const void* from, mbuf_wait how);
[[nodiscard]] mbuf* m_pullup(mbuf* m, int len);
[[nodiscard]] mbuf* m_copyup(mbuf* m, int len, int room_in_front);
[[nodiscard]] mbuf* m_prepend(mbuf* m, int len, mbuf_wait how); // leaves the packet's length alone
[[nodiscard]] mbuf* mbuf_prepend_fast(mbuf* m, int len, mbuf_wait how);

// The mbuf in which the range is now contiguous, writable and aligned: at *offset, or without one at its
// start.
[[nodiscard]] mbuf* m_pulldown(mbuf* m, int off, int len, int* offset);

void m_adj(mbuf* m, int len); // trims the front, or with a negative length the back

// These leave the packet's length alone. The second never copies, and takes a null chain.
void m_cat(mbuf* m, mbuf* more);
mbuf* m_add(mbuf* m, mbuf* more);

// A packet from a driver's buffer. A non-zero `trailer` is the offset of a trailer that is to come first.
[[nodiscard]] mbuf* m_devget(const char* frame, int len, int trailer, unsigned interface_index);

// For the debugger. The modifiers: c the whole chain, d its bytes, v its packet, decoded.
void m_print(const mbuf* m, const char* modifiers, print_function print);
void m_examine(const mbuf* m, int family, const char* modifiers, print_function print);
