// The encapsulation table and its dispatch. Address entries live in one hash map per outer family, keyed by
// both addresses and a sequence number; entries of one pair carry the dense numbers 0, 1, 2, ... in the order
// they came. Function entries are on one list, newest first.
#include "netinet/ip_encap.h"

#include <stdarg.h>

#include "abi/in.h"
#include "abi/in6.h"
#include "abi/ip.h"
#include "abi/ip6.h"
#include "arch/mips/curlwp.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/thmap.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/prc.h"
#include "netinet/ip_var.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/ip6_var.h"
#include "netinet6/raw_ip6.h"

// The function list, and what guards it and the maps.
static constinit struct {
    encap_entry* head = nullptr;
    pserialize* psz = nullptr;
    psref_class* elem_class = nullptr;
} encaptab;

// Index 0 for IPv4, 1 for IPv6.
static thmap* encap_map[2];

// The configuration lock.
static constinit struct {
    mutex lock{};
    condvar cv{};
    lwp* owner = nullptr;
} encap_whole;

static bool encap_initialized;

void encapinit()
{
    if (encap_initialized)
        return;
    encap_initialized = true;
    encaptab.psz = pserialize_create();
    encaptab.elem_class = psref_class_create("encapelem", IPL_SOFTNET);
    mutex_init(&encap_whole.lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&encap_whole.cv, "ip_encap cv");
    encap_whole.owner = nullptr;
}

void encap_init()
{
    static bool done;
    if (done)
        return;
    done = true;
    encap_map[0] = thmap_create(0, nullptr, THMAP_NOCOPY);
    encap_map[1] = thmap_create(0, nullptr, THMAP_NOCOPY);
}

static thmap* map_of(int af)
{
    switch (af) {
    case AF_INET:
        return encap_map[0];
    case AF_INET6:
        return encap_map[1];
    default:
        return nullptr;
    }
}

static encap_key key_of(const sockaddr* local, const sockaddr* remote)
{
    encap_key key = {};
    memcpy(key.local, local, min<size_t>(local->sa_len, ENCAP_KEY_ADDRESS));
    memcpy(key.remote, remote, min<size_t>(remote->sa_len, ENCAP_KEY_ADDRESS));
    return key;
}

static bool wants(const encap_entry* entry, int protocol)
{
    return entry->proto < 0 || entry->proto == protocol;
}

void encap_entry_release(encap_entry* entry, psref* ref)
{
    psref_release(ref, &entry->psref, encaptab.elem_class);
}

// The running best of a lookup: the entry and the caller's reference on it.
struct best_match {
    encap_entry* entry = nullptr;
    int priority = 0;
    psref* ref;

    // Takes the candidate when it is better; the candidate's own reference stays the caller's to release.
    void offer(encap_entry* candidate, int candidate_priority, const psref* candidate_ref)
    {
        if (candidate_priority <= 0 || candidate_priority <= priority)
            return;
        if (entry)
            encap_entry_release(entry, ref);
        psref_copy(ref, candidate_ref, encaptab.elem_class);
        entry = candidate;
        priority = candidate_priority;
    }
};

// Called inside a read section; leaves it around the match function, which is called with the entry
// pinned.
static int priority_of(encap_entry* entry, mbuf* m, int offset, int protocol, int& saved_ipl)
{
    if (entry->func == nullptr)
        return entry->src->sa_len + entry->dst->sa_len;
    pserialize_read_exit(saved_ipl);
    const int priority = entry->func(m, offset, protocol, entry->arg);
    saved_ipl = pserialize_read_enter();
    return priority;
}

static encap_entry* lookup(int af, mbuf* m, int offset, int protocol, const sockaddr* local,
                           const sockaddr* remote, psref* ref)
{
    best_match best{.ref = ref};
    encap_key key = key_of(local, remote);
    int saved_ipl = pserialize_read_enter();
    if (thmap* map = map_of(af)) {
        for (key.seq = 0;; key.seq++) {
            auto* entry = static_cast<encap_entry*>(thmap_get(map, &key, sizeof key));
            if (entry == nullptr)
                break;
            if (!wants(entry, protocol))
                continue;
            psref held;
            psref_acquire(&held, &entry->psref, encaptab.elem_class);
            const int priority = priority_of(entry, m, offset, protocol, saved_ipl);
            best.offer(entry, priority, &held);
            encap_entry_release(entry, &held);
        }
    }
    for (encap_entry* entry = encaptab.head; entry; entry = entry->next) {
        if (entry->af != af || !wants(entry, protocol))
            continue;
        psref held;
        psref_acquire(&held, &entry->psref, encaptab.elem_class);
        pserialize_read_exit(saved_ipl);
        const int priority = entry->func(m, offset, protocol, entry->arg);
        saved_ipl = pserialize_read_enter();
        best.offer(entry, priority, &held);
        encap_entry_release(entry, &held);
    }
    pserialize_read_exit(saved_ipl);
    return best.entry;
}

static sockaddr_in inet_address(in_addr address)
{
    return {.sin_len = sizeof(sockaddr_in),
            .sin_family = AF_INET,
            .sin_port = 0,
            .sin_addr = address,
            .sin_zero = {}};
}

static sockaddr_in6 inet6_address(const in6_addr& address)
{
    return {.sin6_len = sizeof(sockaddr_in6),
            .sin6_family = AF_INET6,
            .sin6_port = 0,
            .sin6_flowinfo = 0,
            .sin6_addr = address,
            .sin6_scope_id = 0};
}

void encap4_input(mbuf* m, ...)
{
    va_list args;
    va_start(args, m);
    const int offset = va_arg(args, int);
    const int protocol = va_arg(args, int);
    va_end(args);

    struct ip header;
    m_copydata(m, 0, sizeof header, &header);
    const sockaddr_in local = inet_address(header.ip_dst), remote = inet_address(header.ip_src);
    psref ref;
    encap_entry* entry = lookup(AF_INET, m, offset, protocol, reinterpret_cast<const sockaddr*>(&local),
                                reinterpret_cast<const sockaddr*>(&remote), &ref);
    if (entry == nullptr) {
        rip_input(m, offset, protocol);
        return;
    }
    if (entry->esw && entry->esw->input4)
        entry->esw->input4(m, offset, protocol, entry->arg);
    else
        m_freem(m);
    encap_entry_release(entry, &ref);
}

static encap_entry* lookup6(const ip6_hdr& header, mbuf* m, int offset, int protocol, int direction,
                            psref* ref)
{
    const bool inbound = direction == ENCAP_INBOUND;
    const sockaddr_in6 local = inet6_address(inbound ? header.ip6_dst : header.ip6_src);
    const sockaddr_in6 remote = inet6_address(inbound ? header.ip6_src : header.ip6_dst);
    return lookup(AF_INET6, m, offset, protocol, reinterpret_cast<const sockaddr*>(&local),
                  reinterpret_cast<const sockaddr*>(&remote), ref);
}

encap_entry* encap6_lookup(mbuf* m, int offset, int protocol, int direction, psref* ref)
{
    ip6_hdr header;
    m_copydata(m, 0, sizeof header, &header);
    return lookup6(header, m, offset, protocol, direction, ref);
}

int encap6_input(mbuf** mp, int* offset, int protocol)
{
    psref ref;
    encap_entry* entry = encap6_lookup(*mp, *offset, protocol, ENCAP_INBOUND, &ref);
    if (entry == nullptr)
        return rip6_input(mp, offset, protocol);
    int next = IPPROTO_DONE;
    if (entry->esw && entry->esw->input6) {
        next = entry->esw->input6(mp, offset, protocol, entry->arg);
    } else {
        m_freem(*mp);
        *mp = nullptr;
    }
    encap_entry_release(entry, &ref);
    return next;
}

void* encap6_ctlinput(int command, const sockaddr* sa, void* argument)
{
    if (sa->sa_family != AF_INET6 || sa->sa_len != sizeof(sockaddr_in6) || unsigned(command) >= PRC_NCMDS6)
        return nullptr;
    auto* parameter = static_cast<ip6ctlparam*>(argument);
    if (command == PRC_HOSTDEAD)
        parameter = nullptr;
    else if (command != PRC_MSGSIZE && inet6ctlerrmap[command] == 0)
        return nullptr;

    int protocol = -1;
    if (parameter) {
        protocol = parameter->ip6c_nxt;
        if (command == PRC_MSGSIZE && parameter->ip6c_ip6) {
            // The quoted packet is one we sent, so its source is the local end.
            ip6_hdr quoted;
            memcpy(&quoted, parameter->ip6c_ip6, sizeof quoted);
            psref ref;
            encap_entry* entry =
                lookup6(quoted, parameter->ip6c_m, parameter->ip6c_off, protocol, ENCAP_OUTBOUND, &ref);
            if (entry)
                encap_entry_release(entry, &ref);
            icmp6_mtudisc_update(parameter, entry != nullptr);
        }
    }

    int saved_ipl = pserialize_read_enter();
    for (encap_entry* entry = encaptab.head; entry; entry = entry->next) {
        if (entry->af != AF_INET6 || !wants(entry, protocol) || !entry->esw || !entry->esw->ctlinput6)
            continue;
        psref held;
        psref_acquire(&held, &entry->psref, encaptab.elem_class);
        pserialize_read_exit(saved_ipl);
        (void)entry->esw->ctlinput6(command, sa, parameter, entry->arg);
        saved_ipl = pserialize_read_enter();
        encap_entry_release(entry, &held);
    }
    pserialize_read_exit(saved_ipl);

    rip6_ctlinput(command, sa, argument);
    return nullptr;
}

static encap_entry* new_entry(int af, int proto, encap_match_fn func, const encapsw* esw, void* arg)
{
    auto* entry = kmem_new<encap_entry>();
    entry->af = af;
    entry->proto = proto;
    entry->func = func;
    entry->esw = esw;
    entry->arg = arg;
    psref_target_init(&entry->psref, encaptab.elem_class);
    return entry;
}

encap_entry* encap_attach_func(int af, int proto, encap_match_fn func, const encapsw* esw, void* arg)
{
    encap_entry* entry = new_entry(af, proto, func, esw, arg);
    spl_guard soft(IPL_SOFTNET);
    entry->next = encaptab.head;
    entry->prevp = &encaptab.head;
    if (entry->next)
        entry->next->prevp = &entry->next;
    membar_producer();
    encaptab.head = entry;
    return entry;
}

static void free_entry(encap_entry* entry)
{
    psref_target_destroy(&entry->psref, encaptab.elem_class);
    if (entry->addrpack)
        kmem_free(entry->addrpack, entry->addrpack[0]);
    kmem_delete(entry);
}

encap_entry* encap_attach_addr(int af, int proto, const sockaddr* src, const sockaddr* dst,
                               encap_match_fn func, const encapsw* esw, void* arg)
{
    thmap* map = map_of(af);
    if (map == nullptr || src->sa_len > ENCAP_KEY_ADDRESS || dst->sa_len > ENCAP_KEY_ADDRESS)
        return nullptr;
    encap_entry* entry = new_entry(af, proto, func, esw, arg);
    entry->flags = ENCAP_PF_ADDR;
    // The pack: its length, then the local and the remote address.
    const size_t length = 1 + src->sa_len + dst->sa_len;
    entry->addrpack = static_cast<uint8_t*>(kmem_zalloc(length, KM_SLEEP));
    entry->addrpack[0] = uint8_t(length);
    memcpy(entry->addrpack + 1, src, src->sa_len);
    memcpy(entry->addrpack + 1 + src->sa_len, dst, dst->sa_len);
    entry->src = reinterpret_cast<sockaddr*>(entry->addrpack + 1);
    entry->dst = reinterpret_cast<sockaddr*>(entry->addrpack + 1 + src->sa_len);
    entry->key = key_of(src, dst);

    spl_guard soft(IPL_SOFTNET);
    for (entry->key.seq = 0;; entry->key.seq++) {
        void* taken = thmap_put(map, &entry->key, sizeof entry->key, entry);
        if (taken == entry)
            return entry;
        if (taken == nullptr) {
            free_entry(entry);
            return nullptr;
        }
    }
}

static int detach_func(encap_entry* entry)
{
    {
        spl_guard soft(IPL_SOFTNET);
        encap_entry* found = encaptab.head;
        while (found && found != entry)
            found = found->next;
        if (found == nullptr || entry->prevp == nullptr)
            return ENOENT;
        if (entry->next)
            entry->next->prevp = entry->prevp;
        *entry->prevp = entry->next;
        entry->prevp = nullptr;
    }
    pserialize_perform(encaptab.psz);
    free_entry(entry);
    return 0;
}

static int detach_addr(encap_entry* entry)
{
    thmap* map = map_of(entry->af);
    if (map == nullptr)
        return EINVAL;
    void* garbage;
    {
        spl_guard soft(IPL_SOFTNET);
        if (thmap_del(map, &entry->key, sizeof entry->key) != entry)
            return ENOENT;
        // Close the gap: each later entry of the pair moves down by one.
        encap_key key = entry->key;
        for (key.seq++;; key.seq++) {
            auto* later = static_cast<encap_entry*>(thmap_del(map, &key, sizeof key));
            if (later == nullptr)
                break;
            later->key.seq--;
            (void)thmap_put(map, &later->key, sizeof later->key, later);
        }
        garbage = thmap_stage_gc(map);
    }
    pserialize_perform(encaptab.psz);
    thmap_gc(map, garbage);
    free_entry(entry);
    return 0;
}

int encap_detach(encap_entry* entry)
{
    return entry->flags & ENCAP_PF_ADDR ? detach_addr(entry) : detach_func(entry);
}

int encap_lock_enter()
{
    mutex_guard held(encap_whole.lock);
    while (encap_whole.owner != nullptr)
        TRY(cv_wait_sig(&encap_whole.cv, &encap_whole.lock));
    encap_whole.owner = curlwp;
    return 0;
}

void encap_lock_exit()
{
    mutex_guard held(encap_whole.lock);
    encap_whole.owner = nullptr;
    cv_broadcast(&encap_whole.cv);
}

bool encap_lock_held() { return encap_whole.owner == curlwp; }
