// TCP's socket requests, its options at level IPPROTO_TCP, and net.inet.tcp.
#include "abi/in6.h"
#include "kern/entropy/cprng.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "net/net_stats.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "netinet/tcp_var.h"

// Carries out what programs ask of TCP sockets, through the function table tcp_usrreqs,
// tcp_ctloutput and the net.inet.tcp sysctl nodes. A request finds the inpcb through so->pcb and
// the tcpcb through that, and copes with either being gone, because a connection can end before
// its socket does. Most of the work is changing t_state, the sequence variables or a socket buffer
// and then calling tcp_output, which decides what goes on the wire. Attach has to come first,
// since it makes both blocks; detach either frees them or leaves the connection to finish its
// close alone. Where the families differ, IPv6 blocks go through tcp6_family.
extern percpu* tcpstat_percpu;

static inpcb* pcb_of(socket* so) { return static_cast<inpcb*>(so->pcb); }
// Null both for a socket without an inpcb and for an inpcb without a tcpcb, so callers need a
// single test before they touch the connection.
static tcpcb* tcb_of(socket* so)
{
    inpcb* inp = pcb_of(so);
    return inp ? intotcpcb(inp) : nullptr;
}

static int tcp_attach(socket* so, int)
{
    sosetlock(so);
    // Sizes already set on both buffers are kept. If either is zero, both are reserved again from
    // the current defaults, so a change to the sysctl values reaches only sockets attached later.
    if (!so->snd.hiwat || !so->rcv.hiwat)
        TRY(soreserve(so, size_t(tcp_sendspace), size_t(tcp_recvspace)));
    TRY(inpcb_create(so, &tcbtable));
    inpcb* inp = pcb_of(so);
    if (!tcp_newtcpcb(inp)) {
        // Undoes inpcb_create, so that a failed attach does not leave the socket holding a block
        // with no connection state.
        inpcb_destroy(inp);
        return ENOBUFS;
    }
    return 0;
}

// Our side is done sending: the state that follows (RFC 9293 3.10.4).
static tcpcb* tcp_usrclosed(tcpcb* tp)
{
    // Only the state changes here; sending the FIN is left to the caller's tcp_output. The first
    // three states have no connection to finish, so the block is closed and null comes back, which
    // callers must test before using tp again. States not named have no further step to take on
    // our side and stay as they are.
    switch (tp->t_state) {
    case TCPS_CLOSED:
    case TCPS_LISTEN:
    case TCPS_SYN_SENT:
        return tcp_close(tp);
    case TCPS_SYN_RECEIVED:
        // The FIN waits for the end of the handshake (RFC 9293 3.10.4), which looks at the closed half:
        // sent now, it would take the place of the SYN that may still have to go again.
        break;
    case TCPS_ESTABLISHED:
        tp->t_state = TCPS_FIN_WAIT_1;
        break;
    case TCPS_CLOSE_WAIT:
        tp->t_state = TCPS_LAST_ACK;
        break;
    default:
        break;
    }
    return tp;
}

// Closing: with SO_LINGER at 0, or with data the program never read, the connection is reset (RFC 9293
// 3.10.4 allows it; RFC 1122 4.2.2.13 asks for it); otherwise our FIN follows what is buffered.
static tcpcb* tcp_disconnect1(tcpcb* tp)
{
    socket* so = tp->t_inpcb->inp_socket;
    if (tp->t_state < TCPS_SYN_RECEIVED)
        return tcp_close(tp);
    // This test has to come before the sbflush below: once the receive buffer is emptied, unread
    // data could no longer be told from data the program had read, and the close would be an
    // orderly one instead of a reset.
    if (((so->options & SO_LINGER) && so->linger == 0) || so->rcv.used.bytes > 0)
        return tcp_drop(tp, 0);
    soisdisconnecting(so);
    sbflush(&so->rcv);
    // ESTABLISHED becomes FIN_WAIT_1 and CLOSE_WAIT becomes LAST_ACK, while FIN_WAIT_2, reached
    // after an earlier shutdown, stays. For that last case the timer below allows 2 * 30 = 60
    // seconds, and a timer already running is not started afresh.
    tp = tcp_usrclosed(tp);
    if (!tp)
        return nullptr;
    // Half closed before: a peer that never closes must not keep the connection for ever.
    if (tp->t_state == TCPS_FIN_WAIT_2 && !tcp_timer_armed(tp, TCPT_2MSL))
        tcp_timer_arm(tp, TCPT_2MSL, 2 * TCP_MSL_SECONDS * hz);
    (void)tcp_output(tp);
    return tp;
}

static void tcp_detach(socket* so)
{
    tcpcb* tp = tcb_of(so);
    if (!tp) {
        // An inpcb can be left without a tcpcb; it then has no connection to wind up and is simply
        // released.
        if (inpcb* inp = pcb_of(so))
            inpcb_destroy(inp);
        return;
    }
    // A connection that still has its FIN to exchange outlives the socket, which goes with it; so does one
    // whose handshake is under way, which the peer may already take for open: the FIN follows the
    // handshake (RFC 9293 3.10.4).
    if (tp->t_state < TCPS_SYN_RECEIVED)
        tcp_close(tp);
    else if (!(so->state & SS_ISDISCONNECTING))
        tcp_disconnect1(tp);
}

static bool is_inet6(const inpcb* inp) { return inp->inp_af == AF_INET6; }

static int tcp_bind(socket* so, const sockaddr* name, lwp* l)
{
    inpcb* inp = pcb_of(so);
    if (!inp)
        return EINVAL;
    return is_inet6(inp) ? tcp6_family.bind(inp, name, l) : inpcb_bind(inp, name, l);
}

static int tcp_listen(socket* so, lwp* l)
{
    inpcb* inp = pcb_of(so);
    tcpcb* tp = tcb_of(so);
    if (!tp)
        return EINVAL;
    // A second listen on a listening socket is let through and changes nothing in the state; a
    // socket that has begun connecting is refused.
    if (tp->t_state != TCPS_CLOSED && tp->t_state != TCPS_LISTEN)
        return EINVAL;
    // A program may listen without binding first, and then gets an anonymous port. A port chosen
    // by bind is kept.
    if (!inp->inp_lport)
        TRY(is_inet6(inp) ? tcp6_family.set_port(inp, l) : inpcb_set_port(nullptr, inp, so->cred));
    tp->t_state = TCPS_LISTEN;
    return 0;
}

static int tcp_connect(socket* so, const sockaddr* to, lwp* l)
{
    inpcb* inp = pcb_of(so);
    tcpcb* tp = tcb_of(so);
    if (!tp)
        return EINVAL;
    if (tp->t_state == TCPS_LISTEN)
        return EOPNOTSUPP;
    if (tp->t_state != TCPS_CLOSED)
        return EISCONN;
    if (is_inet6(inp)) {
        // The length is checked before the cast, so no field past the end of a shorter address is
        // read.
        if (to->sa_len != sizeof(sockaddr_in6))
            return EINVAL;
        if (to->sa_family != AF_INET6)
            return EAFNOSUPPORT;
        // Never to a group, nor to an IPv4 peer through a mapped address.
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(to);
        if (IN6_IS_ADDR_MULTICAST(sin6->sin6_addr) || IN6_IS_ADDR_V4MAPPED(sin6->sin6_addr))
            return EINVAL;
        TRY(tcp6_family.connect(inp, to, l));
    } else {
        if (to->sa_len != sizeof(sockaddr_in))
            return EINVAL;
        if (to->sa_family != AF_INET)
            return EAFNOSUPPORT;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(to);
        // Never to a broadcast or group address.
        if (IN_MULTICAST(ntohl(sin->sin_addr.s_addr)) || sin->sin_addr.s_addr == INADDR_BROADCAST)
            return EINVAL;
        TRY(inpcb_connect(inp, sin, l));
    }
    // Everything that can refuse the address is behind us. Until this point the tcpcb is untouched
    // and still CLOSED, so a failed attempt leaves the socket able to try again.
    soisconnecting(so);
    tcp_statinc(TCP_STAT_CONNATTEMPT);
    tp->t_state = TCPS_SYN_SENT;
    tp->iss = tcp_new_iss(inp);
    // With all the send variables at iss nothing counts as sent or outstanding, and the SYN will
    // take the first sequence number.
    tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->snd_recover = tp->iss;
    tp->ts_offset = cprng_fast32();
    uint8_t scale = 0;
    // Finds the smallest shift with which a 16-bit window can cover the whole receive buffer. For
    // a buffer of 262144 bytes, 65535 << 2 is 262140, just too little, so the scale becomes 3. The
    // buffer's size at this moment decides, as the scale is offered only in the SYN.
    while (scale < TCP_MAX_WINSHIFT && (TCP_MAXWIN << scale) < so->rcv.hiwat)
        scale++;
    tp->request_r_scale = scale;
    tcp_mss_from_route(tp);
    // The keep-alive timer bounds the handshake here. Its length is read now, so a later
    // TCP_KEEPINIT does not move this deadline.
    tcp_timer_arm(tp, TCPT_KEEP, tp->t_keepinit);
    const int error = tcp_output(tp);
    if (error) {
        // No way towards the peer: the attempt is over, and connect() says why.
        tcp_drop(tp, error);
        // The error is returned directly; left in so->error as well, it would be reported a second
        // time by a later call. Nothing may use tp after the drop.
        so->error = 0;
    }
    return error;
}

static int tcp_disconnect(socket* so)
{
    tcpcb* tp = tcb_of(so);
    if (!tp)
        return ENOTCONN;
    tcp_disconnect1(tp);
    return 0;
}

static void fetch_peeraddr(const inpcb* inp, sockaddr_buffer* peer)
{
    if (is_inet6(inp))
        tcp6_family.fetch_peeraddr(inp, peer);
    else
        inpcb_fetch_peeraddr(inp, reinterpret_cast<sockaddr_in*>(peer));
}

static int tcp_accept(socket* so, sockaddr_buffer* peer)
{
    inpcb* inp = pcb_of(so);
    // The connection may have ended while it waited to be accepted, and then there is no peer
    // address left to give.
    if (!inp)
        return ECONNABORTED;
    fetch_peeraddr(inp, peer);
    return 0;
}

static int tcp_shutdown(socket* so)
{
    // The socket is barred from further writes before the state moves on, so that no data can be
    // queued behind the FIN. This holds even when the connection is already gone, which counts as
    // success.
    socantsendmore(so);
    tcpcb* tp = tcb_of(so);
    if (!tp)
        return 0;
    tp = tcp_usrclosed(tp);
    if (tp)
        return tcp_output(tp);
    return 0;
}

static int tcp_abort(socket* so)
{
    if (tcpcb* tp = tcb_of(so))
        tcp_drop(tp, ECONNABORTED);
    return 0;
}

static int tcp_ioctl(socket* so, ioctl_word command, void* data, ifnet* ifp)
{
    // The family is taken from the socket and not from its inpcb, so this needs no block to be
    // present.
    if (sofamily(so) == AF_INET6)
        return tcp6_family.control(so, command, data, ifp);
    return in_control(so, command, data, ifp);
}

static int tcp_peeraddr(socket* so, sockaddr_buffer* peer)
{
    const inpcb* inp = pcb_of(so);
    if (!inp)
        return EINVAL;
    fetch_peeraddr(inp, peer);
    return 0;
}

static int tcp_sockaddr(socket* so, sockaddr_buffer* name)
{
    const inpcb* inp = pcb_of(so);
    if (!inp)
        return EINVAL;
    if (is_inet6(inp))
        tcp6_family.fetch_sockaddr(inp, name);
    else
        inpcb_fetch_sockaddr(inp, reinterpret_cast<sockaddr_in*>(name));
    return 0;
}

static int tcp_rcvd(socket* so, int, lwp*)
{
    // The program has taken data out of the receive buffer, so tcp_output gets the chance to
    // advertise the larger window.
    if (tcpcb* tp = tcb_of(so))
        return tcp_output(tp);
    return 0;
}

// The urgent byte kept out of line: EINVAL when there is none to read (none announced, kept in line, or
// read already), EWOULDBLOCK while it is still on its way.
static int tcp_recvoob(socket* so, mbuf* m, int flags)
{
    tcpcb* tp = tcb_of(so);
    // A zero oobmark alone does not mean that no urgent byte was announced: the reader may have
    // arrived exactly at the mark, which SS_RCVATMARK records.
    if (!tp || (so->oobmark == 0 && !(so->state & SS_RCVATMARK)) || (so->options & SO_OOBINLINE) ||
        (tp->t_oobflags & TCPOOB_HADDATA))
        return EINVAL;
    if (!(tp->t_oobflags & TCPOOB_HAVEDATA))
        return EWOULDBLOCK;
    m->len = 1;
    m->data[0] = tp->t_iobc;
    // A real read trades HAVEDATA for HADDATA, so the next one gets EINVAL. With MSG_PEEK the
    // flags stay and the same byte can be read again.
    if (!(flags & MSG_PEEK))
        tp->t_oobflags = (tp->t_oobflags & ~TCPOOB_HAVEDATA) | TCPOOB_HADDATA;
    return 0;
}

static int tcp_send(socket* so, mbuf* data, const sockaddr* to, mbuf* control, lwp*)
{
    m_freem(control); // TCP takes no control messages
    tcpcb* tp = tcb_of(so);
    // Takes ownership of data on every path: it is freed here or handed to the send buffer.
    // Writing is allowed from SYN_SENT on, so data may be queued before the handshake ends. A
    // closed or listening socket gives EOPNOTSUPP if an address was passed, otherwise ENOTCONN.
    if (!tp || tp->t_state < TCPS_SYN_SENT) {
        m_freem(data);
        return tp && to ? EOPNOTSUPP : ENOTCONN;
    }
    sbappendstream(&so->snd, data);
    return tcp_output(tp);
}

static int tcp_sendoob(socket* so, mbuf* data, mbuf* control)
{
    m_freem(control);
    tcpcb* tp = tcb_of(so);
    // Stricter than tcp_send, which accepts data during the handshake. While our SYN is
    // unacknowledged it takes up a sequence number of its own, and the sum below would come out
    // one short.
    if (!tp || tp->t_state < TCPS_ESTABLISHED) {
        m_freem(data);
        return ENOTCONN;
    }
    // The append must come before the pointer is worked out, since the new bytes have to be
    // counted. With snd_una at 1000 and 50 bytes already buffered, sending 10 more puts snd_up at
    // 1060, and the last urgent byte is number 1059.
    sbappendstream(&so->snd, data);
    // The pointer is the sequence number past the last urgent byte (RFC 6093).
    tp->snd_up = tp->snd_una + uint32_t(so->snd.used.bytes);
    return tcp_output(tp);
}

// Each family's row asks with no socket, so both families' blocks and addresses go at the first request and
// the second finds nothing left.
static int tcp_purgeif(socket*, ifnet* ifp)
{
    inpcb_purge_interface(&tcbtable, ifp);
    if (tcp6_family.purgeif)
        tcp6_family.purgeif(ifp);
    return 0;
}

const usrreqs tcp_usrreqs = {
    .attach = tcp_attach,
    .detach = tcp_detach,
    .accept = tcp_accept,
    .connect = tcp_connect,
    .bind = tcp_bind,
    .listen = tcp_listen,
    .disconnect = tcp_disconnect,
    .shutdown = tcp_shutdown,
    .abort = tcp_abort,
    .ioctl = tcp_ioctl,
    .peeraddr = tcp_peeraddr,
    .sockaddr = tcp_sockaddr,
    .rcvd = tcp_rcvd,
    .recvoob = tcp_recvoob,
    .send = tcp_send,
    .sendoob = tcp_sendoob,
    .purgeif = tcp_purgeif,
};

int tcp_ctloutput(sockopt_op op, socket* so, sockopt* option)
{
    // Options of other levels are passed on before the tcpcb is looked up, so they do not depend
    // on the connection still being there.
    if (option->level != IPPROTO_TCP)
        return sofamily(so) == AF_INET6 ? tcp6_family.ctloutput(op, so, option)
                                        : ip_ctloutput(op, so, option);
    tcpcb* tp = tcb_of(so);
    if (!tp)
        return ECONNRESET;
    if (op == PRCO_GETOPT) {
        int value;
        switch (option->name) {
        case TCP_NODELAY:
            value = (tp->t_flags & TF_NODELAY) ? 1 : 0;
            break;
        case TCP_MAXSEG:
            value = int(tp->t_maxseg);
            break;
        case TCP_KEEPIDLE:
            // Kept in ticks, reported in seconds. What a program set comes back exactly, because
            // it was stored as a whole multiple of hz.
            value = tp->t_keepidle / hz;
            break;
        case TCP_KEEPINTVL:
            value = tp->t_keepintvl / hz;
            break;
        case TCP_KEEPCNT:
            value = tp->t_keepcnt;
            break;
        case TCP_KEEPINIT:
            value = tp->t_keepinit / hz;
            break;
        default:
            return ENOPROTOOPT;
        }
        return sockopt_setint(option, value);
    }
    int value;
    TRY(sockopt_getint(option, &value));
    switch (option->name) {
    case TCP_NODELAY:
        tp->t_flags = value ? tp->t_flags | TF_NODELAY : tp->t_flags & ~TF_NODELAY;
        return 0;
    case TCP_MAXSEG:
        // The bound is the present t_maxseg, so the option can only lower it: from 1460, a request
        // for 1200 succeeds, and one for 1400 after that is refused. The first test also rules out
        // negative values before the cast to unsigned.
        if (value < TCP_MSS_MIN || uint32_t(value) > tp->t_maxseg)
            return EINVAL;
        tp->t_maxseg = tp->t_usermss = uint32_t(value);
        return 0;
    case TCP_KEEPIDLE:
    case TCP_KEEPINTVL:
    case TCP_KEEPINIT:
        // Keeps value * hz within an int: with hz at 100 the largest value accepted is 21474836.
        if (value <= 0 || value > INT32_MAX / hz)
            return EINVAL;
        (option->name == TCP_KEEPIDLE    ? tp->t_keepidle
         : option->name == TCP_KEEPINTVL ? tp->t_keepintvl
                                         : tp->t_keepinit) = value * hz;
        // A new idle time is passed on to tcp_set_keepalive at once; the other two times are only
        // stored.
        if (option->name == TCP_KEEPIDLE)
            tcp_set_keepalive(tp);
        return 0;
    case TCP_KEEPCNT:
        if (value <= 0)
            return EINVAL;
        tp->t_keepcnt = value;
        return 0;
    default:
        return ENOPROTOOPT;
    }
}

static int sysctl_tcpstat(const sysctl_request& rq) { return netstat_sysctl(tcpstat_percpu, TCP_NSTATS, rq); }

// Seconds, at least one, and few enough to count in ticks.
static int sysctl_tcp_seconds(const sysctl_request& rq)
{
    auto* variable = static_cast<int*>(rq.node->sysctl_data);
    // The exchange works on a copy, so a value that is refused never reaches the live variable.
    int value = *variable;
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    if (value < 1 || value > INT32_MAX / hz)
        return EINVAL;
    *variable = value;
    return 0;
}

static int sysctl_tcp_positive(const sysctl_request& rq)
{
    auto* variable = static_cast<int*>(rq.node->sysctl_data);
    int value = *variable;
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    // Zero passes, which init_win needs for its RFC 5681 setting. The handler is shared, so the
    // node's data pointer tells it when the variable is tcp_mssdflt, which must be at least the
    // size of a TCP header.
    if (value < 0 || (variable == &tcp_mssdflt && value < int(sizeof(tcphdr))))
        return EINVAL;
    *variable = value;
    return 0;
}

SYSCTL_SETUP(sysctl_net_inet_tcp_setup)
{
    const auto tcp = sysctl_dir(log, {CTL_NET})
                         .node("inet", "PF_INET related settings", {.number = AF_INET})
                         .node("tcp", "TCP related settings", {.number = IPPROTO_TCP});
    tcp.value("rfc1323", "Enable RFC 1323 window scaling and timestamps", &tcp_do_rfc1323,
              {.number = TCPCTL_RFC1323, .flags = SYSCTL_F_READWRITE});
    tcp.leaf(SYSCTL_TYPE_INT, "sendspace", "Default TCP send buffer size", &tcp_sendspace, sizeof(int),
             {TCPCTL_SENDSPACE, SYSCTL_F_READWRITE, sysctl_tcp_positive});
    tcp.leaf(SYSCTL_TYPE_INT, "recvspace", "Default TCP receive buffer size", &tcp_recvspace, sizeof(int),
             {TCPCTL_RECVSPACE, SYSCTL_F_READWRITE, sysctl_tcp_positive});
    tcp.leaf(SYSCTL_TYPE_INT, "mssdflt", "Default maximum segment size", &tcp_mssdflt, sizeof(int),
             {TCPCTL_MSSDFLT, SYSCTL_F_READWRITE, sysctl_tcp_positive});
    tcp.leaf(SYSCTL_TYPE_INT, "init_win", "Initial congestion window in segments (0: RFC 5681)",
             &tcp_init_win, sizeof(int), {TCPCTL_INIT_WIN, SYSCTL_F_READWRITE, sysctl_tcp_positive});
    tcp.leaf(SYSCTL_TYPE_INT, "keepidle", "Seconds idle before keep-alive probes", &tcp_keepidle, sizeof(int),
             {TCPCTL_KEEPIDLE, SYSCTL_F_READWRITE, sysctl_tcp_seconds});
    tcp.leaf(SYSCTL_TYPE_INT, "keepintvl", "Seconds between keep-alive probes", &tcp_keepintvl, sizeof(int),
             {TCPCTL_KEEPINTVL, SYSCTL_F_READWRITE, sysctl_tcp_seconds});
    tcp.leaf(SYSCTL_TYPE_INT, "keepcnt", "Unanswered keep-alive probes before dropping", &tcp_keepcnt,
             sizeof(int), {TCPCTL_KEEPCNT, SYSCTL_F_READWRITE, sysctl_tcp_seconds});
    tcp.value("do_loopback_cksum", "Perform TCP checksum on loopback", &tcp_do_loopback_cksum,
              {.number = TCPCTL_LOOPBACKCKSUM, .flags = SYSCTL_F_READWRITE});
    // A plain value without the range check of sysctl_tcp_positive, because a negative limit has a
    // meaning here: no limit.
    tcp.value("challenge_ack_limit", "Challenge acknowledgments a connection sends a second at most",
              &tcp_challenge_ack_limit, {.number = TCPCTL_CHALLENGE_ACK_LIMIT, .flags = SYSCTL_F_READWRITE});
    tcp.computed("stats", "TCP statistics", sysctl_tcpstat, {.number = TCPCTL_STATS});
    // The node's data is the table of blocks itself, given for sysctl_inpcblist to work from and
    // not as a structure to copy out, hence the size of 0.
    tcp.leaf(SYSCTL_TYPE_STRUCT, "pcblist", "TCP protocol control block list", &tcbtable, 0,
             {TCPCTL_PCBLIST, SYSCTL_F_READONLY, sysctl_inpcblist});
}
