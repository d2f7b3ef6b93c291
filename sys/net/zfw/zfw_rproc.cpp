// Rule procedures and the extension registry. A procedure runs its extension calls in order on each packet
// its rule (or a connection the rule made) decides. Extensions are modules that register by name; a
// configuration naming one not yet registered loads its module on demand.
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "lib/atomic.h"
#include "lib/libnv/nv.h"
#include "lib/string.h"
#include "net/zfw/zfw_impl.h"

namespace {

// Keeps a locked list of named extensions and builds procedures out of calls to them. Building a
// procedure finds each extension, loading a module if need be, counts a reference on it and runs
// its constructor. Running it goes through the filled slots in order, and dropping its last
// reference runs the destructors and gives the extension references back. An extension's count
// rises only under ext_lock, which lets unregistering rely on a zero seen there.
constexpr size_t EXT_MODULE_NAME = 72;
constexpr char EXT_MODULE_PREFIX[] = "zfw_ext_";

zfw_ext* lookup_locked(zfw_instance* zfw, const char* name)
{
    for (zfw_ext* ext : zfw->exts)
        if (strncmp(ext->name, name, ZFW_EXT_NAME_MAX) == 0)
            return ext;
    return nullptr;
}

} // namespace

void zfw_ext_init(zfw_instance* zfw) { mutex_init(&zfw->ext_lock, MUTEX_DEFAULT, IPL_NONE); }

void zfw_ext_fini(zfw_instance* zfw)
{
    // The extensions' modules unregister before the filter's own goes.
    while (zfw_ext* ext = zfw->exts.pop_front())
        kmem_delete(ext);
    mutex_destroy(&zfw->ext_lock);
}

zfw_ext* zfw_ext_register(zfw_instance* zfw, const char* name, const zfw_ext_ops* ops)
{
    zfw_ext* ext = kmem_new<zfw_ext>(KM_SLEEP);
    strlcpy(ext->name, name, sizeof ext->name);
    ext->ops = ops;
    mutex_guard held(zfw->ext_lock);
    // Checked under the same lock as the insertion, so two modules racing for one name cannot both
    // register; the loser gets null, which zfw_ext_modcmd turns into EEXIST.
    if (lookup_locked(zfw, ext->name)) {
        kmem_delete(ext);
        return nullptr;
    }
    zfw->exts.push_front(ext);
    return ext;
}

int zfw_ext_unregister(zfw_instance* zfw, zfw_ext* ext)
{
    if (atomic_load_acquire(&ext->refcnt))
        return EBUSY;
    {
        mutex_guard held(zfw->ext_lock);
        // Checked again under the lock: zfw_ext_construct raises the count only while holding it,
        // so a zero here stays zero until the extension is off the list.
        if (atomic_load_acquire(&ext->refcnt))
            return EBUSY;
        zfw->exts.remove(ext);
    }
    kmem_delete(ext);
    return 0;
}

// The extension comes back without a reference and may be unregistered once the lock is dropped; a
// caller that keeps it must look again and count it, as zfw_ext_construct does.
zfw_ext* zfw_ext_lookup(zfw_instance* zfw, const char* name, bool autoload)
{
    {
        mutex_guard held(zfw->ext_lock);
        if (zfw_ext* ext = lookup_locked(zfw, name))
            return ext;
    }
    if (!autoload)
        return nullptr;
    char module[EXT_MODULE_NAME];
    // snprintf returns the length it wanted, so a name too long is refused, not cut to another
    // module's name. The prefix takes 8 characters: a name of 63 makes 71 and fits, one of 64
    // makes 72 and fails.
    if (size_t(snprintf(module, sizeof module, "%s%s", EXT_MODULE_PREFIX, name)) >= sizeof module)
        return nullptr;
    // The lock is free here because the module's init registers through zfw_ext_register, which
    // takes it.
    if (module_autoload(module, MODULE_CLASS_MISC) != 0)
        return nullptr;
    mutex_guard held(zfw->ext_lock);
    return lookup_locked(zfw, name);
}

int zfw_ext_construct(zfw_instance* zfw, const char* name, zfw_rproc* rp, const nvlist* params)
{
    if (rp->count == ZFW_MAX_RPROC_CALLS)
        return ENOSPC;
    // The lookup may load the module; the reference keeps it registered from then on.
    zfw_ext* ext = zfw_ext_lookup(zfw, name, true);
    if (!ext)
        return ENOENT;
    {
        mutex_guard held(zfw->ext_lock);
        if (lookup_locked(zfw, name) != ext)
            return ENOENT; // unregistered meanwhile
        atomic_inc_uint(&ext->refcnt);
    }
    if (const int error = ext->ops->ctor(rp, params)) {
        atomic_dec_uint(&ext->refcnt);
        return error;
    }
    // The count moves only after the constructor succeeded, so zfw_rproc_assign stored its data in
    // this same slot, and a failed call leaves none for the release to destroy.
    rp->ext[rp->count++] = ext;
    return 0;
}

int zfw_ext_modcmd(int command, const char* name, const zfw_ext_ops* ops, zfw_ext** id)
{
    zfw_instance* zfw = zfw_getkernctx();
    switch (command) {
    case MODULE_CMD_INIT:
        *id = zfw_ext_register(zfw, name, ops);
        return *id ? 0 : EEXIST;
    case MODULE_CMD_FINI:
        TRY(zfw_ext_unregister(zfw, *id));
        *id = nullptr;
        return 0;
    case MODULE_CMD_AUTOUNLOAD:
        return zfw_autounload_p() ? 0 : EBUSY;
    default:
        return ENOTTY;
    }
}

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

// The set takes over the reference the procedure was created with; zfw_rprocset_destroy gives it
// back.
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
    zfw_rproc* rp = static_cast<zfw_rproc*>(kmem_intr_zalloc(sizeof(zfw_rproc), KM_SLEEP));
    strlcpy(rp->name, name, sizeof rp->name);
    rp->flags = flags;
    rp->refcnt = 1;
    return rp;
}

void zfw_rproc_acquire(zfw_rproc* rp) { atomic_inc_uint(&rp->refcnt); }

void zfw_rproc_release(zfw_rproc* rp)
{
    membar_release();
    if (atomic_dec_uint_nv(&rp->refcnt) != 0)
        return;
    membar_acquire();
    for (unsigned i = 0; i < rp->count; i++) {
        rp->ext[i]->ops->dtor(rp, rp->data[i]);
        // Dropped after the destructor has run, since at zero the extension may be unregistered
        // and its module unloaded.
        atomic_dec_uint(&rp->ext[i]->refcnt);
    }
    kmem_intr_free(rp, sizeof *rp);
}

const char* zfw_rproc_getname(const zfw_rproc* rp) { return rp->name; }

// The slot under construction is the one at the current count of calls.
void zfw_rproc_assign(zfw_rproc* rp, void* data) { rp->data[rp->count] = data; }

bool zfw_rproc_run(zfw_cache* cache, zfw_rproc* rp, const zfw_match_info* mi, int* decision)
{
    for (unsigned i = 0; i < rp->count; i++) {
        if (!rp->ext[i]->ops->proc(cache, rp->data[i], mi, decision))
            return false;
        if (!cache->nb || !nbuf_head_mbuf(cache->nb))
            return true; // lost while being made writable: the handler finds no packet to hand back
        if (nbuf_flag_p(cache->nb, NBUF_DATAREF_RESET))
            zfw_recache(cache);
    }
    return true;
}
