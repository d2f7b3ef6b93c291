// Asynchronous I/O. A process that uses it gets one more thread, which never leaves the kernel and does the
// jobs in order through the ordinary file operations.
#include "abi/aio.h"

#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/exec/syscall.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/uio.h"
#include "kern/ipc/posix.h"
#include "kern/module/hook.h"
#include "kern/module/module.h"
#include "kern/proc/proc.h"
#include "kern/sched/priority.h"
#include "kern/sysctl/identity.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/atomic.h"
#include "syscalls/aio.h"
#include "uvm/uvm.h"

// Queues a process's reads, writes and syncs and carries them out on one worker thread, created at
// the first request. A system call copies the control block in, marks the program's copy as in
// progress and puts a job on the process's queue; the worker takes jobs in order and finish_job()
// writes the outcome back, wakes waiters and sends the signals. The calls that report an outcome
// read it from the program's own block. Each process's queue has its own lock, while the count of
// jobs and its limits are shared by all processes.
enum aio_operation { AIO_AS_LISTED = 0, AIO_READ = 0x1, AIO_WRITE = 0x2, AIO_SYNC = 0x4, AIO_DSYNC = 0x8 };

// One call of lio_listio().
struct lio_request {
    unsigned references; // one for each unfinished job, and one for the call while it runs
    sigevent notification;
};

// The worker uses this copy of the control block, so changes the program makes to its own after
// queueing do not affect the job.
struct aio_job {
    aio_operation operation;
    aiocb block;
    user_ptr<aiocb> address; // its identity
    lio_request* request;    // or null
    list_link<aio_job> link;
};

struct aioproc {
    mutex lock; // guards all below, and the list requests' references
    // The worker sleeps on `work`; callers of lio_listio() and aio_suspend() sleep on `done`.
    condvar work, done;
    aio_job* current;
    list<aio_job, &aio_job::link> queue;
    unsigned queued;

    bool is_queued(user_ptr<aiocb> address) const
    {
        return queue.find([&](const aio_job* job) { return job->address == address; });
    }

    // Queued or being worked on: a block in either state is not the program's to queue again.
    bool is_pending(user_ptr<aiocb> address) const
    {
        return (current && current->address == address) || is_queued(address);
    }
};

static constexpr int LAST_NOTIFICATION_KIND = 3;

static int aio_listio_max = 512; // also the limit of one process's queue
static int aio_max = 8192;
// Shared by all processes, each with its own lock, so it is changed atomically.
static int aio_jobs_count;

static pool aio_job_pool{}, aio_lio_pool{};
static event_hook *aio_exit_hook, *aio_exec_hook;

// The casts make negative values fail as well. An all-zero notification passes, which
// sys_lio_listio() relies on when the caller gave none.
static bool is_valid(const sigevent& notification)
{
    return static_cast<unsigned>(notification.sigev_signo) < NSIG &&
           static_cast<unsigned>(notification.sigev_notify) <= LAST_NOTIFICATION_KIND;
}

static void aio_sendsig(const sigevent& notification)
{
    if (notification.sigev_signo != 0 && notification.sigev_notify != SIGEV_NONE) {
        // The callers are the worker and system calls, all of them threads of the process that
        // queued the job, so curproc() is the one to notify.
        mutex_guard held(proc_lock);
        sigevent_post(curproc(), notification, SI_ASYNCIO);
    }
}

// Gives up one reference; whoever gives up the last sends the list's notification and frees the
// request. With three jobs queued there are four references, the fourth being the call's own.
static void lio_release(aioproc* aio, lio_request* request)
{
    {
        mutex_guard held(aio->lock);
        // Waiters are woken even if references remain, because a waiting sys_lio_listio() stops at
        // one, its own.
        cv_broadcast(&aio->done);
        if (--request->references != 0)
            return;
    }
    aio_sendsig(request->notification);
    pool_put(&aio_lio_pool, request);
}

// With the lock.
static void dequeue(aioproc* aio, aio_job* job)
{
    aio->queue.remove(job);
    // Both counts drop when a job leaves the queue, so the job being worked on counts towards
    // neither limit.
    --aio->queued;
    atomic_dec(&aio_jobs_count);
}

// Tells the program and frees the job. Returns the error of writing its block.
static int finish_job(aioproc* aio, aio_job* job, int error)
{
    // A job that is cancelled or fails to sync keeps the result of -1 that aio_enqueue_job() put
    // in the block.
    job->block.state = JOB_DONE;
    job->block.error = error;
    int copy_error;
    {
        // The lock spans the copy, so that no one sees the block done while it still counts as pending.
        mutex_guard held(aio->lock);
        copy_error = copyout(job->block, job->address);
        // A cancelled job comes from the queue while the worker may be busy with another, whose
        // entry must stay.
        if (aio->current == job)
            aio->current = nullptr;
        cv_broadcast(&aio->done);
    }
    // Sent after the block is written, so that a signal handler already finds the outcome there.
    // The list's notification, if this was its last job, follows the job's own.
    aio_sendsig(job->block.aio_sigevent);
    if (job->request)
        lio_release(aio, job->request);
    pool_put(&aio_job_pool, job);
    return copy_error;
}

// The worker

static int transfer(aiocb& block, bool read)
{
    fd_ref fp(block.aio_fildes);
    if (!fp || !(fp->flags & (read ? FREAD : FWRITE)))
        return EBADF;

    single_uio data(read ? UIO_READ : UIO_WRITE, curproc()->vmspace, block.aio_buf, block.aio_nbytes);
    const int error =
        (read ? fp->ops->read : fp->ops->write)(fp, &block.aio_offset, &data, fp->cred, FOF_UPDATE_OFFSET);
    // The count becomes what was really moved: with 4096 bytes asked for and 1000 left over, 3096
    // is both the new count and the result.
    block.aio_nbytes -= data.resid;
    block.result = error ? -1 : block.aio_nbytes;
    // There is no system call here that could be restarted, so the program is told of an
    // interruption instead.
    return error == ERESTART ? EINTR : error;
}

static int synchronise(aiocb& block, int fsync_flags)
{
    file* fp;
    TRY(fd_getvnode(block.aio_fildes, &fp));
    // Covers every way out below. The vnode lock is declared later and so is released before the
    // file.
    scope_exit release([&] { fd_putfile(block.aio_fildes); });
    if (!(fp->flags & FWRITE))
        return EBADF;

    auto vp = fp->data_as<vnode>();
    vnode_lock_guard held(vp, VL_EXCLUSIVE);
    // A range of 0 to 0 means the whole file.
    TRY(VOP_FSYNC(vp, fp->cred, fsync_flags, 0, 0));
    block.result = 0;
    return 0;
}

static int aio_process(aio_job* job)
{
    switch (job->operation) {
    case AIO_READ:
    case AIO_WRITE:
        return transfer(job->block, job->operation == AIO_READ);
    case AIO_SYNC:
        return synchronise(job->block, FSYNC_WAIT);
    case AIO_DSYNC:
        return synchronise(job->block, FSYNC_WAIT | FSYNC_DATAONLY);
    // AIO_AS_LISTED does not get this far, since aio_enqueue_job() replaces it with the real
    // operation.
    default:
        panic("aio_process: invalid operation code\n");
    }
}

// Null if the wait was interrupted.
static aio_job* take_job(aioproc* aio)
{
    mutex_guard held(aio->lock);
    while (aio->queue.empty()) {
        if (cv_wait_sig(&aio->work, &aio->lock) != 0)
            return nullptr;
    }
    // The job becomes current and leaves the queue under one hold of the lock, so is_pending()
    // sees it in one place or the other throughout.
    dequeue(aio, aio->current = aio->queue.first());
    return aio->current;
}

// It ends in lwp_userret(), with the process's other threads.
static void aio_worker(void* arg)
{
    auto aio = static_cast<aioproc*>(arg);
    for (;;) {
        if (aio_job* job = take_job(aio))
            (void)finish_job(aio, job, aio_process(job));
        // Reached after every job and every interrupted wait, so a request to stop or exit waits
        // for one job at most.
        lwp_userret(curlwp);
    }
}

static int aio_procinit(lwp* l)
{
    static mutex creation_lock;
    proc* p = l->process;

    // One lock for all processes: two threads making their process's first request together create
    // a single worker.
    mutex_guard held(creation_lock);
    if (p->aio)
        return 0;

    const vaddr_t uarea = uvm_uarea_alloc();
    if (!uarea)
        return EAGAIN;
    // Freed automatically on the failure path below, unlike the uarea, which has to be given back
    // by hand.
    kmem_ptr<aioproc> aio;
    cv_init(&aio->work, "aiowork");
    cv_init(&aio->done, "aiodone");

    // The program's signals are left to its own threads; only the two that cannot be blocked reach
    // the worker.
    static constexpr sigset_t blocked = sigset_t::all() - sigset_t::of(SIGKILL, SIGSTOP);
    lwp* worker;
    if (lwp_create(l, p, uarea, 0, nullptr, 0, aio_worker, aio.get(), &worker, l->sched_class, &blocked,
                   &lwp_ss_init) != 0) {
        uvm_uarea_free(uarea);
        return EAGAIN;
    }
    // The worker does not run before lwp_start(), so the process's pointer and the worker's
    // priority are in place when it does.
    p->aio = aio.release();
    worker->priority = MAXPRI_USER;
    lwp_start(worker, 0);
    return 0;
}

// At exit and exec, once the worker is gone.
static void aio_exit(proc* p, void*)
{
    // Clears the process's pointer and frees the structure on return. A process that never used
    // asynchronous I/O has null here, and the loop does not run.
    kmem_ptr aio(std::exchange(p->aio, nullptr));
    while (aio_job* job = aio ? aio->queue.first() : nullptr) {
        dequeue(aio.get(), job);
        // Jobs still queued are dropped without writing their blocks or sending notifications, and
        // a list request goes with its last job.
        if (job->request && --job->request->references == 0)
            pool_put(&aio_lio_pool, job->request);
        pool_put(&aio_job_pool, job);
    }
}

// Queueing

static int admit(aioproc* aio, const aio_job& wanted)
{
    // The allocation may sleep, so it comes before the lock and is undone if the limits refuse the
    // job.
    aio_job* job = &(*pool_get<aio_job>(&aio_job_pool, PR_WAITOK) = wanted);

    mutex_guard held(aio->lock);
    if (aio_jobs_count >= aio_max || aio->queued >= static_cast<unsigned>(aio_listio_max)) {
        pool_put(&aio_job_pool, job);
        return EAGAIN;
    }
    atomic_inc(&aio_jobs_count);
    ++aio->queued;
    aio->queue.push_back(job);
    // Counted before the lock is dropped, so the worker cannot finish the job and release a
    // reference that was not yet taken.
    if (job->request)
        ++job->request->references;
    cv_signal(&aio->work);
    return 0;
}

static int aio_enqueue_job(lwp* l, aio_operation operation, user_ptr<aiocb> address, lio_request* request)
{
    aio_job job = {.operation = operation, .address = address, .request = request};
    aiocb& block = job.block;
    TRY(copyin(address, &block));

    if (operation == AIO_AS_LISTED) {
        // LIO_NOP counts as success although nothing is queued.
        if (block.aio_lio_opcode != LIO_READ && block.aio_lio_opcode != LIO_WRITE)
            return block.aio_lio_opcode == LIO_NOP ? 0 : EINVAL;
        job.operation = block.aio_lio_opcode == LIO_READ ? AIO_READ : AIO_WRITE;
    }
    const bool transfers = job.operation == AIO_READ || job.operation == AIO_WRITE;
    // Sync jobs use no buffer, so the address and length are checked only for transfers.
    if (!is_valid(block.aio_sigevent) || (transfers && (!block.aio_buf || block.aio_nbytes > INT32_MAX)))
        return EINVAL;

    TRY(aio_procinit(l));
    aioproc* aio = l->process->aio;
    // The guard lives only as long as this `if`, so the lock is free again for the copy and for
    // admit().
    if (mutex_guard held(aio->lock); aio->is_pending(address))
        return EINVAL;

    // The block is marked first, since the worker may finish the job at once.
    const aiocb untouched = block;
    block.state = JOB_IN_PROGRESS;
    block.error = EINPROGRESS;
    block.result = -1;
    TRY(copyout(block, address));

    const int error = admit(aio, job);
    // Puts back what the program had there; otherwise a refused block would read as in progress
    // for good.
    if (error)
        (void)copyout(untouched, address);
    return error;
}

int sys_aio_read(lwp* l, const sys_aio_read_args& args, syscall_result&)
{
    return aio_enqueue_job(l, AIO_READ, args.block, nullptr);
}

int sys_aio_write(lwp* l, const sys_aio_write_args& args, syscall_result&)
{
    return aio_enqueue_job(l, AIO_WRITE, args.block, nullptr);
}

int sys_aio_fsync(lwp* l, const sys_aio_fsync_args& args, syscall_result&)
{
    if (args.operation != O_SYNC && args.operation != O_DSYNC)
        return EINVAL;
    return aio_enqueue_job(l, args.operation == O_SYNC ? AIO_SYNC : AIO_DSYNC, args.block, nullptr);
}

int sys_lio_listio(lwp* l, const sys_lio_listio_args& args, syscall_result&)
{
    if (args.count < 1 || args.count > aio_listio_max || (args.mode != LIO_WAIT && args.mode != LIO_NOWAIT))
        return EINVAL;
    // A list that cannot fit is refused as a whole: with a limit of 8192 and 8190 jobs queued,
    // three entries fail here. admit() still checks each job, as others may be queued meanwhile.
    if (args.count > aio_max - aio_jobs_count)
        return EAGAIN;

    // Stays zero for LIO_WAIT; with signal number 0, aio_sendsig() then sends nothing.
    sigevent notification = {};
    if (args.mode == LIO_NOWAIT && args.notification)
        TRY(copyin(args.notification, &notification));
    if (!is_valid(notification))
        return EINVAL;

    kmem_array<user_ptr<aiocb>> blocks(args.count);
    TRY(copyin(args.blocks, blocks.data(), blocks.size_bytes()));
    TRY(aio_procinit(l));

    aioproc* aio = l->process->aio;
    // The first reference is the call's own. It keeps a quick worker from freeing the request, or
    // notifying, while entries are still being queued.
    lio_request* request = &(*pool_get<lio_request>(&aio_lio_pool, PR_WAITOK) = {1, notification});
    // The lock guard further down is declared later and so is released first, which matters
    // because lio_release() takes the same lock.
    scope_exit release([&] { lio_release(aio, request); });

    bool failed = false;
    for (user_ptr<aiocb> block : blocks) // empty entries are passed over
        failed |= block && aio_enqueue_job(l, AIO_AS_LISTED, block, request) != 0;

    // A waiting caller may reuse the buffers once we return, even when some entries were refused.
    mutex_guard held(aio->lock);
    // Down to one reference, only this call is left. If a signal ends the wait, the jobs go on and
    // keep the request alive with their own references.
    while (args.mode == LIO_WAIT && request->references > 1) {
        if (cv_wait_sig(&aio->done, &aio->lock) != 0)
            return EINTR;
    }
    return failed ? EIO : 0;
}

// Outcomes

int sys_aio_error(lwp* l, const sys_aio_error_args& args, syscall_result& result)
{
    aiocb block;
    TRY(l->process->aio ? copyin(args.block, &block) : EINVAL);
    // A block whose outcome sys_aio_return() has already collected is in this state.
    if (block.state == JOB_NONE)
        return EINVAL;
    result = block.error;
    return 0;
}

int sys_aio_return(lwp* l, const sys_aio_return_args& args, syscall_result& result)
{
    aiocb block;
    TRY(l->process->aio ? copyin(args.block, &block) : EINVAL);
    if (block.error == EINPROGRESS || block.state != JOB_DONE)
        return EINVAL;

    // The outcome can be collected once: the block is reset to JOB_NONE, so a second call gets
    // EINVAL.
    result = std::exchange(block.result, -1);
    block.error = 0;
    block.state = JOB_NONE;
    return copyout(block, args.block);
}

int sys_aio_cancel(lwp* l, const sys_aio_cancel_args& args, syscall_result& result)
{
    // Only tests that the descriptor is open; the reference is dropped at once.
    if (!fd_ref(args.fd))
        return EBADF;

    aioproc* aio = l->process->aio;
    result = AIO_NOTCANCELED;
    if (!aio)
        return 0;

    // A given block selects that one job, otherwise every job on the descriptor is selected.
    auto chosen = [&](const aio_job* job) {
        return args.block ? job->address == args.block : job->block.aio_fildes == args.fd;
    };
    // Jobs are moved here under the lock and finished after it is dropped, because finish_job()
    // takes it again.
    decltype(aio->queue) cancelled;
    {
        mutex_guard held(aio->lock);
        while (aio_job* job = aio->queue.find(chosen)) {
            // Possible only if a block was given and belongs to another descriptor. It is then the
            // first job found, so nothing has been cancelled yet.
            if (job->block.aio_fildes != args.fd)
                return EBADF;
            dequeue(aio, job);
            cancelled.push_back(job);
            if (args.block)
                break;
        }
        // The job being worked on is not stopped. If it is among those chosen, AIO_NOTCANCELED
        // stands, even when queued ones were cancelled.
        if (!aio->current || !chosen(aio->current))
            result = cancelled.empty() ? AIO_ALLDONE : AIO_CANCELED;
    }

    bool faulted = false;
    while (aio_job* job = cancelled.pop_front())
        faulted |= finish_job(aio, job, ECANCELED) != 0;
    return faulted ? EFAULT : 0;
}

// Leaves `*done` false if none is. The lock is kept over the copies, so that no completion is missed.
static int find_done(const aioproc* aio, const kmem_array<user_ptr<aiocb>>& blocks, bool* done)
{
    for (user_ptr<aiocb> address : blocks) {
        // A pending block cannot be done, so the program's memory is read only for the others.
        if (!address || aio->is_pending(address))
            continue;
        aio_state state;
        TRY(copyin(address.field(&aiocb::state), &state));
        *done |= state == JOB_DONE;
    }
    return 0;
}

int aio_suspend1(lwp* l, user_ptr<user_ptr<aiocb>> addresses, int count, const timespec* timeout)
{
    aioproc* aio = l->process->aio;
    if (!aio || count < 1 || count > aio_listio_max ||
        (timeout && (timeout->tv_sec < 0 || timeout->tv_nsec < 0)))
        return EAGAIN;

    kmem_array<user_ptr<aiocb>> blocks(count);
    TRY(copyin(addresses, blocks.data(), blocks.size_bytes()));

    // A zero timeout looks once and does not sleep; a null one waits without limit.
    const bool polls = timeout && timeout->tv_sec == 0 && timeout->tv_nsec == 0;
    // Added as unsigned, since the tick counter may wrap. Five ticks before the largest int, a
    // deadline 10 ticks away comes out negative, yet the subtraction in the loop still gives 10.
    const int deadline = static_cast<unsigned>(hardclock_ticks) + (timeout && !polls ? tstohz(timeout) : 0);

    mutex_guard held(aio->lock);
    for (bool done = false;;) {
        // Looked at before the time is checked, so a poll or an expired wait still reports a
        // finished job.
        TRY(find_done(aio, blocks, &done));
        if (done)
            return 0;
        // Worked out afresh after each wakeup, so that other jobs' completions do not lengthen the
        // wait. Zero, for no timeout, lets the wait last until it is woken.
        const int ticks = timeout ? static_cast<unsigned>(deadline) - hardclock_ticks : 0;
        TRY(timeout && ticks <= 0 ? EAGAIN : cv_timedwait_sig(&aio->done, &aio->lock, ticks));
    }
}

int sys___aio_suspend50(lwp* l, const sys___aio_suspend50_args& args, syscall_result&)
{
    timespec timeout;
    if (args.timeout)
        TRY(copyin(args.timeout, &timeout));
    return aio_suspend1(l, args.blocks, args.count, args.timeout ? &timeout : nullptr);
}

// Takes no lock, so the picture is consistent only while nothing else changes the queue.
void aio_print_jobs(print_function print)
{
    const proc* p = curproc();
    if (!p)
        return print("AIO: We are not in the processes right now.\n");
    if (!p->aio)
        return print("AIO data is not initialized (PID = %d).\n", p->pid);

    auto print_job = [&](const aio_job* job) {
        const aiocb& block = job->block;
        print(" opcode = %d, errno = %d, state = %d, aiocb_ptr = %p\n", job->operation, block.error,
              block.state, job->address.for_user());
        print("   fd = %d, offset = %u, buf = %p, nbytes = %u\n", block.aio_fildes,
              static_cast<unsigned>(block.aio_offset), block.aio_buf, block.aio_nbytes);
    };

    print("AIO: PID = %d\n", p->pid);
    print("AIO: Global count of the jobs = %u\n", aio_jobs_count);
    print("AIO: Count of the jobs = %u\n", p->aio->queued);
    if (p->aio->current) {
        print("\nAIO current job:\n");
        print_job(p->aio->current);
    }
    print("\nAIO queue:\n");
    for (const aio_job* job : p->aio->queue)
        print_job(job);
}

// Settings and the module

static int sysctl_aio_limit(const sysctl_request& rq)
{
    // Serves both settings: the one not addressed keeps its present value, and the pair is checked
    // before either is stored. With 512 and 8192, a list limit of 9000 is refused, and so is a
    // total of 100.
    int per_list = aio_listio_max, in_all = aio_max;
    TRY(sysctl_exchange(rq, rq.node->sysctl_data == &aio_max ? &in_all : &per_list));
    if (per_list < 1 || per_list > in_all)
        return EINVAL;
    aio_listio_max = per_list;
    aio_max = in_all;
    return 0;
}

SYSCTL_SETUP(sysctl_aio_init)
{
    constexpr sysctl_options CHECKED = {.flags = SYSCTL_F_READWRITE, .handler = sysctl_aio_limit};
    const sysctl_dir kern(log, {CTL_KERN});

    kern.constant(
        "posix_aio",
        "Version of IEEE Std 1003.1 and its Asynchronous I/O option to which the system attempts to conform",
        POSIX_VERSION);
    kern.value("aio_listio_max", "Maximum number of asynchronous I/O operations in a single list I/O call",
               &aio_listio_max, CHECKED);
    kern.value("aio_max", "Maximum number of asynchronous I/O operations", &aio_max, CHECKED);
}

static bool aio_in_use()
{
    mutex_guard held(proc_lock);
    return allproc.find([](const proc* p) { return !p->is_marker() && p->aio; });
}

static void aio_teardown()
{
    // Also cleans up after a failed aio_init(), when either hook may be null.
    if (aio_exit_hook)
        exithook_disestablish(aio_exit_hook);
    if (aio_exec_hook)
        exechook_disestablish(aio_exec_hook);
    pool_destroy(&aio_job_pool);
    pool_destroy(&aio_lio_pool);
}

static int aio_init()
{
    pool_init(&aio_job_pool, sizeof(aio_job), alignof(aio_job), 0, 0, "aio_jobs_pool", &pool_allocator_nointr,
              IPL_NONE);
    pool_init(&aio_lio_pool, sizeof(lio_request), 0, 0, 0, "aio_lio_pool", &pool_allocator_nointr, IPL_NONE);
    aio_exit_hook = exithook_establish(aio_exit, nullptr);
    aio_exec_hook = exechook_establish(aio_exit, nullptr);

    // The system calls come last, because a program may use them at once and they need the pools
    // and the hooks.
    const int error = aio_exit_hook && aio_exec_hook ? syscall_establish(nullptr, aio_syscalls) : ENOMEM;
    if (error)
        aio_teardown();
    return error;
}

static int aio_fini()
{
    // If the calls cannot be withdrawn, the error returns before anything is torn down and the
    // module goes on working.
    TRY(withdraw_calls(aio_syscalls, aio_in_use));
    aio_teardown();
    return 0;
}

MODULE_WITH_LIFE_CYCLE(MODULE_CLASS_MISC, aio, nullptr);
