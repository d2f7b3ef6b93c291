// The life of a socket: creation, listening, connecting, its changes of state, and its end.
#include "kern/socket/socket.h"

#include "kern/alloc/pool.h"
#include "kern/fd/event.h"
#include "kern/fd/file.h"
#include "kern/proc/proc.h"
#include "kern/proc/uidinfo.h"
#include "kern/security/kauth.h"
#include "kern/socket/accept_filter.h"
#include "kern/socket/init.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"

// Creates sockets, moves them through their states and destroys them. A socket comes from soget,
// by way of socreate for a program or sonewconn for a connection that reaches a listener. Such a
// connection waits on the incomplete queue until soisready moves it to the complete one, where
// accept() finds it. Protocols report progress through soisconnected and its siblings, which
// change the state and wake sleepers. soclose ends in sofree, which destroys the socket only when
// the protocol block, the descriptor and the queue have let go. A listener shares its lock with
// its connections.
constexpr int somaxconn = 128;
constexpr int DEFAULTABLE_OPTIONS = SO_DEBUG | SO_REUSEADDR | SO_KEEPALIVE | SO_DONTROUTE | SO_BROADCAST |
                                    SO_USELOOPBACK | SO_LINGER | SO_OOBINLINE | SO_REUSEPORT | SO_NOSIGPIPE |
                                    SO_TIMESTAMP | SO_RERROR;
static_assert(DEFAULTABLE_OPTIONS == 0x6bfd);

mutex* softnet_lock;
bool sofixedbuf = true;

static int sooptions; // of every new socket
static object_cache<socket> socket_cache{};

static kauth_result may_open(int family, int type)
{
    // Raw sockets are the security model's business, except in the families that have no other kind.
    return kauth_allow_if(type != SOCK_RAW || family == AF_OROUTE || family == AF_ROUTE ||
                          family == AF_BLUETOOTH || family == AF_CAN);
}

static kauth_result socket_listener_cb(const kauth_request& rq)
{
    if (rq.action != KAUTH_NETWORK_SOCKET && rq.action != KAUTH_NETWORK_BIND)
        return KAUTH_RESULT_DEFER;
    switch (rq.arg0.as<int>()) {
    case KAUTH_NETWORK_BIND_PORT:
    case KAUTH_NETWORK_SOCKET_VIEW:
        return KAUTH_RESULT_ALLOW;
    case KAUTH_NETWORK_SOCKET_DROP: {
        const auto* so = rq.arg1.as<socket*>();
        // A connection made by sonewconn gets no cred there, so it matches no user here.
        // proc_uidmatch returns 0 for a match.
        return kauth_allow_if(so->cred && proc_uidmatch(rq.cred, so->cred) == 0);
    }
    case KAUTH_NETWORK_SOCKET_OPEN:
        return may_open(rq.arg1.as<int>(), rq.arg2.as<int>());
    default:
        return KAUTH_RESULT_DEFER;
    }
}

static void soinit2() { socket_cache.init("socket", IPL_SOFTNET); }

void soinit()
{
    softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_NONE);
    soinit2();
    if (sb_max_set(sb_max) != 0)
        panic("bad initial sb_max value: %lu", static_cast<unsigned long>(sb_max));
    kauth_listen_scope(KAUTH_SCOPE_NETWORK, socket_listener_cb);
}

static int sysctl_kern_sbmax(const sysctl_request& rq)
{
    int value = sb_max;
    TRY(sysctl_exchange(rq, &value));
    return rq.is_write() ? sb_max_set(max(value, 0)) : 0;
}

static int sysctl_kern_sooptions(const sysctl_request& rq)
{
    int value = sooptions;
    TRY(sysctl_exchange(rq, &value));
    if (value & ~DEFAULTABLE_OPTIONS)
        return EINVAL;
    sooptions = value;
    return 0;
}

SYSCTL_SETUP(sysctl_kern_socket_setup)
{
    const sysctl_dir kern(log, {CTL_KERN});
    kern.value("sofixedbuf", "Prevent scaling of fixed socket buffers", &sofixedbuf,
               {KERN_SOFIXEDBUF, SYSCTL_F_READWRITE});
    kern.computed<int>("sbmax", "Maximum socket buffer size", sysctl_kern_sbmax,
                       {KERN_SBMAX, SYSCTL_F_READWRITE});
    kern.computed<int>("sooptions", "Default socket options", sysctl_kern_sooptions,
                       {.flags = SYSCTL_F_READWRITE});
}

// The socket can change its lock while a thread waits for the old one. If the thread got A and
// so->lock is now B, it drops A, takes B and looks again, so it returns holding the current lock.
void solockretry(socket* so, mutex* held)
{
    while (held != so->lock) {
        mutex_exit(held);
        mutex_enter(held = so->lock);
    }
}

static void share_lock(socket* so, mutex* lock)
{
    mutex_obj_hold(lock);
    so->lock = lock;
}

// A socket that has a lock already is expected to be held; one without gets softnet_lock and is
// locked here. socreate relies on that when it unlocks after attach.
void sosetlock(socket* so)
{
    if (!so->lock) {
        share_lock(so, softnet_lock);
        mutex_enter(softnet_lock);
    }
}

static void wake_all(socket* so)
{
    cv_broadcast(&so->cv);
    cv_broadcast(&so->snd.cv);
    cv_broadcast(&so->rcv.cv);
}

void solockreset(socket* so, mutex* lock)
{
    // Sleepers went to sleep with the old mutex, so they are woken to pick up the new one. The
    // reference counts of both locks are left to the caller.
    so->lock = lock;
    wake_all(so);
}

void sorestart(socket* so)
{
    socket_guard held(so);
    so->state |= SS_RESTARTSYS;
    ++so->restarts;
    wake_all(so);
}

static socket* soget(bool may_wait)
{
    socket* so = socket_cache.create(may_wait ? PR_WAITOK : PR_NOWAIT);
    if (!so)
        return nullptr;
    cv_init(&so->cv, "socket");
    for (socket_buffer* sb : {&so->snd, &so->rcv}) {
        selinit(&sb->sel);
        cv_init(&sb->cv, "netio");
        sb->so = so;
    }
    return so;
}

static void soput(socket* so)
{
    for (socket_buffer* sb : {&so->snd, &so->rcv}) {
        seldestroy(&sb->sel);
        cv_destroy(&sb->cv);
    }
    cv_destroy(&so->cv);
    mutex_obj_free(so->lock);
    socket_cache.put(so);
}

int sofamily(const socket* so)
{
    return so->proto && so->proto->domain ? so->proto->domain->family : AF_UNSPEC;
}

static int find_protocol(int family, int type, int protocol, const protosw** proto)
{
    *proto = protocol != 0 ? pffindproto(family, protocol, type) : pffindtype(family, type);
    // An unknown family is reported first; after that, with protocol 0 and a type given, the type
    // is to blame, otherwise the protocol.
    if (!*proto)
        return !pffinddomain(family)        ? EAFNOSUPPORT
               : protocol == 0 && type != 0 ? EPROTOTYPE
                                            : EPROTONOSUPPORT;
    return (*proto)->usrreqs ? 0 : EPROTONOSUPPORT;
}

int socreate(int family, socket** result, int type, int protocol, lwp* l, socket* share_lock_with)
{
    TRY(kauth_authorize_network(l->cred, KAUTH_NETWORK_SOCKET, KAUTH_NETWORK_SOCKET_OPEN, family, type,
                                protocol));
    const protosw* proto;
    TRY(find_protocol(family, type, protocol, &proto));

    socket* so = soget(true);
    so->type = type;
    so->proto = proto;
    so->options = sooptions;
    so->send = sosend;
    so->receive = soreceive;
    so->uidinfo = uid_find(kauth_cred_geteuid(l->cred));
    so->egid = kauth_cred_getegid(l->cred);
    so->cpid = l->process->pid;
    if (share_lock_with) {
        share_lock(so, share_lock_with->lock);
        solock(so);
    }

    if (const int error = so->ops().attach(so, protocol)) {
        // sofree destroys only sockets without a descriptor, so the flag has to be set first; it
        // also releases the lock.
        so->state |= SS_NOFDREF;
        sofree(so);
        return error;
    }
    sounlock(so);
    so->cred = kauth_cred_dup(l->cred);
    *result = so;
    return 0;
}

int sobind(socket* so, const sockaddr* name, lwp* l)
{
    socket_guard held(so);
    return name->sa_family == sofamily(so) ? so->ops().bind(so, name, l) : EAFNOSUPPORT;
}

int solisten(socket* so, int backlog, lwp* l)
{
    socket_guard held(so);
    if (so->state & (SS_ISCONNECTED | SS_ISCONNECTING | SS_ISDISCONNECTING))
        return EINVAL;
    const int old_options = std::exchange(so->options, so->options | SO_ACCEPTCONN);
    // Options and limit are in place before the protocol starts to listen, and are restored if it
    // refuses. The backlog is clamped: -1 gives 0, and 1000 gives 128.
    const int old_limit = std::exchange(so->queue_limit, clamp(backlog, 0, somaxconn));
    const int error = so->ops().listen(so, l);
    if (error) {
        so->options = old_options;
        so->queue_limit = old_limit;
    }
    return error;
}

void soqinsque(socket* listener, socket* so, listen_queue queue)
{
    so->head = listener;
    so->on_queue = queue;
    listener->queues[queue].push_back(so);
    listener->queue_lengths[queue]++;
}

// Returns false and changes nothing if the socket is not on that queue; a null head means it is on
// none.
bool soqremque(socket* so, listen_queue queue)
{
    if (!so->head || so->on_queue != queue)
        return false;
    socket* listener = std::exchange(so->head, nullptr);
    listener->queues[queue].remove(so);
    listener->queue_lengths[queue]--;
    return true;
}

void soisready(socket* so)
{
    // Read first, because soqremque clears so->head. The filter's hook is removed before the
    // socket is announced, so later data no longer calls it.
    socket* listener = so->head;
    so->upcall = nullptr;
    so->upcall_arg = nullptr;
    so->options &= ~SO_ACCEPTFILTER;
    so->rcv.flags &= ~SB_UPCALL;
    soqremque(so, SOQ_INCOMPLETE);
    soqinsque(listener, so, SOQ_COMPLETE);
    sorwakeup(listener);
    cv_broadcast(&listener->cv);
}

// Connections that send nothing must not be able to shut a filtered listener: the oldest makes way.
static bool has_room(socket* listener)
{
    // With a limit of 5 the bound is 15 / 2 = 7: at 7 waiting one more is let in, at 8 the test
    // fails. A limit of 0 still admits one.
    if (listener->queue_lengths[SOQ_INCOMPLETE] + listener->queue_lengths[SOQ_COMPLETE] <=
        3 * listener->queue_limit / 2)
        return true;
    // A set upcall marks a connection that an accept filter is holding back. It is passed on to
    // accept() although the filter has not finished with it.
    socket* held_back =
        listener->queues[SOQ_INCOMPLETE].find([](const socket* so) { return so->upcall != nullptr; });
    if (!listener->accept_filter || !held_back)
        return false;
    soisready(held_back);
    return true;
}

static void inherit(socket_buffer* sb, const socket_buffer* model)
{
    sb->lowat = model->lowat;
    sb->timeout = model->timeout;
    sb->flags |= model->flags & (SB_AUTOSIZE | SB_ASYNC);
}

socket* sonewconn(socket* listener, bool ready)
{
    socket* so = has_room(listener) ? soget(false) : nullptr;
    if (!so)
        return nullptr;
    so->type = listener->type;
    so->options = listener->options & ~SO_ACCEPTCONN;
    // No descriptor refers to the connection until soaccept clears SS_NOFDREF. The inherited
    // SO_ACCEPTFILTER later tells soisconnected to start the filter.
    so->state = listener->state | SS_NOFDREF;
    so->linger = listener->linger;
    so->connect_timeout = listener->connect_timeout;
    so->proto = listener->proto;
    fown_set(&so->owner, listener->owner.id, listener->owner.cred);
    so->send = listener->send;
    so->receive = listener->receive;
    so->uidinfo = listener->uidinfo;
    so->egid = listener->egid;
    so->cpid = listener->cpid;
    share_lock(so, listener->lock);

    inherit(&so->snd, &listener->snd);
    inherit(&so->rcv, &listener->rcv);
    if (soreserve(so, listener->snd.hiwat, listener->rcv.hiwat) != 0 || so->ops().attach(so, 0) != 0) {
        // Undone by hand, since sofree would release the lock, which is the listener's and still
        // held by the caller.
        sbrelease(&so->snd, so);
        sbrelease(&so->rcv, so);
        fown_clear(&so->owner);
        soput(so);
        return nullptr;
    }

    // Even a ready connection starts here, because soisconnected moves it on only from the
    // incomplete queue.
    soqinsque(listener, so, SOQ_INCOMPLETE);
    if (ready && !(so->options & SO_ACCEPTFILTER))
        soisconnected(so);
    return so;
}

int soaccept(socket* so, sockaddr_buffer* peer)
{
    so->state &= ~SS_NOFDREF;
    if ((so->state & SS_ISDISCONNECTED) && (so->proto->flags & PRF_ABRTACPTDIS))
        return ECONNABORTED;
    return so->ops().accept(so, peer);
}

int soconnect(socket* so, const sockaddr* to, lwp* l)
{
    if (so->options & SO_ACCEPTCONN)
        return EOPNOTSUPP;
    if (so->state & (SS_ISCONNECTED | SS_ISCONNECTING)) {
        // Only connectionless sockets can change their peer, and the old association has to be
        // dissolved first.
        if ((so->proto->flags & PRF_CONNREQUIRED) || sodisconnect(so) != 0)
            return EISCONN;
        so->error = 0; // it came from the old peer
    }
    return to->sa_family == sofamily(so) ? so->ops().connect(so, to, l) : EAFNOSUPPORT;
}

int soconnect2(socket* so, socket* other) { return so->ops().connect2(so, other); }

int sodisconnect(socket* so)
{
    if (!(so->state & SS_ISCONNECTED))
        return ENOTCONN;
    return so->state & SS_ISDISCONNECTING ? EALREADY : so->ops().disconnect(so);
}

int soshutdown(socket* so, int how)
{
    KASSERT(solocked(so));
    if (unsigned(how) > SHUT_RDWR)
        return EINVAL;
    // A connection that never existed has nothing to shut down, and the protocol would drop the socket's
    // block with it. A listener may be shut down: that ends the waits in accept().
    constexpr int EVER_CONNECTED = SS_ISCONNECTED | SS_ISCONNECTING | SS_ISDISCONNECTING | SS_ISDISCONNECTED;
    if ((so->proto->flags & PRF_CONNREQUIRED) && !(so->options & SO_ACCEPTCONN) &&
        !(so->state & EVER_CONNECTED))
        return ENOTCONN;
    if (how != SHUT_WR)
        sorflush(so);
    return how == SHUT_RD ? 0 : so->ops().shutdown(so);
}

int soabort(socket* so)
{
    // While the count is above 0, a sofree called from the protocol's abort leaves the memory in
    // place, so the count can still be read afterwards. The lock is released on every way out.
    so->aborting++;
    const int error = so->ops().abort(so);
    if (--so->aborting == 0 || error)
        sofree(so);
    else
        sounlock(so);
    return error;
}

// Takes a locked socket and always unlocks it. While a protocol block, a descriptor or the
// complete queue still holds the socket, nothing else happens, so this can be called as each lets
// go, and the last call destroys it. An incomplete connection is simply taken off its queue.
void sofree(socket* so)
{
    // A connection on the complete queue has been announced, so accept() has to find it there.
    if (so->pcb || !(so->state & SS_NOFDREF) || (so->head && !soqremque(so, SOQ_INCOMPLETE))) {
        sounlock(so);
        return;
    }
    sbrelease(&so->snd, so);
    sorflush(so);
    if (so->accept_filter)
        accept_filt_clear(so);
    fown_clear(&so->owner);
    // Read under the lock; soput comes after the unlock because it gives up the reference on that
    // very lock.
    const bool last = so->aborting == 0;
    sounlock(so);
    if (last)
        soput(so);
}

static void abort_queued(socket* listener, listen_queue queue)
{
    // soabort drops the shared lock, so the queue may change; each round locks again and starts
    // from the front. The socket leaves the queue first, or sofree would spare a complete
    // connection.
    while (socket* so = listener->queues[queue].first()) {
        soqremque(so, queue);
        soabort(so);
        solock(listener);
    }
}

static int disconnect_and_linger(socket* so)
{
    if (!(so->state & SS_ISDISCONNECTING))
        TRY(sodisconnect(so));
    if (!(so->options & SO_LINGER) || ((so->state & SS_ISDISCONNECTING) && (so->state & SS_NBIO)))
        return 0;
    // The linger time bounds the whole wait, however often the socket is woken on the way; 0 waits for
    // the disconnect without limit.
    const unsigned limit = unsigned(so->linger * hz), start = unsigned(getticks());
    while (so->state & SS_ISCONNECTED) {
        // With hz at 100 and a linger time of 5 the limit is 500 ticks, and a wake-up after 200
        // leaves 300. Unsigned subtraction stays right when the tick counter wraps.
        const unsigned spent = unsigned(getticks()) - start;
        if (limit && spent >= limit)
            return EWOULDBLOCK;
        TRY(sowait(so, true, limit ? int(limit - spent) : 0));
    }
    return 0;
}

int soclose(socket* so)
{
    solock(so);
    if (so->accept_filter)
        accept_filt_clear(so);
    so->options &= ~SO_ACCEPTCONN; // the lock is dropped while the queues are emptied: nobody may join them
    abort_queued(so, SOQ_INCOMPLETE);
    abort_queued(so, SOQ_COMPLETE);

    // A failed or interrupted linger is reported, but the socket is closed all the same.
    const int error = so->pcb && (so->state & SS_ISCONNECTED) ? disconnect_and_linger(so) : 0;
    if (so->pcb)
        so->ops().detach(so);
    if (so->cred)
        kauth_cred_free(std::exchange(so->cred, nullptr));
    so->state |= SS_NOFDREF;
    sofree(so);
    return error;
}

static int poll_events_for(int code)
{
    return code == POLL_IN    ? POLLIN | POLLRDNORM
           : code == POLL_OUT ? POLLOUT
           : code == POLL_HUP ? POLLHUP
                              : 0;
}

void sowakeup(socket* so, socket_buffer* sb, int code)
{
    const int events = poll_events_for(code);
    sb->flags &= ~SB_WAIT;
    selnotify(&sb->sel, events, NOTE_SUBMIT);
    cv_broadcast(&sb->cv);
    if (sb->flags & SB_ASYNC)
        fownsignal(so->owner, SIGIO, code, events, so);
    // The upcall gets MB_DONTWAIT, because a wake-up may come from a context that must not sleep.
    if (sb->flags & SB_UPCALL)
        so->upcall(so, so->upcall_arg, events, MB_DONTWAIT);
}

void sorwakeup(socket* so)
{
    if (so->rcv.flags & SB_NOTIFY)
        sowakeup(so, &so->rcv, POLL_IN);
}

void sowwakeup(socket* so)
{
    if (so->snd.flags & SB_NOTIFY)
        sowakeup(so, &so->snd, POLL_OUT);
}

static void change_state(socket* so, int cleared, int set)
{
    // The new state is in place before anyone is woken. Both buffers are notified, as readers and
    // writers alike may have to go on or give up.
    so->state = (so->state & ~cleared) | set;
    cv_broadcast(&so->cv);
    sowwakeup(so);
    sorwakeup(so);
}

void soisconnecting(socket* so)
{
    so->state = (so->state & ~(SS_ISCONNECTED | SS_ISDISCONNECTING)) | SS_ISCONNECTING;
}

void soisconnected(socket* so)
{
    change_state(so, SS_ISCONNECTING | SS_ISDISCONNECTING, SS_ISCONNECTED);
    if (!so->head || so->on_queue != SOQ_INCOMPLETE)
        return;

    const accept_filter_use* use = so->head->accept_filter;
    if (!use || !(so->options & SO_ACCEPTFILTER)) {
        soisready(so);
        return;
    }
    // With the option gone, a second call would pass the connection on instead of starting the
    // filter again.
    so->options &= ~SO_ACCEPTFILTER;
    so->upcall = use->filter->callback;
    so->upcall_arg = use->arg;
    so->rcv.flags |= SB_UPCALL;
    // Called at once, since data may have arrived before the hook was set and would otherwise go
    // unnoticed.
    so->upcall(so, so->upcall_arg, POLLIN | POLLRDNORM, MB_DONTWAIT);
}

void soisdisconnecting(socket* so)
{
    // SS_ISCONNECTED is left set: disconnect_and_linger waits until soisdisconnected clears it.
    change_state(so, SS_ISCONNECTING, SS_ISDISCONNECTING | SS_CANTRCVMORE | SS_CANTSENDMORE);
}

void soisdisconnected(socket* so)
{
    change_state(so, SS_ISCONNECTING | SS_ISCONNECTED | SS_ISDISCONNECTING,
                 SS_ISDISCONNECTED | SS_CANTRCVMORE | SS_CANTSENDMORE);
}

void socantsendmore(socket* so)
{
    so->state |= SS_CANTSENDMORE;
    // Woken senders run into check_sendable, which gives them EPIPE.
    sowwakeup(so);
}

void socantrcvmore(socket* so)
{
    so->state |= SS_CANTRCVMORE;
    cv_broadcast(&so->cv); // accept() waits there
    sorwakeup(so);
}

void sohasoutofband(socket* so)
{
    so->state |= SS_POLLRDBAND;
    fownsignal(so->owner, SIGURG, POLL_PRI, POLLPRI | POLLRDBAND, so);
    selnotify(&so->rcv.sel, POLLPRI | POLLRDBAND, NOTE_SUBMIT);
}

void soroverflow(socket* so)
{
    // The loss is always counted, but reported only with SO_RERROR, and through receive_error, so
    // that sending does not fail for it.
    so->rcv.overflows++;
    if (so->options & SO_RERROR) {
        so->receive_error = ENOBUFS;
        sorwakeup(so);
    }
}
