// What TCP receives (RFC 9293 3.10.7): checks, the listener's new connections with a bounded queue of those
// half open, the handshake, acceptability and trimming, resets and SYNs checked as RFC 5961 asks,
// acknowledgments with round-trip times (RFC 6298) and congestion control, the send window, urgent data
// (RFC 6093), reassembly of data that came out of order, and the FIN's states.
#include <stdarg.h>

#include "abi/in.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "netinet/tcp_var.h"

constexpr int REASSEMBLY_MAX_SEGMENTS = 256;

namespace {

struct segment_options {
    bool mss_present, scale_present, timestamp_present;
    uint16_t mss;
    uint8_t scale;
    uint32_t tsval, tsecr;
};

// Returns false for an option whose length cannot be.
bool parse_options(const uint8_t* p, int length, bool syn, segment_options* out)
{
    *out = {};
    while (length > 0) {
        const uint8_t kind = p[0];
        if (kind == TCPOPT_EOL)
            break;
        if (kind == TCPOPT_NOP) {
            p++;
            length--;
            continue;
        }
        if (length < 2 || p[1] < 2 || p[1] > length)
            return false;
        const uint8_t size = p[1];
        if (kind == TCPOPT_MAXSEG && size == TCPOLEN_MAXSEG && syn) {
            out->mss_present = true;
            out->mss = load<be16>(p + 2);
        } else if (kind == TCPOPT_WINDOW && size == TCPOLEN_WINDOW && syn) {
            out->scale_present = true;
            out->scale = min(p[2], uint8_t(TCP_MAX_WINSHIFT)); // RFC 7323 2.3: more is taken as 14
        } else if (kind == TCPOPT_TIMESTAMP && size == TCPOLEN_TIMESTAMP) {
            out->timestamp_present = true;
            out->tsval = load<be32>(p + 2);
            out->tsecr = load<be32>(p + 6);
        }
        p += size;
        length -= size;
    }
    return true;
}

// What the SYN of the other side told us.
void take_syn_options(tcpcb* tp, const segment_options& options)
{
    if (options.mss_present) {
        tp->t_flags |= TF_RCVD_MSS;
        tp->t_peermss = options.mss;
    } else
        tp->t_peermss = uint32_t(tcp_mssdflt);
    if (options.scale_present && (tp->t_flags & TF_REQ_SCALE)) {
        tp->t_flags |= TF_RCVD_SCALE;
        tp->snd_scale = options.scale;
    } else
        tp->t_flags &= ~TF_REQ_SCALE;
    if (options.timestamp_present && (tp->t_flags & TF_REQ_TSTMP)) {
        tp->t_flags |= TF_RCVD_TSTMP;
        tp->ts_recent = options.tsval;
    } else
        tp->t_flags &= ~TF_REQ_TSTMP;
    tcp_mss_from_route(tp);
}

// The smallest scale that lets the window cover the receive buffer.
uint8_t wanted_scale(const socket* so)
{
    uint8_t scale = 0;
    while (scale < TCP_MAX_WINSHIFT && (TCP_MAXWIN << scale) < so->rcv.hiwat)
        scale++;
    return scale;
}

void initial_window(tcpcb* tp)
{
    // RFC 5681 3.1, or a count of segments set by net.inet.tcp.init_win.
    const uint32_t mss = tp->t_maxseg;
    tp->snd_cwnd = tcp_init_win > 0 ? uint32_t(tcp_init_win) * mss : min(4 * mss, max(2 * mss, 4380u));
}

void established(tcpcb* tp)
{
    tp->t_state = TCPS_ESTABLISHED;
    tp->t_flags |= TF_SYN_ACKED;
    if ((tp->t_flags & (TF_REQ_SCALE | TF_RCVD_SCALE)) == (TF_REQ_SCALE | TF_RCVD_SCALE))
        tp->rcv_scale = tp->request_r_scale;
    else
        tp->snd_scale = tp->rcv_scale = 0;
    initial_window(tp);
    tcp_statinc(TCP_STAT_CONNECTS);
    tcp_set_keepalive(tp);
}

// RFC 6298 2.2-2.3, in ticks.
void rtt_update(tcpcb* tp, int rtt)
{
    rtt = max(rtt, 1);
    tcp_statinc(TCP_STAT_RTTUPDATED);
    if (!tp->t_srtt) {
        tp->t_srtt = rtt << 3;
        tp->t_rttvar = rtt << 1;
    } else {
        const int delta = rtt - (tp->t_srtt >> 3);
        tp->t_srtt += delta;
        tp->t_rttvar += (delta < 0 ? -delta : delta) - (tp->t_rttvar >> 2);
    }
    tp->t_rtttime = 0;
    tp->t_rxtshift = 0;
    tp->t_rxtcur = tcp_rto_ticks(tp);
}

// Each connection sends at most tcp_challenge_ack_limit a second (RFC 5961, section 7): otherwise every
// forged segment would be answered with one of ours. The budget is the connection's own, so that what one
// connection sends tells nothing of another's.
void challenge_ack(tcpcb* tp)
{
    if (!ppsratecheck(&tp->t_challenge_window, &tp->t_challenge_count, tcp_challenge_ack_limit)) {
        tcp_statinc(TCP_STAT_CHALLENGEACK_LIMITED);
        return;
    }
    tcp_statinc(TCP_STAT_CHALLENGEACK);
    tp->t_flags |= TF_ACKNOW;
    (void)tcp_output(tp);
}

// A segment out of order goes into the queue by sequence; returns false when it is not kept: the queue is
// full, or already holds all the segment brings (copies that a peer sends again would otherwise take the
// room of the segments still missing). The one at rcv_nxt is always taken, since it drains at once:
// refusing it would leave the hole open for good.
bool reassembly_insert(tcpcb* tp, uint32_t seq, int length, bool fin, mbuf* data)
{
    int count = 0;
    const uint32_t end = seq + uint32_t(length);
    bool covered = false;
    tcp_segment** link = &tp->t_reassembly;
    while (*link && SEQ_LEQ((*link)->seq, seq)) {
        const tcp_segment* queued = *link;
        const uint32_t queued_end = queued->seq + uint32_t(queued->length);
        covered |= SEQ_GT(queued_end, end) || (queued_end == end && (queued->fin || !fin));
        link = &(*link)->next;
        count++;
    }
    if (covered) {
        tcp_statinc(TCP_STAT_RCVDUPPACK);
        return false;
    }
    for (tcp_segment* rest = *link; rest; rest = rest->next)
        count++;
    if (count >= REASSEMBLY_MAX_SEGMENTS && seq != tp->rcv_nxt)
        return false;
    auto* segment = static_cast<tcp_segment*>(kmem_alloc(sizeof(tcp_segment), KM_NOSLEEP));
    if (!segment)
        return false;
    *segment = {.next = *link, .seq = seq, .length = length, .fin = fin, .data = data};
    *link = segment;
    return true;
}

// Appends in-order data from `seq` to the receive buffer, taking the urgent byte out of it when the
// socket reads that out of line.
void receive_append(tcpcb* tp, socket* so, mbuf* data, uint32_t seq, int length)
{
    // A socket shut for reading takes nothing more. The data is acknowledged all the same and thrown away,
    // so the window stays open and the peer is not held up.
    if (so->state & SS_CANTRCVMORE) {
        m_freem(data);
        return;
    }
    const uint32_t urgent_byte = tp->rcv_up - 1;
    if ((tp->t_oobflags & TCPOOB_PENDING) && SEQ_GEQ(urgent_byte, seq) && SEQ_LT(urgent_byte, seq + length)) {
        const int at = int(urgent_byte - seq);
        m_copydata(data, at, 1, &tp->t_iobc);
        tp->t_oobflags = (tp->t_oobflags & ~TCPOOB_PENDING) | TCPOOB_HAVEDATA;
        mbuf* rest = at + 1 < length ? m_split(data, at + 1, MB_DONTWAIT) : nullptr;
        if (at + 1 < length && !rest) {
            // No memory to cut the chain: the byte stays in line, where a reader still finds it.
            tp->t_oobflags = TCPOOB_HADDATA;
            sbappendstream(&so->rcv, data);
            return;
        }
        m_adj(data, -1);
        if (at > 0)
            sbappendstream(&so->rcv, data);
        else
            m_freem(data);
        if (rest)
            sbappendstream(&so->rcv, rest);
        return;
    }
    sbappendstream(&so->rcv, data);
}

// Appends what the queue holds from rcv_nxt on; returns whether a FIN came in order.
bool reassembly_drain(tcpcb* tp, socket* so)
{
    bool fin = false;
    while (tcp_segment* segment = tp->t_reassembly) {
        if (SEQ_GT(segment->seq, tp->rcv_nxt))
            break;
        tp->t_reassembly = segment->next;
        const uint32_t overlap = tp->rcv_nxt - segment->seq;
        if (int64_t(overlap) > segment->length || (int64_t(overlap) == segment->length && !segment->fin)) {
            m_freem(segment->data);
        } else {
            m_adj(segment->data, int(overlap));
            const int length = segment->length - int(overlap);
            const uint32_t seq = tp->rcv_nxt;
            tp->rcv_nxt += uint32_t(length);
            if (length)
                receive_append(tp, so, segment->data, seq, length);
            else
                m_freem(segment->data);
            if (segment->fin)
                fin = true;
        }
        kmem_free(segment, sizeof *segment);
        if (fin)
            break;
    }
    return fin;
}

// RFC 9293 3.10.7.4's four cases.
bool acceptable(const tcpcb* tp, uint32_t seq, uint32_t length, uint32_t window)
{
    if (length == 0)
        return window == 0 ? seq == tp->rcv_nxt
                           : SEQ_GEQ(seq, tp->rcv_nxt) && SEQ_LT(seq, tp->rcv_nxt + window);
    if (window == 0)
        return false;
    const uint32_t last = seq + length - 1;
    return (SEQ_GEQ(seq, tp->rcv_nxt) && SEQ_LT(seq, tp->rcv_nxt + window)) ||
           (SEQ_GEQ(last, tp->rcv_nxt) && SEQ_LT(last, tp->rcv_nxt + window));
}

void reply_reset(mbuf* m, int offset, const tcphdr& th, uint32_t seq, uint32_t ack, uint32_t length)
{
    if (th.th_flags & TH_RST)
        return;
    if (th.th_flags & TH_ACK)
        tcp_respond(nullptr, m, offset, 0, ack, TH_RST);
    else
        tcp_respond(nullptr, m, offset,
                    seq + length + ((th.th_flags & TH_SYN) ? 1 : 0) + ((th.th_flags & TH_FIN) ? 1 : 0), 0,
                    TH_RST | TH_ACK);
}

// Data that came on a SYN (RFC 9293 3.10.7.2-3), as much as the receive buffer takes: it waits there, and
// is acknowledged, until the connection is established and read. A FIN with it comes again.
void take_syn_data(tcpcb* tp, mbuf* m, int data_offset, int length)
{
    socket* so = tp->t_inpcb->inp_socket;
    const int taken = min(length, int(sbspace(&so->rcv)));
    if (taken <= 0)
        return;
    mbuf* data = m_copym(m, data_offset, taken, MB_DONTWAIT);
    if (!data)
        return; // not acknowledged: the peer sends it again
    sbappendstream(&so->rcv, data);
    tp->rcv_nxt += uint32_t(taken);
    tp->rcv_adv = tp->rcv_up = tp->rcv_nxt;
    tcp_statadd(TCP_STAT_RCVBYTE, uint32_t(taken));
    sorwakeup(so);
}

// A SYN for a listener: a new socket on the incomplete queue, in SYN-RECEIVED. When the queue is full its
// oldest entry makes room. Returns false when the listener went away meanwhile.
bool passive_open(inpcb* listener_inp, mbuf* m, const tcp_endpoints& where, const tcphdr& th, uint32_t seq,
                  uint32_t window, const segment_options& options, int data_offset, int length, bool* retry)
{
    socket* listener = listener_inp->inp_socket;
    socket* so = sonewconn(listener, false);
    if (!so) {
        if (socket* oldest = listener->queues[SOQ_INCOMPLETE].first()) {
            tcp_statinc(TCP_STAT_LISTENOVERFLOW);
            soqremque(oldest, SOQ_INCOMPLETE);
            soabort(oldest); // lets go of the lock
            mutex_enter(softnet_lock);
            *retry = true; // the listener may be gone: look it up again
            return false;
        }
        tcp_statinc(TCP_STAT_LISTENDROP);
        return false;
    }
    auto* inp = static_cast<inpcb*>(so->pcb);
    tcpcb* tp = intotcpcb(inp);
    const tcpcb* ltp = intotcpcb(listener_inp);
    if (where.family == AF_INET6) {
        memcpy(inp->in6p_ip6.ip6_src, &where.dst6, sizeof where.dst6);
        memcpy(inp->in6p_ip6.ip6_dst, &where.src6, sizeof where.src6);
        inp->in6p_hops = listener_inp->in6p_hops;
        inp->inp_flags |= listener_inp->inp_flags & IN6P_IPV6_V6ONLY;
    } else {
        inp->inp_laddr = where.dst;
        inp->inp_faddr = where.src;
    }
    inp->inp_lport = th.th_dport;
    inp->inp_fport = th.th_sport;
    inp->inp_ip_ttl = listener_inp->inp_ip_ttl;
    inp->inp_ip_tos = listener_inp->inp_ip_tos;
    inp->inp_flags = (inp->inp_flags & ~INP_MTUDISC) | (listener_inp->inp_flags & INP_MTUDISC);
    inpcb_set_state(inp, INP_CONNECTED);
    tp->t_flags = (tp->t_flags & ~(TF_NODELAY | TF_REQ_SCALE | TF_REQ_TSTMP)) |
                  (ltp->t_flags & (TF_NODELAY | TF_REQ_SCALE | TF_REQ_TSTMP));
    tp->t_keepidle = ltp->t_keepidle;
    tp->t_keepintvl = ltp->t_keepintvl;
    tp->t_keepcnt = ltp->t_keepcnt;
    tp->t_keepinit = ltp->t_keepinit;
    tp->irs = seq;
    tp->rcv_nxt = seq + 1;
    tp->rcv_adv = tp->rcv_up = tp->rcv_nxt;
    tp->iss = tcp_new_iss(inp);
    tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->snd_recover = tp->iss;
    tp->ts_offset = cprng_fast32();
    tp->request_r_scale = wanted_scale(so);
    take_syn_options(tp, options);
    tp->snd_wnd = window; // never scaled in a SYN
    tp->snd_wl1 = seq;
    tp->t_state = TCPS_SYN_RECEIVED;
    take_syn_data(tp, m, data_offset, length);
    tcp_timer_arm(tp, TCPT_KEEP, tp->t_keepinit);
    tcp_statinc(TCP_STAT_ACCEPTS);
    tp->t_flags |= TF_ACKNOW;
    (void)tcp_output(tp);
    return true;
}

} // namespace

void tcp_input(mbuf* m, ...)
{
    va_list args;
    va_start(args, m);
    const int offset = va_arg(args, int);
    va_end(args);

    const auto* header = m->data_as<struct ip>();
    const tcp_endpoints where = {
        .family = AF_INET, .src = header->ip_src, .dst = header->ip_dst, .src6 = {}, .dst6 = {}};
    tcp_input_segment(m, offset, int(ntohs(header->ip_len)) - offset, where);
}

static bool is_group(const tcp_endpoints& where)
{
    if (where.family == AF_INET6)
        return where.src6.s6_addr[0] == 0xff || where.dst6.s6_addr[0] == 0xff;
    return IN_MULTICAST(ntohl(where.dst.s_addr)) || IN_MULTICAST(ntohl(where.src.s_addr));
}

static uint16_t segment_cksum(mbuf* m, int offset, int total, const tcp_endpoints& where)
{
    return where.family == AF_INET6 ? tcp6_family.cksum(m, offset, total)
                                    : in4_cksum(m, IPPROTO_TCP, offset, total);
}

// The connection a segment is for, or the listener its destination is bound to.
static inpcb* find_block(const tcp_endpoints& where, const tcphdr& th)
{
    if (where.family == AF_INET6)
        return tcp6_family.lookup(where, th.th_sport, th.th_dport);
    if (inpcb* inp = inpcb_lookup(&tcbtable, where.src, th.th_sport, where.dst, th.th_dport, nullptr))
        return inp;
    return inpcb_lookup_bound(&tcbtable, where.dst, th.th_dport);
}

void tcp_input_segment(mbuf* m, int offset, int total, const tcp_endpoints& where)
{
    tcp_statinc(TCP_STAT_RCVTOTAL);
    if (total < int(sizeof(tcphdr))) {
        tcp_statinc(TCP_STAT_RCVSHORT);
        m_freem(m);
        return;
    }
    if (m->len < offset + int(sizeof(tcphdr)) && !(m = m_pullup(m, offset + int(sizeof(tcphdr))))) {
        tcp_statinc(TCP_STAT_RCVSHORT);
        return;
    }
    tcphdr th;
    memcpy(&th, m->data + offset, sizeof th);
    const int header_length = (th.th_offx2 >> 4) * 4;
    if (header_length < int(sizeof(tcphdr)) || header_length > total) {
        tcp_statinc(TCP_STAT_RCVBADOFF);
        m_freem(m);
        return;
    }
    if (m->len < offset + header_length && !(m = m_pullup(m, offset + header_length))) {
        tcp_statinc(TCP_STAT_RCVSHORT);
        return;
    }
    const bool looped = m->flags & MF_LOOP;
    if ((!looped || tcp_do_loopback_cksum) && segment_cksum(m, offset, total, where) != 0) {
        tcp_statinc(TCP_STAT_RCVBADSUM);
        m_freem(m);
        return;
    }
    // Never to or from a broadcast or group address.
    if ((m->flags & (MF_BCAST | MF_MCAST)) || is_group(where)) {
        m_freem(m);
        return;
    }
    segment_options options;
    if (!parse_options(reinterpret_cast<const uint8_t*>(m->data + offset + sizeof(tcphdr)),
                       header_length - int(sizeof(tcphdr)), th.th_flags & TH_SYN, &options)) {
        tcp_statinc(TCP_STAT_RCVBADOPT);
        m_freem(m);
        return;
    }
    uint32_t seq = ntohl(th.th_seq);
    const uint32_t ack = ntohl(th.th_ack);
    const uint32_t raw_window = ntohs(th.th_win);
    uint32_t urgent = ntohs(th.th_urp);
    int length = total - header_length;
    uint8_t flags = th.th_flags;
    const int data_offset = offset + header_length;

    inpcb* inp;
    tcpcb* tp;
    socket* so;
    for (bool retried = false;;) {
        inp = find_block(where, th);
        tp = inp ? intotcpcb(inp) : nullptr;
        if (!tp || tp->t_state == TCPS_CLOSED) {
            tcp_statinc(TCP_STAT_NOPORT);
            reply_reset(m, offset, th, seq, ack, uint32_t(length));
            m_freem(m);
            return;
        }
        so = inp->inp_socket;
        if (tp->t_state != TCPS_LISTEN)
            break;
        if (flags & TH_RST) {
            m_freem(m);
            return;
        }
        if (flags & TH_ACK) {
            reply_reset(m, offset, th, seq, ack, uint32_t(length));
            m_freem(m);
            return;
        }
        if (!(flags & TH_SYN)) {
            m_freem(m);
            return;
        }
        bool retry = false;
        passive_open(inp, m, where, th, seq, raw_window, options, data_offset, length, &retry);
        if (!retry || retried) {
            m_freem(m);
            return;
        }
        retried = true;
    }

    tcp_statinc(TCP_STAT_RCVPACK);
    if (tp->t_state == TCPS_SYN_SENT) {
        const bool ack_ok = (flags & TH_ACK) && SEQ_GT(ack, tp->iss) && SEQ_LEQ(ack, tp->snd_max);
        if ((flags & TH_ACK) && !ack_ok) {
            reply_reset(m, offset, th, seq, ack, uint32_t(length));
            m_freem(m);
            return;
        }
        if (flags & TH_RST) {
            if (ack_ok)
                tcp_drop(tp, ECONNREFUSED);
            m_freem(m);
            return;
        }
        if (!(flags & TH_SYN)) {
            m_freem(m);
            return;
        }
        tp->irs = seq;
        tp->rcv_nxt = seq + 1;
        tp->rcv_adv = tp->rcv_up = tp->rcv_nxt;
        take_syn_options(tp, options);
        tp->snd_wnd = raw_window;
        tp->snd_wl1 = seq;
        if (ack_ok) {
            tp->snd_wl2 = ack;
            tp->snd_una = ack;
            tp->t_flags &= ~TF_TIMEDOUT;
            if (SEQ_LT(tp->snd_nxt, tp->snd_una))
                tp->snd_nxt = tp->snd_una;
            tcp_timer_disarm(tp, TCPT_REXMT);
            if (tp->t_rtttime)
                rtt_update(tp, getticks() - tp->t_rtttime);
            established(tp);
            soisconnected(so);
            take_syn_data(tp, m, data_offset, length);
        } else {
            // Both opened at once; data with the SYN comes again. Our SYN goes again, with the
            // acknowledgment of theirs (RFC 9293 3.10.7.3).
            tp->t_state = TCPS_SYN_RECEIVED;
            tp->snd_nxt = tp->snd_una;
        }
        tp->t_flags |= TF_ACKNOW;
        (void)tcp_output(tp);
        m_freem(m);
        return;
    }

    // Both opened at once (RFC 9293 figure 8): the peer's SYN,ACK repeats the SYN we have and acknowledges
    // ours, which completes the handshake. A connection of a listener takes no SYN,ACK.
    if (tp->t_state == TCPS_SYN_RECEIVED && !so->head &&
        (flags & (TH_SYN | TH_ACK | TH_RST)) == (TH_SYN | TH_ACK) && seq + 1 == tp->rcv_nxt &&
        SEQ_GT(ack, tp->snd_una) && SEQ_LEQ(ack, tp->snd_max)) {
        flags &= ~TH_SYN;
        seq++;
        urgent = urgent > 1 ? urgent - 1 : 0;
        if (!urgent)
            flags &= ~TH_URG;
    }

    // Timestamps: the newest from the peer that covers what we acknowledge (RFC 7323 4.3).
    if (options.timestamp_present && (tp->t_flags & TF_RCVD_TSTMP) && SEQ_LEQ(seq, tp->last_ack_sent) &&
        SEQ_LT(tp->last_ack_sent, seq + uint32_t(length) + ((flags & (TH_SYN | TH_FIN)) ? 1 : 0)))
        tp->ts_recent = options.tsval;

    const uint32_t offered = SEQ_GT(tp->rcv_adv, tp->rcv_nxt) ? tp->rcv_adv - tp->rcv_nxt : 0;
    const uint32_t window = max(uint32_t(sbspace(&so->rcv)), offered);
    const uint32_t occupied = uint32_t(length) + ((flags & TH_SYN) ? 1 : 0) + ((flags & TH_FIN) ? 1 : 0);

    // Resets (RFC 5961 3.2): only one at exactly rcv_nxt is believed; one elsewhere in the window is
    // challenged.
    if (flags & TH_RST) {
        if (seq == tp->rcv_nxt) {
            if (tp->t_state == TCPS_SYN_RECEIVED || tp->t_state >= TCPS_CLOSING) {
                if (tp->t_state == TCPS_SYN_RECEIVED)
                    so->error = ECONNREFUSED;
                tcp_close(tp);
            } else {
                so->error = ECONNRESET;
                tp->t_state = TCPS_CLOSED;
                tcp_statinc(TCP_STAT_DROPS);
                tcp_close(tp);
            }
        } else if (acceptable(tp, seq, 0, max(window, 1u)))
            challenge_ack(tp);
        m_freem(m);
        return;
    }
    // A FIN needs no room in the buffer: a closed window takes one at its edge (with nothing new before it),
    // or a peer whose data filled the window could not end its half until ours is read.
    const bool fin_at_closed_edge = window == 0 && (flags & TH_FIN) && seq + uint32_t(length) == tp->rcv_nxt;
    if (!fin_at_closed_edge && !acceptable(tp, seq, occupied, window)) {
        tcp_statinc(SEQ_LT(seq, tp->rcv_nxt) ? TCP_STAT_RCVDUPPACK : TCP_STAT_RCVPACKAFTERWIN);
        // In TIME_WAIT the peer's FIN, sent again, ends just below rcv_nxt: the wait starts again.
        if (tp->t_state == TCPS_TIME_WAIT && (flags & TH_FIN) && seq + uint32_t(length) + 1 == tp->rcv_nxt)
            tcp_timer_arm(tp, TCPT_2MSL, 2 * TCP_MSL_SECONDS * hz);
        tp->t_flags |= TF_ACKNOW;
        (void)tcp_output(tp);
        m_freem(m);
        return;
    }
    // A SYN on a synchronized connection is challenged (RFC 5961 4.2).
    if (flags & TH_SYN) {
        challenge_ack(tp);
        m_freem(m);
        return;
    }

    // Trim what we have, and what lies past the window.
    mbuf_chain data(m);
    m_adj(data, data_offset);
    if (SEQ_LT(seq, tp->rcv_nxt)) {
        const uint32_t duplicate = tp->rcv_nxt - seq;
        tcp_statinc(TCP_STAT_RCVPARTDUPPACK);
        m_adj(data, int(duplicate));
        length -= int(duplicate);
        seq += duplicate;
        urgent = urgent > duplicate ? urgent - duplicate : 0;
        if (!urgent)
            flags &= ~TH_URG;
    }
    if (SEQ_GT(seq + uint32_t(length), tp->rcv_nxt + window)) {
        const uint32_t beyond = seq + uint32_t(length) - (tp->rcv_nxt + window);
        m_adj(data, -int(beyond));
        length -= int(beyond);
        flags &= ~TH_FIN;
        tcp_statinc(TCP_STAT_RCVPACKAFTERWIN);
    }
    // Data for a socket that is closed resets the connection (RFC 9293 3.10.7.4).
    if ((so->state & SS_NOFDREF) && tp->t_state > TCPS_CLOSE_WAIT && length > 0) {
        tcp_statinc(TCP_STAT_RCVAFTERCLOSE);
        tcp_drop(tp, ECONNRESET);
        return;
    }
    if (!(flags & TH_ACK))
        return;

    // Acknowledgments. One for what was never sent is answered and dropped (RFC 5961 5.2).
    if (SEQ_GT(ack, tp->snd_max) || SEQ_LT(ack, tp->snd_una - tp->max_sndwnd)) {
        tcp_statinc(TCP_STAT_RCVACKTOOMUCH);
        challenge_ack(tp);
        return;
    }
    if (tp->t_state == TCPS_SYN_RECEIVED) {
        if (!SEQ_GT(ack, tp->snd_una)) {
            tcp_respond(inp, nullptr, 0, 0, ack, TH_RST); // an acknowledgment of nothing we sent
            return;
        }
        established(tp);
        tp->snd_wl1 = seq - 1; // take the window below
        soisconnected(so);
        if (so->state & SS_CANTSENDMORE)
            tp->t_state = TCPS_FIN_WAIT_1; // closed during the handshake: the FIN goes now
    }
    const uint32_t window_now = raw_window << tp->snd_scale;
    bool our_fin_acked = false;
    if (SEQ_LEQ(ack, tp->snd_una)) {
        // A duplicate: three in a row start fast retransmit (RFC 5681 3.2).
        if (length == 0 && window_now == tp->snd_wnd && ack == tp->snd_una &&
            tcp_timer_armed(tp, TCPT_REXMT) && !(flags & TH_FIN)) {
            tcp_statinc(TCP_STAT_RCVDUPACK);
            if (++tp->t_dupacks == 3) {
                if (tp->t_congctl->fast_retransmit(tp)) {
                    tcp_statinc(TCP_STAT_FASTREXMT);
                    const uint32_t next = tp->snd_nxt, cwnd = tp->snd_cwnd;
                    tcp_timer_disarm(tp, TCPT_REXMT);
                    tp->t_rtttime = 0;
                    tp->snd_nxt = ack;
                    tp->snd_cwnd = tp->t_maxseg;
                    (void)tcp_output(tp);
                    tp->snd_cwnd = cwnd;
                    if (SEQ_GT(next, tp->snd_nxt))
                        tp->snd_nxt = next;
                }
            } else if (tp->t_dupacks > 3 && (tp->t_flags & TF_RECOVERY)) {
                tp->t_congctl->fast_retransmit_more(tp);
                (void)tcp_output(tp);
            }
        } else if (ack != tp->snd_una || length)
            tp->t_dupacks = 0;
    } else {
        const uint32_t acked = ack - tp->snd_una;
        tcp_statinc(TCP_STAT_RCVACKPACK);
        tcp_statadd(TCP_STAT_RCVACKBYTE, acked);
        if (tp->t_rtttime && SEQ_GT(ack, tp->t_rtseq))
            rtt_update(tp, getticks() - tp->t_rtttime);
        const bool partial = (tp->t_flags & TF_RECOVERY) && SEQ_LT(ack, tp->snd_recover);
        tp->t_congctl->newack(tp, acked, ack);
        if (!partial)
            tp->t_dupacks = 0;
        if (ack == tp->snd_max)
            tcp_timer_disarm(tp, TCPT_REXMT);
        else if (!tcp_timer_armed(tp, TCPT_PERSIST))
            tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
        const uint32_t buffered = uint32_t(so->snd.used.bytes);
        if (acked > buffered) {
            sbdrop(&so->snd, buffered);
            our_fin_acked = (tp->t_flags & TF_SENTFIN) != 0;
        } else
            sbdrop(&so->snd, acked);
        // With nothing left to send there is no window to probe for; a later write arms the timer again.
        if (ack == tp->snd_max && so->snd.used.bytes == 0 && tcp_timer_armed(tp, TCPT_PERSIST)) {
            tcp_timer_disarm(tp, TCPT_PERSIST);
            tp->t_rxtshift = 0;
        }
        sowwakeup(so);
        tp->snd_una = ack;
        tp->t_flags &= ~TF_TIMEDOUT;
        if (SEQ_LT(tp->snd_nxt, tp->snd_una))
            tp->snd_nxt = tp->snd_una;
        if (partial) {
            // RFC 6582 3.2: the next hole goes at once.
            const uint32_t next = tp->snd_nxt, cwnd = tp->snd_cwnd;
            tp->snd_nxt = ack;
            tp->snd_cwnd = tp->t_maxseg;
            (void)tcp_output(tp);
            tp->snd_cwnd = cwnd;
            if (SEQ_GT(next, tp->snd_nxt))
                tp->snd_nxt = next;
        }
        if (our_fin_acked) {
            switch (tp->t_state) {
            case TCPS_FIN_WAIT_1:
                tp->t_state = TCPS_FIN_WAIT_2;
                // A peer that never closes must not keep a closed socket's connection for ever.
                if (so->state & SS_CANTRCVMORE) {
                    soisdisconnected(so);
                    tcp_timer_arm(tp, TCPT_2MSL, 2 * TCP_MSL_SECONDS * hz);
                }
                break;
            case TCPS_CLOSING:
                tp->t_state = TCPS_TIME_WAIT;
                for (int i = 0; i < TCPT_NTIMERS; i++)
                    tcp_timer_disarm(tp, tcp_timer(i));
                tcp_timer_arm(tp, TCPT_2MSL, 2 * TCP_MSL_SECONDS * hz);
                soisdisconnected(so);
                break;
            case TCPS_LAST_ACK:
                tcp_close(tp);
                return;
            default:
                break;
            }
        }
    }
    if (tp->t_state == TCPS_TIME_WAIT) {
        // A repeated FIN: acknowledged, and the wait starts again. A bare acknowledgment is not answered, or
        // two ends in this state (after a simultaneous close, or a socket connected to itself) would answer
        // each other's for ever.
        if (flags & TH_FIN) {
            tcp_timer_arm(tp, TCPT_2MSL, 2 * TCP_MSL_SECONDS * hz);
            tp->t_flags |= TF_ACKNOW;
            (void)tcp_output(tp);
        }
        return;
    }

    // The send window (RFC 9293 3.10.7.4, fifth check).
    if (SEQ_LT(tp->snd_wl1, seq) ||
        (tp->snd_wl1 == seq &&
         (SEQ_LT(tp->snd_wl2, ack) || (tp->snd_wl2 == ack && window_now > tp->snd_wnd)))) {
        if (tp->snd_wl2 == ack && window_now > tp->snd_wnd)
            tcp_statinc(TCP_STAT_RCVWINUPD);
        tp->snd_wnd = window_now;
        tp->snd_wl1 = seq;
        tp->snd_wl2 = ack;
        tp->max_sndwnd = max(tp->max_sndwnd, tp->snd_wnd);
    }
    if (tp->t_state >= TCPS_ESTABLISHED)
        tcp_set_keepalive(tp);

    // Urgent data (RFC 6093): the pointer is the sequence number just past the urgent byte, and the owner is
    // told. The byte stays in line with SO_OOBINLINE; otherwise it is kept aside for MSG_OOB.
    // Data, urgent or not, is taken until the peer's FIN, also after our own.
    const bool accepts_data =
        tp->t_state == TCPS_ESTABLISHED || tp->t_state == TCPS_FIN_WAIT_1 || tp->t_state == TCPS_FIN_WAIT_2;
    if ((flags & TH_URG) && urgent && accepts_data) {
        if (urgent > uint32_t(length))
            tcp_statinc(TCP_STAT_BADURGENT); // past this segment's data: it takes effect when that arrives
        const uint32_t up = seq + urgent;
        if (SEQ_LEQ(up, tp->rcv_nxt + window) && SEQ_GT(up, tp->rcv_up)) {
            tp->rcv_up = up;
            // A new urgent byte: the last one, read or not, is forgotten.
            tp->t_oobflags = so->options & SO_OOBINLINE ? 0 : TCPOOB_PENDING;
            so->oobmark = so->rcv.used.bytes + (tp->rcv_up - tp->rcv_nxt) - 1;
            if (so->oobmark == 0)
                so->state |= SS_RCVATMARK;
            sohasoutofband(so);
        }
    } else if (SEQ_GT(tp->rcv_nxt, tp->rcv_up))
        tp->rcv_up = tp->rcv_nxt;

    // Data, and the FIN.
    bool fin = false;
    if ((length > 0 || (flags & TH_FIN)) && accepts_data) {
        const bool in_order = seq == tp->rcv_nxt && !tp->t_reassembly;
        if (in_order) {
            tp->rcv_nxt += uint32_t(length);
            tcp_statadd(TCP_STAT_RCVBYTE, uint32_t(length));
            if (length)
                receive_append(tp, so, data.release(), seq, length);
            fin = flags & TH_FIN;
        } else {
            tcp_statinc(TCP_STAT_RCVOOPACK);
            if (reassembly_insert(tp, seq, length, flags & TH_FIN, data))
                (void)data.release();
            fin = reassembly_drain(tp, so);
        }
        if (length)
            sorwakeup(so);
        // Data in order is acknowledged at every second segment, or by the fast timer (RFC 1122 4.2.3.2,
        // RFC 5681 4.2); anything else at once, so that the peer learns of a hole quickly.
        if (in_order && length > 0 && !fin && !(tp->t_flags & TF_DELACK))
            tp->t_flags |= TF_DELACK;
        else
            tp->t_flags |= TF_ACKNOW;
    } else if ((length > 0 || (flags & TH_FIN)) && tp->t_state >= TCPS_CLOSE_WAIT) {
        tp->t_flags |= TF_ACKNOW; // a repeat of what ended the peer's half
    }
    if (fin) {
        socantrcvmore(so);
        tp->rcv_nxt++;
        tp->t_flags |= TF_ACKNOW;
        switch (tp->t_state) {
        case TCPS_ESTABLISHED:
            tp->t_state = TCPS_CLOSE_WAIT;
            break;
        case TCPS_FIN_WAIT_1:
            tp->t_state = TCPS_CLOSING;
            break;
        case TCPS_FIN_WAIT_2:
            tp->t_state = TCPS_TIME_WAIT;
            for (int i = 0; i < TCPT_NTIMERS; i++)
                tcp_timer_disarm(tp, tcp_timer(i));
            tcp_timer_arm(tp, TCPT_2MSL, 2 * TCP_MSL_SECONDS * hz);
            soisdisconnected(so);
            break;
        default:
            break;
        }
    }
    (void)tcp_output(tp);
}
