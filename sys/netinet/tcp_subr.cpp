// TCP's blocks and the things every part of it shares: creation and closing, replies built from nothing,
// initial sequence numbers (RFC 6528), segment sizes and path MTU (RFC 1191), errors from ICMP, counters,
// congestion control and the entry points for IPv6.
#include "abi/ip6.h"
#include "abi/socket.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/time/time.h"
#include "lib/digest.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/net_stats.h"
#include "net/prc.h"
#include "net/route.h"
#include "netinet/icmp_var.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "netinet/tcp_var.h"

constexpr int TCP_HASH_SIZE = 128;
constexpr int TCP_SENDSPACE_DEFAULT = 32 * 1024;
constexpr int TCP_RECVSPACE_DEFAULT = 32 * 1024;
constexpr int TCP_MSS_DEFAULT = 536;
constexpr int TCP_KEEPIDLE_DEFAULT = 2 * 60 * 60;
constexpr int TCP_KEEPINTVL_DEFAULT = 75;
constexpr int TCP_KEEPCNT_DEFAULT = 8;
constexpr int ISS_CLOCK_HZ = 250000; // RFC 6528's clock: one tick every 4 microseconds
constexpr size_t ISS_SECRET_SIZE = 16;

constinit inpcb_table tcbtable{};
int tcp_sendspace = TCP_SENDSPACE_DEFAULT;
int tcp_recvspace = TCP_RECVSPACE_DEFAULT;
int tcp_do_rfc1323 = 1;
int tcp_mssdflt = TCP_MSS_DEFAULT;
int tcp_init_win = 4;
int tcp_keepidle = TCP_KEEPIDLE_DEFAULT;
int tcp_keepintvl = TCP_KEEPINTVL_DEFAULT;
int tcp_keepcnt = TCP_KEEPCNT_DEFAULT;
int tcp_do_loopback_cksum = 0;
int tcp_challenge_ack_limit = 10;
percpu* tcpstat_percpu;

static uint8_t iss_secret[ISS_SECRET_SIZE];
static tcpcb* dead_blocks;
static callout reaper;

void tcp_statinc(int counter) { netstat_inc(tcpstat_percpu, counter); }
void tcp_statadd(int counter, uint64_t amount) { netstat_add(tcpstat_percpu, counter, amount); }

static void reap(void*);

// Both families start here. Each tells the length of its network header, which with TCP's own is the room
// kept for protocol headers in front of data.
void tcp_init_common(unsigned network_header_length)
{
    max_protohdr = max(max_protohdr, int(network_header_length + sizeof(tcphdr)));
    static bool done;
    if (done)
        return;
    done = true;
    tcpstat_percpu = netstat_alloc(TCP_NSTATS);
    cprng_fast(iss_secret, sizeof iss_secret);
    callout_init(&reaper, CALLOUT_MPSAFE);
    callout_setfunc(&reaper, reap, nullptr);
}

void tcp_init()
{
    tcp_init_common(sizeof(struct ip));
    inpcb_init(&tcbtable, TCP_HASH_SIZE, TCP_HASH_SIZE);
}

// RFC 6528: a 4-microsecond clock plus a keyed digest of the connection's addresses and ports.
uint32_t tcp_new_iss(const inpcb* inp)
{
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, &inp->inp_laddr, sizeof inp->inp_laddr);
    MD5Update(&context, &inp->inp_faddr, sizeof inp->inp_faddr);
    MD5Update(&context, &inp->inp_lport, sizeof inp->inp_lport);
    MD5Update(&context, &inp->inp_fport, sizeof inp->inp_fport);
    if (inp->inp_af == AF_INET6) {
        MD5Update(&context, inp->in6p_ip6.ip6_src, sizeof inp->in6p_ip6.ip6_src);
        MD5Update(&context, inp->in6p_ip6.ip6_dst, sizeof inp->in6p_ip6.ip6_dst);
    }
    MD5Update(&context, iss_secret, sizeof iss_secret);
    uint8_t digest[MD5_DIGEST_LENGTH];
    MD5Final(digest, &context);
    uint32_t f;
    memcpy(&f, digest, sizeof f);
    bintime now;
    getbinuptime(&now);
    const uint64_t ticks4us = uint64_t(now.sec) * ISS_CLOCK_HZ + ((now.frac >> 32) * ISS_CLOCK_HZ >> 32);
    return uint32_t(ticks4us) + f;
}

// The timers, one callout each. Callouts run one after another in the clock's soft interrupt, so a block that
// closed while one of its timers waited for softnet_lock is freed by a later callout, the reaper, when none
// of its own can still be on its way.
static void tcp_timer_rexmt(void* arg);
static void tcp_timer_persist(void* arg);
static void tcp_timer_keep(void* arg);
static void tcp_timer_2msl(void* arg);
static constexpr callout_func timer_functions[TCPT_NTIMERS] = {tcp_timer_rexmt, tcp_timer_persist,
                                                               tcp_timer_keep, tcp_timer_2msl};

void tcp_timer_arm(tcpcb* tp, tcp_timer which, int ticks)
{
    // A closed block waits for the reaper, which frees it with its timers: none may be armed again.
    KASSERT(!(tp->t_flags & TF_DEAD));
    callout_reset(&tp->t_timer[which], max(ticks, 1), timer_functions[which], tp);
}
void tcp_timer_disarm(tcpcb* tp, tcp_timer which) { callout_stop(&tp->t_timer[which]); }
bool tcp_timer_armed(const tcpcb* tp, tcp_timer which) { return callout_pending(&tp->t_timer[which]); }

static void reap(void*)
{
    mutex_guard net(softnet_lock);
    while (tcpcb* tp = dead_blocks) {
        dead_blocks = tp->t_next_dead;
        for (callout& c : tp->t_timer)
            callout_destroy(&c);
        kmem_free(tp, sizeof *tp);
    }
}

// Takes softnet_lock for a timer, unless the block is gone or the timer was stopped or re-armed meanwhile.
static bool timer_begins(tcpcb* tp, tcp_timer which)
{
    mutex_enter(softnet_lock);
    callout* c = &tp->t_timer[which];
    if ((tp->t_flags & TF_DEAD) || callout_pending(c) || !callout_expired(c)) {
        mutex_exit(softnet_lock);
        return false;
    }
    callout_ack(c);
    callout_stop(c); // clears "fired": it is being handled
    return true;
}

static int clamp_ticks(int value, int low_seconds, int high_seconds)
{
    return min(max(value, low_seconds * hz), high_seconds * hz);
}

int tcp_rto_ticks(const tcpcb* tp)
{
    // RTO = SRTT + max(G, 4 RTTVAR), from the scaled values. An estimate dropped after several losses keeps
    // its timeout in the variance until the next measurement.
    const bool measured = tp->t_srtt || tp->t_rttvar;
    const int rto = measured ? (tp->t_srtt >> 3) + max(1, tp->t_rttvar) : TCP_RTO_INITIAL_SECONDS * hz;
    return clamp_ticks(rto, TCP_RTO_MIN_SECONDS, TCP_RTO_MAX_SECONDS);
}

static void tcp_timer_rexmt(void* arg)
{
    auto* tp = static_cast<tcpcb*>(arg);
    if (!timer_begins(tp, TCPT_REXMT))
        return;
    if (++tp->t_rxtshift > TCP_MAXRXTSHIFT) {
        tcp_statinc(TCP_STAT_TIMEOUTDROP);
        tcp_drop(tp, tp->t_softerror ? tp->t_softerror : ETIMEDOUT);
        mutex_exit(softnet_lock);
        return;
    }
    tcp_statinc(TCP_STAT_REXMTTIMEO);
    // Cleared when an acknowledgment moves snd_una.
    const bool again = tp->t_flags & TF_TIMEDOUT;
    tp->t_flags |= TF_TIMEDOUT;
    // Doubling from the computed timeout (RFC 6298 5.5), within the floor and the ceiling.
    tp->t_rxtcur = clamp_ticks(tcp_rto_ticks(tp) << tp->t_rxtshift, TCP_RTO_MIN_SECONDS, TCP_RTO_MAX_SECONDS);
    // After several losses the estimate is no longer trusted (RFC 6298 5.7 allows starting again): the next
    // measurement replaces it, and until then the variance holds the timeout the back-off doubles.
    if (tp->t_rxtshift > TCP_MAXRXTSHIFT / 4) {
        tp->t_rttvar += tp->t_srtt >> 3;
        tp->t_srtt = 0;
    }
    tp->snd_nxt = tp->snd_una;
    tp->t_rtttime = 0; // Karn: a retransmitted segment is not timed
    if (tp->t_state >= TCPS_ESTABLISHED) {
        // The loss window is one segment of the size that goes now (RFC 5681 section 3.1).
        tcp_mss_refresh(tp);
        tp->t_congctl->timeout(tp, again);
    }
    tp->t_dupacks = 0;
    (void)tcp_output(tp);
    mutex_exit(softnet_lock);
}

void tcp_setpersist(tcpcb* tp)
{
    const int base = tcp_rto_ticks(tp);
    const int shift = min(tp->t_rxtshift, TCP_MAXRXTSHIFT);
    tcp_timer_arm(tp, TCPT_PERSIST, clamp_ticks(base << shift, TCP_PERSMIN_SECONDS, TCP_PERSMAX_SECONDS));
    if (tp->t_rxtshift < TCP_MAXRXTSHIFT)
        tp->t_rxtshift++;
}

static void tcp_timer_persist(void* arg)
{
    auto* tp = static_cast<tcpcb*>(arg);
    if (!timer_begins(tp, TCPT_PERSIST))
        return;
    tcp_statinc(TCP_STAT_PERSISTTIMEO);
    // A window probe: tcp_output() sends one byte into the closed window.
    tp->t_flags |= TF_KEEPPROBING;
    tcp_setpersist(tp);
    (void)tcp_output(tp);
    tp->t_flags &= ~TF_KEEPPROBING;
    mutex_exit(softnet_lock);
}

// Keep-alive (RFC 1122 4.2.3.6), and the limit on the time to establish a connection.
static void tcp_timer_keep(void* arg)
{
    auto* tp = static_cast<tcpcb*>(arg);
    if (!timer_begins(tp, TCPT_KEEP))
        return;
    tcp_statinc(TCP_STAT_KEEPTIMEO);
    socket* so = tp->t_inpcb->inp_socket;
    if (tp->t_state < TCPS_ESTABLISHED) {
        tcp_statinc(TCP_STAT_CONNDROPS);
        tcp_drop(tp, tp->t_softerror ? tp->t_softerror : ETIMEDOUT);
    } else if ((so->options & SO_KEEPALIVE) && tp->t_state <= TCPS_CLOSE_WAIT) {
        if (tp->t_keepprobes >= tp->t_keepcnt) {
            tcp_statinc(TCP_STAT_KEEPDROPS);
            tcp_drop(tp, ETIMEDOUT);
        } else {
            // A segment the peer must answer: one byte before what it has acknowledged, with no data.
            tcp_statinc(TCP_STAT_KEEPPROBE);
            tp->t_keepprobes++;
            tcp_respond(tp->t_inpcb, nullptr, 0, tp->rcv_nxt, tp->snd_una - 1, TH_ACK);
            tcp_timer_arm(tp, TCPT_KEEP, tp->t_keepintvl);
        }
    } else
        tcp_timer_arm(tp, TCPT_KEEP, tp->t_keepidle);
    mutex_exit(softnet_lock);
}

static void tcp_timer_2msl(void* arg)
{
    auto* tp = static_cast<tcpcb*>(arg);
    if (!timer_begins(tp, TCPT_2MSL))
        return;
    // TIME-WAIT is over; so is a FIN-WAIT-2 whose socket is closed and whose peer stays silent.
    tcp_close(tp);
    mutex_exit(softnet_lock);
}

void tcp_set_keepalive(tcpcb* tp)
{
    tp->t_keepprobes = 0;
    if (tp->t_state >= TCPS_ESTABLISHED)
        tcp_timer_arm(tp, TCPT_KEEP, tp->t_keepidle);
}

tcpcb* tcp_newtcpcb(inpcb* inp)
{
    auto* tp = static_cast<tcpcb*>(kmem_zalloc(sizeof(tcpcb), KM_NOSLEEP));
    if (!tp)
        return nullptr;
    tp->t_inpcb = inp;
    tp->t_state = TCPS_CLOSED;
    tp->t_congctl = &tcp_newreno;
    for (callout& c : tp->t_timer)
        callout_init(&c, CALLOUT_MPSAFE);
    tp->t_maxseg = uint32_t(tcp_mssdflt);
    tp->t_peermss = uint32_t(tcp_mssdflt);
    tp->t_rxtcur = TCP_RTO_INITIAL_SECONDS * hz;
    tp->t_keepidle = tcp_keepidle * hz;
    tp->t_keepintvl = tcp_keepintvl * hz;
    tp->t_keepcnt = tcp_keepcnt;
    tp->t_keepinit = TCP_KEEPINIT_SECONDS * hz;
    tp->snd_cwnd = TCP_MAXWIN << TCP_MAX_WINSHIFT;
    tp->snd_ssthresh = TCP_MAXWIN << TCP_MAX_WINSHIFT;
    if (tcp_do_rfc1323)
        tp->t_flags |= TF_REQ_SCALE | TF_REQ_TSTMP;
    inp->inp_ppcb = tp;
    inp->inp_ip_ttl = uint8_t(ip_defttl);
    if (ip_mtudisc)
        inp->inp_flags |= INP_MTUDISC;
    return tp;
}

// Segments out of order are not acknowledged yet: the peer sends them again.
static void free_reassembly(tcpcb* tp)
{
    while (tcp_segment* segment = tp->t_reassembly) {
        tp->t_reassembly = segment->next;
        m_freem(segment->data);
        kmem_free(segment, sizeof *segment);
    }
}

tcpcb* tcp_close(tcpcb* tp)
{
    inpcb* inp = tp->t_inpcb;
    socket* so = inp->inp_socket;
    for (int i = 0; i < TCPT_NTIMERS; i++)
        tcp_timer_disarm(tp, tcp_timer(i));
    free_reassembly(tp);
    tp->t_flags |= TF_DEAD;
    tp->t_next_dead = dead_blocks;
    dead_blocks = tp;
    callout_schedule(&reaper, 1);
    inp->inp_ppcb = nullptr;
    tcp_statinc(TCP_STAT_CLOSED);
    soisdisconnected(so);
    inpcb_destroy(inp);
    // A socket that no file refers to any longer goes with its connection; sofree() lets go of the lock.
    if ((so->state & SS_NOFDREF) && so->aborting == 0) {
        sofree(so);
        mutex_enter(softnet_lock);
    }
    return nullptr;
}

tcpcb* tcp_drop(tcpcb* tp, int error)
{
    socket* so = tp->t_inpcb->inp_socket;
    if (tp->t_state >= TCPS_SYN_RECEIVED && tp->t_state != TCPS_TIME_WAIT) {
        tp->t_state = TCPS_CLOSED;
        tcp_respond(tp->t_inpcb, nullptr, 0, tp->rcv_nxt, tp->snd_nxt, TH_RST | TH_ACK);
        tcp_statinc(TCP_STAT_DROPS);
    } else
        tcp_statinc(TCP_STAT_CONNDROPS);
    if (error == ETIMEDOUT && tp->t_softerror)
        error = tp->t_softerror;
    so->error = error;
    return tcp_close(tp);
}

// A segment without data built from nothing: a reset, a challenge or a keep-alive probe. With `about`, the
// segment is sent back to the sender of that packet (whose TCP header is at `about_offset`), and `inp` may be
// null; otherwise it goes to inp's peer. Takes nothing.
void tcp_respond(inpcb* inp, mbuf* about, int about_offset, uint32_t ack, uint32_t seq, uint8_t flags)
{
    if (!about && !inp)
        return;
    const bool v6 = about ? (uint8_t(about->data[0]) >> 4) == 6 : inp->inp_af == AF_INET6;
    if (!about && !v6 && inp->inp_af != AF_INET)
        return;
    in_port_t lport, fport;
    if (about) {
        tcphdr th;
        m_copydata(about, about_offset, sizeof th, &th);
        lport = th.th_dport;
        fport = th.th_sport;
    } else {
        lport = inp->inp_lport;
        fport = inp->inp_fport;
    }
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_HEADER);
    if (!m)
        return;
    const int network = v6 ? int(sizeof(ip6_hdr)) : int(sizeof(struct ip));
    const int length = network + int(sizeof(tcphdr));
    m->data += max_linkhdr;
    m->len = m->pkthdr.len = length;
    memset(m->data, 0, length);
    auto* th = reinterpret_cast<tcphdr*>(m->data + network);
    th->th_sport = lport;
    th->th_dport = fport;
    th->th_seq = htonl(seq);
    th->th_ack = (flags & TH_ACK) ? htonl(ack) : 0;
    th->th_offx2 = uint8_t(sizeof(tcphdr) / 4) << 4;
    th->th_flags = flags;
    if (inp && inp->inp_ppcb && !(flags & TH_RST)) {
        // The window of any other segment: a peer takes it from a probe as well, and what is offered stays
        // offered.
        tcpcb* tp = intotcpcb(inp);
        const uint32_t window = tcp_receive_window(tp, inp->inp_socket);
        th->th_win = htons(uint16_t(window >> tp->rcv_scale));
        if (window > 0 && SEQ_GT(tp->rcv_nxt + window, tp->rcv_adv))
            tp->rcv_adv = tp->rcv_nxt + window;
    }
    tcp_statinc(flags & TH_RST ? TCP_STAT_SNDRST : TCP_STAT_SNDCTRL);
    tcp_statinc(TCP_STAT_SNDTOTAL);
    if (v6) {
        (void)tcp6_family.output(inp, about, m);
        return;
    }
    auto* header = m->data_as<struct ip>();
    header->ip_vhl = ip_make_vhl(sizeof *header);
    header->ip_len = htons(uint16_t(length));
    header->ip_ttl = inp ? inp->inp_ip_ttl : uint8_t(ip_defttl);
    header->ip_p = IPPROTO_TCP;
    if (about) {
        const auto* received = about->data_as<struct ip>();
        header->ip_src = received->ip_dst;
        header->ip_dst = received->ip_src;
    } else {
        header->ip_src = inp->inp_laddr;
        header->ip_dst = inp->inp_faddr;
    }
    th->th_sum = in4_cksum(m, IPPROTO_TCP, sizeof(struct ip), int(sizeof(tcphdr)));
    (void)ip_output(m, nullptr, inp ? &inp->inp_route : nullptr, 0, nullptr, inp);
}

rtentry* tcp_rtentry(inpcb* inp)
{
    return inp->inp_af == AF_INET6 ? tcp6_family.rtentry_of(inp) : inpcb_rtentry(inp);
}

void tcp_rtentry_unref(rtentry* rt, inpcb* inp)
{
    if (inp->inp_af == AF_INET6)
        tcp6_family.rtentry_unref(rt, inp);
    else
        inpcb_rtentry_unref(rt, inp);
}

// The largest segment the route to the peer allows, within what the peer offered (RFC 1191, RFC 9293 3.7.1).
void tcp_mss_from_route(tcpcb* tp)
{
    inpcb* inp = tp->t_inpcb;
    tp->t_mss_generation = rtcache_generation;
    uint32_t mtu = 0;
    if (rtentry* rt = tcp_rtentry(inp)) {
        mtu = rt->rt_rmx.rmx_mtu;
        if (!mtu && rt->rt_ifp)
            mtu = rt->rt_ifp->if_mtu;
        tcp_rtentry_unref(rt, inp);
    }
    uint32_t headers = uint32_t(tcp_network_header_length(inp)) + sizeof(tcphdr);
    if (inp->inp_af == AF_INET6 && tcp6_family.optlen)
        headers += uint32_t(tcp6_family.optlen(inp));
    // The socket's IP options go into every segment's header (after the first hop the record keeps).
    if (inp->inp_af == AF_INET && inp->inp_options)
        headers += uint32_t(inp->inp_options->len) - sizeof(in_addr);
    uint32_t mss = mtu > headers ? mtu - headers : uint32_t(tcp_mssdflt);
    mss = min(mss, tp->t_peermss);
    // The option, padded, travels in every segment; a peer may offer less room than that.
    constexpr uint32_t timestamp_room = TCPOLEN_TIMESTAMP + 2;
    if (tp->t_flags & TF_RCVD_TSTMP)
        mss = mss > timestamp_room ? mss - timestamp_room : 0;
    if (tp->t_usermss)
        mss = min(mss, tp->t_usermss);
    tp->t_maxseg = max(mss, uint32_t(TCP_MSS_MIN));
}

void tcp_mss_refresh(tcpcb* tp)
{
    if (tp->t_mss_generation != rtcache_generation)
        tcp_mss_from_route(tp);
}

void tcp_notify(inpcb* inp, int error)
{
    tcpcb* tp = intotcpcb(inp);
    if (!tp)
        return;
    socket* so = inp->inp_socket;
    // Errors that might pass (RFC 1122 4.2.3.9) are kept for the timeout unless the connection is up.
    if (tp->t_state == TCPS_ESTABLISHED &&
        (error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN))
        return;
    if (tp->t_state < TCPS_ESTABLISHED && tp->t_rxtshift > 3 && tp->t_softerror)
        so->error = error;
    else
        tp->t_softerror = error;
    cv_broadcast(&so->cv);
    sorwakeup(so);
    sowwakeup(so);
}

// "Fragmentation needed": the route learnt the MTU; a smaller segment size and the lost data again.
void tcp_mtudisc(inpcb* inp, int)
{
    tcpcb* tp = intotcpcb(inp);
    if (!tp)
        return;
    const uint32_t before = tp->t_maxseg;
    tcp_mss_from_route(tp);
    if (tp->t_maxseg < before) {
        tcp_statinc(TCP_STAT_PMTUDISC);
        tp->snd_nxt = tp->snd_una;
        tp->t_rtttime = 0; // Karn: the timed segment goes again, and its acknowledgment measures nothing
        (void)tcp_output(tp);
    }
}

// Set when mbufs run short; the fast timer then frees what connections hold out of order.
static bool tcp_drainwanted;

void tcp_drainstub() { tcp_drainwanted = true; }

void tcp_fasttimo()
{
    mutex_guard net(softnet_lock);
    const bool drain = std::exchange(tcp_drainwanted, false);
    for (inpcb* inp : tcbtable.inpt_queue) {
        tcpcb* tp = intotcpcb(inp);
        if (tp && drain)
            free_reassembly(tp);
        if (!tp || (tp->t_flags & TF_DEAD) || !(tp->t_flags & TF_DELACK))
            continue;
        tp->t_flags = (tp->t_flags & ~TF_DELACK) | TF_ACKNOW;
        tcp_statinc(TCP_STAT_DELACK);
        (void)tcp_output(tp);
    }
}

void tcp_ctlinput(int command, const sockaddr* sa, void* parameter)
{
    if (unsigned(command) >= PRC_NCMDS || sa->sa_family != AF_INET || sa->sa_len != sizeof(sockaddr_in))
        return;
    const in_addr faddr = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    if (PRC_IS_REDIRECT(command)) {
        inpcb_notifyall(&tcbtable, faddr, EHOSTUNREACH, inpcb_rtchange);
        return;
    }
    void (*notify)(inpcb*, int) = tcp_notify;
    int error = inetctlerrmap[command];
    if (command == PRC_MSGSIZE) {
        notify = tcp_mtudisc;
        error = EMSGSIZE;
    } else if (command == PRC_QUENCH)
        return; // RFC 6633: source quench is ignored
    if (!error)
        return;
    const auto* inner = static_cast<const struct ip*>(parameter);
    if (!inner || command == PRC_HOSTDEAD) {
        if (notify == tcp_notify)
            inpcb_notifyall(&tcbtable, faddr, error, notify);
        return;
    }
    if (inner->ip_p != IPPROTO_TCP)
        return;
    tcphdr th;
    memcpy(&th, reinterpret_cast<const uint8_t*>(inner) + ip_header_length(*inner), 8);
    // RFC 5927: only an error about data in flight is believed.
    inpcb* inp = inpcb_lookup(&tcbtable, faddr, th.th_dport, inner->ip_src, th.th_sport, nullptr);
    if (!inp || !intotcpcb(inp))
        return;
    const tcpcb* tp = intotcpcb(inp);
    const uint32_t seq = ntohl(th.th_seq);
    if (SEQ_LT(seq, tp->snd_una) || SEQ_GT(seq, tp->snd_max))
        return;
    if (command == PRC_MSGSIZE)
        icmp_mtudisc(inner, true);
    notify(inp, error);
}

void tcp_describe_pcb(const inpcb* inp, kinfo_pcb* record)
{
    if (inp->inp_socket->proto->protocol != IPPROTO_TCP)
        return;
    if (const tcpcb* tp = intotcpcb(inp)) {
        record->tcp_state = uint32_t(tp->t_state);
        record->tcp_flags = uint32_t(tp->t_flags);
    }
}

// RFC 5681 with RFC 6582's recovery. The threshold after a loss is half of what was in flight (its
// equation (4)), not of the window: a sender that had less to send than the window allowed must not go on
// in slow start past what the path was seen to carry.
static uint32_t flight_half(const tcpcb* tp)
{
    return max((tp->snd_max - tp->snd_una) / 2, 2 * tp->t_maxseg);
}

static bool newreno_fast_retransmit(tcpcb* tp)
{
    // RFC 6582 3.2 step 1: no new recovery for losses of what was sent before the last recovery or time-out
    // began (snd_recover is one past that); the time-out, or the recovery under way, answers them.
    if (SEQ_LT(tp->snd_una, tp->snd_recover))
        return false;
    tp->snd_ssthresh = flight_half(tp);
    tp->snd_recover = tp->snd_max;
    tp->t_flags |= TF_RECOVERY;
    tp->snd_cwnd = tp->snd_ssthresh + 3 * tp->t_maxseg;
    return true;
}

static void newreno_fast_retransmit_more(tcpcb* tp) { tp->snd_cwnd += tp->t_maxseg; }

static void newreno_newack(tcpcb* tp, uint32_t acked, uint32_t ack)
{
    if (tp->t_flags & TF_RECOVERY) {
        if (SEQ_LT(ack, tp->snd_recover)) {
            // A partial acknowledgment: the next hole goes again, and the window deflates by what left.
            tp->snd_cwnd = tp->snd_cwnd > acked ? tp->snd_cwnd - acked + tp->t_maxseg : tp->t_maxseg;
            return;
        }
        tp->t_flags &= ~TF_RECOVERY;
        tp->snd_cwnd = min(tp->snd_ssthresh, (tp->snd_max - ack) + tp->t_maxseg);
        return;
    }
    // snd_recover follows the acknowledgments from below, so that it never falls so far behind that the
    // comparison above, which holds within 2 GiB, turns round.
    if (SEQ_GT(ack, tp->snd_recover))
        tp->snd_recover = ack;
    if (tp->snd_cwnd < tp->snd_ssthresh)
        tp->snd_cwnd += min(acked, tp->t_maxseg); // slow start
    else
        tp->snd_cwnd += max(1u, tp->t_maxseg * tp->t_maxseg / tp->snd_cwnd); // congestion avoidance
    tp->snd_cwnd = min(tp->snd_cwnd, TCP_MAXWIN << tp->snd_scale);
}

static void newreno_timeout(tcpcb* tp, bool again)
{
    // A segment that times out again leaves the threshold as its first time-out set it (RFC 5681 3.1): the
    // window is one segment by then, and halving that would end slow start at two.
    if (!again)
        tp->snd_ssthresh = flight_half(tp);
    tp->snd_cwnd = tp->t_maxseg;
    tp->snd_recover = tp->snd_max;
    tp->t_flags &= ~TF_RECOVERY;
}

const tcp_congctl tcp_newreno = {
    .name = "newreno",
    .fast_retransmit = newreno_fast_retransmit,
    .fast_retransmit_more = newreno_fast_retransmit_more,
    .newack = newreno_newack,
    .timeout = newreno_timeout,
};

// Without the IPv6 code there is no IPv6 block, and nothing calls these.
[[gnu::weak]] extern constinit const tcp6_family_ops tcp6_family{};
