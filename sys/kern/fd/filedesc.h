// Descriptor tables.
//
// A lookup takes no lock: it counts itself in the descriptor's slot, and a close waits for that count to
// drain. So every fd_getfile() that succeeds is paired with fd_putfile() or fd_close() of the same number.
// A new descriptor is reserved by fd_allocfile(), and then published by fd_affix() or given up by fd_abort().
#pragma once

#include "kern/fd/event.h"
#include "kern/fd/file.h"
#include "kern/proc/lwp.h"
#include "kern/sync/condvar.h"

struct cdevsw;
struct proc;
struct socket;

inline constexpr unsigned FDFILE_CLOSING = 0x80000000; // in fdfile::refcnt

struct fdfile {
    bool exclose;
    bool allocated;
    unsigned number;   // of the descriptor whose slot has the record
    unsigned refcnt;   // LWPs using the descriptor, and its knotes
    struct file* file; // null while reserved, and once a close has begun
    knote_owner_list knotes;
    condvar closing;
};

struct filedesc {
    static constexpr unsigned builtin_fdfiles = 6;
    static constexpr unsigned builtin_slots = 20;
    static constexpr unsigned word_bits = 32;
    static constexpr unsigned builtin_map_bits = word_bits * word_bits;

    fdfile** slots; // this and the next are read without the lock
    unsigned slot_count;
    unsigned refcnt;    // one for each LWP that uses it
    mutex lock;         // guards all below, and changes to the slots
    uint32_t* high_map; // a bit for each full word of low_map
    uint32_t* low_map;  // a bit for each allocated descriptor
    knote_owner_list* knote_hash;
    int last_knote_fd;
    int last_used;
    unsigned first_free; // none below it is free
    bool has_exclose;

    fdfile own_fdfiles[builtin_fdfiles];
    fdfile* own_slots[builtin_slots];
    uint32_t own_high_map[1];
    uint32_t own_low_map[word_bits];

    // The slot of a descriptor, or null if it never had one.
    fdfile* slot(unsigned fd) const { return fd < slot_count ? slots[fd] : nullptr; }
};

extern filedesc filedesc0;
extern const cdevsw filedesc_cdevsw;

void fd_sys_init();

// Consumes the caller's fd_getfile() reference.
int fd_close(unsigned fd);

// Only threads count themselves in a slot, and the kernel does not preempt them: plain arithmetic will do.
inline file* fd_getfile(unsigned fd)
{
    fdfile* ff = curlwp->fd->slot(fd);
    if (unlikely(!ff || !ff->file))
        return nullptr;
    ff->refcnt++;
    return ff->file;
}

inline void fd_putfile(unsigned fd)
{
    fdfile* ff = curlwp->fd->slots[fd];
    if (unlikely(ff->refcnt & FDFILE_CLOSING))
        fd_close(fd);
    else
        ff->refcnt--;
}

// The same for a caller that keeps the slot at hand: it is counted in as by fd_getfile(), and its record
// stays the slot's while the count holds, so fd_putslot() need not look the number up again.
inline fdfile* fd_getslot(unsigned fd)
{
    fdfile* ff = curlwp->fd->slot(fd);
    if (unlikely(!ff))
        return nullptr;
    // The count is read with the file, before the test, so that each load fills the other's delay.
    const file* fp = ff->file;
    const unsigned refcnt = ff->refcnt;
    asm("" : : "r"(fp), "r"(refcnt));
    if (unlikely(!fp))
        return nullptr;
    ff->refcnt = refcnt + 1;
    return ff;
}

inline void fd_putslot(unsigned fd, fdfile* ff)
{
    if (unlikely(ff->refcnt & FDFILE_CLOSING))
        fd_close(fd);
    else
        ff->refcnt--;
}

[[nodiscard]] int fd_getvnode(unsigned fd, file** fp);
[[nodiscard]] int fd_getsock(unsigned fd, struct socket** so);
[[nodiscard]] int fd_getsock1(unsigned fd, struct socket** so, file** fp);

inline void fd_putvnode(unsigned fd) { fd_putfile(fd); }
inline void fd_putsock(unsigned fd) { fd_putfile(fd); }

// Looks a descriptor up for a scope.
class fd_ref {
public:
    explicit fd_ref(unsigned descriptor) : fd(descriptor), fp(fd_getfile(descriptor)) {}
    ~fd_ref()
    {
        if (fp)
            fd_putfile(fd);
    }
    fd_ref(const fd_ref&) = delete;
    fd_ref& operator=(const fd_ref&) = delete;

    operator file*() const { return fp; }
    file* operator->() const { return fp; }

private:
    unsigned fd;
    file* fp;
};

// Another process's descriptor; release the file with closef().
file* fd_getfile2(proc* p, unsigned fd);

// The lowest descriptor whose file holds `data`, or -1. It neither sleeps nor locks.
int fd_find_data(const proc* p, const void* data);

[[nodiscard]] int fd_allocfile(file** fp, int* fd);
void fd_affix(proc* p, file* fp, unsigned fd);
void fd_abort(proc* p, file* fp, unsigned fd);

// fd_affix() in line, for the opens, with the process's table.
[[gnu::always_inline]] inline void fd_affix_inline(filedesc* fdp, file* fp, unsigned fd)
{
    // The slot is found first, so that only it and the file need keeping across the file's lock.
    fdfile* ff = fdp->slots[fd];
    KASSERT(ff->allocated && !ff->file);
    file_hold(fp);
    ff->file = fp;
}

// Reserves a bare descriptor. ENOSPC asks for fd_tryexpand() and another try.
[[nodiscard]] int fd_alloc(proc* p, unsigned lowest, int* fd);
void fd_tryexpand(proc* p);

// The number of descriptors that a process may have.
unsigned fd_limit(const proc* p);

[[nodiscard]] int fd_dup(file* fp, unsigned lowest, int* fd, bool exclose);
[[nodiscard]] int fd_dup2(file* fp, unsigned fd, int flags);
// Closes the descriptor; EBADF if it is not open.
inline int fd_close_number(unsigned fd) { return fd_getfile(fd) ? fd_close(fd) : EBADF; }
void fd_set_exclose(lwp* l, unsigned fd, bool exclose);

// A device's open routine returns fd_clone() to give the opener a file of its own instead of the vnode; the
// open path then finishes with fd_dupopen().
[[nodiscard]] int fd_clone(file* fp, unsigned fd, int flags, const fileops* ops, void* data);
[[nodiscard]] int fd_dupopen(int old_fd, bool move, int flags, int* fd);

// The life of a table.
filedesc* fd_init(filedesc* storage);
filedesc* fd_copy();
void fd_share(proc* child);
void fd_hold(lwp* l);
void fd_free();
// For an exit: lets go of the process's record locks on the files of a table that others still use.
void fd_drop_record_locks(proc* p);
void fd_closeexec();
