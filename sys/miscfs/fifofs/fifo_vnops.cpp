/*
 * Carries out operations on open named pipes by passing them to two connected local stream
 * sockets, one for the reading end and one for the writing end. The first open creates the pair
 * and hangs it on the vnode; later opens join it, wait for their opposite side and count
 * themselves, and the last close or a revoke takes it off again. Reads, writes, polls and ioctls
 * first take a reference, because they may run on after the vnode has let go of the pair. The
 * vnode lock is taken before the sockets' shared lock, never while holding it.
 */
#include "miscfs/fifofs/fifofs.h"

#include "abi/filio.h"
#include "abi/poll.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/event.h"
#include "kern/fd/file.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/socket/socket.h"
#include "lib/atomic.h"
#include "miscfs/genfs/genfs.h"

// Serves as the writing socket's low-water mark: with 511 bytes free the FIFO does not yet count
// as writable through its free space, with 512 it does.
constexpr size_t FIFO_ATOMIC_WRITE = 512;

// Exists while somebody has the FIFO open. The vnode's pointer to it changes under both the vnode's lock and
// its interlock; the rest is guarded by the lock that the two sockets share.
struct fifoinfo {
    socket* fi_readsock;
    socket* fi_writesock;
    condvar fi_rcv; // readers wait for a writer
    int fi_readers;
    condvar fi_wcv; // writers wait for a reader
    int fi_writers;
    unsigned references; // the vnode's, and one for each call that a revoke could overtake

    // A waiting opener has already counted itself, so false while it waits can only mean that a
    // revoke zeroed the counts.
    bool in_use() const { return fi_readers != 0 || fi_writers != 0; }
};

static void fifo_release(fifoinfo* fifo)
{
    // The decrement returns the new value, so exactly one caller sees 0 and tears everything down.
    if (atomic_dec_nv(&fifo->references) != 0)
        return;
    // Either socket may be missing: connect_sockets() can fail at the first or second socreate(),
    // and the zeroed allocation leaves null there.
    if (fifo->fi_writesock)
        soclose(fifo->fi_writesock);
    if (fifo->fi_readsock)
        soclose(fifo->fi_readsock);
    cv_destroy(&fifo->fi_rcv);
    cv_destroy(&fifo->fi_wcv);
    kmem_free(fifo, sizeof(*fifo));
}

namespace {

// Keeps the sockets alive while the vnode is unlocked. Null if the FIFO is not open.
class held_fifo : noncopyable {
public:
    explicit held_fifo(vnode* vp)
    {
        // Reading the pointer and counting the reference must be one step. fifo_close() clears the
        // pointer under the same interlock before it drops the vnode's reference, so a pointer
        // found here still has a count of at least 1.
        mutex_guard held(vp->interlock);
        if ((fifo = vp->fifoinfo))
            atomic_inc(&fifo->references);
    }

    ~held_fifo()
    {
        if (fifo)
            fifo_release(fifo);
    }

    operator fifoinfo*() const { return fifo; }
    fifoinfo* operator->() const { return fifo; }

private:
    fifoinfo* fifo;
};

} // namespace

static void set_fifo(vnode* vp, fifoinfo* fifo)
{
    mutex_guard held(vp->interlock);
    vp->fifoinfo = fifo;
}

// On failure the sockets made so far stay in the structure, for fifo_release() to close.
static int connect_sockets(fifoinfo* fifo)
{
    TRY(socreate(AF_LOCAL, &fifo->fi_readsock, SOCK_STREAM, 0, curlwp, nullptr));
    // Passing the reading socket makes the new one share its lock, so a guard on either socket
    // covers both and the counts too.
    TRY(socreate(AF_LOCAL, &fifo->fi_writesock, SOCK_STREAM, 0, curlwp, fifo->fi_readsock));

    socket *const reader = fifo->fi_readsock, *const writer = fifo->fi_writesock;
    socket_guard held(writer);
    TRY(unp_connect2(writer, reader));
    reader->rcv.lowat = 1;
    // Data runs one way only: the reader's sending half is shut here and the writer's receiving
    // half below.
    reader->state |= SS_CANTSENDMORE;
    // A buffer with a smaller mark is enlarged to 1024 bytes, twice the new mark, so that 512 free
    // bytes can be reached while data still waits.
    if (writer->snd.lowat < FIFO_ATOMIC_WRITE && !sbreserve(&writer->snd, 2 * FIFO_ATOMIC_WRITE, writer))
        return ENOBUFS;
    writer->snd.lowat = FIFO_ATOMIC_WRITE;
    writer->state |= SS_CANTRCVMORE;
    return 0;
}

static int fifo_create(vnode* vp)
{
    auto* fifo = static_cast<fifoinfo*>(kmem_zalloc(sizeof(fifoinfo), KM_SLEEP));
    // This is the vnode's reference. It and both condition variables must be set up before
    // connect_sockets(), because the error path hands the structure to fifo_release(), which
    // counts down and destroys them.
    fifo->references = 1;
    cv_init(&fifo->fi_rcv, "fiford");
    cv_init(&fifo->fi_wcv, "fifowr");

    const int error = connect_sockets(fifo);
    if (error)
        fifo_release(fifo);
    else
        set_fifo(vp, fifo);
    return error;
}

// The vnode is unlocked meanwhile, so that the other side can open it.
template <typename Arrived>
static int await_other_side(vnode* vp, fifoinfo* fifo, condvar* cv, Arrived arrived)
{
    // Called and left with both the vnode and the sockets locked. The socket lock is held from
    // this test until cv_wait_sig() sleeps, so a broadcast cannot slip in between.
    while (!arrived()) {
        VOP_UNLOCK(vp);
        const int error = cv_wait_sig(cv, fifo->fi_writesock->lock);
        {
            // Other openers hold the vnode lock when they ask for the socket lock. Waiting for the
            // vnode with the sockets still locked could deadlock with them.
            socket_released unlocked(fifo->fi_writesock);
            vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
        }
        // Tested before the wait's own error, so a revoke gives EBADF even if a signal came as
        // well.
        if (!fifo->in_use())
            return EBADF; // revoked
        TRY(error);
    }
    return 0;
}

// Counts the opener even when it fails.
static int fifo_join(vnode* vp, fifoinfo* fifo, int mode)
{
    socket_guard held(fifo->fi_writesock);
    // The first reader undoes the SS_CANTSENDMORE that fifo_leave() set when the last one left,
    // then wakes writers waiting in open.
    if ((mode & FREAD) && fifo->fi_readers++ == 0) {
        fifo->fi_writesock->state &= ~SS_CANTSENDMORE;
        cv_broadcast(&fifo->fi_wcv);
    }
    if ((mode & FWRITE) && fifo->fi_writers++ == 0) {
        fifo->fi_readsock->state &= ~SS_CANTRCVMORE;
        cv_broadcast(&fifo->fi_rcv);
    }

    // Without waiting, a lone writer fails with ENXIO and a lone reader succeeds. Opening for both
    // succeeds, since the caller has just raised fi_readers to 1 itself.
    if (mode & FNONBLOCK)
        return (mode & FWRITE) && fifo->fi_readers == 0 ? ENXIO : 0;
    if (mode & FWRITE)
        return await_other_side(vp, fifo, &fifo->fi_wcv, [fifo] { return fifo->fi_readers != 0; });
    // Waiting data also ends the wait: a writer may have opened, written and closed before this
    // reader got to run.
    return await_other_side(vp, fifo, &fifo->fi_rcv, [fifo] {
        return fifo->fi_writers != 0 || soreadable(fifo->fi_readsock, fifo->fi_readsock->rcv.lowat);
    });
}

static int fifo_open(vop_open_args* ap)
{
    if (!(ap->mode & (FREAD | FWRITE)))
        return 0;
    if (!ap->vp->fifoinfo)
        TRY(fifo_create(ap->vp));

    // The temporary reference lasts until fifo_join() returns, which keeps the structure alive if
    // a revoke closes the FIFO during the wait.
    const int error = fifo_join(ap->vp, held_fifo(ap->vp), ap->mode);
    // Takes back the count that fifo_join() made, and frees the sockets if nobody else is left.
    if (error)
        VOP_CLOSE(ap->vp, ap->mode, ap->cred);
    return error;
}

// Returns whether anybody is left.
static bool fifo_leave(fifoinfo* fifo, int fflag)
{
    socket_guard held(fifo->fi_writesock);
    // A revoke is a close with FNONBLOCK and neither access flag. A nonblocking writer closes with
    // FWRITE and FNONBLOCK, which does not match.
    const bool revoked = (fflag & (FREAD | FWRITE | FNONBLOCK)) == FNONBLOCK;
    if (revoked) {
        fifo->fi_readers = fifo->fi_writers = 0;
        cv_broadcast(&fifo->fi_rcv);
        cv_broadcast(&fifo->fi_wcv);
    }
    // The test for a revoke comes first, so the counts just set to 0 are not decremented below it.
    if (revoked || ((fflag & FREAD) && --fifo->fi_readers == 0))
        socantsendmore(fifo->fi_writesock);
    if (revoked || ((fflag & FWRITE) && --fifo->fi_writers == 0))
        socantrcvmore(fifo->fi_readsock);
    return fifo->in_use();
}

static int fifo_close(vop_close_args* ap)
{
    fifoinfo* const fifo = ap->vp->fifoinfo;
    if (fifo && !fifo_leave(fifo, ap->fflag)) {
        // The pointer goes before the reference, so no new held_fifo can find a structure that is
        // being freed. Calls that already hold one keep the sockets until they finish.
        set_fifo(ap->vp, nullptr);
        fifo_release(fifo);
    }
    return 0;
}

static int message_flags(int ioflag) { return ioflag & VIO_NDELAY ? MSG_NBIO : 0; }

static int fifo_read(vop_read_args* ap)
{
    const held_fifo fifo(ap->vp);
    const size_t wanted = ap->uio->resid;
    if (wanted == 0 || !fifo)
        return 0;

    // The transfer may sleep, and the other side needs the vnode lock to open or close. Guards end
    // in reverse order, so the vnode is locked again before the reference is dropped.
    vnode_unlock_guard unlocked(ap->vp, VL_EXCLUSIVE);
    socket* const so = fifo->fi_readsock;
    int flags = message_flags(ap->ioflag);
    const int error = so->receive(so, nullptr, ap->uio, nullptr, nullptr, &flags);

    // An empty FIFO without writers reads as end of file even when nonblocking; with a writer,
    // EWOULDBLOCK stands. A request for 100 bytes that ends without error and with 100 still left
    // has met the end, and clearing the flag lets the next blocking read wait for a new writer.
    socket_guard held(so);
    if (error == EWOULDBLOCK && fifo->fi_writers == 0)
        return 0;
    // The end of the file is reported once; after a revoke, to every reader.
    if (error == 0 && ap->uio->resid == wanted && fifo->in_use())
        so->state &= ~SS_CANTRCVMORE;
    return error;
}

static int fifo_write(vop_write_args* ap)
{
    const held_fifo fifo(ap->vp);
    // An open descriptor can outlive the sockets after a revoke: its writes then fail, while reads
    // return 0 bytes.
    if (!fifo)
        return EPIPE;

    vnode_unlock_guard unlocked(ap->vp, VL_EXCLUSIVE);
    socket* const so = fifo->fi_writesock;
    return so->send(so, nullptr, ap->uio, nullptr, nullptr, message_flags(ap->ioflag), curlwp);
}

// A count of what waits to be read, or of what was written, describes one socket: with both ends open, the
// other socket's answer would overwrite it.
static bool counts_reading(ioctl_word command) { return command == FIONREAD; }
static bool counts_writing(ioctl_word command) { return command == FIONWRITE || command == FIONSPACE; }

static int fifo_ioctl(vop_ioctl_args* ap)
{
    const held_fifo fifo(ap->vp);
    // FIONBIO needs no action on the sockets, because each read and write brings its own
    // nonblocking flag in ioflag.
    if (ap->command == FIONBIO || !fifo)
        return 0;
    const bool both = (ap->fflag & (FREAD | FWRITE)) == (FREAD | FWRITE);
    // With both ends open, FIONREAD goes to the reading socket alone and FIONWRITE to the writing
    // one. Other commands go to both, reader first, and an error from the first stops the second.
    if ((ap->fflag & FREAD) && !(both && counts_writing(ap->command)))
        TRY(soioctl(fifo->fi_readsock, ap->command, ap->data));
    if ((ap->fflag & FWRITE) && !(both && counts_reading(ap->command)))
        TRY(soioctl(fifo->fi_writesock, ap->command, ap->data));
    return 0;
}

static int fifo_poll(vop_poll_args* ap)
{
    const held_fifo fifo(ap->vp);
    if (!fifo)
        return 0;

    socket *const reader = fifo->fi_readsock, *const writer = fifo->fi_writesock;
    socket_guard held(writer);
    int ready = soreadable(reader, reader->rcv.lowat) ? ap->events & (POLLIN | POLLRDNORM) : 0;
    // Hang-up is reported unasked, and returns before the POLLOUT test, so the two never appear
    // together.
    if (reader->state & SS_CANTRCVMORE)
        return ready | POLLHUP;
    // Recorded even if the caller asked for POLLOUT alone, so that a later hang-up can wake it.
    if (ready == 0)
        sbselrecord(&reader->rcv);

    if (ap->events & POLLOUT) {
        if (sowritable(writer, writer->snd.lowat))
            ready |= POLLOUT;
        else
            sbselrecord(&writer->snd);
    }
    return ready;
}

// A FIFO comes back from its end when the other side is opened again.
static bool report(struct knote* kn, const socket_buffer* sb, size_t amount, int end_state)
{
    const bool at_end = sb->so->state & end_state;
    kn->kev.data = amount;
    if (at_end)
        knote_set_eof(kn, 0);
    else
        knote_clear_eof(kn);
    // The end counts as an event even with 0 bytes. Otherwise a reader's mark of 1 fires at the
    // first byte, and a writer's of 512 once that much space is free.
    return at_end || amount >= sb->lowat;
}

static bool filt_fiforead(struct knote* kn, const socket_buffer* sb)
{
    return report(kn, sb, sb->used.bytes, SS_CANTRCVMORE);
}

static bool filt_fifowrite(struct knote* kn, const socket_buffer* sb)
{
    return report(kn, sb, sbspace(sb), SS_CANTSENDMORE);
}

template <bool Filter(struct knote*, const socket_buffer*)>
static int run_filter(struct knote* kn, long hint)
{
    const auto* sb = static_cast<const socket_buffer*>(kn->hook);
    // With NOTE_SUBMIT the caller already holds the socket lock, and taking it again would
    // deadlock; other calls must take it here.
    if (hint == NOTE_SUBMIT)
        return Filter(kn, sb);
    socket_guard held(sb->so);
    return Filter(kn, sb);
}

// The note hangs on a socket buffer, like any socket's, so it comes off the same way.
static void filt_fifordetach(struct knote* kn) { filt_sodetach(kn); }
static void filt_fifowdetach(struct knote* kn) { filt_sodetach(kn); }

static constexpr filterops fiforead_filtops = {
    .flags = FILTEROP_ISFD | FILTEROP_MPSAFE, .detach = filt_fifordetach, .event = run_filter<filt_fiforead>};
static constexpr filterops fifowrite_filtops = {.flags = FILTEROP_ISFD | FILTEROP_MPSAFE,
                                                .detach = filt_fifowdetach,
                                                .event = run_filter<filt_fifowrite>};

static int fifo_kqfilter(vop_kqfilter_args* ap)
{
    const held_fifo fifo(ap->vp);
    const bool reading = ap->kn->kev.filter == EVFILT_READ;
    if (!fifo || (!reading && ap->kn->kev.filter != EVFILT_WRITE))
        return EINVAL;

    socket_guard held(fifo->fi_writesock);
    // The operations are set before the note joins the buffer's list, where a wakeup may run them
    // at once.
    ap->kn->ops = reading ? &fiforead_filtops : &fifowrite_filtops;
    sbattach_knote(reading ? &fifo->fi_readsock->rcv : &fifo->fi_writesock->snd, ap->kn);
    return 0;
}

static int fifo_lookup(vop_lookup_args* ap)
{
    *ap->vpp = nullptr;
    return ENOTDIR;
}

// Blocks map to themselves on the same vnode, with no run after them: block 7 gives 7. Callers may
// pass null for results they don't want.
static int fifo_bmap(vop_bmap_args* ap)
{
    if (ap->vpp)
        *ap->vpp = ap->vp;
    if (ap->bnp)
        *ap->bnp = ap->bn;
    if (ap->runp)
        *ap->runp = 0;
    return 0;
}

// The sockets go with the last close, so an unused FIFO holds nothing.
static int fifo_inactive(vop_inactive_args*) { return 0; }

static int fifo_pathconf(vop_pathconf_args* ap) { return genfs_special_pathconf(ap); }

static int fifo_print(vop_print_args* ap)
{
    if (ap->vp->tag == VT_NON)
        printf("tag VT_NON");
    const fifoinfo* fifo = ap->vp->fifoinfo;
    printf(", fifo with %d readers and %d writers\n", fifo ? fifo->fi_readers : 0,
           fifo ? fifo->fi_writers : 0);
    return 0;
}

// Entries with genfs_badop panic, so those operations must never get this far. Access and
// attributes belong to the node, not the pipe, and give EBADF here unless a file system's own
// table answers them first.
static constexpr vnodeops fifo_vnodeop_entries = {
    .fallback = vn_default_error,
    .bwrite = genfs_nullop,
    .parsepath = genfs_parsepath,
    .lookup = fifo_lookup,
    .create = genfs_badop,
    .mknod = genfs_badop,
    .open = fifo_open,
    .close = fifo_close,
    .access = genfs_ebadf,
    .accessx = genfs_accessx,
    .getattr = genfs_ebadf,
    .setattr = genfs_ebadf,
    .read = fifo_read,
    .write = fifo_write,
    .fallocate = genfs_eopnotsupp,
    .fdiscard = genfs_eopnotsupp,
    .ioctl = fifo_ioctl,
    .poll = fifo_poll,
    .kqfilter = fifo_kqfilter,
    .revoke = genfs_revoke,
    .mmap = genfs_badop,
    .fsync = genfs_nullop,
    .seek = genfs_badop,
    .remove = genfs_badop,
    .link = genfs_badop,
    .rename = genfs_badop,
    .mkdir = genfs_badop,
    .rmdir = genfs_badop,
    .symlink = genfs_badop,
    .readdir = genfs_badop,
    .readlink = genfs_badop,
    .abortop = genfs_badop,
    .inactive = fifo_inactive,
    .reclaim = genfs_nullop,
    .lock = genfs_lock,
    .unlock = genfs_unlock,
    .bmap = fifo_bmap,
    .strategy = genfs_badop,
    .print = fifo_print,
    .islocked = genfs_islocked,
    .pathconf = fifo_pathconf,
    .advlock = genfs_einval,
    .putpages = genfs_null_putpages,
};

vnodeop_p fifo_vnodeop_p;
const opv_desc fifo_vnodeop_opv_desc = {&fifo_vnodeop_p, &fifo_vnodeop_entries};
