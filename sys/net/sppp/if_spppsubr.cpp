// Synchronous PPP: the record's life, the phases, the event queue, the interface requests that are not
// parameters, and the helpers the protocols share.
//
// Nothing runs the automaton where an event arises: received packets, timer expiries, the lower layer's up
// and down calls and open and close requests become work items, each pending at most once, and the
// interface's work-queue thread runs them with pp_lock held as writer.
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

bool sppp_debug(const sppp* sp) { return sp->pp_if.if_flags & IFF_DEBUG; }

static void sppp_vlog(const sppp* sp, int priority, const char* format, va_list args)
{
    char text[160];
    vsnprintf(text, sizeof text, format, args);
    log(priority, "%s: %s", sp->pp_if.if_xname, text);
}

void sppp_dlog(const sppp* sp, const char* format, ...)
{
    if (!sppp_debug(sp))
        return;
    va_list args;
    va_start(args, format);
    sppp_vlog(sp, LOG_DEBUG, format, args);
    va_end(args);
}

void sppp_log(const sppp* sp, int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    sppp_vlog(sp, priority, format, args);
    va_end(args);
}

void sppp_addlog(const char* format, ...)
{
    char text[160];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    addlog("%s", text);
}

void sppp_print_bytes(const uint8_t* bytes, size_t len)
{
    for (size_t i = 0; i < len; i++)
        addlog(i == 0 ? " %02x" : "-%02x", bytes[i]);
}

void sppp_print_string(const char* bytes, size_t len)
{
    for (size_t i = 0; i < len; i++) {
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
    if (type >= 1 && type < (sizeof names / sizeof names[0]))
        return names[type];
    snprintf(buffer, size, "0x%02x", type);
    return buffer;
}

const char* sppp_state_name(int state)
{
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
    for (const sppp_cp* cp : cps)
        if (cp->proto == proto)
            return cp->name;
    snprintf(buffer, size, "0x%04x", proto);
    return buffer;
}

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
    if (atomic_cas_uint(&work->state, SPPP_WK_FREE, SPPP_WK_BUSY) != SPPP_WK_FREE)
        return;
    kpreempt_disable();
    workqueue_enqueue(wq, &work->work_link, nullptr);
    kpreempt_enable();
}

static void sppp_wq_work(work* wk, void* arg)
{
    auto* sp = static_cast<sppp*>(arg);
    auto* work = reinterpret_cast<sppp_work*>(wk);
    atomic_cas_uint(&work->state, SPPP_WK_BUSY, SPPP_WK_FREE);
    rw_enter(&sp->pp_lock, RW_WRITER);
    work->func(sp, work->arg);
    rw_exit(&sp->pp_lock);
}

void sppp_wq_set(sppp_work* work, void (*func)(sppp*, void*), void* arg)
{
    work->func = func;
    work->arg = arg;
    work->state = SPPP_WK_FREE;
}

void sppp_wq_teardown(sppp* sp, sppp_work* work)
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
    if_link_state_change(&sp->pp_if, phase == SPPP_PHASE_NETWORK ? LINK_STATE_UP : LINK_STATE_DOWN);
    sppp_dlog(sp, "phase %s\n", sppp_phase_name(phase));
}

static void sppp_notify_up(sppp* sp) { sppp_queue_event(sp, &lcp, SPPP_EV_UP); }
static void sppp_notify_down(sppp* sp) { sppp_queue_event(sp, &lcp, SPPP_EV_DOWN); }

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
    if (const int error =
            workqueue_create(&sp->wq_cp, name, sppp_wq_work, sp, PRI_SOFTNET, IPL_SOFTNET, WQ_MPSAFE)) {
        printf("%s: workqueue_create failed [%s, %d]\n", ifp->if_xname, name, error);
        return error;
    }

    if (spppq_lock == nullptr)
        spppq_lock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_SOFTNET);
    {
        mutex_guard held(spppq_lock);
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
    sp->pp_next = spppq;
    spppq = sp;
    return 0;
}

void sppp_free_string(char*& text, uint16_t& len)
{
    if (text) {
        explicit_memset(text, 0, size_t(len) + 1);
        kmem_free(text, size_t(len) + 1);
    }
    text = nullptr;
    len = 0;
}

void sppp_detach(ifnet* ifp)
{
    sppp* sp = sppp_of(ifp);
    bool last = false;
    {
        mutex_guard held(spppq_lock);
        for (sppp** q = &spppq; *q; q = &(*q)->pp_next)
            if (*q == sp) {
                *q = sp->pp_next;
                break;
            }
        last = spppq == nullptr;
        if (last)
            callout_halt(&keepalive_ch, spppq_lock);
    }
    if (last) {
        callout_destroy(&keepalive_ch);
        mutex_obj_free(spppq_lock);
        spppq_lock = nullptr;
    }

    for (const sppp_cp* cp : {&lcp, &ipcp, &pap, &chap, &ipv6cp})
        sppp_cp_fini(cp, sp);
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
    default:
        return 0;
    }
}

static int sppp_set_flags(sppp* sp, void* data)
{
    ifnet* ifp = &sp->pp_if;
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
        sp->lcp_params.reestablish = false;
        sppp_queue_event(sp, &lcp, SPPP_EV_CLOSE);
        if (!(ifp->if_flags & (IFF_LINK0 | IFF_LINK1))) {
            ifp->if_flags |= IFF_RUNNING;
            sppp_queue_event(sp, &lcp, SPPP_EV_OPEN);
        }
    } else if (running && !up) {
        sp->lcp_params.reestablish = false;
        sppp_queue_event(sp, &lcp, SPPP_EV_CLOSE);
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
    if (ifr->ifr_ifru.ifru_mtu < int32_t(PP_MIN_MRU) || ifr->ifr_ifru.ifru_mtu > int32_t(PP_MTU))
        return EINVAL;
    int error = ifioctl_common(ifp, SIOCSIFMTU, data);
    if (error == ENETRESET)
        error = 0;
    rw_enter(&sp->pp_lock, RW_WRITER);
    const uint32_t mru = min(ifp->if_mtu, PP_MTU);
    if (mru != sp->lcp_params.mru) {
        sp->lcp_params.mru = mru;
        sp->lcp_params.opts |= 1u << LCP_OPT_MRU;
    }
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
