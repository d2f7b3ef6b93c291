// The "log" extension: copies each packet its procedure sees, behind a header describing the decision, to
// the listeners of a logging interface named by its index. The packet itself goes on unchanged. It is
// built in as the module "zfw_ext_log", which needs "zfw".
#include "abi/zfw.h"
#include "kern/alloc/kmem.h"
#include "kern/module/module.h"
#include "lib/endian.h"
#include "lib/libnv/nv.h"
#include "lib/string.h"
#include "net/zfw/zfw_impl.h"

namespace {

constexpr char RULESET_NAME[] = "rules";
constexpr uint32_t NO_PROCESS = 0xffffffff;

int zfw_log_ctor(zfw_rproc* rp, const nvlist* params)
{
    uint32_t* index = static_cast<uint32_t*>(kmem_zalloc(sizeof(uint32_t), KM_SLEEP));
    *index = uint32_t(dnvlist_get_number(params, "log-interface", 0));
    zfw_rproc_assign(rp, index);
    return 0;
}

void zfw_log_dtor(zfw_rproc*, void* data) { kmem_free(data, sizeof(uint32_t)); }

bool zfw_log(zfw_cache* cache, void* data, const zfw_match_info* mi, int* decision)
{
    mbuf* m = cache->nb ? nbuf_head_mbuf(cache->nb) : nullptr;
    if (!m)
        return true;
    zfw_log_header header = {};
    header.length = ZFW_LOG_HEADER_LENGTH;
    header.family = cache->info & ZFW_CACHE_IP4   ? ZFW_LOG_AF_INET
                    : cache->info & ZFW_CACHE_IP6 ? ZFW_LOG_AF_INET6
                                                  : 0;
    header.action = *decision == ZFW_DECISION_PASS ? ZFW_LOG_PASS : ZFW_LOG_BLOCK;
    // The lock-free copy: the packet path may not wait for a flush of the map.
    zfw_ifmap_copylogname(cache->zfw, cache->nb->ifid, header.ifname, sizeof header.ifname);
    strlcpy(header.ruleset, RULESET_NAME, sizeof header.ruleset);
    store<be32>(header.rulenr, uint32_t(mi->rid));
    store<be32>(header.subrulenr, uint32_t(mi->rid >> 32));
    store<be32>(header.uid, ZFW_LOG_NOBODY);
    store<be32>(header.pid, NO_PROCESS);
    store<be32>(header.rule_uid, ZFW_LOG_NOBODY);
    store<be32>(header.rule_pid, NO_PROCESS);
    header.direction = mi->di == ZFW_DIR_IN || mi->di == ZFW_DIR_OUT ? uint8_t(mi->di) : 0;
    (void)zfwlog_tap(*static_cast<const uint32_t*>(data), &header, sizeof header, m);
    return true;
}

constexpr zfw_ext_ops zfw_log_ops = {
    .version = ZFW_EXT_VERSION,
    .context = nullptr,
    .ctor = zfw_log_ctor,
    .dtor = zfw_log_dtor,
    .proc = zfw_log,
};

constinit zfw_ext* log_id;

} // namespace

// The registration with an instance given explicitly.
zfw_ext* zfw_ext_log_init(zfw_instance* zfw) { return zfw_ext_register(zfw, "log", &zfw_log_ops); }
int zfw_ext_log_fini(zfw_instance* zfw, zfw_ext* id) { return zfw_ext_unregister(zfw, id); }

MODULE(MODULE_CLASS_MISC, zfw_ext_log, "zfw");

static int zfw_ext_log_modcmd(module_cmd command, void*)
{
    return zfw_ext_modcmd(command, "log", &zfw_log_ops, &log_id);
}
