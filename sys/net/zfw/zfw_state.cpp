// Protocol state of a connection: a three-state machine for ICMP, ICMPv6, UDP and GRE, and for TCP a
// twelve-state machine driven by each segment's flags with a window check in each direction. All sequence
// comparisons are the sign of a 32-bit difference. The caller holds the connection's lock.
#include "abi/tcp.h"
#include "kern/log/printf.h"
#include "lib/string.h"
#include "net/zfw/zfw_impl.h"

namespace {

constexpr unsigned PROTO_ICMP = 1, PROTO_TCP = 6, PROTO_UDP = 17, PROTO_GRE = 47, PROTO_ICMPV6 = 58;
constexpr uint8_t KEEP = 255;
constexpr int32_t MAX_TIMEOUT = 2147483647;

// Segment classes from FIN, SYN and ACK.
enum tcp_class : unsigned { CLASS_INVALID, CLASS_SYN, CLASS_SYNACK, CLASS_ACK, CLASS_FIN, CLASS_COUNT };

unsigned tcp_flag_class(uint8_t flags)
{
    const unsigned index = (flags & (TH_FIN | TH_SYN)) | ((flags & TH_ACK) >> 2);
    return (0x2430140u >> (4 * index)) & 7;
}

// [state][flow][class]
constexpr uint8_t tcp_transitions[ZFW_TCPS_COUNT][2][CLASS_COUNT] = {
    /* closed */ {{0, 1, 0, 0, 0}, {0, 0, 0, 0, 0}},
    /* SYN sent */ {{0, KEEP, 0, 0, 0}, {0, 2, 3, 0, 0}},
    /* simultaneous SYN */ {{0, KEEP, 3, 0, 0}, {0, KEEP, 3, 0, 6}},
    /* SYN received */ {{0, KEEP, 0, 4, 5}, {0, 0, KEEP, KEEP, 6}},
    /* established */ {{0, 0, 0, KEEP, 5}, {0, 0, 0, KEEP, 6}},
    /* FIN sent */ {{0, 0, 0, KEEP, KEEP}, {0, 0, 0, 8, 9}},
    /* FIN received */ {{0, 0, 0, 7, 9}, {0, 0, 0, KEEP, KEEP}},
    /* close-wait */ {{0, 0, 0, KEEP, 10}, {0, 0, 0, KEEP, 10}},
    /* FIN-wait */ {{0, 0, 0, KEEP, 10}, {0, 0, 0, KEEP, 10}},
    /* closing */ {{0, 0, 0, 10, 0}, {0, 0, 0, 10, 0}},
    /* last-ACK */ {{0, 0, 0, 11, 0}, {0, 0, 0, 11, 0}},
    /* time-wait */ {{0, 1, 0, 0, 0}, {0, 0, 0, 0, 0}},
};

// Which of the five TCP timeouts each state takes: new, established, half-close, close, time-wait.
constexpr uint8_t tcp_timeout_map[ZFW_TCPS_COUNT] = {3, 0, 0, 0, 1, 2, 2, 2, 2, 3, 3, 4};

constexpr uint8_t generic_transitions[ZFW_STATE_GENERIC_COUNT][2] = {
    {ZFW_STATE_NEW, ZFW_STATE_CLOSED},
    {ZFW_STATE_NEW, ZFW_STATE_ESTABLISHED},
    {ZFW_STATE_ESTABLISHED, ZFW_STATE_ESTABLISHED},
};

// ICMPv6 queries are keyed by their identifier just as ICMP's are, and follow the same machine.
bool generic_proto(unsigned proto)
{
    return proto == PROTO_ICMP || proto == PROTO_ICMPV6 || proto == PROTO_UDP || proto == PROTO_GRE;
}

int32_t seqdiff(uint32_t a, uint32_t b) { return int32_t(a - b); }

// A side no segment has come from yet, as the connection's first segment left it. An end of 0 alone does
// not say so: a side's sequence numbers may wrap to exactly 0, and starting that side afresh would drop its
// window bound and its window scale. Only a side that never announced a window above one byte still looks
// unseen then, and it has next to nothing to lose.
bool unseen(const zfw_tcpstate& side) { return side.end == 0 && side.maxwin == 1 && side.wscale == 0; }

} // namespace

void zfw_state_sysinit(zfw_instance* zfw)
{
    const zfw_param params[] = {
        {"state.generic.timeout.closed", &zfw->generic_timeout[ZFW_STATE_CLOSED], 0, 0, MAX_TIMEOUT},
        {"state.generic.timeout.new", &zfw->generic_timeout[ZFW_STATE_NEW], 30, 0, MAX_TIMEOUT},
        {"state.generic.timeout.established", &zfw->generic_timeout[ZFW_STATE_ESTABLISHED], 60, 0,
         MAX_TIMEOUT},
        {"state.generic.timeout.gre", &zfw->generic_timeout_gre, 86400, 0, MAX_TIMEOUT},
    };
    zfw_param_register(zfw, params, sizeof params / sizeof params[0]);
    zfw_state_tcp_sysinit(zfw);
}

void zfw_state_sysfini(zfw_instance* zfw)
{
    zfw_state_tcp_sysfini(zfw);
    zfw_param_unregister(zfw, &zfw->generic_timeout[ZFW_STATE_CLOSED]);
}

void zfw_state_tcp_sysinit(zfw_instance* zfw)
{
    const zfw_param params[] = {
        {"state.tcp.max_ack_win", &zfw->tcp_max_ack_win, 66000, 0, MAX_TIMEOUT},
        {"state.tcp.strict_order_rst", &zfw->tcp_strict_order_rst, 1, 0, 1},
        {"state.tcp.timeout.new", &zfw->tcp_timeout[0], 30, 0, MAX_TIMEOUT},
        {"state.tcp.timeout.established", &zfw->tcp_timeout[1], 86400, 0, MAX_TIMEOUT},
        {"state.tcp.timeout.half_close", &zfw->tcp_timeout[2], 21600, 0, MAX_TIMEOUT},
        {"state.tcp.timeout.close", &zfw->tcp_timeout[3], 10, 0, MAX_TIMEOUT},
        {"state.tcp.timeout.time_wait", &zfw->tcp_timeout[4], 240, 0, MAX_TIMEOUT},
    };
    zfw_param_register(zfw, params, sizeof params / sizeof params[0]);
}

void zfw_state_tcp_sysfini(zfw_instance* zfw) { zfw_param_unregister(zfw, &zfw->tcp_max_ack_win); }

bool zfw_state_init(zfw_cache* cache, zfw_state* state)
{
    *state = {};
    if (generic_proto(cache->proto)) {
        state->state = ZFW_STATE_NEW;
        return true;
    }
    return cache->proto == PROTO_TCP && zfw_state_tcp(cache, state, ZFW_FLOW_FORW);
}

bool zfw_state_inspect(zfw_cache* cache, zfw_state* state, unsigned flow)
{
    if (generic_proto(cache->proto)) {
        if (state->state >= ZFW_STATE_GENERIC_COUNT)
            return false;
        state->state = generic_transitions[state->state][flow];
        return true;
    }
    return cache->proto == PROTO_TCP && zfw_state_tcp(cache, state, flow);
}

uint32_t zfw_state_etime(const zfw_instance* zfw, const zfw_state* state, unsigned proto)
{
    switch (proto) {
    case PROTO_ICMP:
    case PROTO_ICMPV6:
    case PROTO_UDP:
        return state->state < ZFW_STATE_GENERIC_COUNT ? uint32_t(zfw->generic_timeout[state->state]) : 0;
    case PROTO_GRE:
        return uint32_t(zfw->generic_timeout_gre);
    case PROTO_TCP:
        return zfw_state_tcp_timeout(zfw, state);
    default:
        return 0;
    }
}

uint32_t zfw_state_tcp_timeout(const zfw_instance* zfw, const zfw_state* state)
{
    return state->state < ZFW_TCPS_COUNT ? uint32_t(zfw->tcp_timeout[tcp_timeout_map[state->state]]) : 0;
}

void zfw_state_destroy(zfw_state* state) { state->state = ZFW_STATE_CLOSED; }

bool zfw_state_valid(const zfw_state* state, unsigned proto)
{
    if (proto == PROTO_TCP)
        return state->state < ZFW_TCPS_COUNT && state->tcp[0].wscale <= ZFW_MAX_WSCALE &&
               state->tcp[1].wscale <= ZFW_MAX_WSCALE;
    return state->state < ZFW_STATE_GENERIC_COUNT;
}

void zfw_state_dump(const zfw_state* state)
{
    const zfw_tcpstate& f = state->tcp[0];
    const zfw_tcpstate& t = state->tcp[1];
    printf("\tstate (%p) %d:\n\t\tF { end %u maxend %u mwin %u wscale %u }\n"
           "\t\tT { end %u maxend %u mwin %u wscale %u }\n",
           static_cast<const void*>(state), int(state->state), f.end, f.maxend, f.maxwin, f.wscale, t.end,
           t.maxend, t.maxwin, t.wscale);
}

bool zfw_state_tcp(zfw_cache* cache, zfw_state* state, unsigned flow)
{
    zfw_instance* zfw = cache->zfw;
    if (!(cache->info & ZFW_CACHE_TCP) || state->state >= ZFW_TCPS_COUNT)
        return false;
    const tcphdr* th = static_cast<const tcphdr*>(cache->l4);
    const uint8_t flags = th->th_flags;
    zfw_tcpstate* f = &state->tcp[flow];
    zfw_tcpstate* t = &state->tcp[!flow];

    uint8_t next;
    if (flags & TH_RST)
        next = state->state == ZFW_TCPS_TIME_WAIT ? KEEP : uint8_t(ZFW_TCPS_CLOSED);
    else
        next = tcp_transitions[state->state][flow][tcp_flag_class(flags)];
    // A SYN that opens the connection again, after a reset or from time-wait, begins sequence numbers that
    // the old windows know nothing of: it is the connection's first segment once more.
    if (next == ZFW_TCPS_SYN_SENT)
        state->tcp[0] = state->tcp[1] = {};

    uint32_t seq, ack, win;
    const unsigned length = zfw_tcpsaw(cache, &seq, &ack, &win);
    uint32_t end = seq + length;
    if (flags & TH_SYN)
        end++;
    if (flags & TH_FIN)
        end++;
    // A window scale may come from a saved state; it never shifts by more than the protocol allows.
    win = win ? win << min(f->wscale, uint32_t(ZFW_MAX_WSCALE)) : 1;

    const auto accept = [&]() {
        if (next != KEEP)
            state->state = next;
        return true;
    };

    if (f->maxwin == 0) {
        // The connection's first segment.
        f->end = end;
        f->maxend = end;
        f->maxwin = win;
        t->end = 0;
        t->maxend = 0;
        t->maxwin = 1;
        f->wscale = 0;
        t->wscale = 0;
        (void)zfw_fetch_tcpopts(cache, nullptr, &f->wscale);
        return accept();
    }
    if (unseen(*f)) {
        // This side's first segment, such as the SYN+ACK.
        f->end = end;
        f->maxend = end + 1;
        f->maxwin = win;
        f->wscale = 0;
        if (flags & TH_SYN)
            (void)zfw_fetch_tcpopts(cache, nullptr, &f->wscale);
    }
    if (!(flags & TH_ACK) || ((flags & TH_RST) && ack == 0))
        ack = t->end;

    if (flags & TH_RST) {
        if (seq == 0 && state->state == ZFW_TCPS_SYN_SENT)
            end = f->end; // a reset answering the first SYN
        else if (zfw->tcp_strict_order_rst && f->end - seq >= 2)
            return false;
    }
    if (seqdiff(end, f->maxend) > 0) {
        zfw_stats_inc(zfw, ZFW_STAT_INVALID_STATE_TCP1);
        return false;
    }
    if (int32_t(t->maxwin - f->end + seq) < 0) {
        zfw_stats_inc(zfw, ZFW_STAT_INVALID_STATE_TCP2);
        return false;
    }
    // The skew bound is computed wide: a large max_ack_win shifted by 14 does not fit 32 bits.
    const int64_t skew = seqdiff(t->end, ack);
    const int64_t bound = int64_t(uint32_t(zfw->tcp_max_ack_win)) << min(f->wscale, uint32_t(ZFW_MAX_WSCALE));
    if (skew < -int64_t(uint32_t(zfw->tcp_max_ack_win)) || skew > bound) {
        zfw_stats_inc(zfw, ZFW_STAT_INVALID_STATE_TCP3);
        return false;
    }
    if (skew < 0)
        t->end = ack;
    if (win > f->maxwin)
        f->maxwin = win;
    if (seqdiff(end, f->end) > 0)
        f->end = end;
    if (seqdiff(ack + win, t->maxend) >= 0)
        t->maxend = ack + win;
    return accept();
}
