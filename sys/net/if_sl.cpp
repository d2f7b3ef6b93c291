// SLIP: IPv4 over a serial line in the framing of RFC 1055, with TCP/IP header compression (RFC 1144).
//
// Units sl0, sl1... come from the cloner; the line discipline "slip" binds the first free one to a terminal.
// slinput() runs in the terminal driver's interrupt: it only unframes characters into a cluster and queues
// complete frames. slintr(), a network soft interrupt under softnet_lock, does the rest: compression, framing
// into the terminal's output queue, decompression and delivery to IPv4. slclose() sleeps, so the abort
// sequence typed on the line closes it from a work item.
#include "abi/errno.h"
#include "abi/if_ppp.h"
#include "abi/ip.h"
#include "abi/sockio.h"
#include "abi/termios.h"
#include "arch/mips/curlwp.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/sched/softint.h"
#include "kern/sched/workqueue.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/mutex.h"
#include "kern/time/time.h"
#include "kern/tty/tty.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/pktqueue.h"
#include "net/slcompress.h"

namespace {

// Framing.
constexpr uint8_t FRAME_END = 0xc0, FRAME_ESCAPE = 0xdb, TRANS_FRAME_END = 0xdc, TRANS_FRAME_ESCAPE = 0xdd;
constexpr uint8_t ABORT_ESC = 0x1b; // three, a second apart, close a line with the debug flag

constexpr int SLIP_HIWAT = 64;                   // output characters left when the start routine steps aside
constexpr int SLBUFSIZE = MCLBYTES;              // the receive cluster
constexpr int SLIP_HDRLEN = 16;                  // of the capture header
constexpr int BUFOFFSET = 128 + SLIP_HDRLEN + 4; // room for the rebuilt header, and the capture's
constexpr int SLMAX_FRAME = SLBUFSIZE - BUFOFFSET;
static_assert(SLMAX_FRAME == int(SLMAX));
// The worst frame escapes each byte into two and has a flag at both ends: 1500 bytes of payload
// can take 2 * 1500 + 2 = 3002 characters.
constexpr int SLIP_OUTQ_SIZE = 2 * int(SLMAX) + 2; // twice the largest frame
constexpr int SLIP_FASTQ_MAX = 32;
// Three bytes is the least a compressed TCP header takes: the change mask and the TCP checksum.
// slinput() drops shorter frames without counting an error, and slioctl() takes it as the lowest
// MTU.
constexpr int SLIP_MIN_FRAME = 3;
constexpr int SLIP_COPY_BELOW = MHLEN; // a smaller frame leaves its cluster for a plain mbuf
constexpr int ABORT_COUNT = 3;
constexpr time_t ABORT_WINDOW = 8, ABORT_SILENCE = 1;
constexpr size_t IP_PROTO = 9;
constexpr uint8_t IPVERSION_HIGH = 0x40, TYPE_MASK = 0xf0;
constexpr uint32_t DLT_SLIP = 8;

// Set in sc_flags by a line error, a lost carrier or an overflow. It stays until the next frame
// end, which drops the frame and clears it.
constexpr uint32_t SC_ERROR = 0x1;
constexpr int64_t MICROSECONDS = 1'000'000;
constexpr int MIN_COMPRESSIBLE_FRAME =
    40; // IP and TCP headers without options // the frame being received is damaged

// One unit, bound to at most one terminal. slinput() fills the receive buffer through sc_mp and
// passes whole frames to slintr() on sc_inq; sloutput() passes packets to slintr() on sc_fastq and
// the interface's own send queue. The receive buffer and the soft interrupt exist for a binding:
// slopen() makes them and slclose() takes them away.
struct sl_softc {
    ifnet sc_if; // first: the interface is the unit
    int sc_unit;
    // Packets that ask for low delay; send_queued() empties it before it looks at if_snd.
    if_send_queue sc_fastq;
    if_send_queue sc_inq; // complete received frames
    // The bound terminal, or null while the unit is free; slopen() picks a unit by this.
    tty* sc_ttyp;
    uint8_t* sc_mp; // where the next received byte goes
    uint8_t* sc_ep; // the end of the receive buffer
    // Where a frame begins, BUFOFFSET into the cluster; sc_mp less this is the length received so
    // far.
    uint8_t* sc_pktstart;
    mbuf* sc_mbuf; // the receive buffer
    uint32_t sc_flags;
    // 1 from a FRAME_ESCAPE until the next byte is stored or the frame ends.
    int sc_escape;
    time_t sc_lasttime; // of the last character received
    int sc_abortcount;
    time_t sc_starttime; // of the first abort character
    int sc_oqlen;        // the output queue's length when the last packet was queued
    int sc_otimeout;     // times output had to be kicked
    softint_handler* sc_si;
    int sc_oldbufsize; // of the terminal's output queue, restored at close; 0 when it was kept
    bool sc_oldbufquot;
    // Header compression state for both directions, reset at each binding.
    slcompress sc_comp;
    // When a packet was last queued, framed or received; sloutput() measures a stalled line from
    // it.
    timeval sc_lastpacket;
    list_link<sl_softc> sc_iflist;
    work sc_abort_work; // the abort sequence's close
    bool sc_abort_pending;
    // Carries a reference from slinput() until sl_abort_work() releases it, so the terminal
    // outlasts the wait in the queue.
    tty* sc_abort_tty;
};

mutex sl_list_lock; // guards sl_softc_list and binding
list<sl_softc, &sl_softc::sc_iflist> sl_softc_list;
workqueue* sl_abort_wq;

int sl_clone_create(if_clone* cloner, int unit);
int sl_clone_destroy(ifnet* ifp);
int sloutput(ifnet* ifp, mbuf* m, const sockaddr* dst, const rtentry* rt);
int slioctl(ifnet* ifp, ioctl_word command, void* data);

if_clone sl_cloner = {
    .ifc_name = "sl",
    .ifc_create = sl_clone_create,
    .ifc_destroy = sl_clone_destroy,
};

sl_softc* unit_of(ifnet* ifp) { return static_cast<sl_softc*>(ifp->if_softc); }
sl_softc* unit_of(tty* tp) { return static_cast<sl_softc*>(tp->sc); }

int slopen(dev_t dev, tty* tp);
int slclose(tty* tp, int flag);
int sltioctl(tty* tp, ioctl_word cmd, void* data, int flag, lwp* l);
int slinput(int c, tty* tp);
int slstart(tty* tp);
int slrefuse(tty*, uio*, int) { return ENODEV; }

ttyldisc slip_disc = {
    .name = "slip",
    .open = slopen,
    .close = slclose,
    .read = slrefuse,
    .write = slrefuse,
    .ioctl = sltioctl,
    .input = slinput,
    .start = slstart,
    .modem = nullmodem,
    .poll = ttyerrpoll,
};

// A line set to CLOCAL has no use for the carrier signal and counts as connected.
bool has_carrier(const tty* tp) { return (tp->state & tty::CARRIER) || (tp->termios.cflag & CLOCAL); }
int free_output(const tty* tp) { return tp->outq.size - tp->outq.count; }

// A fresh receive buffer, or false when none can be had now.
bool new_receive_buffer(sl_softc* sc, mbuf_wait how)
{
    // The unit's fields change only after both allocations succeed, so on failure the old buffer
    // stays in use, which slinput() relies on. On success sc_mbuf is overwritten without being
    // freed: the caller must already have taken charge of the old one.
    mbuf* m = m_gethdr(how, MBT_DATA);
    if (!m)
        return false;
    if (!m_clget(m, how)) {
        m_freem(m);
        return false;
    }
    sc->sc_mbuf = m;
    auto* buffer = reinterpret_cast<uint8_t*>(m->ext().buf);
    sc->sc_ep = buffer + SLBUFSIZE;
    sc->sc_pktstart = buffer + BUFOFFSET;
    sc->sc_mp = sc->sc_pktstart;
    return true;
}

int sl_clone_create(if_clone*, int unit)
{
    auto* sc = kmem_new<sl_softc>();
    sc->sc_unit = unit;
    ifnet* ifp = &sc->sc_if;
    if_initname(ifp, sl_cloner.ifc_name, unit);
    ifp->if_softc = sc;
    ifp->if_mtu = SLMTU;
    ifp->if_flags = SC_AUTOCOMP | IFF_POINTOPOINT | IFF_MULTICAST;
    ifp->if_type = IFT_SLIP;
    ifp->if_ioctl = slioctl;
    ifp->if_output = sloutput;
    ifp->if_dlt = DLT_SLIP;
    ifp->if_snd.ifq_maxlen = IFQ_MAXLEN;
    sc->sc_fastq.ifq_maxlen = SLIP_FASTQ_MAX;
    sc->sc_fastq.ifq_lock = kmem_new<mutex>();
    mutex_init(sc->sc_fastq.ifq_lock, MUTEX_DEFAULT, IPL_NET);
    if_attach(ifp);
    if_alloc_sadl(ifp);
    bpf_attach(ifp, DLT_SLIP, SLIP_HDRLEN);
    // The unit joins the list last, so slopen() cannot find one that is not yet attached.
    mutex_guard held(sl_list_lock);
    sl_softc_list.push_front(sc);
    return 0;
}

// Refuses with EBUSY while a terminal is bound or the abort work, which is embedded in the unit,
// has still to run. The test and the removal share one hold of sl_list_lock, so slopen() cannot
// bind the unit between them.
int sl_clone_destroy(ifnet* ifp)
{
    sl_softc* sc = unit_of(ifp);
    {
        mutex_guard held(sl_list_lock);
        if (sc->sc_ttyp || sc->sc_abort_pending)
            return EBUSY;
        sl_softc_list.remove(sc);
    }
    bpf_detach(ifp);
    if_detach(ifp);
    mutex_destroy(sc->sc_fastq.ifq_lock);
    kmem_delete(sc->sc_fastq.ifq_lock);
    kmem_delete(sc);
    return 0;
}

void slintr(void* arg);
void sl_abort_work(work* item, void* arg);

// Binds the first free unit to the terminal, then makes the output queue large enough. Whatever
// fails after the unit is chosen must undo the soft interrupt and, once set, the two pointers
// between unit and terminal, or the unit would never be found free again.
int slopen(dev_t, tty* tp)
{
    TRY(kauth_authorize_network(curlwp->cred, KAUTH_NETWORK_INTERFACE_SLIP,
                                KAUTH_NETWORK_INTERFACE_SLIP_ADD));
    // Selecting the discipline again keeps the unit already bound, but still needs the privilege
    // checked above.
    if (tp->linesw == &slip_disc)
        return 0;
    sl_softc* sc;
    {
        mutex_guard held(sl_list_lock);
        sc = sl_softc_list.find([](const sl_softc* s) { return s->sc_ttyp == nullptr; });
        if (!sc)
            return ENXIO;
        sc->sc_si = softint_establish(SOFTINT_NET, slintr, sc);
        if (!sc->sc_si)
            return ENOMEM;
        // An open that failed at the output queue leaves its receive buffer with the unit, and the
        // next open uses it; hence the pointer reset below.
        if (!sc->sc_mbuf && !new_receive_buffer(sc, MB_WAIT)) {
            softint_disestablish(std::exchange(sc->sc_si, nullptr));
            return ENOMEM;
        }
        sc->sc_mp = sc->sc_pktstart;
        sc->sc_flags = 0;
        sc->sc_escape = 0;
        // An abort sequence counts from this binding on, not from what an earlier line typed.
        sc->sc_abortcount = 0;
        sc->sc_lasttime = 0;
        // Both ends must hold the same table of connections, so nothing remembered from an earlier
        // line may carry over.
        sl_compress_init(&sc->sc_comp);
        sc->sc_ttyp = tp;
        tp->sc = sc;
        sc->sc_if.if_baudrate = uint64_t(tp->termios.ospeed);
    }
    {
        spin_guard held(tty_lock);
        tp->state |= tty::OPEN | tty::EXCLUSIVE;
        ttyflush(tp, TTY_FLUSH_BOTH);
    }
    // A frame must fit the queue whole, escapes and all.
    if (tp->outq.size < SLIP_OUTQ_SIZE) {
        // The old size and quoting are kept for slclose(), which rebuilds the queue from them.
        sc->sc_oldbufsize = tp->outq.size;
        sc->sc_oldbufquot = tp->outq.quote != nullptr;
        clist fresh;
        clalloc(&fresh, SLIP_OUTQ_SIZE, false);
        if (!fresh.start) {
            softint_disestablish(std::exchange(sc->sc_si, nullptr));
            mutex_guard held(sl_list_lock);
            sc->sc_ttyp = nullptr;
            tp->sc = nullptr;
            return ENOMEM;
        }
        // The new queue is allocated before tty_lock is taken and the old one freed after it is
        // dropped; the spin lock covers just the exchange.
        clist old;
        {
            spin_guard held(tty_lock);
            old = std::exchange(tp->outq, fresh);
        }
        clfree(&old);
    } else {
        sc->sc_oldbufsize = 0;
    }
    return 0;
}

// Pending output is flushed first. Then the soft interrupt goes, before the queues and the receive
// buffer it works on are emptied. Taking sc_si out of the unit beforehand makes slstart() and
// sloutput(), which test it, schedule nothing more. A unit bound to some other terminal is left
// alone.
int slclose(tty* tp, int)
{
    ttywflush(tp);
    sl_softc* sc = unit_of(tp);
    if (sc && sc->sc_ttyp == tp) {
        softint_disestablish(std::exchange(sc->sc_si, nullptr));
        {
            spl_guard blocked(IPL_NET);
            if_down(&sc->sc_if);
            ifq_purge(&sc->sc_fastq);
        }
    }
    {
        spl_guard blocked(IPL_NET);
        ttyldisc_release(tp->linesw);
        tp->linesw = ttyldisc_default();
        // What the binding and the line's traffic set goes; the line itself stays open, with its carrier.
        tp->state &= tty::CARRIER | tty::DIALOUT | tty::OPEN | tty::KERNEL_ONLY | tty::CANCELLED;
        // The terminal loses its unit before the receive buffer is freed; slinput() checks both
        // this pointer and sc_mbuf before it stores a character.
        tp->sc = nullptr;
        if (sc && sc->sc_ttyp == tp) {
            mutex_guard held(sl_list_lock);
            sc->sc_ttyp = nullptr;
            m_freem(std::exchange(sc->sc_mbuf, nullptr));
            sc->sc_mp = sc->sc_ep = sc->sc_pktstart = nullptr;
            ifq_purge(&sc->sc_inq);
        }
    }
    // Zero means slopen() found the queue large enough and left it, so there is nothing to put
    // back.
    if (sc && sc->sc_oldbufsize != 0) {
        clist restored;
        clalloc(&restored, sc->sc_oldbufsize, sc->sc_oldbufquot);
        clist old;
        {
            spin_guard held(tty_lock);
            old = std::exchange(tp->outq, restored);
        }
        clfree(&old);
        sc->sc_oldbufsize = 0;
    }
    return 0;
}

// Answers the request for the unit number and returns EPASSON for the rest, to show that it was
// not handled here.
int sltioctl(tty* tp, ioctl_word cmd, void* data, int, lwp*)
{
    sl_softc* sc = unit_of(tp);
    if (cmd != SLIOCGUNIT || !sc)
        return EPASSON;
    *static_cast<int*>(data) = sc->sc_unit;
    return 0;
}

// Hands output to the driver, and wakes the soft interrupt when the queue runs low. Called with tty_lock.
int slstart(tty* tp)
{
    // An empty queue goes straight to the wake-up. Otherwise the driver gets its turn first: with
    // 200 characters still left this returns, with 64 or fewer it wakes slintr() to refill the
    // queue before the line falls idle.
    if (tp->outq.count != 0) {
        if (tp->oproc)
            tp->oproc(tp);
        if (tp->outq.count > SLIP_HIWAT)
            return 0;
    }
    if (sl_softc* sc = unit_of(tp); sc && sc->sc_si)
        softint_schedule(sc->sc_si);
    return 0;
}

// Checks a packet and queues it; slintr() does the framing later. Each refusal before the queue
// frees the packet, so the caller must not touch it after an error.
int sloutput(ifnet* ifp, mbuf* m, const sockaddr* dst, const rtentry*)
{
    sl_softc* sc = unit_of(ifp);
    if (dst->sa_family != AF_INET) {
        printf("%s: af%d not supported\n", ifp->if_xname, dst->sa_family);
        m_freem(m);
        if_statinc(ifp, if_noproto);
        return EAFNOSUPPORT;
    }
    tty* tp = sc->sc_ttyp;
    if (!tp) {
        m_freem(m);
        return ENETDOWN;
    }
    if (!has_carrier(tp)) {
        m_freem(m);
        printf("%s: no carrier and not local\n", ifp->if_xname);
        return EHOSTUNREACH;
    }
    // Zeroed first, so that a packet shorter than an IP header reads as protocol 0 and type of
    // service 0 where its bytes run out.
    uint8_t header[IP_MINHLEN] = {};
    m_copydata(m, 0, m->pkthdr.len < int(sizeof header) ? m->pkthdr.len : int(sizeof header), header);
    if ((ifp->if_flags & SC_NOICMP) && header[IP_PROTO] == IPPROTO_ICMP) {
        m_freem(m);
        return ENETRESET;
    }
    spl_guard blocked(IPL_NET);
    // A terminal queue of the same non-zero length as when the last packet was queued suggests
    // that the driver has stopped. After a full second without a packet either way, output is
    // started again by hand.
    if (sc->sc_oqlen && tp->outq.count == sc->sc_oqlen) {
        timeval now;
        getmicrouptime(&now);
        // The microsecond part may be negative and the sum still holds: from 10.9 s to 12.0 s is 2
        // * 1000000 + (0 - 900000) = 1100000, enough for a kick.
        const int64_t idle = (int64_t(now.tv_sec) - sc->sc_lastpacket.tv_sec) * MICROSECONDS +
                             (now.tv_usec - sc->sc_lastpacket.tv_usec);
        if (idle >= MICROSECONDS) {
            sc->sc_otimeout++;
            spin_guard held(tty_lock);
            slstart(tp);
        }
    }
    const bool low_delay = header[1] & IPTOS_LOWDELAY;
    TRY(ifq_enqueue2(ifp, low_delay ? &sc->sc_fastq : &ifp->if_snd, m));
    getmicrouptime(&sc->sc_lastpacket);
    sc->sc_oqlen = tp->outq.count;
    // With characters still queued no wake-up is needed here, since slstart() schedules slintr()
    // as the queue drains. An empty queue has nothing left to drain, so it must be started now.
    if (sc->sc_oqlen == 0 && sc->sc_si)
        softint_schedule(sc->sc_si);
    return 0;
}

int slioctl(ifnet* ifp, ioctl_word command, void* data)
{
    sl_softc* sc = unit_of(ifp);
    auto* ifr = static_cast<ifreq*>(data);
    spl_guard blocked(IPL_NET);
    switch (command) {
    case SIOCINITIFADDR: {
        const auto* ifa = static_cast<ifaddr*>(data);
        if (ifa->ifa_addr->sa_family != AF_INET)
            return EAFNOSUPPORT;
        // Giving the interface an IPv4 address also marks it up.
        ifp->if_flags |= IFF_UP;
        return 0;
    }
    case SIOCSIFDSTADDR:
        return ifreq_getaddr(command, ifr)->sa_family == AF_INET ? 0 : EAFNOSUPPORT;
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        if (!ifr)
            return EAFNOSUPPORT;
        return ifreq_getaddr(command, ifr)->sa_family == AF_INET ? 0 : EAFNOSUPPORT;
    case SIOCSIFMTU:
        // The upper bound matches the receive cluster and the output queue. A larger MTU could
        // make send_queued() wait for more free room than a queue of SLIP_OUTQ_SIZE ever has, and
        // nothing would be sent.
        if (ifr->ifr_ifru.ifru_mtu < SLIP_MIN_FRAME || ifr->ifr_ifru.ifru_mtu > int32_t(SLMAX))
            return EINVAL;
        [[fallthrough]];
    case SIOCGIFMTU: {
        const int error = ifioctl_common(ifp, command, data);
        // ENETRESET asks the driver to set up its hardware again after the change; there is none
        // here, so it counts as success.
        return error == ENETRESET ? 0 : error;
    }
    case SIOCGPPPCSTATS: {
        auto* request = static_cast<ifpppcstatsreq*>(data);
        // No compression of whole packets is done here, so these figures are all zero.
        memset(&request->stats, 0, sizeof request->stats);
        return 0;
    }
    case SIOCGPPPSTATS: {
        auto* request = static_cast<ifpppstatsreq*>(data);
        memset(&request->stats, 0, sizeof request->stats);
        ppp_link_stats& p = request->stats.p;
        // The request has 32-bit fields, so the sums are cut to their low 32 bits and wrap past
        // 4294967295.
        p.ppp_ibytes = uint32_t(if_stat_sum(ifp, if_ibytes));
        p.ppp_ipackets = uint32_t(if_stat_sum(ifp, if_ipackets));
        p.ppp_ierrors = uint32_t(if_stat_sum(ifp, if_ierrors));
        p.ppp_obytes = uint32_t(if_stat_sum(ifp, if_obytes));
        p.ppp_opackets = uint32_t(if_stat_sum(ifp, if_opackets));
        p.ppp_oerrors = uint32_t(if_stat_sum(ifp, if_oerrors));
        request->stats.vj = sc->sc_comp.stats;
        return 0;
    }
    default:
        return ifioctl_common(ifp, command, data);
    }
}

// Records an abort character; true on the third of a sequence.
bool abort_sequence(sl_softc* sc, int c)
{
    // Times are whole seconds of uptime. After a silence, escapes at 100, 101 and 102 count 1, 2,
    // 3 and give true. With the third at 108 the window of 8 seconds from 100 has passed, so it
    // starts a new sequence with count 1. Any other character, or an escape in the same second as
    // the character before it, sets the count to 0.
    const time_t now = time_uptime;
    bool abort = false;
    if (c == ABORT_ESC && now >= sc->sc_lasttime + ABORT_SILENCE) {
        if (sc->sc_abortcount && now >= sc->sc_starttime + ABORT_WINDOW)
            sc->sc_abortcount = 0;
        if (sc->sc_abortcount++ == 0)
            sc->sc_starttime = now;
        abort = sc->sc_abortcount >= ABORT_COUNT;
    } else {
        sc->sc_abortcount = 0;
    }
    // Updated for ordinary characters too, since the silence is measured from whatever came last.
    sc->sc_lasttime = now;
    return abort;
}

// slclose() sleeps, and slinput() runs in the driver's interrupt: the work queue closes the line, unless it
// has been closed or given to another unit meanwhile.
void sl_abort_work(work* item, void*)
{
    sl_softc* sc = container_of(item, sl_softc, sc_abort_work);
    tty* tp = sc->sc_abort_tty;
    if (sc->sc_ttyp == tp && tp->linesw == &slip_disc)
        slclose(tp, 0);
    // The terminal pointer was copied to a local because clearing sc_abort_pending lets
    // sl_clone_destroy() free the unit; nothing after that may use it.
    sc->sc_abort_tty = nullptr;
    sc->sc_abort_pending = false;
    tty_release(tp);
}

// Takes one character. Bytes are stored straight into the cluster with escapes already undone, so
// a finished frame needs no copy: its cluster goes to sc_inq and a new one takes its place.
int slinput(int c, tty* tp)
{
    tk_nin++;
    sl_softc* sc = unit_of(tp);
    if (!sc || !sc->sc_mbuf)
        return 0;
    // The bad character is not stored, but reception goes on; the mark makes the next frame end
    // discard everything gathered.
    if ((c & TTY_ERRORMASK) || !has_carrier(tp)) {
        sc->sc_flags |= SC_ERROR;
        return 0;
    }
    c &= TTY_CHARMASK;
    if_statinc(&sc->sc_if, if_ibytes);

    if (sc->sc_if.if_flags & IFF_DEBUG) {
        if (abort_sequence(sc, c)) {
            // There is one work item per unit, so further escapes must not queue it again while it
            // waits. The escape that completes the sequence is not stored, though the earlier ones
            // went into the frame as data.
            if (!sc->sc_abort_pending) {
                sc->sc_abort_pending = true;
                sc->sc_abort_tty = tp;
                tty_acquire(tp);
                workqueue_enqueue(sl_abort_wq, &sc->sc_abort_work, nullptr);
            }
            return 0;
        }
    }

    // The two TRANS codes are special just after an escape: db dc stores c0 and db dd stores db,
    // while a lone dc or dd is plain data. After an escape, any other byte but a frame end or
    // another escape is stored unchanged.
    switch (c) {
    case TRANS_FRAME_ESCAPE:
        if (sc->sc_escape)
            c = FRAME_ESCAPE;
        break;
    case TRANS_FRAME_END:
        if (sc->sc_escape)
            c = FRAME_END;
        break;
    case FRAME_ESCAPE:
        sc->sc_escape = 1;
        return 0;
    case FRAME_END: {
        // Zero between two flags in a row, as when a sender opens each frame with one; such empty
        // frames fall below SLIP_MIN_FRAME.
        const int length = int(sc->sc_mp - sc->sc_pktstart);
        const bool damaged = sc->sc_flags & SC_ERROR;
        sc->sc_flags &= ~SC_ERROR;
        if (!damaged && length >= SLIP_MIN_FRAME) {
            // Saved first, because new_receive_buffer() overwrites sc_mbuf and sc_pktstart.
            mbuf* m = sc->sc_mbuf;
            uint8_t* start = sc->sc_pktstart;
            // This runs in an interrupt and may not wait for memory.
            if (new_receive_buffer(sc, MB_DONTWAIT)) {
                m->data = reinterpret_cast<char*>(start);
                m->len = length;
                m->pkthdr.len = length;
                m->pkthdr.rcvif = sc->sc_if.if_index;
                {
                    spl_guard blocked(IPL_NET);
                    ifq_put(&sc->sc_inq, m);
                }
                softint_schedule(sc->sc_si);
            } else {
                if_statinc(&sc->sc_if, if_ierrors); // the buffer is kept, and the frame dropped
            }
        }
        sc->sc_mp = sc->sc_pktstart;
        sc->sc_escape = 0;
        return 0;
    }
    default:
        break;
    }
    // The buffer holds SLMAX_FRAME bytes from sc_pktstart on; a frame of exactly that length still
    // fits.
    if (sc->sc_mp < sc->sc_ep) {
        *sc->sc_mp++ = uint8_t(c);
        sc->sc_escape = 0;
        return 0;
    }
    // Too long for the buffer: the rest goes, and the frame with it.
    sc->sc_flags |= SC_ERROR;
    if_statinc(&sc->sc_if, if_ierrors);
    // Storing starts over at the front, so a long stretch without a frame end can overflow
    // repeatedly and count an error each time. SC_ERROR discards what remains when the end does
    // come.
    sc->sc_mp = sc->sc_pktstart;
    sc->sc_escape = 0;
    return 0;
}

// Puts one packet, framed, into the terminal's output queue. Called with tty_lock.
void frame_packet(sl_softc* sc, tty* tp, mbuf* m)
{
    // Frees the packet piece by piece as it is copied, so the caller has nothing left to free.
    // Into an empty queue the bytes 45 c0 01 db go out as c0 45 db dc 01 db dd c0.
    ifnet* ifp = &sc->sc_if;
    if (tp->outq.count == 0) {
        // A flag first ends whatever noise the line may hold.
        putc(FRAME_END, &tp->outq);
        if_statinc(ifp, if_obytes);
    }
    for (mbuf* piece = m; piece; piece = m_free(piece)) {
        auto* cp = reinterpret_cast<const uint8_t*>(piece->data);
        const uint8_t* end = cp + piece->len;
        while (cp < end) {
            // Bytes that need no escape are gathered and queued in one call; just the two special
            // values go in singly.
            const uint8_t* run = cp;
            while (run < end && *run != FRAME_END && *run != FRAME_ESCAPE)
                run++;
            if (run > cp) {
                const int n = int(run - cp);
                const int refused = b_to_q(cp, n, &tp->outq);
                if_statadd(ifp, if_obytes, uint64_t(n - refused));
                if (refused)
                    break; // the rest of this piece is dropped
                cp = run;
            }
            if (cp < end) {
                if (putc(FRAME_ESCAPE, &tp->outq) != 0)
                    break;
                if (putc(*cp == FRAME_END ? TRANS_FRAME_END : TRANS_FRAME_ESCAPE, &tp->outq) != 0) {
                    // An escape without its second half would change the meaning of the next byte
                    // queued, so it is taken back.
                    unputc(&tp->outq);
                    break;
                }
                if_statadd(ifp, if_obytes, 2);
                cp++;
            }
        }
    }
    if (putc(FRAME_END, &tp->outq) != 0) {
        // No room for the end: it takes the place of the last character, and the frame is spoilt.
        unputc(&tp->outq);
        putc(FRAME_END, &tp->outq);
        // A frame cut short here is counted as a collision and not as a packet sent.
        if_statinc(ifp, if_collisions);
    } else {
        if_statadd2(ifp, if_obytes, 1, if_opackets, 1);
    }
}

// Moves packets to the terminal while a whole frame is sure to fit: with an MTU of 296 that means
// 594 free characters. The discipline is tested on each round, since the terminal may have been
// given another one meanwhile.
void send_queued(sl_softc* sc, tty* tp)
{
    ifnet* ifp = &sc->sc_if;
    while (tp->linesw == &slip_disc && free_output(tp) >= 2 * int(ifp->if_mtu) + 2) {
        mbuf* m;
        {
            spl_guard blocked(IPL_NET);
            m = ifq_dequeue(&sc->sc_fastq);
            // The multicast counter serves here to count packets sent from the fast queue.
            if (m)
                if_statinc(ifp, if_omcasts);
            else
                m = ifq_dequeue(&ifp->if_snd);
        }
        if (!m)
            return;
        // Copied before compression rewrites the header, so a listener sees the full packet. If no
        // memory is at hand the packet is still sent, but not captured.
        mbuf* copy = ifp->if_bpf ? m_dup(m, 0, m->pkthdr.len, MB_DONTWAIT) : nullptr;
        uint8_t header[IP_MINHLEN];
        // The compressor works on the header in place, so the IP header must lie whole in the
        // first mbuf; a packet split earlier goes out uncompressed.
        if (m->len >= int(IP_MINHLEN) && m->data[IP_PROTO] == IPPROTO_TCP && (ifp->if_flags & SC_COMPRESS)) {
            auto* iph = m->data_as<ip>();
            const uint8_t type = sl_compress_tcp(m, iph, &sc->sc_comp, true);
            // The packet type travels in the high bits of the first byte: 45 marked as
            // uncompressed TCP becomes 45 | 70 = 75 in hexadecimal. The byte is read again because
            // compression may have moved the start of the data.
            m->data[0] = char(uint8_t(m->data[0]) | type);
        }
        if (copy) {
            memset(header, 0, sizeof header);
            // The capture header is a direction byte and 15 bytes of the header as sent; a shorter
            // one is padded with zeros.
            m_copydata(m, 0, m->len < SLIP_HDRLEN - 1 ? m->len : SLIP_HDRLEN - 1, header);
            bpf_ops->bpf_mtap_sl_out(ifp, header, copy);
        }
        getmicrouptime(&sc->sc_lastpacket);
        // Taken afresh for each packet, so the terminal's interrupt can get in between two frames.
        spin_guard held(tty_lock);
        frame_packet(sc, tp, m);
        if (tp->oproc)
            tp->oproc(tp);
    }
}

// Decompresses and delivers one received frame.
void deliver(sl_softc* sc, mbuf* m)
{
    // Takes over the mbuf: it is freed here or passed to the IPv4 queue. Reading the first byte
    // needs no length check, as slinput() queues no frame under SLIP_MIN_FRAME.
    ifnet* ifp = &sc->sc_if;
    // Kept from before decompression, which replaces these bytes with the rebuilt header.
    uint8_t captured[SLIP_HDRLEN - 1] = {};
    if (ifp->if_bpf)
        memcpy(captured, m->data, m->len < int(sizeof captured) ? size_t(m->len) : sizeof captured);
    auto* data = reinterpret_cast<uint8_t*>(m->data);
    int length = m->len;
    const uint8_t first = data[0];
    uint8_t type = first & TYPE_MASK;
    if (type != IPVERSION_HIGH) {
        // In a compressed frame the bits below the top one belong to the change mask, so c3 must
        // become the bare type 80. An uncompressed TCP frame has its version restored instead: 75
        // becomes 45 again.
        if (first & TYPE_COMPRESSED_TCP)
            type = TYPE_COMPRESSED_TCP;
        else if (type == TYPE_UNCOMPRESSED_TCP)
            data[0] = uint8_t(first & ~TYPE_MASK) | IPVERSION_HIGH;
        if (ifp->if_flags & SC_COMPRESS) {
            // The rebuilt header is longer than the one received and grows backwards into the room
            // BUFOFFSET leaves; data then points to its new start. A result of zero or less means
            // the frame could not be rebuilt.
            length = sl_uncompress_tcp(&data, length, type, &sc->sc_comp);
            if (length <= 0) {
                m_freem(m);
                return;
            }
        } else if ((ifp->if_flags & SC_AUTOCOMP) && type == TYPE_UNCOMPRESSED_TCP &&
                   length >= MIN_COMPRESSIBLE_FRAME) {
            // An uncompressed TCP frame shows that the peer compresses. Once it decodes,
            // SC_COMPRESS is set, and from then on this side compresses its own output too.
            length = sl_uncompress_tcp(&data, length, type, &sc->sc_comp);
            if (length <= 0) {
                m_freem(m);
                return;
            }
            ifp->if_flags |= SC_COMPRESS;
        } else {
            m_freem(m);
            return;
        }
    }
    m->data = reinterpret_cast<char*>(data);
    m->len = length;
    m->pkthdr.len = length;
    // The capture gets the address of the pointer and may leave it null, in which case the packet
    // is gone.
    bpf_ops->bpf_mtap_sl_in(ifp, captured, &m);
    if (!m)
        return;
    if (length < SLIP_COPY_BELOW) {
        // Failure here is harmless: the packet then goes up in its cluster.
        if (mbuf* small = m_gethdr(MB_DONTWAIT, MBT_DATA)) {
            m_move_pkthdr(small, m);
            memcpy(small->data, m->data, size_t(length));
            small->len = length;
            m_freem(m);
            m = small;
        }
    }
    if_statinc(ifp, if_ipackets);
    getmicrouptime(&sc->sc_lastpacket);
    spl_guard blocked(IPL_NET);
    pktqueue* pq = pktq_of_family(AF_INET);
    // A packet the queue refuses still belongs to this function, so it is counted and freed here.
    if (!pq || !pktq_enqueue(pq, m, 0)) {
        if_statadd2(ifp, if_ierrors, 1, if_iqdrops, 1);
        m_freem(m);
    }
}

// Sends first, then empties sc_inq. Holding softnet_lock throughout keeps the compression state,
// used by both halves, to one user at a time. The interrupt level is raised only around each
// dequeue, not during decompression.
void slintr(void* arg)
{
    auto* sc = static_cast<sl_softc*>(arg);
    mutex_guard held(softnet_lock);
    if (tty* tp = sc->sc_ttyp)
        send_queued(sc, tp);
    for (;;) {
        mbuf* m;
        {
            spl_guard blocked(IPL_NET);
            m = ifq_take(&sc->sc_inq);
        }
        if (!m)
            return;
        deliver(sc, m);
    }
}

} // namespace

MODULE(MODULE_CLASS_DRIVER, if_sl, "slcompress");

static int if_sl_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        mutex_init(&sl_list_lock, MUTEX_DEFAULT, IPL_NONE);
        if (ttyldisc_attach(&slip_disc) != 0)
            panic("slinit");
        // Created at IPL_TTY because slinput() queues the abort work from the terminal's
        // interrupt.
        if (workqueue_create(&sl_abort_wq, "slabort", sl_abort_work, nullptr, PRI_NONE, IPL_TTY, WQ_MPSAFE) !=
            0)
            panic("slinit");
        // Attached last: no unit can exist before the list lock, the discipline and the work queue
        // do.
        if_clone_attach(&sl_cloner);
        return 0;
    case MODULE_CMD_FINI: {
        {
            mutex_guard held(sl_list_lock);
            if (!sl_softc_list.empty())
                return EBUSY;
        }
        // When the discipline cannot be detached, the cloner and the work queue stay as they are
        // and the module remains usable.
        const int error = ttyldisc_detach(&slip_disc);
        if (error == 0) {
            if_clone_detach(&sl_cloner);
            workqueue_destroy(sl_abort_wq);
        }
        return error;
    }
    default:
        return ENOTTY;
    }
}

// Everything starts with the module.
void slattach(int) {}
