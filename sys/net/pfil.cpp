// Packet hooks. Hook lists are arrays that are replaced whole under softnet_lock, so that pfil_run_hooks,
// which runs in soft interrupts and senders alike, reads a consistent list inside a read section. A list and
// its length are one record, published by one store: a soft interrupt that came between two stores would
// pair the new array with the old length.
#include "net/pfil.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/mutex.h"
#include "kern/sync/pserialize.h"
#include "lib/atomic.h"
#include "lib/list.h"

// Keeps a registry of hook points, each found by its type and key, and calls the functions
// attached to them for packets and for address or interface events. heads_lock covers the
// registry, softnet_lock the changes to hook lists. Adding and removing go through replace, which
// copies the list, publishes the copy, waits for readers and frees the old one. Readers take
// neither lock: they load a list pointer once and walk that array. pfil_init must come first, as
// it sets up the lock and the state that replace waits on.
pfil_head* if_pfil;

namespace {
struct packet_hook {
    pfil_func_t function;
    void* arg;
};

struct event_hook {
    pfil_ifunc_t function;
    void* arg;
};

// Never changed once published.
template <typename Hook>
struct hook_list {
    Hook* hooks;
    size_t count;
};
} // namespace

// Each list is null while it is empty.
struct pfil_head {
    int type;
    void* key;
    hook_list<packet_hook>* in;
    hook_list<packet_hook>* out;
    hook_list<event_hook>* addr_events;
    hook_list<event_hook>* ifnet_events;
    list_link<pfil_head> link;
};

static constinit list<pfil_head, &pfil_head::link> heads;
static mutex heads_lock;
static pserialize* hooks_psz;

void pfil_init()
{
    mutex_init(&heads_lock, MUTEX_DEFAULT, IPL_NONE);
    hooks_psz = pserialize_create();
}

pfil_head* pfil_head_create(int type, void* key)
{
    mutex_guard held(heads_lock);
    // The search and the insertion share one hold of the lock, so two callers with the same type
    // and key cannot both add a head.
    for (pfil_head* head : heads)
        if (head->type == type && head->key == key)
            return nullptr;
    auto* head = kmem_new<pfil_head>();
    head->type = type;
    head->key = key;
    heads.push_back(head);
    return head;
}

template <typename Hook>
static void free_list(hook_list<Hook>* list)
{
    if (list) {
        kmem_delete_array(list->hooks, list->count);
        kmem_delete(list);
    }
}

void pfil_head_destroy(pfil_head* head)
{
    if (head == nullptr)
        return;
    {
        mutex_guard held(heads_lock);
        // Once unlinked, the head can no longer be found by pfil_head_get. The lists below are
        // freed without waiting for readers, so nobody may still be running or changing this
        // head's hooks.
        heads.remove(head);
    }
    free_list(head->in);
    free_list(head->out);
    free_list(head->addr_events);
    free_list(head->ifnet_events);
    kmem_delete(head);
}

pfil_head* pfil_head_get(int type, void* key)
{
    mutex_guard held(heads_lock);
    for (pfil_head* head : heads)
        if (head->type == type && head->key == key)
            return head;
    return nullptr;
}

template <typename Hook>
static bool contains(const hook_list<Hook>* list, const Hook& hook)
{
    for (size_t i = 0; list && i < list->count; i++)
        if (list->hooks[i].function == hook.function && list->hooks[i].arg == hook.arg)
            return true;
    return false;
}

// A new list with the hook added at the front or the back, or taken out; the old one is freed once no
// reader can be in it.
template <typename Hook>
static void replace(hook_list<Hook>** list, const Hook& hook, bool add, bool at_front)
{
    hook_list<Hook>* const old = *list;
    const size_t old_count = old ? old->count : 0;
    // Removal relies on the caller having found the hook under softnet_lock. With an empty list, 0
    // - 1 would wrap to a huge count.
    const size_t count = add ? old_count + 1 : old_count - 1;
    hook_list<Hook>* fresh = nullptr;
    // Removing the last hook leaves fresh null, which is what pfil_hook_get tests for.
    if (count > 0) {
        fresh = kmem_new<hook_list<Hook>>();
        *fresh = {kmem_new_array<Hook>(count), count};
        size_t n = 0;
        if (add && at_front)
            fresh->hooks[n++] = hook;
        // An add copies every old entry; a removal skips the match. Adding C to {A, B} gives {A,
        // B, C} at the back or {C, A, B} at the front, and removing A from {A, B} gives {B}.
        for (size_t i = 0; i < old_count; i++)
            if (add || old->hooks[i].function != hook.function || old->hooks[i].arg != hook.arg)
                fresh->hooks[n++] = old->hooks[i];
        if (add && !at_front)
            fresh->hooks[n++] = hook;
    }
    // The release store comes after the array is filled, so a reader that sees the pointer also
    // sees the entries. Freeing the old list before the wait below would pull it from under a
    // reader still walking it.
    atomic_store_release(list, fresh);
    pserialize_perform(hooks_psz);
    free_list(old);
}

int pfil_add_hook(pfil_func_t function, void* arg, int flags, pfil_head* head)
{
    if (head == nullptr || function == nullptr || (flags & ~PFIL_ALL) || !(flags & PFIL_ALL))
        return EINVAL;
    const packet_hook hook = {function, arg};
    mutex_guard held(softnet_lock);
    // Both directions are checked before either list changes, so EEXIST leaves the head as it was
    // even if the hook was present in only one of them.
    if (((flags & PFIL_IN) && contains(head->in, hook)) || ((flags & PFIL_OUT) && contains(head->out, hook)))
        return EEXIST;
    // Input runs hooks in the order added, output in the reverse, so that a filter sees its own changes
    // undone in order.
    if (flags & PFIL_IN)
        replace(&head->in, hook, true, false);
    if (flags & PFIL_OUT)
        replace(&head->out, hook, true, true);
    return 0;
}

int pfil_remove_hook(pfil_func_t function, void* arg, int flags, pfil_head* head)
{
    if (head == nullptr || (flags & ~PFIL_ALL) || !(flags & PFIL_ALL))
        return EINVAL;
    const packet_hook hook = {function, arg};
    mutex_guard held(softnet_lock);
    // The hook must be in each list named by the flags; if it is missing from one, neither is
    // touched.
    if (((flags & PFIL_IN) && !contains(head->in, hook)) ||
        ((flags & PFIL_OUT) && !contains(head->out, hook)))
        return ENOENT;
    if (flags & PFIL_IN)
        replace(&head->in, hook, false, false);
    if (flags & PFIL_OUT)
        replace(&head->out, hook, false, false);
    return 0;
}

static hook_list<event_hook>** event_list(pfil_head* head, int flags)
{
    if (head == nullptr)
        return nullptr;
    // The flag is compared whole, not tested bit by bit: PFIL_IFADDR | PFIL_IFNET matches neither
    // case and ends as EINVAL in the callers.
    if (flags == PFIL_IFADDR)
        return &head->addr_events;
    if (flags == PFIL_IFNET)
        return &head->ifnet_events;
    return nullptr;
}

int pfil_add_ihook(pfil_ifunc_t function, void* arg, int flags, pfil_head* head)
{
    // Only the address of the list field is worked out here; the list itself is read later, under
    // softnet_lock.
    hook_list<event_hook>** list = event_list(head, flags);
    if (list == nullptr || function == nullptr)
        return EINVAL;
    const event_hook hook = {function, arg};
    mutex_guard held(softnet_lock);
    if (contains(*list, hook))
        return EEXIST;
    replace(list, hook, true, false);
    return 0;
}

int pfil_remove_ihook(pfil_ifunc_t function, void* arg, int flags, pfil_head* head)
{
    hook_list<event_hook>** list = event_list(head, flags);
    if (list == nullptr)
        return EINVAL;
    const event_hook hook = {function, arg};
    mutex_guard held(softnet_lock);
    if (!contains(*list, hook))
        return ENOENT;
    replace(list, hook, false, false);
    return 0;
}

int pfil_run_hooks(pfil_head* head, mbuf** m, ifnet* ifp, int direction)
{
    if (head == nullptr)
        return 0;
    pserialize_read_guard reading;
    // One load fixes the list for the whole run, so a hook added or removed meanwhile does not
    // affect it. Any direction other than PFIL_OUT selects the input list.
    const hook_list<packet_hook>* list = atomic_load_consume(direction == PFIL_OUT ? &head->out : &head->in);
    // A hook may swap the packet through m, and the next one gets the replacement. If a hook
    // returns 0 but leaves a null pointer, the loop ends and 0 is returned, so callers must look
    // at the pointer as well.
    for (size_t i = 0; list && i < list->count && *m; i++) {
        if (const int error = list->hooks[i].function(list->hooks[i].arg, m, ifp, direction)) {
            *m = nullptr;
            return error;
        }
    }
    return 0;
}

static void run_events(pfil_head* head, hook_list<event_hook>* pfil_head::*which, unsigned long command,
                       void* data)
{
    if (head == nullptr)
        return;
    pserialize_read_guard reading;
    const hook_list<event_hook>* list = atomic_load_consume(&(head->*which));
    for (size_t i = 0; list && i < list->count; i++)
        list->hooks[i].function(list->hooks[i].arg, command, data);
}

void pfil_run_addrhooks(pfil_head* head, unsigned long command, ifaddr* ifa)
{
    run_events(head, &pfil_head::addr_events, command, ifa);
}

void pfil_run_ifhooks(pfil_head* head, unsigned long command, ifnet* ifp)
{
    run_events(head, &pfil_head::ifnet_events, command, ifp);
}

bool pfil_hook_get(int direction, pfil_head* head)
{
    // The list is not followed, only compared with null, so a relaxed load is enough. The answer
    // may be out of date by the time it is used.
    return head && atomic_load_relaxed(direction == PFIL_OUT ? &head->out : &head->in) != nullptr;
}
