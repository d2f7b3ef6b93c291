// What TCP sends: as much of the send buffer as the peer's window and the congestion window allow, in
// segments of at most the connection's size, with SYN, FIN, acknowledgments, window updates, urgent data
// (RFC 6093) and the options of RFC 9293 and RFC 7323.
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/route.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "netinet/tcp_var.h"

// The flags each state sends with.
static constexpr uint8_t state_flags[TCP_NSTATES] = {
    TH_RST | TH_ACK, 0,      TH_SYN, TH_SYN | TH_ACK, TH_ACK, TH_ACK, TH_FIN | TH_ACK, TH_FIN | TH_ACK,
    TH_FIN | TH_ACK, TH_ACK, TH_ACK};

uint32_t tcp_timestamp_now(const tcpcb* tp) { return uint32_t(getticks()) + tp->ts_offset; }

// The segment size we offer: what the interface towards the peer carries.
static uint32_t offered_mss(tcpcb* tp)
{
    uint32_t mtu = 0;
    if (rtentry* rt = tcp_rtentry(tp->t_inpcb)) {
        if (rt->rt_ifp)
            mtu = rt->rt_ifp->if_mtu;
        tcp_rtentry_unref(rt, tp->t_inpcb);
    }
    const uint32_t headers = uint32_t(tcp_network_header_length(tp->t_inpcb)) + sizeof(tcphdr);
    return mtu > headers ? min(mtu - headers, uint32_t(TCP_MAXWIN)) : uint32_t(tcp_mssdflt);
}

static int build_options(tcpcb* tp, uint8_t flags, uint8_t* options)
{
    int length = 0;
    if (flags & TH_SYN) {
        const uint32_t mss = offered_mss(tp);
        options[length++] = TCPOPT_MAXSEG;
        options[length++] = TCPOLEN_MAXSEG;
        store<be16>(options + length, uint16_t(mss));
        length += 2;
        if ((tp->t_flags & TF_REQ_SCALE) && (!(flags & TH_ACK) || (tp->t_flags & TF_RCVD_SCALE))) {
            options[length++] = TCPOPT_NOP;
            options[length++] = TCPOPT_WINDOW;
            options[length++] = TCPOLEN_WINDOW;
            options[length++] = tp->request_r_scale;
        }
    }
    if ((tp->t_flags & TF_REQ_TSTMP) && !(flags & TH_RST) &&
        ((flags & (TH_SYN | TH_ACK)) == TH_SYN || (tp->t_flags & TF_RCVD_TSTMP))) {
        options[length++] = TCPOPT_NOP;
        options[length++] = TCPOPT_NOP;
        options[length++] = TCPOPT_TIMESTAMP;
        options[length++] = TCPOLEN_TIMESTAMP;
        store<be32>(options + length, tcp_timestamp_now(tp));
        store<be32>(options + length + 4, tp->ts_recent);
        length += 8;
    }
    return length;
}

uint32_t tcp_receive_window(const tcpcb* tp, const socket* so)
{
    uint32_t window = uint32_t(sbspace(&so->rcv));
    if (window < so->rcv.hiwat / 4 && window < tp->t_maxseg)
        window = 0; // no silly windows (RFC 9293 3.8.6.2.2)
    window = min(window, TCP_MAXWIN << tp->rcv_scale);
    if (SEQ_GT(tp->rcv_adv, tp->rcv_nxt))
        window = max(window, tp->rcv_adv - tp->rcv_nxt);
    return window;
}

static int send_segment(tcpcb* tp, socket* so, uint32_t offset, uint32_t length, uint8_t flags,
                        bool* progress)
{
    inpcb* inp = tp->t_inpcb;
    uint8_t options[TCP_MAXOLEN];
    const int options_length = build_options(tp, flags, options);
    const int network = tcp_network_header_length(inp);
    const int header_length = network + int(sizeof(tcphdr)) + options_length;
    // t_maxseg already leaves room for the timestamps, the only option after the SYN.
    length = min(length, tp->t_maxseg);
    if (offset + length < so->snd.used.bytes)
        flags &= ~TH_FIN;

    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_HEADER);
    if (!m)
        return ENOBUFS;
    m->data += max_linkhdr;
    m->len = header_length;
    if (length) {
        if (int(length) <= MHLEN - max_linkhdr - header_length) {
            m_copydata(so->snd.first, int(offset), int(length), m->data + header_length);
            m->len += int(length);
        } else if (!(m->next = m_copym(so->snd.first, int(offset), int(length), MB_DONTWAIT))) {
            m_freem(m);
            return ENOBUFS;
        }
    }
    m->pkthdr.len = header_length + int(length);

    const bool sends_new = SEQ_GEQ(tp->snd_nxt, tp->snd_max);
    if (length) {
        tcp_statinc(sends_new ? TCP_STAT_SNDPACK : TCP_STAT_SNDREXMITPACK);
        tcp_statadd(sends_new ? TCP_STAT_SNDBYTE : TCP_STAT_SNDREXMITBYTE, length);
        if (offset + length == so->snd.used.bytes)
            flags |= TH_PUSH;
    } else if (flags & TH_ACK && !(flags & (TH_SYN | TH_FIN | TH_RST)))
        tcp_statinc(TCP_STAT_SNDACKS);
    else
        tcp_statinc(TCP_STAT_SNDCTRL);
    tcp_statinc(TCP_STAT_SNDTOTAL);

    memset(m->data, 0, network + sizeof(tcphdr));
    auto* th = reinterpret_cast<tcphdr*>(m->data + network);
    th->th_sport = inp->inp_lport;
    th->th_dport = inp->inp_fport;
    // Data, SYN and FIN go at snd_nxt; a bare acknowledgment at the highest sequence sent.
    const bool occupies = length || (flags & (TH_SYN | TH_FIN)) || tcp_timer_armed(tp, TCPT_PERSIST);
    th->th_seq = htonl(occupies ? tp->snd_nxt : tp->snd_max);
    th->th_ack = (flags & TH_ACK) ? htonl(tp->rcv_nxt) : 0;
    th->th_offx2 = uint8_t((sizeof(tcphdr) + options_length) / 4) << 4;
    th->th_flags = flags;
    const uint32_t window = tcp_receive_window(tp, so);
    th->th_win = htons(uint16_t((flags & TH_SYN) ? min(window, TCP_MAXWIN) : window >> tp->rcv_scale));
    if (SEQ_GT(tp->snd_up, tp->snd_nxt)) {
        const uint32_t urgent = min(tp->snd_up - tp->snd_nxt, TCP_MAXWIN);
        th->th_urp = htons(uint16_t(urgent));
        th->th_flags |= TH_URG;
    } else
        tp->snd_up = tp->snd_una; // the pointer has fallen behind what is sent
    memcpy(th + 1, options, size_t(options_length));
    if (inp->inp_af == AF_INET) {
        auto* header = m->data_as<struct ip>();
        header->ip_vhl = ip_make_vhl(sizeof *header);
        header->ip_tos = inp->inp_ip_tos;
        header->ip_len = htons(uint16_t(m->pkthdr.len));
        header->ip_ttl = inp->inp_ip_ttl;
        header->ip_p = IPPROTO_TCP;
        header->ip_src = inp->inp_laddr;
        header->ip_dst = inp->inp_faddr;
        th->th_sum = in4_cksum(m, IPPROTO_TCP, sizeof(struct ip), m->pkthdr.len - int(sizeof(struct ip)));
    }

    // Account for what the segment carries before it leaves: loopback may answer before ip_output returns.
    const uint32_t start = tp->snd_nxt;
    const bool window_probe = (tp->t_flags & TF_KEEPPROBING) && tcp_timer_armed(tp, TCPT_PERSIST);
    if (window_probe) {
        tcp_statinc(TCP_STAT_SNDPROBE);
        // One byte into the closed window, which moves nothing. A FIN that goes with it is sent all the
        // same: a peer that takes the probe acknowledges it too.
        const uint32_t end = tp->snd_nxt + length + ((flags & TH_FIN) ? 1 : 0);
        if (flags & TH_FIN)
            tp->t_flags |= TF_SENTFIN;
        if (SEQ_GT(end, tp->snd_max))
            tp->snd_max = end;
    } else if (occupies) {
        if (flags & TH_SYN)
            tp->snd_nxt++;
        if (flags & TH_FIN) {
            tp->snd_nxt++;
            tp->t_flags |= TF_SENTFIN;
        }
        tp->snd_nxt += length;
        if (SEQ_GT(tp->snd_nxt, tp->snd_max)) {
            tp->snd_max = tp->snd_nxt;
            if (!tp->t_rtttime) {
                tp->t_rtttime = getticks() | 1;
                tp->t_rtseq = start;
            }
        }
        if (!tcp_timer_armed(tp, TCPT_REXMT) && tp->snd_nxt != tp->snd_una) {
            if (tcp_timer_armed(tp, TCPT_PERSIST)) {
                tcp_timer_disarm(tp, TCPT_PERSIST);
                tp->t_rxtshift = 0;
            }
            tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
        }
        *progress = tp->snd_nxt != start;
    }
    if (window > 0 && SEQ_GT(tp->rcv_nxt + window, tp->rcv_adv))
        tp->rcv_adv = tp->rcv_nxt + window;
    tp->last_ack_sent = tp->rcv_nxt;
    tp->t_flags &= ~(TF_ACKNOW | TF_DELACK);

    int ip_flags = so->options & SO_DONTROUTE ? IP_ROUTETOIF : 0;
    if (inp->inp_flags & INP_MTUDISC)
        ip_flags |= IP_MTUDISC;
    if (inp->inp_af == AF_INET6)
        return tcp6_family.output(inp, nullptr, m);
    return ip_output(m, inp->inp_options, &inp->inp_route, ip_flags, nullptr, inp);
}

// Data that waits for the peer's window needs a timer to bring it out: with nothing in flight, the persist
// timer probes the window (RFC 9293 3.8.6.1). Also after a bare acknowledgment, which may be all that went
// when the window closed.
static void await_window(tcpcb* tp, uint32_t buffered)
{
    if (buffered && !tcp_timer_armed(tp, TCPT_REXMT) && !tcp_timer_armed(tp, TCPT_PERSIST) &&
        tp->t_state >= TCPS_ESTABLISHED) {
        tp->t_rxtshift = 0;
        tcp_setpersist(tp);
    }
}

int tcp_output(tcpcb* tp)
{
    socket* so = tp->t_inpcb->inp_socket;
    if (tp->t_state != TCPS_CLOSED && tp->t_state != TCPS_LISTEN)
        tcp_mss_refresh(tp);
    // A segment at most per window's worth, and never more than the buffer holds: the loop ends.
    for (int rounds = 0;; rounds++) {
        if (tp->t_state == TCPS_CLOSED || tp->t_state == TCPS_LISTEN)
            return 0;
        const uint32_t offset = tp->snd_nxt - tp->snd_una;
        uint8_t flags = state_flags[tp->t_state];
        uint32_t window = min(tp->snd_wnd, tp->snd_cwnd);
        const bool probing = tp->t_flags & TF_KEEPPROBING;
        if (probing && window == 0)
            window = 1;

        // The SYN is sequence number iss, and carries no data.
        uint32_t buffered = uint32_t(so->snd.used.bytes);
        uint32_t available = 0;
        if (flags & TH_SYN) {
            if (SEQ_GT(tp->snd_nxt, tp->iss) && tp->snd_nxt == tp->snd_max)
                flags &= ~TH_SYN; // already sent, and not yet to be repeated
        } else if (tp->t_state >= TCPS_ESTABLISHED || tp->t_state == TCPS_SYN_RECEIVED) {
            // Until the peer acknowledges our SYN, the SYN is the first of what is unacknowledged. A flag,
            // not a comparison with iss, which tells before from after only within 2 GiB of it.
            const uint32_t data_offset = offset - ((tp->t_flags & TF_SYN_ACKED) ? 0 : 1);
            const uint32_t limit = min(buffered, window);
            available = limit > data_offset ? limit - data_offset : 0;
            if (limit < data_offset && window == 0) {
                // The window shrank to nothing: back to its edge, and probe.
                tcp_timer_disarm(tp, TCPT_REXMT);
                tp->t_rxtshift = 0;
                tp->snd_nxt = tp->snd_una;
            }
        }
        const uint32_t data_offset = tp->snd_nxt - tp->snd_una;
        uint32_t length = min(available, tp->t_maxseg);
        const bool more = available > length;

        // A FIN only once the buffer is out, and again only when retransmitting.
        if ((flags & TH_FIN) && (SEQ_LT(tp->snd_nxt + length, tp->snd_una + buffered) ||
                                 ((tp->t_flags & TF_SENTFIN) && tp->snd_nxt == tp->snd_max)))
            flags &= ~TH_FIN;

        if (!(flags & (TH_SYN | TH_ACK | TH_RST)))
            return 0;
        bool send = false;
        if (length) {
            const bool idle = tp->snd_max == tp->snd_una;
            if (length == tp->t_maxseg || probing || SEQ_LT(tp->snd_nxt, tp->snd_max) ||
                length >= tp->max_sndwnd / 2 ||
                ((idle || (tp->t_flags & TF_NODELAY)) && data_offset + length >= buffered))
                send = true;
        }
        if (!send && tp->t_state >= TCPS_ESTABLISHED) {
            // A window update, when the window opened by two segments or half the buffer.
            const uint32_t room = min(uint32_t(sbspace(&so->rcv)), TCP_MAXWIN << tp->rcv_scale);
            const uint32_t offered = SEQ_GT(tp->rcv_adv, tp->rcv_nxt) ? tp->rcv_adv - tp->rcv_nxt : 0;
            if (room > offered) {
                const uint32_t growth = room - offered;
                if (growth >= 2 * tp->t_maxseg || 2 * growth >= so->rcv.hiwat)
                    send = true;
            }
        }
        if (tp->t_flags & TF_ACKNOW || flags & (TH_SYN | TH_RST) || (flags & TH_FIN))
            send = true;
        if (SEQ_GT(tp->snd_up, tp->snd_una) && SEQ_GT(tp->snd_up, tp->snd_nxt))
            send = true;
        if (!send) {
            await_window(tp, buffered);
            return 0;
        }

        bool progress = false;
        const int error = send_segment(tp, so, data_offset, length, flags, &progress);
        if (error) {
            if (error == ENOBUFS) {
                // As if lost: the retransmission timer brings it back. A bare acknowledgment is not
                // retransmitted, and a timer with nothing outstanding would take the window for a loss;
                // data waiting for the window still has the persist timer.
                const bool outstanding = length || (flags & (TH_SYN | TH_FIN)) || tp->snd_max != tp->snd_una;
                if (!outstanding)
                    await_window(tp, buffered);
                else if (!tcp_timer_armed(tp, TCPT_REXMT) && !tcp_timer_armed(tp, TCPT_PERSIST))
                    tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
                return 0;
            }
            if (error == EMSGSIZE && (tp->t_inpcb->inp_flags & INP_MTUDISC) && rounds < 2) {
                tcp_mss_from_route(tp);
                continue;
            }
            if ((error == EHOSTUNREACH || error == ENETDOWN || error == EHOSTDOWN || error == ENETUNREACH) &&
                tp->t_state >= TCPS_SYN_RECEIVED) {
                tp->t_softerror = error;
                return 0;
            }
            return error;
        }
        if (!more || !progress) {
            await_window(tp, buffered);
            return 0;
        }
    }
}
