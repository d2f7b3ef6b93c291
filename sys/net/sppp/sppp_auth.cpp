// PAP and CHAP with MD5: this side may prove itself to the peer (my authentication) and may make the peer
// prove itself (his authentication), each with its own protocol. Names and secrets come only from the
// authentication request; secrets never reach the log.
//
// The link enters the network phase only when every authentication role in use has succeeded.
#include "arch/mips/intr.h"
#include "crypto/secret.h"
#include "kern/entropy/cprng.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/time/time.h"
#include "lib/digest.h"
#include "lib/string.h"
#include "net/sppp/sppp_private.h"

enum : uint8_t { PAP_REQ = 1, PAP_ACK = 2, PAP_NAK = 3 };
enum : uint8_t { CHAP_CHALLENGE = 1, CHAP_RESPONSE = 2, CHAP_SUCCESS = 3, CHAP_FAILURE = 4 };

static constexpr size_t CHALLENGE_LEN = 16;
static constexpr char SUCCESS_MESSAGE[] = "Welcome!";
static constexpr char FAILURE_MESSAGE[] = "Failed...";
static constexpr size_t PASCAL_STRING_MAX = 255; // what a PAP length byte can say

static const char* auth_code_name(uint16_t proto, uint8_t code, char* buffer, size_t size)
{
    static constexpr const char* pap_names[] = {nullptr, "req", "ack", "nak"};
    static constexpr const char* chap_names[] = {nullptr, "challenge", "response", "success", "failure"};
    if (proto == PPP_PAP && code >= 1 && code <= 3)
        return pap_names[code];
    if (proto == PPP_CHAP && code >= 1 && code <= 4)
        return chap_names[code];
    snprintf(buffer, size, "%s(%#x) 0x%02x", proto == PPP_PAP ? "pap" : "chap", proto, code);
    return buffer;
}

static bool authenticator(const sppp* sp, uint16_t proto)
{
    return sp->hisauth.proto == proto && (sp->lcp_params.opts & (1u << LCP_OPT_AUTH_PROTO));
}

struct auth_piece {
    size_t len;
    const void* data;
};

static void sppp_auth_send(const sppp_cp* cp, sppp* sp, uint8_t code, uint8_t id,
                           std::initializer_list<auth_piece> pieces)
{
    size_t len = 0;
    for (const auth_piece& piece : pieces)
        len += piece.len;
    if (len > sppp_auth_max_data(sp)) {
        char cbuf[24];
        sppp_log(sp, LOG_INFO, "%s %s of %zu bytes is longer than the peer takes, not sent\n", cp->name,
                 auth_code_name(cp->proto, code, cbuf, sizeof cbuf), len + LCP_HEADER_LEN);
        if_statinc(&sp->pp_if, if_oerrors);
        return;
    }
    uint8_t* data;
    mbuf* m = sppp_control_packet(sp, cp->proto, code, id, len, &data);
    if (m == nullptr)
        return;
    uint8_t* p = data;
    for (const auth_piece& piece : pieces) {
        if (piece.len)
            memcpy(p, piece.data, piece.len);
        p += piece.len;
    }

    if (sppp_debug(sp)) {
        char cbuf[24];
        sppp_dlog(sp, "%s output <%s id=0x%x len=%d", cp->name,
                  auth_code_name(cp->proto, code, cbuf, sizeof cbuf), id, int(len + LCP_HEADER_LEN));
        if (cp->proto == PPP_PAP && code == PAP_REQ) {
            // The request carries the password: only its two lengths are shown.
            addlog(" name_len=%u secret_len=%u", data[0], data[1 + data[0]]);
        } else {
            sppp_print_bytes(data, len);
        }
        addlog(">\n");
    }
    sppp_enqueue_control(sp, m);
}

static bool all_roles_opened(const sppp* sp)
{
    for (const sppp_cp* cp : {&pap, &chap})
        if (sppp_auth_role_in_use(sp, cp) &&
            (sp->myauth.proto == cp->proto || authenticator(sp, cp->proto)) &&
            sp->scp[cp->protoidx].state != STATE_OPENED)
            return false;
    return true;
}

// Only from the authenticate phase: a success whose event runs after LCP went down (the peer's Success
// queued behind its Terminate-Request, say) finds the link terminating or dead, and opening the network
// protocols then would leave them starting, to negotiate during the next link's authentication.
static void enter_network_phase(sppp* sp)
{
    if (sp->pp_phase != SPPP_PHASE_AUTHENTICATE || !all_roles_opened(sp))
        return;
    sppp_change_phase(sp, SPPP_PHASE_NETWORK);
    for (const sppp_cp* cp : cps)
        if (cp->flags & CP_NCP)
            sppp_queue_event(sp, cp, SPPP_EV_OPEN);
}

static void count_failure(sppp* sp)
{
    spl_guard quiet(IPL_VM);
    sp->pp_auth_failures++;
}

static void clear_failures(sppp* sp, bool demand_met)
{
    spl_guard quiet(IPL_VM);
    sp->pp_auth_failures = 0;
    if (demand_met)
        sp->pp_flags &= ~PP_NEEDAUTH;
}

static void sppp_pap_scr(sppp* sp)
{
    if (sp->myauth.proto != PPP_PAP || sp->scp[IDX_PAP].state == STATE_ACK_RCVD)
        return;
    if (sp->myauth.name == nullptr || sp->myauth.secret == nullptr) {
        sppp_log(sp, LOG_DEBUG, "couldn't send PAP_REQ because of no name or no secret\n");
        return;
    }
    // A length byte cannot carry more: sending a cut name or secret would authenticate as someone else.
    if (sp->myauth.name_len > PASCAL_STRING_MAX || sp->myauth.secret_len > PASCAL_STRING_MAX) {
        sppp_log(sp, LOG_INFO, "PAP name or secret longer than %u bytes, not sent\n",
                 unsigned(PASCAL_STRING_MAX));
        if_statinc(&sp->pp_if, if_oerrors);
        return;
    }
    const auto name_len = uint8_t(sp->myauth.name_len), secret_len = uint8_t(sp->myauth.secret_len);
    sp->scp[IDX_PAP].confid = sppp_next_id(sp, IDX_PAP);
    sppp_auth_send(
        &pap, sp, PAP_REQ, sp->scp[IDX_PAP].confid,
        {{1, &name_len}, {name_len, sp->myauth.name}, {1, &secret_len}, {secret_len, sp->myauth.secret}});
}

static void chap_digest(uint8_t id, const char* secret, size_t secret_len, const uint8_t* challenge,
                        size_t challenge_len, uint8_t digest[MD5_DIGEST_LENGTH])
{
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, &id, 1);
    MD5Update(&context, secret, secret_len);
    MD5Update(&context, challenge, challenge_len);
    MD5Final(digest, &context);
}

static void sppp_chap_scr(sppp* sp)
{
    if (authenticator(sp, PPP_CHAP)) {
        cprng_strong(kern_cprng, sp->chap_params.challenge, CHALLENGE_LEN, 0);
        sp->scp[IDX_CHAP].confid = sppp_next_id(sp, IDX_CHAP);
        const uint8_t value_size = CHALLENGE_LEN;
        sppp_auth_send(&chap, sp, CHAP_CHALLENGE, sp->scp[IDX_CHAP].confid,
                       {{1, &value_size}, {CHALLENGE_LEN, sp->chap_params.challenge}});
    }
    if (sp->myauth.proto == PPP_CHAP && sp->chap_params.digest_len) {
        const uint8_t value_size = sp->chap_params.digest_len;
        sppp_auth_send(&chap, sp, CHAP_RESPONSE, sp->scp[IDX_CHAP].rconfid,
                       {{1, &value_size},
                        {value_size, sp->chap_params.digest},
                        {sp->myauth.name ? sp->myauth.name_len : 0u, sp->myauth.name}});
    }
}

static void sppp_chap_open(sppp* sp, void* xcp)
{
    memset(sp->chap_params.digest, 0, sizeof sp->chap_params.digest);
    sp->chap_params.digest_len = 0;
    sp->chap_params.rechallenging = 0;
    sppp_open_event(sp, xcp);
}

// The message of an Ack or Nak, or of a Success or Failure, when it fits the packet.
static void log_message(const uint8_t* message, size_t len, bool debug)
{
    if (debug && len) {
        addlog(": ");
        sppp_print_string(reinterpret_cast<const char*>(message), len);
    }
}

// A received packet of PAP or CHAP, made contiguous.
struct auth_packet {
    const uint8_t* h;
    uint8_t code, id;
    int len; // what the packet holds of the length its header gives
};

// Takes the packet in `m` apart, or logs and returns false when it is shorter than `min_len` or memory is
// short; pp_lock is held as writer after a true return.
static bool auth_packet_take(const sppp_cp* cp, sppp* sp, mbuf_chain& m, int min_len, auth_packet* packet)
{
    const int plen = m->pkthdr.len;
    if (plen < min_len) {
        sppp_dlog(sp, "%s invalid packet length: %d bytes\n", cp->name, plen);
        return false;
    }
    *m.out() = sppp_contiguous(m.release(), plen);
    if (m == nullptr)
        return false;
    const auto* h = reinterpret_cast<const uint8_t*>(static_cast<mbuf*>(m)->data);
    rw_enter(&sp->pp_lock, RW_WRITER);
    *packet = {h, h[0], h[1], min(plen, int(sppp_get16(h + 2)))};
    return true;
}

// Ends a debug line that shows a packet with the bytes after its header.
static void log_rest(const uint8_t* h, int len)
{
    sppp_print_bytes(h + LCP_HEADER_LEN, size_t(max(len - 4, 0)));
    addlog(">\n");
}

// The peer proved itself, or accepted our proof: a role that authenticates nobody counts its own success as
// the peer's request acknowledged.
static void auth_succeeded(const sppp_cp* cp, sppp* sp)
{
    clear_failures(sp, true);
    if (!authenticator(sp, cp->proto)) {
        sp->scp[cp->protoidx].rcr_type = CP_RCR_ACK;
        sppp_queue_event(sp, cp, SPPP_EV_RCR);
    }
    sppp_queue_event(sp, cp, SPPP_EV_RCA);
}

// How PAP or CHAP handles one packet, with pp_lock held as writer; `scp` is the protocol's state.
using auth_handler = void (*)(sppp* sp, const auth_packet& packet, sppp_cpstate& scp, bool debug);

// Receives a packet of PAP or CHAP: one of at least `min_len` bytes goes to `handle`.
static void auth_input(const sppp_cp* cp, sppp* sp, mbuf* m0, int min_len, auth_handler handle)
{
    mbuf_chain m(m0);
    auth_packet packet;
    if (!auth_packet_take(cp, sp, m, min_len, &packet))
        return;
    handle(sp, packet, sp->scp[cp->protoidx], sppp_debug(sp));
    rw_exit(&sp->pp_lock);
}

static void pap_packet(sppp* sp, const auth_packet& packet, sppp_cpstate& scp, bool debug)
{
    ifnet* ifp = &sp->pp_if;
    const auto [h, code, id, len] = packet;
    switch (code) {
    case PAP_REQ: {
        if (sp->hisauth.name == nullptr || sp->hisauth.secret == nullptr) {
            sppp_dlog(sp, "pap request without his name and his secret being set\n");
            break;
        }
        const int name_len = h[4];
        const int secret_len = name_len < len - 5 ? h[5 + name_len] : 0;
        if (!(name_len < len - 5) || secret_len > len - 6 - name_len) {
            sppp_dlog(sp, "pap corrupted input <%s id=0x%x len=%d", "req", id, len);
            if (debug)
                addlog(">\n");
            break;
        }
        const auto* name = reinterpret_cast<const char*>(h + 5);
        const auto* secret = reinterpret_cast<const char*>(h + 6 + name_len);
        if (debug) {
            sppp_dlog(sp, "pap input(%s) <%s id=0x%x len=%d name=", sppp_state_name(scp.state), "req", id,
                      len);
            sppp_print_string(name, size_t(name_len));
            addlog(">\n");
        }
        scp.rconfid = id;
        // The password is compared in a time that does not tell how much of it was right.
        const bool good = name_len == sp->hisauth.name_len && secret_len == sp->hisauth.secret_len &&
                          memcmp(name, sp->hisauth.name, size_t(name_len)) == 0 &&
                          consttime_memequal(secret, sp->hisauth.secret, size_t(secret_len));
        scp.rcr_type = good ? CP_RCR_ACK : CP_RCR_NAK;
        sppp_queue_event(sp, &pap, SPPP_EV_RCR);
        if (good && sp->myauth.proto != PPP_PAP)
            sppp_queue_event(sp, &pap, SPPP_EV_RCA);
        break;
    }
    case PAP_ACK:
    case PAP_NAK: {
        const size_t mlen = len >= 6 && h[4] <= len - 5 ? h[4] : 0;
        if (code == PAP_ACK) {
            if (debug) {
                sppp_dlog(sp, "pap success");
                log_message(h + 5, mlen, true);
                addlog("\n");
            }
        } else {
            sppp_log(sp, LOG_INFO, "pap failure");
            log_message(h + 5, mlen, debug);
            addlog("\n");
        }
        // Only a request of ours that is still out can be answered: without one, the identifier is that
        // of an earlier run, or the 0 of a request never sent.
        if (sp->myauth.proto != PPP_PAP || (scp.state != STATE_REQ_SENT && scp.state != STATE_ACK_SENT)) {
            sppp_dlog(sp, "pap dropping %s in state %s, no request outstanding\n",
                      code == PAP_ACK ? "ack" : "nak", sppp_state_name(scp.state));
            if_statinc(ifp, if_ierrors);
            break;
        }
        if (id != scp.confid) {
            sppp_dlog(sp, "%s id mismatch 0x%x != 0x%x\n", "pap", id, scp.confid);
            if_statinc(ifp, if_ierrors);
            break;
        }
        if (code == PAP_NAK) {
            count_failure(sp);
            break;
        }
        auth_succeeded(&pap, sp);
        break;
    }
    default:
        if (debug) {
            sppp_dlog(sp, "pap corrupted input <0x%x id=0x%x len=%d", code, id, len);
            log_rest(h, len);
        }
        break;
    }
}

void sppp_pap_input(sppp* sp, mbuf* m) { auth_input(&pap, sp, m, 5, pap_packet); }

// A Challenge or Response whose value runs past the packet's end.
static void log_corrupted(const sppp* sp, const char* what, const uint8_t* h, int len)
{
    if (!sppp_debug(sp))
        return;
    sppp_dlog(sp, "chap corrupted %s <%s id=0x%x len=%d", what, what, h[1], len);
    log_rest(h, len);
}

// Ends the debug line of a Challenge or Response with its name and value.
static void log_value(const char* name, int name_len, const uint8_t* value, int value_size)
{
    sppp_print_string(name, size_t(name_len));
    addlog(" value-size=%d value=", value_size);
    sppp_print_bytes(value, size_t(value_size));
    addlog(">\n");
}

// Whether this run of CHAP has sent the challenge that is kept. Until its Open sends a fresh one, the
// challenge and identifier are an earlier run's, and whoever saw that run's response could send it again.
static bool challenge_outstanding(const sppp_cpstate& scp)
{
    switch (scp.state) {
    case STATE_REQ_SENT:
    case STATE_ACK_RCVD:
    case STATE_ACK_SENT:
    case STATE_OPENED:
        return true;
    default:
        return false;
    }
}

static void chap_packet(sppp* sp, const auth_packet& packet, sppp_cpstate& scp, bool debug)
{
    ifnet* ifp = &sp->pp_if;
    const auto [h, code, id, len] = packet;
    const int value_size = len > 4 ? h[4] : 0;
    const int name_len = len - 5 - value_size;
    const uint8_t* value = h + 5;
    const auto* name = reinterpret_cast<const char*>(h + 5 + value_size);
    switch (code) {
    case CHAP_CHALLENGE:
        if (sp->myauth.name == nullptr || sp->myauth.secret == nullptr) {
            count_failure(sp);
            sppp_dlog(sp, "chap input without my name and my secret being set\n");
            break;
        }
        if (name_len < 0) {
            log_corrupted(sp, "challenge", h, len);
            break;
        }
        if (debug) {
            sppp_dlog(sp, "chap input <%s id=0x%x len=%d name=", "challenge", id, len);
            log_value(name, name_len, value, value_size);
        }
        chap_digest(id, sp->myauth.secret, sp->myauth.secret_len, value, size_t(value_size),
                    sp->chap_params.digest);
        sp->chap_params.digest_len = MD5_DIGEST_LENGTH;
        scp.rconfid = id;
        sppp_wq_add(sp->wq_cp, &sp->chap_challenge_work);
        break;
    case CHAP_RESPONSE: {
        if (sp->hisauth.name == nullptr || sp->hisauth.secret == nullptr) {
            sppp_dlog(sp, "chap response without his name and his secret being set\n");
            break;
        }
        if (name_len < 0) {
            log_corrupted(sp, "response", h, len);
            break;
        }
        if (!challenge_outstanding(scp)) {
            sppp_dlog(sp, "chap dropping response in state %s, no challenge outstanding\n",
                      sppp_state_name(scp.state));
            break;
        }
        if (id != scp.confid) {
            sppp_dlog(sp, "chap dropping response for old ID (got %d, expected %d)\n", id, scp.confid);
            break;
        }
        sp->chap_params.response_id = id;
        uint8_t verdict;
        if (name_len != sp->hisauth.name_len || memcmp(name, sp->hisauth.name, size_t(name_len)) != 0) {
            sppp_log(sp, LOG_INFO, "chap response, his name ");
            sppp_print_string(name, size_t(name_len));
            addlog(" != expected ");
            sppp_print_string(sp->hisauth.name, sp->hisauth.name_len);
            addlog("\n");
            verdict = CP_RCR_NAK;
        } else {
            if (debug) {
                sppp_dlog(sp, "chap input(%s) <%s id=0x%x len=%d name=", sppp_state_name(scp.state),
                          "response", id, len);
                log_value(name, name_len, value, value_size);
            }
            if (value_size != MD5_DIGEST_LENGTH) {
                sppp_dlog(sp, "chap bad hash value length: %d bytes, should be %zu\n", value_size,
                          size_t(MD5_DIGEST_LENGTH));
                verdict = CP_RCR_NAK;
            } else {
                // The answer that his secret gives is compared in a time that does not tell how much of
                // it was right, and wiped afterwards.
                secret_bytes<MD5_DIGEST_LENGTH> expected;
                chap_digest(id, sp->hisauth.secret, sp->hisauth.secret_len, sp->chap_params.challenge,
                            CHALLENGE_LEN, expected.data());
                verdict =
                    consttime_memequal(value, expected.data(), MD5_DIGEST_LENGTH) ? CP_RCR_ACK : CP_RCR_NAK;
            }
        }
        scp.rcr_type = verdict;
        sppp_queue_event(sp, &chap, SPPP_EV_RCR);
        if (verdict == CP_RCR_ACK && (sp->myauth.proto != PPP_CHAP || sp->chap_params.rechallenging))
            sppp_queue_event(sp, &chap, SPPP_EV_RCA);
        break;
    }
    case CHAP_SUCCESS:
    case CHAP_FAILURE: {
        const size_t mlen = size_t(max(len - 4, 0));
        if (code == CHAP_SUCCESS && debug) {
            sppp_dlog(sp, "chap success");
            log_message(h + 4, mlen, true);
            addlog("\n");
        }
        // Only a side that proves itself by CHAP can be told how it did: to any other, a Success would
        // clear the failures of the protocol it does use and count as the peer's demand met.
        if (sp->myauth.proto != PPP_CHAP) {
            sppp_dlog(sp, "chap dropping %s, we do not authenticate ourselves by chap\n",
                      code == CHAP_SUCCESS ? "success" : "failure");
            if_statinc(ifp, if_ierrors);
            break;
        }
        if (id != scp.rconfid) {
            sppp_dlog(sp, "%s id mismatch 0x%x != 0x%x\n", "chap", id, scp.rconfid);
            if_statinc(ifp, if_ierrors);
            break;
        }
        if (sp->chap_params.digest_len == 0) {
            sppp_dlog(sp, code == CHAP_SUCCESS ? "receive CHAP success without challenge\n"
                                               : "receive CHAP failure without challenge\n");
            if_statinc(ifp, if_ierrors);
            break;
        }
        memset(sp->chap_params.digest, 0, sizeof sp->chap_params.digest);
        sp->chap_params.digest_len = 0;
        if (code == CHAP_FAILURE) {
            count_failure(sp);
            sppp_log(sp, LOG_INFO, "chap failure");
            log_message(h + 4, mlen, debug);
            addlog("\n");
            break;
        }
        auth_succeeded(&chap, sp);
        break;
    }
    default:
        if (debug) {
            sppp_dlog(sp, "chap unknown input(%s) <0x%x id=0x%xh len=%d", sppp_state_name(scp.state), code,
                      id, len);
            log_rest(h, len);
        }
        break;
    }
}

void sppp_chap_input(sppp* sp, mbuf* m) { auth_input(&chap, sp, m, 4, chap_packet); }

void sppp_chap_rcv_challenge_event(sppp* sp, void*)
{
    sp->chap_params.rechallenging = 0;
    switch (sp->scp[IDX_CHAP].state) {
    case STATE_REQ_SENT:
        sppp_cp_timer_restart(&chap, sp);
        sppp_chap_scr(sp);
        break;
    case STATE_OPENED:
        sppp_cp_change_state(&chap, sp, STATE_ACK_SENT);
        sppp_cp_timer_restart(&chap, sp);
        sppp_chap_scr(sp);
        break;
    default:
        break;
    }
}

static void sppp_auth_screply(const sppp_cp* cp, sppp* sp, uint8_t code, uint8_t id, size_t, const void*)
{
    if (!authenticator(sp, cp->proto))
        return;
    const bool is_pap = cp->proto == PPP_PAP;
    // With CHAP the automaton's identifier is that of the peer's challenge, when it has sent one.
    if (!is_pap)
        id = sp->chap_params.response_id;
    if (code == CONF_ACK) {
        const uint8_t mlen = sizeof SUCCESS_MESSAGE - 1;
        if (is_pap)
            sppp_auth_send(cp, sp, PAP_ACK, id, {{1, &mlen}, {mlen, SUCCESS_MESSAGE}});
        else
            sppp_auth_send(cp, sp, CHAP_SUCCESS, id, {{mlen, SUCCESS_MESSAGE}});
        clear_failures(sp, false);
        return;
    }
    sppp_queue_event(sp, &lcp, SPPP_EV_CLOSE);
    count_failure(sp);
    const uint8_t mlen = sizeof FAILURE_MESSAGE - 1;
    if (is_pap)
        sppp_auth_send(cp, sp, PAP_NAK, id, {{1, &mlen}, {mlen, FAILURE_MESSAGE}});
    else
        sppp_auth_send(cp, sp, CHAP_FAILURE, id, {{mlen, FAILURE_MESSAGE}});
}

static void sppp_auth_to_event(sppp* sp, void* xcp)
{
    const auto* cp = static_cast<const sppp_cp*>(xcp);
    sppp_cpstate& scp = sp->scp[cp->protoidx];
    const bool rechallenge = scp.state == STATE_OPENED && !(sp->hisauth.flags & SPPP_AUTHFLAG_NORECHALLENGE);
    if (scp.rst_counter <= 0 || (scp.state != STATE_ACK_RCVD && !rechallenge)) {
        sppp_to_event(sp, xcp);
        return;
    }
    if (scp.state == STATE_ACK_RCVD) {
        cp->scr(sp);
        sppp_cp_timer_restart(cp, sp);
    } else {
        sp->chap_params.rechallenging = 1;
        sppp_cp_change_state(cp, sp, STATE_REQ_SENT);
        sppp_cp_timer_restart(cp, sp);
        cp->scr(sp);
    }
    sppp_dlog(sp, "%s TO(%s) rst_counter = %d\n", cp->name, sppp_state_name(scp.state), scp.rst_counter);
    scp.rst_counter--;
}

static void sppp_pap_tlu(sppp* sp)
{
    sppp_dlog(sp, "%s tlu\n", "pap");
    sp->scp[IDX_PAP].rst_counter = sp->lcp_params.max_configure;
    clear_failures(sp, false);
    enter_network_phase(sp);
}

static void sppp_chap_tlu(sppp* sp)
{
    sp->scp[IDX_CHAP].rst_counter = sp->lcp_params.max_configure;
    clear_failures(sp, false);
    const bool reconfirmed = sp->pp_phase == SPPP_PHASE_NETWORK;
    if (authenticator(sp, PPP_CHAP) && !(sp->hisauth.flags & SPPP_AUTHFLAG_NORECHALLENGE)) {
        const int seconds = 300 + int((cprng_fast32() >> 7) & 0x1fe);
        callout_schedule(&sp->scp[IDX_CHAP].ch, seconds * hz);
        if (sppp_debug(sp))
            sppp_log(sp, LOG_DEBUG, "chap %s, next rechallenge in %d seconds\n",
                     reconfirmed ? "reconfirmed" : "tlu", seconds);
        else
            sppp_log(sp, LOG_DEBUG, "chap %s\n", reconfirmed ? "reconfirmed" : "tlu");
    } else {
        sppp_log(sp, LOG_DEBUG, "chap %s\n", reconfirmed ? "reconfirmed" : "tlu");
    }
    enter_network_phase(sp);
}

const sppp_cp pap = {
    .proto = PPP_PAP,
    .protoidx = IDX_PAP,
    .flags = CP_AUTH,
    .name = "pap",
    .Up = sppp_up_event,
    .Down = sppp_down_event,
    .Open = sppp_open_event,
    .Close = sppp_close_event,
    .TO = sppp_auth_to_event,
    .tlu = sppp_pap_tlu,
    .tld = sppp_null,
    .tls = sppp_tls,
    .tlf = sppp_tlf,
    .scr = sppp_pap_scr,
    .screply = sppp_auth_screply,
    .parse_confreq = nullptr,
    .parse_confrej = nullptr,
    .parse_confnak = nullptr,
};

const sppp_cp chap = {
    .proto = PPP_CHAP,
    .protoidx = IDX_CHAP,
    .flags = CP_AUTH,
    .name = "chap",
    .Up = sppp_up_event,
    .Down = sppp_down_event,
    .Open = sppp_chap_open,
    .Close = sppp_close_event,
    .TO = sppp_auth_to_event,
    .tlu = sppp_chap_tlu,
    .tld = sppp_null,
    .tls = sppp_tls,
    .tlf = sppp_tlf,
    .scr = sppp_chap_scr,
    .screply = sppp_auth_screply,
    .parse_confreq = nullptr,
    .parse_confrej = nullptr,
    .parse_confnak = nullptr,
};
