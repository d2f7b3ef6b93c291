// The "rndblock" extension: blocks a share of the packets its procedure slot sees, every n-th one or a
// random fraction in hundredths of a percent. It is built in as the module "zfw_ext_rndblock", which needs
// "zfw".
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/module/module.h"
#include "lib/atomic.h"
#include "lib/libnv/nv.h"
#include "net/zfw/zfw_impl.h"

namespace {

constexpr uint32_t PERCENTAGE_SCALE = 10000;

struct rndblock_params {
    uint32_t mod;
    volatile uint32_t counter; // the same slot runs on every processor
    uint32_t percentage;
};

int zfw_ext_rndblock_ctor(zfw_rproc* rp, const nvlist* params)
{
    rndblock_params* rp_params =
        static_cast<rndblock_params*>(kmem_zalloc(sizeof(rndblock_params), KM_SLEEP));
    rp_params->mod = uint32_t(dnvlist_get_number(params, "mod", 0));
    rp_params->percentage = uint32_t(dnvlist_get_number(params, "percentage", 0));
    zfw_rproc_assign(rp, rp_params);
    return 0;
}

void zfw_ext_rndblock_dtor(zfw_rproc*, void* data) { kmem_free(data, sizeof(rndblock_params)); }

bool zfw_ext_rndblock(zfw_cache*, void* data, const zfw_match_info*, int* decision)
{
    rndblock_params* params = static_cast<rndblock_params*>(data);
    if (*decision == ZFW_DECISION_BLOCK)
        return true;
    const uint32_t seen = atomic_inc_uint_nv(&params->counter);
    if (params->mod && seen % params->mod == 0)
        *decision = ZFW_DECISION_BLOCK;
    if (params->percentage && params->percentage >= cprng_fast32() % PERCENTAGE_SCALE)
        *decision = ZFW_DECISION_BLOCK;
    return true;
}

constexpr zfw_ext_ops zfw_rndblock_ops = {
    .version = ZFW_EXT_VERSION,
    .context = nullptr,
    .ctor = zfw_ext_rndblock_ctor,
    .dtor = zfw_ext_rndblock_dtor,
    .proc = zfw_ext_rndblock,
};

constinit zfw_ext* rndblock_id;

} // namespace

// The registration with an instance given explicitly.
zfw_ext* zfw_ext_rndblock_init(zfw_instance* zfw)
{
    return zfw_ext_register(zfw, "rndblock", &zfw_rndblock_ops);
}
int zfw_ext_rndblock_fini(zfw_instance* zfw, zfw_ext* id) { return zfw_ext_unregister(zfw, id); }

MODULE(MODULE_CLASS_MISC, zfw_ext_rndblock, "zfw");

static int zfw_ext_rndblock_modcmd(module_cmd command, void*)
{
    return zfw_ext_modcmd(command, "rndblock", &zfw_rndblock_ops, &rndblock_id);
}
