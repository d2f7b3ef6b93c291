// The PPP line discipline: a unit (if_ppp.cpp) over an asynchronous serial line, in the HDLC-like framing
// of RFC 1662: frames between 0x7e flags, control characters escaped with 0x7d and bit 5 inverted, and a
// 16-bit FCS at the end.
//
// pppinput() runs in the terminal driver's interrupt and hands whole frames to the unit; output is taken
// from the unit and escaped into the terminal's output queue under tty_lock. The daemon reads and writes
// control frames through the terminal, and makes its requests there.
#include "abi/errno.h"
#include "abi/if_ppp.h"
#include "abi/termios.h"
#include "arch/mips/curlwp.h"
#include "arch/mips/intr.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/tty/tty.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if_pppvar.h"

#include <array>

namespace {

constexpr uint8_t PPP_FLAG = 0x7e, PPP_ESCAPE = 0x7d, PPP_TRANS = 0x20;
constexpr uint16_t PPP_INITFCS = 0xffff, PPP_GOODFCS = 0xf0b8;
// Filling stops once 400 characters are queued. Below 100, pppstart() asks the unit for more even
// while the timer is pending; from 100 up, a pending timer is left to do it.
constexpr int PPP_LOWAT = 100, PPP_HIWAT = 400; // output characters
constexpr uint32_t DLT_PPP_SERIAL = 50, DLT_NULL_TYPE = 0;
constexpr int PLAIN_MBUF = MLEN, HEADER_MBUF = MHLEN;
constexpr int DUMP_BYTES = 128;
// Below zero, as received characters are 0 to 255, so ppplogchar() can tell the end of a frame
// from data.
constexpr int RAW_FRAME_END = -1;
constexpr size_t WRITE_CLUSTER_FROM = 1024;

// The FCS of RFC 1662, section C.2.
constexpr auto fcstab = [] {
    // Each entry is the effect of one byte on a zero FCS, low bit first. Byte 1 gives 0x8408 after
    // the first step, 0x1081 after the fourth and 0x1189 after the eighth.
    std::array<uint16_t, 256> table{};
    for (unsigned b = 0; b < 256; b++) {
        unsigned v = b;
        for (int i = 0; i < 8; i++)
            v = v & 1 ? (v >> 1) ^ 0x8408 : v >> 1;
        table[b] = uint16_t(v);
    }
    return table;
}();
static_assert(fcstab[1] == 0x1189 && fcstab[255] == 0x0f78);

constexpr uint16_t fcs_add(uint16_t fcs, uint8_t c)
{
    // The low byte of the FCS, combined with the character, picks the entry; the high byte moves
    // down. From 0xffff, the character 0xff picks entry 0 and leaves 0x00ff.
    return uint16_t((fcs >> 8) ^ fcstab[(fcs ^ c) & 0xff]);
}

// Bit c is set when c has an odd number of ones.
constexpr auto paritytab = [] {
    // One bit per character in eight words: 0x07 has three ones, so bit 7 of word 0 is set.
    std::array<uint32_t, 8> table{};
    for (unsigned c = 0; c < 256; c++)
        if (__builtin_popcount(c) & 1)
            table[c >> 5] |= 1u << (c & 31);
    return table;
}();

// The top three bits of the character pick the word and the low five the bit: 0x7e is word 3, bit
// 30.
bool escaped_in(const uint32_t* map, uint8_t c) { return map[c >> 5] & (1u << (c & 31)); }

ppp_softc* unit_of(tty* tp) { return static_cast<ppp_softc*>(tp->sc); }
// A line can still point at a unit that now serves another line, so the unit must point back
// before it is used.
bool bound(const ppp_softc* sc, const tty* tp) { return sc && sc->sc_devp == tp; }

void pppasyncstart(ppp_softc* sc);
void pppasyncctlp(ppp_softc* sc);
void pppasyncrelinq(ppp_softc* sc);
void ppp_timeout(void* arg);
void pppgetm(ppp_softc* sc);
int pppopen(dev_t dev, tty* tp);
int pppclose(tty* tp, int flag);
int pppread(tty* tp, uio* io, int flag);
int pppwrite(tty* tp, uio* io, int flag);
int ppptioctl(tty* tp, ioctl_word cmd, void* data, int flag, lwp* l);
int pppinput(int c, tty* tp);
int pppstart(tty* tp);

void pppdumpb(const uint8_t* bytes, int length)
{
    static constexpr char digits[] = "0123456789abcdef";
    // Three characters a byte. The cut comes after 129 bytes, that is 387 characters, and the mark
    // and the terminator make 389 of the 392.
    char line[3 * DUMP_BYTES + 8];
    size_t at = 0;
    for (int n = 0; n < length; n++) {
        if (n > DUMP_BYTES) {
            line[at++] = '>';
            break;
        }
        line[at++] = digits[bytes[n] >> 4];
        line[at++] = digits[bytes[n] & 0xf];
        line[at++] = ' ';
    }
    line[at] = '\0';
    printf("%s\n", line);
}

// Keeps the last characters received, and prints them at a frame's end when asked to.
void ppplogchar(ppp_softc* sc, int c)
{
    if (c >= 0) {
        sc->sc_rawin.buf[sc->sc_rawin_start++] = uint8_t(c);
        if (sc->sc_rawin.count < PPP_RAWIN_SIZE)
            sc->sc_rawin.count++;
    }
    // A full buffer is printed and started again even in mid-frame, so the index never passes the
    // end; a long frame appears as several lines.
    if (sc->sc_rawin_start >= PPP_RAWIN_SIZE || (c < 0 && sc->sc_rawin_start > 0)) {
        if (sc->sc_flags & (SC_LOG_FLUSH | SC_LOG_RAWIN)) {
            printf("%s input: ", sc->sc_if.if_xname);
            pppdumpb(sc->sc_rawin.buf, sc->sc_rawin_start);
        }
        sc->sc_rawin_start = 0;
        if (c < 0)
            sc->sc_rawin.count = 0;
    }
}

} // namespace

ttyldisc ppp_disc = {
    .name = "ppp",
    .open = pppopen,
    .close = pppclose,
    .read = pppread,
    .write = pppwrite,
    .ioctl = ppptioctl,
    .input = pppinput,
    .start = pppstart,
    .modem = ttymodem,
    .poll = ttpoll,
};

namespace {

int pppopen(dev_t, tty* tp)
{
    TRY(kauth_authorize_network(curlwp->cred, KAUTH_NETWORK_INTERFACE_PPP, KAUTH_NETWORK_INTERFACE_PPP_ADD));
    // Opening the discipline again on a line that already has its unit keeps the unit and its
    // state.
    if (tp->linesw == &ppp_disc && bound(unit_of(tp), tp))
        return 0;
    ppp_softc* sc = pppalloc(curlwp->process->pid);
    if (!sc)
        return ENXIO;
    spl_guard blocked(IPL_TTY);
    // This frees the buffers and stops the timer of the previous line, so the pointers cleared
    // below leave nothing behind. It must come before sc_devp and the slots are replaced.
    if (sc->sc_relinq)
        sc->sc_relinq(sc); // its previous line lets go
    bpf_change_type(&sc->sc_if, DLT_PPP_SERIAL, PPP_HDRLEN);
    sc->sc_ilen = 0;
    sc->sc_m = nullptr;
    memset(sc->sc_asyncmap, 0, sizeof sc->sc_asyncmap);
    // Until the daemon sets a map, all of 0x00 to 0x1f are sent escaped. On input, the zero in
    // sc_rasyncmap drops none of them.
    sc->sc_asyncmap[0] = 0xffffffff;
    sc->sc_asyncmap[3] = 0x60000000; // 0x7d and 0x7e
    sc->sc_rasyncmap = 0;
    // A unit taken over from another line: that line lets go of it, since a close here destroys it.
    if (tty* previous = sc->sc_devp; previous && previous != tp && unit_of(previous) == sc)
        previous->sc = nullptr;
    sc->sc_devp = tp;
    sc->sc_start = pppasyncstart;
    sc->sc_ctlp = pppasyncctlp;
    sc->sc_relinq = pppasyncrelinq;
    sc->sc_outm = nullptr;
    // Needs sc_m cleared first: it adds to whatever chain it finds there.
    pppgetm(sc);
    sc->sc_if.if_flags |= IFF_RUNNING;
    sc->sc_if.if_baudrate = uint64_t(tp->termios.ospeed);
    tp->sc = sc;
    spin_guard held(tty_lock);
    ttyflush(tp, TTY_FLUSH_BOTH);
    return 0;
}

int pppclose(tty* tp, int)
{
    ppp_softc* sc = unit_of(tp);
    spl_guard blocked(IPL_TTY);
    {
        spin_guard held(tty_lock);
        ttyflush(tp, TTY_FLUSH_BOTH);
    }
    ttyldisc_release(tp->linesw);
    tp->linesw = ttyldisc_default();
    tp->sc = nullptr;
    // The unit may have passed to another line since the open; then it is not this line's to
    // release. The buffers and the timer go before the unit does, as both are reached through it.
    if (bound(sc, tp)) {
        pppasyncrelinq(sc);
        pppdealloc(sc);
    }
    return 0;
}

void pppasyncrelinq(ppp_softc* sc)
{
    bpf_change_type(&sc->sc_if, DLT_NULL_TYPE, 0);
    spl_guard blocked(IPL_TTY);
    m_freem(std::exchange(sc->sc_outm, nullptr));
    m_freem(std::exchange(sc->sc_m, nullptr));
    // A timer left running would call ppp_timeout() with a unit that pppclose() is about to give
    // up.
    if (sc->sc_flags & SC_TIMEOUT) {
        callout_stop(&sc->sc_timo_ch);
        sc->sc_flags &= ~SC_TIMEOUT;
    }
}

int pppread(tty* tp, uio* io, int flag)
{
    ppp_softc* sc = unit_of(tp);
    if (!sc)
        return 0;
    mbuf* m;
    {
        spin_guard held(tty_lock);
        for (;;) {
            // The unit goes with its binding, so only the terminal can say whether it is still there.
            if (tp->linesw != &ppp_disc || unit_of(tp) != sc || !bound(sc, tp))
                return 0;
            {
                // The queue is also filled from the network side, so it is touched only with those
                // interrupts blocked.
                spl_guard blocked(IPL_NET);
                m = ifq_take(&sc->sc_inq);
            }
            if (m)
                break;
            // Tested only after the queue was found empty, so frames that arrived before the line
            // dropped can still be read.
            if (!tp->connected() && tp->is(tty::OPEN))
                return 0; // end of file
            if (tp->is(tty::ASYNC) || (flag & VIO_NDELAY))
                return EWOULDBLOCK;
            // Waking proves nothing: the loop checks the discipline, the binding and the queue
            // again, since all may have changed during the sleep.
            TRY(ttysleep(tp, &tp->rawcv, true, 0));
        }
        // pppasyncctlp() puts in one character for a wakeup and each frame read takes one out;
        // otherwise the terminal would go on looking readable with no frame waiting.
        getc(&tp->canq); // the place-holder
    }
    // What does not fit the reader's buffer is lost with the frame.
    int error = 0;
    for (mbuf* piece = m; piece && io->resid > 0 && !error; piece = piece->next) {
        const size_t n = size_t(piece->len) < io->resid ? size_t(piece->len) : io->resid;
        error = uiomove(piece->data, n, io);
    }
    m_freem(m);
    return error;
}

int pppwrite(tty* tp, uio* io, int)
{
    ppp_softc* sc = unit_of(tp);
    if (!tp->connected())
        return 0;
    if (tp->linesw != &ppp_disc)
        return EINVAL;
    if (!bound(sc, tp))
        return EIO;
    // The length includes the four header bytes: with an MTU of 1500, writes of 4 to 1504 bytes
    // pass. The lower bound also guarantees that the header copied out below is there.
    const size_t length = io->resid;
    if (length > sc->sc_if.if_mtu + PPP_HDRLEN || length < size_t(PPP_HDRLEN))
        return EMSGSIZE;
    mbuf_chain chain(m_gethdr(MB_WAIT, MBT_DATA));
    if (!chain)
        return ENOBUFS;
    if (length >= WRITE_CLUSTER_FROM)
        (void)m_clget(chain, MB_WAIT);
    mbuf* tail = chain;
    while (io->resid > 0) {
        // True at the first pass only if the buffer has no room at all; otherwise the data fills
        // it before another is linked on.
        if (mbuf_trailingspace(tail) == 0) {
            mbuf* more = m_get(MB_WAIT, MBT_DATA);
            if (!more)
                return ENOBUFS;
            if (io->resid >= size_t(MB_MINCLSIZE))
                (void)m_clget(more, MB_WAIT);
            tail->next = more;
            tail = more;
        }
        const size_t room = size_t(mbuf_trailingspace(tail));
        const size_t n = room < io->resid ? room : io->resid;
        TRY(uiomove(tail->data + tail->len, n, io));
        tail->len += int(n);
    }
    // The copy may have slept while the line was given another discipline, and the unit destroyed.
    if (tp->linesw != &ppp_disc || unit_of(tp) != sc || !bound(sc, tp))
        return EIO;
    // Set before m_adj(), which takes the header off the packet's length as well as off its data.
    chain->pkthdr.len = int(length);
    sockaddr destination = {};
    destination.sa_len = sizeof destination;
    destination.sa_family = AF_UNSPEC;
    // The header travels in the address: AF_UNSPEC with the four bytes in sa_data, while the chain
    // keeps only what follows them.
    m_copydata(chain, 0, PPP_HDRLEN, destination.sa_data);
    m_adj(chain, PPP_HDRLEN);
    // From release() on, the frame belongs to pppoutput() and chain no longer frees it.
    return pppoutput(&sc->sc_if, chain.release(), &destination, nullptr);
}

int ppptioctl(tty* tp, ioctl_word cmd, void* data, int flag, lwp* l)
{
    ppp_softc* sc = unit_of(tp);
    if (!bound(sc, tp))
        return EPASSON;
    auto* word = static_cast<uint32_t*>(data);
    const auto privileged = [&] {
        return kauth_authorize_device_tty(l->cred, KAUTH_DEVICE_TTY_PRIVATE_SET, tp);
    };
    switch (cmd) {
    case PPPIOCGRASYNCMAP:
        *word = sc->sc_rasyncmap;
        return 0;
    case PPPIOCGASYNCMAP:
        *word = sc->sc_asyncmap[0];
        return 0;
    case PPPIOCGXASYNCMAP:
        memcpy(data, sc->sc_asyncmap, sizeof sc->sc_asyncmap);
        return 0;
    case PPPIOCSRASYNCMAP:
        TRY(privileged());
        sc->sc_rasyncmap = *word;
        return 0;
    case PPPIOCSASYNCMAP:
        TRY(privileged());
        // Only the word for 0x00 to 0x1f changes, so the fixed bits of the other three need no
        // repair here.
        sc->sc_asyncmap[0] = *word;
        return 0;
    case PPPIOCSXASYNCMAP: {
        TRY(privileged());
        // Keeps terminal interrupts from sending with the new map before its fixed bits are put
        // right.
        spl_guard blocked(IPL_TTY);
        memcpy(sc->sc_asyncmap, data, sizeof sc->sc_asyncmap);
        // An escape inverts bit 5, so escaping 0x20 to 0x3f would send the control characters 0x00
        // to 0x1f, and escaping 0x5e would send 0x7e, a flag in the middle of the frame.
        sc->sc_asyncmap[1] = 0;            // 0x20-0x3f are never escaped
        sc->sc_asyncmap[2] &= ~0x40000000; // nor 0x5e
        sc->sc_asyncmap[3] |= 0x60000000;  // 0x7d and 0x7e always are
        return 0;
    }
    default: {
        const int error = pppioctl(sc, cmd, data, flag, l);
        // A larger MRU needs a longer receive chain; pppgetm() adds only what is lacking.
        if (error == 0 && cmd == PPPIOCSMRU)
            pppgetm(sc);
        return error;
    }
    }
}

// Takes frames from the unit while the output queue has room.
void pppasyncstart(ppp_softc* sc)
{
    tty* tp = sc->sc_devp;
    spin_guard held(tty_lock);
    // A frame that did not fit last time goes on from here. Its data pointers and lengths were
    // moved past what was sent, and its FCS is still in sc_outfcs.
    mbuf* m = sc->sc_outm;
    bool stopped = false, idle = false;
    while (tp->outq.count < PPP_HIWAT) {
        if (!m) {
            m = ppp_dequeue(sc);
            if (!m) {
                idle = true;
                break;
            }
            // A flag first when the line has been idle, then the FCS over the whole frame.
            if (tp->outq.count == 0) {
                sc->sc_stats.ppp_obytes++;
                putc(PPP_FLAG, &tp->outq);
            }
            sc->sc_outfcsdone = 0;
            // Computed now, over the plain data: sending consumes the buffers, and escapes are no
            // part of the FCS.
            uint16_t fcs = PPP_INITFCS;
            for (mbuf* piece = m; piece; piece = piece->next)
                for (int n = 0; n < piece->len; n++)
                    fcs = fcs_add(fcs, uint8_t(piece->data[n]));
            sc->sc_outfcs = fcs ^ 0xffff;
        }
        // The data, with runs that need no escapes put in one move.
        while (m && m->len > 0 && !stopped) {
            auto* start = reinterpret_cast<uint8_t*>(m->data);
            uint8_t* stop = start;
            uint8_t* end = start + m->len;
            while (stop < end && !escaped_in(sc->sc_asyncmap, *stop))
                stop++;
            if (int run = int(stop - start)) {
                // b_to_q() returns how many characters it did not take; only those taken are
                // removed from the buffer, so a retry neither repeats nor skips any.
                const int refused = b_to_q(start, run, &tp->outq);
                const int taken = run - refused;
                m->data += taken;
                m->len -= taken;
                sc->sc_stats.ppp_obytes += uint32_t(taken);
                if (refused) {
                    stopped = true;
                    break;
                }
            }
            // What stopped the run is a character to escape. It goes out as a pair: 0x7e becomes
            // 0x7d 0x5e.
            if (m->len > 0) {
                if (putc(PPP_ESCAPE, &tp->outq) != 0) {
                    stopped = true;
                    break;
                }
                if (putc(uint8_t(*stop ^ PPP_TRANS), &tp->outq) != 0) {
                    // The escape is taken back when its partner does not fit, so the retry can
                    // send the whole pair.
                    unputc(&tp->outq);
                    stopped = true;
                    break;
                }
                sc->sc_stats.ppp_obytes += 2;
                m->data++;
                m->len--;
            }
        }
        if (stopped)
            break;
        if (m && m->len == 0 && m->next) {
            m = m_free(m); // the next buffer of the frame
            continue;
        }
        // The trailer: the FCS low byte first, each escaped as needed, then the flag; all or nothing.
        uint8_t trailer[5];
        // At most five characters: both FCS bytes escaped, and the flag.
        int t = 0;
        for (const uint8_t c : {uint8_t(sc->sc_outfcs), uint8_t(sc->sc_outfcs >> 8)}) {
            if (escaped_in(sc->sc_asyncmap, c)) {
                trailer[t++] = PPP_ESCAPE;
                trailer[t++] = c ^ PPP_TRANS;
            } else {
                trailer[t++] = c;
            }
        }
        trailer[t++] = PPP_FLAG;
        int put = 0;
        while (put < t && putc(trailer[put], &tp->outq) == 0)
            put++;
        if (put < t) {
            // A partial trailer is withdrawn. The last buffer, now empty, stays in sc_outm, so the
            // next call skips the data and builds the same trailer from sc_outfcs.
            while (put-- > 0)
                unputc(&tp->outq);
            sc->sc_outfcsdone = 1;
            stopped = true;
            break;
        }
        sc->sc_stats.ppp_obytes += uint32_t(t);
        m_freem(m);
        m = nullptr;
    }
    // Null after a completed frame, otherwise the rest of the one in progress. It is stored before
    // pppstart(), which can ask the unit for output again.
    sc->sc_outm = m;
    pppstart(tp);
    // Output resumes even on terminals that do not call the start slot when they drain.
    if (!idle && !(sc->sc_flags & SC_TIMEOUT)) {
        // The flag is set after the timer, but ppp_timeout() needs tty_lock, held here, before it
        // can clear it.
        callout_reset(&sc->sc_timo_ch, 1, ppp_timeout, sc);
        spl_guard blocked(IPL_HIGH);
        sc->sc_flags |= SC_TIMEOUT;
    }
}

void ppp_timeout(void* arg)
{
    auto* sc = static_cast<ppp_softc*>(arg);
    spin_guard held(tty_lock);
    // Cleared first: while it is set, pppstart() returns early with 100 or more characters queued,
    // and pppasyncstart() does not arm the timer again.
    sc->sc_flags &= ~SC_TIMEOUT;
    if (sc->sc_devp)
        pppstart(sc->sc_devp);
}

void pppasyncctlp(ppp_softc* sc)
{
    tty* tp = sc->sc_devp;
    spin_guard held(tty_lock);
    putc(0, &tp->canq); // a place-holder, so that poll sees the terminal readable
    ttwakeup(tp);
}

// The receive chain holds room for MRU + 6 bytes before a frame begins.
void pppgetm(ppp_softc* sc)
{
    int room = sc->sc_mru + PPP_HDRLEN + PPP_FCSLEN;
    mbuf** link = &sc->sc_m;
    for (mbuf* m = sc->sc_m; m; m = m->next) {
        // Buffers already in the chain count by their capacity, not their length, so a repeated
        // call only tops the chain up.
        room -= (m->flags & MF_EXT) ? MCLBYTES : (m->flags & MF_PKTHDR) ? HEADER_MBUF : PLAIN_MBUF;
        link = &m->next;
    }
    while (room > 0) {
        mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
        if (!m)
            break;
        // Without a cluster the buffer is given back and the chain stays short; store() tries
        // again when it runs out.
        if (!m_clget(m, MB_DONTWAIT)) {
            m_freem(m);
            break;
        }
        *link = m;
        link = &m->next;
        room -= MCLBYTES;
    }
}

int pppstart(tty* tp)
{
    // The driver drains the queue first, so the count tested below is what is left afterwards.
    if (tp->oproc)
        tp->oproc(tp);
    ppp_softc* sc = unit_of(tp);
    if (!sc || (tp->outq.count >= PPP_LOWAT && (sc->sc_flags & SC_TIMEOUT)))
        return 0;
    if (tp->connected() && bound(sc, tp))
        ppp_restart(sc);
    return 0;
}

// The rest of a damaged frame is discarded up to the next flag.
void flush_input(ppp_softc* sc, int c)
{
    // Only the first fault of a frame is counted; SC_FLUSH stays set until frame_end() sees the
    // next flag.
    if (!(sc->sc_flags & SC_FLUSH)) {
        if_statinc(&sc->sc_if, if_ierrors);
        sc->sc_stats.ppp_ierrors++;
        spl_guard blocked(IPL_HIGH);
        sc->sc_flags |= SC_FLUSH;
        if (sc->sc_flags & SC_LOG_FLUSH)
            ppplogchar(sc, c);
    }
}

void frame_end(ppp_softc* sc)
{
    ifnet* ifp = &sc->sc_if;
    // Reset before any return, so whatever becomes of this frame, the next character starts a new
    // one in store().
    const int ilen = std::exchange(sc->sc_ilen, 0);
    if ((sc->sc_flags & SC_LOG_RAWIN) && sc->sc_rawin.count > 0)
        ppplogchar(sc, RAW_FRAME_END);
    // Running the FCS over the data and its own complemented FCS leaves 0xf0b8 if nothing was
    // damaged, so the trailer need not be compared separately.
    if ((sc->sc_flags & (SC_FLUSH | SC_ESCAPED)) || (ilen > 0 && sc->sc_fcs != PPP_GOODFCS)) {
        spl_guard blocked(IPL_HIGH);
        sc->sc_flags |= SC_PKTLOST;
        // A flushed frame was counted by flush_input(). An escape directly before the flag is the
        // sender's abort in RFC 1662, and is not counted as an error.
        if (!(sc->sc_flags & (SC_FLUSH | SC_ESCAPED))) {
            if (sc->sc_flags & SC_DEBUG)
                printf("%s: bad fcs %x\n", ifp->if_xname, sc->sc_fcs);
            if_statinc(ifp, if_ierrors);
            sc->sc_stats.ppp_ierrors++;
        } else {
            sc->sc_flags &= ~(SC_FLUSH | SC_ESCAPED);
        }
        return;
    }
    if (ilen == 0)
        return; // back-to-back flags
    if (ilen < PPP_HDRLEN + PPP_FCSLEN) {
        if (sc->sc_flags & SC_DEBUG)
            printf("%s: too short (%d)\n", ifp->if_xname, ilen);
        if_statinc(ifp, if_ierrors);
        sc->sc_stats.ppp_ierrors++;
        spl_guard blocked(IPL_HIGH);
        sc->sc_flags |= SC_PKTLOST;
        return;
    }
    // The FCS leaves the end of the chain; the frame leaves the receive chain.
    mbuf* last = sc->sc_mc;
    // store() sets a buffer's length when it moves on to the next; the last one gets its length
    // here.
    last->len = int(sc->sc_mp - reinterpret_cast<uint8_t*>(last->data));
    // The FCS may lie across two buffers. If the last holds one byte, it becomes empty, one byte
    // remains to strip, and the search from the head finds the buffer before it.
    for (int strip = PPP_FCSLEN; strip > 0;) {
        if (last->len >= strip) {
            last->len -= strip;
            strip = 0;
        } else {
            strip -= last->len;
            last->len = 0;
            mbuf* before = sc->sc_m;
            while (before->next != last)
                before = before->next;
            last = before;
        }
    }
    mbuf* frame = sc->sc_m;
    // Unused buffers, and one emptied by the stripping, remain as the start of the next receive
    // chain.
    sc->sc_m = last->next;
    last->next = nullptr;
    frame->pkthdr.len = ilen - PPP_FCSLEN;
    // SC_PKTLOST gathers over any number of bad frames and is reported once, with the next good
    // one.
    const int lost = (sc->sc_flags & SC_PKTLOST) != 0;
    ppppktin(sc, frame, lost);
    {
        spl_guard blocked(IPL_HIGH);
        sc->sc_flags &= ~SC_PKTLOST;
    }
    pppgetm(sc);
}

// Stores one character of a frame, checking the header by its position.
void store(ppp_softc* sc, uint8_t c)
{
    ifnet* ifp = &sc->sc_if;
    if (sc->sc_ilen == 0) {
        if (!sc->sc_m) {
            pppgetm(sc);
            if (!sc->sc_m) {
                if (sc->sc_flags & SC_DEBUG)
                    printf("%s: no input mbufs!\n", ifp->if_xname);
                flush_input(sc, c);
                return;
            }
        }
        mbuf* m = sc->sc_m;
        m->len = 0;
        m->data = mbuf_bufaddr(m);
        sc->sc_mc = m;
        sc->sc_mp = reinterpret_cast<uint8_t*>(m->data);
        sc->sc_fcs = PPP_INITFCS;
        if (c != PPP_ALLSTATIONS) {
            if (sc->sc_flags & SC_REJ_COMP_AC) {
                if (sc->sc_flags & SC_DEBUG)
                    printf("%s: garbage received: 0x%x (need 0xFF)\n", ifp->if_xname, c);
                flush_input(sc, c);
                return;
            }
            // The peer left out the address and control fields.
            *sc->sc_mp++ = PPP_ALLSTATIONS;
            *sc->sc_mp++ = PPP_UI;
            // The two bytes count towards the position but not the FCS, which covers only what the
            // peer sent.
            sc->sc_ilen += 2;
            m->len += 2;
        }
    }
    // Reached at position 1 only after a received 0xff; the filled-in pair has already moved the
    // position to 2.
    if (sc->sc_ilen == 1 && c != PPP_UI) {
        if (sc->sc_flags & SC_DEBUG)
            printf("%s: missing UI (0x3), got 0x%x\n", ifp->if_xname, c);
        flush_input(sc, c);
        return;
    }
    // The last byte of a protocol number is odd and the one before it even. So 0x21 here is a
    // whole number and is stored as 0x00 0x21; an even byte waits for an odd one at position 3.
    if (sc->sc_ilen == 2 && (c & 1)) {
        // A compressed one-byte protocol.
        *sc->sc_mp++ = 0;
        sc->sc_ilen++;
        sc->sc_mc->len++;
    } else if (sc->sc_ilen == 3 && !(c & 1)) {
        if (sc->sc_flags & SC_DEBUG)
            printf("%s: bad protocol %x\n", ifp->if_xname, (sc->sc_mp[-1] << 8) + c);
        flush_input(sc, c);
        return;
    }
    // Filled-in bytes count too, so the limit matches the room that pppgetm() provides.
    if (++sc->sc_ilen > sc->sc_mru + PPP_HDRLEN + PPP_FCSLEN) {
        if (sc->sc_flags & SC_DEBUG)
            printf("%s: packet too big\n", ifp->if_xname);
        flush_input(sc, c);
        return;
    }
    mbuf* m = sc->sc_mc;
    if (sc->sc_mp >= reinterpret_cast<uint8_t*>(mbuf_bufaddr(m)) + mbuf_bufsize(m)) {
        m->len = int(sc->sc_mp - reinterpret_cast<uint8_t*>(m->data));
        if (!m->next) {
            pppgetm(sc);
            if (!m->next) {
                if (sc->sc_flags & SC_DEBUG)
                    printf("%s: too few input mbufs!\n", ifp->if_xname);
                flush_input(sc, c);
                return;
            }
        }
        sc->sc_mc = m = m->next;
        m->len = 0;
        m->data = mbuf_bufaddr(m);
        sc->sc_mp = reinterpret_cast<uint8_t*>(m->data);
    }
    *sc->sc_mp++ = c;
    sc->sc_fcs = fcs_add(sc->sc_fcs, c);
}

int pppinput(int c, tty* tp)
{
    ppp_softc* sc = unit_of(tp);
    if (!bound(sc, tp))
        return 0;
    tk_nin++;
    sc->sc_stats.ppp_ibytes++;
    // A character damaged on the line spoils the whole frame, so the rest is skipped.
    if (c & TTY_FRAMING_ERROR) {
        if (sc->sc_flags & SC_DEBUG)
            printf("%s: bad char %x\n", sc->sc_if.if_xname, c);
        flush_input(sc, c & TTY_CHARMASK);
        return 0;
    }
    c &= TTY_CHARMASK;
    if (tty_try_xonxoff(tp, uint8_t(c)) == 0)
        return 0; // flow control took it
    {
        spl_guard blocked(IPL_HIGH);
        sc->sc_flags |= (c & 0x80) ? SC_RCV_B7_1 : SC_RCV_B7_0;
        sc->sc_flags |= (paritytab[c >> 5] & (1u << (c & 31))) ? SC_RCV_ODDP : SC_RCV_EVNP;
    }
    ppplogchar(sc, c);
    if (c == PPP_FLAG) {
        frame_end(sc);
        return 0;
    }
    if (sc->sc_flags & SC_FLUSH) {
        if (sc->sc_flags & SC_LOG_FLUSH)
            ppplogchar(sc, c);
        return 0;
    }
    // The peer escapes the characters in this map, so a bare one was put in by the line and is
    // dropped. Coming between an escape and its partner, it leaves SC_ESCAPED set for the partner.
    if (c < 0x20 && (sc->sc_rasyncmap & (1u << c)))
        return 0;
    {
        spl_guard blocked(IPL_HIGH);
        // Undone after the flag test above, so 0x7d 0x5e yields 0x7e as data and does not end the
        // frame.
        if (sc->sc_flags & SC_ESCAPED) {
            sc->sc_flags &= ~SC_ESCAPED;
            c ^= PPP_TRANS;
        } else if (c == PPP_ESCAPE) {
            sc->sc_flags |= SC_ESCAPED;
            return 0;
        }
    }
    store(sc, uint8_t(c));
    return 0;
}

} // namespace
