// PPPoE interfaces: what discovery and the interface share. Each record's sc_lock (reader/writer) guards
// it; pppoe_softc_list_lock comes before any record's lock and is let go once the record is found. The
// record lock is never held across the PPP layer's up and down callbacks or sppp_ioctl.
#pragma once

#include "abi/if_ether.h"
#include "abi/if_sppp.h"
#include "lib/endian.h"
#include "net/if_spppvar.h"

struct pppoe_softc {
    sppp sc_sppp; // first: interface, PPP record and PPPoE record share an address
    list_link<pppoe_softc> sc_list;
    ifnet* sc_eth_if;
    uint64_t sc_hunique;
    int sc_state; // PPPOE_STATE_*
    uint8_t sc_dest[ETHER_ADDR_LEN];
    uint16_t sc_session;
    char* sc_service_name;
    size_t sc_service_name_len;
    char* sc_concentrator_name;
    size_t sc_concentrator_name_len;
    uint8_t* sc_ac_cookie;
    size_t sc_ac_cookie_len;
    uint8_t* sc_relay_sid;
    size_t sc_relay_sid_len;
    callout sc_timeout;
    workqueue* sc_timeout_wq;
    work sc_timeout_wk;
    volatile uint32_t sc_timeout_scheduled;
    int sc_padi_retried;
    int sc_padr_retried;
    rwlock sc_lock;
    bool sc_detaching;
};

inline pppoe_softc* pppoe_of(ifnet* ifp) { return reinterpret_cast<pppoe_softc*>(ifp); }
inline ifnet* pppoe_ifnet(pppoe_softc* sc) { return &sc->sc_sppp.pp_if; }

using pppoe_list = list<pppoe_softc, &pppoe_softc::sc_list>;
extern pppoe_list pppoe_softc_list;
extern rwlock pppoe_softc_list_lock;
bool pppoe_any_softc(); // whether any PPPoE interface exists, so that input is worth looking at

// PPPoE header and codes.
struct pppoehdr {
    uint8_t vertype;
    uint8_t code;
    be16 session;
    be16 plen;
};
static_assert(sizeof(pppoehdr) == 6);

inline constexpr uint8_t PPPOE_VERTYPE = 0x11;
inline constexpr uint8_t PPPOE_CODE_PADI = 0x09, PPPOE_CODE_PADO = 0x07, PPPOE_CODE_PADR = 0x19,
                         PPPOE_CODE_PADS = 0x65, PPPOE_CODE_PADT = 0xa7;
inline constexpr size_t PPPOE_HEADER_LEN = sizeof(pppoehdr);
inline constexpr size_t PPPOE_MAXMTU = 1492;
inline constexpr size_t PPPOE_OVERHEAD = 8; // the PPPoE header and the PPP protocol field

// Discovery.
void pppoe_disc_input(mbuf* m);
void pppoe_timeout_wk(work* wk, void* arg);
void pppoe_timeout_co(void* arg);
void pppoe_timeout_co_halt(void* arg);
void pppoe_tls(sppp* sp);
void pppoe_tlf(sppp* sp);
void pppoe_clear_softc(pppoe_softc* sc, const char* message);
void pppoe_send_padt(ifnet* eth_if, unsigned session, const uint8_t* dest);
void pppoe_stop_timer(pppoe_softc* sc);
void pppoe_printf(const pppoe_softc* sc, const char* format, ...) __attribute__((format(printf, 2, 3)));
pppoe_softc* pppoe_find_softc_by_session(unsigned session, const ifnet* rcvif, rw_op lock);
[[nodiscard]] int pppoe_output(pppoe_softc* sc, mbuf* m);
