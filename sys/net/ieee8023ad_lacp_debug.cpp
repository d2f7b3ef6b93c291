// Debug output of the LACP machines, on when lacpdebug is non-zero.
#include "kern/log/printf.h"
#include "lib/string.h"
#include "net/ieee8023ad_impl.h"

int lacpdebug = 0;

static constexpr const char* lacp_state_bits[8] = {"ACTIVITY",   "TIMEOUT",      "AGGREGATION", "SYNC",
                                                   "COLLECTING", "DISTRIBUTING", "DEFAULTED",   "EXPIRED"};

[[gnu::format(printf, 2, 3)]] void lacp_dprintf(const lacp_port* lp, const char* format, ...)
{
    if (!lacpdebug)
        return;
    if (lp)
        printf("%s: ", lp->lp_agrport->port_ifp->if_xname);
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
}

const char* lacp_format_mac(const uint8_t* mac, char* buf, size_t size)
{
    snprintf(buf, size, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return buf;
}

const char* lacp_format_systemid(const lacp_peerinfo& p, char* buf, size_t size)
{
    char mac[24];
    snprintf(buf, size, "%04X,%s", lacp_get16(p.lip_systemid),
             lacp_format_mac(p.lip_systemid + 2, mac, sizeof mac));
    return buf;
}

const char* lacp_format_portid(const lacp_peerinfo& p, char* buf, size_t size)
{
    snprintf(buf, size, "%04X,%04X", lacp_get16(p.lip_portid), lacp_get16(p.lip_portid + 2));
    return buf;
}

const char* lacp_format_partner(const lacp_peerinfo& p, char* buf, size_t size)
{
    char system[40];
    char port[12];
    snprintf(buf, size, "(%s,%04X,%s)", lacp_format_systemid(p, system, sizeof system), lacp_get16(p.lip_key),
             lacp_format_portid(p, port, sizeof port));
    return buf;
}

const char* lacp_format_lagid(const lacp_peerinfo& a, const lacp_peerinfo& b, char* buf, size_t size)
{
    char x[LACP_LAGIDSTR_MAX], y[LACP_LAGIDSTR_MAX];
    snprintf(buf, size, "[%s,%s]", lacp_format_partner(a, x, sizeof x), lacp_format_partner(b, y, sizeof y));
    return buf;
}

const char* lacp_format_lagid_aggregator(const lacp_aggregator* la, char* buf, size_t size)
{
    if (la == nullptr) {
        snprintf(buf, size, "(none)");
        return buf;
    }
    return lacp_format_lagid(la->la_actor, la->la_partner, buf, size);
}

const char* lacp_format_state(uint8_t state, char* buf, size_t size)
{
    size_t used = 0;
    buf[0] = '\0';
    for (int bit = 0; bit < 8; bit++)
        if (state & (1u << bit))
            used += size_t(snprintf(buf + used, used < size ? size - used : 0, "%s%s", used ? "," : "",
                                    lacp_state_bits[bit]));
    return buf;
}

void lacp_dump_lacpdu(const lacpdu* du)
{
    if (!lacpdebug)
        return;
    char buf[LACP_LAGIDSTR_MAX], state[LACP_STATESTR_MAX];
    printf("actor=%s\n", lacp_format_partner(du->ldu_actor, buf, sizeof buf));
    printf("actor.state=%s\n", lacp_format_state(du->ldu_actor.lip_state, state, sizeof state));
    printf("partner=%s\n", lacp_format_partner(du->ldu_partner, buf, sizeof buf));
    printf("partner.state=%s\n", lacp_format_state(du->ldu_partner.lip_state, state, sizeof state));
    printf("maxdelay=%d\n", lacp_get16(du->ldu_collector_maxdelay));
}
