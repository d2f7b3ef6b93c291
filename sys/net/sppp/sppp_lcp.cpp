// The Link Control Protocol: the receive unit, the magic number and the authentication protocol, looped-back
// links, echoes for the keepalive, and the actions that move the link through its phases and start and stop
// the other protocols.
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/log/printf.h"
#include "kern/sync/mutex.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "net/sppp/sppp_private.h"

static constexpr uint32_t LOOPBACK_LIMIT = 15;

static uint32_t opt_bit(uint8_t option) { return 1u << option; }

static const char* sppp_lcp_opt_name(uint8_t type, char* buffer, size_t size)
{
    switch (type) {
    case LCP_OPT_MRU:
        return "mru";
    case LCP_OPT_ASYNC_MAP:
        return "async-map";
    case LCP_OPT_AUTH_PROTO:
        return "auth-proto";
    case LCP_OPT_QUAL_PROTO:
        return "qual-proto";
    case LCP_OPT_MAGIC:
        return "magic";
    case LCP_OPT_PROTO_COMP:
        return "proto-comp";
    case LCP_OPT_ADDR_COMP:
        return "addr-comp";
    case LCP_OPT_SELF_DESC_PAD:
        return "sdpad";
    case LCP_OPT_CALL_BACK:
        return "callback";
    case LCP_OPT_COMPOUND_FRMS:
        return "cmpd-frms";
    case LCP_OPT_MP_MRRU:
        return "mrru";
    case LCP_OPT_MP_SSNHF:
        return "mp-ssnhf";
    case LCP_OPT_MP_EID:
        return "mp-eid";
    default:
        snprintf(buffer, size, "0x%02x", type);
        return buffer;
    }
}

static void sppp_lcp_scr(sppp* sp)
{
    uint8_t opt[6 + 4 + 5];
    size_t i = 0;
    sppp_lcp& lcpp = sp->lcp_params;
    if (lcpp.opts & opt_bit(LCP_OPT_MAGIC)) {
        if (lcpp.magic == 0)
            lcpp.magic = cprng_fast32();
        opt[i++] = LCP_OPT_MAGIC;
        opt[i++] = 6;
        sppp_put32(opt + i, lcpp.magic);
        i += 4;
    }
    if (lcpp.opts & opt_bit(LCP_OPT_MRU)) {
        opt[i++] = LCP_OPT_MRU;
        opt[i++] = 4;
        sppp_put16(opt + i, uint16_t(lcpp.mru));
        i += 2;
    }
    if (lcpp.opts & opt_bit(LCP_OPT_AUTH_PROTO)) {
        const bool is_chap = sp->hisauth.proto == PPP_CHAP;
        opt[i++] = LCP_OPT_AUTH_PROTO;
        opt[i++] = is_chap ? 5 : 4;
        sppp_put16(opt + i, sp->hisauth.proto);
        i += 2;
        if (is_chap)
            opt[i++] = CHAP_MD5;
    }
    sp->scp[IDX_LCP].confid = sppp_next_id(sp, IDX_LCP);
    sppp_cp_send(sp, PPP_LCP, CONF_REQ, sp->scp[IDX_LCP].confid, i, opt);
}

static void sppp_lcp_open(sppp* sp, void* xcp)
{
    ifnet* ifp = &sp->pp_if;
    sp->lcp_params.reestablish = false;
    sp->scp[IDX_LCP].fail_counter = 0;
    if (!(sp->pp_flags & PP_ADMIN_UP))
        return;
    if (ifp->if_mtu < PP_MTU) {
        sp->lcp_params.mru = ifp->if_mtu;
        sp->lcp_params.opts |= opt_bit(LCP_OPT_MRU);
    } else {
        sp->lcp_params.mru = PP_MTU;
    }
    sp->lcp_params.their_mru = PP_MTU;
    if (sp->hisauth.proto != 0)
        sp->lcp_params.opts |= opt_bit(LCP_OPT_AUTH_PROTO);
    else
        sp->lcp_params.opts &= ~opt_bit(LCP_OPT_AUTH_PROTO);
    sp->pp_flags &= ~PP_NEEDAUTH;
    sppp_open_event(sp, xcp);
}

static void sppp_lcp_up(sppp* sp, void* xcp)
{
    ifnet* ifp = &sp->pp_if;
    sp->pp_last_receive = sp->pp_last_activity = uint64_t(time_uptime);
    if (ifp->if_flags & (IFF_LINK0 | IFF_LINK1)) {
        ifp->if_flags |= IFF_RUNNING;
        if (sp->scp[IDX_LCP].state == STATE_INITIAL) {
            sppp_dlog(sp, "Up event (incoming call)\n");
            sp->pp_flags |= PP_CALLIN;
            sppp_queue_event(sp, &lcp, SPPP_EV_OPEN);
        } else {
            sppp_dlog(sp, "Up event\n");
        }
    }
    sppp_up_event(sp, xcp);
}

static void sppp_lcp_down(sppp* sp, void* xcp)
{
    ifnet* ifp = &sp->pp_if;
    sppp_down_event(sp, xcp);
    if (sp->scp[IDX_LCP].state == STATE_STARTING && sp->lcp_params.tlf_sent) {
        lcp.tls(&lcp, sp);
        sp->lcp_params.tlf_sent = false;
    }
    sppp_dlog(sp, "Down event (carrier loss)\n");
    if (ifp->if_flags & (IFF_LINK0 | IFF_LINK1)) {
        sp->pp_flags &= ~PP_CALLIN;
        if (sp->scp[IDX_LCP].state != STATE_INITIAL)
            sppp_queue_event(sp, &lcp, SPPP_EV_CLOSE);
        ifp->if_flags &= ~IFF_RUNNING;
    } else if (sp->lcp_params.reestablish) {
        sppp_queue_event(sp, &lcp, SPPP_EV_OPEN);
    }
    sp->scp[IDX_LCP].fail_counter = 0;
}

static void sppp_lcp_tls(const sppp_cp*, sppp* sp)
{
    sppp_change_phase(sp, SPPP_PHASE_ESTABLISH);
    if (sp->pp_tls) {
        rw_exit(&sp->pp_lock);
        sp->pp_tls(sp);
        rw_enter(&sp->pp_lock, RW_WRITER);
    }
    sp->lcp_params.tlf_sent = false;
}

static void sppp_lcp_tlf(const sppp_cp*, sppp* sp)
{
    sppp_change_phase(sp, SPPP_PHASE_DEAD);
    if (sp->pp_tlf) {
        rw_exit(&sp->pp_lock);
        sp->pp_tlf(sp);
        rw_enter(&sp->pp_lock, RW_WRITER);
    }
    const int state = sp->scp[IDX_LCP].state;
    sp->lcp_params.tlf_sent = state == STATE_CLOSED || state == STATE_STOPPED;
}

static void sppp_lcp_tlu(sppp* sp)
{
    ifnet* ifp = &sp->pp_if;
    rw_exit(&sp->pp_lock);
    if ((ifp->if_flags & IFF_RUNNING) && !(ifp->if_flags & IFF_UP)) {
        if_up(ifp);
        mutex_enter(ifp->if_ioctl_lock);
        rw_enter(&sp->pp_lock, RW_WRITER);
        if (!(sp->pp_flags & PP_LOOPBACK))
            sppp_log(sp, LOG_DEBUG, "interface is going up, but no loopback packet is deteted\n");
        sp->pp_flags &= ~PP_LOOPBACK;
    } else {
        mutex_enter(ifp->if_ioctl_lock);
        rw_enter(&sp->pp_lock, RW_WRITER);
    }
    if (ifp->if_mtu > sp->lcp_params.their_mru) {
        sp->pp_saved_mtu = ifp->if_mtu;
        ifp->if_mtu = sp->lcp_params.their_mru;
        sppp_dlog(sp, "setting MTU from %llu bytes to %llu bytes\n", (unsigned long long)sp->pp_saved_mtu,
                  (unsigned long long)ifp->if_mtu);
    }
    mutex_exit(ifp->if_ioctl_lock);

    const bool authenticate =
        (sp->lcp_params.opts & opt_bit(LCP_OPT_AUTH_PROTO)) || (sp->pp_flags & PP_NEEDAUTH);
    const int phase = authenticate ? SPPP_PHASE_AUTHENTICATE : SPPP_PHASE_NETWORK;
    sppp_change_phase(sp, phase);
    for (const sppp_cp* cp : {&ipcp, &ipv6cp, &pap, &chap}) {
        sppp_queue_event(sp, cp, SPPP_EV_UP);
        if (cp->flags & CP_AUTH)
            sppp_queue_event(sp, cp, SPPP_EV_OPEN);
        if (phase == SPPP_PHASE_NETWORK && (cp->flags & CP_NCP))
            sppp_queue_event(sp, cp, SPPP_EV_OPEN);
    }
    if (sp->pp_chg) {
        rw_exit(&sp->pp_lock);
        sp->pp_chg(sp, phase);
        rw_enter(&sp->pp_lock, RW_WRITER);
    }
}

static void sppp_lcp_tld(sppp* sp)
{
    ifnet* ifp = &sp->pp_if;
    const int phase = sp->pp_phase;
    sppp_change_phase(sp, SPPP_PHASE_TERMINATE);
    if (sp->pp_saved_mtu) {
        rw_exit(&sp->pp_lock);
        mutex_enter(ifp->if_ioctl_lock);
        rw_enter(&sp->pp_lock, RW_WRITER);
        sppp_dlog(sp, "setting MTU from %llu bytes to %llu bytes\n", (unsigned long long)ifp->if_mtu,
                  (unsigned long long)sp->pp_saved_mtu);
        ifp->if_mtu = uint32_t(sp->pp_saved_mtu);
        sp->pp_saved_mtu = 0;
        mutex_exit(ifp->if_ioctl_lock);
    }
    for (const sppp_cp* cp : {&ipcp, &ipv6cp, &pap, &chap}) {
        sppp_queue_event(sp, cp, SPPP_EV_DOWN);
        if (cp->flags & CP_AUTH)
            sppp_queue_event(sp, cp, SPPP_EV_CLOSE);
        if (phase == SPPP_PHASE_NETWORK && (cp->flags & CP_NCP))
            sppp_queue_event(sp, cp, SPPP_EV_CLOSE);
    }
}

// Whether an endpoint discriminator's length suits its class.
static bool eid_length_valid(uint8_t eid_class, uint8_t olen)
{
    switch (eid_class) {
    case 0:
        return olen == 3;
    case 1:
    case 4:
        return olen < 24;
    case 2:
        return olen == 7;
    case 3:
        return olen == 9;
    case 5:
        return olen < 19;
    case 6:
        return olen == 19;
    default:
        return false;
    }
}

static bool auth_acceptable(sppp* sp, const uint8_t* p, uint8_t olen, uint16_t requested)
{
    if (requested != sp->myauth.proto)
        return false;
    return requested != PPP_CHAP || (olen >= 5 && p[4] == CHAP_MD5);
}

// Pass 1: options we do not know or take are rejected. Returns the verdict, or NONE to go on.
static uint8_t lcp_reject_pass(sppp* sp, const uint8_t* options, size_t olen_total, reply_buffer& reply)
{
    const bool debug = sppp_debug(sp);
    bool rejected = false;
    if (debug)
        sppp_dlog(sp, "lcp parse opts:");
    auto visit = [&](const uint8_t* p, uint8_t type, uint8_t olen) {
        bool valid = false, reject = false;
        switch (type) {
        case LCP_OPT_MRU:
        case LCP_OPT_MP_MRRU:
            valid = olen == 4;
            break;
        case LCP_OPT_ASYNC_MAP:
        case LCP_OPT_MAGIC:
            valid = olen == 6;
            break;
        case LCP_OPT_AUTH_PROTO: {
            if (olen < 4)
                break;
            const uint16_t requested = sppp_get16(p + 2);
            if (requested == PPP_CHAP && olen != 5) {
                if (debug)
                    addlog(" [invalid chap len]");
                break;
            }
            if ((sp->myauth.flags & SPPP_AUTHFLAG_PASSIVEAUTHPROTO) &&
                (requested == PPP_PAP || requested == PPP_CHAP))
                sp->myauth.proto = requested;
            if (sp->myauth.proto == 0) {
                if (debug)
                    addlog(" [not configured]");
                reject = true;
                break;
            }
            sp->pp_flags |= PP_NEEDAUTH;
            valid = true;
            break;
        }
        case LCP_OPT_MP_EID:
            if (olen >= 3 && p[2] <= 6 && eid_length_valid(p[2], olen)) {
                valid = true;
            } else if (debug) {
                addlog(" [invalid class %d len %d]", olen >= 3 ? p[2] : -1, olen);
            }
            break;
        case LCP_OPT_MP_SSNHF:
            if (debug)
                addlog(olen == 2 ? " [rej]" : " [invalid]");
            reject = true;
            break;
        default:
            if (debug)
                addlog(" [rej]");
            reject = true;
            break;
        }
        if (!valid || reject) {
            if (!valid && !reject && debug)
                addlog(" [invalid]");
            reply.append(p, olen, debug);
            rejected = true;
        }
    };
    sppp_option_overrun bad;
    if (!sppp_each_option(sp, options, olen_total, sppp_lcp_opt_name, nullptr, visit, &bad)) {
        if (debug)
            addlog("\n");
        sppp_log(sp, LOG_DEBUG,
                 "received malicious LCP option 0x%02x, length 0x%02x, (len: 0x%02x) dropping.\n", bad.type,
                 bad.olen, unsigned(bad.rem));
        return CP_RCR_ERR;
    }
    if (debug)
        addlog("\n");
    return rejected ? CP_RCR_REJ : CP_RCR_NONE;
}

// Pass 2: values we disagree with are nak'ed with ours.
static bool lcp_nak_pass(sppp* sp, const uint8_t* options, size_t olen_total, reply_buffer& reply)
{
    const bool debug = sppp_debug(sp);
    bool naked = false;
    if (debug)
        sppp_dlog(sp, "lcp parse opt values:");
    auto visit = [&](const uint8_t* p, uint8_t type, uint8_t olen) {
        switch (type) {
        case LCP_OPT_MRU: {
            const uint32_t mru = sppp_get16(p + 2);
            if (debug)
                addlog(" %ld", long(mru));
            // A peer may not shrink our MTU below what the set-MTU request allows.
            if (mru < PP_MIN_MRU) {
                uint8_t nak[4] = {LCP_OPT_MRU, 4};
                sppp_put16(nak + 2, PP_MIN_MRU);
                reply.append(nak, sizeof nak, debug);
                naked = true;
            } else {
                sp->lcp_params.their_mru = mru;
            }
            break;
        }
        case LCP_OPT_MP_MRRU:
            if (debug)
                addlog(" %ld", long(sppp_get16(p + 2)));
            break;
        case LCP_OPT_AUTH_PROTO: {
            const uint16_t requested = sppp_get16(p + 2);
            bool accepted;
            if ((sp->myauth.flags & SPPP_AUTHFLAG_PASSIVEAUTHPROTO) &&
                (requested == PPP_PAP || requested == PPP_CHAP)) {
                sp->myauth.proto = requested;
                accepted = auth_acceptable(sp, p, olen, requested);
                if (!accepted && debug)
                    addlog(" [chap without MD5]");
            } else {
                accepted = auth_acceptable(sp, p, olen, requested);
                if (!accepted && debug) {
                    char mine[8], his[8];
                    addlog(" [mine %s != his %s]", sppp_proto_name(sp->myauth.proto, mine, sizeof mine),
                           sppp_proto_name(requested, his, sizeof his));
                }
            }
            if (!accepted) {
                uint8_t nak[5] = {LCP_OPT_AUTH_PROTO, 4};
                sppp_put16(nak + 2, sp->myauth.proto);
                if (sp->myauth.proto == PPP_CHAP) {
                    nak[1] = 5;
                    nak[4] = CHAP_MD5;
                }
                reply.append(nak, nak[1], debug);
                naked = true;
            }
            break;
        }
        case LCP_OPT_MAGIC: {
            const uint32_t magic = sppp_get32(p + 2);
            if (magic == sp->lcp_params.magic) {
                if (sp->pp_loopcnt < LOOPBACK_LIMIT) {
                    if (debug)
                        addlog(" [glitch]");
                    sp->pp_loopcnt++;
                } else {
                    if (debug)
                        addlog("\n");
                    sppp_dlog(sp, "loopback\n");
                    sp->pp_loopcnt = 0;
                    if (sp->pp_flags & PP_LOOPBACK_IFDOWN) {
                        sp->pp_flags |= PP_LOOPBACK;
                        sppp_wq_add(sp->wq_cp, &sp->work_ifdown);
                    }
                    sppp_queue_event(sp, &lcp, SPPP_EV_CLOSE);
                    sppp_queue_event(sp, &lcp, SPPP_EV_OPEN);
                }
                uint8_t nak[6] = {LCP_OPT_MAGIC, 6};
                sppp_put32(nak + 2, ~sp->lcp_params.magic);
                reply.append(nak, sizeof nak, debug);
                naked = true;
            } else if (debug) {
                addlog(" 0x%x", magic);
            }
            break;
        }
        case LCP_OPT_MP_EID:
            if (debug) {
                addlog(" type %d", p[2]);
                sppp_print_bytes(p + 3, size_t(olen - 3));
            }
            break;
        default:
            break;
        }
    };
    (void)sppp_each_option(sp, options, olen_total, nullptr, nullptr, visit);
    return naked;
}

static uint8_t sppp_lcp_confreq(sppp* sp, const uint8_t* h, size_t len, uint8_t** buffer, size_t* size,
                                size_t* reply_len)
{
    if (len <= LCP_HEADER_LEN)
        return CP_RCR_DROP; // a request without options is ignored
    const size_t olen_total = len - LCP_HEADER_LEN;
    const uint8_t* options = h + LCP_HEADER_LEN;
    auto* data = static_cast<uint8_t*>(kmem_intr_alloc(olen_total, KM_NOSLEEP));
    if (data == nullptr)
        return CP_RCR_DROP;
    // Naks and rejects collect only whole options that the reply can carry.
    reply_buffer reply{data, min(olen_total, sppp_cp_max_data(sp)), 0};
    *buffer = data;
    *size = olen_total;

    const uint8_t verdict = lcp_reject_pass(sp, options, olen_total, reply);
    if (verdict == CP_RCR_ERR) {
        kmem_intr_free(data, olen_total);
        *buffer = nullptr;
        *size = 0;
        return CP_RCR_ERR;
    }
    if (verdict == CP_RCR_REJ) {
        *reply_len = reply.len;
        return CP_RCR_REJ;
    }
    const bool naked = lcp_nak_pass(sp, options, olen_total, reply);
    sppp_cpstate& scp = sp->scp[IDX_LCP];
    if (!naked) {
        if (sppp_debug(sp))
            addlog("\n");
        memcpy(data, options, olen_total);
        *reply_len = olen_total;
        scp.fail_counter = 0;
        sp->pp_loopcnt = 0;
        return CP_RCR_ACK;
    }
    *reply_len = reply.len;
    if (++scp.fail_counter < sp->lcp_params.max_failure) {
        if (sppp_debug(sp))
            addlog("\n");
        return CP_RCR_NAK;
    }
    if (sppp_debug(sp))
        addlog(" max_failure (%d) exceeded, \n", sp->lcp_params.max_failure);
    return CP_RCR_REJ;
}

static void sppp_lcp_confrej(sppp* sp, const uint8_t* h, size_t len)
{
    if (len <= LCP_HEADER_LEN)
        return;
    const bool debug = sppp_debug(sp);
    if (debug)
        sppp_dlog(sp, "lcp rej opts:");
    auto visit = [&](const uint8_t*, uint8_t type, uint8_t) {
        switch (type) {
        case LCP_OPT_AUTH_PROTO:
            if (!(sp->pp_flags & PP_CALLIN) && (sp->hisauth.flags & SPPP_AUTHFLAG_NOCALLOUT)) {
                if (debug)
                    addlog(" [don't insist on auth for callout]");
                sp->lcp_params.opts &= ~opt_bit(LCP_OPT_AUTH_PROTO);
            } else {
                if (debug)
                    addlog("[access denied]\n");
                sppp_queue_event(sp, &lcp, SPPP_EV_CLOSE);
            }
            break;
        case LCP_OPT_MAGIC:
            sp->lcp_params.opts &= ~opt_bit(LCP_OPT_MAGIC);
            sp->lcp_params.magic = 0;
            break;
        case LCP_OPT_MRU:
            sppp_log(sp, LOG_INFO, "peer rejected our MRU of %ld bytes. Defaulting to %d bytes\n",
                     long(sp->lcp_params.mru), int(PP_MTU));
            sp->lcp_params.opts &= ~opt_bit(LCP_OPT_MRU);
            sp->lcp_params.mru = PP_MTU;
            break;
        default:
            break;
        }
    };
    sppp_each_answered_option(sp, h, len, sppp_lcp_opt_name, "received malicious LCP option, dropping.\n",
                              visit);
}

static void sppp_lcp_confnak(sppp* sp, const uint8_t* h, size_t len)
{
    if (len <= LCP_HEADER_LEN)
        return;
    const bool debug = sppp_debug(sp);
    if (debug)
        sppp_dlog(sp, "lcp nak opts:");
    auto visit = [&](const uint8_t* p, uint8_t type, uint8_t olen) {
        switch (type) {
        case LCP_OPT_AUTH_PROTO:
            if (debug)
                addlog("[access denied]\n");
            sppp_queue_event(sp, &lcp, SPPP_EV_CLOSE);
            break;
        case LCP_OPT_MAGIC:
            if ((sp->lcp_params.opts & opt_bit(LCP_OPT_MAGIC)) && olen == 6) {
                const uint32_t magic = sppp_get32(p + 2);
                if (magic == ~sp->lcp_params.magic) {
                    if (debug)
                        addlog(" magic glitch");
                    sp->lcp_params.magic = cprng_fast32();
                } else {
                    sp->lcp_params.magic = magic;
                    if (debug)
                        addlog(" %d", int(magic));
                }
            }
            break;
        case LCP_OPT_MRU:
            if (olen == 4) {
                const uint32_t mru = sppp_get16(p + 2);
                const uint32_t mtu = sp->pp_if.if_mtu;
                if (debug)
                    addlog(" %d", int(mru));
                sp->lcp_params.mru = mru < PP_MIN_MRU ? mtu : min(mru, mtu);
                sp->lcp_params.opts |= opt_bit(LCP_OPT_MRU);
            }
            break;
        default:
            break;
        }
    };
    sppp_each_answered_option(sp, h, len, sppp_lcp_opt_name, "received malicious LCP option, dropping.\n",
                              visit);
}

// Echo-Request, Echo-Reply and Discard-Request; `len` is the usable length with the header.
void sppp_lcp_echo_input(sppp* sp, uint8_t code, uint8_t id, uint8_t* h, size_t len)
{
    ifnet* ifp = &sp->pp_if;
    const uint32_t ours = sp->lcp_params.magic;
    switch (code) {
    case ECHO_REQ: {
        if (sp->scp[IDX_LCP].state != STATE_OPENED) {
            sppp_dlog(sp, "lcp echo req but lcp closed\n");
            if_statinc(ifp, if_ierrors);
            return;
        }
        if (len < 8) {
            sppp_dlog(sp, "invalid lcp echo request packet length: %d bytes\n", int(len));
            return;
        }
        // Both ends without a magic number prove nothing about a loop.
        if (ours != 0 && sppp_get32(h + 4) == ours) {
            sppp_dlog(sp, "loopback\n");
            if (sp->pp_flags & PP_LOOPBACK_IFDOWN) {
                sp->pp_flags |= PP_LOOPBACK;
                sppp_wq_add(sp->wq_cp, &sp->work_ifdown);
            }
            sppp_queue_event(sp, &lcp, SPPP_EV_CLOSE);
            sppp_queue_event(sp, &lcp, SPPP_EV_OPEN);
            return;
        }
        uint8_t reply[180];
        const size_t rlen = min(len - LCP_HEADER_LEN, sizeof reply);
        memcpy(reply, h + LCP_HEADER_LEN, rlen);
        sppp_put32(reply, ours);
        sppp_dlog(sp, "got lcp echo req, sending echo rep\n");
        sppp_cp_send(sp, PPP_LCP, ECHO_REPLY, id, rlen, reply);
        return;
    }
    case ECHO_REPLY:
        if (id != sp->lcp_params.echoid) {
            if_statinc(ifp, if_ierrors);
            return;
        }
        if (len < 8) {
            sppp_dlog(sp, "lcp invalid echo reply packet length: %d bytes\n", int(len));
            return;
        }
        sppp_dlog(sp, "lcp got echo rep\n");
        // Without a magic number both ends send 0, and our own request looped back cannot be told apart.
        if (ours == 0 || sppp_get32(h + 4) != ours)
            sp->pp_alivecnt = 0;
        return;
    default:
        return;
    }
}

const sppp_cp lcp = {
    .proto = PPP_LCP,
    .protoidx = IDX_LCP,
    .flags = CP_LCP,
    .name = "lcp",
    .Up = sppp_lcp_up,
    .Down = sppp_lcp_down,
    .Open = sppp_lcp_open,
    .Close = sppp_close_event,
    .TO = sppp_to_event,
    .tlu = sppp_lcp_tlu,
    .tld = sppp_lcp_tld,
    .tls = sppp_lcp_tls,
    .tlf = sppp_lcp_tlf,
    .scr = sppp_lcp_scr,
    .screply = sppp_screply,
    .parse_confreq = sppp_lcp_confreq,
    .parse_confrej = sppp_lcp_confrej,
    .parse_confnak = sppp_lcp_confnak,
};
