// Transactions are counted for each thread and mount, so that the usual case takes no lock: a thread first
// announces itself in its own record and then looks at the mount's state, while whoever changes the state
// first stores it and then looks at the records. With one processor, one of the two sees the other.

#include "kern/vfs/fstrans_inline.h"

#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/proc/proc.h"
#include "kern/sched/sched.h"
#include "kern/vfs/internal.h"
#include "miscfs/specfs/specfs.h"

using mount_info_chain = slist<fstrans_mount_info, &fstrans_mount_info::ftm_hashlink>;

static mutex vfs_suspend_lock; // held from vfs_suspend() to vfs_resume(); before fstrans_lock
static mutex fstrans_lock;
static condvar fstrans_state_cv{}; // a change of state or of handlers is over
static condvar fstrans_count_cv{}; // something that a change waits for has ended
static constinit hlist<fstrans_lwp_info, &fstrans_lwp_info::ftl_alllink> fstrans_fli_head;
static constinit object_cache<fstrans_lwp_info> fstrans_lwp_cache{};
static constinit mount_info_chain fstrans_mount_hashtab[32];
int fstrans_gone_count;

void fstrans_init()
{
    cv_init(&fstrans_state_cv, "fstchg");
    cv_init(&fstrans_count_cv, "fstcnt");
    fstrans_lwp_cache.init("fstlwp");
}

static mount_info_chain& chain_of(const mount* mp)
{
    return fstrans_mount_hashtab[vfs_hash_bytes(&mp, sizeof(mp)) % countof(fstrans_mount_hashtab)];
}

// Goes by the address alone: the mount may have been freed.
static fstrans_mount_info* find_mount_info(const mount* mp)
{
    return chain_of(mp).find([=](fstrans_mount_info* info) { return info->ftm_mount == mp; });
}

static fstrans_mount_info* resolved_mount_info(const mount* mp)
{
    fstrans_mount_info* info = find_mount_info(mp);
    if (info && mp->lower && !info->ftm_bottom) {
        while (mp->lower)
            mp = mp->lower;
        info->ftm_bottom = find_mount_info(mp);
        info->ftm_bottom->ftm_refs++;
    }
    return info;
}

static void release_mount_info(fstrans_mount_info* info)
{
    while (info && --info->ftm_refs == 0) {
        fstrans_gone_count--;
        kmem_delete(info->ftm_mount);
        kmem_delete(std::exchange(info, info->ftm_bottom));
    }
}

int fstrans_mount(mount* mp)
{
    auto* info = kmem_new<fstrans_mount_info>();
    info->ftm_refs = 1;
    info->ftm_mount = mp;

    mutex_guard held(fstrans_lock);
    chain_of(mp).push_front(info);
    return 0;
}

void fstrans_unmount(mount* mp)
{
    mutex_guard held(fstrans_lock);
    fstrans_mount_info* info = find_mount_info(mp);
    chain_of(mp).remove(info);
    info->ftm_gone = true;
    fstrans_gone_count++;
    release_mount_info(info);
}

// A record found behind others moves to the front, where the next search finds it first, unless it takes
// part in a stack of mounts: a record made for a mount above another lies before the one it counts on.
[[gnu::noinline]] static fstrans_lwp_info* search_records(const mount* mp)
{
    fstrans_lwp_info** const first = &curlwp->fstrans;
    for (fstrans_lwp_info **link = first, *record; (record = *link); link = &record->ftl_next) {
        if (record->ftl_mount != mp)
            continue;
        if (unlikely(record->ftl_alias))
            return record->ftl_alias;
        if (unlikely(link != first) && record->ftl_aliases == 0) {
            *link = record->ftl_next;
            record->ftl_next = std::exchange(*first, record);
        }
        return record;
    }
    return nullptr;
}

[[gnu::always_inline]] static inline fstrans_lwp_info* find_record(const mount* mp)
{
    fstrans_lwp_info* record = fstrans_first_record(mp);
    return likely(record) ? record : search_records(mp);
}

// Takes over a reference on `info`.
static fstrans_lwp_info* add_record(fstrans_mount_info* info, fstrans_lwp_info* alias)
{
    fstrans_lwp_info* record = fstrans_lwp_cache.create();
    record->ftl_thread = curlwp;
    record->ftl_mount = info->ftm_mount;
    record->ftl_mountinfo = info;
    record->ftl_alias = alias;
    if (alias)
        alias->ftl_aliases++;
    record->ftl_next = std::exchange(curlwp->fstrans, record);

    mutex_guard held(fstrans_lock);
    fstrans_fli_head.push_front(record);
    return record;
}

[[gnu::cold]] static fstrans_lwp_info* create_record(const mount* mp)
{
    fstrans_mount_info* info;
    fstrans_lwp_info* bottom = nullptr;
    {
        mutex_guard held(fstrans_lock);
        info = resolved_mount_info(mp);
        if (!info)
            return nullptr;
        info->ftm_refs++;
        if (info->ftm_bottom && !(bottom = find_record(info->ftm_bottom->ftm_mount)))
            info->ftm_bottom->ftm_refs++;
    }
    if (!info->ftm_bottom)
        return add_record(info, nullptr);

    if (!bottom)
        bottom = add_record(info->ftm_bottom, nullptr);
    add_record(info, bottom);
    return bottom;
}

// Null for a mount that has no transactions, and so cannot be suspended.
[[gnu::always_inline]] static inline fstrans_lwp_info* get_record(const mount* mp)
{
    fstrans_lwp_info* record = find_record(mp);
    return likely(record) ? record : create_record(mp);
}

template <typename Predicate>
static void free_records(lwp* l, Predicate unwanted)
{
    mutex_guard held(fstrans_lock);
    for (fstrans_lwp_info** link = &l->fstrans; fstrans_lwp_info* record = *link;) {
        if (!unwanted(record)) {
            link = &record->ftl_next;
            continue;
        }
        *link = record->ftl_next;
        if (record->ftl_alias)
            record->ftl_alias->ftl_aliases--; // made earlier, so it lies further down the list
        fstrans_fli_head.remove(record);
        release_mount_info(record->ftl_mountinfo);
        fstrans_lwp_cache.put(record);
    }
}

void fstrans_lwp_dtor(lwp* l)
{
    if (l->fstrans)
        free_records(l, [](fstrans_lwp_info*) { return true; });
}

// Other threads' records keep fstrans_gone_count up for long, so look before taking the lock.
[[gnu::cold, gnu::noinline]] static void collect_garbage()
{
    const auto is_garbage = [](fstrans_lwp_info* record) {
        const fstrans_lwp_info* counts = record->ftl_alias ? record->ftl_alias : record;
        return record->ftl_mountinfo->ftm_gone && counts->ftl_depth == 0 && counts->ftl_cow_depth == 0 &&
               record->ftl_aliases == 0;
    };
    for (fstrans_lwp_info* record = curlwp->fstrans; record; record = record->ftl_next)
        if (is_garbage(record))
            return free_records(curlwp, is_garbage);
}

static bool is_granted(const fstrans_lwp_info* record)
{
    const fstrans_mount_info* info = record->ftl_mountinfo;
    return info->ftm_state == FST_NORMAL || info->ftm_owner == record->ftl_thread ||
           (info->ftm_state == FST_SUSPENDING && record->ftl_kind == FST_LAZY);
}

[[gnu::cold]] static int start_slowly(fstrans_lwp_info* record, bool wait)
{
    mutex_guard held(fstrans_lock);
    while (!is_granted(record)) {
        record->ftl_depth = 0;
        cv_broadcast(&fstrans_count_cv);
        if (!wait)
            return EBUSY;
        cv_wait(&fstrans_state_cv, &fstrans_lock);
    }
    record->ftl_depth = 1;
    return 0;
}

void fstrans_start_waiting(fstrans_lwp_info* record) { start_slowly(record, true); }

[[gnu::always_inline]] static inline int start_in(fstrans_lwp_info* record, fstrans_kind kind, bool wait)
{
    if (record->ftl_depth > 0) {
        record->ftl_depth++;
        return 0;
    }
    record->ftl_kind = kind;
    compiler_barrier();
    record->ftl_depth = 1;
    compiler_barrier();
    return likely(record->ftl_mountinfo->ftm_state == FST_NORMAL) ? 0 : start_slowly(record, wait);
}

// A thread's first transaction on a mount makes its record; the common case then calls nothing but in tail
// position, and needs no frame.
[[gnu::noinline]] static int start_first(mount* mp, fstrans_kind kind, bool wait)
{
    fstrans_lwp_info* record = create_record(mp);
    return record ? start_in(record, kind, wait) : 0;
}

[[gnu::always_inline]] static inline int start(mount* mp, fstrans_kind kind, bool wait)
{
    fstrans_lwp_info* record = find_record(mp);
    return likely(record) ? start_in(record, kind, wait) : start_first(mp, kind, wait);
}

void fstrans_start(mount* mp) { start(mp, FST_SHARED, true); }
void fstrans_start_lazy(mount* mp) { start(mp, FST_LAZY, true); }
int fstrans_start_nowait(mount* mp) { return start(mp, FST_SHARED, false); }

[[gnu::cold]] static void wake_changer()
{
    mutex_guard held(fstrans_lock);
    cv_broadcast(&fstrans_count_cv);
}

[[gnu::noinline]] void fstrans_finish_slowly(const fstrans_lwp_info* record)
{
    if (record->ftl_mountinfo->ftm_state != FST_NORMAL)
        wake_changer();
    if (fstrans_gone_count > 0)
        collect_garbage();
}

void fstrans_done(mount* mp)
{
    fstrans_lwp_info* record = find_record(mp);
    if (unlikely(!record) || --record->ftl_depth > 0)
        return;
    compiler_barrier();
    if (unlikely(record->ftl_mountinfo->ftm_state != FST_NORMAL || fstrans_gone_count > 0))
        fstrans_finish_slowly(record);
}

bool fstrans_is_owner(mount* mp)
{
    const fstrans_lwp_info* record = find_record(mp);
    return record && record->ftl_mountinfo->ftm_owner == curlwp;
}

bool fstrans_held(mount* mp)
{
    const fstrans_lwp_info* record = find_record(mp);
    return record && (record->ftl_depth > 0 || record->ftl_mountinfo->ftm_owner == curlwp);
}

static bool state_change_done(const fstrans_mount_info* info)
{
    return !fstrans_fli_head.find([=](fstrans_lwp_info* record) {
        return record->ftl_mountinfo == info && record->ftl_depth > 0 && record->ftl_thread != curlwp &&
               !is_granted(record);
    });
}

int fstrans_setstate(mount* mp, fstrans_state state)
{
    fstrans_lwp_info* record = get_record(mp);
    if (!record)
        return ENOENT;
    fstrans_mount_info* info = record->ftl_mountinfo;

    mutex_guard held(fstrans_lock);
    if (info->ftm_state == state)
        return 0;
    if (info->ftm_state == FST_NORMAL)
        info->ftm_owner = curlwp;
    info->ftm_state = state;
    compiler_barrier();

    int error = 0;
    while (!error && !state_change_done(info))
        error = cv_wait_sig(&fstrans_count_cv, &fstrans_lock);
    if (error)
        info->ftm_state = FST_NORMAL;
    if (info->ftm_state == FST_NORMAL)
        info->ftm_owner = nullptr;
    cv_broadcast(&fstrans_state_cv);
    return error;
}

fstrans_state fstrans_getstate(mount* mp) { return get_record(mp)->ftl_mountinfo->ftm_state; }

int vfs_suspend(mount* mp, bool nowait)
{
    if (mp == dead_rootmount)
        return EOPNOTSUPP;
    fstrans_lwp_info* record = get_record(mp);
    if (!record)
        return ENOENT;

    if (!nowait)
        mutex_enter(&vfs_suspend_lock);
    else if (!mutex_tryenter(&vfs_suspend_lock))
        return EWOULDBLOCK;

    // Unmounting needs the suspension, so a mount that is not gone by now stays.
    const int error = mp->iflag & IMNT_GONE ? ENOENT : VFS_SUSPENDCTL(record->ftl_mount, SUSPEND_SUSPEND);
    if (error)
        mutex_exit(&vfs_suspend_lock);
    return error;
}

int vfs_suspend_uninterruptible(mount* mp)
{
    for (;;) {
        const int error = vfs_suspend(mp, false);
        if (error != EINTR && error != ERESTART)
            return error;
        // The signal stays pending and ends every wait at once, so the others need a chance to finish.
        kpause("fstsusp", false, 1, nullptr);
    }
}

void vfs_resume(mount* mp)
{
    VFS_SUSPENDCTL(find_record(mp)->ftl_mount, SUSPEND_RESUME);
    mutex_exit(&vfs_suspend_lock);
}

// Runs `change` on the handler list once no thread is walking it. With fstrans_lock.
template <typename Change>
static void change_handlers(fstrans_mount_info* info, Change change)
{
    while (info->ftm_cow_changing)
        cv_wait(&fstrans_state_cv, &fstrans_lock);
    info->ftm_cow_changing = true;
    compiler_barrier();

    const auto is_running = [=](fstrans_lwp_info* record) {
        return record->ftl_mountinfo == info && record->ftl_cow_depth > 0;
    };
    while (fstrans_fli_head.find(is_running))
        cv_wait(&fstrans_count_cv, &fstrans_lock);

    change(info->ftm_cow_list);
    compiler_barrier();
    info->ftm_cow_changing = false;
    cv_broadcast(&fstrans_state_cv);
}

int fscow_establish(mount* mp, fscow_function function, void* argument)
{
    auto* handler = kmem_new<fscow_handler>();
    handler->function = function;
    handler->argument = argument;

    mutex_guard held(fstrans_lock);
    fstrans_mount_info* info = resolved_mount_info(mp);
    info->ftm_refs++;
    change_handlers(info, [=](auto& handlers) { handlers.push_front(handler); });
    return 0;
}

int fscow_disestablish(mount* mp, fscow_function function, void* argument)
{
    mutex_guard held(fstrans_lock);
    fstrans_mount_info* info = resolved_mount_info(mp);
    if (!info)
        return EINVAL;

    fscow_handler* handler;
    change_handlers(info, [&](auto& handlers) {
        handler = handlers.find(
            [=](fscow_handler* h) { return h->function == function && h->argument == argument; });
        if (handler)
            handlers.remove(handler);
    });
    if (!handler)
        return EINVAL;
    kmem_delete(handler);
    release_mount_info(info);
    return 0;
}

static int run_handlers(fstrans_lwp_info* record, buf* bp, bool data_valid)
{
    fstrans_mount_info* info = record->ftl_mountinfo;

    const bool outermost = record->ftl_cow_depth++ == 0;
    compiler_barrier();
    if (outermost && unlikely(info->ftm_cow_changing)) {
        mutex_guard held(fstrans_lock);
        record->ftl_cow_depth = 0;
        cv_broadcast(&fstrans_count_cv);
        while (info->ftm_cow_changing)
            cv_wait(&fstrans_state_cv, &fstrans_lock);
        record->ftl_cow_depth = 1;
    }
    scope_exit leave([=] {
        record->ftl_cow_depth--;
        compiler_barrier();
        if (outermost && unlikely(info->ftm_cow_changing))
            wake_changer();
    });

    for (fscow_handler* handler : info->ftm_cow_list)
        TRY(handler->function(handler->argument, bp, data_valid));
    return 0;
}

int fscow_run(buf* bp, bool data_valid)
{
    if (bp->b_flags & B_COWDONE)
        return 0;

    mount* mp = bp->b_vp ? vnode_block_mount(bp->b_vp) : nullptr;
    if (mp && mp != dead_rootmount)
        if (fstrans_lwp_info* record = get_record(mp))
            TRY(run_handlers(record, bp, data_valid));
    bp->b_flags |= B_COWDONE;
    return 0;
}

static void print_mount_name(const mount* mp)
{
    if (mp == dead_rootmount)
        printf(" <dead>");
    else if (!mp)
        printf(" NULL");
    else
        printf(" (%s)", mp->stat.f_mntonname);
}

static void print_record(const fstrans_lwp_info* record, const char* thread, bool full)
{
    printf("%-8s", thread);
    if (full)
        printf(" @%p", record);
    print_mount_name(record->ftl_mount);
    if (record->ftl_alias) {
        printf(" alias");
        if (full)
            printf(" @%p", record->ftl_alias);
        print_mount_name(record->ftl_alias->ftl_mount);
    }
    if (record->ftl_mountinfo->ftm_gone)
        printf(" gone");
    printf(record->ftl_depth == 0 ? " -" : record->ftl_kind == FST_LAZY ? " lazy" : " shared");
    printf(" %d cow %d alias %d\n", record->ftl_depth, record->ftl_cow_depth, record->ftl_aliases);
}

static void print_thread(const lwp* l, bool full)
{
    char name[24];
    snprintf(name, sizeof(name), "%d.%d", l->process->pid, l->lid);
    for (const fstrans_lwp_info* record = l->fstrans; record; record = record->ftl_next) {
        if (full || record->ftl_depth > 0 || record->ftl_cow_depth > 0) {
            print_record(record, name, full);
            name[0] = '\0';
        }
    }
}

static void print_mount_state(const mount* mp, bool full)
{
    static constexpr const char* state_lines[] = {"state normal\n", "state suspended\n",
                                                  "state suspending\n"};

    const fstrans_mount_info* info = find_mount_info(mp);
    if (!full && (!info || info->ftm_state == FST_NORMAL))
        return;
    printf("%-16s ", mp->stat.f_mntonname);
    if (info)
        printf("owner %p %s", info->ftm_owner, state_lines[info->ftm_state]);
    else
        printf("(null)\n");
}

void fstrans_dump(bool full)
{
    printf("Fstrans locks by lwp:\n");
    for (proclist* const* processes = proclists; *processes; processes++)
        for (proc* p : **processes)
            if (!p->is_marker())
                for (lwp* l : p->lwps)
                    print_thread(l, full);

    printf("Fstrans state by mount:\n");
    for (mount* mp = nullptr; (mp = _mountlist_next(mp));)
        print_mount_state(mp, full);
}
