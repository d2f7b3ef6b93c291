// The active configuration: built whole by a load, published with a release store, read by packets in
// epoch read sections, and freed only after a full synchronisation once a newer one is in place.
#include "kern/alloc/kmem.h"
#include "kern/sync/pserialize.h"
#include "lib/atomic.h"
#include "net/zfw/zfw_impl.h"

zfw_config* zfw_config_create()
{
    zfw_config* config = kmem_new<zfw_config>(KM_SLEEP);
    config->ruleset = zfw_ruleset_create(0);
    config->nat_ruleset = zfw_ruleset_create(0);
    config->rule_procs = zfw_rprocset_create();
    config->tableset = zfw_tableset_create(0);
    return config;
}

void zfw_config_destroy(zfw_config* config)
{
    if (config->ruleset)
        zfw_ruleset_destroy(config->ruleset);
    if (config->nat_ruleset)
        zfw_ruleset_destroy(config->nat_ruleset);
    if (config->rule_procs)
        zfw_rprocset_destroy(config->rule_procs);
    if (config->tableset)
        zfw_tableset_destroy(config->tableset);
    kmem_delete(config);
}

void zfw_config_init(zfw_instance* zfw)
{
    mutex_init(&zfw->config_lock, MUTEX_DEFAULT, IPL_NONE);
    zfw_config_load(zfw, zfw_config_create(), nullptr, true);
}

void zfw_config_fini(zfw_instance* zfw)
{
    zfw_conndb* empty = zfw_conndb_create();
    {
        mutex_guard held(zfw->config_lock);
        zfw_conn_tracking(zfw, false);
        zfw_config_sync(zfw);
        zfw_conn_load(zfw, empty, false); // drops every connection
        zfw_ifmap_flush(zfw);
    }
    zfw_config_destroy(zfw->config);
    zfw->config = nullptr;
    mutex_destroy(&zfw->config_lock);
}

// Swaps in a new configuration, with the connections of `db` when given. A flush drops every connection
// before the port maps and the interface ids they hold are emptied.
void zfw_config_load(zfw_instance* zfw, zfw_config* config, zfw_conndb* db, bool flush)
{
    config->default_pass = flush;
    if (flush && !db)
        db = zfw_conndb_create();
    zfw_config* old;
    {
        mutex_guard held(zfw->config_lock);
        old = zfw->config;
        if (old) {
            zfw_ruleset_reload(zfw, config->ruleset, old->ruleset, db && !flush);
            zfw_tableset_reload(zfw, config->tableset, old->tableset);
            zfw_ruleset_reload(zfw, config->nat_ruleset, old->nat_ruleset, db && !flush);
        }
        atomic_store_release(&zfw->config, config);
        if (old) {
            if (flush || db)
                zfw_conn_tracking(zfw, false);
            zfw_config_sync(zfw); // no packet can still see the old configuration
            zfw_conn_load(zfw, db, !flush);
            if (flush) {
                zfw_portmap_flush(zfw->portmap);
                zfw_ifmap_flush(zfw);
            }
            // Still under the lock: the two sets share the tables carried over, and a table swapped in
            // meanwhile would be destroyed under the old set.
            zfw_config_destroy(old);
        } else {
            zfw_ifmap_flush(zfw);
            zfw_conn_load(zfw, db, !flush);
        }
    }
    zfw_ifaddr_syncall(zfw);
}

zfw_config* zfw_config_enter(zfw_instance* zfw)
{
    mutex_enter(&zfw->config_lock);
    return zfw->config;
}

void zfw_config_exit(zfw_instance* zfw) { mutex_exit(&zfw->config_lock); }
bool zfw_config_locked_p(zfw_instance* zfw) { return mutex_owned(&zfw->config_lock); }
void zfw_config_sync(zfw_instance* zfw) { zfw_ebr_full_sync(zfw->ebr); }
int zfw_config_read_enter(zfw_instance* zfw) { return zfw_ebr_enter(zfw->ebr); }
void zfw_config_read_exit(zfw_instance* zfw, int cookie) { zfw_ebr_exit(zfw->ebr, cookie); }

static zfw_config* active(zfw_instance* zfw) { return atomic_load_consume(&zfw->config); }
zfw_ruleset* zfw_config_ruleset(zfw_instance* zfw) { return active(zfw)->ruleset; }
zfw_ruleset* zfw_config_natset(zfw_instance* zfw) { return active(zfw)->nat_ruleset; }
zfw_tableset* zfw_config_tableset(zfw_instance* zfw) { return active(zfw)->tableset; }
bool zfw_default_pass(zfw_instance* zfw) { return active(zfw)->default_pass; }
