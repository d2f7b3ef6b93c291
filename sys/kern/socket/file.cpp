// A socket as an open file.
#include "kern/fd/file.h"

#include "abi/filio.h"
#include "abi/stat.h"
#include "abi/tty.h"
#include "kern/fd/event.h"
#include "kern/proc/lwp.h"
#include "kern/socket/socket.h"
#include "lib/string.h"

// Connects the file layer to sockets through the socketops table. Reads and writes go to the
// socket's own receive and send routines, while ioctl requests are sorted between its owner, the
// interface layer, its own state and its protocol. Poll and kqueue share the tests soreadable()
// and sowritable(), made with the socket locked. Waiters hang on one of the two socket buffers:
// sopoll() records the calling thread there, and soo_kqfilter() attaches a note whose hook leads
// the filters back to the socket.
constexpr int READ_EVENTS = POLLIN | POLLRDNORM, URGENT_EVENTS = POLLPRI | POLLRDBAND;
constexpr char INTERFACE_REQUESTS = 'i';

// Interface requests answer EOPNOTSUPP for as long as this pointer keeps its first value.
int (*ifioctl)(socket*, ioctl_word, void*, lwp*) = eopnotsupp;

static socket* socket_of(const file* fp) { return fp->data_as<socket>(); }

static int soo_read(file* fp, off_t*, uio* to, kauth_cred*, int)
{
    // A socket has no position, so the offset is ignored. No address, control data or flags are
    // asked for, since read() has no way to return them.
    return socket_of(fp)->receive(socket_of(fp), nullptr, to, nullptr, nullptr, nullptr);
}

static int soo_write(file* fp, off_t*, uio* from, kauth_cred*, int)
{
    return socket_of(fp)->send(socket_of(fp), nullptr, from, nullptr, nullptr, 0, curlwp);
}

static void set_bit(int* word, int bit, bool on) { *word = on ? *word | bit : *word & ~bit; }

// EPASSON if the request is not about the socket's own state.
static int access_state(socket* so, ioctl_word request, int* value)
{
    socket_guard held(so);
    switch (request) {
    case FIONBIO:
        set_bit(&so->state, SS_NBIO, *value);
        return 0;
    case FIOASYNC:
        set_bit(&so->snd.flags, SB_ASYNC, *value);
        // One request sets the flag on both buffers, as each buffer carries its own.
        set_bit(&so->rcv.flags, SB_ASYNC, *value);
        return 0;
    case FIONREAD:
        *value = so->rcv.used.bytes;
        return 0;
    case FIONWRITE:
        *value = so->snd.used.bytes;
        return 0;
    case FIONSPACE:
        *value = sbspace(&so->snd);
        return 0;
    case SIOCATMARK:
        *value = (so->state & SS_RCVATMARK) != 0;
        return 0;
    case SIOCPEELOFF: // no protocol has several associations on one socket
        return EOPNOTSUPP;
    default:
        return EPASSON;
    }
}

int soioctl(socket* so, ioctl_word request, void* data)
{
    // Three request codes share one meaning here. Ownership and interface requests are settled
    // first, without this function taking the socket's lock.
    if (request == FIOSETOWN || request == SIOCSPGRP || request == TIOCSPGRP)
        return fsetown(&so->owner, request, data);
    if (request == FIOGETOWN || request == SIOCGPGRP || request == TIOCGPGRP)
        return fgetown(so->owner, request, data);
    if (ioctl_group(request) == INTERFACE_REQUESTS)
        return ifioctl(so, request, data, curlwp);
    const int error = access_state(so, request, static_cast<int*>(data));
    // EPASSON is the internal sign that access_state() did not know the request. The guard there
    // has been released by now, as the protocol's ioctl is the one operation called without the
    // lock.
    return error == EPASSON ? so->ops().ioctl(so, request, data, nullptr) : error;
}

int soo_ioctl(file* fp, ioctl_word request, void* data) { return soioctl(socket_of(fp), request, data); }

bool soreadable(const socket* so, size_t lowat)
{
    // End of input and pending errors count as readable, because a read would then return at once
    // instead of waiting.
    return so->rcv.used.bytes >= lowat || (so->state & SS_CANTRCVMORE) || so->error || so->receive_error;
}

bool sowritable(const socket* so, size_t lowat)
{
    // A protocol that needs no connection can send at any time, so for it only the space matters.
    // For others space alone is not enough until they are connected.
    const bool has_peer = (so->state & SS_ISCONNECTED) || !(so->proto->flags & PRF_CONNREQUIRED);
    return (has_peer && sbspace(&so->snd) >= lowat) || (so->state & SS_CANTSENDMORE) || so->error;
}

static int sodopoll(const socket* so)
{
    // An empty message has no bytes to reach the mark with.
    const bool message = (so->proto->flags & PRF_ATOMIC) && so->rcv.first && so->rcv.lowat <= 1;
    // A listening socket is readable when a finished connection waits to be accepted. An empty
    // datagram leaves 0 bytes against a mark of 1 and fails soreadable(), but its record makes
    // `message` true.
    return (soreadable(so, so->rcv.lowat) || message || so->queue_lengths[SOQ_COMPLETE] != 0 ? READ_EVENTS
                                                                                             : 0) |
           (sowritable(so, so->snd.lowat) ? POLLOUT : 0) | (so->state & SS_POLLRDBAND ? URGENT_EVENTS : 0);
}

void sbselrecord(socket_buffer* sb)
{
    selrecord(curlwp, &sb->sel);
    // The flag marks the buffer as having a waiter; the caller holds the socket's lock, which
    // covers it.
    sb->flags |= SB_WAIT;
}

int sopoll(socket* so, int events)
{
    socket_guard held(so);
    // The test and the recording happen under one hold of the lock, so no change made under that
    // lock can slip between them. A caller asking for both directions is recorded on both buffers,
    // and one that gets an event at once on neither.
    const int ready = sodopoll(so) & events;
    if (ready == 0 && (events & (READ_EVENTS | URGENT_EVENTS)))
        sbselrecord(&so->rcv);
    if (ready == 0 && (events & POLLOUT))
        sbselrecord(&so->snd);
    return ready;
}

static int soo_poll(file* fp, int events) { return sopoll(socket_of(fp), events); }
static void soo_restart(file* fp) { sorestart(socket_of(fp)); }

static int soo_stat(file* fp, struct stat* st)
{
    socket* so = socket_of(fp);
    // The structure is cleared first, so fields that the protocol leaves alone read as zero.
    zero(*st);
    socket_guard held(so);
    st->st_mode = so->state & SS_ISAPIPE ? S_IFIFO : S_IFSOCK;
    return so->ops().stat(so, st);
}

static int soo_close(file* fp)
{
    const int error = socket_of(fp) ? soclose(socket_of(fp)) : 0;
    // The file lets go of the socket whatever soclose() answered, and a file without a socket
    // closes with 0.
    fp->data = nullptr;
    return error;
}

static size_t lowat_of(const struct knote* kn, const socket_buffer* sb)
{
    return kn->saved_fflags & NOTE_LOWAT ? clamp<int64_t>(kn->saved_data, 0, SIZE_MAX) : sb->lowat;
}

static void note_end(struct knote* kn, const socket* so, int state)
{
    // This only marks the note. The filter fires because soreadable() and sowritable() test the
    // same state bits.
    if (so->state & state) {
        knote_set_eof(kn, 0);
        kn->kev.fflags = so->error;
    }
}

static bool filt_soread(struct knote* kn, const socket* so)
{
    kn->kev.data = so->rcv.used.bytes;
    note_end(kn, so, SS_CANTRCVMORE);
    return soreadable(so, lowat_of(kn, &so->rcv));
}

static bool filt_sowrite(struct knote* kn, const socket* so)
{
    kn->kev.data = sbspace(&so->snd);
    note_end(kn, so, SS_CANTSENDMORE);
    return sowritable(so, lowat_of(kn, &so->snd));
}

static bool filt_solisten(struct knote* kn, const socket* so)
{
    // The assignment is meant: the note reports how many connections wait, and fires if there are
    // any.
    return (kn->kev.data = so->queue_lengths[SOQ_COMPLETE]) != 0;
}

static bool filt_soempty(struct knote* kn, const socket* so)
{
    // Fires once everything queued for sending is gone. A listening socket counts as empty.
    return (kn->kev.data = so->snd.used.bytes) == 0 || (so->options & SO_ACCEPTCONN);
}

template <bool Filter(struct knote*, const socket*)>
static int run_filter(struct knote* kn, long hint)
{
    socket* so = static_cast<socket_buffer*>(kn->hook)->so;
    // NOTE_SUBMIT says that the caller already holds the socket's lock, and taking it again here
    // would deadlock. Other callers, such as a scan of the queue, do not hold it.
    if (hint == NOTE_SUBMIT)
        return Filter(kn, so);
    socket_guard held(so);
    return Filter(kn, so);
}

void sbattach_knote(socket_buffer* sb, struct knote* kn)
{
    // The hook must be set for the filters and the detach routine to find the socket.
    // soo_kqfilter() calls this with the socket locked.
    kn->hook = sb;
    selrecord_knote(&sb->sel, kn);
    sb->flags |= SB_KNOTE;
}

void filt_sodetach(struct knote* kn)
{
    auto* sb = static_cast<socket_buffer*>(kn->hook);
    socket_guard held(sb->so);
    // The flag goes only when the last note has left the buffer, since others may still depend on
    // it.
    if (selremove_knote(&sb->sel, kn))
        sb->flags &= ~SB_KNOTE;
}

// The note's hook names the buffer it hangs on, so one routine detaches from either buffer.
static void filt_sordetach(struct knote* kn) { filt_sodetach(kn); }
static void filt_sowdetach(struct knote* kn) { filt_sodetach(kn); }

constexpr filterops soread_filtops = {
    .flags = FILTEROP_ISFD | FILTEROP_MPSAFE, .detach = filt_sordetach, .event = run_filter<filt_soread>};
constexpr filterops solisten_filtops = {
    .flags = FILTEROP_ISFD | FILTEROP_MPSAFE, .detach = filt_sordetach, .event = run_filter<filt_solisten>};
constexpr filterops sowrite_filtops = {
    .flags = FILTEROP_ISFD | FILTEROP_MPSAFE, .detach = filt_sowdetach, .event = run_filter<filt_sowrite>};
constexpr filterops soempty_filtops = {
    .flags = FILTEROP_ISFD | FILTEROP_MPSAFE, .detach = filt_sowdetach, .event = run_filter<filt_soempty>};

static int soo_kqfilter(file* fp, struct knote* kn)
{
    socket* so = socket_of(fp);
    socket_guard held(so);
    // Whether a read note counts connections or bytes is settled here, by the socket's state at
    // registration. An unknown filter returns before anything is attached.
    if (kn->kev.filter == EVFILT_READ)
        kn->ops = so->options & SO_ACCEPTCONN ? &solisten_filtops : &soread_filtops;
    else if (kn->kev.filter == EVFILT_WRITE)
        kn->ops = &sowrite_filtops;
    else if (kn->kev.filter == EVFILT_EMPTY)
        kn->ops = &soempty_filtops;
    else
        return EINVAL;

    // The read filters wait on the receive buffer, the write and empty filters on the send buffer.
    sbattach_knote(kn->kev.filter == EVFILT_READ ? &so->rcv : &so->snd, kn);
    return 0;
}

const fileops socketops = {
    .name = "socket",
    .read = soo_read,
    .write = soo_write,
    .ioctl = soo_ioctl,
    .poll = soo_poll,
    .stat = soo_stat,
    .close = soo_close,
    .kqfilter = soo_kqfilter,
    .restart = soo_restart,
};
