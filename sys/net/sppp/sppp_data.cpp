// The packet side of synchronous PPP: received frames to the control protocols or the IP input queues,
// IP packets out through the fast or the normal send queue, the lower layer's draining of the queues, and
// the keepalive that probes quiet peers and closes idle links.
#include "abi/in.h"
#include "arch/mips/intr.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "net/pktqueue.h"
#include "net/sppp/sppp_private.h"

pktq_rps_hash_func_t sppp_pktq_rps_hash_p;

// TCP ports whose traffic is interactive, indexed by the port's low three bits.
static constexpr uint16_t interactive_ports[8] = {0, 513, 0, 0, 0, 21, 0, 23};
static bool interactive(uint16_t port) { return interactive_ports[port & 7] == port; }

static constexpr uint8_t IPTOS_LOWDELAY = 0x10;
static constexpr uint8_t IPPROTO_TCP_NUMBER = 6;
static constexpr int IP_HEADER_MIN = 20;

// Protocol-Reject of a frame; the caller holds pp_lock as reader and still does afterwards.
static void reject_protocol(sppp* sp, uint16_t proto, mbuf* m)
{
    if (sp->scp[IDX_LCP].state != STATE_OPENED)
        return;
    rw_exit(&sp->pp_lock);
    rw_enter(&sp->pp_lock, RW_WRITER);
    uint8_t data[180];
    sppp_put16(data, proto);
    const size_t info = min(size_t(m->pkthdr.len), sizeof data - 2);
    m_copydata(m, 0, int(info), data + 2);
    sppp_cp_send(sp, PPP_LCP, PROTO_REJ, sppp_next_id(sp, IDX_LCP), info + 2, data);
    rw_exit(&sp->pp_lock);
    rw_enter(&sp->pp_lock, RW_READER);
}

void sppp_input(ifnet* ifp, mbuf* m)
{
    sppp* sp = sppp_of(ifp);
    rw_enter(&sp->pp_lock, RW_READER);
    auto drop = [&] {
        if_statadd2(ifp, if_ierrors, 1, if_iqdrops, 1);
        m_freem(m);
        rw_exit(&sp->pp_lock);
    };
    if (ifp->if_flags & IFF_UP) {
        if_statadd(ifp, if_ibytes, uint64_t(m->pkthdr.len) + sp->pp_framebytes);
        sp->pp_last_receive = uint64_t(time_uptime);
    }
    if (m->pkthdr.len <= 4) {
        sppp_dlog(sp, "input packet is too small, %d bytes\n", m->pkthdr.len);
        return drop();
    }
    uint16_t proto;
    if (!(sp->pp_flags & PP_NOFRAMING)) {
        m = sppp_contiguous(m, 4);
        if (m == nullptr) {
            if_statadd2(ifp, if_ierrors, 1, if_iqdrops, 1);
            rw_exit(&sp->pp_lock);
            return;
        }
        const auto* h = reinterpret_cast<const uint8_t*>(m->data);
        proto = sppp_get16(h + 2);
        if (h[0] == CISCO_MULTICAST || h[0] == CISCO_UNICAST) {
            sppp_dlog(sp, "Cisco packet in PPP mode <addr=0x%x ctrl=0x%x proto=0x%x>\n", h[0], h[1], proto);
            return drop();
        }
        if (h[0] != PPP_ALLSTATIONS || h[1] != PPP_UI) {
            sppp_dlog(sp, "invalid input packet <addr=0x%x ctrl=0x%x proto=0x%x>\n", h[0], h[1], proto);
            return drop();
        }
        m_adj(m, 4);
    } else {
        m = sppp_contiguous(m, 2);
        if (m == nullptr) {
            if_statadd2(ifp, if_ierrors, 1, if_iqdrops, 1);
            rw_exit(&sp->pp_lock);
            return;
        }
        proto = sppp_get16(reinterpret_cast<const uint8_t*>(m->data));
        m_adj(m, 2);
    }

    switch (proto) {
    case PPP_LCP:
        rw_exit(&sp->pp_lock);
        sppp_cp_input(&lcp, sp, m);
        return;
    case PPP_IPCP:
    case PPP_IPV6CP: {
        const bool is_ipcp = proto == PPP_IPCP;
        if (sp->pp_ncpflags & (is_ipcp ? SPPP_NCP_IPCP : SPPP_NCP_IPV6CP)) {
            const bool network = sp->pp_phase == SPPP_PHASE_NETWORK;
            rw_exit(&sp->pp_lock);
            if (network)
                sppp_cp_input(is_ipcp ? &ipcp : &ipv6cp, sp, m);
            else
                m_freem(m);
            return;
        }
        sppp_log(sp, LOG_INFO,
                 is_ipcp ? "reject IPCP packet because IPCP is disabled\n"
                         : "reject IPv6CP packet because IPv6CP is disabled\n");
        break;
    }
    case PPP_PAP:
    case PPP_CHAP: {
        const bool early = sp->pp_phase < SPPP_PHASE_AUTHENTICATE;
        rw_exit(&sp->pp_lock);
        if (early)
            m_freem(m);
        else if (proto == PPP_PAP)
            sppp_pap_input(sp, m);
        else
            sppp_chap_input(sp, m);
        return;
    }
    case PPP_IP:
    case PPP_IPV6: {
        const bool is_ip = proto == PPP_IP;
        if (sp->scp[is_ip ? IDX_IPCP : IDX_IPV6CP].state != STATE_OPENED)
            return drop();
        sp->pp_last_activity = uint64_t(time_uptime);
        pktqueue* pq = pktq_of_family(is_ip ? AF_INET : AF_INET6);
        if (!(ifp->if_flags & IFF_UP) || pq == nullptr)
            return drop();
        const unsigned hash = sppp_pktq_rps_hash_p ? pktq_rps_hash(&sppp_pktq_rps_hash_p, m) : 0;
        if (!pktq_enqueue(pq, m, hash))
            return drop();
        rw_exit(&sp->pp_lock);
        return;
    }
    default:
        sppp_dlog(sp, "invalid input protocol <proto=0x%x>\n", proto);
        break;
    }
    reject_protocol(sp, proto, m);
    if_statinc(ifp, if_noproto);
    drop();
}

int sppp_output(ifnet* ifp, mbuf* m, const sockaddr* dst, const rtentry*)
{
    sppp* sp = sppp_of(ifp);
    rw_enter(&sp->pp_lock, RW_READER);
    sp->pp_last_activity = uint64_t(time_uptime);
    auto drop = [&](int error) {
        rw_exit(&sp->pp_lock);
        m_freem(m);
        if_statinc(ifp, if_oerrors);
        return error;
    };
    const bool dial_on_demand = ifp->if_flags & IFF_LINK1;
    if (!(ifp->if_flags & IFF_UP) || !(ifp->if_flags & (IFF_RUNNING | IFF_LINK1)))
        return drop(ENETDOWN);
    if (dial_on_demand && !(ifp->if_flags & IFF_RUNNING)) {
        if ((dst->sa_family == AF_INET && !(sp->pp_ncpflags & SPPP_NCP_IPCP)) ||
            (dst->sa_family == AF_INET6 && !(sp->pp_ncpflags & SPPP_NCP_IPV6CP)))
            return drop(ENETDOWN);
        ifp->if_flags |= IFF_RUNNING;
        sppp_queue_event(sp, &lcp, SPPP_EV_OPEN);
    }

    if_send_queue* queue = nullptr; // the interface's send queue
    uint16_t proto;
    uint8_t ncp;
    switch (dst->sa_family) {
    case AF_INET: {
        proto = PPP_IP;
        ncp = IDX_IPCP;
        if (m->len >= IP_HEADER_MIN) {
            const auto* ip = reinterpret_cast<const uint8_t*>(m->data);
            const int header = (ip[0] & 0xf) * 4;
            const bool tcp = ip[9] == IPPROTO_TCP_NUMBER;
            if (sppp_get32(ip + 12) == 0) {
                rw_exit(&sp->pp_lock);
                m_freem(m);
                return tcp ? EADDRNOTAVAIL : 0;
            }
            bool fast = ip[1] & IPTOS_LOWDELAY;
            if (!fast && tcp && m->len >= header + 20) {
                const uint8_t* ports = ip + header;
                fast = interactive(sppp_get16(ports)) || interactive(sppp_get16(ports + 2));
            }
            if (fast && !ifq_is_full(&sp->pp_fastq))
                queue = &sp->pp_fastq;
        }
        break;
    }
    case AF_INET6:
        proto = PPP_IPV6;
        ncp = IDX_IPV6CP;
        break;
    default:
        return drop(EAFNOSUPPORT);
    }

    if (sp->scp[ncp].state != STATE_OPENED && !dial_on_demand) {
        ifp->if_snd.ifq_drops++;
        return drop(ENETDOWN);
    }
    const int header = (sp->pp_flags & PP_NOFRAMING) ? 2 : 4;
    m = mbuf_prepend_fast(m, header, MB_DONTWAIT);
    if (m == nullptr) {
        sppp_dlog(sp, "no memory for transmit header\n");
        if_statinc(ifp, if_oerrors);
        rw_exit(&sp->pp_lock);
        return ENOBUFS;
    }
    auto* h = reinterpret_cast<uint8_t*>(m->data);
    if (header == 4) {
        h[0] = PPP_ALLSTATIONS;
        h[1] = PPP_UI;
        sppp_put16(h + 2, proto);
    } else {
        sppp_put16(h, proto);
    }
    const int length = m->pkthdr.len;
    int error = ifq_enqueue2(ifp, queue, m);
    if (error == 0) {
        if (!(ifp->if_flags & IFF_OACTIVE) && ifp->if_start) {
            rw_exit(&sp->pp_lock);
            ifp->if_start(ifp);
            rw_enter(&sp->pp_lock, RW_READER);
        }
        if_statadd(ifp, if_obytes, uint64_t(length) + sp->pp_framebytes);
    }
    rw_exit(&sp->pp_lock);
    return error;
}

mbuf* sppp_dequeue(ifnet* ifp)
{
    sppp* sp = sppp_of(ifp);
    rw_enter(&sp->pp_lock, RW_WRITER);
    mbuf* m;
    {
        spl_guard quiet(IPL_VM);
        m = ifq_take(&sp->pp_cpq);
        if (m == nullptr && sppp_ncp_check(sp))
            m = ifq_take(&sp->pp_fastq);
    }
    if (m == nullptr && sppp_ncp_check(sp))
        m = ifq_dequeue(&ifp->if_snd);
    rw_exit(&sp->pp_lock);
    return m;
}

int sppp_isempty(ifnet* ifp)
{
    sppp* sp = sppp_of(ifp);
    rw_enter(&sp->pp_lock, RW_READER);
    const bool empty = sp->pp_fastq.ifq_head == nullptr && sp->pp_cpq.ifq_head == nullptr &&
                       ifq_poll(&ifp->if_snd) == nullptr;
    rw_exit(&sp->pp_lock);
    return empty;
}

void sppp_flush(ifnet* ifp)
{
    sppp* sp = sppp_of(ifp);
    rw_enter(&sp->pp_lock, RW_WRITER);
    {
        spl_guard quiet(IPL_VM);
        if (ifp->if_snd.ifq_lock) {
            mutex_spin_enter(ifp->if_snd.ifq_lock);
            ifq_purge(&ifp->if_snd);
            mutex_spin_exit(ifp->if_snd.ifq_lock);
        } else {
            ifq_purge(&ifp->if_snd);
        }
        ifq_purge(&sp->pp_fastq);
        ifq_purge(&sp->pp_cpq);
    }
    rw_exit(&sp->pp_lock);
}

// One record's turn of the keepalive; pp_lock is held as writer.
static void keepalive_one(sppp* sp, uint64_t now)
{
    ifnet* ifp = &sp->pp_if;
    if (sp->pp_idle_timeout) {
        if (!(ifp->if_flags & IFF_RUNNING))
            return;
        if (sp->pp_phase == SPPP_PHASE_NETWORK && now - sp->pp_last_activity >= sp->pp_idle_timeout) {
            sppp_dlog(sp, "no activity for %lu seconds\n", (unsigned long)(now - sp->pp_last_activity));
            sppp_queue_event(sp, &lcp, SPPP_EV_CLOSE);
            return;
        }
    }
    if (!(sp->pp_flags & PP_KEEPALIVE) || !(ifp->if_flags & IFF_RUNNING) ||
        (sp->pp_phase != SPPP_PHASE_AUTHENTICATE && sp->pp_phase != SPPP_PHASE_NETWORK))
        return;
    if (sp->pp_max_noreceive && now - sp->pp_last_receive < sp->pp_max_noreceive) {
        sp->pp_alivecnt = 0;
        return;
    }
    if (sp->pp_alive_interval == 0 || sppp_keepalive_cnt % sp->pp_alive_interval != 0)
        return;
    if (sp->pp_alivecnt >= sp->pp_maxalive) {
        if (sp->pp_flags & PP_KEEPALIVE_IFDOWN)
            sppp_wq_add(sp->wq_cp, &sp->work_ifdown);
        sppp_log(sp, LOG_INFO, "LCP keepalive timed out, going to restart the connection\n");
        sp->pp_alivecnt = 0;
        sppp_queue_event(sp, &lcp, SPPP_EV_CLOSE);
        sp->lcp_params.reestablish = true;
        return;
    }
    sp->pp_alivecnt++;
    sp->lcp_params.echoid = sppp_next_id(sp, IDX_LCP);
    uint8_t magic[4];
    sppp_put32(magic, sp->lcp_params.magic);
    sppp_cp_send(sp, PPP_LCP, ECHO_REQ, sp->lcp_params.echoid, sizeof magic, magic);
}

void sppp_keepalive(void*)
{
    mutex_enter(spppq_lock);
    const auto now = uint64_t(time_uptime);
    for (sppp* sp = spppq; sp; sp = sp->pp_next) {
        rw_enter(&sp->pp_lock, RW_WRITER);
        keepalive_one(sp, now);
        rw_exit(&sp->pp_lock);
    }
    sppp_keepalive_cnt++;
    callout_schedule(&keepalive_ch, hz * 10);
    mutex_exit(spppq_lock);
}
