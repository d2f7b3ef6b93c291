// The sysctl nodes that list processes.

#include "kern/proc/proc_info.h"

#include "arch/mips/pmap.h"
#include "kern/alloc/kmem.h"
#include "kern/exec/emul.h"
#include "kern/proc/resource.h"
#include "kern/sched/cpu.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "kern/tty/tty.h"
#include "lib/string.h"
#include "uvm/uvm.h"

// Lists processes through two sysctl nodes that share one walk and differ in the record they
// produce: an old one holding an image of the kernel's proc, and a newer one with fields of fixed
// meaning. The handler checks the request, then walks the zombies and the live processes; for each
// process that is selected and visible, a record is filled under the locks and copied out after
// they are dropped. Matches are counted even when they no longer fit, which gives the size to
// report. Whether kernel addresses appear is decided once per request and passed down to each
// filling routine as a flag.
int kern_expose_address = EXPOSE_TO_KMEM;

// The question is put to kauth about the calling thread's credentials; p is only the object of the
// request.
bool get_expose_address(proc* p)
{
    return kauth_authorize_process(curlwp->cred, KAUTH_PROCESS_VIEW, p,
                                   KAUTH_PROCESS_VIEW_KERNEL_ADDRESSES) == 0;
}

static int sysctl_security_expose_address(const sysctl_request& rq)
{
    // The exchange works on a local copy, so a write that is refused or out of range leaves the
    // setting as it was. Reading needs no privilege here.
    int value = kern_expose_address;
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    if (kauth_authorize_system(curlwp->cred, KAUTH_SYSTEM_EXPOSE_ADDRESS) != 0)
        return EPERM;
    if (value < EXPOSE_TO_PRIVILEGED || value > EXPOSE_TO_ALL)
        return EINVAL;
    kern_expose_address = value;
    return 0;
}

// What both records tell.

static constexpr int NO_TERMINAL = -1;

// Null both for a process without PTF_CONTROLT and for one whose session has no terminal, so
// callers need only one test.
static const tty* controlling_terminal(const proc* p)
{
    return p->tree_flags & PTF_CONTROLT ? p->pgrp->session->tty : nullptr;
}

// Works for both records because they use the same field names. It follows p->pgrp and its
// session, and is called for zombies too, before the is_defunct test of either caller.
template <typename Record>
static void fill_session(const proc* p, Record* info, bool expose)
{
    const session* s = p->pgrp->session;
    info->ppid = p->ppid;
    info->pgid = p->pgrp->id;
    info->job_count = p->pgrp->job_count;
    info->sid = s->id;
    info->session = sysctl_export_address(s, expose);
    info->extra_flags =
        (s->tty_vnode ? PROC_INFO_HAS_TERMINAL : 0) | (s->leader == p ? PROC_INFO_SESSION_LEADER : 0);
    memcpy(info->login, s->login, sizeof(s->login));

    const tty* tp = controlling_terminal(p);
    info->terminal = tp ? int32_t(tp->dev) : NO_TERMINAL;
    // A terminal may have no foreground group; the field then holds -1 just as it does without a
    // terminal.
    info->terminal_pgid = tp && tp->pgrp ? tp->pgrp->id : NO_TERMINAL;
    info->terminal_session = tp ? sysctl_export_address(tp->session, expose) : 0;
}

template <typename Record>
static void fill_sizes(const vmspace* vm, Record* info)
{
    info->resident_pages = pmap_resident_count(vm->map.pmap);
    info->text_pages = vm->tsize;
    info->data_pages = vm->dsize;
    info->stack_pages = vm->ssize;
}

// Leaves the field as the caller zeroed it unless the thread is waiting and has a message. The
// thread must be locked, so that wchan and wmesg belong to the same sleep.
template <size_t Size>
static void fill_wait_message(const lwp* l, char (&wmesg)[Size])
{
    if (l->wchan && l->wmesg)
        strncpy(wmesg, l->wmesg, Size);
}

// kern.proc2.

static short_timeval shortened(const timeval& time)
{
    return {uint32_t(time.tv_sec), uint32_t(time.tv_usec)};
}

// The bits that programs are shown do not overlap.
static uint32_t exported_flags(const proc* p)
{
    return PROC_INFO_IN_MEMORY |
           (p->flags & (PF_ADVLOCK | PF_EXEC | PF_NOCLDWAIT | PF_COMPAT32 | PF_CLDSIGIGN | PF_SUGID)) |
           (p->state_flags & (PSF_NOCLDSTOP | PSF_EXITING | PSF_STOPFORK | PSF_STOPEXEC | PSF_STOPEXIT)) |
           (p->debug_flags & (PDF_TRACED | PDF_CHILD_TRACED | PDF_SYSCALL)) |
           (p->tree_flags & (PTF_CONTROLT | PTF_PPWAIT)) | (p->stat_flags & PST_PROFILING);
}

static void fill_addresses(const proc* p, proc2_info* info, bool expose)
{
    info->address = sysctl_export_address(p, expose);
    info->descriptor_table = sysctl_export_address(p->fd, expose);
    info->directories = sysctl_export_address(p->cwdi, expose);
    info->usage = info->statistics = sysctl_export_address(p->stats, expose);
    info->limits = sysctl_export_address(p->limit, expose);
    info->address_space = sysctl_export_address(p->vmspace, expose);
    info->signal_actions = sysctl_export_address(p->sigacts, expose);
    info->trace_target = sysctl_export_address(p->trace_target, expose);
}

static void fill_identity(const kauth_cred* cred, proc2_info* info)
{
    info->euid = kauth_cred_geteuid(cred);
    info->ruid = kauth_cred_getuid(cred);
    info->saved_uid = kauth_cred_getsvuid(cred);
    info->egid = kauth_cred_getegid(cred);
    info->rgid = kauth_cred_getgid(cred);
    info->saved_gid = kauth_cred_getsvgid(cred);
    info->group_count = kauth_cred_ngroups(cred);
    for (int i = 0; i < info->group_count; i++)
        info->groups[i] = kauth_cred_group(cred, i);
}

// Adds the threads' figures to what fill_kproc2 has stored: pending starts with the signals sent
// to the process as a whole, and estcpu, cpu_ticks and masked start at zero. A signal counts as
// masked if even one thread masks it.
static void fill_from_lwps(proc* p, proc2_info* info, bool expose)
{
    info->cpu_share = p->cpu_share;
    for (const lwp* l : p->lwps) {
        info->estcpu += l->estcpu;
        info->cpu_ticks += l->cpu_ticks;
        info->cpu_share += l->cpu_share;
        info->pending |= l->pending.set;
        info->masked |= l->sigmask;
    }

    // State, priority and wait channel can describe one thread only, so a single representative is
    // taken.
    lwp* l = proc_active_lwp(p);
    wchan_t wchan;
    {
        lwp_guard held(l);
        info->flags |= l->flags & (LWF_SLEEP_INTR | LWF_SYSTEM);
        // Replaces the process state that fill_kproc2 put here; process_state still keeps that
        // one.
        info->state = l->state;
        info->effective_priority = lwp_eprio(l);
        info->priority = l->priority;
        info->swap_time = l->swap_time;
        info->sleep_time = l->sleep_time;
        // The scheduler flags belong to the CPU, so they say something about this thread only
        // while it is running there.
        info->cpu_sched_flags = l->state == LWP_ONCPU ? l->cpu->data.sched.flags : 0;
        info->cpu = cpu_index(l->cpu);
        fill_wait_message(l, info->wmesg);
        // Read under the thread's lock together with the message, then exported after the lock is
        // dropped.
        wchan = l->wchan;
    }
    info->uarea = sysctl_export_address(l->uarea, expose);
    info->wchan = wchan ? sysctl_export_address(wchan, expose) : 0;
}

// ruspace brings the process's own figures up to date first. The threads' figures are then added
// to a copy, since adding them to p->stats->own would count them again at the next listing.
static void fill_usage(proc* p, proc2_info* info)
{
    ruspace(p);
    rusage usage = p->stats->own;
    rulwps(p, &usage);
    timeval total;
    // Overwrites the user and system times in the copy, so the times below come from here and the
    // other counters from the two steps before.
    calcru(p, &usage.ru_utime, &usage.ru_stime, nullptr, &total);

    info->times_valid = true;
    info->run_time = shortened(total);
    info->start_time = shortened(p->stats->start);
    info->user_time = shortened(usage.ru_utime);
    info->system_time = shortened(usage.ru_stime);
    // Waited-for children get one figure, user and system time together: 1.5 s and 0.7 s are
    // reported as 2.2 s.
    info->children_time = shortened(p->stats->children.ru_utime + p->stats->children.ru_stime);
    info->maxrss = usage.ru_maxrss;
    info->ixrss = usage.ru_ixrss;
    info->idrss = usage.ru_idrss;
    info->isrss = usage.ru_isrss;
    info->minflt = usage.ru_minflt;
    info->majflt = usage.ru_majflt;
    info->nswap = usage.ru_nswap;
    info->inblock = usage.ru_inblock;
    info->oublock = usage.ru_oublock;
    info->msgsnd = usage.ru_msgsnd;
    info->msgrcv = usage.ru_msgrcv;
    info->nsignals = usage.ru_nsignals;
    info->nvcsw = usage.ru_nvcsw;
    info->nivcsw = usage.ru_nivcsw;
}

// Zeroing first matters twice: fields that are skipped must not show old kernel memory, and
// fill_from_lwps adds to some fields instead of setting them.
void fill_kproc2(proc* p, proc2_info* info, bool expose)
{
    zero(*info);
    fill_addresses(p, info, expose);
    fill_identity(p->cred, info);
    fill_session(p, info, expose);
    info->pid = p->pid;
    info->exit_signal = p->exit_signal;
    info->process_flags = info->flags = exported_flags(p);
    info->process_state = info->state = p->state;
    info->lwp_count = p->lwp_count;
    info->running_lwps = p->running_lwps;
    info->user_ticks = p->user_ticks;
    info->system_ticks = p->system_ticks;
    info->interrupt_ticks = p->interrupt_ticks;
    info->trace_flags = p->trace_flags;
    info->pending = p->pending.set;
    info->ignored = p->sigctx.ignored;
    info->caught = p->sigctx.caught;
    info->nice = p->nice;
    info->exit_status = p->wait_status();
    info->acct_flags = p->acct_flags;
    memcpy(info->comm, p->comm, sizeof(p->comm));
    strlcpy(info->emulation, p->emul->name, sizeof(info->emulation));
    // A dead process has no address space or threads left to read. Those fields stay zero, and
    // times_valid stays false to say so.
    if (p->is_defunct())
        return;

    const vmspace* vm = p->vmspace;
    fill_sizes(vm, info);
    info->map_pages = atop(vm->map.size);
    // Counts the stack by its size in use, not by the size set aside for it: with 1000 mapped
    // pages, issize 200 and ssize 30 the result is 830.
    info->used_map_pages = info->map_pages + vm->ssize - vm->issize;
    fill_from_lwps(p, info, expose);
    fill_usage(p, info);
}

// kern.proc.

void fill_eproc(proc* p, extended_proc_info* info, bool expose)
{
    // The record is reused from one process to the next, so whatever is not filled below must be
    // cleared here.
    zero(*info);
    info->address = sysctl_export_address(p, expose);
    kauth_cred_topcred(p->cred, &info->process_cred);
    kauth_cred_toucred(p->cred, &info->user_cred);
    fill_session(p, info, expose);
    if (p->is_defunct())
        return;

    fill_sizes(p->vmspace, &info->vm);
    info->vm.map_size = p->vmspace->map.size;
    lwp* l = proc_active_lwp(p);
    // Held to the end of the function, which covers the reading of the wait message.
    lwp_guard held(l);
    fill_wait_message(l, info->wmesg);
}

// Only what is named here gets out, so a new field cannot leak an address. Locks and links stay zero.
static void fill_image(const proc* p, proc* image, bool expose)
{
    const auto copy = [&](auto... fields) {
        (memcpy(&(image->*fields), &(p->*fields), sizeof(p->*fields)), ...);
    };
    // The exported address is a 32-bit word, written as raw bytes over the pointer field. This
    // relies on pointers in proc being 32 bits wide.
    const auto copy_address = [&](auto field) {
        const uint32_t word = sysctl_export_address(p->*field, expose);
        memcpy(&(image->*field), &word, sizeof(word));
    };
    const auto copy_addresses = [&](auto... fields) { (copy_address(fields), ...); };

    copy(&proc::mqueue_count, &proc::exit_signal, &proc::flags, &proc::state_flags, &proc::debug_flags,
         &proc::tree_flags, &proc::stat_flags, &proc::state, &proc::trace_enabled, &proc::pid,
         &proc::lwp_count, &proc::zombie_lwps, &proc::running_lwps, &proc::lwp_waiters, &proc::detached_lwps,
         &proc::stopped_children, &proc::waited, &proc::estcpu, &proc::estcpu_inherited, &proc::fork_time,
         &proc::cpu_share, &proc::run_time, &proc::user_ticks, &proc::system_ticks, &proc::interrupt_ticks,
         &proc::reported_user_time, &proc::reported_system_time, &proc::trace_flags, &proc::ppid,
         &proc::original_ppid, &proc::nice, &proc::comm, &proc::pax_flags, &proc::exit_code, &proc::xsig,
         &proc::acct_flags);
    copy_addresses(&proc::cred, &proc::fd, &proc::cwdi, &proc::stats, &proc::limit, &proc::vmspace,
                   &proc::sigacts, &proc::aio, &proc::parent, &proc::ras_list, &proc::zombie_lwp,
                   &proc::vfork_lwp, &proc::original_parent, &proc::timers, &proc::trace_target,
                   &proc::text_vnode, &proc::emul, &proc::emul_data, &proc::execsw, &proc::ctl_area,
                   &proc::path, &proc::pgrp);
    image->pending.set = p->pending.set;
    image->sigctx.ignored = p->sigctx.ignored;
    image->sigctx.caught = p->sigctx.caught;
    // These would give away the process's randomised layout.
    if (expose)
        copy(&proc::ps_strings_addr, &proc::stack_base);
}

// The image is plain storage in the record, treated as a proc. The assertion stops the build if
// proc outgrows it, since fill_image would then write beyond the image.
static void fill_old_record(proc* p, old_proc_info* info, bool expose)
{
    static_assert(sizeof(proc) <= sizeof(info->image));
    zero(*info);
    fill_image(p, reinterpret_cast<proc*>(info->image), expose);
    fill_eproc(p, &info->extended, expose);
}

// The walk.

namespace {

// The state of one request, carried through both list walks by the void pointer of list_process.
// The single record buffer is filled again for each process, and stride is the distance between
// records in the caller's buffer, which in the new format the caller chooses.
struct listing {
    bool old_format;
    int operation;
    int argument;
    size_t stride;
    size_t remaining; // records that the caller still wants
    bool expose;
    sysctl_output output;
    kmem_buffer record;
    uint64_t matches = 0;
};

} // namespace

// A revoked terminal is one the session still points to although its vnode is gone. Otherwise a
// process with a terminal matches by device number, and one without matches only
// KERN_PROC_TTY_NONE.
static bool has_terminal(const proc* p, int terminal)
{
    const tty* tp = controlling_terminal(p);
    if (terminal == KERN_PROC_TTY_REVOKED)
        return tp && !p->pgrp->session->tty_vnode;
    return tp ? int32_t(tp->dev) == terminal : terminal == KERN_PROC_TTY_NONE;
}

static bool is_selected(const proc* p, int operation, int argument)
{
    switch (operation) {
    case KERN_PROC_PID:
        return p->pid == argument;
    case KERN_PROC_PGRP:
        return p->pgrp->id == argument;
    case KERN_PROC_SESSION:
        return p->pgrp->session->id == argument;
    case KERN_PROC_TTY:
        return has_terminal(p, argument);
    case KERN_PROC_UID:
        return kauth_cred_geteuid(p->cred) == uid_t(argument);
    case KERN_PROC_RUID:
        return kauth_cred_getuid(p->cred) == uid_t(argument);
    case KERN_PROC_GID:
        return kauth_cred_getegid(p->cred) == gid_t(argument);
    case KERN_PROC_RGID:
        return kauth_cred_getgid(p->cred) == gid_t(argument);
    // Reached for KERN_PROC_ALL, which ignores the argument.
    default:
        return true;
    }
}

// Returns 0 for a process that is passed over, so the walk goes on; an error from copying out is
// returned to the walk.
static int list_process(proc* p, void* arg)
{
    listing& list = *static_cast<listing*>(arg);
    {
        mutex_guard held(p->lock);
        // A larval process is still being set up, so its fields cannot be relied on yet. It is
        // skipped before anything else in it is looked at.
        if (p->state == PROC_LARVAL || !is_selected(p, list.operation, list.argument) ||
            kauth_authorize_process(curlwp->cred, KAUTH_PROCESS_VIEW, p, KAUTH_PROCESS_VIEW_EPROC) != 0)
            return 0;
        // Counted before the check for room, so the total covers records that are not delivered. A
        // process the caller may not see is not counted either.
        list.matches++;
        if (list.remaining == 0 || !list.output.fits(list.stride))
            return 0;
        list.remaining--;
        if (list.old_format)
            fill_old_record(p, list.record.as<old_proc_info>(), list.expose);
        else
            fill_kproc2(p, list.record.as<proc2_info>(), list.expose);
    }
    // Copying out may fault and sleep, which must not happen under proc_lock. The process may be
    // gone by then, so only the finished record is used from here on.
    mutex_released unlocked(proc_lock);
    return list.output.put(list.record.data(), list.record.size(), list.stride);
}

template <bool OldFormat>
static int sysctl_doeproc(const sysctl_request& rq)
{
    // Room for processes that appear between asking for the size and reading.
    constexpr size_t SLACK = 5 * sizeof(old_proc_info);
    constexpr size_t RECORD_SIZE = OldFormat ? sizeof(old_proc_info) : sizeof(proc2_info);

    if (rq.is_query())
        return sysctl_query(rq);
    // The old node takes an operation and an argument, or KERN_PROC_ALL alone. The new one takes
    // operation, argument, record size and count.
    if (OldFormat ? rq.namelen != 2 && (rq.namelen != 1 || rq.name[0] != KERN_PROC_ALL) : rq.namelen != 4)
        return EINVAL;
    const int operation = rq.name[0];
    const int stride = OldFormat ? RECORD_SIZE : rq.name[2];
    const int count = OldFormat ? INT32_MAX : rq.name[3];
    // The size and the count are signed numbers from the caller; a negative one would become
    // enormous when converted to size_t below.
    if (operation < KERN_PROC_ALL || operation > KERN_PROC_RGID || stride < 0 || count < 0)
        return EINVAL;

    sysctl_unlocked tree_unlocked;
    listing list = {OldFormat,
                    operation,
                    rq.namelen > 1 ? rq.name[1] : 0,
                    size_t(stride),
                    size_t(count),
                    get_expose_address(curproc()),
                    sysctl_output(rq),
                    kmem_buffer(RECORD_SIZE)};
    // Zombies first: a process that exits meanwhile is then not seen twice.
    TRY(proclist_foreach_call(&zombproc, list_process, &list));
    TRY(proclist_foreach_call(&allproc, list_process, &list));

    // Without a buffer the caller learns the space for all matches plus some slack. With one it
    // learns what was written, and gets ENOMEM if matches were left out: 5 matches with a count of
    // 2 deliver two records and ENOMEM.
    const uint64_t needed = list.matches * stride;
    *rq.oldlenp = rq.oldp ? list.output.written() : min<uint64_t>(needed + SLACK, SIZE_MAX);
    return rq.oldp && list.output.written() < needed ? ENOMEM : 0;
}

void procinit_sysctl()
{
    const sysctl_dir kern(nullptr, {CTL_KERN});
    kern.computed<int>("expose_address", "Enable exposing kernel addresses", sysctl_security_expose_address,
                       {.flags = SYSCTL_F_READWRITE});
    // Both listing nodes run the same template; the flag alone picks the record type and the form
    // of the request.
    kern.node("proc", "System-wide process information",
              {.number = KERN_PROC, .handler = sysctl_doeproc<true>});
    kern.node("proc2", "Machine-independent process information",
              {.number = KERN_PROC2, .handler = sysctl_doeproc<false>});
    kern.node("proc_args", "Process argument information",
              {.number = KERN_PROC_ARGS, .handler = sysctl_kern_proc_args});
}
