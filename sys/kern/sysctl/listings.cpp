// The lists under kern that status tools read: processor times, threads and drivers.
#include "kern/device/devsw.h"
#include "kern/proc/proc.h"
#include "kern/sched/cpu.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "lib/string.h"

// With or without a processor's number after the node, the answer is that of the only one.
static int reply_per_cpu(const sysctl_request& rq, void* data, size_t size)
{
    if (rq.namelen > 1)
        return EINVAL;
    // The number after the node is only checked for existence; it doesn't choose the data.
    if (rq.namelen == 1 && !cpu_lookup(rq.name[0]))
        return ENOENT;
    // sysctl_exchange refuses a request with path numbers left over, so a copy without the
    // processor's number is passed on.
    sysctl_request leaf = rq;
    leaf.namelen = 0;
    return sysctl_exchange(leaf, data, size);
}

static int sysctl_kern_cptime(const sysctl_request& rq)
{
    uint64_t ticks[CP_STATES];
    {
        // Keeps the clock interrupt from changing the counters halfway through the copy. The block
        // ends before the reply, as copying to user memory may fault and must not run at raised
        // priority.
        spl_guard raised(IPL_CLOCK);
        memcpy(ticks, curcpu()->data.sched.state_ticks, sizeof(ticks));
    }
    return reply_per_cpu(rq, ticks, sizeof(ticks));
}

static int sysctl_kern_cpid(const sysctl_request& rq)
{
    uint64_t id = cpu_index(curcpu());
    return reply_per_cpu(rq, &id, sizeof(id));
}

// Returns the wait channel.
static wchan_t fill_scheduling_state(lwp* l, lwp_info_record* record)
{
    // Held until return, so that state, priorities and wait channel all belong to the same moment.
    lwp_guard held(l);
    record->flags = LWP_INFO_IN_MEMORY | ((l->flags & LWF_SLEEP_INTR) ? LWP_INFO_SLEEP_INTR : 0) |
                    ((l->flags & LWF_SYSTEM) ? LWP_INFO_SYSTEM : 0) |
                    ((l->process_flags & LRF_DETACHED) ? LWP_INFO_DETACHED : 0);
    record->swap_time = l->swap_time;
    record->sleep_time = l->sleep_time;
    record->cpu_sched_flags = l->state == LWP_ONCPU ? l->cpu->data.sched.flags : 0;
    record->effective_priority = lwp_eprio(l);
    record->priority = l->priority;
    record->state = l->state;
    record->cpu = cpu_index(l->cpu);
    record->run_seconds = l->run_time.sec;
    record->run_microseconds = to_timeval(l->run_time).tv_usec;
    record->cpu_ticks = l->cpu_ticks;
    record->cpu_share = l->cpu_share;
    // A message that fills the field is stored without a terminator. A shorter one ends in zero
    // only because fill_lwp cleared the record beforehand.
    if (l->wchan && l->wmesg)
        memcpy(record->wmesg, l->wmesg, min(strlen(l->wmesg), sizeof(record->wmesg)));
    if (l->name)
        strlcpy(record->name, l->name, sizeof(record->name));
    return l->wchan;
}

static void fill_lwp(lwp* l, bool expose, lwp_info_record* record)
{
    *record = {.lid = l->lid, .pid = l->process->pid};
    // The channel is returned instead of stored so that its hashing happens after the thread's
    // lock has been let go.
    record->wchan = sysctl_export_address(fill_scheduling_state(l, record), expose);
    record->address = sysctl_export_address(l, expose);
    record->uarea = sysctl_export_address(l->uarea, expose);
}

struct lwp_listing {
    sysctl_output out;
    size_t stride;
    unsigned wanted; // records still to be written
    // Counts the room for every visible thread, including those not written. The count inside
    // `out` would not do, as it grows only when a record is put.
    size_t needed;
};

// ESRCH for a process the caller may not see, as kern.proc leaves it out.
static int list_threads(proc* p, lwp_listing* listing)
{
    mutex_guard held(p->lock);
    if (kauth_authorize_process(curlwp->cred, KAUTH_PROCESS_VIEW, p, KAUTH_PROCESS_VIEW_EPROC) != 0)
        return ESRCH;
    const bool expose = get_expose_address(p);
    for (lwp* l : p->lwps) {
        listing->needed += listing->stride;
        // Goes on instead of stopping, so that the remaining threads are still counted in
        // `needed`.
        if (listing->wanted == 0 || !listing->out.fits(listing->stride))
            continue;

        lwp_info_record record;
        fill_lwp(l, expose, &record);
        {
            // Copying out may fault and sleep, so the process lock is dropped around it. The
            // record was filled under the lock and no longer depends on the thread.
            mutex_released unlocked(p->lock);
            TRY(listing->out.put(&record, sizeof(record), listing->stride));
        }
        listing->wanted--;
        // The thread may have left while the lock was dropped, and the walk can't go on from an
        // element that is no longer in the list. The caller gets EAGAIN and has to start again.
        if (!p->lwps.contains(l))
            return EAGAIN;
    }
    return 0;
}

// With proc_lock, which it releases for a while. ESRCH for a process that is in exec or exit, or hidden.
static int list_process(proc* p, lwp_listing* listing)
{
    // Only tries the lock, because proc_lock is held and waiting would stall others. Once taken,
    // it keeps the process from exec and exit while proc_lock is released.
    if (!rw_tryenter(&p->ref_lock, RW_READER))
        return ESRCH;
    mutex_released unlocked(proc_lock);
    const int error = list_threads(p, listing);
    rw_exit(&p->ref_lock);
    return error;
}

static int list_processes(pid_t pid, lwp_listing* listing)
{
    constexpr pid_t ALL_PROCESSES = -1;
    // Listing can take long and sleep, so the sysctl tree is left unlocked until the function
    // returns.
    sysctl_unlocked tree_released;
    if (pid == ALL_PROCESSES) {
        const auto visit = [](proc* p, void* arg) {
            const int error = list_process(p, static_cast<lwp_listing*>(arg));
            // In a listing of everything, a process that is hidden or on its way out is skipped;
            // when asked for by its id, it yields ESRCH.
            return error == ESRCH ? 0 : error;
        };
        return proclist_foreach_call(&allproc, visit, listing);
    }

    mutex_guard held(proc_lock);
    proc* const p = proc_find(pid);
    return p ? list_process(p, listing) : ESRCH;
}

// The path goes on with a process id, a record size and a count.
static int sysctl_kern_lwp(const sysctl_request& rq)
{
    // Added when only the size is asked for, to leave space for five threads born before the real
    // call.
    constexpr size_t ROOM_TO_GROW = 5 * sizeof(lwp_info_record);
    if (rq.is_query())
        return sysctl_query(rq);
    if (rq.newp || rq.namelen != 3 || rq.name[1] < 0 || rq.name[2] < 0)
        return EINVAL;

    lwp_listing listing = {sysctl_output(rq), size_t(rq.name[1]), unsigned(rq.name[2]), 0};
    TRY(list_processes(rq.name[0], &listing));
    *rq.oldlenp = rq.oldp ? listing.out.written() : listing.needed + ROOM_TO_GROW;
    // `needed` ignores the requested count: with 50 threads, a stride of 100 and a count of 10,
    // 1000 bytes are written but 5000 needed, so the answer is ENOMEM along with the ten records.
    return *rq.oldlenp < listing.needed ? ENOMEM : 0;
}

static int list_drivers(sysctl_output* out)
{
    sysctl_unlocked tree_released;
    mutex_guard held(device_lock);
    for (int i = 0; i < max_devsw_convs; i++) {
        const devsw_name& driver = devsw_conv[i];
        // Unused slots have no name.
        if (!driver.name)
            continue;
        driver_info_record record = {driver.char_major, driver.block_major};
        strlcpy(record.name, driver.name, sizeof(record.name));
        if (!out->fits(sizeof(record)))
            return ENOMEM;
        // The entry has been copied into the record, so device_lock can be dropped for the copy to
        // the reader. The next round looks up its slot afresh under the lock.
        mutex_released unlocked(device_lock);
        TRY(out->put(&record, sizeof(record)));
    }
    return 0;
}

static int sysctl_kern_drivers(const sysctl_request& rq)
{
    if (rq.newp || rq.namelen != 0)
        return EINVAL;
    // An upper bound, since it counts empty slots too.
    if (!rq.oldp) {
        *rq.oldlenp = max_devsw_convs * sizeof(driver_info_record);
        return 0;
    }

    sysctl_output out(rq);
    // The error is held back until the length is set, so that a reader whose buffer was too small
    // still learns how many bytes are valid.
    const int error = list_drivers(&out);
    *rq.oldlenp = out.written();
    return error;
}

SYSCTL_SETUP(sysctl_kern_listings_setup)
{
    const sysctl_dir kern(log, {CTL_KERN});
    kern.computed("cp_time", "Clock ticks spent in different CPU states", sysctl_kern_cptime, {KERN_CP_TIME});
    kern.computed("cp_id", "Mapping of CPU number to CPU id", sysctl_kern_cpid, {KERN_CP_ID});
    // Has no children, so the walk stops here and the handler receives the process id, record size
    // and count that follow.
    kern.node("lwp", "System-wide LWP information", {.number = KERN_LWP, .handler = sysctl_kern_lwp});
    kern.computed("drivers", "List of all drivers with block and character device numbers",
                  sysctl_kern_drivers, {KERN_DRIVERS});
}
