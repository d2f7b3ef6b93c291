// Trace files: queuing records, and the thread that writes them.

#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/sched/kthread.h"
#include "kern/sched/priority.h"
#include "kern/time/time.h"
#include "kern/trace/trace_desc.h"
#include "lib/string.h"

static constexpr unsigned ktd_maxentry = 1000;  // beyond this, records are lost
static constexpr unsigned ktd_delayqcnt = 100;  // beyond this, the writer is woken at once
static constexpr int ktd_timeout = 5;           // seconds that a recorder waits for the writer
static constexpr unsigned ktd_wakedelay = 5000; // milliseconds that records may lie in the queue,
static constexpr unsigned ktd_intrwakdl = 100;  // and the same when somebody reads them from a pipe

static constexpr int LOST_QUEUE_FULL = 0x2;

int ktrace_on;
constinit mutex ktrace_lock{};

static constinit list<trace_desc, &trace_desc::link> ktdq;
static constinit object_cache<trace_entry> trace_entry_cache{};

// Entries.

void trace_entries_init() { trace_entry_cache.init("ktrace"); }

trace_entry* trace_entry_alloc(size_t payload_size, bool may_wait)
{
    KASSERT(may_wait || payload_size <= trace_entry::inline_size);
    trace_entry* entry = trace_entry_cache.create(may_wait ? PR_WAITOK : PR_NOWAIT);
    if (!entry)
        return nullptr;
    entry->capacity = payload_size;
    entry->payload = payload_size <= trace_entry::inline_size ? entry->inline_payload
                                                              : kmem_zalloc(payload_size, KM_SLEEP);
    return entry;
}

void trace_entry_free(trace_entry* entry)
{
    if (entry->payload != entry->inline_payload)
        kmem_free(entry->payload, entry->capacity);
    trace_entry_cache.put(entry);
}

// References.

void ktd_hold(trace_desc* desc)
{
    desc->refs++;
    ktrace_on++;
}

void ktd_release(trace_desc* desc)
{
    ktrace_on--;
    if (--desc->refs == 0)
        cv_signal(&desc->work_cv);
}

// Queuing.

static void wake_writer(trace_desc* desc)
{
    callout_stop(&desc->wake_callout);
    cv_signal(&desc->work_cv);
}

static void ktd_callout(void* arg)
{
    mutex_guard held(ktrace_lock);
    wake_writer(static_cast<trace_desc*>(arg));
}

static void wait_for_drain(trace_desc* desc)
{
    desc->drain_wanted = true;
    while (desc->drain_wanted && curproc()->trace_target == desc) {
        wake_writer(desc);
        if (cv_timedwait(&desc->drain_cv, &ktrace_lock, ktd_timeout * hz) != 0) {
            // The writer may have emptied the queue as the time ran out, and be waiting for work again: then
            // nothing is stuck, and a stall would keep the next records from ever being written.
            if (desc->drain_wanted) {
                desc->stalled = true;
                log(LOG_NOTICE, "ktrace timeout\n");
            }
            return;
        }
    }
}

void ktraddentry(trace_entry* entry, bool may_wait)
{
    mutex_guard held(ktrace_lock);
    trace_desc* desc = curproc()->trace_target;
    if (!desc || desc->queued > ktd_maxentry) {
        if (desc)
            desc->lost++;
        trace_entry_free(entry);
        return;
    }
    desc->queue.push_back(entry);
    desc->queued++;
    if (desc->stalled)
        return;

    if (may_wait && (desc->drain_wanted || desc->queued > ktd_maxentry / 2)) {
        ktd_hold(desc);
        wait_for_drain(desc);
        ktd_release(desc);
    } else if (desc->queued > ktd_delayqcnt) {
        wake_writer(desc);
    } else if (!callout_pending(&desc->wake_callout)) {
        callout_reset(&desc->wake_callout,
                      mstohz(desc->fp->type == DTYPE_PIPE ? ktd_intrwakdl : ktd_wakedelay), ktd_callout,
                      desc);
    }
}

// Writing.

// Puts the header into the form of its version, and returns its size.
static size_t finish_header(trace_entry* entry)
{
    const trace_header header = entry->header;
    if (header.version == TRACE_VERSION_LATEST)
        return sizeof(header);
    trace_header_old& old = entry->old_header;
    old.seconds = header.seconds;
    old.fraction = header.version == 0 ? header.nanoseconds / NSEC_PER_USEC : header.nanoseconds;
    old.lid = header.version == 0 ? 0 : header.lid;
    return sizeof(old);
}

static int write_fully(file* fp, uio* io)
{
    while (io->resid != 0) {
        const size_t before = io->resid;
        const int error = fp->ops->write(fp, &fp->offset, io, fp->cred, FOF_UPDATE_OFFSET);
        if (error == EWOULDBLOCK || error == ERESTART)
            kpause("ktrzzz", false, 1, nullptr);
        else if (error != 0 || io->resid == before)
            return error != 0 ? error : EIO;
    }
    return 0;
}

static int ktrwrite(file* fp, const trace_queue& entries)
{
    constexpr int MAX_SEGMENTS = 64;
    iovec segments[MAX_SEGMENTS];

    for (trace_entry* entry = entries.first(); entry;) {
        uio io = {.iov = segments, .iovcnt = 0, .offset = 0, .resid = 0, .rw = UIO_WRITE, .vm = nullptr};
        uio_setup_sysspace(&io);
        const auto add = [&](void* data, size_t length) {
            segments[io.iovcnt++] = {data, length};
            io.resid += length;
        };
        for (; entry && io.iovcnt + 2 <= MAX_SEGMENTS; entry = trace_queue::next(entry)) {
            add(&entry->header, finish_header(entry));
            if (entry->header.len != 0)
                add(entry->payload, entry->header.len);
        }
        TRY(write_fully(fp, &io));
    }
    return 0;
}

// With ktrace_lock, which it drops.
static void write_queue(trace_desc* desc)
{
    trace_queue entries = std::exchange(desc->queue, {});
    desc->queued = 0;
    const unsigned lost = std::exchange(desc->lost, 0);

    mutex_released unlocked(ktrace_lock);
    if (lost != 0)
        log(LOG_NOTICE, "ktrace failed, fp %p, error 0x%x, total %d\n", desc->fp, LOST_QUEUE_FULL, lost);
    if (int error = ktrwrite(desc->fp, entries)) {
        ktrderefall(desc, false);
        if (error != EPIPE)
            log(LOG_NOTICE, "ktrace write failed, errno %d, tracing stopped\n", error);
    }
    while (trace_entry* entry = entries.pop_front())
        trace_entry_free(entry);
}

static void ktrace_thread(void* arg)
{
    auto* desc = static_cast<trace_desc*>(arg);
    {
        mutex_guard held(ktrace_lock);
        for (;;) {
            while (!desc->queue.empty())
                write_queue(desc);
            desc->drain_wanted = desc->stalled = false;
            cv_broadcast(&desc->drain_cv);
            if (desc->refs == 0)
                break;
            cv_wait(&desc->work_cv, &ktrace_lock);
        }
        ktdq.remove(desc);
        callout_halt(&desc->wake_callout, &ktrace_lock);
    }
    callout_destroy(&desc->wake_callout);
    closef(desc->fp);
    kmem_delete(desc);
    kthread_exit(0);
}

// Finding and making descriptors.

// One that has lost its last reference but is still draining is as good as any.
trace_desc* ktd_lookup(file* fp)
{
    mutex_guard held(ktrace_lock);
    trace_desc* desc = ktdq.find(
        [&](const trace_desc* other) { return other->fp->type == fp->type && other->fp->data == fp->data; });
    if (desc)
        ktd_hold(desc);
    return desc;
}

int ktd_open(file* fp, trace_desc** result)
{
    // Making a thread takes proc_lock, which comes before ktrace_lock, so openers have a lock of their own.
    static constinit mutex open_lock{};
    mutex_guard opening(open_lock);
    *result = ktd_lookup(fp);
    if (*result)
        return 0;

    kmem_ptr<trace_desc> desc;
    desc->fp = fp;
    desc->refs = 1;
    callout_init(&desc->wake_callout, CALLOUT_MPSAFE);
    cv_init(&desc->drain_cv, "ktrsync");
    cv_init(&desc->work_cv, "ktrwait");
    TRY(kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, ktrace_thread, desc.get(), nullptr, "ktrace"));
    file_hold(fp);

    mutex_guard held(ktrace_lock);
    ktrace_on++;
    ktdq.push_back(desc.get());
    *result = desc.release();
    return 0;
}
