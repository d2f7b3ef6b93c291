/*
 * Lets the kernel be crashed on purpose through sysctl, to exercise its panic and debugger paths.
 * Each request is a node under debug.crashme; writing to it makes the forwarder look the request
 * up by its sysctl number and call its function with the value written. Writes are refused until
 * debug.crashme_enable is set, while reads just give 0. The setup must create the root before
 * crashme_add can succeed.
 */
#include "kern/debugger/crashme.h"

#include "arch/mips/intr.h"
#include "kern/debugger/ddb.h"
#include "kern/sync/mutex.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"

// Guards the list. The handler takes it inside the sysctl tree's lock.
static mutex crashme_lock;
static list<crashme_node, &crashme_node::link> first_node{};
static constinit sysctl_dir crashme_root;
static bool crashme_enable;

template <typename Predicate>
static crashme_node* find_request(Predicate wanted)
{
    // Held for the search only, so a request's function runs without it. crashme_mutex_recursion
    // depends on this, as it enters crashme_lock itself.
    mutex_guard held(crashme_lock);
    return first_node.find(wanted);
}

static int crashme_sysctl_forwarder(const sysctl_request& rq)
{
    const crashme_node* request =
        find_request([&](crashme_node* r) { return r->number == rq.node->sysctl_number; });
    if (!request)
        return EINVAL;
    int value = 0;
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    if (!crashme_enable)
        return EACCES;

    printf("%s:%d: invoking \"%s\" (%s)\n", "crashme_sysctl_forwarder", __LINE__, request->name,
           request->description);
    // A nonzero result means that the intended crash did not happen, and panics instead. A
    // function that may come back, like crashme_ddb, returns 0 and the write succeeds.
    if (request->function(value) != 0)
        panic("crashme on %s failed!\n", request->name);
    return 0;
}

int crashme_add(crashme_node* request)
{
    if (crashme_root.path().length == 0 ||
        find_request([=](crashme_node* r) { return strcmp(r->name, request->name) == 0; }))
        return -1;
    // Made without crashme_lock held, since the handler takes that lock inside the tree's. Until
    // the request is on the list below, the forwarder answers EINVAL for the new node.
    const sysctl_dir node = crashme_root.computed<int>(
        request->name, request->description, crashme_sysctl_forwarder, {.flags = SYSCTL_F_READWRITE});
    if (node.error())
        return -1;
    request->number = node.path().number[node.path().length - 1];
    mutex_guard held(crashme_lock);
    first_node.push_back(request);
    return 0;
}

int crashme_remove(crashme_node* request)
{
    {
        mutex_guard held(crashme_lock);
        if (!first_node.contains(request))
            return -1;
        // Off the list first, so the forwarder no longer finds the request even if destroying its
        // node fails. The lock is dropped before the sysctl tree is entered, to keep the lock
        // order.
        first_node.remove(request);
    }
    sysctl_path path = crashme_root.path();
    path.append(request->number);
    if (sysctl_destroyv(nullptr, path) != 0)
        printf("%s: unable to remove %s from sysctl\n", "crashme_remove", request->name);
    return 0;
}

static int crashme_panic(int) { panic("crashme plain old panic"); }

// Through volatile pointers, so that the compiler cannot see what is coming.

static int crashme_null_deref(int)
{
    volatile char* volatile nowhere = nullptr;
    *nowhere = 0;
    return -1;
}

static int crashme_null_jump(int)
{
    void (*volatile nowhere)() = nullptr;
    nowhere();
    return -1;
}

static int crashme_ddb(int)
{
    cpu_Debugger();
    return 0;
}

static int crashme_mutex_recursion(int kind)
{
    constexpr int SPIN_MUTEX = 2;
    if (kind == 0)
        return 0;
    mutex spin;
    if (kind == SPIN_MUTEX) {
        mutex_init(&spin, MUTEX_DEFAULT, IPL_VM);
        printf("%s: initialized\n", "crashme_mutex_recursion");
    }
    // The value written picks the lock: 2 takes the local spin mutex, 0 has already returned, and
    // any other value takes crashme_lock.
    mutex* lock = kind == SPIN_MUTEX ? &spin : &crashme_lock;
    mutex_enter(lock);
    printf("%s: locked once\n", "crashme_mutex_recursion");
    mutex_enter(lock);
    return -1;
}

static constinit crashme_node built_in_requests[] = {
    {"panic", "plain old panic", crashme_panic},
    {"null_deref", "null dereference", crashme_null_deref},
    {"null_jump", "jump to null", crashme_null_jump},
    {"ddb", "enter ddb directly", crashme_ddb},
    {"mutex_recursion", "enter the same mutex twice", crashme_mutex_recursion},
};

SYSCTL_SETUP(selfdebug_crashme)
{
    const sysctl_dir debug = sysctl_dir(log, {}).node("debug", nullptr, {.number = CTL_DEBUG});
    const sysctl_dir root = debug.node("crashme", "Crashme options");
    if (root.error())
        return printf("%s: failed to create sysctl debug.crashme: %d\n", "selfdebug_crashme", root.error());
    crashme_root = root;

    const sysctl_dir enable =
        debug.value("crashme_enable", "Enable crashme", &crashme_enable, {.flags = SYSCTL_F_READWRITE});
    if (enable.error())
        printf("%s: failed to create sysctl debug.crashme_enable: %d\n", "selfdebug_crashme", enable.error());
    for (crashme_node& request : built_in_requests) {
        if (crashme_add(&request) != 0)
            printf("%s: failed to create sysctl debug.crashme.%s\n", "selfdebug_crashme", request.name);
    }
}
