#include "kern/module/hook.h"

#include "arch/mips/cpu.h"
#include "kern/alloc/kmem.h"
#include "kern/exec/exec.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/sync/condvar.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/rwlock.h"
#include "lib/list.h"
#include "lib/string.h"

static mutex module_hook_lock;
static condvar module_hook_cv{};
static pserialize* module_hook_psz;
static mutex exechook_lock;

void module_hook_init()
{
    mutex_init(&exechook_lock, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&module_hook_lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&module_hook_cv, "mod_hook");
    module_hook_psz = pserialize_create();
}

void module_hook_set(bool* hooked, localcount* users)
{
    KASSERT(!*hooked);
    localcount_init(users);
    pserialize_perform(module_hook_psz);
    *hooked = true;
}

void module_hook_unset(bool* hooked, localcount* users)
{
    mutex_guard held(module_hook_lock);
    *hooked = false;
    pserialize_perform(module_hook_psz);
    localcount_drain(users, &module_hook_cv, &module_hook_lock);
    localcount_fini(users);
}

bool module_hook_tryenter(bool* hooked, localcount* users)
{
    pserialize_read_guard section;
    if (!*hooked)
        return false;
    localcount_acquire(users);
    return true;
}

void module_hook_exit(localcount* users) { localcount_release(users, &module_hook_cv, &module_hook_lock); }

struct event_hook {
    list_link<event_hook> link;
    void (*function)(); // of the type that its list calls for
    void* arg;
    char name[16]; // of a power hook
};

// A list whose functions take Args.
template <typename... Args>
class event_hook_list : public list<event_hook, &event_hook::link> {
public:
    event_hook* establish(void (*function)(Args...), void* arg)
    {
        auto* const hook = kmem_new<event_hook>(KM_NOSLEEP);
        if (hook) {
            hook->function = reinterpret_cast<void (*)()>(function);
            hook->arg = arg;
            push_front(hook);
        }
        return hook;
    }

    void disestablish(event_hook* hook)
    {
        // A shutdown hook that has run is on no list any more.
        if (contains(hook))
            remove(hook);
        kmem_delete(hook);
    }

    static void call(const event_hook* hook, Args... args)
    {
        reinterpret_cast<void (*)(Args...)>(hook->function)(args...);
    }
};

static constinit event_hook_list<void*> shutdownhook_list, critpollhook_list;
static constinit event_hook_list<device*> mountroothook_list;
static constinit event_hook_list<proc*, void*> exechook_list, exithook_list;
static constinit event_hook_list<proc*, proc*> forkhook_list;
static constinit event_hook_list<int, void*> powerhook_list;

int powerhook_debug; // for the debugger to set

event_hook* shutdownhook_establish(void (*function)(void*), void* arg)
{
    return shutdownhook_list.establish(function, arg);
}

void shutdownhook_disestablish(event_hook* hook) { shutdownhook_list.disestablish(hook); }

// A hook that panics brings the system back here, and must not be met again.
void doshutdownhooks()
{
    while (const event_hook* hook = shutdownhook_list.pop_front())
        shutdownhook_list.call(hook, hook->arg);
}

event_hook* mountroothook_establish(void (*function)(device*), device* dev)
{
    return mountroothook_list.establish(function, dev);
}

void mountroothook_disestablish(event_hook* hook) { mountroothook_list.disestablish(hook); }

void mountroothook_destroy()
{
    while (event_hook* hook = mountroothook_list.pop_front())
        kmem_delete(hook);
}

void domountroothook(device* root)
{
    if (const event_hook* hook = mountroothook_list.find([=](const event_hook* h) { return h->arg == root; }))
        mountroothook_list.call(hook, root);
}

static void run_process_hooks(const event_hook_list<proc*, void*>& hooks, proc* p)
{
    for (const event_hook* hook : hooks)
        hooks.call(hook, p, hook->arg);
}

// Exec hooks may sleep, and one may be taken away while an exec is inside it: a process file system's goes
// at its unmount, which that very hook may be waiting for. A hook taken away during a walk stays on the list
// without its function until the last walk is over. exechook_lock guards the list and the count of walks.
static unsigned exechook_walks;

event_hook* exechook_establish(void (*function)(proc*, void*), void* arg)
{
    mutex_guard held(exechook_lock);
    return exechook_list.establish(function, arg);
}

void exechook_disestablish(event_hook* hook)
{
    mutex_guard held(exechook_lock);
    if (exechook_walks > 0)
        hook->function = nullptr;
    else
        exechook_list.disestablish(hook);
}

void doexechooks(proc* p)
{
    mutex_guard held(exechook_lock);
    exechook_walks++;
    for (const event_hook* hook : exechook_list) {
        if (!hook->function)
            continue;
        const auto function = reinterpret_cast<void (*)(proc*, void*)>(hook->function);
        void* const arg = hook->arg;
        mutex_released unlocked(exechook_lock);
        function(p, arg);
    }
    if (--exechook_walks == 0) {
        for (event_hook* hook : exechook_list.removable())
            if (!hook->function)
                exechook_list.disestablish(hook);
    }
}

event_hook* exithook_establish(void (*function)(proc*, void*), void* arg)
{
    rw_guard held(exec_lock, RW_WRITER);
    return exithook_list.establish(function, arg);
}

void exithook_disestablish(event_hook* hook)
{
    rw_guard held(exec_lock, RW_WRITER);
    exithook_list.disestablish(hook);
}

void doexithooks(proc* p) { run_process_hooks(exithook_list, p); }

event_hook* forkhook_establish(void (*function)(proc*, proc*))
{
    return forkhook_list.establish(function, nullptr);
}
void forkhook_disestablish(event_hook* hook) { forkhook_list.disestablish(hook); }

void doforkhooks(proc* child, proc* parent)
{
    for (const event_hook* hook : forkhook_list)
        forkhook_list.call(hook, child, parent);
}

event_hook* critpollhook_establish(void (*function)(void*), void* arg)
{
    return critpollhook_list.establish(function, arg);
}

void critpollhook_disestablish(event_hook* hook) { critpollhook_list.disestablish(hook); }

void docritpollhooks()
{
    for (const event_hook* hook : critpollhook_list)
        critpollhook_list.call(hook, hook->arg);
}

event_hook* powerhook_establish(const char* name, void (*function)(int, void*), void* arg)
{
    event_hook* const hook = powerhook_list.establish(function, arg);
    if (hook) {
        strlcpy(hook->name, name, sizeof(hook->name));
        aprint_error("%s: WARNING: powerhook_establish is deprecated\n", name);
    }
    return hook;
}

void powerhook_disestablish(event_hook* hook) { powerhook_list.disestablish(hook); }

void dopowerhooks(int why)
{
    static constexpr const char* reasons[] = {"resume",     "suspend",     "standby",
                                              "softresume", "softsuspend", "softstandby"};
    const char* const reason = unsigned(why) < countof(reasons) ? reasons[why] : "???";
    const bool resuming = why == PWR_RESUME || why == PWR_SOFTRESUME;

    for (const event_hook* hook = resuming ? powerhook_list.last() : powerhook_list.first(); hook;
         hook = resuming ? hook->link.prev : hook->link.next) {
        if (powerhook_debug)
            printf("dopowerhooks %s: %s (%p)\n", reason, hook->name, hook);
        powerhook_list.call(hook, why, hook->arg);
    }
    if (powerhook_debug)
        printf("dopowerhooks: %s done\n", reason);
}

struct simplehook_entry {
    list_link<simplehook_entry> link;
    void (*function)(void*); // null once removed during a run, at whose end it is freed
    void* arg;
};

struct simplehook {
    mutex lock; // guards all below
    list<simplehook_entry, &simplehook_entry::link> entries;
    lwp* runner;
    const simplehook_entry* active;
    condvar returned;
    char name[128];
};

simplehook* simplehook_create(int ipl, const char* name)
{
    auto* const hooks = kmem_new<simplehook>();
    mutex_init(&hooks->lock, MUTEX_DEFAULT, ipl);
    strlcpy(hooks->name, name, sizeof(hooks->name));
    cv_init(&hooks->returned, hooks->name);
    return hooks;
}

void simplehook_destroy(simplehook* hooks)
{
    while (simplehook_entry* hook = hooks->entries.pop_front())
        kmem_delete(hook);
    cv_destroy(&hooks->returned);
    mutex_destroy(&hooks->lock);
    kmem_delete(hooks);
}

simplehook_entry* simplehook_establish(simplehook* hooks, void (*function)(void*), void* arg)
{
    auto* const hook = kmem_new<simplehook_entry>();
    *hook = {.function = function, .arg = arg};
    mutex_guard held(hooks->lock);
    hooks->entries.push_front(hook);
    return hook;
}

// Returns whether another thread is inside the hook's function.
static bool remove_simplehook(simplehook* hooks, simplehook_entry* hook)
{
    mutex_guard held(hooks->lock);
    if (hooks->runner) {
        hook->function = nullptr;
        return hooks->active == hook && hooks->runner != curlwp;
    }
    hooks->entries.remove(hook);
    kmem_delete(hook);
    return false;
}

void simplehook_disestablish(simplehook* hooks, simplehook_entry* hook, mutex* callers_lock)
{
    if (!remove_simplehook(hooks, hook))
        return;

    if (callers_lock)
        mutex_exit(callers_lock);
    {
        mutex_guard held(hooks->lock);
        while (hooks->active == hook)
            cv_wait(&hooks->returned, &hooks->lock);
    }
    if (callers_lock)
        mutex_enter(callers_lock);
}

int simplehook_dohooks(simplehook* hooks)
{
    mutex_guard held(hooks->lock);
    if (hooks->runner)
        return EBUSY;

    hooks->runner = curlwp;
    for (const simplehook_entry* hook : hooks->entries) {
        const auto function = hook->function;
        if (!function)
            continue;
        hooks->active = hook;
        {
            mutex_released unlocked(hooks->lock);
            function(hook->arg);
        }
        hooks->active = nullptr;
        cv_broadcast(&hooks->returned);
    }

    for (simplehook_entry* hook : hooks->entries.removable()) {
        if (!hook->function) {
            hooks->entries.remove(hook);
            kmem_delete(hook);
        }
    }
    hooks->runner = nullptr;
    return 0;
}

bool simplehook_has_hooks(simplehook* hooks)
{
    mutex_guard held(hooks->lock);
    return !hooks->entries.empty();
}
