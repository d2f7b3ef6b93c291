/*
 * Lists the system's open files through two sysctl nodes, one with 32-bit addresses and one whose
 * caller chooses the record size. Both handlers pass a callback to walk_processes(), which picks
 * the processes the caller may see and has walk_descriptors() run it on their slots. The callback
 * fills a record under the descriptor table's lock, then drops that lock to copy it out. Marks
 * left on the files let a walk report a shared file once.
 */
#include "kern/fd/file_listing.h"

#include "abi/fileinfo.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/vnode.h"

// Room for files that are opened between asking for the size and reading.
static constexpr size_t SPARE_RECORDS = 10;

// A file that carries this value has been reported by the current walk. Guarded by sysctl_file_marker_lock.
static unsigned sysctl_file_marker = 1;

static void sysctl_file_marker_reset()
{
    mutex_guard held(filelist_lock);
    for (file* fp : filehead)
        fp->marker = 0;
}

// Zero is skipped because reset files carry it. After a wrap old marks would match again: a file
// last reported under 1 would be missing from the next walk that uses 1, so the marks are cleared
// first.
static void next_file_marker()
{
    if (++sysctl_file_marker != 0)
        return;
    sysctl_file_marker_reset();
    sysctl_file_marker = 1;
}

// Calls report(p, fd, slot) for the descriptors of one process, with its table locked. The function may drop
// that lock, and ends the walk by returning an error.
template <typename Report>
static int walk_descriptors(proc* p, bool each_file_once, Report report)
{
    filedesc* fdp = p->fd;
    mutex_guard held(fdp->lock);
    // The bound and the slot are read anew at each step, since report() may have dropped the lock
    // and the table may have grown meanwhile.
    for (int fd = 0; fd <= fdp->last_used; fd++) {
        const fdfile* ff = fdp->slots[fd];
        if (!ff || !ff->file)
            continue;
        // A file shared by dup() or fork() sits in several slots: the first visit stores the mark,
        // later ones find it. A walk by descriptor leaves marks alone.
        if (each_file_once && std::exchange(ff->file->marker, sysctl_file_marker) == sysctl_file_marker)
            continue;
        TRY(report(p, fd, ff));
    }
    return 0;
}

// The same for every process that the caller may see, or for the one named by a positive pid.
template <typename Report>
static int walk_processes(pid_t pid, bool each_file_once, Report report)
{
    sysctl_unlocked tree_unlocked;
    mutex_guard marker_held(sysctl_file_marker_lock);
    // Declared after the marker's guard, so it runs before that lock is let go, also when TRY
    // leaves early.
    scope_exit advance(next_file_marker);

    mutex_guard tree(proc_lock);
    for (proc* p : allproc) {
        if (p->is_marker() || p->state == PROC_LARVAL || (pid > 0 && p->pid != pid))
            continue;
        mutex_enter(p->lock);
        // A process that refuses the caller, or whose reference cannot be had at once, is left out
        // without an error.
        const int refusal =
            kauth_authorize_process(curlwp->cred, KAUTH_PROCESS_VIEW, p, KAUTH_PROCESS_VIEW_OPEN_FILES);
        mutex_exit(p->lock);
        // The reference keeps the process on the list, and its table with it.
        if (refusal != 0 || !rw_tryenter(&p->ref_lock, RW_READER))
            continue;
        scope_exit release([&] { rw_exit(&p->ref_lock); });
        // On leaving the block proc_lock is taken again before the reference is dropped, so p is
        // still listed when the loop steps on.
        mutex_released unlocked(proc_lock);
        TRY(walk_descriptors(p, each_file_once, report));
    }
    return 0;
}

static old_file_info describe_old(const file* fp, bool expose)
{
    const auto address = [&](const void* pointer) {
        return uint32_t(sysctl_export_address(pointer, expose));
    };
    return {
        .offset = fp->offset,
        .cred = address(fp->cred),
        .ops = address(fp->ops),
        .data = address(fp->data),
        .link = {address(fp->link.next), address(fp->link.prev)},
        .lock = {},
        .flags = fp->flags,
        .marker = fp->marker,
        .type = fp->type,
        .advice = fp->advice,
        .count = fp->count,
        .message_count = fp->message_count,
        .deferred_closes = fp->deferred_closes,
        .deferred_next = address(fp->deferred_next),
    };
}

static int sysctl_kern_file(const sysctl_request& rq)
{
    const bool expose = get_expose_address(curproc());
    const uint32_t head = expose ? reinterpret_cast<uintptr_t>(&filehead) : 0;
    // An estimate without a walk: with nfiles at 200, the head and 210 records.
    if (!rq.oldp) {
        *rq.oldlenp = sizeof(head) + (nfiles + SPARE_RECORDS) * sizeof(old_file_info);
        return 0;
    }
    sysctl_output output(rq);
    scope_exit report_length([&] { *rq.oldlenp = output.written(); });
    if (!output.fits(sizeof(head)))
        return 0;
    TRY(output.put(&head, sizeof(head)));

    return walk_processes(0, true, [&](proc* p, int, const fdfile* ff) {
        // A full buffer ends this walk with an error, but report_length still tells how much was
        // written.
        if (!output.fits(sizeof(old_file_info)))
            return ENOMEM;
        const old_file_info record = describe_old(ff->file, expose);
        mutex_released unlocked(p->fd->lock);
        return output.put(&record, sizeof(record));
    });
}

static file_info describe(const proc* p, int fd, const fdfile* ff, bool expose)
{
    const file* fp = ff->file;
    file_info record{};
    record.address = sysctl_export_address(fp, expose);
    record.flags = fp->flags;
    record.type = fp->type;
    record.count = fp->count;
    record.message_count = fp->message_count;
    record.users = ff->refcnt;
    record.cred = sysctl_export_address(fp->cred, expose);
    record.euid = kauth_cred_geteuid(fp->cred);
    record.egid = kauth_cred_getegid(fp->cred);
    record.ops = sysctl_export_address(fp->ops, expose);
    record.offset = fp->offset;
    record.data = sysctl_export_address(fp->data, expose);
    if (fp->type == DTYPE_VNODE) {
        const vnode* vp = fp->data_as<vnode>();
        record.vnode_typedata = sysctl_export_address(vp->typedata, expose);
        record.vnode_size = vp->size;
        record.vnode_type = vp->type;
        record.vnode_tag = vp->tag;
        record.vnode_data = sysctl_export_address(vp->data, expose);
    }
    record.pid = p->pid;
    record.fd = fd;
    record.exclose = ff->exclose;
    return record;
}

static int sysctl_kern_file2(const sysctl_request& rq)
{
    if (rq.is_query())
        return sysctl_query(rq);
    if (rq.namelen != 4)
        return EINVAL;
    const int operation = rq.name[0], pid = rq.name[1], stride = rq.name[2];
    int remaining = rq.name[3];
    const bool by_file = operation == KERN_FILE_BYFILE;
    // By file, pid must be 0; by pid, both 0 and -1 select every visible process, and a positive
    // number just one.
    if (stride <= 0 || remaining < 0 || (by_file ? pid != 0 : operation != KERN_FILE_BYPID || pid < -1))
        return EINVAL;

    const bool expose = get_expose_address(curproc());
    sysctl_output output(rq);
    // Counts matches even when they are not copied, so the length returned is what a full listing
    // needs: 30 matches with room for 12 give 30 strides. A size query over 30 gives 40.
    uint64_t records = rq.oldp ? 0 : SPARE_RECORDS;
    const int error = walk_processes(pid, by_file, [&](proc* p, int fd, const fdfile* ff) {
        records++;
        if (remaining == 0 || !output.fits(stride))
            return 0;
        remaining--;
        const file_info record = describe(p, fd, ff, expose);
        mutex_released unlocked(p->fd->lock);
        return output.put(&record, sizeof(record), stride);
    });
    *rq.oldlenp = min<uint64_t>(records * stride, SIZE_MAX);
    return error;
}

void file_listing_init()
{
    const sysctl_dir kern(nullptr, {CTL_KERN});
    kern.computed("file", "System open file table", sysctl_kern_file, {.number = KERN_FILE});
    kern.computed("file2", "System open file table", sysctl_kern_file2, {.number = KERN_FILE2});
}
