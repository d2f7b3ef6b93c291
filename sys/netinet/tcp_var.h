// TCP (RFC 9293): the connection block, its timers, congestion control, and the protocol's entry points.
//
// Everything here runs under softnet_lock: the socket requests, input from ipintr and the timers, which take
// the lock themselves.
#pragma once

#include "abi/in6.h"
#include "abi/tcp.h"
#include "abi/time.h"
#include "kern/socket/domain.h"
#include "kern/time/callout.h"
#include "lib/base.h"
#include "netinet/in_pcb.h"

struct inpcb;
struct inpcb_table;
struct kinfo_pcb;
struct mbuf;
struct sockaddr;
struct socket;
struct sockopt;
struct usrreqs;
struct ifnet;
struct lwp;
union sockaddr_buffer;

// Sequence numbers compare by their signed 32-bit difference.
constexpr bool SEQ_LT(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
constexpr bool SEQ_LEQ(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }
constexpr bool SEQ_GT(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
constexpr bool SEQ_GEQ(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }

enum tcp_timer : int { TCPT_REXMT, TCPT_PERSIST, TCPT_KEEP, TCPT_2MSL, TCPT_NTIMERS };

// tcpcb::t_flags
inline constexpr int TF_ACKNOW = 0x0001;   // send an acknowledgment at once
inline constexpr int TF_NODELAY = 0x0002;  // send small segments at once
inline constexpr int TF_SENTFIN = 0x0004;  // our FIN has gone out
inline constexpr int TF_RCVD_MSS = 0x0008; // the peer gave its MSS
inline constexpr int TF_DEAD = 0x0010;     // closed; freed by the last timer still on its way
inline constexpr int TF_REQ_SCALE = 0x0020;
inline constexpr int TF_RCVD_SCALE = 0x0040;
inline constexpr int TF_REQ_TSTMP = 0x0080;
inline constexpr int TF_RCVD_TSTMP = 0x0100;
inline constexpr int TF_RECOVERY = 0x0200; // in fast recovery
inline constexpr int TF_KEEPPROBING = 0x0400;
inline constexpr int TF_DELACK =
    0x0800; // an acknowledgment is owed, and goes out with tcp_fasttimo at the latest
inline constexpr int TF_SYN_ACKED = 0x1000; // the peer has acknowledged our SYN
inline constexpr int TF_TIMEDOUT = 0x2000;  // the oldest unacknowledged segment went again on a time-out

// An out-of-order segment waiting for the gap before it to fill.
struct tcp_segment {
    tcp_segment* next;
    uint32_t seq;
    int length;
    bool fin;
    mbuf* data;
};

struct tcpcb;

// A congestion control algorithm. The one the system has is RFC 5681's with RFC 6582's recovery.
struct tcp_congctl {
    const char* name;
    // Three duplicate acknowledgments: returns whether to retransmit at once.
    bool (*fast_retransmit)(tcpcb* tp);
    // A further duplicate during recovery.
    void (*fast_retransmit_more)(tcpcb* tp);
    // An acknowledgment of `acked` new bytes, which ends recovery unless it is partial.
    void (*newack)(tcpcb* tp, uint32_t acked, uint32_t ack);
    // The retransmission timer ran out; `again` when it did for the same segment before.
    void (*timeout)(tcpcb* tp, bool again);
};
extern const tcp_congctl tcp_newreno;

struct tcpcb {
    inpcb* t_inpcb;
    int t_state;
    int t_flags;
    const tcp_congctl* t_congctl;
    callout t_timer[TCPT_NTIMERS];
    int t_rxtshift; // retransmissions of the oldest unacknowledged segment
    int t_rxtcur;   // the current retransmission timeout, in ticks
    int t_keepprobes;
    int t_keepidle, t_keepintvl, t_keepcnt, t_keepinit; // ticks, ticks, probes, ticks
    int t_dupacks;
    int t_softerror;           // the last ICMP error, for a connection that times out
    uint32_t t_maxseg;         // what we send at most in a segment
    uint32_t t_peermss;        // what the peer offered
    uint32_t t_usermss;        // TCP_MAXSEG's bound on t_maxseg; 0 for none
    uint64_t t_mss_generation; // rtcache_generation when t_maxseg was taken from the route

    // Send side.
    uint32_t iss, snd_una, snd_nxt, snd_max, snd_up;
    uint32_t snd_wl1, snd_wl2; // segment sequence and acknowledgment of the last window update
    uint32_t snd_wnd, max_sndwnd;
    uint32_t snd_cwnd, snd_ssthresh, snd_recover;
    uint8_t snd_scale;

    // Receive side.
    uint32_t irs, rcv_nxt, rcv_adv, rcv_up;
    uint8_t rcv_scale, request_r_scale;
    tcp_segment* t_reassembly;

    // Urgent data read out of line: the byte before rcv_up leaves the stream for MSG_OOB, unless the socket
    // keeps it in line (SO_OOBINLINE).
    uint8_t t_oobflags; // TCPOOB_*
    uint8_t t_iobc;     // the byte, while TCPOOB_HAVEDATA

    // Round trip (RFC 6298), in ticks: smoothed times 8, variance times 4.
    int t_srtt, t_rttvar;
    int t_rtttime; // when the timed segment left; 0: none is timed
    uint32_t t_rtseq;

    // Timestamps (RFC 7323).
    uint32_t ts_recent, ts_recent_age, ts_offset;
    uint32_t last_ack_sent;

    // Challenge acknowledgments called for in the current second, and when it began.
    timeval t_challenge_window;
    int t_challenge_count;

    tcpcb* t_next_dead; // on the list of blocks waiting to be freed
};

inline constexpr uint8_t TCPOOB_HAVEDATA = 0x01; // t_iobc holds the urgent byte
inline constexpr uint8_t TCPOOB_HADDATA = 0x02;  // it has been read
inline constexpr uint8_t TCPOOB_PENDING = 0x04;  // it is still to come, and is to be taken out

inline tcpcb* intotcpcb(const inpcb* inp) { return static_cast<tcpcb*>(inp->inp_ppcb); }

extern inpcb_table tcbtable;
extern const usrreqs tcp_usrreqs;
extern int tcp_sendspace, tcp_recvspace, tcp_do_rfc1323, tcp_mssdflt, tcp_init_win;
extern int tcp_keepidle, tcp_keepintvl, tcp_keepcnt; // seconds, seconds, probes
extern int tcp_do_loopback_cksum;
// The smallest segment size: below it a path's MTU is not believed, nor a program's TCP_MAXSEG.
inline constexpr int TCP_MSS_MIN = 64;

extern int tcp_challenge_ack_limit; // a second on each connection; negative: no limit

inline constexpr int TCP_MSL_SECONDS = 30;
inline constexpr int TCP_KEEPINIT_SECONDS = 75;
inline constexpr int TCP_MAXRXTSHIFT = 12;
inline constexpr int TCP_RTO_MIN_SECONDS = 1;
inline constexpr int TCP_RTO_MAX_SECONDS = 64;
inline constexpr int TCP_RTO_INITIAL_SECONDS = 1;
inline constexpr int TCP_PERSMIN_SECONDS = 5;
inline constexpr int TCP_PERSMAX_SECONDS = 60;

void tcp_init();
void tcp_init_common(unsigned network_header_length);
void tcp_input(mbuf* m, ...); // (packet, offset of the TCP header, protocol)
void tcp_ctlinput(int command, const sockaddr* sa, void* parameter);
// The fast timer, five times a second: sends the acknowledgments that were delayed.
void tcp_fasttimo();
// Called when mbufs run short, perhaps where nothing may wait: asks the fast timer to drain.
void tcp_drainstub();
[[nodiscard]] int tcp_ctloutput(sockopt_op op, socket* so, sockopt* option);
[[nodiscard]] int tcp_output(tcpcb* tp);
// The window to advertise, unscaled: the room in the receive buffer, never less than what was offered before.
uint32_t tcp_receive_window(const tcpcb* tp, const socket* so);
void tcp_statinc(int counter);
void tcp_statadd(int counter, uint64_t amount);

// Where a segment came from and went to. IPv6 addresses carry their zones embedded.
struct tcp_endpoints {
    int family; // AF_INET or AF_INET6
    in_addr src, dst;
    in6_addr src6, dst6;
};

// What both families' input shares, from the network layer's length of the segment (`total` bytes of TCP
// from `offset`) on. Takes the packet.
void tcp_input_segment(mbuf* m, int offset, int total, const tcp_endpoints& where);

// The IPv6 entry points. IPv6 itself brings only its checksum and output.
int tcp6_input(mbuf** mp, int* offp, int proto);
void tcp6_ctlinput(int command, const sockaddr* sa, void* parameter);
void tcp6_mtudisc_callback(const void* faddr6);

// The IPv6 half of TCP's work, which the IPv6 code gives (netinet6/tcp6_subr.cpp); all null without it. An
// IPv6 block can only exist when it is there, so the family's paths call it without asking.
struct tcp6_family_ops {
    int (*bind)(inpcb* inp, const sockaddr* name, lwp* l);
    int (*set_port)(inpcb* inp, lwp* l); // an anonymous port for a listener
    int (*connect)(inpcb* inp, const sockaddr* to, lwp* l);
    void (*fetch_sockaddr)(const inpcb* inp, sockaddr_buffer* out);
    void (*fetch_peeraddr)(const inpcb* inp, sockaddr_buffer* out);
    int (*control)(socket* so, ioctl_word command, void* data, ifnet* ifp);
    void (*purgeif)(ifnet* ifp);
    int (*ctloutput)(sockopt_op op, socket* so, sockopt* option);                   // levels other than TCP's
    inpcb* (*lookup)(const tcp_endpoints& where, in_port_t sport, in_port_t dport); // connected, else bound
    uint16_t (*cksum)(mbuf* m, int offset, int length); // 0 for a segment received whole
    rtentry* (*rtentry_of)(inpcb* inp);
    void (*rtentry_unref)(rtentry* rt, inpcb* inp);
    // m holds room for the IPv6 header, then the TCP segment; the header is filled in from the block, or
    // as the reply to `about` (an IPv6 packet) when given, the checksum computed and the packet sent.
    int (*output)(inpcb* inp, mbuf* about, mbuf* m);
    int (*optlen)(const inpcb* inp); // the extension headers the block's options add to every segment
};
extern const tcp6_family_ops tcp6_family;

// The network header in front of a block's segments.
inline int tcp_network_header_length(const inpcb* inp) { return inp->inp_af == AF_INET6 ? 40 : 20; }
rtentry* tcp_rtentry(inpcb* inp);
void tcp_rtentry_unref(rtentry* rt, inpcb* inp);
// What ICMP errors do to a connection: tcp_notify keeps or reports the error, tcp_mtudisc takes a smaller
// path MTU and sends the lost data again.
void tcp_notify(inpcb* inp, int error);
void tcp_mtudisc(inpcb* inp, int error);

tcpcb* tcp_newtcpcb(inpcb* inp);
tcpcb* tcp_close(tcpcb* tp);           // returns null: the block is gone
tcpcb* tcp_drop(tcpcb* tp, int error); // sends a reset when synchronized
void tcp_respond(inpcb* inp, mbuf* about, int about_offset, uint32_t ack, uint32_t seq, uint8_t flags);
void tcp_mss_from_route(tcpcb* tp); // the largest segment the route allows
// The same when the routes have changed since: a route that changed may carry larger segments again (a
// learned path MTU that expired, RFC 1191 section 6.3, RFC 8201 section 4) or only smaller ones.
void tcp_mss_refresh(tcpcb* tp);
void tcp_set_keepalive(tcpcb* tp);
uint32_t tcp_new_iss(const inpcb* inp);
void tcp_timer_arm(tcpcb* tp, tcp_timer which, int ticks);
void tcp_timer_disarm(tcpcb* tp, tcp_timer which);
bool tcp_timer_armed(const tcpcb* tp, tcp_timer which);
void tcp_setpersist(tcpcb* tp);
int tcp_rto_ticks(const tcpcb* tp);
void tcp_describe_pcb(const inpcb* inp, kinfo_pcb* record);
