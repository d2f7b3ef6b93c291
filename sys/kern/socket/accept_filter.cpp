// The registry of accept filters, and the option that attaches one to a listener.
#include "kern/socket/accept_filter.h"

#include "kern/alloc/kmem.h"
#include "kern/module/module.h"
#include "kern/sync/rwlock.h"
#include "lib/atomic.h"
#include "lib/string.h"

// Keeps the known filters in a list under a reader/writer lock and hooks one onto a listening
// socket. An attached listener holds one of the filter's `refs`, and a filter with references
// cannot be removed. Finding a filter may load a module, so accept_filt_setopt() lets go of the
// socket lock for the search, and attach() tests the socket only once it is locked again.
static constinit hlist<accept_filter, &accept_filter::link> accept_filtlsthd;
static rwlock accept_filter_lock;

static accept_filter* find(const char* name)
{
    return accept_filtlsthd.find(
        [&](const accept_filter* filter) { return strcmp(filter->name, name) == 0; });
}

int accept_filt_add(accept_filter* filter)
{
    rw_guard held(accept_filter_lock, RW_WRITER);
    if (find(filter->name))
        return EEXIST;
    accept_filtlsthd.push_front(filter);
    return 0;
}

int accept_filt_del(accept_filter* filter)
{
    rw_guard held(accept_filter_lock, RW_WRITER);
    // References are taken under the reader lock, so none can appear between this test and the
    // removal.
    if (filter->refs != 0)
        return EBUSY;
    accept_filtlsthd.remove(filter);
    return 0;
}

// With a reference.
static accept_filter* accept_filt_get(const char* name)
{
    char module_name[32];
    // "dataready" gives "accf_dataready", the name of the module that adds that filter.
    snprintf(module_name, sizeof(module_name), "accf_%s", name);
    for (;;) {
        // Read before the search: if it has moved after the autoload, a new module may have
        // brought the filter, and the search is repeated.
        const unsigned generation = module_gen;
        {
            rw_guard held(accept_filter_lock, RW_READER);
            if (accept_filter* filter = find(name)) {
                atomic_inc(&filter->refs);
                return filter;
            }
        }
        // The lock must be free here, since a filter module's start calls accept_filt_add(), which
        // takes it as writer.
        module_autoload(module_name, MODULE_CLASS_ANY);
        if (module_gen == generation)
            return nullptr;
    }
}

static int attach(socket* so, kmem_ptr<accept_filter_use>& use, const char* arg)
{
    if (!(so->options & SO_ACCEPTCONN) || so->accept_filter)
        return EINVAL;
    if (use->filter->create && !(use->arg = use->filter->create(so, arg)))
        return EINVAL;
    // From here the socket owns the record, until accept_filt_clear() deletes it.
    so->accept_filter = use.release();
    so->options |= SO_ACCEPTFILTER;
    return 0;
}

int accept_filt_setopt(socket* so, const sockopt* option)
{
    if (!option || option->size == 0)
        return accept_filt_clear(so);
    accept_filter_arg request;
    TRY(sockopt_get(option, &request, sizeof(request)));
    request.af_name[sizeof(request.af_name) - 1] = request.af_arg[sizeof(request.af_arg) - 1] = '\0';

    sounlock(so);
    kmem_ptr<accept_filter_use> use;
    accept_filter* filter = use->filter = accept_filt_get(request.af_name);
    solock(so);
    if (!filter)
        return ENOENT;
    const int error = attach(so, use, request.af_arg);
    // Gives back the reference from accept_filt_get(); on success the socket keeps it.
    if (error)
        atomic_dec(&filter->refs);
    return error;
}

int accept_filt_getopt(socket* so, sockopt* option)
{
    if (!so->accept_filter)
        return EINVAL;
    const accept_filter* filter = so->accept_filter->filter;
    accept_filter_arg answer = {};
    strlcpy(answer.af_name, filter->name, sizeof(answer.af_name));
    if (filter->create)
        strlcpy(answer.af_arg, filter->name, sizeof(answer.af_arg));
    return sockopt_set(option, &answer, sizeof(answer));
}

int accept_filt_clear(socket* so)
{
    if (!(so->options & SO_ACCEPTCONN))
        return EINVAL;
    if (accept_filter_use* use = so->accept_filter) {
        // Connections still held back would have no filter left to release them.
        for (socket* connection : so->queues[SOQ_INCOMPLETE].removable())
            if (connection->upcall)
                soisready(connection);
        if (use->filter->destroy)
            use->filter->destroy(so);
        // Comes after destroy(), because without references the filter may be removed.
        atomic_dec(&use->filter->refs);
        kmem_delete(std::exchange(so->accept_filter, nullptr));
    }
    so->options &= ~SO_ACCEPTFILTER;
    return 0;
}
