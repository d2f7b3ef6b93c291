// Connections: the filter's memory of a flow. A record holds both keys of its flow, one behind the other,
// and is found through either; a reply finds it through the backward key. Records become visible to
// lookups only once the packet that made them is done (zfw_conn_release sets them active), and are freed
// only by the collector, after they left the map and no reference is left.
//
// Lookups take no lock. The connection's own lock (a spin lock: it is taken on the packet path) orders
// state inspection, NAT association and removal; flags change only by atomic OR.
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/endian.h"
#include "lib/libnv/nv.h"
#include "lib/string.h"
#include "net/zfw/zfw_impl.h"

namespace {

constexpr unsigned PROTO_ICMP = 1, PROTO_TCP = 6, PROTO_UDP = 17, PROTO_ICMPV6 = 58;
constexpr unsigned MAX_PROTO = 255;
constexpr uint32_t DI_BITS = 0x3;

unsigned words_of(unsigned alen) { return alen / sizeof(uint32_t); }
size_t record_size(unsigned alen) { return sizeof(zfw_conn) + 2 * zfw_connkey_length(alen); }
unsigned pool_index(unsigned alen) { return alen == ZFW_IP6_ALEN; }
int opposite(int di) { return di == ZFW_DIR_IN ? ZFW_DIR_OUT : di == ZFW_DIR_OUT ? ZFW_DIR_IN : di; }

// The mirror image of a key: identifiers and addresses exchanged, the direction bits of the other way.
void mirror(const zfw_connkey* from, zfw_connkey* to)
{
    const unsigned n = from->ck_key[0] >> ZFW_CONNKEY_ALEN_SHIFT;
    uint32_t word0 = from->ck_key[0];
    const uint32_t di = (word0 & ZFW_CONNKEY_DI_MASK) >> ZFW_CONNKEY_DI_SHIFT;
    if (di)
        word0 = (word0 & ~ZFW_CONNKEY_DI_MASK) | (uint32_t(opposite(int(di))) << ZFW_CONNKEY_DI_SHIFT);
    to->ck_key[0] = word0;
    to->ck_key[1] = from->ck_key[1] << 16 | from->ck_key[1] >> 16;
    for (unsigned i = 0; i < n; i++) {
        to->ck_key[2 + i] = from->ck_key[2 + n + i];
        to->ck_key[2 + n + i] = from->ck_key[2 + i];
    }
}

uint32_t key_ifid(const zfw_connkey* key) { return key->ck_key[0] & ZFW_CONNKEY_IFID_MASK; }
uint32_t key_di(const zfw_connkey* key)
{
    return (key->ck_key[0] & ZFW_CONNKEY_DI_MASK) >> ZFW_CONNKEY_DI_SHIFT;
}

zfw_conn* conn_alloc(zfw_instance* zfw, unsigned alen, int flags)
{
    zfw_conn* conn = pool_cache_get<zfw_conn>(zfw->conn_cache[pool_index(alen)], flags);
    if (!conn)
        return nullptr;
    memset(conn, 0, record_size(alen));
    mutex_init(&conn->lock, MUTEX_SPIN, IPL_VM);
    conn->alen = uint16_t(alen);
    zfw_stats_inc(zfw, ZFW_STAT_CONN_CREATE);
    return conn;
}

// A record that never reached the map: returned at once, without the collector.
void conn_discard(zfw_instance* zfw, zfw_conn* conn)
{
    conn->refcnt = 0;
    zfw_conn_destroy(zfw, conn);
}

bool keyable(const zfw_cache* cache)
{
    return (cache->info & (ZFW_CACHE_IP4 | ZFW_CACHE_IP6)) && (cache->info & ZFW_CACHE_LAYER4);
}

} // namespace

uint32_t zfw_uptime_seconds()
{
    timespec now;
    getnanouptime(&now);
    return uint32_t(now.tv_sec);
}

size_t zfw_connkey_setkey(zfw_connkey* key, unsigned alen, unsigned proto, const void* const addr[2],
                          const uint16_t id[2], unsigned flow)
{
    const unsigned n = words_of(alen);
    const unsigned src = flow == ZFW_FLOW_FORW ? 0 : 1;
    const unsigned dst = !src;
    key->ck_key[0] = uint32_t(n) << ZFW_CONNKEY_ALEN_SHIFT | (proto & 0xff) << ZFW_CONNKEY_PROTO_SHIFT;
    key->ck_key[1] = uint32_t(id[src]) << 16 | id[dst];
    memcpy(&key->ck_key[2], addr[src], alen);
    memcpy(&key->ck_key[2 + n], addr[dst], alen);
    return zfw_connkey_length(alen);
}

void zfw_connkey_getkey(const zfw_connkey* key, unsigned* alen, unsigned* proto, uint8_t addrs[32],
                        uint16_t ids[2])
{
    const unsigned n = key->ck_key[0] >> ZFW_CONNKEY_ALEN_SHIFT;
    *alen = n * 4;
    *proto = (key->ck_key[0] >> ZFW_CONNKEY_PROTO_SHIFT) & 0xff;
    ids[0] = uint16_t(key->ck_key[1] >> 16);
    ids[1] = uint16_t(key->ck_key[1]);
    if (*alen == ZFW_IP4_ALEN || *alen == ZFW_IP6_ALEN) {
        memcpy(addrs, &key->ck_key[2], *alen);
        memcpy(addrs + 16, &key->ck_key[2 + n], *alen);
    }
}

size_t zfw_conn_conkey(const zfw_cache* cache, zfw_connkey* key, int di, unsigned flow)
{
    zfw_instance* zfw = cache->zfw;
    if (cache->key) {
        if (flow == ZFW_FLOW_FORW)
            *key = *cache->key;
        else
            mirror(cache->key, key);
        return zfw_connkey_size(key);
    }
    uint16_t id[2];
    switch (cache->proto) {
    case PROTO_TCP:
    case PROTO_UDP: {
        // Both headers begin with the two ports.
        uint8_t ports[4];
        memcpy(ports, cache->l4, sizeof ports);
        memcpy(&id[0], ports, 2);
        memcpy(&id[1], ports + 2, 2);
        break;
    }
    case PROTO_ICMP:
    case PROTO_ICMPV6: {
        if (!(cache->info & ZFW_CACHE_ALG_ICMP))
            return 0;
        uint8_t header[8];
        memcpy(header, cache->l4, sizeof header);
        memcpy(&id[0], header + 4, 2); // the query's identifier stands for both ends
        id[1] = id[0];
        break;
    }
    default:
        return 0;
    }
    const void* addr[2] = {cache->src, cache->dst};
    const size_t length = zfw_connkey_setkey(key, cache->alen, cache->proto, addr, id, flow);
    const uint32_t ifid = cache->nb ? cache->nb->ifid : 0;
    if (zfw->key_interface && ifid)
        key->ck_key[0] |= ifid & ZFW_CONNKEY_IFID_MASK;
    if (zfw->key_direction && (uint32_t(di) & DI_BITS))
        key->ck_key[0] |= (uint32_t(di) & DI_BITS) << ZFW_CONNKEY_DI_SHIFT;
    return length;
}

void zfw_conn_adjkey(zfw_connkey* key, const void* addr, uint16_t port, unsigned which)
{
    const unsigned n = key->ck_key[0] >> ZFW_CONNKEY_ALEN_SHIFT;
    memcpy(&key->ck_key[2 + (which ? n : 0)], addr, n * 4);
    if (port) {
        if (which == 0)
            key->ck_key[1] = uint32_t(port) << 16 | (key->ck_key[1] & 0xffff);
        else
            key->ck_key[1] = (key->ck_key[1] & 0xffff0000) | port;
    }
}

zfw_connkey* zfw_conn_getforwkey(zfw_conn* conn) { return reinterpret_cast<zfw_connkey*>(conn->keys); }

// The backward key lies behind the whole forward key: 8 bytes of words 0 and 1 and both addresses.
zfw_connkey* zfw_conn_getbackkey(zfw_conn* conn, unsigned alen)
{
    return reinterpret_cast<zfw_connkey*>(reinterpret_cast<uint8_t*>(conn->keys) + zfw_connkey_length(alen));
}

static const zfw_connkey* backkey(const zfw_conn* conn)
{
    return zfw_conn_getbackkey(const_cast<zfw_conn*>(conn), conn->alen);
}

void zfw_conn_init(zfw_instance* zfw)
{
    const zfw_param params[] = {
        {"state.key.interface", &zfw->key_interface, 1, 0, 1},
        {"state.key.direction", &zfw->key_direction, 1, 0, 1},
    };
    zfw_param_register(zfw, params, sizeof params / sizeof params[0]);
    zfw->conn_cache[0] = pool_cache_init(record_size(ZFW_IP4_ALEN), 0, 0, 0, "zfwcn4pl", nullptr, IPL_NET,
                                         nullptr, nullptr, nullptr);
    zfw->conn_cache[1] = pool_cache_init(record_size(ZFW_IP6_ALEN), 0, 0, 0, "zfwcn6pl", nullptr, IPL_NET,
                                         nullptr, nullptr, nullptr);
    mutex_init(&zfw->conn_lock, MUTEX_DEFAULT, IPL_NONE);
    zfw->conn_tracking = 0;
    zfw->conn_db = zfw_conndb_create();
    zfw_conndb_sysinit(zfw);
    zfw_state_sysinit(zfw);
    zfw->worker_wait = ZFW_WORKER_MAX_WAIT;
    (void)zfw_worker_addfunc(zfw, zfw_conn_worker);
}

void zfw_conn_fini(zfw_instance* zfw)
{
    // No packet reads the database any more: the configuration is gone.
    zfw_conn_tracking(zfw, false);
    zfw_conndb_gc(zfw, zfw->conn_db, true, false);
    zfw_conndb_destroy(zfw->conn_db);
    zfw->conn_db = nullptr;
    zfw_state_sysfini(zfw);
    zfw_conndb_sysfini(zfw);
    zfw_param_unregister(zfw, &zfw->key_interface);
    pool_cache_destroy(zfw->conn_cache[0]);
    pool_cache_destroy(zfw->conn_cache[1]);
    mutex_destroy(&zfw->conn_lock);
}

void zfw_conn_tracking(zfw_instance* zfw, bool on) { atomic_store_release(&zfw->conn_tracking, on ? 1 : 0); }

void zfw_conn_load(zfw_instance* zfw, zfw_conndb* db, bool track)
{
    zfw_conndb* old = nullptr;
    {
        mutex_guard held(zfw->conn_lock);
        if (db) {
            old = zfw->conn_db;
            atomic_store_release(&zfw->conn_db, db);
        }
        if (track) {
            membar_producer();
            zfw_conn_tracking(zfw, true);
        }
    }
    if (old) {
        zfw_conndb_gc(zfw, old, true, false);
        zfw_conndb_destroy(old);
        pool_cache_invalidate(zfw->conn_cache[0]);
        pool_cache_invalidate(zfw->conn_cache[1]);
    }
}

zfw_conn* zfw_conn_lookup(const zfw_cache* cache, int di, unsigned* flow)
{
    zfw_connkey key;
    if (!zfw_conn_conkey(cache, &key, di, ZFW_FLOW_FORW))
        return nullptr;
    zfw_conn* conn = zfw_conndb_lookup(cache->zfw, &key, flow);
    if (!conn)
        return nullptr;
    const uint32_t flags = atomic_load_acquire(&conn->flags);
    bool refused = (flags & (ZFW_CONN_ACTIVE | ZFW_CONN_EXPIRE)) != ZFW_CONN_ACTIVE;
    if (!refused && conn->ifid && cache->nb) {
        const bool same_way = (flags & ZFW_CONN_DIMASK) == (uint32_t(di) & DI_BITS);
        refused = conn->ifid != cache->nb->ifid || (*flow == ZFW_FLOW_FORW) != same_way;
    }
    if (refused) {
        atomic_dec_uint(&conn->refcnt);
        return nullptr;
    }
    conn->atime = zfw_uptime_seconds();
    return conn;
}

zfw_conn* zfw_conn_inspect(zfw_cache* cache, int di, int* error)
{
    zfw_instance* zfw = cache->zfw;
    if (!atomic_load_acquire(&zfw->conn_tracking) || !keyable(cache))
        return nullptr;
    if (zfw_conn* found = zfw_alg_conn(cache, di))
        return found;
    if (!nbuf_head_mbuf(cache->nb)) {
        *error = ENOMEM;
        return nullptr;
    }
    unsigned flow;
    zfw_conn* conn = zfw_conn_lookup(cache, di, &flow);
    if (!conn)
        return nullptr;
    bool ok;
    {
        mutex_guard held(conn->lock);
        ok = zfw_state_inspect(cache, &conn->state, flow);
    }
    if (!ok) {
        zfw_conn_release(conn);
        zfw_stats_inc(zfw, ZFW_STAT_INVALID_STATE);
        return nullptr;
    }
    return conn;
}

zfw_conn* zfw_conn_establish(zfw_cache* cache, int di, bool per_if)
{
    zfw_instance* zfw = cache->zfw;
    if (!atomic_load_acquire(&zfw->conn_tracking) || !keyable(cache))
        return nullptr;
    zfw_conn* conn = conn_alloc(zfw, cache->alen, PR_NOWAIT);
    if (!conn) {
        zfw_worker_signal(zfw);
        return nullptr;
    }
    conn->flags = uint32_t(di) & ZFW_CONN_DIMASK;
    conn->proto = cache->proto;
    if (!zfw_state_init(cache, &conn->state)) {
        conn_discard(zfw, conn);
        return nullptr;
    }
    zfw_connkey* forw = zfw_conn_getforwkey(conn);
    zfw_connkey* back = zfw_conn_getbackkey(conn, conn->alen);
    if (!zfw_conn_conkey(cache, forw, di, ZFW_FLOW_FORW) ||
        !zfw_conn_conkey(cache, back, opposite(di), ZFW_FLOW_BACK)) {
        conn_discard(zfw, conn);
        return nullptr;
    }
    conn->ifid = per_if && cache->nb ? cache->nb->ifid : 0;
    conn->atime = zfw_uptime_seconds();
    conn->refcnt = 1;

    zfw_conndb* db = atomic_load_consume(&zfw->conn_db);
    bool lost = false;
    {
        mutex_guard held(conn->lock);
        if (!zfw_conndb_insert(db, forw, conn, ZFW_FLOW_FORW)) {
            lost = true;
        } else if (!zfw_conndb_insert(db, back, conn, ZFW_FLOW_BACK)) {
            (void)zfw_conndb_remove(db, forw);
            lost = true;
        }
        if (lost) {
            atomic_or_uint(&conn->flags, ZFW_CONN_REMOVED | ZFW_CONN_EXPIRE);
            atomic_dec_uint(&conn->refcnt);
            zfw_stats_inc(zfw, ZFW_STAT_RACE_CONN);
        }
        zfw_conndb_enqueue(db, conn); // the collector frees a loser
    }
    return lost ? nullptr : conn;
}

int zfw_conn_setnat(const zfw_cache* cache, zfw_conn* conn, zfw_nat* nat, int nat_type)
{
    zfw_instance* zfw = cache->zfw;
    const void* taddr;
    uint16_t tport;
    zfw_nat_gettrans(nat, &taddr, &tport);
    zfw_conndb* db = atomic_load_consume(&zfw->conn_db);
    mutex_guard held(conn->lock);
    if (conn->flags & ZFW_CONN_EXPIRE)
        return EINVAL;
    if (conn->nat) {
        zfw_stats_inc(zfw, ZFW_STAT_RACE_NAT);
        return EISCONN;
    }
    // The map holds the key's bytes: the key leaves it before it changes.
    zfw_connkey* back = zfw_conn_getbackkey(conn, conn->alen);
    (void)zfw_conndb_remove(db, back);
    zfw_conn_adjkey(back, taddr, tport, nat_type == ZFW_NATOUT ? 1 : 0);
    if (!zfw_conndb_insert(db, back, conn, ZFW_FLOW_BACK)) {
        (void)zfw_conndb_remove(db, zfw_conn_getforwkey(conn));
        atomic_or_uint(&conn->flags, ZFW_CONN_REMOVED | ZFW_CONN_EXPIRE);
        zfw_stats_inc(zfw, ZFW_STAT_RACE_NAT);
        return EISCONN;
    }
    conn->nat = nat;
    return 0;
}

void zfw_conn_setpass(zfw_conn* conn, const zfw_match_info* mi, zfw_rproc* rp)
{
    atomic_or_uint(&conn->flags, ZFW_CONN_PASS);
    conn->rproc = rp;
    if (rp)
        conn->mi = *mi;
}

bool zfw_conn_pass(zfw_conn* conn, zfw_match_info* mi, zfw_rproc** rp)
{
    if (!(atomic_load_acquire(&conn->flags) & ZFW_CONN_PASS))
        return false;
    if (conn->rproc)
        *mi = conn->mi;
    *rp = conn->rproc;
    return true;
}

void zfw_conn_release(zfw_conn* conn)
{
    const uint32_t flags = atomic_load_acquire(&conn->flags);
    if (!(flags & (ZFW_CONN_ACTIVE | ZFW_CONN_EXPIRE)))
        atomic_or_uint(&conn->flags, ZFW_CONN_ACTIVE);
    membar_release();
    atomic_dec_uint(&conn->refcnt);
}

void zfw_conn_expire(zfw_conn* conn) { atomic_or_uint(&conn->flags, ZFW_CONN_EXPIRE); }
zfw_nat* zfw_conn_getnat(const zfw_conn* conn) { return conn->nat; }

bool zfw_conn_expired(zfw_instance* zfw, const zfw_conn* conn, uint32_t now)
{
    if (atomic_load_acquire(&conn->flags) & ZFW_CONN_EXPIRE)
        return true;
    // The collector reads the clock once for a pass: a packet meanwhile may leave a later time here, which
    // is no idleness at all, not one that wrapped round.
    const int32_t idle = int32_t(now - conn->atime);
    return idle > 0 && uint32_t(idle) > zfw_state_etime(zfw, &conn->state, conn->proto);
}

void zfw_conn_remove(zfw_conndb* db, zfw_conn* conn)
{
    mutex_guard held(conn->lock);
    if (!(conn->flags & ZFW_CONN_REMOVED)) {
        (void)zfw_conndb_remove(db, zfw_conn_getforwkey(conn));
        (void)zfw_conndb_remove(db, zfw_conn_getbackkey(conn, conn->alen));
    }
    atomic_or_uint(&conn->flags, ZFW_CONN_REMOVED | ZFW_CONN_EXPIRE);
}

void zfw_conn_destroy(zfw_instance* zfw, zfw_conn* conn)
{
    if (conn->nat)
        zfw_nat_destroy(conn, conn->nat);
    if (conn->rproc)
        zfw_rproc_release(conn->rproc);
    zfw_state_destroy(&conn->state);
    mutex_destroy(&conn->lock);
    pool_cache_put(zfw->conn_cache[pool_index(conn->alen)], conn);
    zfw_stats_inc(zfw, ZFW_STAT_CONN_DESTROY);
}

void zfw_conn_worker(zfw_instance* zfw)
{
    zfw_conndb_gc(zfw, atomic_load_consume(&zfw->conn_db), false, true);
}

void zfwk_gc(zfw_instance* zfw) { zfw_conn_worker(zfw); }

// ---- Saving, restoring and finding ----

static nvlist* zfw_connkey_export(zfw_instance* zfw, const zfw_connkey* key)
{
    unsigned alen, proto;
    uint8_t addrs[32];
    uint16_t ids[2];
    zfw_connkey_getkey(key, &alen, &proto, addrs, ids);
    nvlist* out = nvlist_create(0);
    nvlist_add_number(out, "proto", proto);
    nvlist_add_number(out, "sport", ids[0]);
    nvlist_add_number(out, "dport", ids[1]);
    nvlist_add_binary(out, "saddr", addrs, alen);
    nvlist_add_binary(out, "daddr", addrs + 16, alen);
    if (const uint32_t ifid = key_ifid(key)) {
        char name[ZFW_IFNAME_MAX];
        zfw_ifmap_copyname(zfw, ifid, name, sizeof name);
        nvlist_add_string(out, "ifname", name);
    }
    if (const uint32_t di = key_di(key))
        nvlist_add_number(out, "di", di);
    return out;
}

// A forward key from its saved form, or 0. A key only looked for finds its interface's id without taking
// a slot of the map for it, which only a flush gives back.
static size_t zfw_connkey_import(zfw_instance* zfw, const nvlist* saved, zfw_connkey* key, bool registering)
{
    const uint64_t proto = dnvlist_get_number(saved, "proto", 0);
    size_t slen = 0, dlen = 0;
    const void* saddr = dnvlist_get_binary(saved, "saddr", &slen, nullptr, 0);
    const void* daddr = dnvlist_get_binary(saved, "daddr", &dlen, nullptr, 0);
    // Only whole IPv4 and IPv6 addresses make keys that a packet could ever build.
    if (proto > MAX_PROTO || !saddr || !daddr || slen != dlen ||
        (slen != ZFW_IP4_ALEN && slen != ZFW_IP6_ALEN))
        return 0;
    const uint16_t ids[2] = {uint16_t(dnvlist_get_number(saved, "sport", 0)),
                             uint16_t(dnvlist_get_number(saved, "dport", 0))};
    const void* addr[2] = {saddr, daddr};
    *key = {};
    const size_t length = zfw_connkey_setkey(key, unsigned(slen), unsigned(proto), addr, ids, ZFW_FLOW_FORW);
    if (nvlist_exists_string(saved, "ifname")) {
        const char* name = nvlist_get_string(saved, "ifname");
        const uint32_t ifid = registering ? zfw_ifmap_register(zfw, name) : zfw_ifmap_lookup(zfw, name);
        if (!ifid)
            return 0;
        key->ck_key[0] |= ifid & ZFW_CONNKEY_IFID_MASK;
    }
    key->ck_key[0] |= (uint32_t(dnvlist_get_number(saved, "di", 0)) & DI_BITS) << ZFW_CONNKEY_DI_SHIFT;
    return length;
}

int zfw_conn_export(zfw_instance* zfw, const zfw_conn* conn, nvlist* out)
{
    const uint32_t flags = atomic_load_acquire(&conn->flags);
    if ((flags & (ZFW_CONN_ACTIVE | ZFW_CONN_EXPIRE)) != ZFW_CONN_ACTIVE)
        return ESRCH;
    const zfw_connkey* forw = zfw_conn_getforwkey(const_cast<zfw_conn*>(conn));
    nvlist_add_number(out, "flags", flags);
    nvlist_add_number(out, "proto", conn->proto);
    if (conn->ifid) {
        char name[ZFW_IFNAME_MAX];
        zfw_ifmap_copyname(zfw, conn->ifid, name, sizeof name);
        nvlist_add_string(out, "ifname", name);
    }
    nvlist_add_binary(out, "state", &conn->state, sizeof conn->state);
    nvlist_move_nvlist(out, "forw-key", zfw_connkey_export(zfw, forw));
    nvlist_move_nvlist(out, "back-key", zfw_connkey_export(zfw, backkey(conn)));
    nvlist_add_number(out, "alen", (zfw_connkey_size(forw) - 8) / 2);
    if (conn->nat)
        zfw_nat_export(zfw, conn->nat, out);
    return nvlist_error(out);
}

int zfw_conndb_export(zfw_instance* zfw, nvlist* reply)
{
    mutex_guard held(zfw->conn_lock);
    if (!atomic_load_acquire(&zfw->conn_tracking))
        return 0;
    zfw_conndb* db = zfw->conn_db;
    zfw_conn* first = zfw_conndb_getlist(db);
    zfw_conn* conn = first;
    while (conn) {
        nvlist* saved = nvlist_create(0);
        if (zfw_conn_export(zfw, conn, saved) == 0)
            nvlist_append_nvlist_array(reply, "conn-list", saved);
        nvlist_destroy(saved);
        conn = zfw_conndb_getnext(db, conn);
        if (conn == first)
            break;
    }
    return nvlist_error(reply);
}

int zfw_conn_import(zfw_instance* zfw, zfw_conndb* db, const nvlist* saved, zfw_ruleset* natset)
{
    const uint64_t alen = dnvlist_get_number(saved, "alen", 0);
    if (alen != ZFW_IP4_ALEN && alen != ZFW_IP6_ALEN)
        return EINVAL;
    zfw_conn* conn = conn_alloc(zfw, unsigned(alen), PR_WAITOK);
    const auto reject = [&]() {
        conn_discard(zfw, conn);
        return EINVAL;
    };
    const uint64_t proto = dnvlist_get_number(saved, "proto", 0);
    if (proto > MAX_PROTO)
        return reject();
    conn->proto = uint16_t(proto);
    conn->flags = uint32_t(dnvlist_get_number(saved, "flags", 0)) & ZFW_CONN_IMPORT_MASK;
    conn->atime = zfw_uptime_seconds();
    if (nvlist_exists_string(saved, "ifname")) {
        conn->ifid = zfw_ifmap_register(zfw, nvlist_get_string(saved, "ifname"));
        if (!conn->ifid)
            return reject();
    }
    size_t size = 0;
    const void* state = dnvlist_get_binary(saved, "state", &size, nullptr, 0);
    if (!state || size != sizeof conn->state)
        return reject();
    memcpy(&conn->state, state, sizeof conn->state);
    if (!zfw_state_valid(&conn->state, conn->proto))
        return reject();

    zfw_connkey forw, back;
    const nvlist* fsaved = dnvlist_get_nvlist(saved, "forw-key", nullptr);
    const nvlist* bsaved = dnvlist_get_nvlist(saved, "back-key", nullptr);
    if (!fsaved || !bsaved ||
        zfw_connkey_import(zfw, fsaved, &forw, true) != zfw_connkey_length(unsigned(alen)) ||
        zfw_connkey_import(zfw, bsaved, &back, true) != zfw_connkey_length(unsigned(alen)))
        return reject();
    memcpy(zfw_conn_getforwkey(conn), &forw, zfw_connkey_length(unsigned(alen)));
    memcpy(zfw_conn_getbackkey(conn, unsigned(alen)), &back, zfw_connkey_length(unsigned(alen)));

    if (nvlist_exists(saved, "nat")) {
        const nvlist* nat = dnvlist_get_nvlist(saved, "nat", nullptr);
        conn->nat = nat ? zfw_nat_import(zfw, nat, natset, conn) : nullptr;
        if (!conn->nat || zfw_nat_alen(conn->nat) != alen)
            return reject();
    }
    if (!zfw_conndb_insert(db, zfw_conn_getforwkey(conn), conn, ZFW_FLOW_FORW))
        return reject();
    if (!zfw_conndb_insert(db, zfw_conn_getbackkey(conn, unsigned(alen)), conn, ZFW_FLOW_BACK)) {
        (void)zfw_conndb_remove(db, zfw_conn_getforwkey(conn));
        return reject();
    }
    zfw_conndb_enqueue(db, conn);
    return 0;
}

int zfw_conn_find(zfw_instance* zfw, const nvlist* request, nvlist* reply)
{
    const nvlist* saved = dnvlist_get_nvlist(request, "key", nullptr);
    if (!saved)
        return EINVAL;
    // No connection is on an interface that the map has no id for.
    if (nvlist_exists_string(saved, "ifname") && !zfw_ifmap_lookup(zfw, nvlist_get_string(saved, "ifname")))
        return ESRCH;
    zfw_connkey key;
    if (!zfw_connkey_import(zfw, saved, &key, false))
        return EINVAL;
    unsigned flow;
    zfw_conn* conn = zfw_conndb_lookup(zfw, &key, &flow);
    if (!conn)
        return ESRCH;
    int error = ESRCH;
    const uint32_t flags = atomic_load_acquire(&conn->flags);
    if ((flags & (ZFW_CONN_ACTIVE | ZFW_CONN_EXPIRE)) == ZFW_CONN_ACTIVE) {
        error = zfw_conn_export(zfw, conn, reply);
        nvlist_add_number(reply, "flow", flow);
    }
    atomic_dec_uint(&conn->refcnt);
    return error;
}

static void zfw_connkey_print(const zfw_connkey* key)
{
    unsigned alen, proto;
    uint8_t addrs[32];
    uint16_t ids[2];
    zfw_connkey_getkey(key, &alen, &proto, addrs, ids);
    char src[48], dst[48];
    printf("\tkey (ifid %u, di %x)\t", key_ifid(key), key_di(key));
    printf("%s:%u", alen == ZFW_IP4_ALEN ? zfw_addr_dump(addrs, alen, src, sizeof src) : "[IPv6]",
           ntohs(ids[0]));
    printf("-> %s:%u\n", alen == ZFW_IP4_ALEN ? zfw_addr_dump(addrs + 16, alen, dst, sizeof dst) : "[IPv6]",
           ntohs(ids[1]));
}

void zfw_conn_print(zfw_instance* zfw, const zfw_conn* conn)
{
    printf("%p:\n\tproto %d flags 0x%x tsdiff %ld etime %d\n", static_cast<const void*>(conn),
           int(conn->proto), conn->flags, long(zfw_uptime_seconds() - conn->atime),
           int(zfw_state_etime(zfw, &conn->state, conn->proto)));
    zfw_connkey_print(zfw_conn_getforwkey(const_cast<zfw_conn*>(conn)));
    zfw_connkey_print(backkey(conn));
    zfw_state_dump(&conn->state);
    if (conn->nat)
        zfw_nat_dump(conn->nat);
}
