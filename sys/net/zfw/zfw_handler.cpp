// The filter instance and its packet handler. The handler owns the packet from entry: it parses it once,
// hands fragments to reassembly, decides from the active rule set or the default, runs the deciding rule's
// procedure, and either returns the packet or consumes it.
#include "kern/alloc/kmem.h"
#include "kern/alloc/percpu.h"
#include "kern/socket/mbuf.h"
#include "lib/libnv/nv.h"
#include "net/zfw/zfw_impl.h"
#include "netinet/ip_var.h"
#include "netinet6/ip6_var.h"

int zfwk_sysinit(unsigned workers)
{
    zfw_bpf_sysinit();
    zfw_tableset_sysinit();
    zfw_nat_sysinit();
    zfw_portmap_sysinit();
    if (const int error = zfw_worker_sysinit(workers)) {
        zfw_portmap_sysfini();
        zfw_nat_sysfini();
        zfw_tableset_sysfini();
        zfw_bpf_sysfini();
        return error;
    }
    return 0;
}

void zfwk_sysfini()
{
    zfw_worker_sysfini();
    zfw_portmap_sysfini();
    zfw_nat_sysfini();
    zfw_tableset_sysfini();
    zfw_bpf_sysfini();
}

zfw_instance* zfwk_create(int flags, const zfw_ifops* ifops, void* arg)
{
    zfw_instance* zfw = kmem_new<zfw_instance>(KM_SLEEP);
    zfw->arg = arg;
    zfw->ebr = zfw_ebr_create();
    zfw->stats = percpu_alloc(sizeof(zfw_stats));
    zfw_param_init(zfw);
    zfw_ifmap_init(zfw, ifops);
    zfw_conn_init(zfw);
    zfw_portmap_init(zfw);
    zfw_alg_init(zfw);
    zfw_ext_init(zfw);
    zfw_config_init(zfw);
    if (!(flags & ZFWK_NO_WORKER))
        zfw_worker_enlist(zfw);
    return zfw;
}

void zfwk_destroy(zfw_instance* zfw)
{
    zfw_worker_discharge(zfw);
    zfw_config_fini(zfw);
    zfw_ext_fini(zfw);
    zfw_alg_fini(zfw);
    zfw_portmap_fini(zfw);
    zfw_conn_fini(zfw);
    zfw_ifmap_fini(zfw);
    zfw_param_fini(zfw);
    zfw_ebr_destroy(zfw->ebr);
    percpu_free(zfw->stats, sizeof(zfw_stats));
    kmem_delete(zfw);
}

void* zfwk_getarg(zfw_instance* zfw) { return zfw->arg; }

int zfwk_load(zfw_instance* zfw, const nvlist* config)
{
    nvlist* errors = nvlist_create(0);
    const int result = zfwctl_run_op(zfw, IOC_ZFW_LOAD, config, errors);
    const int error = result ? result : int(dnvlist_get_number(errors, "errno", 0));
    nvlist_destroy(errors);
    return error;
}

// Threads need no registration with the epoch; one that leaves waits until no read section it began runs.
void zfwk_thread_register(zfw_instance* zfw) { zfw_ebr_register(zfw->ebr); }

void zfwk_thread_unregister(zfw_instance* zfw)
{
    zfw_ebr_full_sync(zfw->ebr);
    zfw_ebr_unregister(zfw->ebr);
}

namespace {

// Hands a fragment to reassembly. Returns false when the handler is done with the packet: kept (no packet,
// error 0) or lost (error set); true with the whole datagram in the cache, parsed again.
bool reassemble(zfw_instance* zfw, zfw_cache* cache, nbuf* nb, ifnet* ifp, int* error)
{
    mbuf* m = nbuf_head_mbuf(nb);
    *nb = {};
    *error = cache->info & ZFW_CACHE_IP4 ? ip_reass_packet(&m) : ip6_reass_packet(&m, int(cache->hlen));
    if (*error) {
        zfw_stats_inc(zfw, ZFW_STAT_REASSFAIL);
        m_freem(m); // whatever the reassembler left here is still ours
        return false;
    }
    if (!m) {
        zfw_stats_inc(zfw, ZFW_STAT_FRAG);
        return false;
    }
    nbuf_init(zfw, nb, m, ifp);
    cache->info = 0;
    if (zfw_cache_all(cache) & (ZFW_CACHE_FORMAT_ERROR | ZFW_CACHE_IPFRAG)) {
        *error = EINVAL;
        return false;
    }
    zfw_stats_inc(zfw, ZFW_STAT_REASSEMBLY);
    return true;
}

// Rule inspection, then the default; a stateful rule's pass makes the connection and a pass goes through
// NAT. The rule's procedure comes back in `rp`, and in `own_rp` too unless its reference went to the new
// connection.
void decide(zfw_cache* cache, int di, zfw_match_info* mi, int* decision, int* error, zfw_rproc** rp,
            zfw_rproc** own_rp, zfw_conn** conn)
{
    zfw_instance* zfw = cache->zfw;
    const int cookie = zfw_config_read_enter(zfw);
    const zfw_rule* rule = zfw_ruleset_inspect(cache, zfw_config_ruleset(zfw), di, 0);
    if (!rule) {
        const bool pass = zfw_default_pass(zfw);
        zfw_config_read_exit(zfw, cookie);
        if (!pass) {
            zfw_stats_inc(zfw, ZFW_STAT_BLOCK_DEFAULT);
            return;
        }
        zfw_stats_inc(zfw, ZFW_STAT_PASS_DEFAULT);
        *decision = ZFW_DECISION_PASS;
        *error = zfw_do_nat(cache, nullptr, di);
        return;
    }
    *rp = *own_rp = zfw_rule_getrproc(rule);
    *error = zfw_rule_conclude(rule, mi);
    zfw_config_read_exit(zfw, cookie);
    if (*error) {
        zfw_stats_inc(zfw, ZFW_STAT_BLOCK_RULE);
        return;
    }
    zfw_stats_inc(zfw, ZFW_STAT_PASS_RULE);
    if ((mi->retfl & ZFW_RULE_STATEFUL) && !*conn) {
        *conn = zfw_conn_establish(cache, di, !(mi->retfl & ZFW_RULE_GSTATEFUL));
        if (*conn) {
            zfw_conn_setpass(*conn, mi, *rp);
            *own_rp = nullptr;
        }
    }
    *decision = ZFW_DECISION_PASS;
    *error = zfw_do_nat(cache, *conn, di);
}

} // namespace

int zfwk_packet_handler(zfw_instance* zfw, mbuf** mp, ifnet* ifp, int di)
{
    nbuf nb;
    nbuf_init(zfw, &nb, *mp, ifp);
    *mp = nullptr;
    zfw_match_info mi = {.rid = 0, .retfl = 0, .di = di};
    zfw_rproc* rp = nullptr;
    int error = 0;
    int decision = ZFW_DECISION_BLOCK;
    zfw_cache cache = {};
    cache.zfw = zfw;
    cache.nb = &nb;

    const auto hand_back = [&]() {
        mbuf* m = nbuf_head_mbuf(&nb);
        if (!m)
            return error ? error : ENOMEM;
        if (decision == ZFW_DECISION_PASS && !error) {
            m->flags &= ~MF_CANFASTFWD;
            *mp = m;
            return 0;
        }
        if (!(mi.retfl & ZFW_RULE_RETURN) || !zfw_return_block(&cache, mi.retfl))
            m_freem(nbuf_head_mbuf(&nb));
        return error ? error : ENETUNREACH;
    };

    if (zfw_cache_all(&cache) & ZFW_CACHE_FORMAT_ERROR) {
        error = EINVAL;
        return hand_back();
    }

    if (cache.info & ZFW_CACHE_IPFRAG) {
        const bool reassembly = cache.info & ZFW_CACHE_IP4 ? zfw->ip4_reassembly : zfw->ip6_reassembly;
        if (reassembly && !reassemble(zfw, &cache, &nb, ifp, &error)) {
            if (error)
                return hand_back();
            return 0;
        }
    }

    zfw_conn* conn = nullptr;
    zfw_rproc* own_rp = nullptr; // the handler's own reference, when it holds one
    // Whatever holds a reference lets go of it once the packet is decided.
    const auto release = [&]() {
        if (conn)
            zfw_conn_release(conn);
        if (own_rp)
            zfw_rproc_release(own_rp);
    };

    uint32_t tag;
    if (nbuf_find_tag(&nb, &tag) == 0 && (tag & ZFW_NTAG_PASS)) {
        // Made by the filter itself: it passes without inspection.
        decision = ZFW_DECISION_PASS;
        error = zfw_do_nat(&cache, nullptr, di);
    } else {
        conn = zfw_conn_inspect(&cache, di, &error);
        if (conn && zfw_conn_pass(conn, &mi, &rp)) {
            zfw_stats_inc(zfw, ZFW_STAT_PASS_CONN);
            decision = ZFW_DECISION_PASS;
            error = zfw_do_nat(&cache, conn, di);
        } else if (error && error != ENETUNREACH) {
            release();
            return hand_back();
        } else if (!error) {
            decide(&cache, di, &mi, &decision, &error, &rp, &own_rp, &conn);
        }
    }

    if (rp) {
        const bool keep = zfw_rproc_run(&cache, rp, &mi, &decision);
        if (!keep) {
            release();
            return 0; // the procedure took the packet
        }
    }
    release();
    return hand_back();
}
