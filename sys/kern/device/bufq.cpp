// The registry of queue strategies, and what is the same for all of them.
#include "kern/device/bufq.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/device/bufq_strategy.h"
#include "kern/sync/mutex.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"

static mutex bufq_mutex; // guards the list and the use counts
static hlist<bufq_strat, &bufq_strat::link> bufq_strat_list;

int bufq_register(bufq_strat* strategy)
{
    mutex_guard held(bufq_mutex);
    strategy->use_count = 0;
    bufq_strat_list.push_front(strategy);
    return 0;
}

int bufq_unregister(bufq_strat* strategy)
{
    mutex_guard held(bufq_mutex);
    if (strategy->use_count)
        return EBUSY;
    bufq_strat_list.remove(strategy);
    return 0;
}

int bufq_strategy_command(bufq_strat* strategy, module_cmd command)
{
    switch (command) {
    case MODULE_CMD_INIT:
        return bufq_register(strategy);
    case MODULE_CMD_FINI:
        return bufq_unregister(strategy);
    default:
        return ENOTTY;
    }
}

static bufq_strat* default_strategy()
{
    bufq_strat* best = bufq_strat_list.first();
    if (!best)
        panic("bufq_alloc: no strategy");
    for (bufq_strat* strategy : bufq_strat_list)
        if (strategy->priority > best->priority)
            best = strategy;
    return best;
}

static bufq_strat* find_or_load(const char* name)
{
    for (;;) {
        if (bufq_strat* found =
                bufq_strat_list.find([&](bufq_strat* s) { return strcmp(s->name, name) == 0; }))
            return found;

        const unsigned generation = module_gen;
        mutex_released unlocked(bufq_mutex);
        const char* module = kmem_asprintf("bufq_%s", name);
        module_autoload(module, MODULE_CLASS_BUFQ);
        kmem_strfree(module);
        if (module_gen == generation)
            return nullptr;
    }
}

int bufq_alloc(bufq** result, const char* name, int flags)
{
    if (!(flags & BUFQ_KEY_MASK))
        flags |= BUFQ_KEY_RAWBLOCK;
    if ((flags & BUFQ_KEY_MASK) > BUFQ_KEY_CYLINDER)
        panic("bufq_alloc: sort out of range");

    bufq_strat* strategy;
    {
        mutex_guard held(bufq_mutex);
        strategy = name ? find_or_load(name) : nullptr;
        if (!strategy && name && (flags & BUFQ_NAMED_ONLY))
            return ENOENT;
        if (!strategy)
            strategy = default_strategy();
        strategy->use_count++;
    }

    bufq* queue = kmem_new<bufq>();
    queue->flags = flags;
    queue->strategy = strategy;
    strategy->init(queue);
    *result = queue;
    return 0;
}

void bufq_free(bufq* queue)
{
    KASSERT(!bufq_peek(queue));
    queue->fini(queue);
    {
        mutex_guard held(bufq_mutex);
        queue->strategy->use_count--;
    }
    kmem_delete(queue);
}

void bufq_drain(bufq* queue)
{
    while (buf* bp = bufq_get(queue))
        biofail(bp, EIO);
}

void bufq_move(bufq* to, bufq* from)
{
    while (buf* bp = bufq_get(from))
        bufq_put(to, bp);
}

const char* bufq_getstrategyname(const bufq* queue) { return queue->strategy->name; }

static int sysctl_bufq_strategies(const sysctl_request& rq)
{
    sysctl_output out(rq);
    mutex_guard held(bufq_mutex);
    if (bufq_strat_list.empty())
        TRY(out.put("NULL", sizeof("NULL")));
    for (const bufq_strat* strategy : bufq_strat_list) {
        TRY(out.put(strategy->name, strlen(strategy->name)));
        TRY(out.put(bufq_strat_list.next(strategy) ? " " : "", 1));
    }
    *rq.oldlenp = out.needed();
    return 0;
}

void bufq_init()
{
    mutex_init(&bufq_mutex, MUTEX_DEFAULT, IPL_NONE);
    sysctl_dir(nullptr, {CTL_KERN})
        .node("bufq", "buffer queue subtree")
        .computed<char>("strategies", "List of bufq strategies present", sysctl_bufq_strategies);
}
