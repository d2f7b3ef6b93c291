// The registry of event filters: the built-in ones, and those that other code adds under a name.

#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/kqueue.h"
#include "kern/signal/signal.h"
#include "kern/vfs/mount.h"
#include "lib/string.h"

// kqueue_register() holds this as a reader until its knote is attached and counted, so a filter
// cannot be unregistered in between.
constinit rwlock kqueue_filter_lock{};

// Indexed by filter number, so the order must follow the EVFILT_ values. An entry with null
// operations can be looked up, but kqueue_register() refuses it with EINVAL.
static constinit kfilter sys_kfilters[EVFILT_SYSCOUNT] = {
    {"EVFILT_READ", EVFILT_READ, &file_filtops, 0},
    {"EVFILT_WRITE", EVFILT_WRITE, &file_filtops, 0},
    {"EVFILT_AIO", EVFILT_AIO, nullptr, 0},
    {"EVFILT_VNODE", EVFILT_VNODE, &file_filtops, 0},
    {"EVFILT_PROC", EVFILT_PROC, &proc_filtops, 0},
    {"EVFILT_SIGNAL", EVFILT_SIGNAL, &sig_filtops, 0},
    {"EVFILT_TIMER", EVFILT_TIMER, &timer_filtops, 0},
    {"EVFILT_FS", EVFILT_FS, &fs_filtops, 0},
    {"EVFILT_USER", EVFILT_USER, &user_filtops, 0},
    {"EVFILT_EMPTY", EVFILT_EMPTY, &file_filtops, 0},
};

// Knotes point at these, so they never move. One that has been unregistered keeps its number for reuse.
struct added_filter : kfilter {
    // A copy of the registrant's table, to which ops points.
    filterops own_ops;
    list_link<added_filter> link;
};

static constinit list<added_filter, &added_filter::link> user_kfilters;

// The caller holds kqueue_filter_lock, as for kfilter_by_name().
kfilter* kfilter_by_number(uint32_t number)
{
    if (number < EVFILT_SYSCOUNT)
        return &sys_kfilters[number];
    return user_kfilters.find(
        [&](const kfilter* filter) { return filter->name && filter->number == number; });
}

static kfilter* kfilter_by_name(const char* name)
{
    for (kfilter& filter : sys_kfilters)
        if (strcmp(filter.name, name) == 0)
            return &filter;
    return user_kfilters.find(
        [&](const kfilter* filter) { return filter->name && strcmp(filter->name, name) == 0; });
}

int kfilter_register(const char* name, const filterops* ops, int* number)
{
    if (!name || *name == '\0' || !ops)
        return EINVAL;
    rw_guard held(kqueue_filter_lock, RW_WRITER);
    if (kfilter_by_name(name))
        return EEXIST;

    // A null name marks a record given up by kfilter_unregister(), which did so only with no
    // knotes left on it.
    added_filter* filter = user_kfilters.find([](const kfilter* entry) { return !entry->name; });
    if (!filter) {
        filter = kmem_new<added_filter>();
        // Records are never taken off the list, so its length gives an unused number: with two on
        // it, the third gets EVFILT_SYSCOUNT + 2.
        filter->number = EVFILT_SYSCOUNT + user_kfilters.count();
        user_kfilters.push_back(filter);
    }
    filter->name = kmem_strdup(name);
    filter->own_ops = *ops;
    // Pointing at the copy also means that add_knote() refuses any added filter with a touch
    // operation, even one registered with timer_filtops.
    filter->ops = &filter->own_ops;
    if (number)
        *number = filter->number;
    return 0;
}

int kfilter_unregister(const char* name)
{
    if (!name || *name == '\0')
        return EINVAL;
    rw_guard held(kqueue_filter_lock, RW_WRITER);
    kfilter* filter = kfilter_by_name(name);
    if (!filter)
        return ENOENT;
    if (filter->number < EVFILT_SYSCOUNT)
        return EINVAL;
    // Each knote counts itself here from add_knote() to knote_destroy(), and may still use
    // own_ops.
    if (filter->refcnt != 0)
        return EBUSY;
    kmem_strfree(std::exchange(filter->name, nullptr));
    return 0;
}

int kfilter_ioctl(file*, ioctl_word request, void* data)
{
    constexpr size_t NAME_SIZE = 256;
    if (request != KFILTER_BYFILTER && request != KFILTER_BYNAME)
        return ENOTTY;

    auto* mapping = static_cast<kfilter_mapping*>(data);
    kmem_buffer name(NAME_SIZE);
    // User memory is read before the lock is taken and written after it is released, as either
    // access may fault and sleep.
    if (request == KFILTER_BYNAME)
        TRY(copyinstr(user_ptr(mapping->name), name.data(), NAME_SIZE, nullptr));
    {
        rw_guard held(kqueue_filter_lock, RW_READER);
        const kfilter* filter =
            request == KFILTER_BYNAME ? kfilter_by_name(name.data()) : kfilter_by_number(mapping->filter);
        if (!filter)
            return ENOENT;
        mapping->filter = filter->number;
        // Copied under the lock, because kfilter_unregister() frees the string.
        strlcpy(name.data(), filter->name, NAME_SIZE);
    }
    // A lookup by name hands back only the number, already stored in the mapping.
    return request == KFILTER_BYNAME
               ? 0
               : copyoutstr(name.data(), user_ptr(mapping->name), mapping->len, nullptr);
}
