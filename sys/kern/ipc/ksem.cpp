// POSIX semaphores: named, anonymous, or anonymous but shared between processes.
//
// Each is held by an open file, and identified by its descriptor. A shared one has a random identifier
// instead, which no descriptor can look like.
#include "syscalls/ksem.h"
#include "abi/mqueue.h"
#include "abi/stat.h"
#include "arch/mips/copy.h"
#include "arch/mips/param.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/exec/syscall.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/uio.h"
#include "kern/ipc/posix.h"
#include "kern/module/module.h"
#include "kern/proc/proc.h"
#include "kern/proc/uidinfo.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "lib/string.h"

namespace {

constexpr size_t KSEM_NAME_SIZE = 511;
// The mark fixes the high bits and bit 0, which leaves 23 random bits. A draw of 0x12345678 is
// masked to 0x00345678 and gives 0x70345679. Identifiers thus run from 0x70000001 to 0x70ffffff
// and are odd.
constexpr int SHARED_ID_MARK = 0x70000001, SHARED_ID_RANDOM_BITS = 0x00fffffe;
// Far below the mark. open_semaphore refuses higher descriptors, which keeps the two kinds of
// identifier apart.
constexpr int LAST_DESCRIPTOR = 0x1000000;
constexpr size_t SHARED_BUCKETS = 32;

// The link puts a named semaphore on ksem_head and a shared one in its bucket, never both, since
// only anonymous ones are shared. The creator's fields are filled in by share alone.
struct ksem {
    kmem_buffer name;      // empty if anonymous
    hlist_link<ksem> link; // while it can be found, by name or by shared identifier
    int shared_id;         // or 0
    pid_t creator;
    int creator_fd;
    mode_t mode;
    uid_t owner;
    gid_t group;

    unsigned references; // open files, and calls at work
    unsigned value;
    // Calls inside do_ksem_wait. While there are any, sys__ksem_destroy answers EBUSY.
    unsigned waiters;
    unsigned restarts; // a sleeper that sees this change has lost its descriptor, or may have
    condvar posted;
};

using ksem_list = hlist<ksem, &ksem::link>;

} // namespace

static mutex ksem_lock; // guards the lists, the counts and every semaphore
static constinit ksem_list ksem_head, ksem_pshared_hashtab[SHARED_BUCKETS];
static int ksem_max = 128;
static int nsems; // with a name
// Counts anonymous semaphores and unlinked ones still open as well; the module cannot go while it
// is above 0.
static unsigned nsems_total;

static kauth_listener* ksem_listener;
static sysctllog* ksem_clog;

static bool is_shared_id(int id) { return (id & ~SHARED_ID_RANDOM_BITS) == SHARED_ID_MARK; }
// Bit 0 is the same in every shared identifier, so it is shifted out to use all the buckets.
// 0x70345679 becomes 0x381a2b3c, which falls in bucket 28.
static ksem_list& bucket_of(int id) { return ksem_pshared_hashtab[(id >> 1) % SHARED_BUCKETS]; }

static ksem* ksem_lookup_pshared_locked(int id)
{
    return bucket_of(id).find([&](const ksem* sem) { return sem->shared_id == id; });
}

static ksem* ksem_lookup(const char* name)
{
    return ksem_head.find([&](const ksem* sem) { return strcmp(sem->name.data(), name) == 0; });
}

// Needs ksem_lock for the total. The result has no references and is on no list; the caller adds
// both before it releases the lock. The owner is charged here and credited in ksem_free.
static ksem* ksem_create(lwp* l, mode_t mode, unsigned value)
{
    auto sem = kmem_new<ksem>();
    sem->mode = mode;
    sem->value = value;
    sem->owner = kauth_cred_geteuid(l->cred);
    sem->group = kauth_cred_getegid(l->cred);
    cv_init(&sem->posted, "psem");
    chgsemcnt(sem->owner, 1);
    ++nsems_total;
    return sem;
}

static void ksem_free(ksem* sem)
{
    // A shared semaphore may still be in its bucket when its last reference goes, whereas an
    // unlinked or destroyed one is off its list already.
    if (sem->link.linked())
        ksem_list::remove(sem);
    chgsemcnt(sem->owner, -1);
    --nsems_total;
    kmem_delete(sem);
}

// A name keeps a semaphore alive; a shared identifier does not.
static void ksem_free_if_unused(ksem* sem)
{
    // A named semaphore with no open files stays until it is unlinked; one unlinked while open
    // stays until its last close.
    if (sem->references == 0 && !(sem->name && sem->link.linked()))
        ksem_free(sem);
}

static void ksem_release(ksem* sem)
{
    --sem->references;
    ksem_free_if_unused(sem);
}

// Runs `action` on the semaphore with the lock held. It may sleep.
template <typename Action>
static int with_semaphore(int id, Action action)
{
    // Declared before the guard, so the file is let go after ksem_lock is released. It also keeps
    // the file in place while the action sleeps.
    fd_ref fp(id);
    mutex_guard held(ksem_lock);
    ksem* sem = is_shared_id(id)              ? ksem_lookup_pshared_locked(id)
                : fp && fp->type == DTYPE_SEM ? fp->data_as<ksem>()
                                              : nullptr;
    if (!sem)
        return EINVAL;

    // The action may give up the lock in a wait, and a close or unlink meanwhile must not free the
    // semaphore under it. The reference is dropped with the lock held again.
    ++sem->references;
    scope_exit release([&] { ksem_release(sem); });
    return action(sem);
}

// The open file

static int ksem_read_fop(file* fp, off_t*, uio* transfer, kauth_cred*, int)
{
    // No lock is needed, because the name is set before any file refers to the semaphore and does
    // not change afterwards. The size includes the terminator: "/a" gives 3 bytes.
    const kmem_buffer& name = fp->data_as<ksem>()->name;
    return uiomove(name.data(), name.size(), transfer);
}

static int ksem_stat_fop(file* fp, struct stat* status)
{
    const ksem* sem = fp->data_as<ksem>();

    zero(*status);
    // No times are kept for a semaphore, so all four are the time of the call.
    getnanotime(&status->st_birthtim);
    status->st_atim = status->st_mtim = status->st_ctim = status->st_birthtim;
    // The file type tells named semaphores from anonymous ones, and the size below is the current
    // value.
    status->st_mode = sem->mode | (sem->name ? S_IFLNK : S_IFREG);
    status->st_uid = sem->owner;
    status->st_gid = sem->group;
    status->st_blksize = PAGE_SIZE;

    mutex_guard held(ksem_lock);
    status->st_nlink = sem->references;
    status->st_size = sem->value;
    status->st_blocks = sem->value != 0;
    return 0;
}

static void ksem_restart_fop(file* fp)
{
    mutex_guard held(ksem_lock);
    // do_ksem_wait compares this count with the one it saw on entry, so it must change before the
    // broadcast wakes the sleepers.
    ++fp->data_as<ksem>()->restarts;
    cv_broadcast(&fp->data_as<ksem>()->posted);
}

static int ksem_close_fop(file* fp)
{
    auto sem = fp->data_as<ksem>();

    mutex_guard held(ksem_lock);
    // Once its file is closed, a shared semaphore can no longer be found by identifier. Calls
    // already at work hold references and finish. The link is tested because sys__ksem_destroy may
    // have removed it first.
    if (sem->shared_id != 0 && sem->link.linked())
        ksem_list::remove(sem);
    ksem_release(sem);
    return 0;
}

static constexpr fileops semops = {
    .name = "sem",
    .read = ksem_read_fop,
    .stat = ksem_stat_fop,
    .close = ksem_close_fop,
    .restart = ksem_restart_fop,
};

// Gives a new descriptor to the semaphore that `find` returns referenced.
template <typename Finder>
static int open_semaphore(lwp* l, Finder find)
{
    file* fp;
    int fd;
    TRY(fd_allocfile(&fp, &fd));
    // Covers each failure up to the dismissal, including those of `find`, which must then leave no
    // reference behind.
    scope_exit abandon([&] { fd_abort(l->process, fp, fd); });

    ksem* sem;
    TRY(fd > LAST_DESCRIPTOR ? EMFILE : find(fd, &sem));
    fp->type = DTYPE_SEM;
    fp->flags = FREAD | FWRITE;
    fp->ops = &semops;
    // The file takes over the reference that `find` added, and ksem_close_fop drops it.
    fp->data = sem;
    abandon.dismiss();
    fd_affix(l->process, fp, fd);
    return 0;
}

// fd_close gives up the hold that fd_getfile takes, so there is nothing to release here.
static int close_descriptor(int fd) { return fd_getfile(fd) ? fd_close(fd) : EBADF; }

// Named semaphores

static int check_access(lwp* l, ksem* sem)
{
    // The question reaches ksem_listener_cb, which judges by the semaphore's mode.
    return kauth_authorize_system(l->cred, KAUTH_SYSTEM_SEMAPHORE, {}, sem) ? EACCES : 0;
}

static int find_or_create_named(lwp* l, const char* name, const sys__ksem_open_args& args, ksem** result)
{
    // Accepts "/a" but not "a", "/" or "/a/b". Without O_CREAT no check is needed, as a malformed
    // name is on no list and ends in ENOENT.
    if ((args.flags & O_CREAT) && (name[0] != '/' || !name[1] || strchr(name + 1, '/')))
        return EINVAL;

    mutex_guard held(ksem_lock);
    ksem* sem = ksem_lookup(name);
    if (sem) {
        TRY(args.flags & O_EXCL ? EEXIST : check_access(l, sem));
    } else {
        TRY(!(args.flags & O_CREAT) ? ENOENT : nsems >= ksem_max ? ENFILE : 0);
        sem = ksem_create(l, args.mode & ALLPERMS, args.value);
        sem->name = kmem_buffer(strlen(name) + 1);
        strcpy(sem->name.data(), name);
        ksem_head.push_front(sem);
        ++nsems;
    }
    // Added under the same hold of the lock as the lookup, so an unlink cannot free the semaphore
    // before the file has it.
    ++sem->references;
    *result = sem;
    return 0;
}

int sys__ksem_open(lwp* l, const sys__ksem_open_args& args, syscall_result&)
{
    kmem_buffer name(KSEM_NAME_SIZE);
    TRY(copyinstr(args.name, name.data(), name.size(), nullptr));
    return open_semaphore(l, [&](int fd, ksem** sem) {
        // The descriptor is copied out first, because a failure here has no semaphore to undo. It
        // is not usable until open_semaphore affixes it.
        return copyout(fd, args.id) ?: find_or_create_named(l, name.data(), args, sem);
    });
}

int sys__ksem_unlink(lwp* l, const sys__ksem_unlink_args& args, syscall_result&)
{
    kmem_buffer name(KSEM_NAME_SIZE);
    TRY(copyinstr(args.name, name.data(), name.size(), nullptr));

    mutex_guard held(ksem_lock);
    ksem* sem = ksem_lookup(name.data());
    TRY(sem ? check_access(l, sem) : ENOENT);
    // The name is free for a new semaphore at once, while open files go on using this one.
    ksem_list::remove(sem);
    --nsems;
    ksem_free_if_unused(sem);
    return 0;
}

int sys__ksem_close(lwp*, const sys__ksem_close_args& args, syscall_result&)
{
    // Anonymous semaphores are refused, and so is any shared identifier, since it leads to an
    // anonymous one.
    TRY(with_semaphore(args.id, [](const ksem* sem) { return sem->name ? 0 : EINVAL; }));
    return close_descriptor(args.id);
}

// Anonymous semaphores

static void share(ksem* sem, pid_t creator, int fd)
{
    // Draws again while the identifier is taken. The semaphore is not in a bucket yet, so the
    // lookup cannot find it itself, and it can only be filed once the identifier is final.
    do
        sem->shared_id = SHARED_ID_MARK | (cprng_strong32() & SHARED_ID_RANDOM_BITS);
    while (ksem_lookup_pshared_locked(sem->shared_id));
    sem->creator = creator;
    sem->creator_fd = fd;
    bucket_of(sem->shared_id).push_front(sem);
}

int sys__ksem_init(lwp* l, const sys__ksem_init_args& args, syscall_result&)
{
    int kind;
    // The same user word carries the kind in and the identifier out.
    TRY(copyin(args.id, &kind));

    return open_semaphore(l, [&](int fd, ksem** result) {
        mutex_guard held(ksem_lock);
        if (nsems >= ksem_max)
            return ENFILE;

        ksem* sem = *result = ksem_create(l, 0, args.value);
        // This reference is meant for the file, and it keeps the semaphore alive while the lock is
        // dropped below.
        sem->references = 1;
        if (kind == KSEM_PSHARED)
            share(sem, l->process->pid, fd);

        // Copying out may fault and sleep, so the lock is not held across it. It is taken again
        // because ksem_release needs it and the guard will release it.
        mutex_exit(&ksem_lock);
        const int error = copyout(sem->shared_id ?: fd, args.id);
        mutex_enter(&ksem_lock);
        // Drops the only reference, which frees the semaphore and takes it out of its bucket;
        // open_semaphore then gives up the descriptor.
        if (error)
            ksem_release(sem);
        return error;
    });
}

int sys__ksem_destroy(lwp* l, const sys__ksem_destroy_args& args, syscall_result&)
{
    int fd = args.id;
    // Kept only for comparison and not followed, as the semaphore may be freed once with_semaphore
    // returns.
    const void* destroyed = nullptr;
    TRY(with_semaphore(args.id, [&](ksem* sem) {
        if (sem->name || (is_shared_id(args.id) && sem->creator != l->process->pid))
            return EINVAL;
        if (sem->waiters != 0)
            return EBUSY;
        if (is_shared_id(args.id)) {
            // From here no new call finds it by identifier, even if the creator's descriptor turns
            // out to be closed.
            ksem_list::remove(sem);
            fd = sem->creator_fd;
        }
        destroyed = sem;
        return 0;
    }));

    // The creator may have closed that descriptor since, and opened something else.
    if (fd_ref fp(fd); !fp || fp->data != destroyed)
        return 0;
    return close_descriptor(fd);
}

// Counting

int sys__ksem_post(lwp*, const sys__ksem_post_args& args, syscall_result&)
{
    return with_semaphore(args.id, [](ksem* sem) {
        // One more would wrap the value to 0 and lose every post.
        if (sem->value == UINT32_MAX)
            return EOVERFLOW;
        ++sem->value;
        // All sleepers wake, but for one post only one finds the value above 0; the rest sleep
        // again.
        cv_broadcast(&sem->posted);
        return 0;
    });
}

static int do_ksem_wait(int id, bool only_try, const timespec* deadline)
{
    return with_semaphore(id, [&](ksem* sem) {
        ++sem->waiters;
        scope_exit leave([&] { --sem->waiters; });

        // The value is tested first, so a sleeper woken by both a post and a restart takes the
        // post. The restart count is read once on entry, and a difference at any later pass ends
        // the wait. A null deadline sets no time limit.
        for (const unsigned restarts = sem->restarts; sem->value == 0;)
            TRY(only_try                    ? EAGAIN
                : sem->restarts != restarts ? ERESTART
                                            : cv_wait_until(&sem->posted, &ksem_lock, deadline));
        --sem->value;
        return 0;
    });
}

int sys__ksem_wait(lwp*, const sys__ksem_wait_args& args, syscall_result&)
{
    return do_ksem_wait(args.id, false, nullptr);
}

int sys__ksem_trywait(lwp*, const sys__ksem_trywait_args& args, syscall_result&)
{
    return do_ksem_wait(args.id, true, nullptr);
}

int sys__ksem_timedwait(lwp*, const sys__ksem_timedwait_args& args, syscall_result&)
{
    timespec deadline;
    TRY(copyin(args.deadline, &deadline));
    // The cast turns negative nanoseconds into large numbers, so one comparison checks both ends:
    // -1 becomes 4294967295 and is refused.
    if (deadline.tv_sec < 0 || static_cast<uint32_t>(deadline.tv_nsec) >= NSEC_PER_SEC)
        return EINVAL;
    return do_ksem_wait(args.id, false, &deadline);
}

int sys__ksem_getvalue(lwp*, const sys__ksem_getvalue_args& args, syscall_result&)
{
    unsigned value = 0;
    TRY(with_semaphore(args.id, [&](const ksem* sem) {
        value = sem->value;
        return 0;
    }));
    return copyout(value, args.value);
}

// The module

static kauth_result ksem_listener_cb(const kauth_request& rq)
{
    if (rq.action != KAUTH_SYSTEM_SEMAPHORE)
        return KAUTH_RESULT_DEFER;

    auto sem = rq.arg1.as<const ksem*>();
    // The classes add up: everyone has the bit for others, and a matching owner or group adds its
    // own. With mode 0620 a group member holds 0022 and passes by 0020, while a stranger holds
    // 0002 and gets nothing. Only the effective group counts.
    const mode_t rights = S_IWOTH | (kauth_cred_geteuid(rq.cred) == sem->owner ? S_IWUSR : 0) |
                          (kauth_cred_getegid(rq.cred) == sem->group ? S_IWGRP : 0);
    return kauth_allow_if(sem->mode & rights);
}

static int ksem_init()
{
    TRY(syscall_establish(nullptr, ksem_syscalls));
    ksem_listener = kauth_listen_scope(KAUTH_SCOPE_SYSTEM, ksem_listener_cb);

    const auto node = sysctl_dir(&ksem_clog, {CTL_KERN}).node("posix", "POSIX options");
    node.value("semmax", "Maximal number of semaphores", &ksem_max, {.flags = SYSCTL_F_READWRITE});
    node.value("semcnt", "Current number of semaphores", &nsems);
    return 0;
}

static int ksem_fini()
{
    // Fails while any semaphore exists, and then leaves the listener and the settings in place.
    TRY(withdraw_calls(ksem_syscalls, [] { return nsems_total != 0; }));
    kauth_unlisten_scope(ksem_listener);
    sysctl_teardown(&ksem_clog);
    return 0;
}

MODULE_WITH_LIFE_CYCLE(MODULE_CLASS_MISC, ksem, nullptr);
