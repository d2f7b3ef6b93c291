// Sockets: addresses, options, messages, and what sysctl tells about them.
#pragma once

#include "abi/ioctl.h"
#include "abi/types.h"
#include "abi/uio.h"

inline constexpr int SOCK_STREAM = 1;
inline constexpr int SOCK_DGRAM = 2;
inline constexpr int SOCK_RAW = 3;
inline constexpr int SOCK_SEQPACKET = 5;

// Added to the type.
inline constexpr int SOCK_CLOEXEC = 0x10000000;
inline constexpr int SOCK_NONBLOCK = 0x20000000;
inline constexpr int SOCK_NOSIGPIPE = 0x40000000;
inline constexpr int SOCK_TYPE_MASK = 0x0fffffff;

inline constexpr int AF_UNSPEC = 0;
inline constexpr int AF_LOCAL = 1;
inline constexpr int AF_UNIX = AF_LOCAL;
inline constexpr int AF_INET = 2;
inline constexpr int AF_APPLETALK = 16;
inline constexpr int AF_OROUTE = 17;
inline constexpr int AF_LINK = 18;
inline constexpr int AF_INET6 = 24;
inline constexpr int AF_ARP = 28;
inline constexpr int AF_KEY = 29;
inline constexpr int AF_BLUETOOTH = 31;
inline constexpr int AF_ROUTE = 34;
inline constexpr int AF_CAN = 35;
inline constexpr int AF_ETHER = 36;
inline constexpr int AF_MAX = 37;

// The head of every address; sa_len counts the head too.
struct sockaddr {
    uint8_t sa_len;
    uint8_t sa_family;
    char sa_data[14];
};
static_assert(sizeof(sockaddr) == 16);

inline constexpr size_t SOCKADDR_HEAD_SIZE = offsetof(sockaddr, sa_data);
inline constexpr size_t SOCKADDR_MAX_SIZE = UINT8_MAX;

// Room for the address of any family that has sockets, aligned for all of them.
struct sockaddr_storage {
    uint8_t ss_len;
    uint8_t ss_family;
    char ss_pad1[6];
    int64_t ss_align;
    char ss_pad2[112];
};
static_assert(sizeof(sockaddr_storage) == 128 && alignof(sockaddr_storage) == 8);

// The path need not be terminated, and may be longer than this.
struct sockaddr_un {
    uint8_t sun_len;
    uint8_t sun_family;
    char sun_path[104];
};
static_assert(sizeof(sockaddr_un) == 106);

// A link-level address. The data is the interface's name and then the address, and may be longer than this.
struct sockaddr_dl {
    uint8_t sdl_len;
    uint8_t sdl_family;
    uint16_t sdl_index;
    uint8_t sdl_type;
    uint8_t sdl_nlen, sdl_alen, sdl_slen; // of the name, the address and the selector
    char sdl_data[24];
};
static_assert(sizeof(sockaddr_dl) == 32);

inline constexpr int SHUT_RD = 0;
inline constexpr int SHUT_WR = 1;
inline constexpr int SHUT_RDWR = 2;

inline constexpr int SOL_SOCKET = 0xffff;

// Options that are bits; all but SO_LINGER and SO_ACCEPTFILTER take an int.
inline constexpr int SO_DEBUG = 0x0001;
inline constexpr int SO_ACCEPTCONN = 0x0002;
inline constexpr int SO_REUSEADDR = 0x0004;
inline constexpr int SO_KEEPALIVE = 0x0008;
inline constexpr int SO_DONTROUTE = 0x0010;
inline constexpr int SO_BROADCAST = 0x0020;
inline constexpr int SO_USELOOPBACK = 0x0040;
inline constexpr int SO_LINGER = 0x0080;
inline constexpr int SO_OOBINLINE = 0x0100;
inline constexpr int SO_REUSEPORT = 0x0200;
inline constexpr int SO_OTIMESTAMP = 0x0400; // of earlier releases
inline constexpr int SO_NOSIGPIPE = 0x0800;
inline constexpr int SO_ACCEPTFILTER = 0x1000;
inline constexpr int SO_TIMESTAMP = 0x2000;
inline constexpr int SO_RERROR = 0x4000; // report overflows of the receive buffer

inline constexpr int SO_SNDBUF = 0x1001;
inline constexpr int SO_RCVBUF = 0x1002;
inline constexpr int SO_SNDLOWAT = 0x1003;
inline constexpr int SO_RCVLOWAT = 0x1004;
inline constexpr int SO_ERROR = 0x1007;
inline constexpr int SO_TYPE = 0x1008;
inline constexpr int SO_OVERFLOWED = 0x1009;
inline constexpr int SO_SNDTIMEO = 0x100b;
inline constexpr int SO_RCVTIMEO = 0x100c;

// The local domain's one option: have SCM_OCREDS messages added to what is received.
inline constexpr int SOL_LOCAL = 0;
inline constexpr int LOCAL_OCREDS = 1;

struct linger {
    int l_onoff;
    int l_linger; // seconds
};
static_assert(sizeof(linger) == 8);

struct accept_filter_arg {
    char af_name[16];
    char af_arg[240];
};
static_assert(sizeof(accept_filter_arg) == 256);

inline constexpr int MSG_OOB = 0x0001;
inline constexpr int MSG_PEEK = 0x0002;
inline constexpr int MSG_DONTROUTE = 0x0004;
inline constexpr int MSG_EOR = 0x0008;
inline constexpr int MSG_TRUNC = 0x0010;
inline constexpr int MSG_CTRUNC = 0x0020;
inline constexpr int MSG_WAITALL = 0x0040;
inline constexpr int MSG_DONTWAIT = 0x0080; // a send still waits for room: see MSG_NBIO
inline constexpr int MSG_NOSIGNAL = 0x0400;
inline constexpr int MSG_CMSG_CLOEXEC = 0x0800;
inline constexpr int MSG_NBIO = 0x1000;
inline constexpr int MSG_WAITFORONE = 0x2000;

struct msghdr {
    void* msg_name;
    socklen_t msg_namelen;
    iovec* msg_iov;
    int msg_iovlen;
    void* msg_control;
    socklen_t msg_controllen;
    int msg_flags;
};
static_assert(sizeof(msghdr) == 28);

struct mmsghdr {
    msghdr msg_hdr;
    unsigned msg_len;
};
static_assert(sizeof(mmsghdr) == 32);

// A control message: this header, the data, and padding up to a multiple of 8 bytes.
struct cmsghdr {
    socklen_t cmsg_len; // without the padding
    int cmsg_level;
    int cmsg_type;
    int cmsg_pad;
};
static_assert(sizeof(cmsghdr) == 16);

inline constexpr int SCM_RIGHTS = 1; // descriptors
inline constexpr int SCM_OTIMESTAMP = 2;
inline constexpr int SCM_OCREDS = 4;
inline constexpr int SCM_TIMESTAMP = 8;

constexpr size_t CMSG_ALIGN(size_t size) { return (size + 7) & ~size_t{7}; }
constexpr size_t CMSG_LEN(size_t data_size) { return sizeof(cmsghdr) + data_size; }
constexpr size_t CMSG_SPACE(size_t data_size) { return sizeof(cmsghdr) + CMSG_ALIGN(data_size); }
inline void* CMSG_DATA(cmsghdr* header) { return header + 1; }

inline constexpr auto SIOCATMARK = ioctl_out<int>('s', 7);
inline constexpr auto SIOCSPGRP = ioctl_in<int>('s', 8);
inline constexpr auto SIOCGPGRP = ioctl_out<int>('s', 9);
inline constexpr auto SIOCPEELOFF = ioctl_inout<int>('s', 10);
static_assert(SIOCATMARK == 0x40047307 && SIOCPEELOFF == 0xc004730a);

// Under kern, and under kern.mbuf.
inline constexpr int KERN_MBUF = 39;
inline constexpr int KERN_SBMAX = 58;
inline constexpr int KERN_SOMAXKVA = 73;
inline constexpr int KERN_SOFIXEDBUF = 85;

inline constexpr int MBUF_MSIZE = 1;
inline constexpr int MBUF_MCLBYTES = 2;
inline constexpr int MBUF_NMBCLUSTERS = 3;
inline constexpr int MBUF_MBLOWAT = 4;
inline constexpr int MBUF_MCLLOWAT = 5;
inline constexpr int MBUF_STATS = 6;
inline constexpr int MBUF_NMBCLUSTERS_LIMIT = 8;

inline constexpr int MBUF_TYPES = 256;

struct mbstat {
    uint32_t unused[6];
    uint32_t drains;
    uint16_t by_type[MBUF_TYPES]; // mbufs in use
};
static_assert(sizeof(mbstat) == 540);

// What net.local.*.pcblist yields for each socket. The path goes on {0, 0, record size, record count}.
struct kinfo_pcb {
    uint64_t pcb, protocol_pcb, socket; // these and the last four are kernel addresses, or their digests
    uint32_t family, type, protocol, pcb_flags, socket_state, protocol_state, tcp_state, tcp_flags;
    uint64_t receive_queue, send_queue;
    char local_address[264], peer_address[264];
    uint64_t inode;
    uint64_t vnode, peer, first_referrer, next_referrer;
};
static_assert(sizeof(kinfo_pcb) == 640);
