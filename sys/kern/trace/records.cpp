// Making trace records.

#include "arch/mips/copy.h"
#include "kern/exec/emul.h"
#include "kern/sched/sched.h"
#include "kern/time/time.h"
#include "kern/trace/trace_desc.h"
#include "lib/string.h"
#include "syscalls/ktrace.h"

// True if any one of the given facility bits is on for the current process, so a caller may test
// several at once.
bool ktr_point(uint32_t facilities) { return (curproc()->trace_flags & facilities) != 0; }

// `record` holds a `tracing_guard`, which sets LPF_TRACING. Whatever the LWP does while it builds
// or queues a record, such as sleeping for memory, therefore fails this test and makes no record
// of its own.
static bool is_wanted(trace_type type)
{
    return ktr_point(trace_facility(type)) && !(curlwp->private_flags & LPF_TRACING);
}

namespace {

// A record of the current LWP. Its payload starts out zeroed; it is dropped unless it is submitted.
class record : noncopyable {
public:
    // With `may_wait` false the size must not exceed the entry's 32 inline bytes, and the result
    // must be tested before anything else is called, as the allocation can fail. With it true
    // there is always an entry.
    record(trace_type type, size_t size, bool may_wait = true) : may_wait_(may_wait)
    {
        const lwp* l = curlwp;
        const proc* p = l->process;
        entry_ = trace_entry_alloc(size, may_wait);
        if (!entry_)
            return;
        trace_header& header = entry_->header;
        header.len = size;
        header.type = type;
        // `finish_header` picks the layout of the written header by this version, so it is fixed
        // here, while the process that asked for it is at hand.
        header.version = (p->trace_flags & TRF_VERSION) >> TRF_VERSION_SHIFT;
        header.pid = p->pid;
        strncpy(header.comm, p->comm, MAXCOMLEN);
        header.lid = l->lid;
        timespec now;
        nanotime(&now);
        set_time(now);
    }

    ~record()
    {
        // After `submit` the pointer is null and there is nothing left to free.
        if (entry_)
            trace_entry_free(entry_);
    }

    explicit operator bool() const { return entry_ != nullptr; }

    template <typename T = char>
    T* payload() const
    {
        return static_cast<T*>(entry_->payload);
    }

    // Only the length to be written changes. The entry keeps its capacity, by which
    // `trace_entry_free` later returns the memory.
    void shorten(size_t size) { entry_->header.len = size; }

    void set_time(const timespec& time)
    {
        entry_->header.seconds = time.tv_sec;
        entry_->header.nanoseconds = time.tv_nsec;
    }

    // Gives up ownership first: `ktraddentry` queues the entry or frees it, so the destructor must
    // not see it again.
    void submit() { ktraddentry(std::exchange(entry_, nullptr), may_wait_); }

private:
    // Declared first, so that it is set before the constructor's body allocates and cleared after
    // the destructor has freed. It is a plain flag without a count: two records of one LWP must
    // not overlap, or the end of one would lift the guard of the other.
    tracing_guard no_nesting_;
    trace_entry* entry_;
    bool may_wait_;
};

} // namespace

// A reader needs to know the emulation before anything else makes sense.
static void announce_emulation(bool may_wait)
{
    proc* p = curproc();
    p->trace_flags &= ~TRF_EMUL_PENDING;
    // The name is recorded without its terminator; the header's length marks its end.
    const size_t length = strlen(p->emul->name);
    if (record entry(TR_EMUL, length, may_wait); entry) {
        memcpy(entry.payload(), p->emul->name, length);
        entry.submit();
    }
}

// Whether to make a record of this type now.
static bool begin(trace_type type, bool may_wait = true)
{
    if (!is_wanted(type))
        return false;
    // The announcement is submitted before the caller has even built its record, so it comes first
    // in the queue.
    if (curproc()->trace_flags & TRF_EMUL_PENDING)
        announce_emulation(may_wait);
    return true;
}

// Joins two pieces into one payload, so that a fixed structure and data of varying length need no
// buffer between them. The record may wait for memory, so it needs no test for null, and callers
// must be able to sleep.
static void record_bytes(trace_type type, const void* head, size_t head_size, const void* tail = nullptr,
                         size_t tail_size = 0)
{
    if (!begin(type))
        return;
    record entry(type, head_size + tail_size);
    memcpy(entry.payload(), head, head_size);
    // Callers without a tail pass null and 0.
    if (tail_size != 0)
        memcpy(entry.payload() + head_size, tail, tail_size);
    entry.submit();
}

void ktr_emul()
{
    // Goes round `begin`, which would make the announcement a second time if one were still
    // pending.
    if (is_wanted(TR_EMUL))
        announce_emulation(true);
}

void ktr_syscall(int code, const register_t* args, unsigned count)
{
    // The length is in bytes, not arguments: with 8-byte registers, three arguments give 24.
    const trace_syscall call = {code, int(count * sizeof(*args))};
    record_bytes(TR_SYSCALL, &call, sizeof(call), args, call.argument_bytes);
}

void ktr_sysret(int code, int error, const register_t* results)
{
    // The result registers mean nothing after an error, so zeros are recorded then.
    const bool has_results = error == 0 && results;
    const trace_sysret outcome = {
        int16_t(code), 0, error, {has_results ? results[0] : 0, has_results ? results[1] : 0}};
    record_bytes(TR_SYSRET, &outcome, sizeof(outcome));
}

void ktr_namei(const char* path, size_t length) { record_bytes(TR_NAMEI, path, length); }

void ktr_namei2(const char* root, size_t root_length, const char* path, size_t length)
{
    // The two parts follow each other with nothing between: a root of 5 bytes and a path of 7 make
    // one name of 12.
    record_bytes(TR_NAMEI, root, root_length, path, length);
}

void ktr_execarg(const void* text, size_t length) { record_bytes(TR_EXEC_ARG, text, length); }
void ktr_execenv(const void* text, size_t length) { record_bytes(TR_EXEC_ENV, text, length); }
void ktr_mib(const int* name, unsigned count) { record_bytes(TR_MIB, name, count * sizeof(*name)); }

void ktr_execfd(int fd, uint32_t type)
{
    const trace_exec_fd descriptor = {fd, type};
    record_bytes(TR_EXEC_FD, &descriptor, sizeof(descriptor));
}

void ktr_psig(int signo, vaddr_t handler, const sigset_t* mask, const ksiginfo* ksi)
{
    trace_psig_info signal{};
    signal.signal = {signo, handler, *mask, ksi ? ksi->trap_code() : 0};
    if (ksi)
        static_cast<signal_info&>(signal.info) = ksi->info;
    // Without `ksi` only the leading part is written, so the record's length tells whether signal
    // information follows.
    record_bytes(TR_PSIG, &signal, ksi ? sizeof(signal) : sizeof(signal.signal));
}

// Data that were transferred. They are fetched from the program's buffers again, after the event.

static void ktr_io(int fd, uio_rw direction, const iovec* vector, size_t length)
{
    // Head and data together fill at most a page. If that is 4096 bytes and the head takes 8, a
    // transfer of 10000 is split into 4088, 4088 and 1824.
    constexpr size_t MAX_DATA = PAGE_SIZE - sizeof(trace_genio);
    size_t used = 0; // of the current segment
    // The test is at the end so that a transfer of no bytes still makes one record. `vector` and
    // `used` live outside the loop, as a record may end in the middle of a segment and the next
    // goes on from there.
    do {
        const size_t size = min(length, MAX_DATA);
        record entry(TR_GENIO, sizeof(trace_genio) + size);
        *entry.payload<trace_genio>() = {fd, direction};
        for (size_t copied = 0; copied < size;) {
            // A piece ends with the record or the segment, whichever comes first. Segments of 3
            // and 5 bytes and a size of 6 give pieces of 3 and 3, leaving `used` at 3 in the
            // second. The segments must add up to at least `length`, since nothing else stops
            // `vector`.
            const size_t piece = min(size - copied, vector->len - used);
            // If the program's memory can't be read, the unfinished record is freed by its
            // destructor; those already submitted stay.
            if (copyin(user_ptr(vector->base) + used, entry.payload() + sizeof(trace_genio) + copied,
                       piece) != 0)
                return;
            copied += piece;
            used += piece;
            if (used == vector->len) {
                vector++;
                used = 0;
            }
        }
        entry.submit();
        length -= size;
        // `entry` is still in scope, so a switch made here is not recorded.
        preempt_point();
    } while (length != 0);
}

static void record_buffer(trace_type facility, int fd, uio_rw direction, user_ptr<const void> data,
                          size_t length, int error)
{
    // A single buffer becomes a vector of one segment. The cast only suits the type of `iovec`;
    // the data are read, not changed.
    const iovec whole = {const_cast<void*>(data.for_user()), length};
    // `facility` decides just whether to record. The records are of type TR_GENIO even when TR_MIB
    // asked for them.
    if (error == 0 && begin(facility))
        ktr_io(fd, direction, &whole, length);
}

void ktr_genio(int fd, uio_rw direction, user_ptr<const void> data, size_t length, int error)
{
    record_buffer(TR_GENIO, fd, direction, data, length, error);
}

void ktr_mibio(int fd, uio_rw direction, user_ptr<const void> data, size_t length, int error)
{
    record_buffer(TR_MIB, fd, direction, data, length, error);
}

void ktr_geniov(int fd, uio_rw direction, const iovec* vector, size_t length, int error)
{
    if (error == 0 && begin(TR_GENIO))
        ktr_io(fd, direction, vector, length);
}

// Context switches. The sleep may be anywhere, even inside the allocator, so these records never wait.

static void record_switch(bool out, bool user)
{
    if (record entry(TR_CSW, sizeof(trace_csw), false); entry) {
        *entry.payload<trace_csw>() = {out, user};
        // This record is made after the sleep, so the time set by the constructor would be that of
        // the return.
        if (out)
            entry.set_time(curlwp->csw_time);
        entry.submit();
    }
}

void ktr_csw(bool out, bool user, const syncobj* sobj)
{
    lwp* l = curlwp;
    if (sobj == &mutex_syncobj || sobj == &rw_syncobj || !is_wanted(TR_CSW))
        return;
    // On the way out the LWP holds spin locks, so that record is made when it is back.
    if (out) {
        // Only the time and the kind of switch are noted here, in the LWP itself, which needs
        // neither memory nor ktrace_lock.
        nanotime(&l->csw_time);
        // The old user bit is cleared first, or it would survive from an earlier switch into one
        // that is not of that kind.
        l->private_flags = (l->private_flags & ~LPF_CSW_USER) | LPF_CSW_PENDING | (user ? LPF_CSW_USER : 0);
        return;
    }
    // The answer is known from `is_wanted` above; the call is for the pending announcement of the
    // emulation.
    begin(TR_CSW, false);
    // Nothing is pending if the way out was not noted, for example because tracing began during
    // the sleep. Otherwise the way out is recorded first, which keeps the two in order of time.
    if (l->private_flags & LPF_CSW_PENDING)
        record_switch(true, l->private_flags & LPF_CSW_USER);
    l->private_flags &= ~LPF_CSW_PENDING;
    record_switch(false, user);
}

// Records with a name.

void ktr_kuser(const char* id, const void* data, size_t length)
{
    // Zeroed so that the bytes after a short name are defined. A longer name is cut, while data
    // beyond the limit drop the whole record without a word.
    trace_user name{};
    strlcpy(name.id, id, sizeof(name.id));
    if (length <= TRACE_USER_MAX)
        record_bytes(TR_USER, &name, sizeof(name), data, length);
}

int ktruser(const char* id, user_ptr<const void> data, size_t length)
{
    // Tested before the length: a program that is not traced gets 0 even for data that are too
    // long.
    if (!begin(TR_USER))
        return 0;
    if (length > TRACE_USER_MAX)
        return ENOSPC;
    record entry(TR_USER, sizeof(trace_user) + length);
    strlcpy(entry.payload(), id, TRACE_USER_ID_SIZE);
    const int error = copyin(data, entry.payload() + sizeof(trace_user), length);
    // The name is still worth a record when the data can't be read; the caller gets the error as
    // well.
    if (error != 0)
        entry.shorten(sizeof(trace_user));
    entry.submit();
    return error;
}

int sys_utrace(lwp*, const sys_utrace_args& args, syscall_result&)
{
    char id[TRACE_USER_ID_SIZE];
    // A name that is too long is kept as far as it fits; after other failures it is left empty.
    if (int error = copyinstr(args.id, id, sizeof(id), nullptr); error != 0 && error != ENAMETOOLONG)
        id[0] = '\0';
    // A name that was cut fills the buffer without a terminator.
    id[sizeof(id) - 1] = '\0';
    return ktruser(id, args.data, args.length);
}
