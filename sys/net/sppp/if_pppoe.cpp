// PPPoE interfaces (pppoeN): synchronous PPP over an Ethernet interface. The Ethernet input hands session
// and discovery frames to two queues that one soft interrupt drains under softnet_lock; PPP frames leave
// through the Ethernet interface's output with a ready header.
#include "abi/sockio.h"
#include "arch/mips/copy.h"
#include "arch/mips/curlwp.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/sched/softint.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/mutex.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if_ether.h"
#include "net/pfil.h"
#include "net/pktqueue.h"
#include "net/sppp/pppoe_private.h"
#include "net/sppp/sppp_private.h"

// Carries PPP frames in Ethernet frames for a set of cloned interfaces. Input only queues frames;
// the soft interrupt later finds the softc by session number and passes the payload to sppp_input.
// For output, pppoe_start adds the PPPoE header and pppoe_output the Ethernet addresses. The
// state, session number and peer address in each softc, guarded by its sc_lock, decide which
// frames pass. Cloning creates and destroys the softcs, and a hook detaches them from an Ethernet
// interface that goes away.
pppoe_list pppoe_softc_list;
// Where both locks are held, this one is taken first and a softc's sc_lock second, as in
// pppoe_ifattach_hook. Destroying an interface releases sc_lock before it takes this lock.
rwlock pppoe_softc_list_lock;

bool pppoe_any_softc()
{
    // The answer can be out of date as soon as the lock is released. It serves to drop input
    // early, not to prove that a softc exists.
    rw_enter(&pppoe_softc_list_lock, RW_READER);
    const bool any = !pppoe_softc_list.empty();
    rw_exit(&pppoe_softc_list_lock);
    return any;
}

extern pktq_rps_hash_func_t sppp_pktq_rps_hash_p;

static if_send_queue ppoeinq, ppoediscinq;
static softint_handler* pppoe_softintr;
// Off at the start. When set through sysctl, a frame for an unknown session may be answered with a
// terminate packet.
static bool pppoe_term_unknown;
static sysctllog* pppoe_sysctl_clog;

static constexpr int PPPOE_QUEUE_LIMIT = 256;
// As large as the queue limit, so one run takes at least everything that was queued when it began.
// Frames added later schedule the soft interrupt again.
static constexpr int PPPOE_BATCH = 256;
static constexpr size_t PPPOE_STRING_MAX = 1024; // more than any discovery frame could carry

static int pppoe_clone_create(if_clone* cloner, int unit);
static int pppoe_clone_destroy(ifnet* ifp);
static if_clone pppoe_cloner = {
    .ifc_name = "pppoe",
    .ifc_create = pppoe_clone_create,
    .ifc_destroy = pppoe_clone_destroy,
    .ifc_list = {},
    .ifc_mutex = nullptr,
};

int pppoe_output(pppoe_softc* sc, mbuf* m)
{
    // Takes over the mbuf whatever happens: without an Ethernet interface it is freed here and the
    // result is EIO. sc_eth_if, sc_dest and sc_state are read without locking, so the caller must
    // hold sc_lock.
    ifnet* eth = sc->sc_eth_if;
    if (eth == nullptr) {
        m_freem(m);
        return EIO;
    }
    sockaddr dst{};
    dst.sa_len = sizeof dst;
    // With AF_UNSPEC the sockaddr holds a ready Ethernet header instead of an address to be
    // resolved. Only the destination and type are filled in here.
    dst.sa_family = AF_UNSPEC;
    ether_header eh{};
    memcpy(eh.ether_dhost, sc->sc_dest, ETHER_ADDR_LEN);
    // One routine serves both kinds of frame; the state alone decides whether this goes out as
    // session or discovery traffic.
    sppp_put16(eh.ether_type,
               sc->sc_state == int(PPPOE_STATE_SESSION) ? ETHERTYPE_PPPOE : ETHERTYPE_PPPOEDISC);
    memcpy(dst.sa_data, &eh, sizeof eh);
    m->flags &= ~(MF_BCAST | MF_MCAST);
    if_statinc(pppoe_ifnet(sc), if_opackets);
    return eth->if_output(eth, m, &dst, nullptr);
}

static void pppoe_start(ifnet* ifp)
{
    pppoe_softc* sc = pppoe_of(ifp);
    // A cheap test before taking the lock; the dequeue loop below copes with a queue that has
    // emptied meanwhile.
    if (sppp_isempty(ifp))
        return;
    rw_enter(&sc->sc_lock, RW_READER);
    // Before a session exists there is no number to put in the header, so whatever has been queued
    // is thrown away rather than kept.
    if (sc->sc_state < int(PPPOE_STATE_SESSION)) {
        rw_exit(&sc->sc_lock);
        sppp_flush(ifp);
        return;
    }
    while (mbuf* m = sppp_dequeue(ifp)) {
        // Measured before the header is prepended, because the PPPoE length field counts the
        // payload only.
        const int len = m->pkthdr.len;
        m = mbuf_prepend_fast(m, PPPOE_HEADER_LEN, MB_DONTWAIT);
        if (m == nullptr) {
            // Only this packet is lost when no header space can be had; the loop goes on with the
            // next.
            if_statinc(ifp, if_oerrors);
            continue;
        }
        auto* p = reinterpret_cast<uint8_t*>(m->data);
        p[0] = PPPOE_VERTYPE;
        p[1] = 0;
        sppp_put16(p + 2, sc->sc_session);
        sppp_put16(p + 4, uint16_t(len));
        bpf_mtap(ifp, m, BPF_D_OUT);
        (void)pppoe_output(sc, m);
    }
    rw_exit(&sc->sc_lock);
}

// Session frames: the header of Ethernet and PPPoE in front.
static void pppoe_data_input(mbuf* m0)
{
    // The holder owns the chain, so the early returns need no explicit free; release() gives it up
    // to whoever takes it next.
    mbuf_chain m(m0);
    if (!pppoe_any_softc())
        return;
    if (m->pkthdr.len < int(ETHER_HDR_LEN))
        return;
    *m.out() = sppp_contiguous(m.release(), int(ETHER_HDR_LEN));
    if (m == nullptr)
        return;
    // Copied out because the Ethernet header is trimmed off next, while the addresses are needed
    // to check the peer and to answer an unknown session.
    uint8_t shost[ETHER_ADDR_LEN], dhost[ETHER_ADDR_LEN];
    const bool term_unknown = pppoe_term_unknown;
    {
        const auto* eh = reinterpret_cast<const ether_header*>(static_cast<mbuf*>(m)->data);
        memcpy(shost, eh->ether_shost, ETHER_ADDR_LEN);
        memcpy(dhost, eh->ether_dhost, ETHER_ADDR_LEN);
    }
    m_adj(m, int(ETHER_HDR_LEN));
    // A frame with nothing behind its PPPoE header is dropped too.
    if (m->pkthdr.len <= int(PPPOE_HEADER_LEN))
        return;
    *m.out() = sppp_contiguous(m.release(), int(PPPOE_HEADER_LEN));
    if (m == nullptr)
        return;
    const auto* ph = reinterpret_cast<const pppoehdr*>(static_cast<mbuf*>(m)->data);
    if (ph->vertype != PPPOE_VERTYPE || ph->code != 0)
        return;
    // Kept in locals since the header is stripped before the length is checked.
    const uint16_t session = ph->session, plen = ph->plen;

    psref ref;
    ifnet* rcvif = if_get_byindex(m->pkthdr.rcvif, &ref);
    if (rcvif == nullptr)
        return;
    // On success the softc comes back with its sc_lock held for reading; each path below has to
    // release it.
    pppoe_softc* sc = pppoe_find_softc_by_session(session, rcvif, RW_READER);
    if (sc == nullptr) {
        // Static, so the limit of one answer per second holds for all interfaces together. Only
        // frames sent to this interface's own address are answered.
        static timeval last;
        static int count;
        if (term_unknown && rcvif->if_sadl && memcmp(dhost, CLLADDR(rcvif->if_sadl), ETHER_ADDR_LEN) == 0 &&
            ppsratecheck(&last, &count, 1))
            pppoe_send_padt(rcvif, session, shost);
        if_put(rcvif, &ref);
        return;
    }
    if_put(rcvif, &ref);
    // A session is its number together with the concentrator's address: another host's frame that
    // carries our number is not part of it.
    if (memcmp(shost, sc->sc_dest, ETHER_ADDR_LEN) != 0) {
        pppoe_printf(sc, "session frame from a stranger dropped\n");
        rw_exit(&sc->sc_lock);
        return;
    }
    ifnet* ifp = pppoe_ifnet(sc);
    // Tapped while the PPPoE header is still in place, the same view that pppoe_start gives for
    // output.
    bpf_mtap(ifp, m, BPF_D_IN);
    m_adj(m, int(PPPOE_HEADER_LEN));
    rw_exit(&sc->sc_lock);
    // Fewer bytes than the header announces means a cut frame. More is normal, as Ethernet pads
    // short frames: with 40 bytes left and a length of 10, the negative count takes 30 off the
    // tail.
    if (m->pkthdr.len < plen)
        return;
    if (m->pkthdr.len > plen)
        m_adj(m, int(plen) - m->pkthdr.len);
    // From here on the packet counts as received on the PPPoE interface, not on the Ethernet one.
    m->pkthdr.rcvif = ifp->if_index;
    if_statinc(ifp, if_ipackets);
    sppp_input(ifp, m.release());
}

static void pppoe_softintr_handler(void*)
{
    // Discovery frames go first, so that a session confirmed in this run is known when its first
    // data frames are handled.
    mutex_enter(softnet_lock);
    for (int i = 0; i < PPPOE_BATCH; i++) {
        mbuf* m = ifq_dequeue(&ppoediscinq);
        if (m == nullptr)
            break;
        pppoe_disc_input(m);
    }
    for (int i = 0; i < PPPOE_BATCH; i++) {
        mbuf* m = ifq_dequeue(&ppoeinq);
        if (m == nullptr)
            break;
        pppoe_data_input(m);
    }
    mutex_exit(softnet_lock);
}

static void pppoe_enqueue(if_send_queue* q, mbuf* m)
{
    // Only frames addressed directly to this host are queued; promiscuous, broadcast and multicast
    // ones are freed.
    if (m->flags & (MF_PROMISC | MF_BCAST | MF_MCAST)) {
        m_freem(m);
        return;
    }
    bool full;
    {
        // The length test and the insertion share one hold of the spin lock, so the queue cannot
        // pass its limit. Freeing a refused frame waits until the lock is gone.
        spl_guard quiet(IPL_NET);
        mutex_spin_enter(q->ifq_lock);
        full = q->ifq_len >= q->ifq_maxlen;
        if (full)
            q->ifq_drops++;
        else
            ifq_put(q, m);
        mutex_spin_exit(q->ifq_lock);
    }
    if (full)
        m_freem(m);
    else
        softint_schedule(pppoe_softintr);
}

// The interface argument is not needed, as the handler finds the interface through the index in
// the packet header.
void pppoe_input(ifnet*, mbuf* m) { pppoe_enqueue(&ppoeinq, m); }
void pppoedisc_input(ifnet*, mbuf* m) { pppoe_enqueue(&ppoediscinq, m); }

// A configured string: the given length must be the string's exact length.
static int pppoe_parm_cpyinstr(pppoe_softc* sc, char** field, size_t* field_len, const char* user, size_t len)
{
    // A null pointer clears the setting. The length stored beside a string must always match it,
    // because the size for kmem_free is worked out from it as length + 1.
    if (user == nullptr) {
        rw_enter(&sc->sc_lock, RW_WRITER);
        if (*field)
            kmem_free(*field, *field_len + 1);
        *field = nullptr;
        *field_len = 0;
        rw_exit(&sc->sc_lock);
        return 0;
    }
    // The length comes from the user, so it is bounded before it sizes an allocation.
    if (len > PPPOE_STRING_MAX)
        return EINVAL;
    auto* copy = static_cast<char*>(kmem_alloc(len + 1, KM_NOSLEEP));
    if (copy == nullptr)
        return ENOMEM;
    size_t copied = 0;
    // The copy from user memory may fault and sleep, so it fills a private buffer before sc_lock
    // is taken.
    int error = copyinstr(user_ptr<const void>(user), copy, len + 1, &copied);
    // The count includes the terminating zero. For a length of 3, "isp" copies 4 bytes and passes;
    // a shorter string copies fewer and a longer one gives ENAMETOOLONG, and both end as EINVAL.
    if (error == ENAMETOOLONG || (error == 0 && copied != len + 1))
        error = EINVAL;
    if (error) {
        kmem_free(copy, len + 1);
        return error;
    }
    // Only the swap needs the writer lock. The old string is freed under it, so no reader holding
    // the lock can still be using it.
    rw_enter(&sc->sc_lock, RW_WRITER);
    if (*field)
        kmem_free(*field, *field_len + 1);
    *field = copy;
    *field_len = len;
    rw_exit(&sc->sc_lock);
    return 0;
}

static int pppoe_set_parms(pppoe_softc* sc, const pppoediscparms* parms)
{
    ifnet* ifp = pppoe_ifnet(sc);
    if (kauth_authorize_network(curlwp->cred, KAUTH_NETWORK_INTERFACE, KAUTH_NETWORK_INTERFACE_SET_PRIVATE,
                                ifp, PPPOESETPARMS, const_cast<pppoediscparms*>(parms)))
        return EPERM;
    // An empty name leaves the Ethernet interface as it is, so the two strings can be set on their
    // own.
    if (parms->eth_ifname[0]) {
        rw_enter(&sc->sc_lock, RW_WRITER);
        if (sc->sc_detaching) {
            rw_exit(&sc->sc_lock);
            return ENXIO;
        }
        // One byte longer than the field and zeroed, which terminates a name that fills all
        // IFNAMSIZ bytes.
        char name[IFNAMSIZ + 1] = {};
        memcpy(name, parms->eth_ifname, IFNAMSIZ);
        ifnet* eth = ifunit(name);
        if (eth == nullptr || eth->if_dlt != DLT_EN10MB) {
            // A name that is unknown or not Ethernet also drops the interface chosen earlier.
            sc->sc_eth_if = nullptr;
            rw_exit(&sc->sc_lock);
            return ENXIO;
        }
        ifp->if_mtu = eth->if_mtu - PPPOE_OVERHEAD;
        sc->sc_eth_if = eth;
        rw_exit(&sc->sc_lock);
    }
    // The steps are applied one by one: a failure here leaves the interface set above in force.
    TRY(pppoe_parm_cpyinstr(sc, &sc->sc_concentrator_name, &sc->sc_concentrator_name_len, parms->ac_name,
                            parms->ac_name_len));
    return pppoe_parm_cpyinstr(sc, &sc->sc_service_name, &sc->sc_service_name_len, parms->service_name,
                               parms->service_name_len);
}

static int pppoe_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    pppoe_softc* sc = pppoe_of(ifp);
    switch (command) {
    case PPPOESETPARMS:
        return pppoe_set_parms(sc, static_cast<const pppoediscparms*>(data));
    case PPPOEGETPARMS: {
        auto* parms = static_cast<pppoediscparms*>(data);
        // Cleared first, so that apart from the interface name only zeroes go back, and an empty
        // name means that no interface is set.
        memset(parms, 0, sizeof *parms);
        rw_enter(&sc->sc_lock, RW_READER);
        if (sc->sc_eth_if)
            memcpy(parms->ifname, sc->sc_eth_if->if_xname, IFNAMSIZ);
        rw_exit(&sc->sc_lock);
        return 0;
    }
    case PPPOEGETSESSION: {
        auto* state = static_cast<pppoeconnectionstate*>(data);
        rw_enter(&sc->sc_lock, RW_READER);
        state->state = uint32_t(sc->sc_state);
        state->session_id = sc->sc_session;
        state->padi_retry_no = uint32_t(sc->sc_padi_retried);
        state->padr_retry_no = uint32_t(sc->sc_padr_retried);
        rw_exit(&sc->sc_lock);
        return 0;
    }
    case SIOCSIFFLAGS: {
        const auto* ifr = static_cast<const ifreq*>(data);
        rw_enter(&sc->sc_lock, RW_WRITER);
        if (sc->sc_detaching) {
            rw_exit(&sc->sc_lock);
            return ENXIO;
        }
        // Going down during discovery resets the attempt here: timer, retry counts and the
        // destination, which returns to broadcast. An established session is not touched at this
        // point, and sppp_ioctl sees the request in both cases.
        if (!(ifr->ifr_ifru.ifru_flags & IFF_UP) && sc->sc_state < int(PPPOE_STATE_SESSION)) {
            pppoe_stop_timer(sc);
            sc->sc_state = int(PPPOE_STATE_INITIAL);
            sc->sc_padi_retried = sc->sc_padr_retried = 0;
            memcpy(sc->sc_dest, etherbroadcastaddr, ETHER_ADDR_LEN);
        }
        rw_exit(&sc->sc_lock);
        return sppp_ioctl(ifp, command, data);
    }
    case SIOCSIFMTU: {
        const auto* ifr = static_cast<const ifreq*>(data);
        rw_enter(&sc->sc_lock, RW_READER);
        // Computed in 64 bits, so an Ethernet MTU smaller than the overhead gives a negative limit
        // instead of wrapping to a huge one.
        const int64_t limit =
            sc->sc_eth_if ? int64_t(sc->sc_eth_if->if_mtu) - int64_t(PPPOE_OVERHEAD) : int64_t(PPPOE_MAXMTU);
        rw_exit(&sc->sc_lock);
        if (ifr->ifr_ifru.ifru_mtu > limit)
            return EINVAL;
        return sppp_ioctl(ifp, command, data);
    }
    default:
        return sppp_ioctl(ifp, command, data);
    }
}

// An Ethernet interface going away takes its PPPoE sessions with it.
static void pppoe_ifattach_hook(void*, unsigned long command, void* data)
{
    // The hook is called for other interface events too; only a detach matters.
    if (command != PFIL_IFNET_DETACH)
        return;
    auto* gone = static_cast<ifnet*>(data);
    rw_enter(&pppoe_softc_list_lock, RW_READER);
    for (pppoe_softc* sc : pppoe_softc_list) {
        // The list lock for reading keeps the list stable while each softc is changed under its
        // own writer lock.
        rw_enter(&sc->sc_lock, RW_WRITER);
        if (sc->sc_eth_if != gone) {
            rw_exit(&sc->sc_lock);
            continue;
        }
        ifnet* ifp = pppoe_ifnet(sc);
        if (ifp->if_flags & IFF_UP) {
            ifp->if_flags &= ~(IFF_UP | IFF_RUNNING);
            pppoe_printf(sc, "ethernet interface detached, going down\n");
        }
        // Cleared before the session is torn down, so anything then passed to pppoe_output is
        // freed with EIO instead of reaching the departing interface.
        sc->sc_eth_if = nullptr;
        pppoe_clear_softc(sc, "ethernet interface detached");
        rw_exit(&sc->sc_lock);
    }
    rw_exit(&pppoe_softc_list_lock);
}

static int pppoe_clone_create(if_clone*, int unit)
{
    auto* sc = kmem_new<pppoe_softc>();
    rw_init(&sc->sc_lock);
    {
        rw_enter(&pppoe_softc_list_lock, RW_READER);
        bool taken;
        do {
            // Drawn at random and drawn again as long as a softc in the list has the same value.
            sc->sc_hunique = cprng_strong64();
            taken = false;
            for (pppoe_softc* other : pppoe_softc_list)
                if (other->sc_hunique == sc->sc_hunique)
                    taken = true;
        } while (taken);
        rw_exit(&pppoe_softc_list_lock);
    }
    // Until a concentrator is known, frames go to the broadcast address.
    memcpy(sc->sc_dest, etherbroadcastaddr, ETHER_ADDR_LEN);

    ifnet* ifp = pppoe_ifnet(sc);
    if_initname(ifp, pppoe_cloner.ifc_name, unit);
    ifp->if_softc = sc;
    ifp->if_mtu = PPPOE_MAXMTU;
    ifp->if_flags = IFF_SIMPLEX | IFF_POINTOPOINT | IFF_MULTICAST;
    ifp->if_extflags = IFEF_MPSAFE;
    ifp->if_type = IFT_PPP;
    ifp->if_hdrlen = sizeof(ether_header) + PPPOE_HEADER_LEN;
    ifp->if_dlt = DLT_PPP_ETHER;
    ifp->if_ioctl = pppoe_ioctl;
    ifp->if_start = pppoe_start;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    sc->sc_sppp.pp_flags |= PP_KEEPALIVE | PP_NOFRAMING;
    sc->sc_sppp.pp_framebytes = PPPOE_HEADER_LEN;
    sc->sc_sppp.pp_tls = pppoe_tls;
    sc->sc_sppp.pp_tlf = pppoe_tlf;
    sc->sc_state = int(PPPOE_STATE_INITIAL);

    // Each failure below undoes what was set up before it; the lock and the softc are released
    // last.
    if (const int error = workqueue_create(&sc->sc_timeout_wq, ifp->if_xname, pppoe_timeout_wk, sc,
                                           PRI_SOFTNET, IPL_SOFTNET, 0)) {
        rw_destroy(&sc->sc_lock);
        kmem_delete(sc);
        return error;
    }
    callout_init(&sc->sc_timeout, CALLOUT_MPSAFE);
    callout_setfunc(&sc->sc_timeout, pppoe_timeout_co, sc);

    if_initialize(ifp);
    ifp->if_percpuq = if_percpuq_create(ifp);
    if (const int error = sppp_attach(ifp)) {
        if_percpuq_destroy(std::exchange(ifp->if_percpuq, nullptr));
        callout_destroy(&sc->sc_timeout);
        workqueue_destroy(sc->sc_timeout_wq);
        rw_destroy(&sc->sc_lock);
        kmem_delete(sc);
        return error;
    }
    {
        rw_enter(&pppoe_softc_list_lock, RW_WRITER);
        // One hook serves all the softcs. It goes in with the first and out with the last, and
        // both tests are made under the writer lock so they agree with the list.
        if (pppoe_softc_list.empty())
            (void)pfil_add_ihook(pppoe_ifattach_hook, nullptr, PFIL_IFNET, if_pfil);
        pppoe_softc_list.push_front(sc);
        rw_exit(&pppoe_softc_list_lock);
    }
    bpf_attach(ifp, DLT_PPP_ETHER, 0);
    if_register(ifp);
    return 0;
}

static void free_string(char*& text, size_t& len)
{
    // The size is length + 1 for the terminating zero. free_bytes below uses the plain length, as
    // its values are raw bytes without one.
    if (text)
        kmem_free(text, len + 1);
    text = nullptr;
    len = 0;
}

static void free_bytes(uint8_t*& value, size_t& len)
{
    if (value)
        kmem_intr_free(value, len);
    value = nullptr;
    len = 0;
}

static int pppoe_clone_destroy(ifnet* ifp)
{
    pppoe_softc* sc = pppoe_of(ifp);
    rw_enter(&sc->sc_lock, RW_WRITER);
    // Set under the lock, so that later requests to choose an interface or change flags end with
    // ENXIO instead of reviving the softc.
    sc->sc_detaching = true;
    if (ifp->if_flags & IFF_RUNNING) {
        // The reverse of the order in pppoe_ifattach_hook: the Ethernet interface still exists
        // here, so a frame sent while the session is cleared can still leave.
        pppoe_clear_softc(sc, "destroy interface");
        sc->sc_eth_if = nullptr;
    }
    rw_exit(&sc->sc_lock);
    {
        rw_enter(&pppoe_softc_list_lock, RW_WRITER);
        // Off the list first, so that the detach hook no longer meets a softc that is being taken
        // apart.
        pppoe_softc_list.remove(sc);
        if (pppoe_softc_list.empty())
            (void)pfil_remove_ihook(pppoe_ifattach_hook, nullptr, PFIL_IFNET, if_pfil);
        rw_exit(&pppoe_softc_list_lock);
    }
    bpf_detach(ifp);
    sppp_detach(ifp);
    if_detach(ifp);
    // The timer stops queueing work before the work queue goes.
    callout_setfunc(&sc->sc_timeout, pppoe_timeout_co_halt, sc);
    callout_halt(&sc->sc_timeout, nullptr);
    // With the callout halted nothing new is queued, so after this wait the work queue can be
    // destroyed.
    workqueue_wait(sc->sc_timeout_wq, &sc->sc_timeout_wk);
    workqueue_destroy(sc->sc_timeout_wq);
    callout_destroy(&sc->sc_timeout);
    free_string(sc->sc_service_name, sc->sc_service_name_len);
    free_string(sc->sc_concentrator_name, sc->sc_concentrator_name_len);
    free_bytes(sc->sc_ac_cookie, sc->sc_ac_cookie_len);
    free_bytes(sc->sc_relay_sid, sc->sc_relay_sid_len);
    rw_destroy(&sc->sc_lock);
    kmem_delete(sc);
    return 0;
}

static void pppoe_sysctl_init()
{
    const auto node = sysctl_dir(&pppoe_sysctl_clog, {CTL_NET}).node("pppoe", "PPPOE protocol");
    // Without the node the settings cannot be reached, but the interfaces work all the same, so
    // the error goes no further.
    if (node.error())
        return;
    node.value("term_unknown", "Terminate unknown sessions", &pppoe_term_unknown,
               {.flags = SYSCTL_F_READWRITE});
    node.leaf(SYSCTL_TYPE_STRING, "rps_hash", "Interface rps hash function control", &sppp_pktq_rps_hash_p,
              32, {.flags = SYSCTL_F_READWRITE, .handler = sysctl_pktq_rps_hash_handler});
}

MODULE(MODULE_CLASS_DRIVER, if_pppoe, "sppp_subr");

static int if_pppoe_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        pppoe_softc_list = {};
        rw_init(&pppoe_softc_list_lock);
        if_clone_attach(&pppoe_cloner);
        pppoe_softintr = softint_establish(SOFTINT_NET | SOFTINT_MPSAFE, pppoe_softintr_handler, nullptr);
        sppp_pktq_rps_hash_p = pktq_rps_hash_default;
        pppoe_sysctl_init();
        ppoeinq.ifq_maxlen = ppoediscinq.ifq_maxlen = PPPOE_QUEUE_LIMIT;
        // The locks have the same interrupt level to which pppoe_enqueue raises itself before
        // taking one.
        ppoeinq.ifq_lock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_NET);
        ppoediscinq.ifq_lock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_NET);
        return 0;
    case MODULE_CMD_FINI: {
        rw_enter(&pppoe_softc_list_lock, RW_READER);
        const bool busy = !pppoe_softc_list.empty();
        rw_exit(&pppoe_softc_list_lock);
        // The module cannot go while an interface exists, because its ioctl, start and timer
        // functions are code of this module.
        if (busy)
            return EBUSY;
        if_clone_detach(&pppoe_cloner);
        softint_disestablish(pppoe_softintr);
        sysctl_teardown(&pppoe_sysctl_clog);
        rw_destroy(&pppoe_softc_list_lock);
        return 0;
    }
    default:
        return ENOTTY;
    }
}

// Everything starts with the module.
void pppoeattach(int) {}
