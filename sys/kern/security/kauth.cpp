// Scopes, their listeners, and how the listeners' answers become a decision.
#include "kern/alloc/kmem.h"
#include "kern/security/kauth_private.h"
#include "kern/security/secmodel.h"
#include "kern/sync/rwlock.h"
#include "kern/sync/sleepq.h"
#include "kern/vfs/vnode.h"
#include "lib/atomic.h"
#include "lib/list.h"
#include "lib/string.h"

// One registration, made by add_listener() and freed by kauth_unlisten_scope(). The pointer back
// to the scope lets the latter work from the listener alone, with no lookup by name.
struct kauth_listener {
    list_link<kauth_listener> link;
    kauth_listener_fn* callback;
    kauth_scope* scope;
    kauth_action deniable; // each action that it may deny has one of these
};

// The id is the registrant's own string, which find_scope() goes on reading, so it must stay valid
// as long as the scope is registered.
struct kauth_scope {
    list_link<kauth_scope> link;
    const char* id;
    void* cookie;
    list<kauth_listener, &kauth_listener::link> listeners;
    kauth_action deniable = 0; // of all the listeners; read without the lock
    unsigned walkers = 0;      // decisions under way, which walk the listeners without the lock
};

// A copy of the vnode scope's mask, kept by set_deniable(), so that kauth_authorize_vnode() can
// test it in line without knowing the layout of a scope. While it is zero, each question that the
// file system allows is answered without a call.
constinit kauth_action kauth_vnode_deniable;

// Taken only as a writer: registering and removing exclude one another, while decide() walks the
// listeners without it.
static rwlock kauth_lock; // guards changes to all the lists
static list<kauth_scope, &kauth_scope::link> scopes;

// Null until kauth_init() fills them in. The wrappers below pass them to decide(), which follows
// the pointer for any ordinary credential, so no such question may be asked earlier.
static kauth_scope *kauth_builtin_scope_cred, *kauth_builtin_scope_generic, *kauth_builtin_scope_system,
    *kauth_builtin_scope_process, *kauth_builtin_scope_network, *kauth_builtin_scope_machdep,
    *kauth_builtin_scope_device, *kauth_builtin_scope_vnode;

// The lock comes first because each registration below takes it.
void kauth_init()
{
    rw_init(&kauth_lock);
    kauth_cred_init();

    // No default listener is given: set_deniable() recognises the vnode scope by its global
    // pointer, which is assigned only after the registration returns.
    const auto builtin = [](const char* id) { return kauth_register_scope(id, nullptr, nullptr); };
    kauth_builtin_scope_cred = builtin(KAUTH_SCOPE_CRED);
    kauth_builtin_scope_generic = builtin(KAUTH_SCOPE_GENERIC);
    kauth_builtin_scope_system = builtin(KAUTH_SCOPE_SYSTEM);
    kauth_builtin_scope_process = builtin(KAUTH_SCOPE_PROCESS);
    kauth_builtin_scope_network = builtin(KAUTH_SCOPE_NETWORK);
    kauth_builtin_scope_machdep = builtin(KAUTH_SCOPE_MACHDEP);
    kauth_builtin_scope_device = builtin(KAUTH_SCOPE_DEVICE);
    kauth_builtin_scope_vnode = builtin(KAUTH_SCOPE_VNODE);
}

// No two scopes have one name, and most callers give a scope's name as the very string it was registered
// with, which is looked for first: the names share a long beginning that each comparison would read.
static kauth_scope* find_scope(const char* id)
{
    // Compares addresses only, so the usual lookup reads no characters.
    if (kauth_scope* same = scopes.find([=](const kauth_scope* scope) { return scope->id == id; }))
        return same;
    // The same name may still come from a string at another address. An unknown name, as in each
    // new registration, costs both passes.
    return scopes.find([=](const kauth_scope* scope) { return strcmp(scope->id, id) == 0; });
}

// The caller holds kauth_lock as writer. Changes to a scope's mask go through here so that the
// vnode copy cannot drift from it.
static void set_deniable(kauth_scope* scope, kauth_action deniable)
{
    scope->deniable = deniable;
    if (scope == kauth_builtin_scope_vnode)
        kauth_vnode_deniable = deniable;
}

// The caller holds kauth_lock as writer. The mask can only widen here: a scope at 0x2 that gains a
// listener for 0x4 goes to 0x6.
static kauth_listener* add_listener(kauth_scope* scope, kauth_listener_fn* callback, kauth_action deniable)
{
    auto* const listener = kmem_new<kauth_listener>();
    listener->callback = callback;
    listener->scope = scope;
    listener->deniable = deniable;
    // In the other order a vnode question could be answered in line, by the old mask, although a
    // listener that might deny it was already on the list.
    set_deniable(scope, scope->deniable | deniable); // before the listener can be heard
    compiler_barrier();                              // a soft interrupt may be asking
    scope->listeners.push_back(listener);
    return listener;
}

// One hold of the lock covers both the search and the insertion, so two callers cannot both
// register a name. A null id gets null, as a name already taken does.
kauth_scope* kauth_register_scope(const char* id, kauth_listener_fn* default_listener, void* cookie)
{
    rw_guard held(kauth_lock, RW_WRITER);
    if (!id || find_scope(id))
        return nullptr;

    auto* const scope = kmem_new<kauth_scope>();
    scope->id = id;
    scope->cookie = cookie;
    if (default_listener)
        add_listener(scope, default_listener, KAUTH_ANY_ACTION);
    // Last, so that a scope on the list already has its default listener.
    scopes.push_back(scope);
    return scope;
}

// Frees the scope alone. It neither frees listeners nor waits for walkers, and
// kauth_unlisten_scope() follows the listener's scope pointer, so listeners have to be removed
// before this.
void kauth_deregister_scope(kauth_scope* scope)
{
    if (!scope)
        return;
    rw_guard held(kauth_lock, RW_WRITER);
    scopes.remove(scope);
    kmem_delete(scope);
}

// Keep the result: it is the handle that kauth_unlisten_scope() needs.
kauth_listener* kauth_listen_scope(const char* id, kauth_listener_fn* callback, kauth_action deniable)
{
    rw_guard held(kauth_lock, RW_WRITER);
    kauth_scope* const scope = find_scope(id);
    return scope ? add_listener(scope, callback, deniable) : nullptr;
}

// Unlinks, narrows the mask, waits, then frees. It may sleep, and it must not be called from a
// listener of the same scope: that decision is itself counted in `walkers`, so the wait would
// never end.
void kauth_unlisten_scope(kauth_listener* listener)
{
    if (!listener)
        return;
    kauth_scope* const scope = listener->scope;
    {
        rw_guard held(kauth_lock, RW_WRITER);
        scope->listeners.remove(listener);
        // Rebuilt from those that remain, since listeners may share bits. With masks 0x6 and 0x2,
        // removing the first must leave 0x2; clearing its bits from the total would leave 0.
        kauth_action deniable = 0;
        for (const kauth_listener* other : scope->listeners)
            deniable |= other->deniable;
        set_deniable(scope, deniable);
    }
    // A decision may be in the listener's callback, which may sleep, or about to step past it; one that
    // starts from now on cannot reach it.
    constexpr int DRAIN_TICKS = 1;
    // The lock is already released, so others can change the lists during the wait. The count
    // covers the whole scope, not this listener, so unrelated decisions in it prolong the wait
    // too.
    while (scope->walkers != 0)
        kpause("kauthdrn", false, DRAIN_TICKS, nullptr);
    kmem_delete(listener);
}

// Every listener hears the question, even after a denial.
[[gnu::always_inline]] static inline kauth_result decide(kauth_scope* scope, kauth_cred* cred,
                                                         kauth_action action, kauth_arg arg0, kauth_arg arg1,
                                                         kauth_arg arg2 = {}, kauth_arg arg3 = {})
{
    // These two are not real pointers. Returning here keeps them from the listeners, which may
    // therefore read the credential they are given.
    if (cred == NOCRED || cred == FSCRED)
        return KAUTH_RESULT_ALLOW;

    const kauth_request rq = {action, cred, scope->cookie, arg0, arg1, arg2, arg3};
    kauth_result decision = KAUTH_RESULT_DEFER;
    // Counted before the first link is read, and until the last one has been:
    // kauth_unlisten_scope() frees nothing while this is above zero.
    atomic_inc(&scope->walkers);
    for (const kauth_listener* listener : scope->listeners) {
        const kauth_result answer = listener->callback(rq);
        // The order of listeners does not matter. Allow, deny, allow ends as deny; defer, allow,
        // defer ends as allow; an empty list stays at defer.
        if (answer == KAUTH_RESULT_DENY || (answer == KAUTH_RESULT_ALLOW && decision != KAUTH_RESULT_DENY))
            decision = answer;
    }
    atomic_dec(&scope->walkers);
    return decision;
}

// An announcement rather than a question: the answers are dropped, so a listener cannot stop the
// event.
void kauth_cred_notify(kauth_cred* cred, kauth_cred_action action, kauth_arg arg0, kauth_arg arg1)
{
    decide(kauth_builtin_scope_cred, cred, action, arg0, arg1);
}

int kauth_authorize_action(kauth_scope* scope, kauth_cred* cred, kauth_action action, kauth_arg arg0,
                           kauth_arg arg1, kauth_arg arg2, kauth_arg arg3)
{
    const kauth_result decision = decide(scope, cred, action, arg0, arg1, arg2, arg3);
    // The number of models matters only if nobody had an opinion: with one model registered and
    // all deferring the result is EPERM, with none it is 0.
    return decision == KAUTH_RESULT_ALLOW || (decision == KAUTH_RESULT_DEFER && secmodel_nsecmodels() == 0)
               ? 0
               : EPERM;
}

int kauth_authorize_generic(kauth_cred* cred, kauth_generic_action action, kauth_arg arg0)
{
    return kauth_authorize_action(kauth_builtin_scope_generic, cred, action, arg0);
}

// The request travels as arg0, so the caller's arg1 to arg3 keep their numbers in the listener.
// The process and network wrappers do likewise with `p` and their request.
int kauth_authorize_system(kauth_cred* cred, kauth_system_action action, kauth_system_request request,
                           kauth_arg arg1, kauth_arg arg2, kauth_arg arg3)
{
    return kauth_authorize_action(kauth_builtin_scope_system, cred, action, request, arg1, arg2, arg3);
}

int kauth_authorize_process(kauth_cred* cred, kauth_process_action action, proc* p, kauth_arg arg1,
                            kauth_arg arg2, kauth_arg arg3)
{
    return kauth_authorize_action(kauth_builtin_scope_process, cred, action, p, arg1, arg2, arg3);
}

int kauth_authorize_network(kauth_cred* cred, kauth_network_action action, kauth_network_request request,
                            kauth_arg arg1, kauth_arg arg2, kauth_arg arg3)
{
    return kauth_authorize_action(kauth_builtin_scope_network, cred, action, request, arg1, arg2, arg3);
}

int kauth_authorize_machdep(kauth_cred* cred, kauth_machdep_action action, kauth_arg arg0, kauth_arg arg1,
                            kauth_arg arg2, kauth_arg arg3)
{
    return kauth_authorize_action(kauth_builtin_scope_machdep, cred, action, arg0, arg1, arg2, arg3);
}

int kauth_authorize_device(kauth_cred* cred, kauth_device_action action, kauth_arg arg0, kauth_arg arg1,
                           kauth_arg arg2, kauth_arg arg3)
{
    return kauth_authorize_action(kauth_builtin_scope_device, cred, action, arg0, arg1, arg2, arg3);
}

int kauth_authorize_device_tty(kauth_cred* cred, kauth_device_action action, tty* tp)
{
    return kauth_authorize_device(cred, action, tp);
}

int kauth_authorize_device_spec(kauth_cred* cred, kauth_device_request request, vnode* vp)
{
    return kauth_authorize_device(cred, KAUTH_DEVICE_RAWIO_SPEC, request, vp);
}

int kauth_authorize_device_passthru(kauth_cred* cred, dev_t dev, uint32_t bits, void* data)
{
    // Listeners see the bits as arg0 and the device as arg1, the reverse of the parameters. The
    // cast makes the device number fit in one word, as kauth_arg demands.
    return kauth_authorize_device(cred, KAUTH_DEVICE_RAWIO_PASSTHRU, bits, uint32_t(dev), data);
}

// Unlike kauth_authorize_action(), this refuses with EACCES and ignores the number of models. With
// a file system decision of EACCES, one consent turns it into 0, while all deferring returns it
// unchanged. KAUTH_VNODE_NO_DECISION is never returned: it becomes 0.
int kauth_ask_vnode_listeners(kauth_cred* cred, kauth_action action, vnode* vp, vnode* dvp, int fs_decision)
{
    const kauth_result decision = decide(kauth_builtin_scope_vnode, cred, action, vp, dvp);
    if (decision == KAUTH_RESULT_DENY)
        return EACCES;
    return decision == KAUTH_RESULT_ALLOW || fs_decision == KAUTH_VNODE_NO_DECISION ? 0 : fs_decision;
}

// kauth.h writes these masks as plain numbers. If an AM_ bit changes, the build stops here until
// the number there agrees again.
static_assert(KAUTH_ACCMODE_READING == (AM_READ | AM_READ_ATTRIBUTES | AM_READ_ACL));
static_assert(KAUTH_ACCMODE_WRITING == (AM_WRITE | AM_ADMIN | AM_APPEND | AM_DELETE_CHILD |
                                        AM_WRITE_ATTRIBUTES | AM_DELETE | AM_WRITE_ACL | AM_WRITE_OWNER));
static_assert(KAUTH_ACCMODE_EXECUTING == AM_EXEC);

// Other bits are ignored, and a mode with neither gives 0; there is no fallback such as
// kauth_accmode_to_action() has in KAUTH_VNODE_ACCESS.
kauth_action kauth_extattr_action(uint32_t access_mode)
{
    kauth_action action = 0;
    if (access_mode & AM_READ)
        action |= KAUTH_VNODE_READ_EXTATTR;
    if (access_mode & AM_WRITE)
        action |= KAUTH_VNODE_WRITE_EXTATTR;
    return action;
}
