// Rule procedures: named lists of extension calls that a deciding rule runs on its packet. A procedure is
// held by its set, by each rule that names it, and by each packet between its rule's decision and the end
// of its handling; the last release frees it.
#include "kern/alloc/kmem.h"
#include "lib/atomic.h"
#include "lib/libnv/nv.h"
#include "lib/string.h"
#include "net/zfw/zfw_impl.h"

zfw_rprocset* zfw_rprocset_create() { return kmem_new<zfw_rprocset>(KM_SLEEP); }

void zfw_rprocset_destroy(zfw_rprocset* set)
{
    while (zfw_rproc* rp = set->procs.pop_front())
        zfw_rproc_release(rp);
    kmem_delete(set);
}

zfw_rproc* zfw_rprocset_lookup(zfw_rprocset* set, const char* name)
{
    for (zfw_rproc* rp : set->procs)
        if (strncmp(rp->name, name, ZFW_RPROC_NAME_MAX) == 0)
            return rp;
    return nullptr;
}

void zfw_rprocset_insert(zfw_rprocset* set, zfw_rproc* rp) { set->procs.push_front(rp); }

int zfw_rprocset_export(const zfw_rprocset* set, nvlist* reply)
{
    for (const zfw_rproc* rp : set->procs) {
        nvlist* exported = nvlist_create(0);
        nvlist_add_string(exported, "name", rp->name);
        nvlist_add_number(exported, "flags", rp->flags);
        nvlist_append_nvlist_array(reply, "rprocs", exported);
        nvlist_destroy(exported);
    }
    return nvlist_error(reply);
}

zfw_rproc* zfw_rproc_create(const char* name, uint32_t flags)
{
    zfw_rproc* rp = kmem_new<zfw_rproc>(KM_SLEEP);
    strlcpy(rp->name, name, sizeof rp->name);
    rp->flags = flags;
    rp->refcnt = 1;
    return rp;
}

void zfw_rproc_acquire(zfw_rproc* rp) { atomic_inc_uint(&rp->refcnt); }

void zfw_rproc_release(zfw_rproc* rp)
{
    if (atomic_dec_uint_nv(&rp->refcnt) == 0)
        kmem_delete(rp);
}

// A procedure runs its calls in order; it holds none until extensions join the registry.
bool zfw_rproc_run(zfw_cache*, zfw_rproc*, const zfw_match_info*, int*) { return true; }
