// The TCP header, its options, the socket options at level IPPROTO_TCP, the connection states, the names
// below net.inet.tcp and the indexes of the counters that net.inet.tcp.stats returns.
#pragma once

#include "abi/types.h"

// Network byte order. The data offset is the high nibble of th_offx2, in 32-bit words.
struct tcphdr {
    uint16_t th_sport;
    uint16_t th_dport;
    uint32_t th_seq;
    uint32_t th_ack;
    uint8_t th_offx2;
    uint8_t th_flags;
    uint16_t th_win;
    uint16_t th_sum;
    uint16_t th_urp;
};
static_assert(sizeof(tcphdr) == 20);

inline constexpr uint8_t TH_FIN = 0x01;
inline constexpr uint8_t TH_SYN = 0x02;
inline constexpr uint8_t TH_RST = 0x04;
inline constexpr uint8_t TH_PUSH = 0x08;
inline constexpr uint8_t TH_ACK = 0x10;
inline constexpr uint8_t TH_URG = 0x20;
inline constexpr uint8_t TH_ECE = 0x40;
inline constexpr uint8_t TH_CWR = 0x80;

inline constexpr uint8_t TCPOPT_EOL = 0;
inline constexpr uint8_t TCPOPT_NOP = 1;
inline constexpr uint8_t TCPOPT_MAXSEG = 2;
inline constexpr uint8_t TCPOLEN_MAXSEG = 4;
inline constexpr uint8_t TCPOPT_WINDOW = 3;
inline constexpr uint8_t TCPOLEN_WINDOW = 3;
inline constexpr uint8_t TCPOPT_SACK_PERMITTED = 4;
inline constexpr uint8_t TCPOPT_TIMESTAMP = 8;
inline constexpr uint8_t TCPOLEN_TIMESTAMP = 10;
inline constexpr int TCP_MAX_WINSHIFT = 14;
inline constexpr size_t TCP_MAXOLEN = 40;
inline constexpr uint32_t TCP_MAXWIN = 65535; // the largest window without scaling

// Socket options at level IPPROTO_TCP.
inline constexpr int TCP_NODELAY = 1;
inline constexpr int TCP_MAXSEG = 2;
inline constexpr int TCP_KEEPIDLE = 3;  // seconds
inline constexpr int TCP_KEEPINTVL = 5; // seconds
inline constexpr int TCP_KEEPCNT = 6;
inline constexpr int TCP_KEEPINIT = 7; // seconds to wait for a connection to be established

// Connection states, as net.inet.tcp.pcblist reports them.
enum tcp_state_number : int {
    TCPS_CLOSED,
    TCPS_LISTEN,
    TCPS_SYN_SENT,
    TCPS_SYN_RECEIVED,
    TCPS_ESTABLISHED,
    TCPS_CLOSE_WAIT,
    TCPS_FIN_WAIT_1,
    TCPS_CLOSING,
    TCPS_LAST_ACK,
    TCPS_FIN_WAIT_2,
    TCPS_TIME_WAIT,
    TCP_NSTATES
};

// Below net.inet.tcp. Times are in seconds.
inline constexpr int TCPCTL_RFC1323 = 1;
inline constexpr int TCPCTL_SENDSPACE = 2;
inline constexpr int TCPCTL_RECVSPACE = 3;
inline constexpr int TCPCTL_MSSDFLT = 4;
inline constexpr int TCPCTL_INIT_WIN = 5;
inline constexpr int TCPCTL_KEEPIDLE = 6;
inline constexpr int TCPCTL_KEEPINTVL = 7;
inline constexpr int TCPCTL_KEEPCNT = 8;
inline constexpr int TCPCTL_STATS = 9;
inline constexpr int TCPCTL_PCBLIST = 10;
inline constexpr int TCPCTL_LOOPBACKCKSUM = 11;
inline constexpr int TCPCTL_CHALLENGE_ACK_LIMIT = 12; // challenge acknowledgments a second

enum tcp_stat_index : int {
    TCP_STAT_CONNATTEMPT, // connections initiated
    TCP_STAT_ACCEPTS,
    TCP_STAT_CONNECTS, // established
    TCP_STAT_DROPS,
    TCP_STAT_CONNDROPS, // embryonic connections dropped
    TCP_STAT_CLOSED,
    TCP_STAT_RTTUPDATED,
    TCP_STAT_REXMTTIMEO,
    TCP_STAT_PERSISTTIMEO,
    TCP_STAT_KEEPTIMEO,
    TCP_STAT_KEEPPROBE,
    TCP_STAT_KEEPDROPS,
    TCP_STAT_TIMEOUTDROP, // retransmitted too often
    TCP_STAT_SNDTOTAL,
    TCP_STAT_SNDPACK,
    TCP_STAT_SNDBYTE,
    TCP_STAT_SNDREXMITPACK,
    TCP_STAT_SNDREXMITBYTE,
    TCP_STAT_SNDACKS,
    TCP_STAT_SNDPROBE,
    TCP_STAT_SNDCTRL,
    TCP_STAT_SNDRST,
    TCP_STAT_RCVTOTAL,
    TCP_STAT_RCVPACK,
    TCP_STAT_RCVBYTE,
    TCP_STAT_RCVBADSUM,
    TCP_STAT_RCVBADOFF,
    TCP_STAT_RCVSHORT,
    TCP_STAT_RCVBADOPT, // options of impossible lengths
    TCP_STAT_RCVDUPPACK,
    TCP_STAT_RCVPARTDUPPACK,
    TCP_STAT_RCVOOPACK, // out of order
    TCP_STAT_RCVPACKAFTERWIN,
    TCP_STAT_RCVAFTERCLOSE,
    TCP_STAT_RCVDUPACK,
    TCP_STAT_RCVACKTOOMUCH,
    TCP_STAT_RCVACKPACK,
    TCP_STAT_RCVACKBYTE,
    TCP_STAT_RCVWINUPD,
    TCP_STAT_NOPORT, // answered with a reset
    TCP_STAT_CHALLENGEACK,
    TCP_STAT_FASTREXMT,
    TCP_STAT_PMTUDISC, // segment size lowered for "fragmentation needed"
    TCP_STAT_LISTENDROP,
    TCP_STAT_LISTENOVERFLOW, // the oldest embryonic connection made room
    TCP_STAT_BADURGENT,
    TCP_STAT_DELACK,               // acknowledgments sent by the delayed-acknowledgment timer
    TCP_STAT_CHALLENGEACK_LIMITED, // not sent: the connection's budget for the second was spent
    TCP_NSTATS
};
