// What the pieces of the synchronous PPP layer share: the control-protocol descriptors, the automaton's
// events and actions, and the helpers of the protocols. Everything here but sppp_cp_input and the input
// routines of PAP and CHAP runs with pp_lock held as writer.
#pragma once

#include "abi/if_sppp.h"
#include "abi/syslog.h"
#include "lib/string.h"
#include "net/if_spppvar.h"

struct sppp_cp;

// Automaton states.
enum : int {
    STATE_INITIAL,
    STATE_STARTING,
    STATE_CLOSED,
    STATE_STOPPED,
    STATE_CLOSING,
    STATE_STOPPING,
    STATE_REQ_SENT,
    STATE_ACK_RCVD,
    STATE_ACK_SENT,
    STATE_OPENED,
};

// Control-packet codes.
enum : uint8_t {
    CONF_REQ = 1,
    CONF_ACK = 2,
    CONF_NAK = 3,
    CONF_REJ = 4,
    TERM_REQ = 5,
    TERM_ACK = 6,
    CODE_REJ = 7,
    PROTO_REJ = 8,
    ECHO_REQ = 9,
    ECHO_REPLY = 10,
    DISC_REQ = 11,
};

// Verdicts on a received Configure-Request.
enum : uint8_t {
    CP_RCR_NONE,
    CP_RCR_ACK,
    CP_RCR_NAK,
    CP_RCR_REJ,
    CP_RCR_DROP,
    CP_RCR_ERR,
};

// Descriptor flags.
inline constexpr uint8_t CP_LCP = 0x1, CP_AUTH = 0x2, CP_NCP = 0x4;

// LCP options.
enum : uint8_t {
    LCP_OPT_MRU = 1,
    LCP_OPT_ASYNC_MAP = 2,
    LCP_OPT_AUTH_PROTO = 3,
    LCP_OPT_QUAL_PROTO = 4,
    LCP_OPT_MAGIC = 5,
    LCP_OPT_RESERVED = 6,
    LCP_OPT_PROTO_COMP = 7,
    LCP_OPT_ADDR_COMP = 8,
    LCP_OPT_SELF_DESC_PAD = 10,
    LCP_OPT_CALL_BACK = 13,
    LCP_OPT_COMPOUND_FRMS = 15,
    LCP_OPT_MP_MRRU = 17,
    LCP_OPT_MP_SSNHF = 18,
    LCP_OPT_MP_EID = 19,
};
inline constexpr uint8_t CHAP_MD5 = 5;
inline constexpr uint32_t PP_MTU = 1500;
inline constexpr uint32_t PP_MIN_MRU = 128;

// The automaton's operations for one protocol.
struct sppp_cp {
    uint16_t proto;
    uint8_t protoidx;
    uint8_t flags;
    const char* name;
    void (*Up)(sppp* sp, void* xcp);
    void (*Down)(sppp* sp, void* xcp);
    void (*Open)(sppp* sp, void* xcp);
    void (*Close)(sppp* sp, void* xcp);
    void (*TO)(sppp* sp, void* xcp);
    void (*tlu)(sppp* sp);
    void (*tld)(sppp* sp);
    void (*tls)(const sppp_cp* cp, sppp* sp);
    void (*tlf)(const sppp_cp* cp, sppp* sp);
    void (*scr)(sppp* sp);
    void (*screply)(const sppp_cp* cp, sppp* sp, uint8_t code, uint8_t id, size_t len, const void* data);
    uint8_t (*parse_confreq)(sppp* sp, const uint8_t* packet, size_t len, uint8_t** buffer, size_t* size,
                             size_t* reply_len);
    void (*parse_confrej)(sppp* sp, const uint8_t* packet, size_t len);
    void (*parse_confnak)(sppp* sp, const uint8_t* packet, size_t len);
};

extern const sppp_cp lcp, ipcp, ipv6cp, pap, chap;
extern const sppp_cp* const cps[IDX_COUNT];

// Event queue and the shared automaton.
void sppp_wq_add(workqueue* wq, sppp_work* work);
void sppp_wq_set(sppp_work* work, void (*func)(sppp*, void*), void* arg);
void sppp_wq_teardown(sppp* sp, sppp_work* work); // nothing can queue it again, and it has run
void sppp_cp_init(const sppp_cp* cp, sppp* sp);
void sppp_cp_fini(const sppp_cp* cp, sppp* sp);
void sppp_cp_input(const sppp_cp* cp, sppp* sp, mbuf* m);
void sppp_cp_send(sppp* sp, uint16_t proto, uint8_t code, uint8_t id, size_t len, const void* data);
void sppp_screply(const sppp_cp* cp, sppp* sp, uint8_t code, uint8_t id, size_t len, const void* data);
void sppp_up_event(sppp* sp, void* xcp);
void sppp_down_event(sppp* sp, void* xcp);
void sppp_open_event(sppp* sp, void* xcp);
void sppp_close_event(sppp* sp, void* xcp);
void sppp_to_event(sppp* sp, void* xcp);
void sppp_tls(const sppp_cp* cp, sppp* sp);
void sppp_tlf(const sppp_cp* cp, sppp* sp);
void sppp_null(sppp* sp);
void sppp_cp_change_state(const sppp_cp* cp, sppp* sp, int state);
void sppp_cp_timer_restart(const sppp_cp* cp, sppp* sp);
void sppp_cp_timer_stop(const sppp_cp* cp, sppp* sp);
void sppp_change_phase(sppp* sp, int phase);
void sppp_ifdown(sppp* sp, void* arg);

inline void sppp_queue_event(sppp* sp, const sppp_cp* cp, sppp_cp_event event)
{
    sppp_wq_add(sp->wq_cp, &sp->scp[cp->protoidx].work[event]);
}

// Helpers shared by the protocols.
uint8_t sppp_next_id(sppp* sp, uint8_t idx);
bool sppp_debug(const sppp* sp);
[[gnu::format(printf, 2, 3)]] void sppp_dlog(const sppp* sp, const char* format, ...);
[[gnu::format(printf, 3, 4)]] void sppp_log(const sppp* sp, int priority, const char* format, ...);
[[gnu::format(printf, 1, 2)]] void sppp_addlog(const char* format, ...);
void sppp_print_bytes(const uint8_t* bytes, size_t len);
void sppp_print_string(const char* bytes, size_t len);
const char* sppp_cp_type_name(uint8_t type, char* buffer, size_t size);
const char* sppp_state_name(int state);
const char* sppp_phase_name(int phase);
const char* sppp_proto_name(uint16_t proto, char* buffer, size_t size);
bool sppp_auth_role_in_use(const sppp* sp, const sppp_cp* cp);
void sppp_enqueue_control(sppp* sp, mbuf* m);
// Wipes and frees a name or secret of the authentication settings, and forgets it.
void sppp_free_string(char*& text, uint16_t& len);
size_t sppp_cp_max_data(const sppp* sp); // what a control packet can carry after its header
// What an authentication packet can carry after its header: it goes whole or not at all, in a cluster when
// it does not fit an mbuf, up to what the peer receives.
size_t sppp_auth_max_data(const sppp* sp);
// A control packet with its link and control headers for `len` bytes of data, which the caller writes at
// *data; null when memory is short. `len` must not exceed sppp_cp_max_data(), or sppp_auth_max_data() for
// authentication packets.
mbuf* sppp_control_packet(sppp* sp, uint16_t proto, uint8_t code, uint8_t id, size_t len, uint8_t** data);
// The packet with its first `len` bytes in one buffer (a cluster when they do not fit an mbuf), or null
// when memory is short or `len` exceeds a cluster; the packet is consumed either way.
mbuf* sppp_contiguous(mbuf* m, int len);
int sppp_ncp_check(const sppp* sp);

// A reply being collected: appends what fits and reports what does not.
struct reply_buffer {
    uint8_t* data;
    size_t size;
    size_t len;

    void append(const uint8_t* option, size_t olen, bool debug)
    {
        if (len + olen > size) {
            if (debug)
                sppp_addlog(" [overflow]");
            return;
        }
        memcpy(data + len, option, olen);
        len += olen;
    }
};

// The protocols' own entries, used across files.
void sppp_lcp_echo_input(sppp* sp, uint8_t code, uint8_t id, uint8_t* packet, size_t len);
void sppp_pap_input(sppp* sp, mbuf* m);
// Names an option of one protocol for the debug log, in `buffer` when it has no name of its own.
using sppp_opt_namer = const char* (*)(uint8_t type, char* buffer, size_t size);

// An option whose length runs past the end of its packet, with the bytes that were left for it.
struct sppp_option_overrun {
    uint8_t type, olen;
    size_t rem;
};

// Hands each whole option of the `len` bytes at `options` to visit(option, type, olen), in order, up to an
// option of length zero; with `name`, the debug log names each option before its visit. At an option that
// runs past the end the walk stops and returns false, after ending the debug line and logging `malformed`
// when it is given, and with the option in `overrun` when that is given.
template <typename Visit>
bool sppp_each_option(const sppp* sp, const uint8_t* options, size_t len, sppp_opt_namer name,
                      const char* malformed, Visit&& visit, sppp_option_overrun* overrun = nullptr)
{
    const bool debug = sppp_debug(sp);
    char nbuf[8];
    for (size_t rem = len; rem >= 2;) {
        const uint8_t type = options[0], olen = options[1];
        if (olen == 0)
            break;
        if (olen > rem) {
            if (overrun)
                *overrun = {type, olen, rem};
            if (malformed) {
                if (debug)
                    sppp_addlog("\n");
                sppp_log(sp, LOG_DEBUG, "%s", malformed);
            }
            return false;
        }
        if (name && debug)
            sppp_addlog(" %s", name(type, nbuf, sizeof nbuf));
        visit(options, type, olen);
        options += olen;
        rem -= olen;
    }
    return true;
}

void sppp_chap_input(sppp* sp, mbuf* m);
void sppp_chap_rcv_challenge_event(sppp* sp, void* xcp);
void sppp_get_ip_addrs(sppp* sp, uint32_t* src, uint32_t* dst);
[[nodiscard]] int sppp_params(sppp* sp, ioctl_word command, void* data);
void sppp_keepalive(void* arg);
[[nodiscard]] int sppp_output(ifnet* ifp, mbuf* m, const sockaddr* dst, const rtentry* rt);

// Keepalive list and callout.
extern sppp* spppq;
extern mutex* spppq_lock;
extern callout keepalive_ch;
extern unsigned sppp_keepalive_cnt;

// Reading big-endian fields at any alignment.
inline uint16_t sppp_get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t sppp_get32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void sppp_put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void sppp_put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The address and control bytes of a framed PPP frame, and the addresses of Cisco's framing.
inline constexpr uint8_t PPP_ALLSTATIONS = 0xff, PPP_UI = 0x03;
inline constexpr uint8_t CISCO_MULTICAST = 0x8f, CISCO_UNICAST = 0x0f;

// A control packet's header, after the PPP protocol field.
inline constexpr size_t LCP_HEADER_LEN = 4;

// The options of a received Configure-Nak or -Reject, walked as sppp_each_option() does; the debug line is
// ended after a whole walk.
template <typename Visit>
void sppp_each_answered_option(const sppp* sp, const uint8_t* h, size_t len, sppp_opt_namer name,
                               const char* malformed, Visit&& visit)
{
    const size_t olen_total = len > LCP_HEADER_LEN ? len - LCP_HEADER_LEN : 0;
    if (sppp_each_option(sp, h + LCP_HEADER_LEN, olen_total, name, malformed, visit) && sppp_debug(sp))
        sppp_addlog("\n");
}
