// IEEE 802.3ad link aggregation control: what its machines share among themselves. Everything here runs
// under the aggregation lock.
#pragma once

#include "net/ieee8023_tlv.h"
#include "net/ieee8023ad.h"
#include "net/if_agrvar.h"

inline constexpr uint8_t LACP_STATE_ACTIVITY = 0x01;
inline constexpr uint8_t LACP_STATE_TIMEOUT = 0x02;
inline constexpr uint8_t LACP_STATE_AGGREGATION = 0x04;
inline constexpr uint8_t LACP_STATE_SYNC = 0x08;
inline constexpr uint8_t LACP_STATE_COLLECTING = 0x10;
inline constexpr uint8_t LACP_STATE_DISTRIBUTING = 0x20;
inline constexpr uint8_t LACP_STATE_DEFAULTED = 0x40;
inline constexpr uint8_t LACP_STATE_EXPIRED = 0x80;

inline constexpr int LACP_FAST_PERIODIC_TIME = 1, LACP_SLOW_PERIODIC_TIME = 30;
inline constexpr int LACP_SHORT_TIMEOUT_TIME = 3, LACP_LONG_TIMEOUT_TIME = 90;
inline constexpr int LACP_AGGREGATE_WAIT_TIME = 2;

inline constexpr int SLOWPROTOCOLS_PDU_LEN = 124;
inline constexpr uint8_t SLOWPROTOCOLS_SUBTYPE_LACP = 1, SLOWPROTOCOLS_SUBTYPE_MARKER = 2;

struct [[gnu::packed]] lacpdu {
    uint8_t ldu_eh[ETHER_HDR_LEN];
    uint8_t ldu_subtype, ldu_version;
    tlvhdr ldu_tlv_actor;
    lacp_peerinfo ldu_actor;
    tlvhdr ldu_tlv_partner;
    lacp_peerinfo ldu_partner;
    tlvhdr ldu_tlv_collector;
    uint8_t ldu_collector_maxdelay[2];
    uint8_t ldu_resv0[12];
    tlvhdr ldu_tlv_term;
    uint8_t ldu_resv[50];
};
static_assert(sizeof(lacpdu) == SLOWPROTOCOLS_PDU_LEN);

inline constexpr lacp_peerinfo lacp_partner_admin = {{0xff, 0xff, 0, 0, 0, 0, 0, 0},
                                                     {0, 0},
                                                     {0xff, 0xff, 0, 0},
                                                     LACP_STATE_AGGREGATION | LACP_STATE_SYNC |
                                                         LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING,
                                                     {}};

inline bool lacp_active(const lacp_peerinfo& p) { return p.lip_state & LACP_STATE_ACTIVITY; }
inline bool lacp_aggregatable(const lacp_peerinfo& p) { return p.lip_state & LACP_STATE_AGGREGATION; }
inline bool lacp_timeout_short(const lacp_peerinfo& p) { return p.lip_state & LACP_STATE_TIMEOUT; }

inline uint16_t lacp_get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void lacp_put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline lacp_agr_state* lacp_state_of(agr_softc* sc) { return &sc->sc_iftprivate->as_lacpstate; }
inline agr_softc* lacp_agr_of(lacp_port* lp) { return lp->lp_agrport->port_agr; }

// Comparisons, byte-wise as memcmp (ieee8023ad_lacp.cpp).
int lacp_compare_systemid(const lacp_peerinfo& a, const lacp_peerinfo& b);
int lacp_compare_portid(const lacp_peerinfo& a, const lacp_peerinfo& b);
int lacp_compare_peerinfo(const lacp_peerinfo& a, const lacp_peerinfo& b);
uint16_t lacp_compose_key(lacp_port* lp);
[[nodiscard]] int lacp_take_pdu(ifnet* ifp, mbuf** mp);

// Debug output (ieee8023ad_lacp_debug.cpp).
extern int lacpdebug;
inline constexpr size_t LACP_LAGIDSTR_MAX = 82, LACP_STATESTR_MAX = 256;
[[gnu::format(printf, 2, 3)]] void lacp_dprintf(const lacp_port* lp, const char* format, ...);
const char* lacp_format_mac(const uint8_t* mac, char* buf, size_t size);
const char* lacp_format_systemid(const lacp_peerinfo& p, char* buf, size_t size);
const char* lacp_format_portid(const lacp_peerinfo& p, char* buf, size_t size);
const char* lacp_format_partner(const lacp_peerinfo& p, char* buf, size_t size);
const char* lacp_format_lagid(const lacp_peerinfo& a, const lacp_peerinfo& b, char* buf, size_t size);
const char* lacp_format_lagid_aggregator(const lacp_aggregator* la, char* buf, size_t size);
const char* lacp_format_state(uint8_t state, char* buf, size_t size);
void lacp_dump_lacpdu(const lacpdu* du);

// Selection, collecting and distributing (ieee8023ad_lacp_select.cpp).
void lacp_select(lacp_port* lp);
void lacp_unselect(lacp_port* lp);
void lacp_enable_collecting(lacp_port* lp);
void lacp_disable_collecting(lacp_port* lp);
void lacp_enable_distributing(lacp_port* lp);
void lacp_disable_distributing(lacp_port* lp);
void lacp_select_active_aggregator(lacp_agr_state* lsc);
void lacp_suppress_distributing(lacp_agr_state* lsc, lacp_aggregator* la);
void lacp_transit_expire(void* arg);

// The machines (ieee8023ad_lacp_sm_*.cpp) and their timers (ieee8023ad_lacp_timer.cpp).
inline void lacp_sm_assert_ntt(lacp_port* lp) { lp->lp_flags |= LACP_PORT_NTT; }
void lacp_sm_rx(lacp_port* lp, const lacpdu* du);
void lacp_sm_rx_set_expired(lacp_port* lp);
void lacp_sm_rx_timer(lacp_port* lp);
void lacp_sm_mux(lacp_port* lp);
void lacp_sm_mux_timer(lacp_port* lp);
void lacp_sm_ptx_tx_schedule(lacp_port* lp);
void lacp_sm_ptx_update_timeout(lacp_port* lp, uint8_t old_pstate);
void lacp_sm_ptx_timer(lacp_port* lp);
void lacp_sm_tx(lacp_port* lp);
[[nodiscard]] int lacp_xmit_lacpdu(lacp_port* lp);
void lacp_run_timers(lacp_port* lp);
