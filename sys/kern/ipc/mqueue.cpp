// POSIX message queues: named, with priorities, reached through descriptors.
#include "abi/mqueue.h"

#include "arch/mips/copy.h"
#include "arch/mips/param.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/exec/syscall.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/select.h"
#include "kern/ipc/posix.h"
#include "kern/module/hook.h"
#include "kern/module/module.h"
#include "kern/proc/proc.h"
#include "kern/proc/resource.h"
#include "kern/proc/uidinfo.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/identity.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "kern/vfs/cwd.h"
#include "lib/atomic.h"
#include "lib/bits.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "syscalls/descriptor.h"
#include "syscalls/mqueue.h"
#include "uvm/km.h"

static unsigned mq_open_max = 512; // descriptors in one process
// Priorities run from 0 to one below this. If it is raised above MQ_FAST_PRIORITIES, the sorted
// list comes into use.
static unsigned mq_prio_max = 32;
static unsigned mq_max_msgsize = 16384;
static unsigned mq_def_maxmsg = 32;
static unsigned mq_max_maxmsg = 512;

namespace {

constexpr size_t MQ_NAME_SIZE = 255;
// Added to the text's length for both the charge and the allocation, so it has to cover the
// header, as the assertion below ensures.
constexpr size_t MQ_MSG_OVERHEAD = 20; // what a message counts beyond its text
// Messages up to this size, overhead included, come from a pool cache, larger ones from the
// general allocator. That puts the border at 1004 bytes of text.
constexpr size_t MQ_CACHED_SIZE = 1024;
constexpr unsigned MQ_FAST_PRIORITIES = 32;

struct mq_msg {
    list_link<mq_msg> link;
    size_t length;
    unsigned priority;
    // The sender. Whoever frees the message, often a receiver of another user, credits this user.
    uidinfo* charged; // whose bytes these are
    char text[];
};
static_assert(sizeof(mq_msg) <= MQ_MSG_OVERHEAD);

// Each of the ordinary priorities has a list and a bit; higher ones share a sorted list.
class priority_queue {
public:
    void push(mq_msg* message)
    {
        // Goes before the first message of strictly lower priority, so equals stay in order of
        // arrival. With 40 and 35 waiting, another 40 lands between them.
        if (message->priority >= MQ_FAST_PRIORITIES)
            return high_.insert_before(
                high_.find([&](const mq_msg* other) { return other->priority < message->priority; }),
                message);
        lists_[message->priority].push_back(message);
        occupied_ |= bit(message->priority);
    }

    // Null when empty.
    mq_msg* pop()
    {
        // Everything on the sorted list outranks the ordinary lists. If all are empty, this same
        // call returns the null.
        if (!high_.empty() || occupied_ == 0)
            return high_.pop_front();
        // The highest set bit is the highest priority waiting: with messages at 3 and 7 the mask
        // is 0x88, and 7 is chosen.
        const int priority = ilog2(occupied_);
        mq_msg* message = lists_[priority].pop_front();
        // A bit left set on an empty list would make the next pop look there and return null
        // although lower priorities wait.
        if (lists_[priority].empty())
            occupied_ &= ~bit(priority);
        return message;
    }

private:
    list<mq_msg, &mq_msg::link> high_, lists_[MQ_FAST_PRIORITIES];
    // Bit n is set exactly while lists_[n] has a message.
    uint32_t occupied_ = 0;
};

// The name, mode, owner and group stay as mqueue_create set them and are read without the queue's
// lock. Both links belong to mqlist_lock.
struct mqueue {
    char name[MQ_NAME_SIZE];
    mode_t mode;
    uid_t owner;
    gid_t group;
    list_link<mqueue> link; // on mqueue_head while it has a name

    mutex lock; // guards all below
    mq_attr attributes;
    // Changed only with mqlist_lock held as well, like `unlinked`.
    unsigned references; // open files
    bool unlinked;
    unsigned restarts; // a sleeper that sees this change has lost its descriptor, or may have
    priority_queue messages;
    condvar filled, drained;
    selinfo readers, writers;
    // Meaningful only while `notified` is set.
    sigevent notification;
    proc* notified; // who is registered, or null; cleared by its exit
    timespec access_time, modify_time, birth_time;
    hlist_link<mqueue> live_link;

    bool empty() const { return attributes.mq_curmsgs == 0; }
    // The limit is the queue's own, fixed at creation; later changes of the settings do not touch
    // it.
    bool full() const { return attributes.mq_curmsgs >= attributes.mq_maxmsg; }
};

// What an open file of a queue holds. The descriptor it was opened as counts against the opener's limit
// until the file's last close, wherever the file has gone meanwhile.
struct mq_open_file {
    mqueue* queue;
    proc* opener;                 // null once it has exited
    list_link<mq_open_file> link; // on charged_files while it has an opener
};

} // namespace

// Lock order: mqlist_lock, a queue's lock, proc_lock.
static mutex mqlist_lock;
static constinit list<mqueue, &mqueue::link> mqueue_head;
static constinit hlist<mqueue, &mqueue::live_link> live_queues; // the unlinked ones too
static constinit list<mq_open_file, &mq_open_file::link> charged_files;
static pool_cache* mqmsg_cache;
static kauth_listener* mq_listener;
static event_hook* mq_exit_hook;

// The bytes of messages that one unprivileged user may have waiting in all queues together; set at start
// to a share of the kernel's memory. Messages never wait for memory: a send that finds none fails.
static int mq_user_bytes;
static constexpr int MQ_USER_SHARE = 8; // of the kernel's memory

static bool may_pass_user_limit()
{
    lwp* l = curlwp;
    return kauth_authorize_process(l->cred, KAUTH_PROCESS_RLIMIT, l->process, KAUTH_PROCESS_RLIMIT_BYPASS,
                                   nullptr, RLIMIT_DATA) == 0;
}

static int message_alloc(size_t length, mq_msg** made)
{
    const size_t size = MQ_MSG_OVERHEAD + length;
    uidinfo* user = uid_find(kauth_cred_geteuid(curlwp->cred));
    // Adds first and tests the sum, so two senders at once cannot both slip under the limit. With
    // a limit of 10000 and 9500 in use, a text of 600 bytes makes 10120 and is taken back. The
    // privilege is asked about only beyond the limit.
    if (atomic_add_nv(&user->mq_bytes, int(size)) > mq_user_bytes && !may_pass_user_limit()) {
        atomic_add(&user->mq_bytes, -int(size));
        return EAGAIN;
    }
    auto message = static_cast<mq_msg*>(size <= MQ_CACHED_SIZE ? pool_cache_get(mqmsg_cache, PR_NOWAIT)
                                                               : kmem_alloc(size, KM_NOSLEEP));
    if (!message) {
        atomic_add(&user->mq_bytes, -int(size));
        return ENOMEM;
    }
    // message_free works out the size from this length again, so it must not change afterwards.
    // The priority and the text are left to the caller.
    message->length = length;
    message->charged = user;
    *made = message;
    return 0;
}

static void message_free(mq_msg* message)
{
    // The charge is returned before the memory, since the message names the user to credit.
    atomic_add(&message->charged->mq_bytes, -int(MQ_MSG_OVERHEAD + message->length));
    // The same size test as in message_alloc, so that the memory goes back to the allocator it
    // came from.
    if (const size_t size = MQ_MSG_OVERHEAD + message->length; size <= MQ_CACHED_SIZE)
        pool_cache_put(mqmsg_cache, message);
    else
        kmem_free(message, size);
}

// Needs mqlist_lock and a queue that is already unlinked, as it is not taken off mqueue_head here.
// Messages still waiting are freed, which credits their senders.
static void mqueue_destroy(mqueue* queue)
{
    live_queues.remove(queue);
    while (mq_msg* message = queue->messages.pop())
        message_free(message);
    seldestroy(&queue->readers);
    seldestroy(&queue->writers);
    kmem_delete(queue);
}

// With mqlist_lock.
static void mqueue_destroy_if_unused(mqueue* queue)
{
    // Both fields change only under mqlist_lock, so the queue's own lock is not needed. It must
    // not be held either, for it is freed with the queue.
    if (queue->unlinked && queue->references == 0)
        mqueue_destroy(queue);
}

static mqueue* mqueue_lookup(const char* name)
{
    // Finds queues that still have a name, so an unlinked queue does not stand in the way of a new
    // one. Needs mqlist_lock.
    return mqueue_head.find([&](const mqueue* queue) { return strcmp(queue->name, name) == 0; });
}

static mqueue* queue_of(const file* fp) { return fp->data_as<mq_open_file>()->queue; }

// Runs `action` on a descriptor's queue, locked.
template <typename Action>
static int with_queue(int fd, unsigned needed_flags, Action action)
{
    // Outlives the guard below and keeps the file, and with it the queue, while the action sleeps.
    fd_ref fp(fd);
    // All the needed flags must be there. Passing 0 accepts any open queue, which suits the calls
    // on attributes and notification.
    if (!fp || fp->type != DTYPE_MQUEUE || (fp->flags & needed_flags) != needed_flags)
        return EBADF;
    auto queue = queue_of(fp);
    mutex_guard held(queue->lock);
    return action(queue);
}

// The open file

static int mq_poll_fop(file* fp, int events)
{
    constexpr int READABLE = POLLIN | POLLRDNORM;
    auto queue = queue_of(fp);

    mutex_guard held(queue->lock);
    // Registration and test happen under one hold of the lock, so a message sent in between cannot
    // be missed. Polling an empty queue for both directions registers with the readers and returns
    // POLLOUT.
    if ((events & READABLE) && queue->empty())
        selrecord(curlwp, &queue->readers);
    if ((events & POLLOUT) && queue->full())
        selrecord(curlwp, &queue->writers);
    return events & ((queue->empty() ? 0 : READABLE) | (queue->full() ? 0 : POLLOUT));
}

static int mq_stat_fop(file* fp, struct stat* status)
{
    auto queue = queue_of(fp);

    zero(*status);
    status->st_mode = queue->mode;
    status->st_uid = kauth_cred_geteuid(fp->cred);
    status->st_gid = kauth_cred_getegid(fp->cred);

    mutex_guard held(queue->lock);
    status->st_atim = queue->access_time;
    status->st_mtim = queue->modify_time;
    status->st_ctim = status->st_birthtim = queue->birth_time;
    return 0;
}

static void mq_restart_fop(file* fp)
{
    auto queue = queue_of(fp);

    mutex_guard held(queue->lock);
    // Changed before the broadcasts, so that await sees the difference in senders and receivers
    // alike.
    ++queue->restarts;
    cv_broadcast(&queue->filled);
    cv_broadcast(&queue->drained);
}

static int mq_close_fop(file* fp)
{
    auto opened = fp->data_as<mq_open_file>();
    mqueue* queue = opened->queue;
    proc* p = curproc();

    mutex_guard registry(mqlist_lock);
    // An opener that has exited was cut loose by mq_exit, and its count must not be touched any
    // more.
    if (proc* opener = opened->opener) {
        --opener->mqueue_count;
        charged_files.remove(opened);
    }
    kmem_delete(opened);
    {
        mutex_guard held(queue->lock);
        --queue->references;
        // Ends the registration only if it belongs to the process making this last close.
        if (queue->notified == p)
            queue->notified = nullptr;
    }
    // Runs after the queue's lock is released, as the queue may be freed here.
    mqueue_destroy_if_unused(queue);
    return 0;
}

static constexpr fileops mqops = {
    .name = "mq",
    .poll = mq_poll_fop,
    .stat = mq_stat_fop,
    .close = mq_close_fop,
    .restart = mq_restart_fop,
};

// Names

static mqueue* mqueue_create(lwp* l, const char* name, mode_t mode, const mq_attr& attributes)
{
    // Needs mqlist_lock. The queue comes back without references, and mq_handle_open adds the
    // first before it lets go of the registry.
    auto queue = kmem_new<mqueue>();
    // Fits, because the name was copied in through a buffer of the same size.
    strcpy(queue->name, name);
    // Applies the process's mask and drops the sticky bit: 0666 under a mask of 022 becomes 0644.
    queue->mode = mode & ~l->process->cwdi->cmask & ALLPERMS & ~S_ISVTX;
    queue->owner = kauth_cred_geteuid(l->cred);
    queue->group = kauth_cred_getegid(l->cred);
    queue->attributes = attributes;
    cv_init(&queue->filled, "mqsendcv");
    cv_init(&queue->drained, "mqrecvcv");
    getnanotime(&queue->birth_time);
    queue->access_time = queue->modify_time = queue->birth_time;

    mqueue_head.push_front(queue);
    live_queues.push_front(queue);
    return queue;
}

static int creation_attributes(const sys_mq_open_args& args, mq_attr* attributes)
{
    *attributes = {.mq_maxmsg = static_cast<int32_t>(mq_def_maxmsg),
                   .mq_msgsize = MQ_CACHED_SIZE - MQ_MSG_OVERHEAD};
    if (args.attributes) {
        TRY(copyin(args.attributes, attributes));
        // Subtracting an unsigned 1 turns 0 into the largest number, so one comparison refuses
        // both 0 and anything above the limit. With a limit of 512, 512 gives 511 and passes.
        if (attributes->mq_maxmsg - 1u >= mq_max_maxmsg || attributes->mq_msgsize - 1u >= mq_max_msgsize)
            return EINVAL;
    }
    // The flag comes from the open call and the count starts at 0, whatever the caller's structure
    // held.
    attributes->mq_flags = args.flags & O_NONBLOCK;
    attributes->mq_curmsgs = 0;
    return 0;
}

static int mq_handle_open(lwp* l, const sys_mq_open_args& args, file* fp)
{
    char name[MQ_NAME_SIZE];
    mq_attr attributes;
    // User memory is read before any lock is taken, as it may fault and sleep.
    TRY(copyinstr(args.name, name, sizeof(name), nullptr));
    // Without O_CREAT the attributes stay unset; they are used only for a new queue, which needs
    // that flag.
    if (args.flags & O_CREAT)
        TRY(name[0] ? creation_attributes(args, &attributes) : EINVAL);
    // Only the access mode goes to the file. Non-blocking is kept in the queue's attributes, where
    // await looks for it.
    fp->flags = file_flags_of(args.flags) & (FREAD | FWRITE);

    mutex_guard registry(mqlist_lock);
    // The count is tested and raised under one hold of mqlist_lock, so threads opening at once
    // cannot pass the limit together.
    if (l->process->mqueue_count >= mq_open_max)
        return EMFILE;

    mqueue* queue = mqueue_lookup(name);
    const accmode_t access = (fp->flags & FREAD ? AM_READ : 0) | (fp->flags & FWRITE ? AM_WRITE : 0);
    if (!queue && !(args.flags & O_CREAT))
        return ENOENT;
    if (queue && (args.flags & O_EXCL))
        return EEXIST;
    if (queue &&
        genfs_can_access(nullptr, l->cred, queue->owner, queue->group, queue->mode, nullptr, access) != 0)
        return EACCES;

    // Comes after every check, so a refused open leaves no new queue behind. Nothing below returns
    // an error.
    queue = queue ?: mqueue_create(l, name, args.mode, attributes);
    auto opened = kmem_new<mq_open_file>();
    opened->queue = queue;
    opened->opener = l->process;
    // Undone once, by the last close or by the opener's exit, whichever is first.
    charged_files.push_front(opened);
    ++l->process->mqueue_count;

    mutex_guard held(queue->lock);
    ++queue->references;
    fp->type = DTYPE_MQUEUE;
    fp->ops = &mqops;
    fp->data = opened;
    return 0;
}

int sys_mq_open(lwp* l, const sys_mq_open_args& args, syscall_result& result)
{
    if (args.flags & O_EXEC)
        return EINVAL;

    file* fp;
    int fd;
    TRY(fd_allocfile(&fp, &fd));
    // The file is complete at this point, so affixing it makes it usable; on an error the
    // descriptor is given up instead.
    const int error = mq_handle_open(l, args, fp);
    (error ? fd_abort : fd_affix)(l->process, fp, fd);
    result = fd;
    return error;
}

int sys_mq_close(lwp* l, const sys_mq_close_args& args, syscall_result& result)
{
    return sys_close(l, {args.fd}, result);
}

int sys_mq_unlink(lwp* l, const sys_mq_unlink_args& args, syscall_result&)
{
    char name[MQ_NAME_SIZE];
    TRY(copyinstr(args.name, name, sizeof(name), nullptr));

    mutex_guard registry(mqlist_lock);
    mqueue* queue = mqueue_lookup(name);
    if (!queue)
        return ENOENT;
    // mq_listener_cb allows this to the queue's owner.
    if (kauth_authorize_system(l->cred, KAUTH_SYSTEM_MQUEUE, {}, queue) != 0)
        return EACCES;

    // The name can be used for a new queue at once, while files already open keep this one
    // working.
    mqueue_head.remove(queue);
    {
        mutex_guard held(queue->lock);
        // Changed before the broadcasts, so that each sleeper in await sees the difference and
        // leaves with EINTR.
        queue->unlinked = true;
        cv_broadcast(&queue->filled);
        cv_broadcast(&queue->drained);
        selnotify(&queue->readers, POLLHUP, 0);
        selnotify(&queue->writers, POLLHUP, 0);
    }
    // Frees the queue at once if no file is open; otherwise the last close does. The queue's lock
    // is released by then.
    mqueue_destroy_if_unused(queue);
    return 0;
}

// Attributes and notification

int sys_mq_getattr(lwp*, const sys_mq_getattr_args& args, syscall_result&)
{
    mq_attr attributes;
    // Takes a copy under the lock and copies it out afterwards, so a fault on user memory does not
    // hold up the queue.
    TRY(with_queue(args.fd, 0, [&](const mqueue* queue) {
        attributes = queue->attributes;
        return 0;
    }));
    return copyout(attributes, args.attributes);
}

int sys_mq_setattr(lwp*, const sys_mq_setattr_args& args, syscall_result&)
{
    mq_attr wanted, old;
    TRY(copyin(args.attributes, &wanted));
    TRY(with_queue(args.fd, 0, [&](mqueue* queue) {
        old = queue->attributes;
        // Only O_NONBLOCK can be changed. It belongs to the queue, so it affects every descriptor
        // opened on it.
        queue->attributes.mq_flags = wanted.mq_flags & O_NONBLOCK;
        return 0;
    }));
    return args.old_attributes ? copyout(old, args.old_attributes) : 0;
}

int sys_mq_notify(lwp* l, const sys_mq_notify_args& args, syscall_result&)
{
    sigevent request = {};
    if (args.notification)
        TRY(copyin(args.notification, &request));
    if (request.sigev_notify == SIGEV_SIGNAL && (request.sigev_signo < 1 || request.sigev_signo >= NSIG))
        return EINVAL;

    return with_queue(args.fd, 0, [&](mqueue* queue) {
        // One registration at a time, even for the same process. A null request clears it.
        if (args.notification && queue->notified)
            return EBUSY;
        queue->notification = request;
        queue->notified = args.notification ? l->process : nullptr;
        return 0;
    });
}

// Another process may hold the same open file, so the close routine need not see this one go: its
// registration and the files it opened let go of it here.
static void mq_exit(proc* p, void*)
{
    mutex_guard registry(mqlist_lock);
    // Covers unlinked queues too, which may hold a registration while they are still open
    // somewhere.
    for (mqueue* queue : live_queues) {
        mutex_guard held(queue->lock);
        if (queue->notified == p)
            queue->notified = nullptr;
    }
    for (mq_open_file* opened : charged_files)
        if (opened->opener == p) {
            charged_files.remove(opened);
            // Tells mq_close_fop to leave the opener's count alone when the file is closed later.
            opened->opener = nullptr;
        }
}

// Messages

// Unlinking the queue lets go of those who are waiting at the time.
static int await(mqueue* queue, condvar* change, const timespec* deadline)
{
    if (queue->attributes.mq_flags & O_NONBLOCK)
        return EAGAIN;

    // Compared rather than tested, because a queue unlinked earlier can still be waited on by
    // those who have it open.
    const bool was_unlinked = queue->unlinked;
    const unsigned restarts = queue->restarts;
    TRY(cv_wait_until(change, &queue->lock, deadline));
    // If both happened during the sleep, the unlinking decides. A result of 0 is no promise, so
    // callers test their condition again.
    return queue->unlinked != was_unlinked ? EINTR : queue->restarts != restarts ? ERESTART : 0;
}

static int deliver(mqueue* queue, mq_msg* message, const timespec* deadline)
{
    getnanotime(&queue->modify_time);
    // Empty texts are refused, as are those over the queue's own limit, which may be lower than
    // the one checked in mq_send1.
    if (message->length == 0 || message->length > static_cast<size_t>(queue->attributes.mq_msgsize))
        return EMSGSIZE;
    while (queue->full())
        TRY(await(queue, &queue->drained, deadline));

    // Signals only when a message arrives at an empty queue and no receiver is asleep to take it.
    // This must come before the push, which ends the emptiness.
    if (queue->empty() && queue->notified && !cv_has_waiters(&queue->filled) &&
        queue->notification.sigev_notify == SIGEV_SIGNAL) {
        mutex_guard held(proc_lock);
        // The exchange clears the registration, so it serves for one signal and must be made anew.
        sigevent_post(std::exchange(queue->notified, nullptr), queue->notification, SI_MESGQ);
    }
    queue->messages.push(message);
    ++queue->attributes.mq_curmsgs;
    // One message can satisfy one receiver, so waking one is enough.
    cv_signal(&queue->filled);
    selnotify(&queue->readers, POLLIN | POLLRDNORM, 0);
    return 0;
}

int mq_send1(int fd, user_ptr<const void> text, size_t length, unsigned priority, const timespec* deadline)
{
    if (priority >= mq_prio_max)
        return EINVAL;
    // Added in 64 bits, because a 32-bit sum could wrap: 0xfffffff0 plus 20 would come out as 4
    // and pass.
    if (uint64_t{length} + MQ_MSG_OVERHEAD > mq_max_msgsize)
        return EMSGSIZE;

    mq_msg* message;
    // Allocated and filled before the queue is locked, since the copy may fault and sleep.
    TRY(message_alloc(length, &message));
    // Any failure from here on, such as a bad descriptor or a deadline passed, frees the message
    // and returns its charge.
    scope_exit discard([&] { message_free(message); });
    message->priority = priority;
    TRY(copyin(text, message->text, length));
    TRY(with_queue(fd, FWRITE, [&](mqueue* queue) { return deliver(queue, message, deadline); }));
    // The queue owns the message now, and a receiver may already have freed it, so it is not
    // touched again.
    discard.dismiss();
    return 0;
}

static int collect(mqueue* queue, size_t room, const timespec* deadline, mq_msg** message)
{
    getnanotime(&queue->access_time);
    // The buffer must hold the longest message the queue allows, not just the next one. By default
    // 1004 bytes are needed even for a text of 10.
    if (room < static_cast<size_t>(queue->attributes.mq_msgsize))
        return EMSGSIZE;

    const unsigned restarts = queue->restarts;
    while (queue->empty()) {
        // An ERESTART without a change of the restart count came from a signal, and the receiver
        // gets EINTR instead. If the count has changed, the ERESTART stands, so that the call
        // looks at its descriptor again.
        if (const int error = await(queue, &queue->filled, deadline))
            return error == ERESTART && queue->restarts == restarts ? EINTR : error;
    }

    *message = queue->messages.pop();
    --queue->attributes.mq_curmsgs;
    // One place became free, so one sender is woken.
    cv_signal(&queue->drained);
    selnotify(&queue->writers, POLLOUT, 0);
    return 0;
}

int mq_recv1(int fd, user_ptr<void> buffer, size_t size, user_ptr<unsigned> priority,
             const timespec* deadline, syscall_result& length)
{
    mq_msg* message = nullptr;
    TRY(with_queue(fd, FREAD, [&](mqueue* queue) { return collect(queue, size, deadline, &message); }));
    // The message has left the queue, so it is freed whether or not the copies below succeed.
    scope_exit discard([&] { message_free(message); });

    length = message->length;
    TRY(copyout(message->text, buffer, message->length));
    // The priority is optional; a null pointer skips it.
    return priority ? copyout(message->priority, priority) : 0;
}

int sys_mq_send(lwp*, const sys_mq_send_args& args, syscall_result&)
{
    return mq_send1(args.fd, args.text, args.length, args.priority, nullptr);
}

int sys_mq_receive(lwp*, const sys_mq_receive_args& args, syscall_result& result)
{
    return mq_recv1(args.fd, args.buffer, args.size, args.priority, nullptr, result);
}

int sys___mq_timedsend50(lwp*, const sys___mq_timedsend50_args& args, syscall_result&)
{
    timespec deadline;
    // Without a deadline the call waits with no time limit, like sys_mq_send.
    if (args.deadline)
        TRY(copyin(args.deadline, &deadline));
    return mq_send1(args.fd, args.text, args.length, args.priority, args.deadline ? &deadline : nullptr);
}

int sys___mq_timedreceive50(lwp*, const sys___mq_timedreceive50_args& args, syscall_result& result)
{
    timespec deadline;
    if (args.deadline)
        TRY(copyin(args.deadline, &deadline));
    return mq_recv1(args.fd, args.buffer, args.size, args.priority, args.deadline ? &deadline : nullptr,
                    result);
}

void mqueue_print_list(print_function print)
{
    print("Global list of the message queues:\n");
    print("%20s %10s %8s %8s %3s %4s %4s %4s\n", "Name", "Ptr", "Mode", "Flags", "Ref", "MaxMsg", "MsgSze",
          "CurMsg");
    // Unlinked queues do not appear, since they are no longer on this list.
    for (const mqueue* queue : mqueue_head) {
        const mq_attr& attributes = queue->attributes;
        print("%20s %10p %8x %8x %3u %6lu %6lu %6lu\n", queue->name, queue, queue->mode, attributes.mq_flags,
              queue->references, attributes.mq_maxmsg, attributes.mq_msgsize, attributes.mq_curmsgs);
    }
}

// Settings and the module

SYSCTL_SETUP(mqueue_sysctl_init)
{
    // The variables are read at each use, so a new setting applies from the next call on. Queues
    // that exist keep their attributes.
    constexpr sysctl_options WRITABLE = {.flags = SYSCTL_F_READWRITE};
    const sysctl_dir kern(log, {CTL_KERN});
    kern.constant(
        "posix_msg",
        "Version of IEEE Std 1003.1 and its Message Passing option to which the system attempts to conform",
        POSIX_VERSION);

    const auto node = kern.node("mqueue", "Message queue options");
    node.value("mq_open_max", "Maximal number of message queue descriptors that process could open",
               &mq_open_max, WRITABLE);
    node.value("mq_prio_max", "Maximal priority of the message", &mq_prio_max, WRITABLE);
    node.value("mq_max_msgsize", "Maximal allowed size of the message", &mq_max_msgsize, WRITABLE);
    node.value("mq_def_maxmsg", "Default maximal message count", &mq_def_maxmsg, WRITABLE);
    node.value("mq_max_maxmsg", "Maximal allowed message count", &mq_max_maxmsg, WRITABLE);
    node.value("mq_user_bytes", "Maximal bytes of messages that one unprivileged user may have queued",
               &mq_user_bytes, WRITABLE);
}

static kauth_result mq_listener_cb(const kauth_request& rq)
{
    // The argument is taken as a queue only once the action matches, since other actions in this
    // scope carry other things.
    return kauth_allow_if(rq.action == KAUTH_SYSTEM_MQUEUE &&
                          kauth_cred_geteuid(rq.cred) == rq.arg1.as<const mqueue*>()->owner);
}

static int mqueue_init()
{
    // With 64 MB of kernel memory, one user may have 8 MB waiting.
    mq_user_bytes = ptoa(nkmempages) / MQ_USER_SHARE;
    if (!(mq_exit_hook = exithook_establish(mq_exit, nullptr)))
        return ENOMEM;
    mqmsg_cache = pool_cache_init(MQ_CACHED_SIZE, COHERENCY_UNIT, 0, 0, "mqmsgpl", nullptr, IPL_NONE, nullptr,
                                  nullptr, nullptr);
    mq_listener = kauth_listen_scope(KAUTH_SCOPE_SYSTEM, mq_listener_cb);
    // Comes last, so that no call can arrive before the cache, the listener and the exit hook are
    // there.
    return syscall_establish(nullptr, mqueue_syscalls);
}

static int mqueue_fini()
{
    // Refused while any queue lives, including unlinked ones that are still open. The rest is
    // taken down only once the calls are withdrawn.
    TRY(withdraw_calls(mqueue_syscalls, [] { return !live_queues.empty(); }));
    kauth_unlisten_scope(mq_listener);
    pool_cache_destroy(mqmsg_cache);
    exithook_disestablish(mq_exit_hook);
    return 0;
}

MODULE_WITH_LIFE_CYCLE(MODULE_CLASS_MISC, mqueue, nullptr);
