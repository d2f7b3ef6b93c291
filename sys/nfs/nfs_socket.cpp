// The client's transport: each mount's one socket, its send and receive locks, the signals that end a wait
// for the server, and the one retransmission timer that serves every mount.
#include "abi/in.h"
#include "abi/in6.h"
#include "abi/signal.h"
#include "abi/socket.h"
#include "abi/syslog.h"
#include "abi/tcp.h"
#include "arch/mips/intr.h"
#include "kern/log/evcnt.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/signal/signal.h"
#include "kern/socket/socket.h"
#include "kern/sync/sleepq.h"
#include "kern/time/callout.h"
#include "kern/vfs/mount.h"
#include "lib/string.h"
#include "nfs/nfs.h"

// Headers below the RPC message on every transport, and the record mark of a stream.
static constexpr size_t NFS_HEADER_ROOM = 404;
static constexpr size_t RECORD_MARK = 4;
static constexpr int NFS_TIMER_CLASS_NONE = 0;

static constexpr int nfs_backoff[8] = {2, 4, 8, 16, 32, 64, 128, 256};

// Timer class of each version 3 procedure: 1 attributes, 2 lookups, 3 reads, 4 writes; 0 not measured.
constinit const int nfs_proct[NFS_NPROCEDURES] = {
    0, 1, 0, 2, 1, 3, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0,
};

static constinit callout nfs_timer_ch;
static constinit mutex nfs_timer_lock;
static bool (*nfs_timer_srvvec)();
static constinit evcnt nfs_timer_ev = {.type = EVCNT_TYPE_MISC, .group = "nfs", .name = "timer"};
static constinit evcnt nfs_timer_start_ev = {.type = EVCNT_TYPE_MISC, .group = "nfs", .name = "timer start"};
static constinit evcnt nfs_timer_stop_ev = {.type = EVCNT_TYPE_MISC, .group = "nfs", .name = "timer stop"};

int nfs_msg(lwp*, const char* server, const char* text)
{
    log(LOG_INFO, "nfs server %s: %s\n", server, text); // the system log, not the caller's terminal
    return 0;
}

static const char* source_name(const nfsmnt* nmp) { return nmp->mount->stat.f_mntfromname; }

static int set_int_option(socket* so, int level, int name, int value)
{
    scoped_sockopt option(level, name, sizeof(int));
    sockopt_setint(&option, value);
    return sosetopt(so, &option);
}

// A bind from the low port range, made as the kernel's own thread so that whoever mounts gets it.
static int bind_reserved(socket* so, int family)
{
    if (family == AF_INET6) {
        TRY(set_int_option(so, IPPROTO_IPV6, IPV6_PORTRANGE, IPV6_PORTRANGE_LOW));
        sockaddr_in6 any{};
        any.sin6_len = sizeof any;
        any.sin6_family = AF_INET6;
        return sobind(so, reinterpret_cast<const sockaddr*>(&any), &lwp0);
    }
    if (family != AF_INET)
        return EAFNOSUPPORT;
    TRY(set_int_option(so, IPPROTO_IP, IP_PORTRANGE, IP_PORTRANGE_LOW));
    sockaddr_in any{};
    any.sin_len = sizeof any;
    any.sin_family = AF_INET;
    return sobind(so, reinterpret_cast<const sockaddr*>(&any), &lwp0);
}

static int connect_socket(nfsmnt* nmp, nfs_rpcreq* req, socket* so)
{
    const sockaddr* server = nmp->server_address->data_as<sockaddr>();
    solock(so);
    if (nmp->flags & NFSARG_NOCONN) {
        const bool required = nmp->protocol_flags & PRF_CONNREQUIRED;
        sounlock(so);
        return required ? ENOTCONN : 0;
    }
    int error = soconnect(so, server, &lwp0);
    if (error == 0) {
        while ((so->state & SS_ISCONNECTING) && so->error == 0) {
            (void)sowait(so, false, 2 * hz);
            if ((so->state & SS_ISCONNECTING) && so->error == 0 && req &&
                nfs_sigintr(nmp, req, req->l) != 0) {
                so->state &= ~SS_ISCONNECTING;
                error = EINTR;
                break;
            }
        }
        if (error == 0 && so->error != 0)
            error = std::exchange(so->error, 0);
    }
    sounlock(so);
    return error;
}

static int configure_socket(nfsmnt* nmp, socket* so)
{
    solock(so);
    so->rcv.timeout = 5 * hz;
    so->snd.timeout = nmp->flags & (NFSARG_SOFT | NFSARG_INTR) ? 5 * hz : 0;
    sounlock(so);

    const size_t largest_read = size_t(max(nmp->read_size, nmp->readdir_size));
    size_t send_space, receive_space;
    switch (nmp->socket_type) {
    case SOCK_DGRAM:
        send_space = (size_t(nmp->write_size) + NFS_HEADER_ROOM) * 3;
        receive_space = (largest_read + NFS_HEADER_ROOM) * 2;
        break;
    case SOCK_SEQPACKET:
        send_space = (size_t(nmp->write_size) + NFS_HEADER_ROOM) * 3;
        receive_space = (largest_read + NFS_HEADER_ROOM) * 3;
        break;
    case SOCK_STREAM:
        if (nmp->protocol_flags & PRF_CONNREQUIRED)
            TRY(set_int_option(so, SOL_SOCKET, SO_KEEPALIVE, 1));
        if (so->proto->protocol == IPPROTO_TCP)
            TRY(set_int_option(so, IPPROTO_TCP, TCP_NODELAY, 1));
        send_space = (size_t(nmp->write_size) + NFS_HEADER_ROOM + RECORD_MARK) * 3;
        receive_space = (size_t(nmp->read_size) + NFS_HEADER_ROOM + RECORD_MARK) * 3;
        break;
    default:
        return EPROTOTYPE;
    }
    solock(so);
    int error = soreserve(so, send_space, receive_space);
    if (error == 0) {
        // The NFS code decides about signals itself.
        so->rcv.flags |= SB_NOINTR;
        so->snd.flags |= SB_NOINTR;
    }
    sounlock(so);
    return error;
}

int nfs_connect(nfsmnt* nmp, nfs_rpcreq* req, lwp* l)
{
    nmp->socket = nullptr;
    const sockaddr* server = nmp->server_address->data_as<sockaddr>();
    socket* so;
    TRY(socreate(server->sa_family, &so, nmp->socket_type, nmp->socket_protocol, l, nullptr));
    nmp->socket = so;
    nmp->protocol_flags = so->proto->flags;

    int error = 0;
    if (nmp->flags & NFSARG_RESVPORT)
        error = bind_reserved(so, server->sa_family);
    if (error == 0)
        error = connect_socket(nmp, req, so);
    if (error == 0)
        error = configure_socket(nmp, so);
    if (error != 0) {
        nfs_disconnect(nmp);
        return error;
    }

    for (int i = 0; i < NFS_TIMER_CLASSES; ++i) {
        nmp->rtt[i] = 24 * nfs_timer_hz();
        nmp->rtt_deviation[i] = 0;
    }
    nmp->congestion_window = 16 * NFS_CWNDSCALE;
    nmp->requests_sent = 0;
    nmp->consecutive_timeouts = 0;
    return 0;
}

void nfs_disconnect(nfsmnt* nmp)
{
    socket* so = nmp->socket;
    if (!so)
        return;
    nmp->socket = nullptr;
    solock(so);
    (void)soshutdown(so, SHUT_RDWR);
    sounlock(so);
    if (nmp->internal_flags & NMI_DISMOUNT) {
        mutex_guard held(nmp->lock);
        while (nmp->active_requests > 0) {
            cv_broadcast(&nmp->receive_cv);
            cv_broadcast(&nmp->send_cv);
            cv_wait(&nmp->disconnect_cv, &nmp->lock);
        }
    }
    soclose(so);
}

int nfs_reconnect(nfs_rpcreq* req)
{
    nfsmnt* nmp = req->nmp;
    nfs_disconnect(nmp);
    if (nmp->internal_flags & NMI_FORCEDISMOUNT)
        return EIO;
    const time_t started = time_uptime;
    for (;;) {
        const int error = nfs_connect(nmp, req, &lwp0);
        if (error == 0)
            break;
        if (error == EINTR || error == ERESTART)
            return EINTR;
        if (req->flags & RQ_GIVEUP)
            return EIO;
        if ((nmp->flags & NFSARG_SOFT) && time_uptime - started > nmp->timeout / nfs_timer_hz())
            return EIO;
        kpause("nfscn2", false, hz, nullptr);
    }
    spl_guard at_softnet(splsoftnet());
    mutex_guard held(nfs_reqq_lock);
    for (nfs_rpcreq* queued : nfs_reqq) {
        if (queued->nmp != nmp)
            continue;
        if (!(queued->flags & RQ_RESEND))
            queued->flags |= RQ_RESEND | RQ_WASRESENT;
        queued->retransmits = 0;
    }
    return 0;
}

void nfs_safedisconnect(nfsmnt* nmp)
{
    nfs_rpcreq blank{};
    blank.nmp = nmp;
    const int error = nfs_rcvlock(nmp, &blank);
    nfs_disconnect(nmp);
    if (error == 0)
        nfs_rcvunlock(nmp);
}

int nfs_send(socket* so, mbuf* address, mbuf* chain, nfs_rpcreq* req, lwp* l)
{
    int protocol_flags;
    if (req) {
        if (req->flags & RQ_GIVEUP) {
            m_freem(chain);
            return EINTR;
        }
        so = req->nmp->socket;
        if (!so) {
            req->flags |= RQ_RESEND;
            m_freem(chain);
            return 0;
        }
        req->flags &= ~RQ_RESEND;
        protocol_flags = req->nmp->protocol_flags;
    } else {
        protocol_flags = so->proto->flags;
    }
    const sockaddr* to = nullptr;
    if (!(protocol_flags & PRF_CONNREQUIRED) && !(so->state & SS_ISCONNECTED) && address)
        to = address->data_as<sockaddr>();
    const int flags = so->type == SOCK_SEQPACKET ? MSG_EOR : 0;
    int error = so->send(so, to, nullptr, chain, nullptr, flags, l);
    if (error == 0)
        return 0;

    if (req) {
        if (error == ENOBUFS && so->type == SOCK_DGRAM) {
            req->flags |= RQ_RESEND;
            return 0;
        }
        if (error != EPIPE)
            log(LOG_INFO, "nfs send error %d for %s\n", error, source_name(req->nmp));
        if (req->flags & RQ_GIVEUP)
            return EINTR;
        if (error != EMSGSIZE)
            req->flags |= RQ_RESEND;
    } else {
        if (error == ENOBUFS && so->type == SOCK_DGRAM)
            return 0;
        log(LOG_INFO, "nfsd send error %d\n", error);
    }
    switch (error) {
    case EINTR:
    case ERESTART:
    case EWOULDBLOCK:
    case EPIPE:
    case EMSGSIZE:
        return error;
    default:
        return 0; // the timer or the request path sends again
    }
}

int nfs_sigintr(nfsmnt* nmp, nfs_rpcreq* req, lwp* l)
{
    if (req && (req->flags & RQ_GIVEUP))
        return EINTR;
    if (!(nmp->flags & NFSARG_INTR) || !l)
        return 0;
    for (int signo : {SIGHUP, SIGINT, SIGQUIT, SIGKILL, SIGTERM})
        if (sigispending(l, signo))
            return EINTR;
    return 0;
}

// How long a wait for a lock may last, in clock ticks; 0 is for ever.
static int lock_wait_limit(const nfsmnt* nmp)
{
    if (nmp->internal_flags & NMI_FORCEDISMOUNT)
        return hz;
    if (nmp->flags & NFSARG_SOFT)
        return nmp->max_retries * nmp->timeout * nfs_ticks;
    return 0;
}

// Waits on `cv` under the mount's lock. The first wait may be interrupted, later ones last two seconds.
static int wait_for_lock(nfsmnt* nmp, condvar* cv, bool* interruptible, int* limit)
{
    const int error =
        *interruptible ? cv_timedwait_sig(cv, &nmp->lock, *limit) : cv_timedwait(cv, &nmp->lock, *limit);
    if (error == EWOULDBLOCK && (nmp->flags & NFSARG_SOFT))
        return EIO;
    if (*interruptible) {
        *interruptible = false;
        *limit = 2 * hz;
    }
    return 0;
}

int nfs_sndlock(nfsmnt* nmp, nfs_rpcreq* req)
{
    int limit = lock_wait_limit(nmp);
    bool interruptible = req && (req->nmp->flags & NFSARG_INTR);
    mutex_guard held(nmp->lock);
    while (nmp->internal_flags & NMI_SNDLOCK) {
        if (req && nfs_sigintr(nmp, req, req->l) != 0)
            return EINTR;
        TRY(wait_for_lock(nmp, &nmp->send_cv, &interruptible, &limit));
    }
    nmp->internal_flags |= NMI_SNDLOCK;
    return 0;
}

void nfs_sndunlock(nfsmnt* nmp)
{
    mutex_guard held(nmp->lock);
    if (!(nmp->internal_flags & NMI_SNDLOCK))
        panic("nfs sndunlock");
    nmp->internal_flags &= ~NMI_SNDLOCK;
    cv_signal(&nmp->send_cv);
}

int nfs_rcvlock(nfsmnt* nmp, nfs_rpcreq* req)
{
    int limit = lock_wait_limit(nmp);
    bool interruptible = req && req->l && (nmp->flags & NFSARG_INTR);
    mutex_guard held(nmp->lock);
    for (;;) {
        if (nmp->internal_flags & NMI_DISMOUNT) {
            cv_signal(&nmp->disconnect_cv);
            return EIO;
        }
        if (req->reply) {
            cv_signal(&nmp->receive_cv); // the wake-up goes on to the next waiter
            return EALREADY;
        }
        if (nfs_sigintr(nmp, req, req->l) != 0) {
            cv_signal(&nmp->receive_cv);
            return EINTR;
        }
        if (!(nmp->internal_flags & NMI_RCVLOCK)) {
            nmp->internal_flags |= NMI_RCVLOCK;
            return 0;
        }
        TRY(wait_for_lock(nmp, &nmp->receive_cv, &interruptible, &limit));
    }
}

void nfs_rcvunlock(nfsmnt* nmp)
{
    mutex_guard held(nmp->lock);
    if (!(nmp->internal_flags & NMI_RCVLOCK))
        panic("nfs rcvunlock");
    nmp->internal_flags &= ~NMI_RCVLOCK;
    cv_signal(&nmp->receive_cv);
}

// In timer ticks, before backoff and cap.
int nfs_class_timeout(const nfsmnt* nmp, int procedure)
{
    const int timer_class = nfs_proct[procedure];
    if (timer_class == NFS_TIMER_CLASS_NONE || (nmp->flags & NFSARG_FIXEDTIMEO))
        return nmp->timeout;
    const int rtt = nmp->rtt[timer_class - 1];
    const int deviation = nmp->rtt_deviation[timer_class - 1];
    return timer_class <= 2 ? (((rtt + 3) >> 2) + deviation + 1) >> 1 : ((rtt + 7) >> 3) + deviation + 1;
}

// With the backoff and the cap.
int nfs_retransmit_timeout(const nfsmnt* nmp, int procedure)
{
    int timeout = nfs_class_timeout(nmp, procedure);
    if (nmp->consecutive_timeouts > 0)
        timeout *= nfs_backoff[nmp->consecutive_timeouts - 1];
    return min(timeout, NFS_MAXTIMEO * nfs_timer_hz());
}

static bool signalled(const nfs_rpcreq* req)
{
    if (!req->l)
        return false;
    for (int signo : {SIGHUP, SIGINT, SIGQUIT, SIGKILL, SIGTERM})
        if (sigispending(req->l, signo))
            return true;
    return false;
}

// A datagram resend by the timer, which never waits.
static void timer_resend(nfs_rpcreq* req)
{
    nfsmnt* nmp = req->nmp;
    socket* so = nmp->socket;
    solock(so);
    req->elapsed = -1;
    const bool in_window = (nmp->flags & NFSARG_FIXEDTIMEO) || (req->flags & RQ_INWINDOW) ||
                           nmp->requests_sent < nmp->congestion_window;
    mbuf* copy = nullptr;
    if (sbspace(&so->snd) >= size_t(req->request->pkthdr.len) && in_window)
        copy = m_copym(req->request, 0, MCOPY_ALL, MB_DONTWAIT);
    if (copy) {
        const sockaddr* to = so->state & SS_ISCONNECTED ? nullptr : nmp->server_address->data_as<sockaddr>();
        const int error = so->ops().send(so, copy, to, nullptr, nullptr);
        if (error == 0) {
            if (req->flags & RQ_INWINDOW) {
                req->flags &= ~RQ_MEASURE;
                req->retransmits = min(req->retransmits + 1, NFS_MAXREXMIT);
                nmp->congestion_window = max(nmp->congestion_window / 2, NFS_CWNDSCALE);
                nfsstats.rpcretries++;
            } else {
                req->flags |= RQ_INWINDOW;
                nmp->requests_sent += NFS_CWNDSCALE;
            }
            req->elapsed = 0;
        } else if (error != EINTR && error != ERESTART && error != EWOULDBLOCK &&
                   !(nmp->protocol_flags & PRF_CONNREQUIRED)) {
            so->error = 0;
        }
    }
    sounlock(so);
}

// A request given up must not wait out the receive time-out of whoever is reading the socket for it.
static void give_up(nfs_rpcreq* req)
{
    req->flags |= RQ_GIVEUP;
    socket* so = req->nmp->socket;
    if (!so || req->nmp->socket_type != SOCK_DGRAM)
        return;
    solock(so);
    so->receive_error = EINTR;
    sorwakeup(so);
    sounlock(so);
}

static void nfs_timer(void*)
{
    nfs_timer_ev.count++;
    bool more;
    {
        mutex_guard held(nfs_reqq_lock);
        more = !nfs_reqq.empty();
        for (nfs_rpcreq* req : nfs_reqq) {
            nfsmnt* nmp = req->nmp;
            if (req->reply || (req->flags & RQ_GIVEUP))
                continue;
            if ((nmp->flags & NFSARG_INTR) && signalled(req)) {
                give_up(req);
                continue;
            }
            if (req->elapsed >= 0) {
                if (++req->elapsed <= nfs_retransmit_timeout(nmp, req->procedure))
                    continue;
                if (nmp->consecutive_timeouts < int(sizeof nfs_backoff / sizeof nfs_backoff[0]))
                    nmp->consecutive_timeouts++;
            }
            if (!(req->flags & RQ_REPORTED) && req->retransmits > nmp->dead_threshold) {
                nfs_msg(req->l, source_name(nmp), "not responding");
                req->flags |= RQ_REPORTED;
            }
            if (req->retransmits >= req->retry_limit) {
                nfsstats.rpctimeouts++;
                give_up(req);
                continue;
            }
            if (nmp->socket_type != SOCK_DGRAM) {
                req->retransmits = min(req->retransmits + 1, NFS_MAXREXMIT);
                continue;
            }
            if (!nmp->socket)
                continue;
            timer_resend(req);
        }
    }
    {
        mutex_guard held(nfs_timer_lock);
        if (nfs_timer_srvvec && nfs_timer_srvvec())
            more = true;
    }
    if (more)
        callout_schedule(&nfs_timer_ch, nfs_ticks);
    else
        nfs_timer_stop_ev.count++;
}

void nfs_timer_start()
{
    if (callout_pending(&nfs_timer_ch))
        return;
    nfs_timer_start_ev.count++;
    callout_schedule(&nfs_timer_ch, nfs_ticks);
}

void nfs_timer_init()
{
    mutex_init(&nfs_timer_lock, MUTEX_DEFAULT, IPL_NONE);
    callout_init(&nfs_timer_ch, 0);
    callout_setfunc(&nfs_timer_ch, nfs_timer, nullptr);
    evcnt_attach_static(&nfs_timer_ev);
    evcnt_attach_static(&nfs_timer_start_ev);
    evcnt_attach_static(&nfs_timer_stop_ev);
}

void nfs_timer_fini()
{
    callout_halt(&nfs_timer_ch, nullptr);
    callout_destroy(&nfs_timer_ch);
    mutex_destroy(&nfs_timer_lock);
    evcnt_detach(&nfs_timer_ev);
    evcnt_detach(&nfs_timer_start_ev);
    evcnt_detach(&nfs_timer_stop_ev);
}

void nfs_timer_srvinit(bool (*hook)())
{
    mutex_guard held(nfs_timer_lock);
    nfs_timer_srvvec = hook;
}

void nfs_timer_srvfini()
{
    mutex_guard held(nfs_timer_lock);
    nfs_timer_srvvec = nullptr;
}
