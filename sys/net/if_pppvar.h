// PPP units: the record that the interface half (if_ppp.cpp) and the terminal half (ppp_tty.cpp) share, and
// the compressors that register with them.
//
// The flags word changes at splhigh, since the terminal's interrupt changes it too; the queues change at
// splnet. The receive side after ppppktin() and all compression run in the unit's soft interrupt under
// softnet_lock; the transmit side's line work runs under tty_lock.
#pragma once

#include "abi/if_ppp.h"
#include "kern/socket/mbuf.h"
#include "kern/time/callout.h"
#include "net/if.h"
#include "net/slcompress.h"

struct softint_handler;
struct tty;
struct ttyldisc;

inline constexpr int PPP_HDRLEN = 4; // address, control and two bytes of protocol
inline constexpr int PPP_FCSLEN = 2;
inline constexpr int PPP_MRU = 1500;
inline constexpr int PPP_MTU = 1500;
inline constexpr int PPP_MINMRU = 128;
inline constexpr int PPP_MAXMRU = 65000;
inline constexpr uint8_t PPP_ALLSTATIONS = 0xff, PPP_UI = 0x03;
inline constexpr uint16_t PPP_IP = 0x0021, PPP_IPV6 = 0x0057, PPP_VJC_COMP = 0x002d, PPP_VJC_UNCOMP = 0x002f,
                          PPP_COMP = 0x00fd, PPP_CCP = 0x80fd, PPP_LCP = 0xc021;
inline constexpr int PPP_QUEUE_LIMIT = 256;
inline constexpr int PPP_PENDING_LIMIT = 256; // packets held for a protocol in mode queue

// Returns of a compressor's decompress.
inline constexpr int DECOMP_OK = 0, DECOMP_ERROR = 1, DECOMP_FATALERROR = 2;

struct ppp_comp_stats_dir;

// A compression method, registered by its module.
struct ppp_compressor {
    int compress_proto; // the CCP option type
    void* (*comp_alloc)(const uint8_t* options, int length);
    void (*comp_free)(void* state);
    int (*comp_init)(void* state, const uint8_t* options, int length, int unit, int header_length, int debug);
    void (*comp_reset)(void* state);
    int (*compress)(void* state, mbuf** out, mbuf* packet, int length, int max_length);
    void (*comp_stat)(void* state, ppp_comp_stats_dir* stats);
    void* (*decomp_alloc)(const uint8_t* options, int length);
    void (*decomp_free)(void* state);
    int (*decomp_init)(void* state, const uint8_t* options, int length, int unit, int header_length, int mru,
                       int debug);
    void (*decomp_reset)(void* state);
    int (*decompress)(void* state, mbuf* packet, mbuf** out);
    void (*incomp)(void* state, mbuf* packet);
    void (*decomp_stat)(void* state, ppp_comp_stats_dir* stats);
    list_link<ppp_compressor> link = {};
    uint32_t refcount = 0;
};

[[nodiscard]] int ppp_register_compressor(ppp_compressor* records, size_t count);
[[nodiscard]] int ppp_unregister_compressor(ppp_compressor* records, size_t count);

struct ppp_softc;

// Marks on packets: a frame that followed a lost one, and output for the fast queue.
inline constexpr uint32_t MF_PPP_LOST = MF_LINK0;
inline constexpr uint32_t MF_PPP_FAST = MF_LINK1;

struct ppp_softc {
    ifnet sc_if; // first: the interface is the unit
    int sc_unit;
    uint32_t sc_flags;
    tty* sc_devp;                     // the terminal; null while unbound
    void (*sc_start)(ppp_softc* sc);  // the line's: output may go
    void (*sc_ctlp)(ppp_softc* sc);   // a control frame is queued
    void (*sc_relinq)(ppp_softc* sc); // the line lets go
    callout sc_timo_ch;
    uint16_t sc_mru;
    pid_t sc_xfer;         // the process that asked to keep the unit across terminals
    if_send_queue sc_rawq; // received frames for the soft interrupt
    if_send_queue sc_inq;  // control frames for the daemon
    if_send_queue sc_fastq;
    mbuf* sc_npqueue; // held while a protocol is in mode queue
    mbuf** sc_npqtail;
    int sc_npqlen;
    ppp_link_stats sc_stats;
    int sc_npmode[2]; // of IPv4 and IPv6
    const ppp_compressor* sc_xcomp;
    void* sc_xc_state;
    const ppp_compressor* sc_rcomp;
    void* sc_rc_state;
    time_t sc_last_sent, sc_last_recv;
    softint_handler* sc_si;
    bpf_program sc_pass_filt_in, sc_pass_filt_out, sc_active_filt_in, sc_active_filt_out;
    slcompress* sc_comp; // null when it could not be allocated
    // The line's state.
    uint32_t sc_asyncmap[8];
    uint32_t sc_rasyncmap;
    mbuf* sc_outm; // partly sent
    mbuf* sc_m;    // the receive chain
    mbuf* sc_mc;   // the buffer being filled
    uint8_t* sc_mp;
    uint16_t sc_ilen;
    uint16_t sc_fcs;
    uint16_t sc_outfcs;
    uint16_t sc_outfcsdone; // the output frame's trailer is all that is left
    uint16_t sc_maxfastq;
    uint8_t sc_nfastq;
    uint8_t sc_rawin_start;
    ppp_rawin sc_rawin;
    list_link<ppp_softc> sc_iflist;
};
static_assert(offsetof(ppp_softc, sc_if) == 0);

// For the line discipline.
ppp_softc* pppalloc(pid_t pid);
void pppdealloc(ppp_softc* sc);
mbuf* ppp_dequeue(ppp_softc* sc);
void ppp_restart(ppp_softc* sc);
void ppppktin(ppp_softc* sc, mbuf* m, int lost);
[[nodiscard]] int pppioctl(ppp_softc* sc, ioctl_word cmd, void* data, int flag, lwp* l);
[[nodiscard]] int pppoutput(ifnet* ifp, mbuf* m, const sockaddr* dst, const rtentry* rt);
void pppdumpm(mbuf* m);

// The discipline, which the interface module registers.
extern ttyldisc ppp_disc;
