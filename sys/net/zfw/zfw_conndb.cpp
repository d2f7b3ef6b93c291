// The connection database: a lock-free map from key bytes to connections, which packets read inside the
// configuration's read section, and the lists the collector owns.
//
// The map refers to the key bytes inside each record, so a key never changes while it is in the map. Its
// value is the record's address with bit 0 set for the forward key. New connections arrive on a lock-free
// list from packet context; the connection list, the garbage list and the scan marker belong to whoever
// holds the instance's connection lock.
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/sync/sleepq.h"
#include "kern/sync/thmap.h"
#include "lib/atomic.h"
#include "net/zfw/zfw_impl.h"

// A record moves from new_list to the list at head and then to garbage. All three chain through
// the same conn->next, so a record can be on just one of them at a time.
struct zfw_conndb {
    thmap* map;
    zfw_conn* volatile new_list;
    zfw_conn* head;    // the connection list, doubly linked through next and prev
    zfw_conn* garbage; // singly linked through next
    // Where the next partial scan resumes; null makes it start at head. It has to name a
    // connection that is still on the list.
    zfw_conn* marker;
};

namespace {

constexpr uintptr_t FORWARD_TAG = 0x1;
constexpr int32_t MAX_STEP = 2147483647;

// Leaves db->marker alone, so a caller that unlinks the connection the marker names must move it.
void unlink(zfw_conndb* db, zfw_conn* conn)
{
    if (conn->prev)
        conn->prev->next = conn->next;
    else
        db->head = conn->next;
    if (conn->next)
        conn->next->prev = conn->prev;
    conn->next = conn->prev = nullptr;
}

void push_head(zfw_conndb* db, zfw_conn* conn)
{
    conn->prev = nullptr;
    conn->next = db->head;
    if (db->head)
        db->head->prev = conn;
    db->head = conn;
}

void push_garbage(zfw_conndb* db, zfw_conn* conn)
{
    conn->next = db->garbage;
    conn->prev = nullptr;
    db->garbage = conn;
}

} // namespace

void zfw_conndb_sysinit(zfw_instance* zfw)
{
    const zfw_param params[] = {
        {"gc.step", &zfw->gc_step, 256, 1, MAX_STEP},
        {"gc.interval_min", &zfw->gc_interval_min, 50, 10, 10000},
        {"gc.interval_max", &zfw->gc_interval_max, 5000, 10, 10000},
    };
    zfw_param_register(zfw, params, sizeof params / sizeof params[0]);
}

void zfw_conndb_sysfini(zfw_instance* zfw) { zfw_param_unregister(zfw, &zfw->gc_step); }

zfw_conndb* zfw_conndb_create()
{
    zfw_conndb* db = kmem_new<zfw_conndb>(KM_SLEEP);
    db->map = thmap_create(0, nullptr, THMAP_NOCOPY);
    return db;
}

void zfw_conndb_destroy(zfw_conndb* db)
{
    thmap_gc(db->map, thmap_stage_gc(db->map));
    thmap_destroy(db->map);
    kmem_delete(db);
}

// On a hit the caller owns a reference. It is taken before the read section ends, and a collection
// that syncs waits out such sections before it tests refcnt, so the record cannot be freed in
// between. On a miss *flow is not written.
zfw_conn* zfw_conndb_lookup(zfw_instance* zfw, const zfw_connkey* key, unsigned* flow)
{
    const int cookie = zfw_config_read_enter(zfw);
    zfw_conndb* db = atomic_load_consume(&zfw->conn_db);
    const uintptr_t value = reinterpret_cast<uintptr_t>(thmap_get(db->map, key, zfw_connkey_size(key)));
    // A record at 0x1000 is stored as 0x1001 under its forward key and as 0x1000 under the other.
    // A miss is 0 and masks to null.
    zfw_conn* conn = reinterpret_cast<zfw_conn*>(value & ~FORWARD_TAG);
    if (conn) {
        *flow = value & FORWARD_TAG ? ZFW_FLOW_FORW : ZFW_FLOW_BACK;
        atomic_inc_uint(&conn->refcnt);
    }
    zfw_config_read_exit(zfw, cookie);
    return conn;
}

// Returns false if the key is taken, since thmap_put then hands back the value already there. One
// connection offering the same key for both flows fails too, because the tags differ.
bool zfw_conndb_insert(zfw_conndb* db, const zfw_connkey* key, zfw_conn* conn, unsigned flow)
{
    void* value = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(conn) | (flow == ZFW_FLOW_FORW));
    const int s = splsoftnet();
    void* stored = thmap_put(db->map, key, zfw_connkey_size(key), value);
    splx(s);
    return stored == value;
}

zfw_conn* zfw_conndb_remove(zfw_conndb* db, const zfw_connkey* key)
{
    const int s = splsoftnet();
    const uintptr_t value = reinterpret_cast<uintptr_t>(thmap_del(db->map, key, zfw_connkey_size(key)));
    splx(s);
    return reinterpret_cast<zfw_conn*>(value & ~FORWARD_TAG);
}

void zfw_conndb_enqueue(zfw_conndb* db, zfw_conn* conn)
{
    zfw_conn* head;
    do {
        head = atomic_load_relaxed(&db->new_list);
        // Set again on each try, because a failed swap means another CPU has changed the head.
        conn->next = head;
    } while (atomic_cas(&db->new_list, head, conn) != head);
}

zfw_conn* zfw_conndb_getlist(zfw_conndb* db)
{
    zfw_conn* arrived = atomic_swap(&db->new_list, static_cast<zfw_conn*>(nullptr));
    while (arrived) {
        // Saved first, as push_head overwrites next. Arrivals chained C, B, A end up as A, B, C in
        // front of the older records.
        zfw_conn* next = arrived->next;
        push_head(db, arrived);
        arrived = next;
    }
    return db->head;
}

// Treats the list as a ring: the last connection is followed by the head, and a lone one by
// itself. The caller must notice when it has come round.
zfw_conn* zfw_conndb_getnext(zfw_conndb* db, zfw_conn* conn)
{
    if (!conn || !conn->next)
        return db->head;
    return conn->next;
}

// A flush empties the list; otherwise one bounded step looks for expired connections. Pass sync as
// false only for a database that no packet can reach.
void zfw_conndb_gc(zfw_instance* zfw, zfw_conndb* db, bool flush, bool sync)
{
    const uint32_t now = zfw_uptime_seconds();
    unsigned collected = 0;
    {
        mutex_guard held(zfw->conn_lock);
        zfw_conndb_getlist(db);
        if (flush) {
            while (zfw_conn* conn = db->head) {
                unlink(db, conn);
                push_garbage(db, conn);
                zfw_conn_remove(db, conn);
            }
            db->marker = nullptr;
        } else {
            if (!db->marker)
                db->marker = db->head;
            zfw_conn* conn = db->marker;
            // The count is decremented before it is tested, so a step of 0 would wrap round and
            // not limit the scan.
            unsigned budget = unsigned(zfw->gc_step);
            while (conn) {
                // Taken before push_garbage reuses conn->next for the garbage list.
                zfw_conn* next = zfw_conndb_getnext(db, conn);
                if (zfw_conn_expired(zfw, conn, now)) {
                    unlink(db, conn);
                    push_garbage(db, conn);
                    zfw_conn_remove(db, conn);
                    collected++;
                    if (next == conn) { // it was the only one
                        conn = nullptr;
                        break;
                    }
                    // The marker also ends the lap. With A, B, C and the marker on an expired A,
                    // it moves to B, and the scan stops when B comes up again.
                    if (conn == db->marker)
                        db->marker = next;
                    else if (next == db->marker) {
                        conn = next;
                        break;
                    }
                } else if (next == db->marker) {
                    conn = next;
                    break;
                }
                if (--budget == 0 || !next) {
                    conn = next;
                    break;
                }
                conn = next;
            }
            db->marker = db->head ? conn : nullptr;
        }
    }

    // Staged after the removals above, so the sync below covers the map nodes they released.
    void* staged = thmap_stage_gc(db->map);
    if (sync && (staged || db->garbage)) {
        zfw_config_enter(zfw);
        zfw_config_sync(zfw);
        zfw_config_exit(zfw);
    }
    thmap_gc(db->map, staged);

    unsigned wait = zfw->worker_wait;
    wait = collected && !flush ? wait / 2 : wait * 2;
    // The lower limit is applied last and wins if the two conflict. With the defaults, 50 doubles
    // to 100 when nothing was collected, and 5000 halves to 2500 when something was.
    wait = min(wait, unsigned(zfw->gc_interval_max));
    zfw->worker_wait = max(wait, unsigned(zfw->gc_interval_min));

    while (zfw_conn* conn = db->garbage) {
        // A reference can outlive the read section that took it. A normal run leaves this record
        // and those behind it for a later run; a flush sleeps a tick and tests again.
        if (atomic_load_acquire(&conn->refcnt) != 0) {
            if (!flush)
                break;
            kpause("zfwcongc", false, 1, nullptr);
            continue;
        }
        db->garbage = conn->next;
        zfw_conn_destroy(zfw, conn);
    }
}
