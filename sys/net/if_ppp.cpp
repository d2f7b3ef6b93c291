// PPP network interfaces ppp0, ppp1...: the half of asynchronous PPP that does not depend on the framing.
//
// A unit queues IP packets on a normal and a fast queue and hands them to its line one at a time
// (ppp_dequeue), compressing headers and packets on the way; received frames come from the line through
// ppppktin() and are decompressed and delivered by the unit's soft interrupt. Negotiation is the daemon's:
// it reads and writes control frames through the terminal, and the kernel only watches CCP to start and stop
// its compressors.
#include "abi/if_ppp.h"
#include "abi/errno.h"
#include "abi/filio.h"
#include "abi/ip.h"
#include "abi/sockio.h"
#include "arch/mips/copy.h"
#include "arch/mips/curlwp.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/sched/softint.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/mutex.h"
#include "kern/time/time.h"
#include "kern/tty/tty.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if_ether.h"
#include "net/if_pppvar.h"
#include "net/pktqueue.h"

namespace {

// Moves packets between the network stack, a unit's queues and its line, and carries out the
// daemon's settings. Going out, pppoutput adds the PPP header and queues, ppp_restart schedules
// pppintr, and that calls the line's sc_start when the unit is not marked busy; ppp_dequeue then
// gives out the next frame, compressed as agreed. Coming in, ppppktin queues raw frames and
// pppintr passes each to ppp_inproc, which delivers IP and leaves the rest on sc_inq for the
// daemon. Both directions share sc_flags, changed with interrupts blocked, and the queues, handled
// at IPL_NET. Compressors are counted while a unit points to them.
constexpr int PPP_MAX_FILTER = 512; // instructions
// Options longer than this are cut to it by set_compressor, whose buffer has this size.
constexpr size_t CCP_MAX_OPTION = 64;
constexpr size_t CCP_HDRLEN = 4;
constexpr uint8_t CCP_CONFREQ = 1, CCP_CONFACK = 2, CCP_TERMREQ = 5, CCP_TERMACK = 6, CCP_RESETACK = 15;
// Where an option keeps its own length: byte 0 is the type, byte 1 the length with these two bytes
// counted in.
constexpr size_t CCP_OPT_LENGTH = 1;
constexpr size_t DUMP_LINE = 384;
constexpr uint32_t DLT_NULL_TYPE = 0;
// Protocol numbers below this carry network traffic. Only they pass through the filters and move
// the idle times, so LCP or CCP exchanges do not make a quiet link look busy.
constexpr uint16_t PPP_NETWORK_BELOW = 0x8000; // protocols of network packets
// Indexes into sc_npmode, the mode of each network protocol.
constexpr int NP_IP = 0, NP_IPV6 = 1;

mutex ppp_list_lock; // guards ppp_softcs
// Kept in ascending order of unit number; the search for a free number in ppp_create depends on
// it.
list<ppp_softc, &ppp_softc::sc_iflist> ppp_softcs;
mutex ppp_compressors_mtx; // the list and every compressor's reference count
list<ppp_compressor, &ppp_compressor::link> ppp_compressors;

// Modules to try when the daemon asks for a compressor that is not registered, by the first byte
// of its option. The closing row has no module and so matches nothing.
constexpr struct {
    int protocol;
    const char* module;
} ppp_known_compressors[] = {
    {26, "ppp_deflate"}, {24, "ppp_deflate"}, {21, "ppp_bsdcomp"}, {18, "ppp_mppe"}, {0, nullptr},
};

int ppp_clone_create(if_clone* cloner, int unit);
int ppp_clone_destroy(ifnet* ifp);
int pppsioctl(ifnet* ifp, ioctl_word command, void* data);

if_clone ppp_cloner = {
    .ifc_name = "ppp",
    .ifc_create = ppp_clone_create,
    .ifc_destroy = ppp_clone_destroy,
};

ppp_softc* unit_of(ifnet* ifp) { return static_cast<ppp_softc*>(ifp->if_softc); }

// The flags word is shared with the terminal's interrupt.
void set_flags(ppp_softc* sc, uint32_t on, uint32_t off = 0)
{
    spl_guard blocked(IPL_HIGH);
    // Bits are cleared before others are set, so a bit given in both arguments ends up set. The
    // whole change is one read and write of the word, which an interrupt in between would
    // otherwise spoil.
    sc->sc_flags = (sc->sc_flags & ~off) | on;
}

void pppintr(void* arg);

// Makes a unit and attaches its interface. With unit -1 it picks a number; with a given number
// that is in use it returns null, which the cloner reports as EEXIST.
ppp_softc* ppp_create(const char* name, int unit)
{
    auto* sc = kmem_new<ppp_softc>();
    {
        mutex_guard held(ppp_list_lock);
        if (unit == -1) {
            // The lowest free number; the list is sorted.
            unit = 0;
            for (ppp_softc* other : ppp_softcs) {
                // The first gap ends the search: with units 0, 1 and 3 the counter reaches 2,
                // meets 3 and stops, so the new unit is 2. Without a gap it ends one past the last
                // unit.
                if (other->sc_unit != unit)
                    break;
                unit++;
            }
        } else if (ppp_softcs.find([unit](const ppp_softc* other) { return other->sc_unit == unit; })) {
            kmem_delete(sc);
            return nullptr;
        }
        // Finds the last unit with a lower number, to go in behind it and keep the order. A new
        // unit 2 among 0, 1 and 3 goes behind 1; with no lower unit it becomes the head.
        ppp_softc* after = nullptr;
        for (ppp_softc* other : ppp_softcs)
            if (other->sc_unit < unit)
                after = other;
        if (after)
            ppp_softcs.insert_after(after, sc);
        else
            ppp_softcs.push_front(sc);
    }
    sc->sc_unit = unit;
    ifnet* ifp = &sc->sc_if;
    if_initname(ifp, name, unit);
    ifp->if_softc = sc;
    callout_init(&sc->sc_timo_ch, 0);
    ifp->if_flags = IFF_POINTOPOINT | IFF_MULTICAST;
    ifp->if_type = IFT_PPP;
    ifp->if_hdrlen = PPP_HDRLEN;
    ifp->if_mtu = PPP_MTU;
    ifp->if_output = pppoutput;
    ifp->if_ioctl = pppsioctl;
    ifp->if_snd.ifq_maxlen = PPP_QUEUE_LIMIT;
    sc->sc_inq.ifq_maxlen = PPP_QUEUE_LIMIT;
    sc->sc_fastq.ifq_maxlen = PPP_QUEUE_LIMIT;
    sc->sc_rawq.ifq_maxlen = PPP_QUEUE_LIMIT;
    // The fast queue is the unit's own and gets a lock made here, which ppp_destroy takes down and
    // frees again.
    sc->sc_fastq.ifq_lock = kmem_new<mutex>();
    mutex_init(sc->sc_fastq.ifq_lock, MUTEX_DEFAULT, IPL_NET);
    // The number of fast packets that ppp_dequeue may send in a row before it gives the normal
    // queue a turn.
    sc->sc_maxfastq = 2;
    // The tail points at the place where the next packet's address is to be stored. For an empty
    // queue that is the head pointer itself, so appending needs no special case.
    sc->sc_npqtail = &sc->sc_npqueue;
    if_attach(ifp);
    if_alloc_sadl(ifp);
    bpf_attach(ifp, DLT_NULL_TYPE, 0);
    return sc;
}

// Takes the unit off the list before anything is torn down, so that a search under ppp_list_lock
// can no longer find it. The queues, filters and compressors must have been emptied by then, as
// pppdealloc does; they are not freed here.
void ppp_destroy(ppp_softc* sc)
{
    {
        mutex_guard held(ppp_list_lock);
        ppp_softcs.remove(sc);
    }
    ifnet* ifp = &sc->sc_if;
    bpf_detach(ifp);
    if_detach(ifp);
    callout_destroy(&sc->sc_timo_ch);
    mutex_destroy(sc->sc_fastq.ifq_lock);
    kmem_delete(sc->sc_fastq.ifq_lock);
    kmem_delete(sc);
}

int ppp_clone_create(if_clone* cloner, int unit) { return ppp_create(cloner->ifc_name, unit) ? 0 : EEXIST; }

int ppp_clone_destroy(ifnet* ifp)
{
    ppp_softc* sc = unit_of(ifp);
    // A unit with a line attached cannot be destroyed through the cloner; it goes when the line
    // lets go of it through pppdealloc.
    if (sc->sc_devp)
        return EBUSY;
    ppp_destroy(sc);
    return 0;
}

// The size to free is worked out from bf_len, so length and program have to be changed together.
// Both are cleared, and a second call then does nothing.
void free_filter(bpf_program* filter)
{
    if (filter->bf_insns)
        kmem_free(filter->bf_insns, filter->bf_len * sizeof(bpf_insn));
    filter->bf_insns = nullptr;
    filter->bf_len = 0;
}

void free_queue(if_send_queue* q)
{
    spl_guard blocked(IPL_NET);
    ifq_purge(q);
}

void release_compressor(const ppp_compressor* c)
{
    mutex_guard held(ppp_compressors_mtx);
    // Units hold their compressors as const, since the count is all that changes in a record, and
    // that only under the mutex.
    const_cast<ppp_compressor*>(c)->refcount--;
}

} // namespace

// A compressor whose state could not be made is still held, and goes as well.
void ppp_ccp_closed(ppp_softc* sc)
{
    // The state goes before the reference, because its free function is reached through the
    // compressor's record. Each pointer is cleared as it is taken, so closing twice is harmless.
    if (sc->sc_xc_state)
        sc->sc_xcomp->comp_free(std::exchange(sc->sc_xc_state, nullptr));
    if (sc->sc_xcomp)
        release_compressor(std::exchange(sc->sc_xcomp, nullptr));
    if (sc->sc_rc_state)
        sc->sc_rcomp->decomp_free(std::exchange(sc->sc_rc_state, nullptr));
    if (sc->sc_rcomp)
        release_compressor(std::exchange(sc->sc_rcomp, nullptr));
}

// Finds a unit for a daemon that attaches a line: one handed over to this pid, else one without a
// line, else a new one. Only the last two get a soft interrupt and fresh settings. Null means that
// no unit or no soft interrupt could be had.
ppp_softc* pppalloc(pid_t pid)
{
    ppp_softc* sc = nullptr;
    {
        mutex_guard held(ppp_list_lock);
        for (ppp_softc* candidate : ppp_softcs)
            if (candidate->sc_xfer == pid) {
                // The hand-over is good for one use; clearing the pid keeps a later call by the
                // same process from taking this unit again.
                candidate->sc_xfer = 0;
                return candidate; // taken over whole, as its daemon left it
            }
        sc = ppp_softcs.find([](const ppp_softc* candidate) { return candidate->sc_devp == nullptr; });
    }
    if (!sc && !(sc = ppp_create(ppp_cloner.ifc_name, -1)))
        return nullptr;
    sc->sc_si = softint_establish(SOFTINT_NET, pppintr, sc);
    if (!sc->sc_si) {
        printf("%s: unable to establish softintr\n", sc->sc_if.if_xname);
        return nullptr;
    }
    sc->sc_flags = 0;
    sc->sc_mru = PPP_MRU;
    sc->sc_relinq = nullptr;
    sc->sc_stats = {};
    // The allocation does not wait and may fail. The unit then works without VJ: ppp_dequeue
    // leaves TCP headers alone and ppp_inproc counts VJ frames as bad.
    sc->sc_comp = static_cast<slcompress*>(kmem_zalloc(sizeof(slcompress), KM_NOSLEEP));
    if (sc->sc_comp)
        sl_compress_init(sc->sc_comp);
    sc->sc_last_sent = sc->sc_last_recv = time_second;
    // Until the daemon sets a mode for the protocol, pppoutput refuses its packets with ENETDOWN.
    sc->sc_npmode[NP_IP] = sc->sc_npmode[NP_IPV6] = NPMODE_ERROR;
    sc->sc_npqueue = nullptr;
    sc->sc_npqtail = &sc->sc_npqueue;
    sc->sc_npqlen = 0;
    return sc;
}

// Undoes pppalloc and destroys the unit as well. sc must not be used after this call.
void pppdealloc(ppp_softc* sc)
{
    // The soft interrupt goes first, as pppintr uses the queues and states freed below. The field
    // is already null when the call is made, and ppppktin and ppp_restart test it before they
    // schedule.
    softint_disestablish(std::exchange(sc->sc_si, nullptr));
    ifnet* ifp = &sc->sc_if;
    if_down(ifp);
    ifp->if_flags &= ~(IFF_UP | IFF_RUNNING);
    sc->sc_devp = nullptr;
    sc->sc_xfer = 0;
    free_queue(&sc->sc_rawq);
    free_queue(&sc->sc_inq);
    free_queue(&sc->sc_fastq);
    {
        spl_guard blocked(IPL_NET);
        // These packets are linked through nextpkt, so the next one is read before the current one
        // is freed.
        for (mbuf* m = std::exchange(sc->sc_npqueue, nullptr); m;) {
            mbuf* next = m->nextpkt;
            m_freem(m);
            m = next;
        }
        sc->sc_npqtail = &sc->sc_npqueue;
        sc->sc_npqlen = 0;
    }
    // This comes before ppp_destroy, which frees the memory that holds the compressor pointers;
    // their references would otherwise never be given back.
    ppp_ccp_closed(sc);
    free_filter(&sc->sc_pass_filt_in);
    free_filter(&sc->sc_pass_filt_out);
    free_filter(&sc->sc_active_filt_in);
    free_filter(&sc->sc_active_filt_out);
    if (sc->sc_comp)
        kmem_free(std::exchange(sc->sc_comp, nullptr), sizeof(slcompress));
    ppp_destroy(sc);
}

namespace {

int mode_of(const ppp_softc* sc, uint16_t protocol)
{
    switch (protocol) {
    case PPP_IP:
        return sc->sc_npmode[NP_IP];
    case PPP_IPV6:
        return sc->sc_npmode[NP_IPV6];
    default:
        // Protocols without a mode of their own pass, like the daemon's control frames in
        // pppoutput.
        return NPMODE_PASS;
    }
}

// Output step 8, and the pending queue's walk: the fast queue takes marked packets. Counts a unit output
// error besides the interface's when the queue is full.
int enqueue(ppp_softc* sc, mbuf* m)
{
    const bool fast = m->flags & MF_PPP_FAST;
    const int error = ifq_enqueue2(&sc->sc_if, fast ? &sc->sc_fastq : &sc->sc_if.if_snd, m);
    if (error)
        sc->sc_stats.ppp_oerrors++;
    return error;
}

} // namespace

// Prints a chain as hex digits, with a bar between buffers and a closing space. A dump that does
// not fit ends in a greater-than sign.
void pppdumpm(mbuf* m)
{
    static constexpr char digits[] = "0123456789abcdef";
    char line[DUMP_LINE + 3];
    size_t at = 0;
    for (; m; m = m->next) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(m->data);
        for (int n = 0; n < m->len; n++) {
            // A byte takes two digits, so it is written only while the position is at most
            // DUMP_LINE - 2. The three extra places in the buffer leave room for the closing mark
            // and the terminating zero.
            if (at > DUMP_LINE - 2) {
                line[at++] = '>';
                goto done;
            }
            line[at++] = digits[bytes[n] >> 4];
            line[at++] = digits[bytes[n] & 0xf];
        }
        if (m->next) {
            if (at > DUMP_LINE - 1) {
                line[at++] = '>';
                goto done;
            }
            line[at++] = '|';
        } else {
            line[at++] = ' ';
        }
    }
done:
    line[at] = '\0';
    printf("%s\n", line);
}

// Sends one packet by the mode of its protocol: pass, wait, vanish or fail. The address family
// chooses the header; with AF_UNSPEC the daemon supplies all four header bytes in sa_data.
int pppoutput(ifnet* ifp, mbuf* m0, const sockaddr* dst, const rtentry*)
{
    mbuf_chain m(m0);
    ppp_softc* sc = unit_of(ifp);
    // AF_UNSPEC may go out while the interface is not yet up, because the daemon has to negotiate
    // before that. A line and IFF_RUNNING are needed in every case.
    if (!sc->sc_devp || !(ifp->if_flags & IFF_RUNNING) ||
        (!(ifp->if_flags & IFF_UP) && dst->sa_family != AF_UNSPEC))
        return ENETDOWN;
    m->flags &= ~MF_PPP_FAST;
    uint8_t address, control;
    uint16_t protocol;
    int mode;
    switch (dst->sa_family) {
    case AF_INET: {
        address = PPP_ALLSTATIONS;
        control = PPP_UI;
        protocol = PPP_IP;
        mode = sc->sc_npmode[NP_IP];
        uint8_t tos = 0;
        // The second byte of the IPv4 header is its type of service. If the first buffer is too
        // short to hold it, the packet simply counts as not urgent.
        if (m->len >= 2)
            tos = uint8_t(m->data[1]);
        if (tos & IPTOS_LOWDELAY)
            m->flags |= MF_PPP_FAST;
        break;
    }
    case AF_INET6:
        address = PPP_ALLSTATIONS;
        control = PPP_UI;
        protocol = PPP_IPV6;
        mode = sc->sc_npmode[NP_IPV6];
        break;
    case AF_UNSPEC: {
        const auto* header = reinterpret_cast<const uint8_t*>(dst->sa_data);
        address = header[0];
        control = header[1];
        protocol = uint16_t(header[2] << 8 | header[3]);
        mode = NPMODE_PASS;
        break;
    }
    default:
        printf("%s: af%d not supported\n", ifp->if_xname, dst->sa_family);
        return EAFNOSUPPORT;
    }
    if (mode == NPMODE_ERROR)
        return ENETDOWN;
    // Dropping is reported as success, so the sender sees no error, unlike NPMODE_ERROR above.
    if (mode == NPMODE_DROP)
        return 0;

    // m_prepend frees the chain when it fails, so the packet is released to it beforehand and not
    // freed again on the error path.
    mbuf* with_header = m_prepend(m.release(), PPP_HDRLEN, MB_DONTWAIT);
    if (!with_header)
        return ENOBUFS;
    *m.out() = with_header;
    auto* header = reinterpret_cast<uint8_t*>(m->data);
    header[0] = address;
    header[1] = control;
    header[2] = uint8_t(protocol >> 8);
    header[3] = uint8_t(protocol);
    const int length = mbuf_bytes(m);
    if (m->flags & MF_PKTHDR)
        m->pkthdr.len = length;

    if (sc->sc_flags & SC_LOG_OUTPKT) {
        printf("%s output: ", ifp->if_xname);
        pppdumpm(m);
    }
    if (protocol < PPP_NETWORK_BELOW) {
        // The filter is given the mbuf itself instead of its bytes. A buffer length of 0 in the
        // calls below tells bpf_filter to read through a chain.
        const auto* frame = reinterpret_cast<const uint8_t*>(static_cast<mbuf*>(m));
        if (sc->sc_pass_filt_out.bf_insns &&
            bpf_filter(sc->sc_pass_filt_out.bf_insns, frame, unsigned(length), 0) == 0)
            return 0;
        // Without an active filter each network packet counts as activity; with one, only those it
        // accepts do. This time is what PPPIOCGIDLE measures from.
        if (!sc->sc_active_filt_out.bf_insns ||
            bpf_filter(sc->sc_active_filt_out.bf_insns, frame, unsigned(length), 0) != 0)
            sc->sc_last_sent = time_second;
    }
    bpf_mtap(ifp, m, BPF_TAP_OUT);

    {
        spl_guard blocked(IPL_NET);
        if (mode == NPMODE_QUEUE) {
            // Held until the daemon lets the protocol through; a bounded number, so that nobody's traffic
            // can drain the buffers while a link comes up.
            if (sc->sc_npqlen >= PPP_PENDING_LIMIT) {
                sc->sc_stats.ppp_oerrors++;
                if_statinc(ifp, if_oerrors);
                return ENOBUFS;
            }
            mbuf* held = m.release();
            held->nextpkt = nullptr;
            *sc->sc_npqtail = held;
            sc->sc_npqtail = &held->nextpkt;
            sc->sc_npqlen++;
        } else {
            // A full queue ends the call here, before the line is restarted and before the packet
            // is counted as sent.
            TRY(enqueue(sc, m.release()));
            ppp_restart(sc);
        }
    }
    // Counted when queued, not when transmitted, and with the PPP header: a 1500-byte packet adds
    // 1504 bytes.
    if_statadd2(ifp, if_opackets, 1, if_obytes, uint64_t(length));
    return 0;
}

// After a mode change: held packets go, wait or vanish by their protocol's new mode.
static void ppp_requeue(ppp_softc* sc)
{
    mbuf** link = &sc->sc_npqueue;
    // The tail is rebuilt during the walk: it starts at the head and moves behind each packet that
    // stays. If none stays, it points at the head again, as for an empty queue.
    sc->sc_npqtail = link;
    while (mbuf* m = *link) {
        const auto* header = reinterpret_cast<const uint8_t*>(m->data);
        const uint16_t protocol = uint16_t(header[2] << 8 | header[3]);
        const int mode = mode_of(sc, protocol);
        if (mode == NPMODE_QUEUE) {
            link = &m->nextpkt;
            sc->sc_npqtail = link;
            continue;
        }
        *link = m->nextpkt;
        // The packet is cut out of the pending list before it is queued elsewhere, as its nextpkt
        // is the link in that list. The walk goes on from the same place, which now names the
        // following packet.
        m->nextpkt = nullptr;
        sc->sc_npqlen--;
        if (mode == NPMODE_DROP || mode == NPMODE_ERROR)
            m_freem(m);
        else
            (void)enqueue(sc, m); // any other value is taken as pass, as output does
    }
}

namespace {

// The IP header of a frame: behind the PPP header, or at the start of the next buffer.
uint8_t* ip_header_of(mbuf* m, mbuf** holder)
{
    // A first buffer that holds just the PPP header, as m_prepend may leave it, has the IP header
    // at the start of the next one. With no next buffer there is nothing to look at, and null is
    // returned.
    if (m->len > PPP_HDRLEN) {
        *holder = m;
        return reinterpret_cast<uint8_t*>(m->data) + PPP_HDRLEN;
    }
    if (!m->next)
        return nullptr;
    *holder = m->next;
    return reinterpret_cast<uint8_t*>(m->next->data);
}

void ppp_ccp(ppp_softc* sc, mbuf* m, bool received);

} // namespace

// Takes the next packet for the line and applies, in this order, VJ header compression, packet
// compression and the shortening of the PPP header. The order matters because each later step
// works on the protocol number that the earlier ones left. Returns null when both queues are
// empty.
mbuf* ppp_dequeue(ppp_softc* sc)
{
    mbuf* m;
    {
        spl_guard blocked(IPL_NET);
        // With both queues filled and a limit of 2, the order is fast, fast, normal, then again
        // from the start. The third call finds the count at 2, sets it to 0 and serves the normal
        // queue, so urgent traffic cannot shut out the rest.
        if (sc->sc_nfastq < sc->sc_maxfastq) {
            m = ifq_dequeue(&sc->sc_fastq);
            if (m)
                sc->sc_nfastq++;
            else
                m = ifq_dequeue(&sc->sc_if.if_snd);
        } else {
            sc->sc_nfastq = 0;
            m = ifq_dequeue(&sc->sc_if.if_snd);
            // It was the normal queue's turn but it is empty, so a fast packet goes out and starts
            // the count at 1.
            if (!m && (m = ifq_dequeue(&sc->sc_fastq)))
                sc->sc_nfastq++;
        }
    }
    if (!m)
        return nullptr;
    sc->sc_stats.ppp_opackets++;

    auto* cp = reinterpret_cast<uint8_t*>(m->data);
    const uint8_t address = cp[0], control = cp[1];
    uint16_t protocol = uint16_t(cp[2] << 8 | cp[3]);
    switch (protocol) {
    case PPP_IP:
        if ((sc->sc_flags & SC_COMP_TCP) && sc->sc_comp) {
            mbuf* holder;
            uint8_t* iph = ip_header_of(m, &holder);
            // Byte 9 of an IPv4 header is the protocol; VJ compression knows TCP only.
            if (iph && iph[9] == IPPROTO_TCP) {
                const bool with_slot = !(sc->sc_flags & SC_NO_TCP_CCID);
                const uint8_t type =
                    sl_compress_tcp(holder, reinterpret_cast<ip*>(iph), sc->sc_comp, with_slot);
                if (type == TYPE_UNCOMPRESSED_TCP) {
                    protocol = PPP_VJC_UNCOMP;
                    // The header grows no shorter here, and the high byte of both protocol numbers
                    // is zero, so changing the low byte in place is enough.
                    cp[3] = uint8_t(protocol);
                } else if (type == TYPE_COMPRESSED_TCP) {
                    // The compressor skipped the bytes it saved: the PPP header goes again at the start.
                    protocol = PPP_VJC_COMP;
                    cp = reinterpret_cast<uint8_t*>(m->data);
                    cp[0] = address;
                    cp[1] = control;
                    cp[2] = 0;
                    cp[3] = uint8_t(PPP_VJC_COMP);
                }
                // Compression may have shortened the packet, so its total is counted again.
                if (m->flags & MF_PKTHDR)
                    m->pkthdr.len = mbuf_bytes(m);
            }
        }
        break;
    case PPP_CCP:
        // The daemon's own CCP packets are watched on their way out, as its Ack is what starts the
        // transmit compressor.
        ppp_ccp(sc, m, false);
        break;
    default:
        break;
    }

    // LCP and CCP are kept out of compression: they set it up and shut it down, and must be
    // readable whatever state it is in.
    if (protocol != PPP_LCP && protocol != PPP_CCP && sc->sc_xc_state && (sc->sc_flags & SC_COMP_RUN)) {
        mbuf* compressed = nullptr;
        const int length = mbuf_bytes(m);
        sc->sc_xcomp->compress(sc->sc_xc_state, &compressed, m, length, int(sc->sc_if.if_mtu) + PPP_HDRLEN);
        if (compressed) {
            // The compressor runs even while CCP is not marked up, but its result is sent only
            // when it is. If it gives no packet at all, the frame goes out as it was.
            if (sc->sc_flags & SC_CCP_UP) {
                m_freem(m);
                m = compressed;
                cp = reinterpret_cast<uint8_t*>(m->data);
                protocol = cp[3];
            } else {
                m_freem(compressed);
            }
        }
    }

    if ((sc->sc_flags & SC_COMP_AC) && address == PPP_ALLSTATIONS && control == PPP_UI) {
        // LCP keeps its full header, since the peer has to read it before any shortening is
        // agreed. A protocol equal to the address byte is left whole too.
        if (protocol == PPP_ALLSTATIONS || protocol == PPP_LCP)
            return m;
        m->data += 2;
        m->len -= 2;
    }
    // Drops the zero high byte of the protocol. If address and control are still there, they move
    // up one place first: ff 03 00 21 becomes ff 03 21. If they were removed above, 00 21 becomes
    // 21.
    if ((sc->sc_flags & SC_COMP_PROT) && protocol < 0xff) {
        if (m->data == reinterpret_cast<char*>(cp)) {
            cp[2] = cp[1];
            cp[1] = cp[0];
        }
        m->data += 1;
        m->len -= 1;
    }
    if (m->flags & MF_PKTHDR)
        m->pkthdr.len = mbuf_bytes(m);
    return m;
}

// Clears the busy mark and has pppintr look at the queues again. The line is not started directly
// from here, so callers at a raised interrupt level can use it.
void ppp_restart(ppp_softc* sc)
{
    {
        spl_guard blocked(IPL_HIGH);
        sc->sc_flags &= ~SC_TBUSY;
    }
    if (sc->sc_si)
        softint_schedule(sc->sc_si);
}

// Takes a raw frame from the line, possibly in its interrupt, and leaves all real work to pppintr.
// A loss before this frame is noted on the frame itself, so that it takes effect at the right
// place in the order.
void ppppktin(ppp_softc* sc, mbuf* m, int lost)
{
    spl_guard blocked(IPL_HIGH);
    if (lost)
        m->flags |= MF_PPP_LOST;
    ifq_put(&sc->sc_rawq, m);
    if (sc->sc_si)
        softint_schedule(sc->sc_si);
}

namespace {

// Watches a CCP packet going either way, to start, reset and stop the compressors.
void ppp_ccp(ppp_softc* sc, mbuf* m, bool received)
{
    mbuf* holder;
    const uint8_t* dp;
    if (m->len > PPP_HDRLEN) {
        holder = m;
        dp = reinterpret_cast<const uint8_t*>(m->data) + PPP_HDRLEN;
    } else if (m->next) {
        holder = m->next;
        dp = reinterpret_cast<const uint8_t*>(holder->data);
    } else {
        return;
    }
    const uint8_t* end = reinterpret_cast<const uint8_t*>(holder->data) + holder->len;
    // Only packets that lie whole within one buffer are examined. Others travel on unwatched and
    // change nothing here.
    if (dp + CCP_HDRLEN > end)
        return;
    const int length = dp[2] << 8 | dp[3];
    if (dp + length > end) {
        if (sc->sc_flags & SC_DEBUG)
            printf("if_ppp/ccp: not enough data in mbuf (%p+%x > %p+%x)\n", dp, length, holder->data,
                   holder->len);
        return;
    }
    const int debug = int(sc->sc_flags & SC_DEBUG);
    switch (dp[0]) {
    case CCP_CONFREQ:
    case CCP_TERMREQ:
    case CCP_TERMACK:
        // A new request or a termination means that the agreement no longer holds, so both
        // directions stop until another Ack starts them.
        if (sc->sc_flags & SC_CCP_UP)
            set_flags(sc, 0, SC_CCP_UP | SC_COMP_RUN | SC_DECOMP_RUN);
        break;
    case CCP_CONFACK:
        // An Ack counts only while CCP is open and not yet up. It must hold a whole first option:
        // one of 3 bytes needs a packet length of at least 7, the 4-byte CCP header included. The
        // length is checked for 6 first, so that the option's length byte may be read.
        if ((sc->sc_flags & (SC_CCP_OPEN | SC_CCP_UP)) != SC_CCP_OPEN || length < int(CCP_HDRLEN) + 2 ||
            length < dp[CCP_HDRLEN + CCP_OPT_LENGTH] + int(CCP_HDRLEN))
            break;
        if (!received) {
            // The daemon's Ack starts the transmit side, the peer's the receive side.
            if (sc->sc_xc_state && sc->sc_xcomp->comp_init(sc->sc_xc_state, dp + CCP_HDRLEN,
                                                           length - int(CCP_HDRLEN), sc->sc_unit, 0, debug))
                set_flags(sc, SC_COMP_RUN);
        } else if (sc->sc_rc_state &&
                   sc->sc_rcomp->decomp_init(sc->sc_rc_state, dp + CCP_HDRLEN, length - int(CCP_HDRLEN),
                                             sc->sc_unit, 0, sc->sc_mru, debug)) {
            // Errors of an earlier agreement end with the new one; both marks would otherwise keep
            // ppp_inproc from decompressing.
            set_flags(sc, SC_DECOMP_RUN, SC_DC_ERROR | SC_DC_FERROR);
        }
        break;
    case CCP_RESETACK:
        if (!(sc->sc_flags & SC_CCP_UP))
            break;
        // An Ack that we send answers the peer's request and resets our compressor; one we receive
        // answers ours and resets the decompressor.
        if (!received) {
            if (sc->sc_xc_state && (sc->sc_flags & SC_COMP_RUN))
                sc->sc_xcomp->comp_reset(sc->sc_xc_state);
        } else if (sc->sc_rc_state && (sc->sc_flags & SC_DECOMP_RUN)) {
            sc->sc_rcomp->decomp_reset(sc->sc_rc_state);
            // Only SC_DC_ERROR is lifted by a reset. SC_DC_FERROR stays until decompression is set
            // up anew by a Configure-Ack.
            set_flags(sc, 0, SC_DC_ERROR);
        }
        break;
    default:
        break;
    }
}

// Frees the frame and counts it as an input error in both sets of counters. The fixed false lets
// ppp_inproc return its result directly.
bool bad_frame(ppp_softc* sc, mbuf* m)
{
    m_freem(m);
    if_statinc(&sc->sc_if, if_ierrors);
    sc->sc_stats.ppp_ierrors++;
    return false;
}

// Rebuilds a VJ-compressed frame's header in a fresh buffer in front of its data.
mbuf* uncompress_vj(ppp_softc* sc, mbuf* m, int& length)
{
    auto* data = reinterpret_cast<uint8_t*>(m->data) + PPP_HDRLEN;
    const uint8_t* header;
    unsigned header_length;
    const int consumed = sl_uncompress_tcp_core(data, m->len - PPP_HDRLEN, length - PPP_HDRLEN,
                                                TYPE_COMPRESSED_TCP, sc->sc_comp, &header, &header_length);
    // All failures leave the frame as it came, so the caller still owns it and can free it.
    if (consumed <= 0) {
        if (sc->sc_flags & SC_DEBUG)
            printf("%s: VJ uncompress failed on type comp\n", sc->sc_if.if_xname);
        return nullptr;
    }
    mbuf* fresh = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (!fresh)
        return nullptr;
    if (int(header_length) + PPP_HDRLEN > MHLEN && !m_clget(fresh, MB_DONTWAIT)) {
        m_freem(fresh);
        return nullptr;
    }
    if (mbuf_trailingspace(fresh) < int(header_length) + PPP_HDRLEN) {
        m_freem(fresh);
        return nullptr;
    }
    auto* cp = reinterpret_cast<uint8_t*>(fresh->data);
    cp[0] = PPP_ALLSTATIONS;
    cp[1] = PPP_UI;
    cp[2] = 0;
    cp[3] = uint8_t(PPP_IP);
    memcpy(cp + PPP_HDRLEN, header, header_length);
    fresh->len = int(header_length) + PPP_HDRLEN;
    // Steps over the PPP header and the compressed header, leaving the payload at the front.
    m->data += consumed + PPP_HDRLEN;
    m->len -= consumed + PPP_HDRLEN;
    // If the payload of the first buffer fits behind the new header, it is copied and that buffer
    // is freed. Otherwise the old buffer is linked behind, without its packet header, as a chain
    // has that only in its first buffer.
    if (m->len <= mbuf_trailingspace(fresh)) {
        memcpy(fresh->data + fresh->len, m->data, size_t(m->len));
        fresh->len += m->len;
        fresh->next = m->next;
        m->next = nullptr;
        m_free(m);
    } else {
        m_remove_pkthdr(m);
        fresh->next = m;
    }
    // The total changes by the growth of the header: a 40-byte header rebuilt from 5 bytes adds
    // 35.
    length += int(header_length) - consumed;
    return fresh;
}

// One received frame, from its PPP header on. False when it was dropped.
bool ppp_inproc(ppp_softc* sc, mbuf* m)
{
    ifnet* ifp = &sc->sc_if;
    sc->sc_stats.ppp_ipackets++;
    if (sc->sc_flags & SC_LOG_INPKT) {
        printf("%s: got %d bytes\n", ifp->if_xname, mbuf_bytes(m));
        pppdumpm(m);
    }
    auto* cp = reinterpret_cast<uint8_t*>(m->data);
    uint16_t protocol = uint16_t(cp[2] << 8 | cp[3]);
    if (m->flags & MF_PPP_LOST) {
        m->flags &= ~MF_PPP_LOST;
        // After a loss the VJ state no longer matches the sender's. The flag is acted on further
        // down, before this frame's own header is rebuilt.
        set_flags(sc, SC_VJ_RESET);
    }

    if (protocol == PPP_COMP && sc->sc_rc_state && (sc->sc_flags & SC_DECOMP_RUN) &&
        !(sc->sc_flags & (SC_DC_ERROR | SC_DC_FERROR))) {
        mbuf* out = nullptr;
        const int result = sc->sc_rcomp->decompress(sc->sc_rc_state, m, &out);
        if (result != DECOMP_OK) {
            if (sc->sc_flags & SC_DEBUG)
                printf("%s: decompress failed %d\n", ifp->if_xname, result);
            // The undecoded frame is not dropped. Its protocol is still PPP_COMP, so it ends up
            // with the daemon, which can ask for a reset. Frames lost this way may have carried VJ
            // headers, hence the VJ reset as well.
            set_flags(sc, SC_VJ_RESET | (result == DECOMP_ERROR ? SC_DC_ERROR : SC_DC_FERROR));
        } else {
            m_freem(m);
            // The decompressor may succeed without giving a packet; there is then nothing to
            // deliver, and this is no error.
            if (!out)
                return true;
            m = out;
            cp = reinterpret_cast<uint8_t*>(m->data);
            protocol = uint16_t(cp[2] << 8 | cp[3]);
        }
    } else {
        // A frame that is not decompressed is still shown to the decompressor, so that its history
        // keeps up with the sender's.
        if (sc->sc_rc_state && (sc->sc_flags & SC_DECOMP_RUN))
            sc->sc_rcomp->incomp(sc->sc_rc_state, m);
        if (protocol == PPP_CCP)
            ppp_ccp(sc, m, true);
    }

    int length = mbuf_bytes(m);
    if (sc->sc_flags & SC_VJ_RESET) {
        if (sc->sc_comp)
            sl_uncompress_tcp(nullptr, 0, TYPE_ERROR, sc->sc_comp);
        set_flags(sc, 0, SC_VJ_RESET);
    }

    if (protocol == PPP_VJC_COMP) {
        if ((sc->sc_flags & SC_REJ_COMP_TCP) || !sc->sc_comp)
            return bad_frame(sc, m);
        mbuf* rebuilt = uncompress_vj(sc, m, length);
        if (!rebuilt)
            return bad_frame(sc, m);
        m = rebuilt;
        protocol = PPP_IP;
    } else if (protocol == PPP_VJC_UNCOMP) {
        if ((sc->sc_flags & SC_REJ_COMP_TCP) || !sc->sc_comp)
            return bad_frame(sc, m);
        const uint8_t* header;
        unsigned header_length;
        // The frame carries a full header, from which the VJ code records the connection for later
        // compressed ones. Nothing changes in size, so only the protocol is set back to IP.
        if (sl_uncompress_tcp_core(cp + PPP_HDRLEN, m->len - PPP_HDRLEN, length - PPP_HDRLEN,
                                   TYPE_UNCOMPRESSED_TCP, sc->sc_comp, &header, &header_length) < 0) {
            if (sc->sc_flags & SC_DEBUG)
                printf("%s: VJ uncompress failed on type uncomp\n", ifp->if_xname);
            return bad_frame(sc, m);
        }
        cp[3] = uint8_t(PPP_IP);
        protocol = PPP_IP;
    }

    // A small frame gives its cluster back.
    if (length <= MHLEN && (m->flags & MF_EXT)) {
        if (mbuf* small = m_gethdr(MB_DONTWAIT, MBT_DATA)) {
            m_copydata(m, 0, length, small->data);
            small->len = length;
            m_freem(m);
            m = small;
        }
    }
    // The stack needs the total length and the receiving interface, which live in a packet header.
    // A chain without one gets an empty buffer in front that carries it.
    if (!(m->flags & MF_PKTHDR)) {
        mbuf* front = m_gethdr(MB_DONTWAIT, MBT_DATA);
        if (!front)
            return bad_frame(sc, m);
        front->next = m;
        front->len = 0;
        m = front;
    }
    m->pkthdr.len = length;
    m->pkthdr.rcvif = ifp->if_index;

    if (protocol < PPP_NETWORK_BELOW) {
        const auto* frame = reinterpret_cast<const uint8_t*>(m);
        // A frame the pass filter refuses is dropped quietly: it is not counted as an error, is
        // not shown to listeners and does not move the idle time.
        if (sc->sc_pass_filt_in.bf_insns &&
            bpf_filter(sc->sc_pass_filt_in.bf_insns, frame, unsigned(length), 0) == 0) {
            m_freem(m);
            return true;
        }
        if (!sc->sc_active_filt_in.bf_insns ||
            bpf_filter(sc->sc_active_filt_in.bf_insns, frame, unsigned(length), 0) != 0)
            sc->sc_last_recv = time_second;
    }
    bpf_mtap(ifp, m, BPF_TAP_IN);

    const auto deliver = [&](int np, int family) {
        // Receiving asks for exactly NPMODE_PASS. Queue mode holds back only output; on input the
        // packet is dropped, without counting an error.
        if (!(ifp->if_flags & IFF_UP) || sc->sc_npmode[np] != NPMODE_PASS) {
            m_freem(m);
            return true;
        }
        m_adj(m, PPP_HDRLEN);
        // The IPv6 flow cache may forward it at once; IPv4 has no flow cache here.
        if (family == AF_INET6 && ether_hook.ip6flow_fastforward && ether_hook.ip6flow_fastforward(&m))
            return true;
        pktqueue* pq = pktq_of_family(family);
        spl_guard blocked(IPL_NET);
        if (!pq || !pktq_enqueue(pq, m, 0)) {
            // The queue refused the packet, so it is still ours, and bad_frame frees it and adds
            // the error counts to the drop.
            if_statinc(ifp, if_iqdrops);
            return bad_frame(sc, m);
        }
        if_statadd2(ifp, if_ipackets, 1, if_ibytes, uint64_t(length));
        return true;
    };
    switch (protocol) {
    case PPP_IP:
        return deliver(NP_IP, AF_INET);
    case PPP_IPV6:
        return deliver(NP_IPV6, AF_INET6);
    default:
        break;
    }
    // Everything else is the daemon's.
    {
        spl_guard blocked(IPL_NET);
        // The limit keeps a daemon that does not read from tying up buffers without end.
        if (ifq_is_full(&sc->sc_inq)) {
            sc->sc_inq.ifq_drops++;
            if (sc->sc_flags & SC_DEBUG)
                printf("%s: input queue full\n", ifp->if_xname);
            if_statinc(ifp, if_iqdrops);
            return bad_frame(sc, m);
        }
        ifq_put(&sc->sc_inq, m);
    }
    if_statadd2(ifp, if_ipackets, 1, if_ibytes, uint64_t(length));
    // Tells the line's side that a frame is waiting, after it has been queued, so that a reader
    // who wakes up finds it.
    if (sc->sc_ctlp)
        sc->sc_ctlp(sc);
    return true;
}

// The unit's soft interrupt: first starts output, then empties the raw input queue. softnet_lock
// is held throughout, as the frames go on into the stack.
void pppintr(void* arg)
{
    auto* sc = static_cast<ppp_softc*>(arg);
    mutex_guard held(softnet_lock);
    // The busy mark is set before the line is started and stays until ppp_restart clears it, so
    // the line is not started twice. sc_outm counts as work too, even with both queues empty.
    if (!(sc->sc_flags & SC_TBUSY) && (sc->sc_if.if_snd.ifq_head || sc->sc_fastq.ifq_head || sc->sc_outm)) {
        set_flags(sc, SC_TBUSY);
        if (sc->sc_start)
            sc->sc_start(sc);
    }
    for (;;) {
        mbuf* m;
        {
            // Interrupts are held off only while a frame is taken; working on it with them blocked
            // would delay the line.
            spl_guard blocked(IPL_NET);
            m = ifq_take(&sc->sc_rawq);
        }
        if (!m)
            return;
        ppp_inproc(sc, m);
    }
}

} // namespace

int ppp_register_compressor(ppp_compressor* records, size_t count)
{
    mutex_guard held(ppp_compressors_mtx);
    // All records are checked before the first is linked, so a refused call changes nothing. Only
    // the low byte counts: 0x11a would clash with 0x1a.
    for (size_t n = 0; n < count; n++)
        for (const ppp_compressor* c : ppp_compressors)
            if ((c->compress_proto & 0xff) == (records[n].compress_proto & 0xff))
                return EEXIST;
    for (size_t n = 0; n < count; n++) {
        records[n].refcount = 0;
        ppp_compressors.push_front(&records[n]);
    }
    return 0;
}

int ppp_unregister_compressor(ppp_compressor* records, size_t count)
{
    mutex_guard held(ppp_compressors_mtx);
    for (size_t n = 0; n < count; n++) {
        const ppp_compressor* found = ppp_compressors.find(
            [&](const ppp_compressor* c) { return c->compress_proto == records[n].compress_proto; });
        // The record must be the very one that was registered, not an equal copy, since the list
        // links the caller's own memory. As above, nothing is removed unless all records pass.
        if (found != &records[n])
            return ENOENT;
        if (found->refcount != 0)
            return EBUSY;
    }
    for (size_t n = 0; n < count; n++)
        ppp_compressors.remove(&records[n]);
    return 0;
}

namespace {

// Replaces a filter with the caller's program. An empty program removes the filter, since a null
// pointer means none to the packet paths.
int set_filter(bpf_program* filter, const bpf_program* given)
{
    if (given->bf_len > uint32_t(PPP_MAX_FILTER))
        return EINVAL;
    bpf_insn* program = nullptr;
    const size_t size = given->bf_len * sizeof(bpf_insn);
    if (given->bf_len) {
        program = static_cast<bpf_insn*>(kmem_alloc(size, KM_SLEEP));
        // Copying and checking come before the exchange: an unreadable or invalid program leaves
        // the old filter working.
        if (const int error = copyin(user_ptr<const void>(given->bf_insns), program, size)) {
            kmem_free(program, size);
            return error;
        }
        if (!bpf_validate(program, int(given->bf_len))) {
            kmem_free(program, size);
            return EINVAL;
        }
    }
    bpf_program old;
    {
        spl_guard blocked(IPL_NET);
        // Pointer and length change together with the network interrupt blocked, so that no packet
        // meets a mix of old and new. The old program is freed only afterwards.
        old = *filter;
        filter->bf_len = given->bf_len;
        filter->bf_insns = program;
    }
    free_filter(&old);
    return 0;
}

const ppp_compressor* find_compressor(int protocol)
{
    mutex_guard held(ppp_compressors_mtx);
    ppp_compressor* c =
        ppp_compressors.find([protocol](const ppp_compressor* r) { return r->compress_proto == protocol; });
    // The reference is taken under the same lock as the search, so the record cannot be
    // unregistered between the two.
    if (c)
        c->refcount++;
    return c;
}

// Chooses the compressor for one direction from the CCP option the daemon passes in. It only
// prepares the state: the run flag is cleared, and compression starts when ppp_ccp sees the
// matching Ack.
int set_compressor(ppp_softc* sc, const ppp_option_data* request)
{
    uint8_t options[CCP_MAX_OPTION];
    size_t length = request->length > CCP_MAX_OPTION ? CCP_MAX_OPTION : request->length;
    // The first three option bytes are read below, in the debug message too, so fewer are refused.
    if (length < 3)
        return EINVAL;
    TRY(copyin(user_ptr<const void>(request->ptr), options, length));
    if (options[1] < 2)
        return EINVAL;
    const ppp_compressor* c = find_compressor(options[0]);
    if (!c) {
        for (const auto& known : ppp_known_compressors)
            if (known.module && known.protocol == options[0]) {
                // Loading is worth a try only for protocols in the table. The search is repeated
                // afterwards, as the module may have registered the compressor.
                if (module_autoload(known.module, MODULE_CLASS_MISC) == 0)
                    c = find_compressor(options[0]);
                break;
            }
    }
    if (!c) {
        if (sc->sc_flags & SC_DEBUG)
            printf("%s: no compressor for [%x %x %x], %x\n", sc->sc_if.if_xname, options[0], options[1],
                   options[2], unsigned(length));
        return EINVAL;
    }
    // Keeps the unit's soft interrupt away while state and record are exchanged, as it would
    // otherwise use a state that is just being freed.
    spl_guard blocked(IPL_SOFTNET);
    if (request->transmit) {
        if (sc->sc_xc_state)
            sc->sc_xcomp->comp_free(std::exchange(sc->sc_xc_state, nullptr));
        // The new reference was taken before the old is dropped. Choosing the same compressor
        // again takes its count from 1 to 2 and back, never through 0.
        if (sc->sc_xcomp)
            release_compressor(sc->sc_xcomp);
        sc->sc_xcomp = c;
        sc->sc_xc_state = c->comp_alloc(options, int(length));
        set_flags(sc, 0, SC_COMP_RUN);
        if (!sc->sc_xc_state) {
            if (sc->sc_flags & SC_DEBUG)
                printf("%s: comp_alloc failed\n", sc->sc_if.if_xname);
            return ENOBUFS;
        }
    } else {
        if (sc->sc_rc_state)
            sc->sc_rcomp->decomp_free(std::exchange(sc->sc_rc_state, nullptr));
        if (sc->sc_rcomp)
            release_compressor(sc->sc_rcomp);
        sc->sc_rcomp = c;
        sc->sc_rc_state = c->decomp_alloc(options, int(length));
        set_flags(sc, 0, SC_DECOMP_RUN);
        if (!sc->sc_rc_state) {
            if (sc->sc_flags & SC_DEBUG)
                printf("%s: decomp_alloc failed\n", sc->sc_if.if_xname);
            return ENOBUFS;
        }
    }
    return 0;
}

int np_index(int protocol)
{
    switch (protocol) {
    case PPP_IP:
        return NP_IP;
    case PPP_IPV6:
        return NP_IPV6;
    default:
        return -1;
    }
}

bool is_privileged_set(ioctl_word cmd)
{
    switch (cmd) {
    case PPPIOCSFLAGS:
    case PPPIOCSMRU:
    case PPPIOCSMAXCID:
    case PPPIOCSCOMPRESS:
    case PPPIOCSNPMODE:
        return true;
    default:
        return false;
    }
}

} // namespace

// Carries out the daemon's requests on a unit. Those in is_privileged_set and the hand-over are
// authorised first; a request not known here gives EPASSON, so that the caller can try it
// elsewhere.
int pppioctl(ppp_softc* sc, ioctl_word cmd, void* data, int, lwp* l)
{
    ifnet* ifp = &sc->sc_if;
    if (is_privileged_set(cmd) &&
        kauth_authorize_network(l->cred, KAUTH_NETWORK_INTERFACE, KAUTH_NETWORK_INTERFACE_SET_PRIVATE, ifp,
                                cmd, nullptr) != 0)
        return EPERM;
    if (cmd == PPPIOCXFERUNIT &&
        kauth_authorize_network(l->cred, KAUTH_NETWORK_INTERFACE, KAUTH_NETWORK_INTERFACE_GET_PRIVATE, ifp,
                                cmd, nullptr) != 0)
        return EPERM;
    auto* word = static_cast<int*>(data);
    switch (cmd) {
    case FIONREAD:
        *word = sc->sc_inq.ifq_len;
        return 0;
    case PPPIOCGUNIT:
        *word = sc->sc_unit;
        return 0;
    case PPPIOCGFLAGS:
        *static_cast<uint32_t*>(data) = sc->sc_flags;
        return 0;
    case PPPIOCSFLAGS: {
        const uint32_t wanted = uint32_t(*word) & PPP_USER_FLAGS;
        // Closing CCP frees the compressors, which must happen while the soft interrupt is held
        // off, since it may be using them.
        if ((sc->sc_flags & SC_CCP_OPEN) && !(wanted & SC_CCP_OPEN)) {
            spl_guard blocked(IPL_SOFTNET);
            ppp_ccp_closed(sc);
        }
        spl_guard blocked(IPL_HIGH);
        // Only the bits in PPP_USER_FLAGS follow the daemon; the kernel's own marks in the same
        // word keep their values.
        sc->sc_flags = (sc->sc_flags & ~PPP_USER_FLAGS) | wanted;
        return 0;
    }
    case PPPIOCGMRU:
        *word = sc->sc_mru;
        return 0;
    case PPPIOCSMRU:
        // A size outside the limits is ignored, and the call still succeeds; PPPIOCGMRU shows
        // which value is in force.
        if (*word >= PPP_MINMRU && *word <= PPP_MAXMRU)
            sc->sc_mru = uint16_t(*word);
        return 0;
    case PPPIOCSMAXCID:
        if (sc->sc_comp) {
            spl_guard blocked(IPL_SOFTNET);
            TRY(sl_compress_setup(sc->sc_comp, *word));
        }
        return 0;
    case PPPIOCXFERUNIT:
        // Marks the unit for the calling process; its next pppalloc gets this unit back with all
        // its settings.
        sc->sc_xfer = l->process->pid;
        return 0;
    case PPPIOCSCOMPRESS:
        return set_compressor(sc, static_cast<ppp_option_data*>(data));
    case PPPIOCGNPMODE:
    case PPPIOCSNPMODE: {
        auto* request = static_cast<npioctl*>(data);
        const int np = np_index(request->protocol);
        if (np < 0)
            return EINVAL;
        if (cmd == PPPIOCGNPMODE) {
            request->mode = sc->sc_npmode[np];
            return 0;
        }
        if (request->mode != sc->sc_npmode[np]) {
            spl_guard blocked(IPL_NET);
            sc->sc_npmode[np] = request->mode;
            // Leaving queue mode deals with the packets held so far, and the line is then started
            // for those that were passed on.
            if (request->mode != NPMODE_QUEUE) {
                ppp_requeue(sc);
                ppp_restart(sc);
            }
        }
        return 0;
    }
    case PPPIOCGIDLE: {
        auto* idle = static_cast<ppp_idle*>(data);
        spl_guard blocked(IPL_SOFTNET);
        idle->xmit_idle = time_second - sc->sc_last_sent;
        idle->recv_idle = time_second - sc->sc_last_recv;
        return 0;
    }
    case PPPIOCGRAWIN: {
        auto* rawin = static_cast<ppp_rawin*>(data);
        memset(rawin, 0, sizeof *rawin);
        const size_t start = sc->sc_rawin_start, count = sc->sc_rawin.count;
        // Oldest first: from the start index to the end of the ring, then from its beginning.
        const size_t first = count == PPP_RAWIN_SIZE ? PPP_RAWIN_SIZE - start : 0;
        memcpy(rawin->buf, sc->sc_rawin.buf + start, first);
        memcpy(rawin->buf + first, sc->sc_rawin.buf, count == PPP_RAWIN_SIZE ? start : count);
        rawin->count = uint8_t(count);
        return 0;
    }
    case PPPIOCSPASS:
    case PPPIOCSACTIVE:
        return EOPNOTSUPP;
    case PPPIOCSIPASS:
        return set_filter(&sc->sc_pass_filt_in, static_cast<bpf_program*>(data));
    case PPPIOCSOPASS:
        return set_filter(&sc->sc_pass_filt_out, static_cast<bpf_program*>(data));
    case PPPIOCSIACTIVE:
        return set_filter(&sc->sc_active_filt_in, static_cast<bpf_program*>(data));
    case PPPIOCSOACTIVE:
        return set_filter(&sc->sc_active_filt_out, static_cast<bpf_program*>(data));
    default:
        return EPASSON;
    }
}

namespace {

int pppsioctl(ifnet* ifp, ioctl_word command, void* data)
{
    ppp_softc* sc = unit_of(ifp);
    auto* ifr = static_cast<ifreq*>(data);
    spl_guard blocked(IPL_NET);
    switch (command) {
    case SIOCINITIFADDR: {
        auto* ifa = static_cast<ifaddr*>(data);
        ifa->ifa_rtrequest = p2p_rtrequest;
        const int family = ifa->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) {
            printf("%s: af%d not supported\n", ifp->if_xname, family);
            return EAFNOSUPPORT;
        }
        return 0;
    }
    case SIOCSIFFLAGS:
        TRY(ifioctl_common(ifp, command, data));
        // The common code may just have set IFF_UP. It is taken back while the line is not
        // running, so the interface cannot be brought up early.
        if (!(ifp->if_flags & IFF_RUNNING))
            ifp->if_flags &= ~IFF_UP;
        return 0;
    case SIOCADDMULTI:
    case SIOCDELMULTI: {
        if (!ifr)
            return EAFNOSUPPORT;
        const int family = ifreq_getaddr(command, ifr)->sa_family;
        return family == AF_INET || family == AF_INET6 ? 0 : EAFNOSUPPORT;
    }
    case SIOCGPPPSTATS: {
        auto* request = static_cast<ifpppstatsreq*>(data);
        // Zeroed first, so that the VJ counters read as 0 when the unit has no VJ state.
        memset(&request->stats, 0, sizeof request->stats);
        request->stats.p = sc->sc_stats;
        if (sc->sc_comp)
            request->stats.vj = sc->sc_comp->stats;
        return 0;
    }
    case SIOCGPPPCSTATS: {
        auto* request = static_cast<ifpppcstatsreq*>(data);
        memset(&request->stats, 0, sizeof request->stats);
        if (sc->sc_xc_state)
            sc->sc_xcomp->comp_stat(sc->sc_xc_state, &request->stats.c);
        if (sc->sc_rc_state)
            sc->sc_rcomp->decomp_stat(sc->sc_rc_state, &request->stats.d);
        return 0;
    }
    default: {
        const int error = ifioctl_common(ifp, command, data);
        // ENETRESET asks a driver to load its settings into hardware again; there is none here, so
        // it counts as success.
        return error == ENETRESET ? 0 : error;
    }
    }
}

} // namespace

MODULE(MODULE_CLASS_DRIVER, if_ppp, "bpf,slcompress");

static int if_ppp_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        mutex_init(&ppp_compressors_mtx, MUTEX_DEFAULT, IPL_NONE);
        if (ttyldisc_attach(&ppp_disc) != 0)
            panic("pppinit");
        mutex_init(&ppp_list_lock, MUTEX_DEFAULT, IPL_NONE);
        if_clone_attach(&ppp_cloner);
        return 0;
    case MODULE_CMD_FINI: {
        {
            // Existing units keep the module loaded. The check comes before anything is taken
            // down, so a refused unload leaves all in working order.
            mutex_guard held(ppp_list_lock);
            if (!ppp_softcs.empty())
                return EBUSY;
        }
        TRY(ttyldisc_detach(&ppp_disc));
        mutex_destroy(&ppp_list_lock);
        if_clone_detach(&ppp_cloner);
        mutex_destroy(&ppp_compressors_mtx);
        return 0;
    }
    default:
        return ENOTTY;
    }
}

// Everything starts with the module.
void pppattach(int) {}
