// The option-negotiation automaton that LCP, IPCP, IPv6CP, PAP and CHAP share: control packets in and
// out, the restart timers, and the transitions of each event, run in the work-queue thread with pp_lock held
// as writer.
#include "abi/sockio.h"
#include "arch/mips/curlwp.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "net/sppp/sppp_private.h"

// The largest control packet: link header, control header and data.
static constexpr size_t MAX_CONTROL_PACKET = 184;

static void sppp_cp_to_lcp(void* arg) { sppp_queue_event(static_cast<sppp*>(arg), &lcp, SPPP_EV_TO); }
static void sppp_cp_to_ipcp(void* arg) { sppp_queue_event(static_cast<sppp*>(arg), &ipcp, SPPP_EV_TO); }
static void sppp_cp_to_ipv6cp(void* arg) { sppp_queue_event(static_cast<sppp*>(arg), &ipv6cp, SPPP_EV_TO); }
static void sppp_cp_to_pap(void* arg) { sppp_queue_event(static_cast<sppp*>(arg), &pap, SPPP_EV_TO); }
static void sppp_cp_to_chap(void* arg) { sppp_queue_event(static_cast<sppp*>(arg), &chap, SPPP_EV_TO); }
static constexpr callout_func to_cb[IDX_COUNT] = {sppp_cp_to_lcp, sppp_cp_to_ipcp, sppp_cp_to_ipv6cp,
                                                  sppp_cp_to_pap, sppp_cp_to_chap};

static void sppp_rcr_event(sppp* sp, void* xcp);
static void sppp_rca_event(sppp* sp, void* xcp);
static void sppp_rcn_event(sppp* sp, void* xcp);
static void sppp_rtr_event(sppp* sp, void* xcp);
static void sppp_rta_event(sppp* sp, void* xcp);
static void sppp_rxj_event(sppp* sp, void* xcp);

void sppp_cp_init(const sppp_cp* cp, sppp* sp)
{
    sppp_cpstate& scp = sp->scp[cp->protoidx];
    scp.state = STATE_INITIAL;
    scp.fail_counter = 0;
    scp.seq = 0;
    scp.rseq = 0;
    void* arg = const_cast<sppp_cp*>(cp);
    sppp_wq_set(&scp.work[SPPP_EV_UP], cp->Up, arg);
    sppp_wq_set(&scp.work[SPPP_EV_DOWN], cp->Down, arg);
    sppp_wq_set(&scp.work[SPPP_EV_OPEN], cp->Open, arg);
    sppp_wq_set(&scp.work[SPPP_EV_CLOSE], cp->Close, arg);
    sppp_wq_set(&scp.work[SPPP_EV_TO], cp->TO, arg);
    sppp_wq_set(&scp.work[SPPP_EV_RCR], sppp_rcr_event, arg);
    sppp_wq_set(&scp.work[SPPP_EV_RCA], sppp_rca_event, arg);
    sppp_wq_set(&scp.work[SPPP_EV_RCN], sppp_rcn_event, arg);
    sppp_wq_set(&scp.work[SPPP_EV_RTR], sppp_rtr_event, arg);
    sppp_wq_set(&scp.work[SPPP_EV_RTA], sppp_rta_event, arg);
    sppp_wq_set(&scp.work[SPPP_EV_RXJ], sppp_rxj_event, arg);
    callout_init(&scp.ch, CALLOUT_MPSAFE);
    callout_setfunc(&scp.ch, to_cb[cp->protoidx], sp);
}

void sppp_cp_fini(const sppp_cp* cp, sppp* sp)
{
    sppp_cpstate& scp = sp->scp[cp->protoidx];
    for (sppp_work& work : scp.work)
        sppp_wq_teardown(sp, &work);
    callout_halt(&scp.ch, nullptr);
    callout_destroy(&scp.ch);
    m_freem(std::exchange(scp.mbuf_confreq, nullptr));
    m_freem(std::exchange(scp.mbuf_confnak, nullptr));
}

void sppp_cp_timer_restart(const sppp_cp* cp, sppp* sp)
{
    callout* ch = &sp->scp[cp->protoidx].ch;
    callout_stop(ch);
    callout_schedule(ch, sp->lcp_params.timeout);
}

void sppp_cp_timer_stop(const sppp_cp* cp, sppp* sp) { callout_stop(&sp->scp[cp->protoidx].ch); }

void sppp_cp_change_state(const sppp_cp* cp, sppp* sp, int state)
{
    sppp_cpstate& scp = sp->scp[cp->protoidx];
    sppp_dlog(sp, "%s %s->%s state\n", cp->name, sppp_state_name(scp.state), sppp_state_name(state));
    scp.state = state;
}

// Puts a finished control packet on the control queue and gets the lower layer sending.
void sppp_enqueue_control(sppp* sp, mbuf* m)
{
    ifnet* ifp = &sp->pp_if;
    {
        spl_guard quiet(IPL_VM);
        if (ifq_is_full(&sp->pp_cpq)) {
            sp->pp_cpq.ifq_drops++;
            ifp->if_snd.ifq_drops++;
            m_freem(m);
            if_statinc(ifp, if_oerrors);
            return;
        }
        if_statadd(ifp, if_obytes, uint64_t(m->pkthdr.len) + sp->pp_framebytes);
        ifq_put(&sp->pp_cpq, m);
    }
    if (!(ifp->if_flags & IFF_OACTIVE) && ifp->if_start) {
        rw_exit(&sp->pp_lock);
        ifp->if_start(ifp);
        rw_enter(&sp->pp_lock, RW_WRITER);
    }
}

mbuf* sppp_contiguous(mbuf* m, int len)
{
    if (m->len >= len)
        return m;
    if (len <= MHLEN)
        return m_pullup(m, len);
    mbuf_chain whole(m);
    if (len > MCLBYTES)
        return nullptr;
    mbuf* copy = m_getcl(MB_DONTWAIT, MBT_DATA, MF_PKTHDR);
    if (copy == nullptr)
        return nullptr;
    m_copydata(m, 0, len, copy->data);
    copy->len = copy->pkthdr.len = len;
    copy->pkthdr.rcvif = m->pkthdr.rcvif;
    return copy;
}

static size_t link_header_len(const sppp* sp) { return (sp->pp_flags & PP_NOFRAMING) ? 2 : 4; }

size_t sppp_cp_max_data(const sppp* sp) { return MAX_CONTROL_PACKET - link_header_len(sp) - LCP_HEADER_LEN; }

size_t sppp_auth_max_data(const sppp* sp)
{
    const size_t peer = size_t(sp->lcp_params.their_mru) - LCP_HEADER_LEN;
    const size_t cluster = MCLBYTES - link_header_len(sp) - LCP_HEADER_LEN;
    return max(sppp_cp_max_data(sp), min(peer, cluster));
}

mbuf* sppp_control_packet(sppp* sp, uint16_t proto, uint8_t code, uint8_t id, size_t len, uint8_t** data)
{
    const size_t header = link_header_len(sp);
    mbuf* m = header + LCP_HEADER_LEN + len <= MHLEN ? m_gethdr(MB_DONTWAIT, MBT_DATA)
                                                     : m_getcl(MB_DONTWAIT, MBT_DATA, MF_PKTHDR);
    if (m == nullptr)
        return nullptr;
    m->pkthdr.rcvif = 0;
    auto* p = reinterpret_cast<uint8_t*>(m->data);
    if (header == 4) {
        *p++ = PPP_ALLSTATIONS;
        *p++ = PPP_UI;
    }
    sppp_put16(p, proto);
    p += 2;
    p[0] = code;
    p[1] = id;
    sppp_put16(p + 2, uint16_t(len + LCP_HEADER_LEN));
    *data = p + LCP_HEADER_LEN;
    m->len = m->pkthdr.len = int(header + LCP_HEADER_LEN + len);
    return m;
}

void sppp_cp_send(sppp* sp, uint16_t proto, uint8_t code, uint8_t id, size_t len, const void* data)
{
    len = min(len, sppp_cp_max_data(sp));
    uint8_t* out;
    mbuf* m = sppp_control_packet(sp, proto, code, id, len, &out);
    if (m == nullptr)
        return;
    if (len)
        memcpy(out, data, len);

    if (sppp_debug(sp)) {
        char pbuf[8], cbuf[8];
        sppp_dlog(sp, "%s output <%s id=0x%x len=%d", sppp_proto_name(proto, pbuf, sizeof pbuf),
                  sppp_cp_type_name(code, cbuf, sizeof cbuf), id, int(len + LCP_HEADER_LEN));
        sppp_print_bytes(out, len);
        addlog(">\n");
    }
    sppp_enqueue_control(sp, m);
}

void sppp_screply(const sppp_cp* cp, sppp* sp, uint8_t code, uint8_t id, size_t len, const void* data)
{
    if (code != CONF_ACK && code != CONF_NAK && code != CONF_REJ)
        return;
    if (len == 0)
        return;
    char cbuf[8];
    sppp_dlog(sp, "send %s\n", sppp_cp_type_name(code, cbuf, sizeof cbuf));
    sppp_cp_send(sp, cp->proto, code, id, len, data);
}

void sppp_null(sppp*) {}

// Whether an answer to a configure request carries the identifier of the one we sent last; one that does
// not is logged and counted as an input error.
static bool answers_request(const sppp_cp* cp, sppp* sp, uint8_t id)
{
    const uint8_t confid = sp->scp[cp->protoidx].confid;
    if (id == confid)
        return true;
    sppp_dlog(sp, "%s id mismatch 0x%x != 0x%x\n", cp->name, id, confid);
    if_statinc(&sp->pp_if, if_ierrors);
    return false;
}

void sppp_cp_input(const sppp_cp* cp, sppp* sp, mbuf* m)
{
    ifnet* ifp = &sp->pp_if;
    mbuf_chain held(m);
    const int plen = m->pkthdr.len;
    if (plen < int(LCP_HEADER_LEN)) {
        sppp_dlog(sp, "%s invalid packet length: %d bytes\n", cp->name, plen);
        return;
    }
    m = sppp_contiguous(held.release(), plen);
    if (m == nullptr)
        return;
    *held.out() = m;
    rw_enter(&sp->pp_lock, RW_WRITER);
    auto* h = reinterpret_cast<uint8_t*>(m->data);
    const uint8_t code = h[0], id = h[1];
    const int field = sppp_get16(h + 2);
    sppp_cpstate& scp = sp->scp[cp->protoidx];
    if (sppp_debug(sp)) {
        char cbuf[8];
        sppp_dlog(sp, "%s input(%s): <%s id=0x%x len=%d", cp->name, sppp_state_name(scp.state),
                  sppp_cp_type_name(code, cbuf, sizeof cbuf), id, field);
        sppp_print_bytes(h + LCP_HEADER_LEN, size_t(min(plen, max(field, 4)) - 4));
        addlog(">\n");
    }
    const int len = min(plen, field);
    switch (code) {
    case CONF_REQ:
        if (len < int(LCP_HEADER_LEN)) {
            sppp_dlog(sp, "%s invalid conf-req length %d\n", cp->name, len);
            if_statinc(ifp, if_ierrors);
            break;
        }
        scp.rcr_type = CP_RCR_NONE;
        scp.rconfid = id;
        m_freem(std::exchange(scp.mbuf_confreq, held.release()));
        sppp_queue_event(sp, cp, SPPP_EV_RCR);
        break;
    case CONF_ACK:
        if (answers_request(cp, sp, id))
            sppp_queue_event(sp, cp, SPPP_EV_RCA);
        break;
    case CONF_NAK:
    case CONF_REJ:
        if (!answers_request(cp, sp, id))
            break;
        m_freem(std::exchange(scp.mbuf_confnak, held.release()));
        sppp_queue_event(sp, cp, SPPP_EV_RCN);
        break;
    case TERM_REQ:
        scp.rseq = id;
        sppp_queue_event(sp, cp, SPPP_EV_RTR);
        break;
    case TERM_ACK:
        if (id != scp.confid && id != uint8_t(scp.seq)) {
            sppp_dlog(sp, "%s id mismatch 0x%x != 0x%x and 0x%x != %0lx\n", cp->name, id, scp.confid, id,
                      (unsigned long)uint8_t(scp.seq));
            if_statinc(ifp, if_ierrors);
            break;
        }
        sppp_queue_event(sp, cp, SPPP_EV_RTA);
        break;
    case CODE_REJ:
        sppp_log(sp, LOG_INFO, "%s: ignoring RXJ (%s) for code ?, danger will robinson\n", cp->name,
                 "code-rej");
        sppp_queue_event(sp, cp, SPPP_EV_RXJ);
        break;
    case PROTO_REJ: {
        // Too short to name a protocol: counted and ignored.
        if (len < int(LCP_HEADER_LEN) + 2) {
            if_statinc(ifp, if_ierrors);
            break;
        }
        const uint16_t proto = sppp_get16(h + LCP_HEADER_LEN);
        const sppp_cp* rejected = nullptr;
        for (const sppp_cp* other : cps)
            if (other->proto == proto)
                rejected = other;
        if (sppp_debug(sp))
            log(LOG_INFO, "%s: %s: RXJ%c (%s) for proto 0x%x (%s/%s)\n", ifp->if_xname, cp->name,
                rejected ? '+' : '-', "proto-rej", proto, rejected ? rejected->name : "unknown",
                rejected ? sppp_state_name(sp->scp[rejected->protoidx].state) : "?");
        if (rejected && sp->scp[rejected->protoidx].state == STATE_REQ_SENT)
            sppp_queue_event(sp, rejected, SPPP_EV_CLOSE);
        else
            sppp_queue_event(sp, cp, SPPP_EV_RXJ);
        break;
    }
    case ECHO_REQ:
    case ECHO_REPLY:
    case DISC_REQ:
        if (cp == &lcp) {
            sppp_lcp_echo_input(sp, code, id, h, size_t(len));
            break;
        }
        [[fallthrough]];
    default:
        sppp_dlog(sp, "%s send code-rej for 0x%x\n", cp->name, code);
        sppp_cp_send(sp, cp->proto, CODE_REJ, sppp_next_id(sp, cp->protoidx), size_t(plen), h);
        if_statinc(ifp, if_ierrors);
        break;
    }
    rw_exit(&sp->pp_lock);
}

// Actions.

static void irc(const sppp_cp* cp, sppp* sp, bool closing = false)
{
    sp->scp[cp->protoidx].rst_counter = closing ? sp->lcp_params.max_terminate : sp->lcp_params.max_configure;
}

static void str(const sppp_cp* cp, sppp* sp)
{
    if (cp->flags & CP_AUTH)
        return;
    sppp_cp_send(sp, cp->proto, TERM_REQ, sppp_next_id(sp, cp->protoidx), 0, nullptr);
}

static void sta(const sppp_cp* cp, sppp* sp, uint8_t id)
{
    if (cp->flags & CP_AUTH)
        return;
    sppp_cp_send(sp, cp->proto, TERM_ACK, id, 0, nullptr);
}

static void change(const sppp_cp* cp, sppp* sp, int state) { sppp_cp_change_state(cp, sp, state); }
static void timer(const sppp_cp* cp, sppp* sp) { sppp_cp_timer_restart(cp, sp); }
static void stop(const sppp_cp* cp, sppp* sp) { sppp_cp_timer_stop(cp, sp); }
static int state_of(const sppp_cp* cp, const sppp* sp) { return sp->scp[cp->protoidx].state; }

// Moves to a state in which the restart timer does not run, or to one in which it runs anew.
static void enter_untimed(const sppp_cp* cp, sppp* sp, int state)
{
    change(cp, sp, state);
    stop(cp, sp);
}

static void enter_timed(const sppp_cp* cp, sppp* sp, int state)
{
    change(cp, sp, state);
    timer(cp, sp);
}

// The protocol of an Up, Down, Open or Close event, logged; null when it is an authentication role that this
// link does not use.
static const sppp_cp* admit(sppp* sp, void* xcp, const char* event)
{
    const auto* cp = static_cast<const sppp_cp*>(xcp);
    if (!sppp_auth_role_in_use(sp, cp))
        return nullptr;
    sppp_dlog(sp, "%s %s(%s)\n", cp->name, event, sppp_state_name(state_of(cp, sp)));
    return cp;
}

// An event the state does not allow: logged whether or not the debug flag is set, and counted as an input
// error when a received packet caused it.
enum illegal_event {
    ILLEGAL_UP,
    ILLEGAL_DOWN,
    ILLEGAL_RCR_PLUS,
    ILLEGAL_RCR_MINUS,
    ILLEGAL_RCA,
    ILLEGAL_RCN,
    ILLEGAL_RTR,
    ILLEGAL_RTA,
    ILLEGAL_RXJ
};

static void illegal(const sppp_cp* cp, sppp* sp, illegal_event event)
{
    static constexpr const char* formats[] = {
        "%s: %s illegal up in state %s\n",   "%s: %s illegal down in state %s\n",
        "%s: %s illegal RCR+ in state %s\n", "%s: %s illegal RCR- in state %s\n",
        "%s: %s illegal RCA in state %s\n",  "%s: %s illegal RCN in state %s\n",
        "%s: %s illegal RTR in state %s\n",  "%s: %s illegal RTA in state %s\n",
        "%s: %s illegal RXJ- in state %s\n",
    };
    log(LOG_DEBUG, formats[event], sp->pp_if.if_xname, cp->name, sppp_state_name(state_of(cp, sp)));
    if (event != ILLEGAL_UP && event != ILLEGAL_DOWN)
        if_statinc(&sp->pp_if, if_ierrors);
}

void sppp_up_event(sppp* sp, void* xcp)
{
    const sppp_cp* cp = admit(sp, xcp, "up");
    if (cp == nullptr)
        return;
    switch (state_of(cp, sp)) {
    case STATE_INITIAL:
        enter_untimed(cp, sp, STATE_CLOSED);
        break;
    case STATE_STARTING:
        irc(cp, sp);
        cp->scr(sp);
        enter_timed(cp, sp, STATE_REQ_SENT);
        break;
    default:
        illegal(cp, sp, ILLEGAL_UP);
    }
}

void sppp_down_event(sppp* sp, void* xcp)
{
    const sppp_cp* cp = admit(sp, xcp, "down");
    if (cp == nullptr)
        return;
    switch (state_of(cp, sp)) {
    case STATE_INITIAL:
    case STATE_STARTING:
        if (cp != &lcp)
            illegal(cp, sp, ILLEGAL_DOWN);
        break;
    case STATE_CLOSED:
    case STATE_CLOSING:
        enter_untimed(cp, sp, STATE_INITIAL);
        break;
    case STATE_STOPPED:
        cp->tls(cp, sp);
        enter_untimed(cp, sp, STATE_STARTING);
        break;
    case STATE_STOPPING:
    case STATE_REQ_SENT:
    case STATE_ACK_RCVD:
    case STATE_ACK_SENT:
        enter_untimed(cp, sp, STATE_STARTING);
        break;
    case STATE_OPENED:
        cp->tld(sp);
        enter_untimed(cp, sp, STATE_STARTING);
        break;
    }
}

void sppp_open_event(sppp* sp, void* xcp)
{
    const sppp_cp* cp = admit(sp, xcp, "open");
    if (cp == nullptr)
        return;
    switch (state_of(cp, sp)) {
    case STATE_INITIAL:
        enter_untimed(cp, sp, STATE_STARTING);
        cp->tls(cp, sp);
        break;
    case STATE_CLOSED:
        irc(cp, sp);
        sp->lcp_params.protos |= 1u << cp->protoidx;
        cp->scr(sp);
        enter_timed(cp, sp, STATE_REQ_SENT);
        break;
    case STATE_CLOSING:
        enter_timed(cp, sp, STATE_STOPPING);
        break;
    default:
        break;
    }
}

void sppp_close_event(sppp* sp, void* xcp)
{
    const sppp_cp* cp = admit(sp, xcp, "close");
    if (cp == nullptr)
        return;
    switch (state_of(cp, sp)) {
    case STATE_STARTING:
        enter_untimed(cp, sp, STATE_INITIAL);
        cp->tlf(cp, sp);
        break;
    case STATE_STOPPED:
        enter_untimed(cp, sp, STATE_CLOSED);
        break;
    case STATE_STOPPING:
        enter_timed(cp, sp, STATE_CLOSING);
        break;
    case STATE_OPENED:
        cp->tld(sp);
        [[fallthrough]];
    case STATE_REQ_SENT:
    case STATE_ACK_RCVD:
    case STATE_ACK_SENT:
        irc(cp, sp, true);
        str(cp, sp);
        enter_timed(cp, sp, STATE_CLOSING);
        break;
    default:
        break;
    }
}

void sppp_to_event(sppp* sp, void* xcp)
{
    const auto* cp = static_cast<const sppp_cp*>(xcp);
    sppp_cpstate& scp = sp->scp[cp->protoidx];
    sppp_dlog(sp, "%s TO(%s) rst_counter = %d\n", cp->name, sppp_state_name(scp.state), scp.rst_counter);
    if (--scp.rst_counter < 0) {
        switch (scp.state) {
        case STATE_CLOSING:
            enter_untimed(cp, sp, STATE_CLOSED);
            cp->tlf(cp, sp);
            break;
        case STATE_STOPPING:
        case STATE_REQ_SENT:
        case STATE_ACK_RCVD:
        case STATE_ACK_SENT:
            enter_untimed(cp, sp, STATE_STOPPED);
            cp->tlf(cp, sp);
            break;
        default:
            break;
        }
        return;
    }
    switch (scp.state) {
    case STATE_CLOSING:
    case STATE_STOPPING:
        str(cp, sp);
        timer(cp, sp);
        break;
    case STATE_REQ_SENT:
    case STATE_ACK_RCVD:
        cp->scr(sp);
        enter_timed(cp, sp, STATE_REQ_SENT);
        break;
    case STATE_ACK_SENT:
        cp->scr(sp);
        timer(cp, sp);
        break;
    default:
        break;
    }
}

static void tlu(const sppp_cp* cp, sppp* sp)
{
    sppp_dlog(sp, "%s tlu\n", cp->name);
    cp->tlu(sp);
}

static void rcr_plus(const sppp_cp* cp, sppp* sp, const uint8_t* reply, size_t rlen)
{
    const uint8_t id = sp->scp[cp->protoidx].rconfid;
    switch (state_of(cp, sp)) {
    case STATE_CLOSED:
        sta(cp, sp, id);
        break;
    case STATE_STOPPED:
        enter_timed(cp, sp, STATE_ACK_SENT);
        cp->scr(sp);
        cp->screply(cp, sp, CONF_ACK, id, rlen, reply);
        break;
    case STATE_REQ_SENT:
        enter_timed(cp, sp, STATE_ACK_SENT);
        cp->screply(cp, sp, CONF_ACK, id, rlen, reply);
        break;
    case STATE_ACK_RCVD:
        enter_untimed(cp, sp, STATE_OPENED);
        tlu(cp, sp);
        cp->screply(cp, sp, CONF_ACK, id, rlen, reply);
        break;
    case STATE_ACK_SENT:
        cp->screply(cp, sp, CONF_ACK, id, rlen, reply);
        break;
    case STATE_OPENED:
        enter_timed(cp, sp, STATE_ACK_SENT);
        cp->tld(sp);
        cp->scr(sp);
        cp->screply(cp, sp, CONF_ACK, id, rlen, reply);
        break;
    case STATE_CLOSING:
    case STATE_STOPPING:
        break;
    default:
        illegal(cp, sp, ILLEGAL_RCR_PLUS);
    }
}

static void rcr_minus(const sppp_cp* cp, sppp* sp, uint8_t verdict, const uint8_t* reply, size_t rlen)
{
    const uint8_t id = sp->scp[cp->protoidx].rconfid;
    const uint8_t code = verdict == CP_RCR_NAK ? CONF_NAK : CONF_REJ;
    switch (state_of(cp, sp)) {
    case STATE_CLOSED:
        stop(cp, sp);
        sta(cp, sp, id);
        break;
    case STATE_STOPPED:
        enter_timed(cp, sp, STATE_REQ_SENT);
        cp->scr(sp);
        cp->screply(cp, sp, code, id, rlen, reply);
        break;
    case STATE_REQ_SENT:
        cp->screply(cp, sp, code, id, rlen, reply);
        break;
    case STATE_ACK_RCVD:
        timer(cp, sp);
        cp->screply(cp, sp, code, id, rlen, reply);
        break;
    case STATE_ACK_SENT:
        enter_timed(cp, sp, STATE_REQ_SENT);
        cp->screply(cp, sp, code, id, rlen, reply);
        break;
    case STATE_OPENED:
        enter_timed(cp, sp, STATE_REQ_SENT);
        cp->tld(sp);
        cp->scr(sp);
        cp->screply(cp, sp, code, id, rlen, reply);
        break;
    case STATE_CLOSING:
    case STATE_STOPPING:
        break;
    default:
        illegal(cp, sp, ILLEGAL_RCR_MINUS);
    }
}

static void sppp_rcr_event(sppp* sp, void* xcp)
{
    const auto* cp = static_cast<const sppp_cp*>(xcp);
    sppp_cpstate& scp = sp->scp[cp->protoidx];
    uint8_t verdict;
    uint8_t* buffer = nullptr;
    size_t size = 0, rlen = 0;
    if (cp->parse_confreq) {
        mbuf_chain m(std::exchange(scp.mbuf_confreq, nullptr));
        if (m == nullptr)
            return;
        const auto* h = reinterpret_cast<const uint8_t*>(m->data);
        if (h[0] != CONF_REQ)
            return;
        const size_t len = min(size_t(m->pkthdr.len), size_t(sppp_get16(h + 2)));
        verdict = cp->parse_confreq(sp, h, len, &buffer, &size, &rlen);
    } else {
        verdict = scp.rcr_type;
    }
    switch (verdict) {
    case CP_RCR_ERR:
        sppp_queue_event(sp, &lcp, SPPP_EV_CLOSE);
        sppp_queue_event(sp, &lcp, SPPP_EV_OPEN);
        break;
    case CP_RCR_ACK:
        rcr_plus(cp, sp, buffer, rlen);
        break;
    case CP_RCR_NAK:
    case CP_RCR_REJ:
        rcr_minus(cp, sp, verdict, buffer, rlen);
        break;
    default:
        break;
    }
    if (buffer)
        kmem_intr_free(buffer, size);
}

static void sppp_rca_event(sppp* sp, void* xcp)
{
    const auto* cp = static_cast<const sppp_cp*>(xcp);
    const uint8_t id = sp->scp[cp->protoidx].rconfid;
    switch (state_of(cp, sp)) {
    case STATE_CLOSED:
    case STATE_STOPPED:
        sta(cp, sp, id);
        break;
    case STATE_CLOSING:
    case STATE_STOPPING:
        break;
    case STATE_REQ_SENT:
        irc(cp, sp);
        enter_timed(cp, sp, STATE_ACK_RCVD);
        break;
    case STATE_ACK_RCVD:
        cp->scr(sp);
        enter_timed(cp, sp, STATE_REQ_SENT);
        break;
    case STATE_ACK_SENT:
        enter_untimed(cp, sp, STATE_OPENED);
        irc(cp, sp);
        tlu(cp, sp);
        break;
    case STATE_OPENED:
        cp->tld(sp);
        cp->scr(sp);
        enter_timed(cp, sp, STATE_REQ_SENT);
        break;
    default:
        illegal(cp, sp, ILLEGAL_RCA);
    }
}

static void sppp_rcn_event(sppp* sp, void* xcp)
{
    const auto* cp = static_cast<const sppp_cp*>(xcp);
    sppp_cpstate& scp = sp->scp[cp->protoidx];
    {
        mbuf_chain m(std::exchange(scp.mbuf_confnak, nullptr));
        if (m == nullptr)
            return;
        const auto* h = reinterpret_cast<const uint8_t*>(m->data);
        const size_t len = min(size_t(m->pkthdr.len), size_t(sppp_get16(h + 2)));
        if (h[0] == CONF_NAK && cp->parse_confnak)
            cp->parse_confnak(sp, h, len);
        else if (h[0] == CONF_REJ && cp->parse_confrej)
            cp->parse_confrej(sp, h, len);
        else
            return;
    }
    const uint8_t id = scp.rconfid;
    switch (scp.state) {
    case STATE_CLOSED:
    case STATE_STOPPED:
        sta(cp, sp, id);
        break;
    case STATE_CLOSING:
    case STATE_STOPPING:
        break;
    case STATE_REQ_SENT:
    case STATE_ACK_SENT:
        irc(cp, sp);
        cp->scr(sp);
        break;
    case STATE_ACK_RCVD:
        enter_timed(cp, sp, STATE_ACK_SENT);
        cp->scr(sp);
        break;
    case STATE_OPENED:
        cp->tld(sp);
        enter_timed(cp, sp, STATE_ACK_SENT);
        cp->scr(sp);
        break;
    default:
        illegal(cp, sp, ILLEGAL_RCN);
    }
}

static void sppp_rtr_event(sppp* sp, void* xcp)
{
    const auto* cp = static_cast<const sppp_cp*>(xcp);
    sppp_cpstate& scp = sp->scp[cp->protoidx];
    const auto id = uint8_t(scp.rseq);
    switch (scp.state) {
    case STATE_CLOSED:
    case STATE_STOPPED:
    case STATE_CLOSING:
    case STATE_STOPPING:
    case STATE_REQ_SENT:
        break;
    case STATE_ACK_RCVD:
    case STATE_ACK_SENT:
        enter_timed(cp, sp, STATE_REQ_SENT);
        break;
    case STATE_OPENED:
        cp->tld(sp);
        scp.rst_counter = 0;
        enter_timed(cp, sp, STATE_STOPPING);
        break;
    default:
        illegal(cp, sp, ILLEGAL_RTR);
        return;
    }
    sppp_dlog(sp, "%s send terminate-ack\n", cp->name);
    sta(cp, sp, id);
}

static void sppp_rta_event(sppp* sp, void* xcp)
{
    const auto* cp = static_cast<const sppp_cp*>(xcp);
    switch (state_of(cp, sp)) {
    case STATE_CLOSED:
    case STATE_STOPPED:
    case STATE_REQ_SENT:
    case STATE_ACK_SENT:
        break;
    case STATE_CLOSING:
        enter_untimed(cp, sp, STATE_CLOSED);
        cp->tlf(cp, sp);
        break;
    case STATE_STOPPING:
        enter_untimed(cp, sp, STATE_STOPPED);
        cp->tlf(cp, sp);
        break;
    case STATE_ACK_RCVD:
        enter_timed(cp, sp, STATE_REQ_SENT);
        break;
    case STATE_OPENED:
        cp->tld(sp);
        cp->scr(sp);
        enter_timed(cp, sp, STATE_ACK_RCVD);
        break;
    default:
        illegal(cp, sp, ILLEGAL_RTA);
    }
}

static void sppp_rxj_event(sppp* sp, void* xcp)
{
    const auto* cp = static_cast<const sppp_cp*>(xcp);
    switch (state_of(cp, sp)) {
    case STATE_INITIAL:
    case STATE_STARTING:
        illegal(cp, sp, ILLEGAL_RXJ);
        break;
    case STATE_ACK_RCVD:
        enter_timed(cp, sp, STATE_REQ_SENT);
        break;
    default:
        break;
    }
}

void sppp_tls(const sppp_cp* cp, sppp* sp)
{
    sppp_dlog(sp, "%s tls\n", cp->name);
    sp->lcp_params.protos |= 1u << cp->protoidx;
}

void sppp_tlf(const sppp_cp* cp, sppp* sp)
{
    sppp_dlog(sp, "%s tlf\n", cp->name);
    sp->lcp_params.protos &= ~(1u << cp->protoidx);
    sppp_cpstate& scp = sp->scp[cp->protoidx];
    m_freem(std::exchange(scp.mbuf_confreq, nullptr));
    m_freem(std::exchange(scp.mbuf_confnak, nullptr));
    if (sp->pp_phase != SPPP_PHASE_AUTHENTICATE && sp->pp_phase != SPPP_PHASE_NETWORK)
        return;
    const uint8_t wanted = sp->pp_phase == SPPP_PHASE_AUTHENTICATE ? CP_AUTH : CP_NCP;
    bool others = false;
    for (const sppp_cp* other : cps)
        if ((other->flags & wanted) && (sp->lcp_params.protos & (1u << other->protoidx)))
            others = true;
    if (others) {
        // An authentication role that ends without success while another has succeeded must not leave the
        // link waiting in the authenticate phase with the peer unproven: it is a failure. So is a peer that
        // lets our re-challenge in the network phase go unanswered: the link must not outlive its proof.
        const bool proving_peer =
            sp->hisauth.proto == cp->proto && (sp->lcp_params.opts & (1u << LCP_OPT_AUTH_PROTO));
        if (!(cp->flags & CP_AUTH) || (sp->pp_phase != SPPP_PHASE_AUTHENTICATE && !proving_peer))
            return;
        spl_guard quiet(IPL_VM);
        sp->pp_auth_failures++;
    }
    sppp_queue_event(sp, &lcp, SPPP_EV_CLOSE);
    if (sp->pp_max_auth_fail != 0 && sp->pp_auth_failures >= sp->pp_max_auth_fail) {
        sppp_log(sp, LOG_INFO, "authentication failed %d times, not retrying again\n", sp->pp_auth_failures);
        sppp_wq_add(sp->wq_cp, &sp->work_ifdown);
        sp->pp_if.if_flags &= ~IFF_RUNNING;
    } else {
        sppp_queue_event(sp, &lcp, SPPP_EV_OPEN);
    }
}
