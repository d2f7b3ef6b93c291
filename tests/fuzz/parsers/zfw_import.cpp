// Saved connections of the packet filter, as a load hands them to the import: a packed list that is one
// saved connection or holds a "conn-list" of them. The kernel's connection code runs as it is; the database,
// the interface map and the parameters it calls stand in as small tables, and no NAT policy exists, so that
// a connection with a translation is refused as a load without policies refuses it.
//
// Whatever comes in, a connection is either refused whole or imported with keys of its own address length
// and a state the machines can index; what the import took is given back; and each imported connection,
// saved again, imports again into an empty database.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "lib/libnv/nv.h"
#include "lib/string.h"
#include "net/zfw/zfw_impl.h"

// ---- what the connection code calls -------------------------------------------------------------------

struct zfw_conndb {
    std::map<std::string, std::pair<zfw_conn*, unsigned>> keys;
    std::vector<zfw_conn*> list;
};

namespace {

std::string key_bytes(const zfw_connkey* key)
{
    return {reinterpret_cast<const char*>(key), zfw_connkey_size(key)};
}

std::vector<std::string> interfaces;
unsigned live_connections;

[[noreturn]] void not_in_imports(const char* what)
{
    fprintf(stderr, "the import reached %s\n", what);
    abort();
}

} // namespace

zfw_conndb* zfw_conndb_create() { return new zfw_conndb; }
void zfw_conndb_destroy(zfw_conndb* db)
{
    KASSERT(db->keys.empty());
    delete db;
}
bool zfw_conndb_insert(zfw_conndb* db, const zfw_connkey* key, zfw_conn* conn, unsigned flow)
{
    return db->keys.emplace(key_bytes(key), std::pair{conn, flow}).second;
}
zfw_conn* zfw_conndb_remove(zfw_conndb* db, const zfw_connkey* key)
{
    const auto found = db->keys.find(key_bytes(key));
    if (found == db->keys.end())
        return nullptr;
    zfw_conn* conn = found->second.first;
    db->keys.erase(found);
    return conn;
}
void zfw_conndb_enqueue(zfw_conndb* db, zfw_conn* conn)
{
    db->list.push_back(conn);
    live_connections++;
}
zfw_conn* zfw_conndb_getlist(zfw_conndb* db) { return db->list.empty() ? nullptr : db->list.front(); }
zfw_conn* zfw_conndb_getnext(zfw_conndb* db, zfw_conn* conn)
{
    for (size_t i = 0; i + 1 < db->list.size(); i++)
        if (db->list[i] == conn)
            return db->list[i + 1];
    return db->list.front();
}
void zfw_conndb_gc(zfw_instance* zfw, zfw_conndb* db, bool, bool)
{
    for (zfw_conn* conn : db->list) {
        KASSERT(zfw_conndb_remove(db, zfw_conn_getforwkey(conn)) == conn);
        KASSERT(zfw_conndb_remove(db, zfw_conn_getbackkey(conn, conn->alen)) == conn);
        zfw_conn_destroy(zfw, conn);
        live_connections--;
    }
    db->list.clear();
}
zfw_conn* zfw_conndb_lookup(zfw_instance*, const zfw_connkey*, unsigned*) { not_in_imports("a lookup"); }
void zfw_conndb_sysinit(zfw_instance*) {}
void zfw_conndb_sysfini(zfw_instance*) {}

// Interface ids from 1 in the order names come, as many as the map has slots.
uint32_t zfw_ifmap_register(zfw_instance*, const char* name)
{
    if (!name[0])
        return 0;
    std::string cut(name);
    cut.resize(std::min(cut.size(), ZFW_IFNAME_MAX - 1));
    for (size_t i = 0; i < interfaces.size(); i++)
        if (interfaces[i] == cut)
            return uint32_t(i + 1);
    if (interfaces.size() >= 8)
        return 0;
    interfaces.push_back(cut);
    return uint32_t(interfaces.size());
}
uint32_t zfw_ifmap_lookup(zfw_instance*, const char*) { not_in_imports("a lookup"); }
void zfw_ifmap_copyname(zfw_instance*, uint32_t id, char* buffer, size_t size)
{
    KASSERT(id >= 1 && id <= interfaces.size());
    strlcpy(buffer, interfaces[id - 1].c_str(), size);
}

void zfw_param_register(zfw_instance*, const zfw_param* params, size_t count)
{
    for (size_t i = 0; i < count; i++)
        *params[i].valp = params[i].default_val;
}
void zfw_param_unregister(zfw_instance*, const int*) {}
void zfw_stats_inc(zfw_instance*, zfw_stat_index) {}
int zfw_worker_addfunc(zfw_instance*, zfw_workfunc) { return 0; }
void zfw_worker_signal(zfw_instance*) {}

zfw_nat* zfw_nat_import(zfw_instance*, const nvlist*, zfw_ruleset*, zfw_conn*) { return nullptr; }
unsigned zfw_nat_alen(const zfw_nat*) { not_in_imports("a translation"); }
void zfw_nat_destroy(zfw_conn*, zfw_nat*) { not_in_imports("a translation"); }
void zfw_nat_dump(const zfw_nat*) { not_in_imports("a translation"); }
void zfw_nat_export(zfw_instance*, const zfw_nat*, nvlist*) { not_in_imports("a translation"); }
void zfw_nat_gettrans(const zfw_nat*, const void**, uint16_t*) { not_in_imports("a translation"); }
void zfw_rproc_release(zfw_rproc*) { not_in_imports("a procedure"); }
zfw_conn* zfw_alg_conn(zfw_cache*, int) { not_in_imports("a packet"); }
mbuf* nbuf_head_mbuf(const nbuf*) { not_in_imports("a packet"); }
bool zfw_fetch_tcpopts(zfw_cache*, uint8_t*, unsigned*) { not_in_imports("a packet"); }
unsigned zfw_tcpsaw(const zfw_cache*, uint32_t*, uint32_t*, uint32_t*) { not_in_imports("a packet"); }
const char* zfw_addr_dump(const void*, unsigned, char*, size_t) { not_in_imports("a dump"); }

// ---- the harness ----------------------------------------------------------------------------------------

namespace {

zfw_instance* instance()
{
    static zfw_instance* zfw = [] {
        auto* made = new zfw_instance();
        zfw_conn_init(made);
        zfw_conn_tracking(made, true);
        return made;
    }();
    return zfw;
}

// Imports like a load: all of them or none.
bool import_all(zfw_instance* zfw, zfw_conndb* db, const nvlist* saved)
{
    const nvlist* single[] = {saved};
    const nvlist* const* list = single;
    size_t count = 1;
    if (nvlist_exists_nvlist_array(saved, "conn-list"))
        list = nvlist_get_nvlist_array(saved, "conn-list", &count);
    for (size_t i = 0; i < count; i++)
        if (zfw_conn_import(zfw, db, list[i], nullptr) != 0) {
            zfw_conndb_gc(zfw, db, true, false);
            return false;
        }
    return true;
}

void check_imported(const zfw_conn* conn)
{
    KASSERT(conn->alen == ZFW_IP4_ALEN || conn->alen == ZFW_IP6_ALEN);
    KASSERT(zfw_state_valid(&conn->state, conn->proto));
    auto* writable = const_cast<zfw_conn*>(conn);
    KASSERT(zfw_connkey_size(zfw_conn_getforwkey(writable)) == zfw_connkey_length(conn->alen));
    KASSERT(zfw_connkey_size(zfw_conn_getbackkey(writable, conn->alen)) == zfw_connkey_length(conn->alen));
    KASSERT((conn->flags & ~ZFW_CONN_IMPORT_MASK) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    nvlist* saved = nvlist_unpack(bytes, size, 0);
    if (!saved)
        return 0;
    zfw_instance* zfw = instance();
    zfw_conndb* db = zfw_conndb_create();
    if (import_all(zfw, db, saved)) {
        for (const zfw_conn* conn : db->list) {
            check_imported(conn);
            nvlist* again = nvlist_create(0);
            if (zfw_conn_export(zfw, conn, again) == 0) {
                zfw_conndb* fresh = zfw_conndb_create();
                KASSERT(zfw_conn_import(zfw, fresh, again, nullptr) == 0);
                zfw_conndb_gc(zfw, fresh, true, false);
                zfw_conndb_destroy(fresh);
            }
            nvlist_destroy(again);
        }
        zfw_conndb_gc(zfw, db, true, false);
    }
    KASSERT(live_connections == 0);
    zfw_conndb_destroy(db);
    nvlist_destroy(saved);
    return 0;
}
