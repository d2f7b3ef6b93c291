// Reading what a process was started with: its arguments, environment, auxiliary vector, path and directory.

#include "abi/exec.h"
#include "kern/alloc/kmem.h"
#include "kern/exec/exec.h"
#include "kern/proc/proc_info.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/cwd.h"
#include "lib/string.h"
#include "uvm/uvm.h"

// Answers questions about a process either from pointers that the process keeps in its own memory,
// starting at its ps_strings, or from the kernel's record of it, for the path and the directory.
// The sysctl handler first pins the target with a read hold on ref_lock and lets go of the
// mutexes, then picks a reply routine, so the copying runs under neither proc_lock nor the process
// lock. Argument and environment strings pass through copy_procargs, which gives them piece by
// piece to a callback. Lengths go in and out through one variable: the caller's room on entry, the
// size of the answer on return.
static constexpr pid_t OWN_PROCESS = -1;

// A process found by pid comes back with its lock held on success, and the caller must release it.
// With OWN_PROCESS no lock is taken at all. After an error nothing is held, though *found may have
// been set.
int proc_find_locked(lwp* l, proc** found, pid_t pid)
{
    proc* p = l->process;
    if (pid != OWN_PROCESS) {
        mutex_guard tree(proc_lock);
        p = proc_find(pid);
        if (!p)
            return ESRCH;
        // Taken while proc_lock is still held, so the process cannot disappear between being found
        // and being locked.
        mutex_enter(p->lock);
    }
    const int error = kauth_authorize_process(l->cred, KAUTH_PROCESS_VIEW, p, KAUTH_PROCESS_VIEW_ENTRY);
    if (error != 0 && pid != OWN_PROCESS)
        mutex_exit(p->lock);
    *found = p;
    return error;
}

// The process's own memory says where these things are, so none of it can be trusted.

int copyin_psstrings(proc* p, ps_strings* strings)
{
    return copyin_proc(p, p->ps_strings_addr, strings, sizeof(*strings));
}

// The vector begins after the environment pointers and the null that ends them: with envc 3 it
// lies four words past envp. An executable format that sets no arglen has no vector, which gives
// EIO.
int proc_auxv_address(proc* p, vaddr_t* address)
{
    ps_strings strings;
    TRY(copyin_psstrings(p, &strings));
    if (strings.envp == 0 || !p->execsw || p->execsw->arglen == 0)
        return EIO;
    *address = strings.envp + (vaddr_t(strings.envc) + 1) * sizeof(vaddr_t);
    return 0;
}

// On success the caller owns *buffer and must free it, with *length as its size. On failure the
// local buffer frees the memory and neither output is written.
int proc_getauxv(proc* p, void** buffer, size_t* length)
{
    vaddr_t address;
    TRY(proc_auxv_address(p, &address));
    kmem_buffer vector(p->execsw->arglen);
    TRY(copyin_proc(p, address, vector.data(), vector.size()));
    *length = vector.size();
    *buffer = vector.release();
    return 0;
}

namespace {

struct string_reader {
    proc* p;
    procargs_consumer consume;
    void* cookie;
    size_t limit;
    size_t done = 0;
    kmem_buffer page{PAGE_SIZE};
    vaddr_t page_address = 1; // of what `page` holds; at first no page's

    // By whole pages, since the strings follow one another and the next page may not be there.
    int pass_string(vaddr_t address)
    {
        for (bool ended = false; !ended && done < limit;) {
            // A truncated address never equals the initial 1, so the first string always loads a
            // page. Later strings on the same page are served from the copy already made.
            if (trunc_page(address) != page_address) {
                TRY(copyin_proc(p, trunc_page(address), page.data(), PAGE_SIZE));
                page_address = trunc_page(address);
            }
            const char* piece = page.data() + (address & PAGE_MASK);
            const size_t room = PAGE_SIZE - (address & PAGE_MASK);
            // A string may run past the page. Ten characters that start 4 bytes before a page's
            // end give text 4 and room 4, so the loop goes on; the next page gives text 6 and the
            // null, and 4 + 7 = 11 bytes are handed over.
            const size_t text = strnlen(piece, room);
            ended = text < room;
            const size_t length = min(text + ended, limit - done);
            TRY(consume(cookie, piece, done, length));
            done += length;
            address += length;
        }
        return 0;
    }
};

} // namespace

int copy_procargs(proc* p, int which, size_t* limit, procargs_consumer consume, void* cookie)
{
    constexpr size_t BATCH = 32;
    if (which != KERN_PROC_ARGV && which != KERN_PROC_ENV)
        return EINVAL;
    ps_strings strings;
    TRY(copyin_psstrings(p, &strings));
    const vaddr_t vector = which == KERN_PROC_ARGV ? strings.argv : strings.envp;
    const int count = which == KERN_PROC_ARGV ? strings.argc : strings.envc;
    // The count comes from the process. A negative one would turn into a huge size_t in the loop
    // below.
    if (count < 0)
        return EIO;

    string_reader reader = {p, consume, cookie, *limit};
    vaddr_t addresses[BATCH];
    // Reaching the limit is no error: the last string is cut there and the call returns 0 with
    // *limit unchanged.
    for (size_t i = 0; i < size_t(count) && reader.done < reader.limit; i++) {
        // Pointers are fetched 32 at a time. For 70 strings that happens at i = 0, 32 and 64, the
        // last time for only 6.
        if (i % BATCH == 0)
            TRY(copyin_proc(p, vector + i * sizeof(vaddr_t), addresses,
                            min(BATCH, count - i) * sizeof(vaddr_t)));
        // A program may shorten its vector.
        if (addresses[i % BATCH] == 0)
            break;
        TRY(reader.pass_string(addresses[i % BATCH]));
    }
    *limit = reader.done;
    return 0;
}

// kern.proc_args.

static int reply_path(const sysctl_request& rq, const char* path)
{
    // The full size, null included, is reported even when the room is too small. "/bin/sh" needs
    // 8; with room for 5, five bytes are copied without a null, *oldlenp becomes 8 and the result
    // is ENOSPC.
    const size_t size = strlen(path) + 1;
    const size_t room = std::exchange(*rq.oldlenp, size);
    if (!rq.oldp)
        return 0;
    TRY(sysctl_copyout(rq.l, path, rq.oldp, min(size, room)));
    return room < size ? ENOSPC : 0;
}

static int reply_directory(const sysctl_request& rq, proc* p)
{
    constexpr size_t BUFFER_SIZE = 4096;
    if (!p->cwdi)
        return ENOENT;
    kmem_buffer buffer(BUFFER_SIZE);
    char* path = &buffer[BUFFER_SIZE - 1];
    {
        // The lock keeps the current directory from changing during the lookup. It is dropped
        // before the path is copied out to the caller.
        rw_guard held(p->cwdi->lock, RW_READER);
        TRY(getcwd_common(p->cwdi->cdir, nullptr, &path, buffer.data(), BUFFER_SIZE / 2, GETCWD_ACCESSCHECK,
                          curlwp));
    }
    return reply_path(rq, path);
}

// Asking for the size alone does not read the process's memory, since the answer is always one
// int.
static int reply_count(const sysctl_request& rq, proc* p, int which)
{
    if (rq.oldp) {
        if (*rq.oldlenp < sizeof(int))
            return ENOMEM;
        ps_strings strings;
        TRY(copyin_psstrings(p, &strings));
        TRY(sysctl_copyout(rq.l, which == KERN_PROC_NARGV ? &strings.argc : &strings.envc, rq.oldp,
                           sizeof(int)));
    }
    *rq.oldlenp = sizeof(int);
    return 0;
}

static int copy_procargs_sysctl_cb(void* cookie, const void* piece, size_t offset, size_t length)
{
    const auto* rq = static_cast<const sysctl_request*>(cookie);
    return sysctl_copyout(rq->l, piece, static_cast<char*>(rq->oldp) + offset, length);
}

// Without a buffer the reply is the upper bound ARG_MAX, which saves walking the strings. With
// one, *oldlenp serves as the limit and receives the number of bytes written.
static int reply_strings(const sysctl_request& rq, proc* p, int which)
{
    if (rq.oldp)
        return copy_procargs(p, which, rq.oldlenp, copy_procargs_sysctl_cb, const_cast<sysctl_request*>(&rq));
    *rq.oldlenp = ARG_MAX;
    return 0;
}

// Returns the process with its ref_lock held for reading.
static int hold_process(pid_t pid, int which, proc** held_process)
{
    const bool is_path = which == KERN_PROC_PATHNAME || which == KERN_PROC_CWD;
    const bool is_env = which == KERN_PROC_ENV || which == KERN_PROC_NENV;

    mutex_guard tree(proc_lock);
    // Only the path and directory requests accept OWN_PROCESS as a pid; the others look it up like
    // any number.
    proc* p = is_path && pid == OWN_PROCESS ? curproc() : proc_find(pid);
    if (!p)
        return is_path ? ESRCH : EINVAL;
    mutex_guard held(p->lock);
    TRY(kauth_authorize_process(curlwp->cred, KAUTH_PROCESS_VIEW, p,
                                is_path  ? KAUTH_PROCESS_VIEW_ENTRY
                                : is_env ? KAUTH_PROCESS_VIEW_ENV
                                         : KAUTH_PROCESS_VIEW_ARGS));
    if (!is_path && (p->flags & PF_SYSTEM))
        return EINVAL;
    *held_process = p;
    // Only tried, because two mutexes are held here and waiting for a writer under them is not
    // allowed. The caller gets EBUSY instead. On any error ref_lock is not held, so the caller
    // must not release it.
    return rw_tryenter(&p->ref_lock, RW_READER) ? 0 : EBUSY;
}

int sysctl_kern_proc_args(const sysctl_request& rq)
{
    if (rq.is_query())
        return sysctl_query(rq);
    if (rq.namelen != 2 || rq.newp || rq.name[1] < KERN_PROC_ARGV || rq.name[1] > KERN_PROC_CWD)
        return EINVAL;
    const int which = rq.name[1];

    sysctl_unlocked tree_unlocked;
    proc* p;
    TRY(hold_process(rq.name[0], which, &p));
    // Set up after hold_process has succeeded, so that a failed hold is not released. Being
    // declared after tree_unlocked, it also runs first, and ref_lock is gone before the sysctl
    // tree is locked again.
    scope_exit release([&] { rw_exit(&p->ref_lock); });

    switch (which) {
    case KERN_PROC_PATHNAME:
        return p->path ? reply_path(rq, p->path) : ENOENT;
    case KERN_PROC_CWD:
        return reply_directory(rq, p);
    case KERN_PROC_NARGV:
    case KERN_PROC_NENV:
        return reply_count(rq, p, which);
    // Any value other than the argument and environment requests is turned down by copy_procargs
    // with EINVAL once there is a buffer.
    default:
        return reply_strings(rq, p, which);
    }
}
