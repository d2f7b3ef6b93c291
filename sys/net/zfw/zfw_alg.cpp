// Application-level gateways: protocol modules that take part in connection lookup and NAT. At most four
// per instance. Packets call their operations inside the configuration's read section; a slot's match is
// published last, so a packet never reaches a gateway whose other operations are not in place, and
// removal waits for readers before it detaches the gateway from NAT entries.
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "lib/atomic.h"
#include "lib/libnv/nv.h"
#include "lib/string.h"
#include "net/zfw/zfw_impl.h"

namespace {

// Keeps an instance's table of gateways and calls their operations for packets. Registration and
// removal hold the configuration lock, while the packet functions walk the slots inside a read
// section, load each operation once and skip null ones. The table's count is therefore a
// high-water mark: a removed gateway leaves a hole that a later registration fills.
// zfw_alg_construct() finds a gateway by name and loads its module when it is not registered yet.
constexpr size_t ALG_MODULE_NAME = 72;
constexpr char MODULE_PREFIX[] = "zfw_alg_";

zfw_alg* lookup_locked(zfw_algset* set, const char* name)
{
    for (unsigned i = 0; i < set->count; i++)
        if (set->algs[i].name && strcmp(set->algs[i].name, name) == 0)
            return &set->algs[i];
    return nullptr;
}

} // namespace

// Must run before the other functions here, which use algset without testing it.
void zfw_alg_init(zfw_instance* zfw) { zfw->algset = kmem_new<zfw_algset>(KM_SLEEP); }

void zfw_alg_fini(zfw_instance* zfw)
{
    kmem_delete(zfw->algset);
    zfw->algset = nullptr;
}

zfw_alg* zfw_alg_register(zfw_instance* zfw, const char* name, const zfwa_funcs* funcs)
{
    zfw_config_enter(zfw);
    scope_exit unlock([&] { zfw_config_exit(zfw); });
    zfw_algset* set = zfw->algset;
    // A name already registered gives null, as does a full table further down.
    if (lookup_locked(set, name))
        return nullptr;
    unsigned slot = 0;
    while (slot < ZFW_MAX_ALGS && set->algs[slot].name)
        slot++;
    if (slot == ZFW_MAX_ALGS)
        return nullptr;
    zfw_alg* alg = &set->algs[slot];
    // The pointer is kept, not a copy, so the string must stay valid until the gateway is
    // unregistered.
    alg->name = name;
    alg->slot = slot;
    zfwa_funcs* ops = &set->funcs[slot];
    ops->destroy = funcs->destroy;
    // destroy is made visible before the operations through which packets reach the gateway, as a
    // NAT entry it takes on may later be released through destroy.
    membar_producer();
    ops->translate = funcs->translate;
    ops->inspect = funcs->inspect;
    ops->match = funcs->match;
    membar_producer();
    // Raised after the operations are stored, so that the slot is not counted before they are in
    // place. Refilling slot 1 of 3 leaves max(3, 2) = 3.
    set->count = max(set->count, slot + 1);
    return alg;
}

int zfw_alg_unregister(zfw_instance* zfw, zfw_alg* alg)
{
    zfw_config* config = zfw_config_enter(zfw);
    scope_exit unlock([&] { zfw_config_exit(zfw); });
    zfwa_funcs* ops = &zfw->algset->funcs[alg->slot];
    ops->match = nullptr;
    ops->translate = nullptr;
    ops->inspect = nullptr;
    // Once this returns, no packet is still running an operation loaded before the pointers were
    // cleared.
    zfw_config_sync(zfw);
    // destroy is still set at this point, so NAT entries being released can call it until they are
    // detached from the gateway.
    zfw_ruleset_freealg(config->nat_ruleset, alg);
    ops->destroy = nullptr;
    // A null name is what marks the slot as free for zfw_alg_register().
    alg->name = nullptr;
    return 0;
}

zfw_alg* zfw_alg_construct(zfw_instance* zfw, const char* name)
{
    {
        zfw_config_enter(zfw);
        zfw_alg* alg = lookup_locked(zfw->algset, name);
        zfw_config_exit(zfw);
        if (alg)
            return alg;
    }
    char module[ALG_MODULE_NAME];
    // snprintf returns the full length it needed. The prefix takes 8 characters, so a name of 63
    // fits, while one of 64 gives 72 and is refused rather than cut to another module's name.
    if (size_t(snprintf(module, sizeof module, "%s%s", MODULE_PREFIX, name)) >= sizeof module)
        return nullptr;
    // Called without the configuration lock, because a gateway registers through
    // zfw_alg_register(), which takes it.
    if (module_autoload(module, MODULE_CLASS_MISC) != 0)
        return nullptr;
    zfw_config_enter(zfw);
    // Looked up again, since loading the module does not prove that it registered a gateway of
    // this name; if it did not, the result is null.
    zfw_alg* alg = lookup_locked(zfw->algset, name);
    zfw_config_exit(zfw);
    return alg;
}

bool zfw_alg_match(zfw_cache* cache, zfw_nat* nat, int di)
{
    zfw_instance* zfw = cache->zfw;
    const zfw_algset* set = zfw->algset;
    bool matched = false;
    const int cookie = zfw_config_read_enter(zfw);
    // The first gateway to match ends the walk, so lower slots take precedence.
    for (unsigned i = 0; i < set->count && !matched; i++)
        if (const auto match = atomic_load_consume(&set->funcs[i].match))
            matched = match(cache, nat, di);
    zfw_config_read_exit(zfw, cookie);
    return matched;
}

void zfw_alg_exec(zfw_cache* cache, zfw_nat* nat, unsigned flow)
{
    zfw_instance* zfw = cache->zfw;
    const zfw_algset* set = zfw->algset;
    const int cookie = zfw_config_read_enter(zfw);
    // Unlike matching, this offers the packet to all gateways and ignores their results; nothing
    // here checks which of them took on the NAT entry.
    for (unsigned i = 0; i < set->count; i++)
        if (const auto translate = atomic_load_consume(&set->funcs[i].translate))
            (void)translate(cache, nat, flow);
    zfw_config_read_exit(zfw, cookie);
}

zfw_conn* zfw_alg_conn(zfw_cache* cache, int di)
{
    zfw_instance* zfw = cache->zfw;
    const zfw_algset* set = zfw->algset;
    zfw_conn* conn = nullptr;
    const int cookie = zfw_config_read_enter(zfw);
    // Stops at the first gateway that returns a connection; null means that none did.
    for (unsigned i = 0; i < set->count && !conn; i++)
        if (const auto inspect = atomic_load_consume(&set->funcs[i].inspect))
            conn = inspect(cache, di);
    zfw_config_read_exit(zfw, cookie);
    return conn;
}

void zfw_alg_destroy(zfw_instance* zfw, zfw_alg* alg, zfw_nat* nat, zfw_conn* conn)
{
    if (const auto destroy = zfw->algset->funcs[alg->slot].destroy)
        destroy(zfw, nat, conn);
}

int zfw_alg_export(zfw_instance* zfw, nvlist* reply)
{
    const zfw_algset* set = zfw->algset;
    for (unsigned i = 0; i < set->count; i++) {
        if (!set->algs[i].name)
            continue;
        nvlist* alg = nvlist_create(0);
        nvlist_add_string(alg, "name", set->algs[i].name);
        nvlist_append_nvlist_array(reply, "algs", alg);
        // Appending to the array copies the list, so the local one is destroyed here.
        nvlist_destroy(alg);
    }
    // libnv remembers a failed addition in the list itself, so one check at the end covers the
    // whole loop.
    return nvlist_error(reply);
}
