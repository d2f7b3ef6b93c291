// Packet capture: the capture device's requests, and the records it reads out. Its filter programs are in
// bpf_insn.h.
#pragma once

#include "abi/bpf_insn.h"
#include "abi/if.h"
#include "abi/ioctl.h"
#include "abi/time.h"
#include "abi/types.h"

struct bpf_program {
    uint32_t bf_len; // in instructions
    bpf_insn* bf_insns;
};
static_assert(sizeof(bpf_program) == 8);

// Link types.
inline constexpr uint32_t DLT_NULL = 0;       // the loopback: a 4-byte family in host order, then the packet
inline constexpr uint32_t DLT_EN10MB = 1;     // Ethernet
inline constexpr uint32_t DLT_RAW = 12;       // the packet alone
inline constexpr uint32_t DLT_PPP_ETHER = 51; // PPPoE: its 6-byte header, then the PPP frame
inline constexpr uint32_t DLT_IEEE802_11 = 105; // 802.11 frames
inline constexpr uint32_t DLT_IEEE802_11_RADIO = 127;

// What the capture device reads: records of a header, the captured bytes and padding to BPF_ALIGNMENT.
// bh_hdrlen is where the bytes begin; it is chosen so that the network header after a link header is
// aligned.
struct bpf_timeval {
    int64_t tv_sec;
    int32_t tv_usec;
};
static_assert(sizeof(bpf_timeval) == 16);

struct bpf_hdr {
    bpf_timeval bh_tstamp;
    uint32_t bh_caplen;  // what is here
    uint32_t bh_datalen; // what the packet had
    uint16_t bh_hdrlen;
};
static_assert(sizeof(bpf_hdr) == 32 && offsetof(bpf_hdr, bh_hdrlen) == 24);

inline constexpr size_t BPF_ALIGNMENT = 8;
constexpr size_t BPF_WORDALIGN(size_t length) { return (length + BPF_ALIGNMENT - 1) & ~(BPF_ALIGNMENT - 1); }
inline constexpr size_t BPF_HDR_SIZE = offsetof(bpf_hdr, bh_hdrlen) + sizeof(uint16_t);

struct bpf_stat {
    uint64_t bs_recv; // packets the filter saw
    uint64_t bs_drop; // accepted but dropped for want of room
    uint64_t bs_capt; // accepted
    uint64_t bs_padding[13];
};
static_assert(sizeof(bpf_stat) == 128);

struct bpf_version {
    uint16_t bv_major, bv_minor;
};
static_assert(sizeof(bpf_version) == 4);
inline constexpr uint16_t BPF_MAJOR_VERSION = 1;
inline constexpr uint16_t BPF_MINOR_VERSION = 1;

struct bpf_dltlist {
    uint32_t bfl_len; // in: room, in link types; out: how many
    uint32_t* bfl_list;
};
static_assert(sizeof(bpf_dltlist) == 8);

// BIOCSDIRECTION: which packets are seen.
inline constexpr uint32_t BPF_D_IN = 0;
inline constexpr uint32_t BPF_D_INOUT = 1;
inline constexpr uint32_t BPF_D_OUT = 2;

inline constexpr size_t BPF_MINBUFSIZE = 32;
inline constexpr size_t BPF_DFLTBUFSIZE = 32 * 1024;
inline constexpr size_t BPF_MAXBUFSIZE = 1024 * 1024; // the default of net.bpf.maxbufsize

// The capture device's requests.
inline constexpr auto BIOCGBLEN = ioctl_out<uint32_t>('B', 102);
inline constexpr auto BIOCSBLEN = ioctl_inout<uint32_t>('B', 102); // before BIOCSETIF; answers what it took
inline constexpr auto BIOCSETF = ioctl_in<bpf_program>('B', 103);
inline constexpr auto BIOCFLUSH = ioctl_void('B', 104);
inline constexpr auto BIOCPROMISC = ioctl_void('B', 105);
inline constexpr auto BIOCGDLT = ioctl_out<uint32_t>('B', 106);
inline constexpr auto BIOCGETIF = ioctl_out<ifreq>('B', 107);
inline constexpr auto BIOCSETIF = ioctl_in<ifreq>('B', 108);
inline constexpr auto BIOCGSTATS = ioctl_out<bpf_stat>('B', 111);
inline constexpr auto BIOCIMMEDIATE = ioctl_in<uint32_t>('B', 112);
inline constexpr auto BIOCVERSION = ioctl_out<bpf_version>('B', 113);
inline constexpr auto BIOCGHDRCMPLT = ioctl_out<uint32_t>('B', 116);
inline constexpr auto BIOCSHDRCMPLT = ioctl_in<uint32_t>('B', 117);
inline constexpr auto BIOCSDLT = ioctl_in<uint32_t>('B', 118);
inline constexpr auto BIOCGDLTLIST = ioctl_inout<bpf_dltlist>('B', 119);
inline constexpr auto BIOCGDIRECTION = ioctl_out<uint32_t>('B', 120);
inline constexpr auto BIOCSDIRECTION = ioctl_in<uint32_t>('B', 121);
inline constexpr auto BIOCSRTIMEOUT = ioctl_in<timeval>('B', 122);
inline constexpr auto BIOCGRTIMEOUT = ioctl_out<timeval>('B', 123);
static_assert(BIOCGETIF == 0x4090426b && BIOCSETIF == 0x8090426c && BIOCSETF == 0x80084267);

// net.bpf
inline constexpr int BPF_SYSCTL_MAXBUFSIZE = 1; // int, at least BPF_MINBUFSIZE
inline constexpr int BPF_SYSCTL_STATS = 2;      // bpf_stat summed over all devices
inline constexpr int BPF_SYSCTL_PEERS = 3;      // bpf_d_info for each open device

struct bpf_d_info {
    int32_t bde_pid; // of the opener
    int32_t bde_bufsize;
    uint32_t bde_promisc, bde_immediate, bde_hdrcmplt, bde_direction, bde_state;
    uint32_t bde_padding;
    uint64_t bde_rcount, bde_dcount, bde_ccount;
    char bde_ifname[IFNAMSIZ];
};
static_assert(sizeof(bpf_d_info) == 72);
