// Descriptor tables: finding a free number, growing, duplicating and closing, and a table's life across fork,
// exec and exit.

#include "kern/fd/filedesc.h"

#include "abi/device.h"
#include "abi/unistd.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/device/devsw.h"
#include "kern/fd/file_cache.h"
#include "kern/fd/file_listing.h"
#include "kern/fd/kqueue.h"
#include "kern/proc/resource.h"
#include "kern/time/time.h"
#include "kern/vfs/advlock.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/bits.h"
#include "lib/string.h"

constinit filedesc filedesc0{};

static constinit object_cache<fdfile> fdfile_cache{};
static constinit object_cache<filedesc> filedesc_cache{};

static constexpr unsigned WORD_BITS = filedesc::word_bits;
static constexpr uint32_t WORD_FULL = ~0u;
static constexpr unsigned FIRST_GROWTH = 50; // slots; each later step doubles

// The free maps.

static constexpr unsigned low_words(unsigned slots) { return howmany(slots, WORD_BITS); }
static constexpr unsigned high_words(unsigned slots) { return howmany(low_words(slots), WORD_BITS); }
static constexpr unsigned map_words(unsigned slots) { return low_words(slots) + high_words(slots); }

// The lowest clear bit in [from, end), or `end` or more if there is none.
static unsigned next_clear_bit(const uint32_t* map, unsigned from, unsigned end)
{
    uint32_t below = bit(from % WORD_BITS) - 1;
    for (unsigned word = from / WORD_BITS; word * WORD_BITS < end; word++, below = 0)
        if (const uint32_t taken = map[word] | below; taken != WORD_FULL)
            return word * WORD_BITS + ffs(~taken) - 1;
    return end;
}

// Out of line: fd_alloc() seldom needs it, and would otherwise keep its registers for it.
[[gnu::noinline]] static unsigned lowest_free(const filedesc* fdp, unsigned from, unsigned end)
{
    while (from < end) {
        const unsigned word = next_clear_bit(fdp->high_map, from / WORD_BITS, low_words(end));
        if (word >= low_words(end))
            break;
        const unsigned word_end = (word + 1) * WORD_BITS;
        from = next_clear_bit(fdp->low_map, max(from, word * WORD_BITS), word_end);
        if (from < word_end)
            return from;
    }
    return end;
}

// Out of line: a slot keeps its record once it has one.
[[gnu::noinline]] static fdfile* give_record(filedesc* fdp, unsigned fd)
{
    fdfile* ff = fdfile_cache.get();
    ff->number = fd;
    return fdp->slots[fd] = ff;
}

// For a slot that has its record.
// The table's words are read into locals first: without strict aliasing each store would have them read
// again.
[[gnu::always_inline]] static inline fdfile* mark_recorded_used(filedesc* fdp, unsigned fd)
{
    fdfile* const ff = fdp->slots[fd];
    uint32_t* const word = &fdp->low_map[fd / WORD_BITS];
    const int last_used = fdp->last_used;
    ff->allocated = true;
    const uint32_t taken = *word | bit(fd % WORD_BITS);
    *word = taken;
    if (taken == WORD_FULL)
        bitmap_set(fdp->high_map, fd / WORD_BITS);
    fdp->last_used = max<int>(last_used, fd);
    return ff;
}

// May sleep for the slot's record.
[[gnu::always_inline]] static inline fdfile* mark_used(filedesc* fdp, unsigned fd)
{
    if (unlikely(!fdp->slots[fd]))
        give_record(fdp, fd);
    return mark_recorded_used(fdp, fd);
}

// Makes the highest number in use below `fd`, or -1, the last in use. Out of line, so that mark_free() needs
// no frame.
[[gnu::noinline]] static void find_last_used(filedesc* fdp, unsigned fd)
{
    unsigned word = fd / WORD_BITS;
    while (word > 0 && fdp->low_map[word] == 0)
        word--;
    fdp->last_used = int(word * WORD_BITS) + fls(fdp->low_map[word]) - 1;
}

static void mark_free(filedesc* fdp, unsigned fd)
{
    uint32_t* const word = &fdp->low_map[fd / WORD_BITS];
    const unsigned first_free = fdp->first_free;
    const int last_used = fdp->last_used;
    fdp->slots[fd]->allocated = false;
    fdp->first_free = min(first_free, fd);
    const uint32_t taken = *word;
    if (taken == WORD_FULL)
        bitmap_clear(fdp->high_map, fd / WORD_BITS);
    *word = taken & ~bit(fd % WORD_BITS);
    if (int(fd) != last_used)
        return;
    // Numbers are handed out from the lowest, so the one below is most often the last left in use.
    if (fd > 0 && bitmap_test(fdp->low_map, fd - 1))
        fdp->last_used = int(fd) - 1;
    else
        find_last_used(fdp, fd);
}

// The size of a table.

// The slot pointers and maps of a table that has outgrown its built-in ones.
struct table_storage {
    kmem_array<fdfile*> slots;
    kmem_array<uint32_t> maps; // the low map, then the high one; empty while the built-in maps will do

    explicit table_storage(unsigned count)
        : slots(count), maps(count > filedesc::builtin_map_bits ? map_words(count) : 0)
    {}
};

static void free_storage(const filedesc* fdp, fdfile** slots, uint32_t* low_map, unsigned count)
{
    if (slots != fdp->own_slots)
        kmem_delete_array(slots, count);
    if (low_map != fdp->own_low_map)
        kmem_delete_array(low_map, map_words(count));
}

static void move_into(filedesc* fdp, table_storage* storage)
{
    fdfile** old_slots = fdp->slots;
    uint32_t* old_low_map = fdp->low_map;
    const unsigned old_count = fdp->slot_count;
    const unsigned count = storage->slots.size();

    if (uint32_t* maps = storage->maps.release()) {
        memcpy(maps, fdp->low_map, low_words(old_count) * sizeof(*maps));
        memcpy(maps + low_words(count), fdp->high_map, high_words(old_count) * sizeof(*maps));
        fdp->low_map = maps;
        fdp->high_map = maps + low_words(count);
    }
    memcpy(storage->slots.data(), old_slots, old_count * sizeof(*old_slots));

    // A soft interrupt may look at any moment: the count must never outrun the array.
    compiler_barrier();
    fdp->slots = storage->slots.release();
    compiler_barrier();
    fdp->slot_count = count;
    free_storage(fdp, old_slots, old_low_map, old_count);
}

void fd_tryexpand(proc* p)
{
    filedesc* fdp = p->fd;
    const unsigned count = fdp->slot_count;
    table_storage larger(count < FIRST_GROWTH ? FIRST_GROWTH : 2 * count);

    mutex_guard held(fdp->lock);
    if (fdp->slot_count == count)
        move_into(fdp, &larger);
}

// Allocation.

unsigned fd_limit(const proc* p) { return min<uint64_t>(proc_limit(p, RLIMIT_NOFILE), unsigned(maxfiles)); }

// With the table's lock: hands out `found`, a free number below the end.
[[gnu::always_inline]] static inline int hand_out(filedesc* fdp, unsigned lowest, unsigned found, int* fd)
{
    if (lowest <= fdp->first_free)
        fdp->first_free = found;
    *fd = found;
    return 0;
}

// With the table's lock: the search of the maps, and a slot that has no record yet. Out of line, so that
// fd_alloc() keeps no registers for them.
[[gnu::noinline]] static int alloc_searching(filedesc* fdp, unsigned lowest, unsigned from, unsigned end,
                                             unsigned limit, int* fd)
{
    const unsigned found =
        from < end && !bitmap_test(fdp->low_map, from) ? from : lowest_free(fdp, from, end);
    if (found >= end)
        return fdp->slot_count >= limit ? EMFILE : ENOSPC;
    mark_used(fdp, found);
    return hand_out(fdp, lowest, found, fd);
}

// fd_alloc(), in line in fd_allocfile(), which every open calls.
[[gnu::always_inline]] static inline int alloc_inline(proc* p, unsigned lowest, int* fd)
{
    filedesc* fdp = p->fd;
    mutex_guard held(fdp->lock);
    const unsigned limit = fd_limit(p);
    const unsigned end = min(fdp->slot_count, limit);
    // None below first_free is free, so a free one there is the answer without a search.
    const unsigned from = max(lowest, fdp->first_free);
    if (unlikely(from >= end || bitmap_test(fdp->low_map, from) || !fdp->slots[from]))
        return alloc_searching(fdp, lowest, from, end, limit, fd);
    mark_recorded_used(fdp, from);
    return hand_out(fdp, lowest, from, fd);
}

int fd_alloc(proc* p, unsigned lowest, int* fd) { return alloc_inline(p, lowest, fd); }

static int fd_alloc_growing(proc* p, unsigned lowest, int* fd)
{
    int error;
    while ((error = fd_alloc(p, lowest, fd)) == ENOSPC)
        fd_tryexpand(p);
    return error;
}

// Out of line, as the growth of the table: fd_allocfile() then keeps only its two arguments in registers.
[[gnu::noinline]] static int allocfile_growing(int* fd)
{
    fd_tryexpand(curproc());
    return fd_alloc_growing(curproc(), 0, fd);
}

[[gnu::noinline]] static int no_file_for(int fd)
{
    fd_abort(curproc(), nullptr, fd);
    return ENFILE;
}

int fd_allocfile(file** fp, int* fd)
{
    if (const int error = alloc_inline(curproc(), 0, fd); unlikely(error))
        TRY(error == ENOSPC ? allocfile_growing(fd) : error);
    file* allocated = file_alloc_inline();
    *fp = allocated;
    return likely(allocated) ? 0 : no_file_for(*fd);
}

void fd_affix(proc* p, file* fp, unsigned fd) { fd_affix_inline(p->fd, fp, fd); }

void fd_abort(proc* p, file* fp, unsigned fd)
{
    filedesc* fdp = p->fd;
    {
        mutex_guard held(fdp->lock);
        fdp->slots[fd]->exclose = false;
        mark_free(fdp, fd);
    }
    if (fp)
        file_free(fp);
}

void fd_set_exclose(lwp* l, unsigned fd, bool exclose)
{
    fdfile* ff = l->fd->slots[fd];
    // A descriptor that is being closed must not pass the flag on to the slot's next user.
    if (ff->refcnt & FDFILE_CLOSING)
        return;
    ff->exclose = exclose;
    if (exclose)
        l->fd->has_exclose = true;
}

// Lookup.

static int fd_gettyped(unsigned fd, file_type type, int wrong_type_error, file** fp)
{
    file* found = fd_getfile(fd);
    if (unlikely(!found))
        return EBADF;
    if (unlikely(found->type != type)) {
        fd_putfile(fd);
        return wrong_type_error;
    }
    *fp = found;
    return 0;
}

int fd_getvnode(unsigned fd, file** fp)
{
    TRY(fd_gettyped(fd, DTYPE_VNODE, EINVAL, fp));
    if (unlikely((*fp)->data_as<vnode>()->type == VBAD)) {
        fd_putfile(fd);
        return EBADF;
    }
    return 0;
}

int fd_getsock1(unsigned fd, struct socket** so, file** fp)
{
    TRY(fd_gettyped(fd, DTYPE_SOCKET, ENOTSOCK, fp));
    *so = (*fp)->data_as<struct socket>();
    return 0;
}

int fd_getsock(unsigned fd, struct socket** so)
{
    file* fp;
    return fd_getsock1(fd, so, &fp);
}

file* fd_getfile2(proc* p, unsigned fd)
{
    mutex_guard held(p->fd->lock);
    const fdfile* ff = p->fd->slot(fd);
    file* fp = ff ? ff->file : nullptr;
    if (fp)
        file_hold(fp);
    return fp;
}

int fd_find_data(const proc* p, const void* data)
{
    for (int fd = 0; fd <= p->fd->last_used; fd++)
        if (const fdfile* ff = p->fd->slot(fd); ff && ff->file && ff->file->data == data)
            return fd;
    return -1;
}

// Closing.

// With the table's lock: gets rid of the descriptor's knotes and waits for the LWPs that are using it. Out of
// line, as the next: a plain close needs neither, and fd_close() keeps fewer registers without them.
[[gnu::noinline]] static void drain_users(filedesc* fdp, unsigned fd, file* fp)
{
    constexpr unsigned RESTART_INTERVAL_MS = 50;
    fdfile* ff = fdp->slots[fd];

    ff->refcnt |= FDFILE_CLOSING;
    if (!ff->knotes.empty()) {
        mutex_released unlocked(fdp->lock);
        knote_fdclose(fd);
    }
    // A user that had not yet gone to sleep misses a restart, so keep asking.
    while (ff->refcnt != FDFILE_CLOSING) {
        {
            mutex_released unlocked(fdp->lock);
            fp->ops->restart(fp);
        }
        if (ff->refcnt != FDFILE_CLOSING)
            cv_timedwait(&ff->closing, &fdp->lock, mstohz(RESTART_INTERVAL_MS));
    }
    ff->refcnt = 0;
}

static bool holds_record_locks(const proc* p, const file* fp)
{
    return (p->flags & PF_ADVLOCK) && fp->type == DTYPE_VNODE;
}

// With the table's lock, which it lets go meanwhile.
[[gnu::noinline]] static void drop_record_locks(filedesc* fdp, proc* p, file* fp)
{
    mutex_released unlocked(fdp->lock);
    struct flock whole = {.l_start = 0, .l_len = 0, .l_pid = 0, .l_type = F_UNLCK, .l_whence = SEEK_SET};
    (void)VOP_ADVLOCK(fp->data_as<vnode>(), p, F_UNLCK, &whole, ADVLOCK_POSIX);
}

int fd_close(unsigned fd)
{
    filedesc* fdp = curlwp->fd;
    file* fp;
    {
        mutex_guard held(fdp->lock);
        fdfile* ff = fdp->slots[fd];
        fp = std::exchange(ff->file, nullptr);
        ff->refcnt--;
        if (unlikely(!fp)) {
            // Another LWP is closing it, and waits for this one to let go.
            cv_broadcast(&ff->closing);
            return EBADF;
        }
        ff->exclose = false;
        if (unlikely(ff->refcnt != 0))
            drain_users(fdp, fd, fp);

        if (proc* p = curproc(); unlikely(holds_record_locks(p, fp)))
            drop_record_locks(fdp, p, fp);
        mark_free(fdp, fd);
    }
    return closef_inline(fp);
}

// Duplicating.

int fd_dup(file* fp, unsigned lowest, int* fd, bool exclose)
{
    proc* p = curproc();
    TRY(fd_alloc_growing(p, lowest, fd));
    fd_set_exclose(curlwp, *fd, exclose);
    fd_affix(p, fp, *fd);
    return 0;
}

int fd_dup2(file* fp, unsigned fd, int flags)
{
    if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_NOSIGPIPE))
        return EINVAL;
    proc* p = curproc();
    filedesc* fdp = p->fd;
    while (fd >= fdp->slot_count)
        fd_tryexpand(p);
    {
        mutex_guard held(fdp->lock);
        while (bitmap_test(fdp->low_map, fd)) {
            mutex_released unlocked(fdp->lock);
            // Without a file, another LWP is in the middle of opening or closing it.
            if (fd_getfile(fd))
                fd_close(fd);
            else if (int error = kpause("dup2", true, 1, nullptr); error == EINTR || error == ERESTART)
                return error;
        }
        mark_used(fdp, fd);
    }
    fd_set_exclose(curlwp, fd, flags & O_CLOEXEC);
    fp->flags |= flags & (FNONBLOCK | FNOSIGPIPE);
    fd_affix(p, fp, fd);
    return 0;
}

int fd_dupopen(int old_fd, bool move, int flags, int* fd)
{
    file* fp = fd_getfile(old_fd);
    if (!fp)
        return EBADF;
    const bool permitted = move || (flags & (FREAD | FWRITE) & ~fp->flags) == 0;
    const int error = permitted ? fd_dup(fp, 0, fd, curlwp->fd->slots[old_fd]->exclose) : EACCES;
    if (move && error == 0)
        fd_close(old_fd);
    else
        fd_putfile(old_fd);
    return error;
}

int fd_clone(file* fp, unsigned fd, int flags, const fileops* ops, void* data)
{
    fp->flags = flags & FMASK;
    fp->type = DTYPE_MISC;
    fp->ops = ops;
    fp->data = data;
    fd_set_exclose(curlwp, fd, flags & O_CLOEXEC);
    curlwp->dupfd = fd;
    fd_affix(curproc(), fp, fd);
    return EMOVEFD;
}

// Opening minor number n duplicates descriptor n.
static int filedescopen(dev_t dev, int, int, lwp* l)
{
    l->dupfd = minor(dev);
    return EDUPFD;
}

const cdevsw filedesc_cdevsw = {.open = filedescopen, .close = enodev, .stop = nullop, .flags = DEVSW_MPSAFE};

// The life of a table.

static int fdfile_ctor(void*, void* object, int)
{
    cv_init(&(new (object) fdfile{})->closing, "fdclose");
    return 0;
}

// The state of a table in the cache. Its built-in slots are empty already.
static void reset_table(filedesc* fdp)
{
    fdp->slots = fdp->own_slots;
    fdp->slot_count = filedesc::builtin_slots;
    fdp->low_map = fdp->own_low_map;
    fdp->high_map = fdp->own_high_map;
    fdp->knote_hash = nullptr;
    fdp->last_knote_fd = -1;
    fdp->last_used = -1;
    fdp->first_free = 0;
    fdp->has_exclose = false;
    zero(fdp->own_low_map);
    zero(fdp->own_high_map);
    zero(fdp->own_slots);
    for (unsigned fd = 0; fd < filedesc::builtin_fdfiles; fd++)
        fdp->own_slots[fd] = &fdp->own_fdfiles[fd];
}

static int filedesc_ctor(void*, void* object, int)
{
    filedesc* fdp = new (object) filedesc{};
    for (unsigned fd = 0; fd < filedesc::builtin_fdfiles; fd++) {
        fdfile_ctor(nullptr, &fdp->own_fdfiles[fd], 0);
        fdp->own_fdfiles[fd].number = fd;
    }
    reset_table(fdp);
    return 0;
}

void fd_sys_init()
{
    file_sys_init();
    fdfile_cache.init("fdfile", IPL_NONE, PR_LARGECACHE, fdfile_ctor);
    filedesc_cache.init("filedesc", IPL_NONE, 0, filedesc_ctor);
    file_listing_init();
}

filedesc* fd_init(filedesc* storage)
{
    if (storage)
        filedesc_ctor(nullptr, storage, 0);
    filedesc* fdp = storage ? storage : filedesc_cache.get();
    fdp->refcnt = 1;
    return fdp;
}

filedesc* fd_copy()
{
    filedesc* parent = curlwp->fd;
    filedesc* child = fd_init(nullptr);

    mutex_guard held(parent->lock);
    if (parent->last_used >= int(filedesc::builtin_slots)) {
        unsigned count = parent->slot_count;
        while (count >= 2 * FIRST_GROWTH && count > 2 * unsigned(parent->last_used))
            count /= 2;
        table_storage storage(count);
        move_into(child, &storage);
    }
    child->has_exclose = parent->has_exclose;
    for (int fd = 0; fd <= parent->last_used; fd++) {
        const fdfile* from = parent->slots[fd];
        // A queue's knotes live in the parent's table, so it is not inherited.
        if (!from || !from->file || from->file->type == DTYPE_KQUEUE)
            continue;
        fdfile* to = mark_used(child, fd);
        to->file = from->file;
        to->exclose = from->exclose;
        file_hold(to->file);
        if (child->first_free == unsigned(fd))
            child->first_free++;
    }
    return child;
}

void fd_share(proc* child)
{
    child->fd = curlwp->fd;
    child->fd->refcnt++;
}

void fd_hold(lwp* l) { l->fd->refcnt++; }

void fd_free()
{
    filedesc* fdp = curlwp->fd;
    if (--fdp->refcnt > 0)
        return;

    for (int fd = 0; fd <= fdp->last_used; fd++) {
        fdfile* ff = fdp->slots[fd];
        if (!ff || !ff->file)
            continue;
        if (ff->refcnt != 0 || holds_record_locks(curproc(), ff->file)) {
            fd_close_number(fd);
            continue;
        }
        ff->exclose = ff->allocated = false;
        closef(std::exchange(ff->file, nullptr));
    }
    for (unsigned fd = filedesc::builtin_fdfiles; fd < fdp->slot_count; fd++)
        if (fdp->slots[fd])
            fdfile_cache.put(fdp->slots[fd]);
    free_storage(fdp, fdp->slots, fdp->low_map, fdp->slot_count);
    kmem_delete_array(fdp->knote_hash, KNOTE_HASH_SIZE);
    reset_table(fdp);
    filedesc_cache.put(fdp);
}

void fd_drop_record_locks(proc* p)
{
    if (!(p->flags & PF_ADVLOCK))
        return;
    filedesc* fdp = p->fd;
    mutex_guard held(fdp->lock);
    // Alone, the table's closes will do it.
    if (fdp->refcnt == 1)
        return;
    for (int fd = 0; fd <= fdp->last_used; fd++) {
        const fdfile* ff = fdp->slot(fd);
        file* fp = ff ? ff->file : nullptr;
        if (!fp || fp->type != DTYPE_VNODE)
            continue;
        file_hold(fp);
        drop_record_locks(fdp, p, fp);
        mutex_released unlocked(fdp->lock);
        closef(fp);
    }
}

void fd_closeexec()
{
    lwp* l = curlwp;
    if (l->fd->refcnt > 1) {
        l->process->fd = fd_copy();
        fd_free();
        l->fd = l->process->fd;
    }
    filedesc* fdp = l->fd;
    if (!std::exchange(fdp->has_exclose, false))
        return;
    for (int fd = 0; fd <= fdp->last_used; fd++)
        if (const fdfile* ff = fdp->slots[fd]; ff && ff->exclose)
            fd_close_number(fd);
}
