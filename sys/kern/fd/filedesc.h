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
    unsigned refcnt;   // LWPs using the descriptor, and its knotes
    struct file* file; // null while reserved, and once a close has begun
    knote_owner_list knotes;
    condvar closing;
};

struct fdslots {
    unsigned count;
    fdslots* previous; // an outgrown table that another LWP may still be reading
    fdfile** slots;
};

struct filedesc {
    static constexpr unsigned builtin_fdfiles = 6;
    static constexpr unsigned builtin_slots = 20;
    static constexpr unsigned word_bits = 32;
    static constexpr unsigned builtin_map_bits = word_bits * word_bits;

    fdslots* table;     // read without the lock
    unsigned refcnt;    // one for each LWP that uses it
    mutex lock;         // guards all below, and changes of `table`
    uint32_t* high_map; // a bit for each full word of low_map
    uint32_t* low_map;  // a bit for each allocated descriptor
    knote_owner_list* knote_hash;
    int last_knote_fd;
    int last_used;
    unsigned first_free; // none below it is free
    bool has_exclose;

    fdfile own_fdfiles[builtin_fdfiles];
    fdslots own_table;
    fdfile* own_slots[builtin_slots];
    uint32_t own_high_map[1];
    uint32_t own_low_map[word_bits];

    // The slot of a descriptor, or null if it never had one.
    fdfile* slot(unsigned fd) const
    {
        const fdslots* current = table;
        return fd < current->count ? current->slots[fd] : nullptr;
    }
};

extern filedesc filedesc0;
extern const cdevsw filedesc_cdevsw;

void fd_sys_init();

file* fd_getfile(unsigned fd);
void fd_putfile(unsigned fd);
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

[[nodiscard]] int fd_allocfile(file** fp, int* fd);
void fd_affix(proc* p, file* fp, unsigned fd);
void fd_abort(proc* p, file* fp, unsigned fd);

// Reserves a bare descriptor. ENOSPC asks for fd_tryexpand() and another try.
[[nodiscard]] int fd_alloc(proc* p, unsigned lowest, int* fd);
void fd_tryexpand(proc* p);

// The number of descriptors that a process may have.
unsigned fd_limit(const proc* p);

[[nodiscard]] int fd_dup(file* fp, unsigned lowest, int* fd, bool exclose);
[[nodiscard]] int fd_dup2(file* fp, unsigned fd, int flags);
// Consumes the caller's fd_getfile() reference.
int fd_close(unsigned fd);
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
void fd_closeexec();
