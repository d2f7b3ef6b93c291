// NAT: policies carried by the NAT rules, and the entries that the first packet of a flow gets from them.
// An entry records the original and the translated address and port; it is attached to the flow's
// connection, whose backward key is rewritten so that replies find it. A static policy translates every
// matching packet by itself, with no connection and no entry.
//
// Translation reads only the entry, which never changes once attached but for its gateway, cleared under
// the policy's lock.
#include "abi/ip.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/log/printf.h"
#include "lib/atomic.h"
#include "lib/endian.h"
#include "lib/libnv/nv.h"
#include "lib/string.h"
#include "net/zfw/zfw_impl.h"

namespace {

constexpr unsigned PROTO_TCP = 6, PROTO_UDP = 17;
constexpr unsigned SIDE_SOURCE = 0, SIDE_DESTINATION = 1;
constexpr uint64_t ALL_IDS = ~uint64_t{0};
constexpr size_t L4_PORTS = 4;

// Holds the entries. zfw_nat_sysinit must have run before an entry is created or imported.
constinit pool_cache* nat_cache;

// Gives up one reference; the last one frees the policy. The release barrier makes this holder's
// writes visible before the count drops, and the acquire barrier lets the thread that frees see
// those of the others. Do not touch the policy after this call.
void policy_release(zfw_natpolicy* policy)
{
    membar_release();
    if (atomic_dec_uint_nv(&policy->refcnt) != 0)
        return;
    membar_acquire();
    mutex_destroy(&policy->lock);
    kmem_delete(policy);
}

// prevp holds the address of whichever pointer leads to the entry, the list head or a neighbour's
// `next`, so unlinking needs no search and no special case for the head. The caller holds the
// policy's lock unless nobody else can see the policy yet.
void entry_link(zfw_natpolicy* policy, zfw_nat* nat)
{
    nat->next = policy->entries;
    nat->prevp = &policy->entries;
    if (policy->entries)
        policy->entries->prevp = &nat->next;
    policy->entries = nat;
}

void entry_unlink(zfw_nat* nat)
{
    // A null prevp marks an entry that is not on a list, so unlinking it again does nothing.
    if (!nat->prevp)
        return;
    *nat->prevp = nat->next;
    if (nat->next)
        nat->next->prevp = nat->prevp;
    nat->next = nullptr;
    nat->prevp = nullptr;
}

bool has_ports(const zfw_cache* cache) { return cache->proto == PROTO_TCP || cache->proto == PROTO_UDP; }

// Makes the headers writable and finishes checksums the stack left pending; false when the packet is gone.
bool prepare(zfw_cache* cache, int di)
{
    nbuf* nb = cache->nb;
    if (!nbuf_head_mbuf(nb))
        return false;
    // The request counts from the packet's start, so the cursor is put there. It covers the IP
    // header with its options or extension headers and the fixed layer-4 header, which is where
    // address, port and checksum rewrites land.
    nbuf_reset(nb);
    const size_t l4 = cache->info & ZFW_CACHE_TCP ? 20 : cache->info & ZFW_CACHE_UDP ? 8 : 8;
    if (!nbuf_ensure_writable(nb, cache->hlen + l4))
        return false;
    bool changed = nbuf_flag_p(nb, NBUF_DATAREF_RESET);
    changed |= nbuf_cksum_barrier(nb, di);
    // Either step can leave the cache's pointers or flags out of date. Rewriting through them
    // without this could write into a buffer no longer in the packet.
    if (changed)
        zfw_recache(cache);
    return true;
}

// The side of a packet of `flow` that the entry rewrites, and what it writes there.
unsigned rewrite_of(const zfw_nat* nat, unsigned flow, const void** addr, uint16_t* port)
{
    // An outbound policy rewrites the source of forward packets to the translated address and, on
    // replies, the destination back to the original. An inbound policy does the reverse:
    // destination forward, source on replies. `addr` points into the entry, so it survives a
    // reparse of the packet.
    const bool outbound = nat->policy->type == ZFW_NATOUT;
    *addr = flow == ZFW_FLOW_FORW ? nat->taddr : nat->oaddr;
    *port = flow == ZFW_FLOW_FORW ? nat->tport : nat->oport;
    return (outbound == (flow == ZFW_FLOW_FORW)) ? SIDE_SOURCE : SIDE_DESTINATION;
}

int translate(zfw_cache* cache, zfw_nat* nat, unsigned flow)
{
    const void* addr;
    uint16_t port;
    const unsigned side = rewrite_of(nat, flow, &addr, &port);
    // The gateway runs before the rewrite and so sees untranslated headers. It may change the
    // packet, hence the reparse; as that clears info, the done bit can only be set after it.
    if (!(cache->info & ZFW_CACHE_ALG_DONE)) {
        zfw_alg_exec(cache, nat, flow);
        zfw_recache(cache);
        cache->info |= ZFW_CACHE_ALG_DONE;
    }
    if (!nbuf_head_mbuf(cache->nb) || !(cache->info & ZFW_CACHE_LAYER4))
        return ENOMEM; // a gateway lost the packet making it writable
    return zfw_napt_rwr(cache, side, addr, port);
}

int translate_static(zfw_cache* cache, zfw_natpolicy* policy)
{
    // Without a connection there is no reply direction: the policy's type alone picks the side.
    const unsigned side = policy->type == ZFW_NATOUT ? SIDE_SOURCE : SIDE_DESTINATION;
    switch (policy->algo) {
    case ZFW_ALGO_NETMAP: {
        uint8_t addr[16];
        // The prefix comes from the policy and the remaining bits from the packet's own address,
        // so hosts keep their number within the new network. With a mask of 24, the first three
        // bytes are replaced and the fourth is kept.
        zfw_addr_mask(policy->taddr, policy->mask, cache->alen, addr);
        const uint8_t* own = side == SIDE_SOURCE ? cache->src : cache->dst;
        uint8_t host[16];
        memcpy(host, own, cache->alen);
        zfw_addr_bitor(host, policy->mask, cache->alen, addr);
        return zfw_napt_rwr(cache, side, addr, policy->tport);
    }
    case ZFW_ALGO_NPT66:
        return zfw_npt66_rwr(cache, side, policy->taddr, policy->mask, policy->npt66_adj);
    default:
        return zfw_napt_rwr(cache, side, policy->taddr, policy->tport);
    }
}

} // namespace

void zfw_nat_sysinit()
{
    nat_cache =
        pool_cache_init(sizeof(zfw_nat), 0, 0, 0, "zfwnatpl", nullptr, IPL_NET, nullptr, nullptr, nullptr);
}

// Entries must all have been returned by now. The pointer is cleared along with the pool.
void zfw_nat_sysfini() { pool_cache_destroy(std::exchange(nat_cache, nullptr)); }

// May sleep. The count of 1 is the creator's reference, given up through zfw_natpolicy_destroy.
// Returns null for a description that is refused.
zfw_natpolicy* zfw_natpolicy_create(zfw_instance* zfw, const nvlist* description)
{
    zfw_natpolicy* policy = kmem_new<zfw_natpolicy>(KM_SLEEP);
    // Frees the policy without destroying its lock, which is right only because the lock is
    // initialised last. A new check must go before mutex_init.
    const auto refuse = [&]() {
        kmem_delete(policy);
        return nullptr;
    };
    policy->zfw = zfw;
    policy->refcnt = 1;
    policy->type = uint32_t(dnvlist_get_number(description, "type", 0));
    policy->flags = uint32_t(dnvlist_get_number(description, "flags", 0)) & ZFW_NAT_CONFIG_MASK;
    policy->id = dnvlist_get_number(description, "nat-policy", 0);
    if (policy->type != ZFW_NATIN && policy->type != ZFW_NATOUT)
        return refuse();
    if (nvlist_exists_number(description, "nat-table-id")) {
        // A static policy reads its address straight from the policy and never looks in a table.
        if (policy->flags & ZFW_NAT_STATIC)
            return refuse();
        policy->table_id = uint32_t(nvlist_get_number(description, "nat-table-id"));
        policy->mask = ZFW_NO_NETMASK;
        policy->flags |= ZFW_NAT_FROM_TABLE;
    } else {
        size_t alen = 0;
        const void* addr = dnvlist_get_binary(description, "nat-addr", &alen, nullptr, 0);
        if (!addr || alen == 0 || alen > sizeof policy->taddr)
            return refuse();
        memcpy(policy->taddr, addr, alen);
        policy->alen = uint32_t(alen);
        const uint64_t mask = dnvlist_get_number(description, "nat-mask", ZFW_NO_NETMASK);
        // The 64-bit value is bounded before it is narrowed, so a huge number cannot turn into a
        // valid mask. zfw_netmask_check also limits the address to the IPv4 and IPv6 lengths.
        if (mask > ZFW_NO_NETMASK || zfw_netmask_check(unsigned(alen), unsigned(mask)))
            return refuse();
        policy->mask = uint8_t(mask);
    }
    // Stored as given and later written into headers unchanged, so the number is expected in
    // network order.
    policy->tport = uint16_t(dnvlist_get_number(description, "nat-port", 0));
    policy->algo = uint32_t(dnvlist_get_number(description, "nat-algo", ZFW_ALGO_NONE));
    switch (policy->algo) {
    case ZFW_ALGO_NETMAP:
        break;
    case ZFW_ALGO_NPT66:
        // Prefix translation is stateless: without the static flag it would hand out the bare prefix.
        if (!(policy->flags & ZFW_NAT_STATIC) || policy->alen != ZFW_IP6_ALEN)
            return refuse();
        policy->npt66_adj = uint16_t(dnvlist_get_number(description, "npt66-adj", 0));
        break;
    default:
        // The remaining algorithms use the address whole, so a prefix would have no effect and is
        // refused.
        if (policy->mask != ZFW_NO_NETMASK)
            return refuse();
    }
    mutex_init(&policy->lock, MUTEX_SPIN, IPL_VM);
    return policy;
}

// Uses the keys that zfw_natpolicy_create reads, so the output can serve as a description. Errors
// while adding are collected in the list and reported once at the end.
int zfw_natpolicy_export(const zfw_natpolicy* policy, nvlist* out)
{
    nvlist_add_number(out, "nat-policy", policy->id);
    nvlist_add_number(out, "type", policy->type);
    nvlist_add_number(out, "flags", policy->flags);
    if (policy->flags & ZFW_NAT_FROM_TABLE) {
        nvlist_add_number(out, "nat-table-id", policy->table_id);
    } else {
        nvlist_add_binary(out, "nat-addr", policy->taddr, policy->alen);
        nvlist_add_number(out, "nat-mask", policy->mask);
    }
    nvlist_add_number(out, "nat-port", policy->tport);
    nvlist_add_number(out, "nat-algo", policy->algo);
    if (policy->algo == ZFW_ALGO_NPT66)
        nvlist_add_number(out, "npt66-adj", policy->npt66_adj);
    return nvlist_error(out);
}

void zfw_natpolicy_destroy(zfw_natpolicy* policy)
{
    // More than one reference means that entries or packets in progress still use the policy. Its
    // connections are only marked expired here; the worker is woken to deal with them, and the
    // policy lives on until the last zfw_nat_destroy or other holder releases it.
    if (atomic_load_acquire(&policy->refcnt) > 1) {
        {
            mutex_guard held(policy->lock);
            for (zfw_nat* nat = policy->entries; nat; nat = nat->next)
                zfw_conn_expire(nat->conn);
        }
        zfw_worker_signal(policy->zfw);
    }
    policy_release(policy);
}

bool zfw_natpolicy_cmp(const zfw_natpolicy* a, const zfw_natpolicy* b)
{
    // The round-robin position moves with every entry; only prefix translation stores a constant there.
    const size_t fixed = offsetof(zfw_natpolicy, npt66_adj) - offsetof(zfw_natpolicy, type);
    // Compares as raw bytes whatever the struct places from `type` up to npt66_adj. Moving a field
    // into or out of that range changes what counts as the same policy.
    if (memcmp(&a->type, &b->type, fixed) != 0)
        return false;
    return a->algo != ZFW_ALGO_NPT66 || a->npt66_adj == b->npt66_adj;
}

void zfw_nat_setid(zfw_natpolicy* policy, uint64_t id) { policy->id = id; }
uint64_t zfw_nat_getid(const zfw_natpolicy* policy) { return policy->id; }

void zfw_nat_freealg(zfw_natpolicy* policy, zfw_alg* alg)
{
    mutex_guard held(policy->lock);
    for (zfw_nat* nat = policy->entries; nat; nat = nat->next)
        if (nat->alg == alg) {
            zfw_alg_destroy(policy->zfw, alg, nat, nat->conn);
            // Cleared so that zfw_nat_destroy does not destroy the same gateway state a second
            // time.
            nat->alg = nullptr;
        }
}

// The address points into the entry and is good only as long as the entry is; the port is in
// network order. The same holds for zfw_nat_getorig.
void zfw_nat_gettrans(const zfw_nat* nat, const void** addr, uint16_t* port)
{
    *addr = nat->taddr;
    *port = nat->tport;
}

void zfw_nat_getorig(const zfw_nat* nat, const void** addr, uint16_t* port)
{
    *addr = nat->oaddr;
    *port = nat->oport;
}

unsigned zfw_nat_quoted(const zfw_nat* nat, unsigned flow, const void** addr, uint16_t* port)
{
    // A packet quoted in an ICMP error travelled the opposite way to the error itself. The address
    // that is the source in the outer packet is the destination in the quote, so the side is
    // swapped while address and port stay the same.
    return rewrite_of(nat, flow, addr, port) == SIDE_SOURCE ? SIDE_DESTINATION : SIDE_SOURCE;
}

void zfw_nat_setalg(zfw_nat* nat, zfw_alg* alg, uintptr_t arg)
{
    nat->alg = alg;
    nat->alg_arg = arg;
}

const zfw_alg* zfw_nat_getalg(const zfw_nat* nat) { return nat->alg; }
uintptr_t zfw_nat_getalgarg(const zfw_nat* nat) { return nat->alg_arg; }
unsigned zfw_nat_alen(const zfw_nat* nat) { return nat->alen; }

// Takes over the caller's reference to the policy on success, to be dropped by zfw_nat_destroy. On
// a null return the reference is still the caller's to release. It does not sleep.
zfw_nat* zfw_nat_create(zfw_cache* cache, zfw_natpolicy* policy, zfw_conn* conn)
{
    zfw_instance* zfw = cache->zfw;
    zfw_nat* nat = pool_cache_get<zfw_nat>(nat_cache, PR_NOWAIT);
    if (!nat)
        return nullptr;
    // Pooled memory may hold an earlier entry. Zeroed fields matter: a port of 0 means "do not
    // rewrite", and a null prevp means "not linked".
    memset(nat, 0, sizeof *nat);
    zfw_stats_inc(zfw, ZFW_STAT_NAT_CREATE);
    nat->policy = policy;
    nat->conn = conn;
    nat->ifid = cache->nb ? cache->nb->ifid : 0;
    const bool outbound = policy->type == ZFW_NATOUT;

    if (policy->flags & ZFW_NAT_FROM_TABLE) {
        // The table's address is copied before the read section ends: a replace may free it then.
        bool found = false;
        const int cookie = zfw_config_read_enter(zfw);
        zfw_table* table = zfw_tableset_getbyid(zfw_config_tableset(zfw), policy->table_id);
        if (table) {
            // Round robin moves on with each new entry. Otherwise the index depends on the two
            // addresses alone, so the same pair gives the same index each time.
            const unsigned index = policy->algo == ZFW_ALGO_RR
                                       ? atomic_inc_uint_nv(&policy->rr_position)
                                       : zfw_addr_mix(cache->alen, cache->src, cache->dst);
            if (const void* addr = zfw_table_getsome(table, cache->alen, index)) {
                memcpy(nat->taddr, addr, cache->alen);
                found = true;
            }
        }
        zfw_config_read_exit(zfw, cookie);
        // No table, or no address for this family. The entry goes back and the destroy count is
        // raised to balance the create count above.
        if (!found) {
            pool_cache_put(nat_cache, nat);
            zfw_stats_inc(zfw, ZFW_STAT_NAT_DESTROY);
            return nullptr;
        }
    } else if (policy->algo == ZFW_ALGO_NETMAP) {
        uint8_t host[16];
        memcpy(host, outbound ? cache->src : cache->dst, cache->alen);
        zfw_addr_mask(policy->taddr, policy->mask, cache->alen, nat->taddr);
        zfw_addr_bitor(host, policy->mask, cache->alen, nat->taddr);
    } else {
        memcpy(nat->taddr, policy->taddr, sizeof nat->taddr);
    }
    nat->alen = cache->alen;
    memcpy(nat->oaddr, outbound ? cache->src : cache->dst, cache->alen);

    // Without the flag, or for ICMP, both ports stay 0 and only addresses are translated.
    if ((policy->flags & ZFW_NAT_PORTS) && has_ports(cache)) {
        uint8_t ports[L4_PORTS];
        memcpy(ports, cache->l4, sizeof ports);
        // The first four bytes of a TCP or UDP header are the source and destination ports; the
        // original is the one on the side being translated.
        memcpy(&nat->oport, ports + (outbound ? 0 : 2), 2);
        nat->tport = policy->flags & ZFW_NAT_PORTMAP ? zfw_portmap_get(zfw->portmap, nat->alen, nat->taddr)
                                                     : policy->tport;
    }
    // Linked last, when the entry is complete: from here zfw_natpolicy_destroy can reach it and
    // expire its connection.
    mutex_guard held(policy->lock);
    entry_link(policy, nat);
    return nat;
}

void zfw_nat_destroy(zfw_conn* conn, zfw_nat* nat)
{
    zfw_natpolicy* policy = nat->policy;
    zfw_instance* zfw = policy->zfw;
    if (nat->alg) {
        zfw_alg_destroy(zfw, nat->alg, nat, conn);
        nat->alg = nullptr;
    }
    // A zero port was never taken from the map, as with ICMP, so there is nothing to give back.
    if ((policy->flags & ZFW_NAT_PORTMAP) && nat->tport)
        zfw_portmap_put(zfw->portmap, nat->alen, nat->taddr, nat->tport);
    zfw_stats_inc(zfw, ZFW_STAT_NAT_DESTROY);
    {
        mutex_guard held(policy->lock);
        entry_unlink(nat);
    }
    // Comes after the unlink, which needs the policy's lock, because this may free the policy.
    // `zfw` was read from it earlier.
    policy_release(policy);
    pool_cache_put(nat_cache, nat);
}

zfw_nat* zfw_nat_share_policy(zfw_cache* cache, zfw_conn* conn, zfw_nat* src)
{
    zfw_natpolicy* policy = src->policy;
    // The new entry needs a reference of its own. If creation fails it is released directly; once
    // the entry exists, zfw_nat_destroy is what drops it.
    atomic_inc_uint(&policy->refcnt);
    zfw_nat* nat = zfw_nat_create(cache, policy, conn);
    if (!nat) {
        policy_release(policy);
        return nullptr;
    }
    if (zfw_conn_setnat(cache, conn, nat, int(policy->type)) != 0) {
        zfw_nat_destroy(conn, nat);
        return nullptr;
    }
    return nat;
}

int zfw_do_nat(zfw_cache* cache, zfw_conn* conn, int di)
{
    zfw_instance* zfw = cache->zfw;
    // Fragments end here too, since parse() gives them no layer 4. Zero means "carry on": the
    // packet passes untranslated.
    if (!(cache->info & (ZFW_CACHE_IP4 | ZFW_CACHE_IP6)) || !(cache->info & ZFW_CACHE_LAYER4))
        return 0;
    const uint32_t ifid = cache->nb ? cache->nb->ifid : 0;

    if (conn) {
        if (zfw_nat* nat = zfw_conn_getnat(conn)) {
            if (nat->ifid != ifid)
                return 0; // the same flow seen on another interface stays as it is
            // A packet going the way the policy translates is on the forward flow; one going the
            // other way is a reply and gets the original address back.
            const unsigned flow = uint32_t(di) != nat->policy->type ? ZFW_FLOW_BACK : ZFW_FLOW_FORW;
            if (!prepare(cache, di))
                return ENOMEM;
            return translate(cache, nat, flow);
        }
    }

    zfw_natpolicy* policy = nullptr;
    {
        // The reference is taken inside the read section. After it ends, a configuration change
        // could free the rule and its policy.
        const int cookie = zfw_config_read_enter(zfw);
        const zfw_rule* rule = zfw_ruleset_inspect(cache, zfw_config_natset(zfw), di, 0);
        if (rule && (policy = zfw_rule_getnat(rule)) != nullptr) {
            // A policy for the other family never applies.
            if (!(policy->flags & ZFW_NAT_FROM_TABLE) && policy->alen != cache->alen)
                policy = nullptr;
            else
                atomic_inc_uint(&policy->refcnt);
        }
        zfw_config_read_exit(zfw, cookie);
    }
    if (!policy)
        return 0;

    // Handled before a connection is looked at or made. The reference was needed only for this one
    // packet.
    if (policy->flags & ZFW_NAT_STATIC) {
        int error = prepare(cache, di) ? translate_static(cache, policy) : ENOMEM;
        policy_release(policy);
        return error;
    }

    // An entry is made for a connection's forward way only. A reply on a connection that began the other
    // way (an outbound answer to an inbound connection made without translation) keeps the addresses its
    // peer knows: an entry would rewrite the key that finds the connection's replies.
    if (conn && (atomic_load_acquire(&conn->flags) & ZFW_CONN_DIMASK) != (uint32_t(di) & ZFW_CONN_DIMASK)) {
        policy_release(policy);
        return 0;
    }

    zfw_conn* made = nullptr;
    if (!conn) {
        // The new connection comes with a reference that must be released on each path below.
        // `made` tells it apart from a connection the caller passed in, which is never expired or
        // released here.
        conn = made = zfw_conn_establish(cache, di, true);
        if (!conn) {
            policy_release(policy);
            return ENOMEM;
        }
    }
    const auto give_up = [&](int error) {
        if (made) {
            zfw_conn_expire(made);
            zfw_conn_release(made);
        }
        return error;
    };
    // Until this succeeds the policy's reference is held here, so failure releases it directly.
    // The gateway is then matched before zfw_conn_setnat, while the entry is not yet attached and
    // may still change.
    zfw_nat* nat = zfw_nat_create(cache, policy, conn);
    if (!nat) {
        policy_release(policy);
        return give_up(ENOMEM);
    }
    (void)zfw_alg_match(cache, nat, di);
    if (const int error = zfw_conn_setnat(cache, conn, nat, int(policy->type))) {
        zfw_nat_destroy(conn, nat); // drops the policy's reference
        return give_up(error);
    }
    // If this fails, the entry is not destroyed here, as it now belongs to the connection. A
    // connection made for this packet is expired; an existing one keeps its entry.
    const int error = prepare(cache, di) ? translate(cache, nat, ZFW_FLOW_FORW) : ENOMEM;
    if (made) {
        if (error)
            zfw_conn_expire(made);
        zfw_conn_release(made);
    }
    return error;
}

void zfw_nat_export(zfw_instance* zfw, const zfw_nat* nat, nvlist* conn_out)
{
    nvlist* out = nvlist_create(0);
    // The interface is saved by name, and zfw_nat_import turns the name into an id again. An entry
    // with id 0 has no name to save.
    if (nat->ifid) {
        char name[ZFW_IFNAME_MAX];
        zfw_ifmap_copyname(zfw, nat->ifid, name, sizeof name);
        nvlist_add_string(out, "ifname", name);
    }
    nvlist_add_number(out, "alen", nat->alen);
    nvlist_add_binary(out, "oaddr", nat->oaddr, nat->alen);
    nvlist_add_number(out, "oport", nat->oport);
    nvlist_add_binary(out, "taddr", nat->taddr, nat->alen);
    nvlist_add_number(out, "tport", nat->tport);
    nvlist_add_number(out, "nat-policy", nat->policy->id);
    // Hands the list over to conn_out, so it is not freed here.
    nvlist_move_nvlist(conn_out, "nat", out);
}

// Restores an entry written by zfw_nat_export, finding its policy by id in `natset`. May sleep.
// Returns null when the policy is not found or the saved data is unusable.
zfw_nat* zfw_nat_import(zfw_instance* zfw, const nvlist* saved, zfw_ruleset* natset, zfw_conn* conn)
{
    zfw_natpolicy* policy = zfw_ruleset_findnat(natset, dnvlist_get_number(saved, "nat-policy", ALL_IDS));
    if (!policy)
        return nullptr;
    zfw_nat* nat = pool_cache_get<zfw_nat>(nat_cache, PR_WAITOK);
    memset(nat, 0, sizeof *nat);
    // Undoes only the allocation. It must not be used once the port has been taken, the policy
    // referenced or the entry linked, which is why those steps follow all other checks.
    const auto fail = [&]() {
        pool_cache_put(nat_cache, nat);
        return nullptr;
    };
    if (nvlist_exists_string(saved, "ifname")) {
        const uint32_t ifid = zfw_ifmap_register(zfw, nvlist_get_string(saved, "ifname"));
        if (!ifid)
            return fail();
        nat->ifid = ifid;
    }
    const uint64_t alen = dnvlist_get_number(saved, "alen", 0);
    size_t tlen = 0, olen = 0;
    const void* taddr = dnvlist_get_binary(saved, "taddr", &tlen, nullptr, 0);
    const void* oaddr = dnvlist_get_binary(saved, "oaddr", &olen, nullptr, 0);
    // Both addresses must have exactly the stated length, and that length must fit the entry,
    // before anything is copied.
    if (alen < 1 || alen > sizeof nat->taddr || !taddr || !oaddr || tlen != alen || olen != alen)
        return fail();
    memcpy(nat->taddr, taddr, alen);
    memcpy(nat->oaddr, oaddr, alen);
    nat->alen = uint16_t(alen);
    nat->oport = uint16_t(dnvlist_get_number(saved, "oport", 0));
    nat->tport = uint16_t(dnvlist_get_number(saved, "tport", 0));
    // Reserves the very port the saved flow was using, so that it is not handed to a new one. If
    // it cannot be had, the import fails; zfw_nat_destroy later gives it back.
    if ((policy->flags & ZFW_NAT_PORTMAP) && nat->tport &&
        !zfw_portmap_take(zfw->portmap, nat->alen, nat->taddr, nat->tport))
        return fail();
    zfw_stats_inc(zfw, ZFW_STAT_NAT_CREATE);
    nat->policy = policy;
    nat->conn = conn;
    atomic_inc_uint(&policy->refcnt);
    entry_link(policy, nat); // the new policy is not visible yet
    return nat;
}

void zfw_nat_dump(const zfw_nat* nat)
{
    const zfw_natpolicy* policy = nat->policy;
    // 48 bytes hold the longest form: eight groups of four digits, seven colons, two brackets and
    // the terminator make 42.
    char taddr[48], oaddr[48];
    printf("\tNATP(%p): type %u flags 0x%x taddr %s tport %d\n", static_cast<const void*>(policy),
           policy->type, policy->flags, zfw_addr_dump(nat->taddr, nat->alen, taddr, sizeof taddr),
           ntohs(policy->tport));
    printf("\tNAT: original address %s oport %d tport %d\n",
           zfw_addr_dump(nat->oaddr, nat->alen, oaddr, sizeof oaddr), ntohs(nat->oport), ntohs(nat->tport));
    if (nat->alg)
        printf("\tNAT ALG = %p, ARG = %p\n", static_cast<const void*>(nat->alg),
               reinterpret_cast<void*>(nat->alg_arg));
}
