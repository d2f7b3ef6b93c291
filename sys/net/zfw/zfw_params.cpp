// Tunables and statistics. A tunable is a named int with a default and a range, which its owner reads
// directly; the registry maps names to their descriptions. Counters are per processor and summed by a
// cross-call, so a reading is not a snapshot.
#include "kern/alloc/kmem.h"
#include "kern/alloc/percpu.h"
#include "kern/sync/thmap.h"
#include "kern/sync/xcall.h"
#include "lib/libnv/nv.h"
#include "lib/string.h"
#include "net/zfw/zfw_impl.h"

// One registration's parameters in a single allocation, the array behind the header. The map's
// values point into params, so a block may be freed only after its names are deleted from the map.
struct zfw_param_block {
    zfw_param_block* next;
    size_t count;
    zfw_param params[];
};

struct zfw_params {
    thmap* map;
    zfw_param_block* blocks;
};

static const zfw_param generic_params[] = {
    {"ip4.reassembly", nullptr, 1, 0, 1},
    {"ip6.reassembly", nullptr, 0, 0, 1},
};

void zfw_param_init(zfw_instance* zfw)
{
    zfw->params = kmem_new<zfw_params>(KM_SLEEP);
    // THMAP_NOCOPY makes the map keep pointers to the names, not copies, so each name's string
    // must outlive its registration.
    zfw->params->map = thmap_create(0, nullptr, THMAP_NOCOPY);
    // The shared table is const and has no targets, so a local copy takes this instance's
    // addresses. Registration copies the entries again, which lets this array die with the call.
    zfw_param params[2] = {generic_params[0], generic_params[1]};
    params[0].valp = &zfw->ip4_reassembly;
    params[1].valp = &zfw->ip6_reassembly;
    zfw_param_register(zfw, params, 2);
}

void zfw_param_fini(zfw_instance* zfw)
{
    zfw_params* registry = zfw->params;
    while (zfw_param_block* block = registry->blocks) {
        registry->blocks = block->next;
        for (size_t i = 0; i < block->count; i++)
            thmap_del(registry->map, block->params[i].name, strlen(block->params[i].name));
        kmem_free(block, sizeof *block + block->count * sizeof(zfw_param));
    }
    // Deletion only stages the map's inner nodes for reclaim; this frees them before the map
    // itself goes.
    thmap_gc(registry->map, thmap_stage_gc(registry->map));
    thmap_destroy(registry->map);
    kmem_delete(registry);
    zfw->params = nullptr;
}

void zfw_param_register(zfw_instance* zfw, const zfw_param* params, size_t count)
{
    zfw_params* registry = zfw->params;
    zfw_param_block* block = static_cast<zfw_param_block*>(
        kmem_zalloc(sizeof(zfw_param_block) + count * sizeof(zfw_param), KM_SLEEP));
    block->count = count;
    // Names must be unique across all blocks, since the map holds one entry per name. Registering
    // also writes the default through valp, overwriting what the owner stored there before.
    for (size_t i = 0; i < count; i++) {
        zfw_param* param = &block->params[i];
        *param = params[i];
        if (!thmap_put(registry->map, param->name, strlen(param->name), param))
            panic("zfw: no memory for parameter %s", param->name);
        *param->valp = param->default_val;
    }
    block->next = registry->blocks;
    registry->blocks = block;
}

// A block is identified by the address of its first parameter's variable: the port map's would be
// found by &pm->min_port. With no match, nothing happens.
void zfw_param_unregister(zfw_instance* zfw, const int* first)
{
    zfw_params* registry = zfw->params;
    // Walking the links rather than the blocks lets the head and a middle block be unlinked by the
    // same assignment.
    for (zfw_param_block** at = &registry->blocks; *at; at = &(*at)->next) {
        zfw_param_block* block = *at;
        // An empty block has no params[0] to read, hence the count test first.
        if (block->count == 0 || block->params[0].valp != first)
            continue;
        *at = block->next;
        for (size_t i = 0; i < block->count; i++)
            thmap_del(registry->map, block->params[i].name, strlen(block->params[i].name));
        thmap_gc(registry->map, thmap_stage_gc(registry->map));
        kmem_free(block, sizeof *block + block->count * sizeof(zfw_param));
        return;
    }
}

void* zfw_param_allocgroup(zfw_instance* zfw, unsigned group, size_t size)
{
    int* block = static_cast<int*>(kmem_zalloc(size, KM_SLEEP));
    zfw->params_group[group] = block;
    return block;
}

// The size must equal the one given at allocation, because kmem keeps no record of it.
void zfw_param_freegroup(zfw_instance* zfw, unsigned group, size_t size)
{
    kmem_free(zfw->params_group[group], size);
    zfw->params_group[group] = nullptr;
}

static zfw_param* find(zfw_instance* zfw, const char* name)
{
    return static_cast<zfw_param*>(thmap_get(zfw->params->map, name, strlen(name)));
}

int zfw_param_check(zfw_instance* zfw, const char* name, int value)
{
    const zfw_param* param = find(zfw, name);
    if (!param)
        return ENOENT;
    // Both bounds are inclusive: with the range 0 to 1, a value of 1 passes and 2 gives EINVAL.
    return value < param->min || value > param->max ? EINVAL : 0;
}

int zfwk_param_get(zfw_instance* zfw, const char* name, int* value)
{
    const zfw_param* param = find(zfw, name);
    if (!param)
        return ENOENT;
    *value = *param->valp;
    return 0;
}

int zfwk_param_set(zfw_instance* zfw, const char* name, int value)
{
    // Success also proves that the name exists, so the second lookup is used without a null test;
    // the block must stay registered in between.
    TRY(zfw_param_check(zfw, name, value));
    *find(zfw, name)->valp = value;
    return 0;
}

int zfw_params_export(zfw_instance* zfw, nvlist* reply)
{
    nvlist* values = nvlist_create(0);
    nvlist* defaults = nvlist_create(0);
    for (const zfw_param_block* block = zfw->params->blocks; block; block = block->next)
        for (size_t i = 0; i < block->count; i++) {
            const zfw_param& param = block->params[i];
            // Widening through int64_t keeps the sign: -1 becomes 64 one bits and reads back as
            // -1.
            nvlist_add_number(values, param.name, uint64_t(int64_t(*param.valp)));
            nvlist_add_number(defaults, param.name, uint64_t(int64_t(param.default_val)));
        }
    // The move hands both lists to the reply, so they are not destroyed here.
    nvlist_move_nvlist(reply, "params", values);
    nvlist_move_nvlist(reply, "params-defaults", defaults);
    return nvlist_error(reply);
}

void zfw_stats_inc(zfw_instance* zfw, zfw_stat_index index)
{
    // The reference keeps the thread on this processor until it is put back, so nothing between
    // the two may sleep.
    zfw_stats* stats = static_cast<zfw_stats*>(percpu_getref(zfw->stats));
    stats->counters[index]++;
    percpu_putref(zfw->stats);
}

// The matching increment may have run on another processor: +1 in one copy and -1 in another
// cancel only in the sum.
void zfw_stats_dec(zfw_instance* zfw, zfw_stat_index index)
{
    zfw_stats* stats = static_cast<zfw_stats*>(percpu_getref(zfw->stats));
    stats->counters[index]--;
    percpu_putref(zfw->stats);
}

static void zfw_stats_collect(void* copy, void* cookie, cpu_info*)
{
    const zfw_stats* own = static_cast<const zfw_stats*>(copy);
    zfw_stats* sum = static_cast<zfw_stats*>(cookie);
    for (unsigned i = 0; i < ZFW_STATS_COUNT; i++)
        sum->counters[i] += own->counters[i];
}

static void zfw_stats_clear_cb(void* copy, void*, cpu_info*) { *static_cast<zfw_stats*>(copy) = {}; }

void zfwk_stats(zfw_instance* zfw, zfw_stats* buffer)
{
    *buffer = {};
    // The callback adds to the buffer, so it has to be zeroed first.
    percpu_foreach_xcall(zfw->stats, XC_HIGHPRI, zfw_stats_collect, buffer);
}

// Counters that also go down lose their balance here: an increment wiped now and decremented later
// leaves the sum one too low.
void zfwk_stats_clear(zfw_instance* zfw)
{
    percpu_foreach_xcall(zfw->stats, XC_HIGHPRI, zfw_stats_clear_cb, nullptr);
}
