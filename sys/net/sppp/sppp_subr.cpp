// Synchronous PPP: the record's life, the phases, the interface requests that are not parameters, and the
// option-negotiation automaton that LCP, IPCP, IPv6CP, PAP and CHAP share.
//
// Nothing runs the automaton where an event arises: received packets, timer expiries, the lower layer's up
// and down calls and open and close requests become work items, each pending at most once, and the
// interface's work-queue thread runs them with sp_lock held as writer.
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

sppp* spppq;
mutex* spppq_lock;
callout keepalive_ch;
unsigned sppp_keepalive_cnt;

// The largest control packet: link header, control header and data.
static constexpr size_t MAX_CONTROL_PACKET = 184;

bool sppp_debug(const sppp* sp) { return sp->pp_if.if_flags & IFF_DEBUG; }

// The text is formatted into a local buffer first so that the interface name can be put in front
// of it; what exceeds 159 characters is cut. Without IFF_DEBUG nothing is formatted.
void sppp_dlog(const sppp* sp, const char* format, ...)
{
    if (!sppp_debug(sp))
        return;
    char text[160];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log(LOG_DEBUG, "%s: %s", sp->pp_if.if_xname, text);
}

void sppp_log(const sppp* sp, int priority, const char* format, ...)
{
    char text[160];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log(priority, "%s: %s", sp->pp_if.if_xname, text);
}

// Continues a line that sppp_dlog or sppp_log began, so it adds no interface name. The finished
// text is passed through "%s" because a percent sign in it would otherwise be read as a format
// again.
void sppp_addlog(const char* format, ...)
{
    char text[160];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    addlog("%s", text);
}

// The bytes 01, 0a and ff come out as " 01-0a-ff"; a length of 0 prints nothing.
void sppp_print_bytes(const uint8_t* bytes, size_t len)
{
    for (size_t i = 0; i < len; i++)
        addlog(i == 0 ? " %02x" : "-%02x", bytes[i]);
}

void sppp_print_string(const char* bytes, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        // The conversion to unsigned keeps bytes above 0x7f from being sign-extended in the
        // hexadecimal form. A newline byte is printed as \xa, so it cannot break the log line.
        const auto c = uint8_t(bytes[i]);
        if (c >= 0x20 && c <= 0x7e)
            addlog("%c", c);
        else
            addlog("\\x%x", c);
    }
}

const char* sppp_cp_type_name(uint8_t type, char* buffer, size_t size)
{
    static constexpr const char* names[] = {nullptr,     "conf-req", "conf-ack",   "conf-nak",
                                            "conf-rej",  "term-req", "term-ack",   "code-rej",
                                            "proto-rej", "echo-req", "echo-reply", "discard-req"};
    // Type 0 has a null entry in the table and must take the numeric path. That path needs 5
    // bytes, as in "0xc8" with its NUL.
    if (type >= 1 && type < (sizeof names / sizeof names[0]))
        return names[type];
    snprintf(buffer, size, "0x%02x", type);
    return buffer;
}

const char* sppp_state_name(int state)
{
    // The state is the index, so the names must stay in the order of the STATE_ enumeration.
    static constexpr const char* names[] = {"initial",  "starting", "closed",   "stopped",  "closing",
                                            "stopping", "req-sent", "ack-rcvd", "ack-sent", "opened"};
    return state >= 0 && state < int((sizeof names / sizeof names[0])) ? names[state] : "illegal";
}

const char* sppp_phase_name(int phase)
{
    static constexpr const char* names[] = {"dead", "establish", "terminate", "authenticate", "network"};
    return phase >= 0 && phase < int((sizeof names / sizeof names[0])) ? names[phase] : "illegal";
}

const char* sppp_proto_name(uint16_t proto, char* buffer, size_t size)
{
    // The caller's buffer is written only for a protocol without a descriptor, and "0x%04x" then
    // needs 7 bytes.
    for (const sppp_cp* cp : cps)
        if (cp->proto == proto)
            return cp->name;
    snprintf(buffer, size, "0x%04x", proto);
    return buffer;
}

// Only the low byte of the counter is sent, so the id after 255 is 0. sppp_cp_input compares a
// Terminate-Ack with the same low byte.
uint8_t sppp_next_id(sppp* sp, uint8_t idx) { return uint8_t(++sp->scp[idx].seq); }

// Whether an authentication protocol has a role on this link: we authenticate the peer with it (and
// negotiate that, or use the same protocol for ourselves), or we authenticate ourselves with it.
bool sppp_auth_role_in_use(const sppp* sp, const sppp_cp* cp)
{
    if (!(cp->flags & CP_AUTH))
        return true;
    if (sp->hisauth.proto == cp->proto &&
        ((sp->lcp_params.opts & (1u << LCP_OPT_AUTH_PROTO)) || sp->myauth.proto == cp->proto))
        return true;
    return sp->myauth.proto == cp->proto;
}

// Whether some network control protocol is started.
int sppp_ncp_check(const sppp* sp)
{
    for (const sppp_cp* cp : cps)
        if ((cp->flags & CP_NCP) && (sp->lcp_params.protos & (1u << cp->protoidx)))
            return 1;
    return 0;
}

// The event queue.

void sppp_wq_add(workqueue* wq, sppp_work* work)
{
    // Only the caller that turns FREE into BUSY enqueues the item, since linking it twice would
    // corrupt the queue. An event that is already pending absorbs the new one, and an item marked
    // UNAVAIL by teardown is refused.
    if (atomic_cas_uint(&work->state, SPPP_WK_FREE, SPPP_WK_BUSY) != SPPP_WK_FREE)
        return;
    kpreempt_disable();
    workqueue_enqueue(wq, &work->work_link, nullptr);
    kpreempt_enable();
}

static void sppp_wq_work(work* wk, void* arg)
{
    auto* sp = static_cast<sppp*>(arg);
    // The queue hands back the address of work_link, so this cast holds only while work_link is at
    // the start of sppp_work.
    auto* work = reinterpret_cast<sppp_work*>(wk);
    // The item is released before its handler runs, so the same event arriving meanwhile is queued
    // again instead of being lost. The compare-and-swap leaves an UNAVAIL set by teardown in
    // place, where a plain store would make the item usable again.
    atomic_cas_uint(&work->state, SPPP_WK_BUSY, SPPP_WK_FREE);
    rw_enter(&sp->pp_lock, RW_WRITER);
    work->func(sp, work->arg);
    rw_exit(&sp->pp_lock);
}

static void sppp_wq_set(sppp_work* work, void (*func)(sppp*, void*), void* arg)
{
    work->func = func;
    work->arg = arg;
    work->state = SPPP_WK_FREE;
}

// Must be called without pp_lock: the item being waited for may itself be waiting in sppp_wq_work
// for that lock. Marking comes before waiting, so that nothing can be queued behind the wait.
static void sppp_wq_teardown(sppp* sp, sppp_work* work)
{
    atomic_swap_uint(&work->state, SPPP_WK_UNAVAIL);
    workqueue_wait(sp->wq_cp, &work->work_link);
}

// Phases.

void sppp_change_phase(sppp* sp, int phase)
{
    if (sp->pp_phase == phase)
        return;
    sp->pp_phase = phase;
    // The interface counts as linked in the network phase alone. The early return above keeps a
    // repeated phase from announcing the link state a second time.
    if_link_state_change(&sp->pp_if, phase == SPPP_PHASE_NETWORK ? LINK_STATE_UP : LINK_STATE_DOWN);
    sppp_dlog(sp, "phase %s\n", sppp_phase_name(phase));
}

static void sppp_notify_up(sppp* sp) { sppp_queue_event(sp, &lcp, SPPP_EV_UP); }
static void sppp_notify_down(sppp* sp) { sppp_queue_event(sp, &lcp, SPPP_EV_DOWN); }

// Runs as a work item, so pp_lock is held on entry. It is given up while the interface is taken
// down, and must be held again on return because sppp_wq_work releases it. The control packets
// still queued are dropped.
void sppp_ifdown(sppp* sp, void*)
{
    rw_exit(&sp->pp_lock);
    if_down(&sp->pp_if);
    {
        spl_guard quiet(IPL_VM);
        ifq_purge(&sp->pp_cpq);
    }
    rw_enter(&sp->pp_lock, RW_WRITER);
}

// Attaching and detaching.

int sppp_attach(ifnet* ifp)
{
    sppp* sp = sppp_of(ifp);
    char name[16];
    snprintf(name, sizeof name, "%s.wq_cp", ifp->if_xname);
    // The queue is created first: when this fails nothing else has been set up, and the error can
    // be returned without undoing anything.
    if (const int error =
            workqueue_create(&sp->wq_cp, name, sppp_wq_work, sp, PRI_SOFTNET, IPL_SOFTNET, WQ_MPSAFE)) {
        printf("%s: workqueue_create failed [%s, %d]\n", ifp->if_xname, name, error);
        return error;
    }

    if (spppq_lock == nullptr)
        spppq_lock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_SOFTNET);
    {
        mutex_guard held(spppq_lock);
        // An empty list means this is the first interface, so the shared keepalive callout is
        // created here, with its first run ten seconds away. sppp_detach destroys it with the last
        // interface.
        if (spppq == nullptr) {
            callout_init(&keepalive_ch, CALLOUT_MPSAFE);
            callout_reset(&keepalive_ch, hz * 10, sppp_keepalive, nullptr);
        }
    }

    ifp->if_type = IFT_PPP;
    ifp->if_output = sppp_output;
    sp->pp_fastq.ifq_maxlen = 32;
    sp->pp_fastq.ifq_lock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_VM);
    sp->pp_cpq.ifq_maxlen = 20;
    sp->pp_max_auth_fail = 5;
    // The lower layer reports the line through these two pointers. They only queue LCP events, so
    // the caller does not need pp_lock.
    sp->pp_up = sppp_notify_up;
    sp->pp_down = sppp_notify_down;
    sp->pp_maxalive = 3;
    sp->pp_ncpflags = SPPP_NCP_IPCP | SPPP_NCP_IPV6CP;
    sppp_wq_set(&sp->work_ifdown, sppp_ifdown, nullptr);
    sp->pp_idle_timeout = 0;
    sp->pp_last_receive = sp->pp_last_activity = 0;
    sp->pp_max_noreceive = 15;
    sp->pp_alive_interval = 1;
    sp->pp_loopcnt = 0;
    sp->pp_alivecnt = 0;
    sp->pp_phase = SPPP_PHASE_DEAD;
    memset(sp->scp, 0, sizeof sp->scp);

    rw_init(&sp->pp_lock);
    if_alloc_sadl(ifp);
    if_link_state_change(ifp, LINK_STATE_DOWN);

    memset(&sp->myauth, 0, sizeof sp->myauth);
    memset(&sp->hisauth, 0, sizeof sp->hisauth);
    {
        rw_enter(&sp->pp_lock, RW_WRITER);
        sppp_cp_init(&lcp, sp);
        // One second in clock ticks, used for the restart timer of all five protocols, not only
        // LCP.
        sp->lcp_params.timeout = hz;
        sp->lcp_params.opts = 1u << LCP_OPT_MAGIC;
        sp->lcp_params.max_configure = 10;
        sp->lcp_params.max_failure = 10;
        sp->lcp_params.max_terminate = 2;
        sp->lcp_params.magic = 0;
        sp->lcp_params.protos = 0;
        sp->lcp_params.tlf_sent = false;
        sp->lcp_params.mru = sp->lcp_params.their_mru = PP_MTU;
        sppp_cp_init(&ipcp, sp);
        sp->ipcp_params.opts = 0;
        sp->ipcp_params.flags = 0;
        sppp_cp_init(&ipv6cp, sp);
        sp->ipv6cp_params.opts = 0;
        sppp_cp_init(&pap, sp);
        sppp_cp_init(&chap, sp);
        sppp_wq_set(&sp->chap_challenge_work, sppp_chap_rcv_challenge_event, const_cast<sppp_cp*>(&chap));
        rw_exit(&sp->pp_lock);
    }

    mutex_guard held(spppq_lock);
    // The record joins the list last, when its lock, timers and work items exist, so that a walk
    // of the list cannot meet one that is half set up.
    sp->pp_next = spppq;
    spppq = sp;
    return 0;
}

static void sppp_free_string(char*& text, uint16_t& len)
{
    // kmem_free must get the allocated size, which includes the NUL that len leaves out: a string
    // of 8 bytes is freed as 9. A null string is accepted, so clearing twice is harmless.
    if (text)
        kmem_free(text, size_t(len) + 1);
    text = nullptr;
    len = 0;
}

void sppp_detach(ifnet* ifp)
{
    sppp* sp = sppp_of(ifp);
    bool last = false;
    {
        mutex_guard held(spppq_lock);
        // Walking by the address of each link lets the first record be removed like any other.
        // This comes first so that the list no longer leads to a record being dismantled.
        for (sppp** q = &spppq; *q; q = &(*q)->pp_next)
            if (*q == sp) {
                *q = sp->pp_next;
                break;
            }
        last = spppq == nullptr;
        if (last)
            callout_halt(&keepalive_ch, spppq_lock);
    }
    // The lock is freed outside the block above because its guard must release it first. The
    // pointer is reset so that a later first attach allocates a new one.
    if (last) {
        callout_destroy(&keepalive_ch);
        mutex_obj_free(spppq_lock);
        spppq_lock = nullptr;
    }

    // sppp_cp_fini waits for handlers that take pp_lock, so this thread must not hold that lock
    // here.
    for (const sppp_cp* cp : {&lcp, &ipcp, &pap, &chap, &ipv6cp})
        sppp_cp_fini(cp, sp);
    // These two items belong to no protocol's array, so sppp_cp_fini does not reach them. Marked
    // UNAVAIL, they can no longer be added by sppp_wq_add once the queue is gone.
    atomic_swap_uint(&sp->chap_challenge_work.state, SPPP_WK_UNAVAIL);
    atomic_swap_uint(&sp->work_ifdown.state, SPPP_WK_UNAVAIL);
    workqueue_destroy(sp->wq_cp);
    sp->wq_cp = nullptr;

    sppp_free_string(sp->myauth.name, sp->myauth.name_len);
    sppp_free_string(sp->myauth.secret, sp->myauth.secret_len);
    sppp_free_string(sp->hisauth.name, sp->hisauth.name_len);
    sppp_free_string(sp->hisauth.secret, sp->hisauth.secret_len);
    {
        spl_guard quiet(IPL_VM);
        ifq_purge(&sp->pp_fastq);
        ifq_purge(&sp->pp_cpq);
    }
    mutex_obj_free(sp->pp_fastq.ifq_lock);
    sp->pp_fastq.ifq_lock = nullptr;
    rw_destroy(&sp->pp_lock);
}

// Interface requests.

static bool is_param_request(ioctl_word command)
{
    switch (command) {
    case SPPPGETAUTHCFG:
    case SPPPSETAUTHCFG:
    case SPPPGETLCPCFG:
    case SPPPSETLCPCFG:
    case SPPPGETSTATUS:
    case SPPPGETSTATUSNCP:
    case SPPPSETIDLETO:
    case SPPPGETIDLETO:
    case SPPPSETAUTHFAILURE:
    case SPPPSETDNSOPTS:
    case SPPPGETDNSOPTS:
    case SPPPGETAUTHFAILURES:
    case SPPPSETKEEPALIVE:
    case SPPPGETKEEPALIVE:
    case SPPPGETDNSADDRS:
    case SPPPGETLCPSTATUS:
    case SPPPGETIPCPSTATUS:
    case SPPPGETIPV6CPSTATUS:
    case SPPPGETNCPCFG:
    case SPPPSETNCPCFG:
    case SPPPSETIDLETO50:
    case SPPPGETIDLETO50:
    case SPPPSETKEEPALIVE50:
    case SPPPGETKEEPALIVE50:
        return true;
    default:
        return false;
    }
}

// The privilege a parameter request needs: to change private settings, to read them, or none.
static int authorise_param(ifnet* ifp, ioctl_word command, void* data)
{
    switch (command) {
    case SPPPSETAUTHCFG:
    case SPPPSETLCPCFG:
    case SPPPSETIDLETO:
    case SPPPSETAUTHFAILURE:
    case SPPPSETDNSOPTS:
    case SPPPSETKEEPALIVE:
    case SPPPSETNCPCFG:
    case SPPPSETIDLETO50:
    case SPPPSETKEEPALIVE50:
        return kauth_authorize_network(curlwp->cred, KAUTH_NETWORK_INTERFACE,
                                       KAUTH_NETWORK_INTERFACE_SET_PRIVATE, ifp, command, data);
    case SPPPGETAUTHCFG:
    case SPPPGETLCPCFG:
    case SPPPGETIDLETO:
    case SPPPGETNCPCFG:
        return kauth_authorize_network(curlwp->cred, KAUTH_NETWORK_INTERFACE,
                                       KAUTH_NETWORK_INTERFACE_GET_PRIVATE, ifp, command, data);
    // Requests not listed above, such as the status reads, need no privilege; one that changes
    // settings therefore has to be added to the first group.
    default:
        return 0;
    }
}

static int sppp_set_flags(sppp* sp, void* data)
{
    ifnet* ifp = &sp->pp_if;
    // The common code runs first because it stores the new flags in if_flags, which the rest of
    // this function reads.
    TRY(ifioctl_common(ifp, SIOCSIFFLAGS, data));
    rw_enter(&sp->pp_lock, RW_WRITER);
    if ((ifp->if_flags & IFF_LINK0) && (ifp->if_flags & IFF_LINK1))
        ifp->if_flags &= ~IFF_LINK1; // passive wins over dial on demand
    if (ifp->if_flags & IFF_UP)
        sp->pp_flags |= PP_ADMIN_UP;
    else
        sp->pp_flags &= ~PP_ADMIN_UP;
    const bool up = ifp->if_flags & IFF_UP, running = ifp->if_flags & IFF_RUNNING;
    if (up && !running) {
        // Close is queued even when bringing the interface up, so that LCP starts from a closed
        // state before the Open below. With IFF_LINK0 or IFF_LINK1 set, no Open follows and
        // IFF_RUNNING stays clear: a passive or on-demand link waits for something else to start
        // it.
        sp->lcp_params.reestablish = false;
        sppp_queue_event(sp, &lcp, SPPP_EV_CLOSE);
        if (!(ifp->if_flags & (IFF_LINK0 | IFF_LINK1))) {
            ifp->if_flags |= IFF_RUNNING;
            sppp_queue_event(sp, &lcp, SPPP_EV_OPEN);
        }
    } else if (running && !up) {
        sp->lcp_params.reestablish = false;
        sppp_queue_event(sp, &lcp, SPPP_EV_CLOSE);
        // pp_lock is released around sppp_flush, and IFF_RUNNING is cleared only after the flush,
        // with the lock held again.
        rw_exit(&sp->pp_lock);
        sppp_flush(ifp);
        rw_enter(&sp->pp_lock, RW_WRITER);
        ifp->if_flags &= ~IFF_RUNNING;
    }
    rw_exit(&sp->pp_lock);
    return 0;
}

static int sppp_set_mtu(sppp* sp, void* data)
{
    ifnet* ifp = &sp->pp_if;
    const auto* ifr = static_cast<const ifreq*>(data);
    // Accepts 128 to 1500 inclusive; the casts keep the comparison signed, so a negative MTU is
    // refused rather than read as a huge one.
    if (ifr->ifr_ifru.ifru_mtu < int32_t(PP_MIN_MRU) || ifr->ifr_ifru.ifru_mtu > int32_t(PP_MTU))
        return EINVAL;
    // ENETRESET from the common code is not a failure here and is reported as success.
    int error = ifioctl_common(ifp, SIOCSIFMTU, data);
    if (error == ENETRESET)
        error = 0;
    rw_enter(&sp->pp_lock, RW_WRITER);
    const uint32_t mru = min(ifp->if_mtu, PP_MTU);
    // What we tell the peer we can receive follows our own MTU: after a change from 1500 to 1400,
    // mru becomes 1400 and the option bit is set, so the next negotiation carries it.
    if (mru != sp->lcp_params.mru) {
        sp->lcp_params.mru = mru;
        sp->lcp_params.opts |= 1u << LCP_OPT_MRU;
    }
    // On an open link the peer's limit wins. With a new MTU of 1400 and their_mru at 1000, 1400 is
    // remembered in pp_saved_mtu and 1000 is used.
    if (sp->scp[IDX_LCP].state == STATE_OPENED && ifp->if_mtu > sp->lcp_params.their_mru) {
        sp->pp_saved_mtu = ifp->if_mtu;
        ifp->if_mtu = sp->lcp_params.their_mru;
        sppp_dlog(sp, "setting MTU from %llu bytes to %llu bytes\n", (unsigned long long)sp->pp_saved_mtu,
                  (unsigned long long)ifp->if_mtu);
    }
    rw_exit(&sp->pp_lock);
    return error;
}

int sppp_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    sppp* sp = sppp_of(ifp);
    if (is_param_request(command)) {
        // The privilege check must come before sppp_params, which makes none itself.
        TRY(authorise_param(ifp, command, data));
        return sppp_params(sp, command, data);
    }
    switch (command) {
    case SIOCSIFFLAGS:
        return sppp_set_flags(sp, data);
    case SIOCSIFMTU:
        return sppp_set_mtu(sp, data);
    case SIOCGIFMTU: {
        const int error = ifioctl_common(ifp, command, data);
        return error == ENETRESET ? 0 : error;
    }
    case SIOCINITIFADDR:
        static_cast<ifaddr*>(data)->ifa_rtrequest = p2p_rtrequest;
        return 0;
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        return 0;
    default:
        return ifioctl_common(ifp, command, data);
    }
}

// The automaton.

static void sppp_to_lcp(void* arg) { sppp_queue_event(static_cast<sppp*>(arg), &lcp, SPPP_EV_TO); }
static void sppp_to_ipcp(void* arg) { sppp_queue_event(static_cast<sppp*>(arg), &ipcp, SPPP_EV_TO); }
static void sppp_to_ipv6cp(void* arg) { sppp_queue_event(static_cast<sppp*>(arg), &ipv6cp, SPPP_EV_TO); }
static void sppp_to_pap(void* arg) { sppp_queue_event(static_cast<sppp*>(arg), &pap, SPPP_EV_TO); }
static void sppp_to_chap(void* arg) { sppp_queue_event(static_cast<sppp*>(arg), &chap, SPPP_EV_TO); }
// Indexed by protoidx, so the order must match the IDX_ constants. A callout passes only the sppp
// pointer, which is why each protocol has a function of its own.
static constexpr callout_func to_cb[IDX_COUNT] = {sppp_to_lcp, sppp_to_ipcp, sppp_to_ipv6cp, sppp_to_pap,
                                                  sppp_to_chap};

static void sppp_rcr_event(sppp* sp, void* xcp);
static void sppp_rca_event(sppp* sp, void* xcp);
static void sppp_rcn_event(sppp* sp, void* xcp);
static void sppp_rtr_event(sppp* sp, void* xcp);
static void sppp_rta_event(sppp* sp, void* xcp);
static void sppp_rxj_event(sppp* sp, void* xcp);

// The descriptor is the argument of each work item, which is how one set of handlers serves all
// protocols. Up, Down, Open, Close and TO come from the descriptor and can differ between
// protocols; the events for received packets are the shared ones. pp_lock must already be
// initialised when the first item can run.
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
    // The items go before the timer: a timer that still expires finds its item UNAVAIL and queues
    // nothing. Only then is the callout halted and destroyed, and the packets kept for unhandled
    // events are freed last, when no handler can want them.
    for (sppp_work& work : scp.work)
        sppp_wq_teardown(sp, &work);
    callout_halt(&scp.ch, nullptr);
    callout_destroy(&scp.ch);
    m_freem(std::exchange(scp.mbuf_confreq, nullptr));
    m_freem(std::exchange(scp.mbuf_confnak, nullptr));
}

// Starts the full interval again from now, whether or not the timer was running, with the timeout
// that all protocols share.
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
        // A full queue drops the new packet and keeps the older ones. The sender is not told; a
        // lost request is repeated when the restart timer expires.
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
    // pp_lock must be held as writer on entry and is released while the driver's start routine
    // runs. Another thread can take it in between, so fields read before a send may have changed
    // after it.
    if (!(ifp->if_flags & IFF_OACTIVE) && ifp->if_start) {
        rw_exit(&sp->pp_lock);
        ifp->if_start(ifp);
        rw_enter(&sp->pp_lock, RW_WRITER);
    }
}

mbuf* sppp_contiguous(mbuf* m, int len)
{
    // Three ways, cheapest first: the bytes already lie together, they can be pulled up into one
    // mbuf, or they are copied to a cluster. In the last case `whole` owns the original and frees
    // it on each way out, including the failures.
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
    // The copy has a fresh packet header, so the receiving interface has to be carried over by
    // hand.
    copy->pkthdr.rcvif = m->pkthdr.rcvif;
    return copy;
}

// The protocol field takes 2 bytes; the address and control bytes add 2 more unless the link runs
// without framing.
static size_t link_header_len(const sppp* sp) { return (sp->pp_flags & PP_NOFRAMING) ? 2 : 4; }

// 184 - 4 - 4 leaves 176 bytes on a framed link, and 184 - 2 - 4 leaves 178 without framing.
size_t sppp_cp_max_data(const sppp* sp) { return MAX_CONTROL_PACKET - link_header_len(sp) - LCP_HEADER_LEN; }

void sppp_cp_send(sppp* sp, uint16_t proto, uint8_t code, uint8_t id, size_t len, const void* data)
{
    const size_t header = link_header_len(sp);
    // Longer data is cut without notice so that the packet stays within MAX_CONTROL_PACKET. When
    // no mbuf is available the packet is simply not sent, and a request is left to the restart
    // timer to repeat.
    len = min(len, sppp_cp_max_data(sp));
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (m == nullptr)
        return;
    m->pkthdr.rcvif = 0;
    auto* p = reinterpret_cast<uint8_t*>(m->data);
    if (header == 4) {
        *p++ = 0xff;
        *p++ = 0x03;
    }
    sppp_put16(p, proto);
    p += 2;
    uint8_t* control = p;
    control[0] = code;
    control[1] = id;
    // The length field counts the 4 header bytes too: 6 bytes of options are announced as 10.
    sppp_put16(control + 2, uint16_t(len + LCP_HEADER_LEN));
    if (len)
        memcpy(control + LCP_HEADER_LEN, data, len);
    m->len = m->pkthdr.len = int(header + LCP_HEADER_LEN + len);

    if (sppp_debug(sp)) {
        char pbuf[8], cbuf[8];
        sppp_dlog(sp, "%s output <%s id=0x%x len=%d", sppp_proto_name(proto, pbuf, sizeof pbuf),
                  sppp_cp_type_name(code, cbuf, sizeof cbuf), id, int(len + LCP_HEADER_LEN));
        sppp_print_bytes(control + LCP_HEADER_LEN, len);
        addlog(">\n");
    }
    sppp_enqueue_control(sp, m);
}

void sppp_screply(const sppp_cp* cp, sppp* sp, uint8_t code, uint8_t id, size_t len, const void* data)
{
    // Only answers to a Configure-Request go out this way, and one without options is not sent.
    if (code != CONF_ACK && code != CONF_NAK && code != CONF_REJ)
        return;
    if (len == 0)
        return;
    char cbuf[8];
    sppp_dlog(sp, "send %s\n", sppp_cp_type_name(code, cbuf, sizeof cbuf));
    sppp_cp_send(sp, cp->proto, code, id, len, data);
}

void sppp_null(sppp*) {}

void sppp_cp_input(const sppp_cp* cp, sppp* sp, mbuf* m)
{
    ifnet* ifp = &sp->pp_if;
    mbuf_chain held(m);
    const int plen = m->pkthdr.len;
    // The four header bytes are read without further checks below, so a shorter packet is dropped
    // here, before the lock is taken.
    if (plen < int(LCP_HEADER_LEN)) {
        sppp_dlog(sp, "%s invalid packet length: %d bytes\n", cp->name, plen);
        return;
    }
    // Ownership passes to sppp_contiguous, which consumes the packet even when it fails, so `held`
    // must let go first and then take the result.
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
        // A length field below 4 is treated as 4 so that the count cannot go negative, and one
        // beyond the packet is limited to plen. With plen 20 and a field of 12, 8 bytes are
        // printed.
        sppp_print_bytes(h + LCP_HEADER_LEN, size_t(min(plen, max(field, 4)) - 4));
        addlog(">\n");
    }
    // The smaller of the two lengths counts: padding after the declared end is ignored, and a
    // field larger than the packet cannot lead a read past it.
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
        // A newer request replaces one not yet handled, together with rconfid, so the answer
        // carries the id of the packet it answers. The work item is pending once at most, which
        // matches the single packet slot.
        m_freem(std::exchange(scp.mbuf_confreq, held.release()));
        sppp_queue_event(sp, cp, SPPP_EV_RCR);
        break;
    case CONF_ACK:
        // An answer counts only when it carries the id of our latest Configure-Request; a late
        // answer to an earlier one would otherwise confirm options we no longer ask for.
        if (id != scp.confid) {
            sppp_dlog(sp, "%s id mismatch 0x%x != 0x%x\n", cp->name, id, scp.confid);
            if_statinc(ifp, if_ierrors);
            break;
        }
        sppp_queue_event(sp, cp, SPPP_EV_RCA);
        break;
    case CONF_NAK:
    case CONF_REJ:
        if (id != scp.confid) {
            sppp_dlog(sp, "%s id mismatch 0x%x != 0x%x\n", cp->name, id, scp.confid);
            if_statinc(ifp, if_ierrors);
            break;
        }
        // Nak and Reject share this slot and one event; sppp_rcn_event tells them apart by the
        // code byte in the packet.
        m_freem(std::exchange(scp.mbuf_confnak, held.release()));
        sppp_queue_event(sp, cp, SPPP_EV_RCN);
        break;
    case TERM_REQ:
        scp.rseq = id;
        sppp_queue_event(sp, cp, SPPP_EV_RTR);
        break;
    case TERM_ACK:
        // Either id will do because str() takes a new id from the sequence counter for a
        // Terminate-Request and leaves confid alone.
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
        // A protocol still waiting for a first answer is closed, as the peer does not speak it and
        // more requests would be wasted. In other cases the event goes to the protocol the packet
        // came in on.
        if (rejected && sp->scp[rejected->protoidx].state == STATE_REQ_SENT)
            sppp_queue_event(sp, rejected, SPPP_EV_CLOSE);
        else
            sppp_queue_event(sp, cp, SPPP_EV_RXJ);
        break;
    }
    case ECHO_REQ:
    case ECHO_REPLY:
    case DISC_REQ:
        // Echo and discard packets exist for LCP alone; for another protocol they are unknown
        // codes and fall through to the Code-Reject.
        if (cp == &lcp) {
            sppp_lcp_echo_input(sp, code, id, h, size_t(len));
            break;
        }
        [[fallthrough]];
    default:
        sppp_dlog(sp, "%s send code-rej for 0x%x\n", cp->name, code);
        // The rejected packet is sent back from its header on, and sppp_cp_send cuts it to what a
        // control packet can hold.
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
    // Authentication protocols have no Terminate packets, so nothing is sent for them, but the
    // callers still go through the same states.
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

static void illegal(const sppp_cp* cp, sppp* sp, const char* event, bool received)
{
    log(LOG_DEBUG, "%s: %s illegal %s in state %s\n", sp->pp_if.if_xname, cp->name, event,
        sppp_state_name(state_of(cp, sp)));
    if (received)
        if_statinc(&sp->pp_if, if_ierrors);
}

// The lower layer is ready. A protocol not yet opened only moves to closed, while one already
// opened, in the starting state, sends its first request. An authentication protocol without a
// role on this link ignores the event, as it does for down, open and close.
void sppp_up_event(sppp* sp, void* xcp)
{
    const auto* cp = static_cast<const sppp_cp*>(xcp);
    if (!sppp_auth_role_in_use(sp, cp))
        return;
    sppp_dlog(sp, "%s up(%s)\n", cp->name, sppp_state_name(state_of(cp, sp)));
    switch (state_of(cp, sp)) {
    case STATE_INITIAL:
        stop(cp, sp);
        change(cp, sp, STATE_CLOSED);
        break;
    case STATE_STARTING:
        irc(cp, sp);
        cp->scr(sp);
        change(cp, sp, STATE_REQ_SENT);
        timer(cp, sp);
        break;
    default:
        illegal(cp, sp, "up", false);
    }
}

void sppp_down_event(sppp* sp, void* xcp)
{
    const auto* cp = static_cast<const sppp_cp*>(xcp);
    if (!sppp_auth_role_in_use(sp, cp))
        return;
    sppp_dlog(sp, "%s down(%s)\n", cp->name, sppp_state_name(state_of(cp, sp)));
    switch (state_of(cp, sp)) {
    case STATE_INITIAL:
    case STATE_STARTING:
        // For LCP a down report without an earlier up is accepted silently; for other protocols it
        // is logged.
        if (cp != &lcp)
            illegal(cp, sp, "down", false);
        break;
    case STATE_CLOSED:
    case STATE_CLOSING:
        change(cp, sp, STATE_INITIAL);
        stop(cp, sp);
        break;
    case STATE_STOPPED:
        cp->tls(cp, sp);
        change(cp, sp, STATE_STARTING);
        stop(cp, sp);
        break;
    case STATE_STOPPING:
    case STATE_REQ_SENT:
    case STATE_ACK_RCVD:
    case STATE_ACK_SENT:
        change(cp, sp, STATE_STARTING);
        stop(cp, sp);
        break;
    case STATE_OPENED:
        // tld runs while the state still says opened, before the move to starting. A protocol in
        // starting remains wanted, so the next up event sends a request at once.
        cp->tld(sp);
        change(cp, sp, STATE_STARTING);
        stop(cp, sp);
        break;
    }
}

// Asks for the protocol. Before the lower layer is up, the wish is only recorded as starting and
// tls is called; from closed, negotiation begins now. In the middle of closing, the state turns to
// stopping, and in the remaining states the event changes nothing.
void sppp_open_event(sppp* sp, void* xcp)
{
    const auto* cp = static_cast<const sppp_cp*>(xcp);
    if (!sppp_auth_role_in_use(sp, cp))
        return;
    sppp_dlog(sp, "%s open(%s)\n", cp->name, sppp_state_name(state_of(cp, sp)));
    switch (state_of(cp, sp)) {
    case STATE_INITIAL:
        change(cp, sp, STATE_STARTING);
        stop(cp, sp);
        cp->tls(cp, sp);
        break;
    case STATE_CLOSED:
        irc(cp, sp);
        // sppp_tls is not called on this path, so the protocol is marked as started here;
        // sppp_ncp_check and sppp_tlf read this bit.
        sp->lcp_params.protos |= 1u << cp->protoidx;
        cp->scr(sp);
        change(cp, sp, STATE_REQ_SENT);
        timer(cp, sp);
        break;
    case STATE_CLOSING:
        change(cp, sp, STATE_STOPPING);
        timer(cp, sp);
        break;
    default:
        break;
    }
}

// Undoes open. A protocol that never got a lower layer finishes at once through tlf, while one
// that has negotiated sends a Terminate-Request and waits in closing for the answer or the timer.
// Stopped becomes closed without calling tlf, since entering stopped has already done so.
void sppp_close_event(sppp* sp, void* xcp)
{
    const auto* cp = static_cast<const sppp_cp*>(xcp);
    if (!sppp_auth_role_in_use(sp, cp))
        return;
    sppp_dlog(sp, "%s close(%s)\n", cp->name, sppp_state_name(state_of(cp, sp)));
    switch (state_of(cp, sp)) {
    case STATE_STARTING:
        change(cp, sp, STATE_INITIAL);
        stop(cp, sp);
        cp->tlf(cp, sp);
        break;
    case STATE_STOPPED:
        change(cp, sp, STATE_CLOSED);
        stop(cp, sp);
        break;
    case STATE_STOPPING:
        change(cp, sp, STATE_CLOSING);
        timer(cp, sp);
        break;
    case STATE_OPENED:
        cp->tld(sp);
        [[fallthrough]];
    case STATE_REQ_SENT:
    case STATE_ACK_RCVD:
    case STATE_ACK_SENT:
        irc(cp, sp, true);
        str(cp, sp);
        change(cp, sp, STATE_CLOSING);
        timer(cp, sp);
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
    // The counter is lowered before the test. With 10 set by irc(), ten expiries each repeat the
    // request, taking it from 10 to 0, and the eleventh makes it -1 and gives up, after 11
    // requests in all. A Terminate-Request goes out at most 3 times with the limit of 2.
    if (--scp.rst_counter < 0) {
        switch (scp.state) {
        case STATE_CLOSING:
            change(cp, sp, STATE_CLOSED);
            stop(cp, sp);
            cp->tlf(cp, sp);
            break;
        // Giving up ends in stopped rather than closed, since the protocol is still wanted: there
        // a Configure-Request from the peer starts negotiation again.
        case STATE_STOPPING:
        case STATE_REQ_SENT:
        case STATE_ACK_RCVD:
        case STATE_ACK_SENT:
            change(cp, sp, STATE_STOPPED);
            stop(cp, sp);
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
    // The repeated request needs a new acknowledgement, so one already received no longer counts.
    // In ack-sent our own acknowledgement to the peer still stands, and the state is kept.
    case STATE_REQ_SENT:
    case STATE_ACK_RCVD:
        cp->scr(sp);
        change(cp, sp, STATE_REQ_SENT);
        timer(cp, sp);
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

// Handles a Configure-Request whose options we accept. What follows depends on whether our own
// request is already acknowledged: if so the protocol opens, otherwise it waits in ack-sent.
// `reply` holds the options to send back, with the id that sppp_cp_input saved.
static void rcr_plus(const sppp_cp* cp, sppp* sp, const uint8_t* reply, size_t rlen)
{
    const uint8_t id = sp->scp[cp->protoidx].rconfid;
    switch (state_of(cp, sp)) {
    case STATE_CLOSED:
        sta(cp, sp, id);
        break;
    case STATE_STOPPED:
        change(cp, sp, STATE_ACK_SENT);
        timer(cp, sp);
        cp->scr(sp);
        cp->screply(cp, sp, CONF_ACK, id, rlen, reply);
        break;
    case STATE_REQ_SENT:
        change(cp, sp, STATE_ACK_SENT);
        timer(cp, sp);
        cp->screply(cp, sp, CONF_ACK, id, rlen, reply);
        break;
    case STATE_ACK_RCVD:
        // Both directions are now agreed, so the timer stops and the layer above is started before
        // the acknowledgement goes out.
        change(cp, sp, STATE_OPENED);
        stop(cp, sp);
        tlu(cp, sp);
        cp->screply(cp, sp, CONF_ACK, id, rlen, reply);
        break;
    case STATE_ACK_SENT:
        cp->screply(cp, sp, CONF_ACK, id, rlen, reply);
        break;
    // A new request on an open protocol means the peer is negotiating again: the layer above is
    // taken down and our own request is sent afresh.
    case STATE_OPENED:
        change(cp, sp, STATE_ACK_SENT);
        timer(cp, sp);
        cp->tld(sp);
        cp->scr(sp);
        cp->screply(cp, sp, CONF_ACK, id, rlen, reply);
        break;
    case STATE_CLOSING:
    // While terminating, a request gets no answer; the restart timer keeps the Terminate-Request
    // going.
    case STATE_STOPPING:
        break;
    default:
        illegal(cp, sp, "RCR+", true);
    }
}

// Handles a Configure-Request we cannot accept, answered with a Nak for CP_RCR_NAK and a Reject
// otherwise. An acknowledgement we received stays valid in ack-rcvd, whereas one we sent earlier
// is void, so ack-sent falls back to req-sent.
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
        change(cp, sp, STATE_REQ_SENT);
        timer(cp, sp);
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
        change(cp, sp, STATE_REQ_SENT);
        timer(cp, sp);
        cp->screply(cp, sp, code, id, rlen, reply);
        break;
    case STATE_OPENED:
        change(cp, sp, STATE_REQ_SENT);
        timer(cp, sp);
        cp->tld(sp);
        cp->scr(sp);
        cp->screply(cp, sp, code, id, rlen, reply);
        break;
    case STATE_CLOSING:
    case STATE_STOPPING:
        break;
    default:
        illegal(cp, sp, "RCR-", true);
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
        // The packet is taken out of its slot, so it is handled once and freed at the end of this
        // block. The slot is empty when sppp_tlf dropped the packet after the event was queued,
        // and the event is then ignored.
        mbuf_chain m(std::exchange(scp.mbuf_confreq, nullptr));
        if (m == nullptr)
            return;
        const auto* h = reinterpret_cast<const uint8_t*>(m->data);
        if (h[0] != CONF_REQ)
            return;
        // The limit is applied again because the kept packet has its own length field, which may
        // claim more than arrived.
        const size_t len = min(size_t(m->pkthdr.len), size_t(sppp_get16(h + 2)));
        verdict = cp->parse_confreq(sp, h, len, &buffer, &size, &rlen);
    } else {
        // A protocol without a parser supplies its verdict in rcr_type before the event runs;
        // CP_RCR_NONE matches no case below and does nothing.
        verdict = scp.rcr_type;
    }
    switch (verdict) {
    // The request could not be judged, so the whole link is renegotiated: Close is queued ahead of
    // Open, both on LCP whichever protocol failed.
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
    // The parser hands over the reply buffer with its size, which kmem_intr_free needs. It is
    // freed here, after the reply functions have used it, whatever the verdict was.
    if (buffer)
        kmem_intr_free(buffer, size);
}

// Our Configure-Request was acknowledged. If we have acknowledged the peer's as well, the protocol
// opens; if not, it waits in ack-rcvd. The id was already compared with confid in sppp_cp_input.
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
        change(cp, sp, STATE_ACK_RCVD);
        timer(cp, sp);
        break;
    // A second acknowledgement when one is already held is unexpected, so the earlier one is given
    // up and a new request is sent.
    case STATE_ACK_RCVD:
        cp->scr(sp);
        change(cp, sp, STATE_REQ_SENT);
        timer(cp, sp);
        break;
    case STATE_ACK_SENT:
        change(cp, sp, STATE_OPENED);
        stop(cp, sp);
        irc(cp, sp);
        tlu(cp, sp);
        break;
    case STATE_OPENED:
        cp->tld(sp);
        cp->scr(sp);
        change(cp, sp, STATE_REQ_SENT);
        timer(cp, sp);
        break;
    default:
        illegal(cp, sp, "RCA", true);
    }
}

// The peer refused some of our options. The protocol's parser first adjusts what we ask for, and
// the request sent afterwards by scr carries the new choice, so the parser must run before the
// switch.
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
        // A packet whose code has no parser in this protocol ends the event here, without a new
        // request.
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
        change(cp, sp, STATE_ACK_SENT);
        timer(cp, sp);
        cp->scr(sp);
        break;
    case STATE_OPENED:
        cp->tld(sp);
        change(cp, sp, STATE_ACK_SENT);
        timer(cp, sp);
        cp->scr(sp);
        break;
    default:
        illegal(cp, sp, "RCN", true);
    }
}

// The peer wants to end the protocol. In the states up to opened the request is acknowledged by
// the sta() at the end, which for an authentication protocol sends nothing; in initial and
// starting no packet is expected, so it is logged and not answered.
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
        change(cp, sp, STATE_REQ_SENT);
        timer(cp, sp);
        break;
    case STATE_OPENED:
        cp->tld(sp);
        // We have nothing of our own to send, only to wait one interval. With the counter at 0 the
        // first expiry makes it -1, and sppp_to_event moves to stopped without sending a
        // Terminate-Request.
        scp.rst_counter = 0;
        change(cp, sp, STATE_STOPPING);
        timer(cp, sp);
        break;
    default:
        illegal(cp, sp, "RTR", true);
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
    // This is the answer that closing and stopping wait for, so the timer is stopped and tlf
    // reports the end at once instead of after the remaining retries.
    case STATE_CLOSING:
        change(cp, sp, STATE_CLOSED);
        stop(cp, sp);
        cp->tlf(cp, sp);
        break;
    case STATE_STOPPING:
        change(cp, sp, STATE_STOPPED);
        stop(cp, sp);
        cp->tlf(cp, sp);
        break;
    case STATE_ACK_RCVD:
        change(cp, sp, STATE_REQ_SENT);
        timer(cp, sp);
        break;
    case STATE_OPENED:
        cp->tld(sp);
        cp->scr(sp);
        change(cp, sp, STATE_ACK_RCVD);
        timer(cp, sp);
        break;
    default:
        illegal(cp, sp, "RTA", true);
    }
}

// A reject that we can live with: apart from dropping a received acknowledgement back to req-sent,
// it changes nothing, and an open protocol stays open.
static void sppp_rxj_event(sppp* sp, void* xcp)
{
    const auto* cp = static_cast<const sppp_cp*>(xcp);
    switch (state_of(cp, sp)) {
    case STATE_INITIAL:
    case STATE_STARTING:
        illegal(cp, sp, "RXJ-", true);
        break;
    case STATE_ACK_RCVD:
        change(cp, sp, STATE_REQ_SENT);
        timer(cp, sp);
        break;
    default:
        break;
    }
}

// Marks the protocol as started, by the bit of its protoidx. sppp_tlf clears the same bit and
// looks at the others.
void sppp_tls(const sppp_cp* cp, sppp* sp)
{
    sppp_dlog(sp, "%s tls\n", cp->name);
    sp->lcp_params.protos |= 1u << cp->protoidx;
}

void sppp_tlf(const sppp_cp* cp, sppp* sp)
{
    sppp_dlog(sp, "%s tlf\n", cp->name);
    // The bit is cleared before the search below, so that the protocol does not count itself among
    // those still running.
    sp->lcp_params.protos &= ~(1u << cp->protoidx);
    sppp_cpstate& scp = sp->scp[cp->protoidx];
    // Packets kept for events that have not run yet belong to the finished negotiation; their
    // handlers find the slots empty and return.
    m_freem(std::exchange(scp.mbuf_confreq, nullptr));
    m_freem(std::exchange(scp.mbuf_confnak, nullptr));
    if (sp->pp_phase != SPPP_PHASE_AUTHENTICATE && sp->pp_phase != SPPP_PHASE_NETWORK)
        return;
    // Only protocols of the kind that the phase depends on count. When IPCP finishes in the
    // network phase while IPv6CP is still started, the link stays; when the last one finishes, LCP
    // is closed.
    const uint8_t wanted = sp->pp_phase == SPPP_PHASE_AUTHENTICATE ? CP_AUTH : CP_NCP;
    bool others = false;
    for (const sppp_cp* other : cps)
        if ((other->flags & wanted) && (sp->lcp_params.protos & (1u << other->protoidx)))
            others = true;
    if (others) {
        // An authentication role that ends without success while another has succeeded must not leave the
        // link waiting in the authenticate phase with the peer unproven: it is a failure.
        if (!(cp->flags & CP_AUTH) || sp->pp_phase != SPPP_PHASE_AUTHENTICATE)
            return;
        spl_guard quiet(IPL_VM);
        sp->pp_auth_failures++;
    }
    sppp_queue_event(sp, &lcp, SPPP_EV_CLOSE);
    // With the default limit of 5, four failures still lead to a new attempt through the Open
    // below, and the fifth takes the interface down instead. A limit of 0 retries without end.
    if (sp->pp_max_auth_fail != 0 && sp->pp_auth_failures >= sp->pp_max_auth_fail) {
        sppp_log(sp, LOG_INFO, "authentication failed %d times, not retrying again\n", sp->pp_auth_failures);
        // The interface is taken down from a work item of its own, since sppp_ifdown has to
        // release pp_lock, which our caller holds.
        sppp_wq_add(sp->wq_cp, &sp->work_ifdown);
        sp->pp_if.if_flags &= ~IFF_RUNNING;
    } else {
        sppp_queue_event(sp, &lcp, SPPP_EV_OPEN);
    }
}

// Loops over this table read each entry without a null test, so all IDX_COUNT places must be
// filled. The order is the same as in to_cb.
const sppp_cp* const cps[IDX_COUNT] = {&lcp, &ipcp, &ipv6cp, &pap, &chap};

// The layer as a module: everything is set up by the first attach.
MODULE(MODULE_CLASS_MISC, sppp_subr, nullptr);

static int sppp_subr_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
    case MODULE_CMD_FINI:
        return 0;
    default:
        return ENOTTY;
    }
}
