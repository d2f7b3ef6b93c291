// The System V control calls and listings of releases 1.4 and 5.0.
#include "kern/ipc/sysv.h"

#include "abi/compat_ipc.h"
#include "compat/compat.h"
#include "compat/convert.h"
#include "syscalls/compat_sysv_14.h"
#include "syscalls/compat_sysv_50.h"

// Field by field, which leaves the padding zero.
static void copy_permissions(const auto& from, auto* to)
{
    // Used in both directions: from an old record on IPC_SET, and into an old record for status
    // and listings.
    to->uid = from.uid;
    to->gid = from.gid;
    to->cuid = from.cuid;
    to->cgid = from.cgid;
    to->mode = from.mode;
    to->sequence = from.sequence;
    to->key = from.key;
}

// IPC_SET looks at no other fields.
template <typename Old>
static int copyin_settings(user_ptr<Old> from, auto* status)
{
    Old old;
    TRY(copyin(from, &old));
    // The rest of status keeps the zeros it was given in control.
    copy_permissions(old.perm, &status->perm);
    // Settled at compile time: only a queue's record has this field, so the same function also
    // serves semaphore sets and segments.
    if constexpr (requires { old.msg_qbytes; })
        status->msg_qbytes = old.msg_qbytes;
    return 0;
}

// Carries the count of queued bytes beside the current record, because msgctl1 returns it
// separately and an old record may want it.
struct queue_status : msqid_ds {
    uint32_t bytes_queued;
};

static void narrow(const queue_status& status, auto* old)
{
    copy_permissions(status.perm, &old->perm);
    old->msg_qnum = status.msg_qnum;
    old->msg_qbytes = status.msg_qbytes;
    old->msg_lspid = status.msg_lspid;
    old->msg_lrpid = status.msg_lrpid;
    old->msg_stime = status.msg_stime;
    old->msg_rtime = status.msg_rtime;
    old->msg_ctime = status.msg_ctime;
    // Only for old records that have the field; for others the line is not compiled.
    if constexpr (requires { old->msg_cbytes; })
        old->msg_cbytes = status.bytes_queued;
}

static void narrow(const semid_ds& status, auto* old)
{
    copy_permissions(status.perm, &old->perm);
    old->sem_nsems = status.sem_nsems;
    old->sem_otime = status.sem_otime;
    old->sem_ctime = status.sem_ctime;
}

static void narrow(const shmid_ds& status, auto* old)
{
    copy_permissions(status.perm, &old->perm);
    old->shm_segsz = status.shm_segsz;
    old->shm_lpid = status.shm_lpid;
    old->shm_cpid = status.shm_cpid;
    old->shm_nattch = status.shm_nattch;
    old->shm_atime = status.shm_atime;
    old->shm_dtime = status.shm_dtime;
    old->shm_ctime = status.shm_ctime;
}

// The frame shared by the three kinds of control call. The record is read for IPC_SET and written
// for IPC_STAT; for other commands, such as IPC_RMID, it is not touched, so its pointer may be
// anything.
template <typename Status>
static int control(int command, auto record, auto action)
{
    Status status = {};
    if (command == IPC_SET)
        TRY(copyin_settings(record, &status));
    // Comes before the copy out, as this is what fills status for IPC_STAT. An error ends the call
    // with the program's record unwritten.
    TRY(action(&status));
    return command == IPC_STAT ? copyout_old(status, record) : 0;
}

// The type of args.status names the old record, so the 1.4 and 5.0 calls differ only in the
// arguments they pass.
static int control_queue(lwp* l, const auto& args)
{
    return control<queue_status>(args.command, args.status, [&](queue_status* status) {
        return msgctl1(l, args.id, args.command, status, &status->bytes_queued);
    });
}

static int control_segment(lwp* l, const auto& args)
{
    return control<shmid_ds>(args.command, args.status,
                             [&](shmid_ds* status) { return shmctl1(l, args.id, args.command, status); });
}

template <typename Old>
static int control_set(lwp* l, const auto& args, syscall_result& result)
{
    // Stays zero for commands that take no argument, whose callers need not have passed a valid
    // pointer.
    semun argument = {};
    if (semctl_takes_argument(args.command))
        TRY(copyin(args.argument, &argument));
    // The record's address is inside the union, so the union has to be copied in first. The union
    // does not tell which release's record it points to, which is why Old is named by the caller.
    return control<semid_ds>(
        args.command, user_ptr(argument.status).template cast<Old>(), [&](semid_ds* status) {
            // Gets the union as well as status, since some commands use its other members, such as
            // a value or an array.
            return semctl1(l, args.id, args.number, args.command, argument, status, result);
        });
}

int compat_14_sys_msgctl(lwp* l, const compat_14_sys_msgctl_args& args, syscall_result&)
{
    return control_queue(l, args);
}

int compat_50_sys___msgctl13(lwp* l, const compat_50_sys___msgctl13_args& args, syscall_result&)
{
    return control_queue(l, args);
}

int compat_14_sys_shmctl(lwp* l, const compat_14_sys_shmctl_args& args, syscall_result&)
{
    return control_segment(l, args);
}

int compat_50_sys___shmctl13(lwp* l, const compat_50_sys___shmctl13_args& args, syscall_result&)
{
    return control_segment(l, args);
}

int compat_14_sys___semctl(lwp* l, const compat_14_sys___semctl_args& args, syscall_result& result)
{
    // Differs from the 5.0 call below only in the layout that the status pointer is taken to have.
    return control_set<semid_ds14>(l, args, result);
}

int compat_50_sys_____semctl13(lwp* l, const compat_50_sys_____semctl13_args& args, syscall_result& result)
{
    return control_set<semid_ds50>(l, args, result);
}

// Listings

static void narrow_queue(const msqid_export& queue, msqid_export50* old)
{
    copy_permissions(queue.perm, &old->perm);
    old->messages = queue.messages;
    old->limit = queue.limit;
    old->bytes = queue.bytes;
    old->last_sender = queue.last_sender;
    old->last_receiver = queue.last_receiver;
    old->send_time = queue.send_time;
    old->receive_time = queue.receive_time;
    old->change_time = queue.change_time;
}

// Like its two neighbours, handed to ipc_export as the converter for one entry; its second
// parameter fixes the old layout that the listing uses.
static void narrow_set(const semid_export& set, semid_export50* old)
{
    copy_permissions(set.perm, &old->perm);
    old->semaphores = set.semaphores;
    old->operation_time = set.operation_time;
    old->change_time = set.change_time;
}

static void narrow_segment(const shmid_export& segment, shmid_export50* old)
{
    copy_permissions(segment.perm, &old->perm);
    old->size = segment.size;
    old->last_pid = segment.last_pid;
    old->creator_pid = segment.creator_pid;
    old->attach_time = segment.attach_time;
    old->detach_time = segment.detach_time;
    old->change_time = segment.change_time;
    old->attachments = segment.attachments;
}

int sysctl_kern_sysvipc50(const sysctl_request& rq)
{
    // Exactly one name component must be left, the one that picks the listing.
    if (rq.namelen != 1)
        return EINVAL;
    switch (rq.name[0]) {
    case KERN_SYSVIPC_OMSG_INFO:
        return ipc_export(rq, msginfo, narrow_queue);
    case KERN_SYSVIPC_OSEM_INFO:
        return ipc_export(rq, seminfo, narrow_set);
    case KERN_SYSVIPC_OSHM_INFO:
        return ipc_export(rq, shminfo, narrow_segment);
    default:
        // Not an error for the program but a sign to the caller that this request is not one of
        // the old listings.
        return EPASSON;
    }
}
