// A file's list holds the granted locks in the order of their starts. One owner's locks never overlap: a new
// lock first cuts its range out of them. A waiter hangs on the lock that blocks it, and looks again when
// woken.

#include "kern/vfs/advlock.h"

#include "abi/unistd.h"
#include "kern/alloc/pool.h"
#include "kern/fd/file.h"
#include "kern/proc/proc.h"
#include "kern/proc/uidinfo.h"
#include "kern/security/kauth.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/atomic.h"

static constexpr off_t END_OF_FILE = INT64_MAX; // however far it grows

struct lockf {
    condvar cv; // a request sleeps on its own
    int flags;  // ADVLOCK_*
    int type;
    off_t start, end; // both included
    void* owner;      // a process or an open file
    lockf* next;      // granted: the next on the file's list; waiting: the lock it waits for
    list_link<lockf> blocked_link;
    list<lockf, &lockf::blocked_link> blocked; // the requests that wait for this lock
    uidinfo* user;                             // who is charged for the record
    vnode* file;                               // waiting: the file whose list holds the lock
    list_link<lockf> waiting_link;             // waiting: on waiting_requests
    bool cancelled;                            // waiting: a close wants the descriptor it came through
};

static constexpr char lockstr[] = "lockf";

int maxlockdepth = 50; // a longer chain of waiters counts as a deadlock

static mutex lockf_lock; // guards every list and every record
static constinit list<lockf, &lockf::waiting_link> waiting_requests;
static constinit object_cache<lockf> lockf_cache{};

void lf_init() { lockf_cache.init("lockf"); }

// How many records a user may have, in units of maxfiles. Letting go of a lock gets more room than taking
// one.
enum lock_limit { NO_LIMIT = 0, LIMIT_FOR_LOCKING = 2, LIMIT_FOR_SPLITTING = 4 };

static lockf* lf_alloc(lock_limit limit)
{
    uidinfo* user = uid_find(kauth_cred_geteuid(curlwp->cred));
    if (atomic_inc_nv(&user->lock_count) > limit * maxfiles && limit != NO_LIMIT && user->uid != 0) {
        atomic_dec(&user->lock_count);
        return nullptr;
    }
    lockf* lock = lockf_cache.create();
    cv_init(&lock->cv, lockstr);
    lock->user = user;
    lock->cancelled = false;
    return lock;
}

static void lf_free(lockf* lock)
{
    if (!lock)
        return;
    atomic_dec(&lock->user->lock_count);
    cv_destroy(&lock->cv);
    lockf_cache.put(lock);
}

static bool overlap(const lockf* a, const lockf* b) { return a->start <= b->end && b->start <= a->end; }

static lockf* lf_getblock(lockf* first, const lockf* request)
{
    for (lockf* lock = first; lock && lock->start <= request->end; lock = lock->next)
        if (lock->owner != request->owner && overlap(lock, request) &&
            (lock->type == F_WRLCK || request->type == F_WRLCK))
            return lock;
    return nullptr;
}

static void lf_wakelock(lockf* lock)
{
    while (lockf* waiter = lock->blocked.pop_front()) {
        waiter->next = nullptr;
        cv_broadcast(&waiter->cv);
    }
}

static void insert_sorted(lockf** link, lockf* lock)
{
    while (*link && (*link)->start <= lock->start)
        link = &(*link)->next;
    lock->next = std::exchange(*link, lock);
}

// Cuts a range out of the middle of a lock; `upper` gets the part above it.
static void lf_split(lockf* lock, const lockf* range, lockf* upper)
{
    upper->flags = lock->flags;
    upper->type = lock->type;
    upper->owner = lock->owner;
    upper->start = range->end + 1;
    upper->end = std::exchange(lock->end, range->start - 1);
    insert_sorted(&lock->next, upper);
}

// Takes a range away from its owner's locks. May use up *spare.
static void lf_clearlock(lockf** head, const lockf* range, lockf** spare)
{
    for (lockf** link = head; *link && (*link)->start <= range->end;) {
        lockf* lock = *link;
        if (lock->owner != range->owner || !overlap(lock, range)) {
            link = &lock->next;
            continue;
        }

        lf_wakelock(lock);
        const bool keeps_lower = lock->start<range->start, keeps_upper = lock->end> range->end;
        if (keeps_lower && keeps_upper) {
            lf_split(lock, range, std::exchange(*spare, nullptr));
        } else if (keeps_lower) {
            lock->end = range->start - 1;
        } else if (keeps_upper) {
            *link = lock->next;
            lock->start = range->end + 1;
            insert_sorted(link, lock);
        } else {
            *link = lock->next;
            lf_free(lock);
        }
    }
}

// The lock that a process waits for, if it has just one thread and that waits for one.
static const lockf* awaited_by(proc* p)
{
    mutex_guard held(p->lock);
    if (p->lwp_count != 1)
        return nullptr;
    lwp* l = p->lwps.first();
    lwp_guard locked(l);
    return l->wchan && l->wmesg == lockstr ? container_of(l->wchan, lockf, cv)->next : nullptr;
}

static bool would_deadlock(const lockf* request, const lockf* blocker)
{
    if (!(request->flags & ADVLOCK_POSIX))
        return false;
    for (int steps = 0; blocker && (blocker->flags & ADVLOCK_POSIX);) {
        if (blocker->owner == request->owner || ++steps >= maxlockdepth)
            return true;
        blocker = awaited_by(static_cast<proc*>(blocker->owner));
    }
    return false;
}

static int wait_for(lockf* request, lockf* blocker, vnode* file)
{
    request->next = blocker;
    request->file = file;
    blocker->blocked.push_back(request);
    waiting_requests.push_back(request);
    const int error = cv_wait_sig(&request->cv, &lockf_lock);
    waiting_requests.remove(request);
    if (request->next)
        std::exchange(request->next, nullptr)->blocked.remove(request);
    return error;
}

// A file that has been revoked, or forced away with its file system, has lost its node, which held the list:
// its locks can no longer be released, and a waiter must not look at the list again.
static bool is_gone(const vnode* vp) { return vp->state == VS_RECLAIMING || vp->state == VS_RECLAIMED; }

void lf_file_going(vnode* vp)
{
    mutex_guard held(lockf_lock);
    for (lockf* request : waiting_requests)
        if (request->file == vp)
            cv_broadcast(&request->cv);
}

void lf_file_closing(vnode* vp, const void* process, const void* open_file)
{
    mutex_guard held(lockf_lock);
    for (lockf* request : waiting_requests)
        if (request->file == vp && (request->owner == process || request->owner == open_file)) {
            request->cancelled = true;
            cv_broadcast(&request->cv);
        }
}

void lf_purge(lockf** head)
{
    mutex_guard held(lockf_lock);
    while (lockf* lock = *head) {
        *head = lock->next;
        lf_wakelock(lock);
        lf_free(lock);
    }
}

static bool is_already_held(const lockf* lock, const lockf* request)
{
    for (; lock && lock->start <= request->start; lock = lock->next)
        if (lock->owner == request->owner && lock->type == request->type && lock->end >= request->end)
            return true;
    return false;
}

// May use up both records.
static int lf_setlock(vnode* vp, lockf** head, lockf** requestp, lockf** spare)
{
    lockf* request = *requestp;
    while (lockf* blocker = lf_getblock(*head, request)) {
        if (!(request->flags & ADVLOCK_WAIT))
            return EAGAIN;
        if (would_deadlock(request, blocker))
            return EDEADLK;
        // Two owners that both upgrade a shared lock would wait for each other.
        if ((request->flags & ADVLOCK_FLOCK) && request->type == F_WRLCK)
            lf_clearlock(head, request, spare);
        // A reclaim that has begun has woken its file's waiters already: this request would sleep for good.
        if (is_gone(vp))
            return EBADF;
        TRY(wait_for(request, blocker, vp));
        if (is_gone(vp) || request->cancelled)
            return EBADF;
    }

    if (!is_already_held(*head, request)) {
        lf_clearlock(head, request, spare);
        insert_sorted(head, std::exchange(*requestp, nullptr));
    }
    return 0;
}

static void lf_getlock(lockf* first, const lockf* request, struct flock* answer)
{
    const lockf* blocker = lf_getblock(first, request);
    if (!blocker) {
        answer->l_type = F_UNLCK;
        return;
    }
    answer->l_type = blocker->type;
    answer->l_whence = SEEK_SET;
    answer->l_start = blocker->start;
    answer->l_len = blocker->end == END_OF_FILE ? 0 : blocker->end - blocker->start + 1;
    answer->l_pid = blocker->flags & ADVLOCK_POSIX ? static_cast<proc*>(blocker->owner)->pid : -1;
}

// For SEEK_CUR the caller has added the offset already.
static int range_of(const struct flock* fl, off_t size, off_t* start, off_t* end)
{
    if (fl->l_whence < SEEK_SET || fl->l_whence > SEEK_END ||
        __builtin_add_overflow(fl->l_start, fl->l_whence == SEEK_END ? size : 0, start) || *start < 0)
        return EINVAL;

    if (fl->l_len > 0)
        return __builtin_add_overflow(*start, fl->l_len - 1, end) ? EINVAL : 0;
    *end = fl->l_len == 0 ? END_OF_FILE : *start - 1;
    *start += fl->l_len;
    return *start < 0 ? EINVAL : 0;
}

int lf_advlock(vop_advlock_args* ap, lockf** head, off_t size)
{
    off_t start, end;
    TRY(range_of(ap->fl, size, &start, &end));
    if (ap->op != F_GETLK && ap->op != F_SETLK && ap->op != F_UNLCK)
        return EINVAL;
    if (!*head && ap->op != F_SETLK) {
        ap->fl->l_type = F_UNLCK;
        return 0;
    }

    // All memory is taken before the lock. Whole-file locks are never split.
    const bool may_split = ap->op != F_GETLK && !(ap->flags & ADVLOCK_FLOCK);
    const bool cuts_hole = may_split && start != 0 && end != END_OF_FILE;
    lockf* spare = may_split ? lf_alloc(NO_LIMIT) : nullptr;
    lockf* request = lf_alloc(ap->op == F_SETLK ? LIMIT_FOR_LOCKING
                              : cuts_hole       ? LIMIT_FOR_SPLITTING
                                                : NO_LIMIT);
    scope_exit free_unused([&] {
        lf_free(request);
        lf_free(spare);
    });
    if (!request)
        return ENOMEM;
    request->flags = ap->flags;
    request->type = ap->fl->l_type;
    request->start = start;
    request->end = end;
    request->owner = ap->id;

    mutex_guard held(lockf_lock);
    // Taking the records may have slept through the reclaim, which has emptied the list for good.
    if (is_gone(ap->vp))
        return EBADF;
    if (ap->op == F_SETLK)
        return lf_setlock(ap->vp, head, &request, &spare);
    if (ap->op == F_UNLCK)
        lf_clearlock(head, request, &spare);
    else
        lf_getlock(*head, request, ap->fl);
    return 0;
}
