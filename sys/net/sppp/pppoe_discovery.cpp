// PPPoE discovery, client side: find an access concentrator (PADI, PADO), obtain a session (PADR, PADS),
// end it (PADT), retry on fixed timers, and tell the PPP layer when the session comes and goes. Received
// PADI and PADR frames are another client's and ignored.
#include "abi/socket.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/psref.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "net/if_ether.h"
#include "net/sppp/pppoe_private.h"
#include "net/sppp/sppp_private.h"

// Tags.
enum : uint16_t {
    PPPOE_TAG_EOL = 0x0000,
    PPPOE_TAG_SNAME = 0x0101,
    PPPOE_TAG_ACNAME = 0x0102,
    PPPOE_TAG_HUNIQUE = 0x0103,
    PPPOE_TAG_ACCOOKIE = 0x0104,
    PPPOE_TAG_RELAYSID = 0x0110,
    PPPOE_TAG_MAX_PAYLOAD = 0x0120,
    PPPOE_TAG_SNAME_ERR = 0x0201,
    PPPOE_TAG_ACSYS_ERR = 0x0202,
    PPPOE_TAG_GENERIC_ERR = 0x0203,
};
static constexpr size_t TAG_HEADER_LEN = 4;
static constexpr size_t DISCOVERY_FRAME_MAX = 2048; // with the Ethernet header
static constexpr int PPPOE_DISC_MAXPADI = 4;
static constexpr int PPPOE_DISC_MAXPADR = 2;

static int disc_timeout() { return hz * 5; }
static int slow_retry() { return hz * 60; }

void pppoe_printf(const pppoe_softc* sc, const char* format, ...)
{
    if (sc == nullptr)
        return;
    const ifnet* ifp = &sc->sc_sppp.pp_if;
    if (!(ifp->if_flags & IFF_DEBUG))
        return;
    char text[160];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    printf("%s: %s", ifp->if_xname, text);
}

void pppoe_stop_timer(pppoe_softc* sc) { callout_stop(&sc->sc_timeout); }
static void pppoe_set_timer(pppoe_softc* sc, int ticks) { callout_schedule(&sc->sc_timeout, ticks); }

void pppoe_timeout_co(void* arg)
{
    auto* sc = static_cast<pppoe_softc*>(arg);
    if (atomic_cas_uint(&sc->sc_timeout_scheduled, 0, 1) == 0)
        workqueue_enqueue(sc->sc_timeout_wq, &sc->sc_timeout_wk, nullptr);
}

void pppoe_timeout_co_halt(void*) {}

static void free_tag_copy(uint8_t*& value, size_t& len)
{
    if (value)
        kmem_intr_free(value, len);
    value = nullptr;
    len = 0;
}

// A frame with room for the Ethernet header in front, or null.
static mbuf* pppoe_get_mbuf(size_t len)
{
    if (len + ETHER_HDR_LEN > DISCOVERY_FRAME_MAX)
        return nullptr;
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (m == nullptr)
        return nullptr;
    if (len + ETHER_HDR_LEN > size_t(MHLEN) && !m_clget(m, MB_DONTWAIT)) {
        m_freem(m);
        return nullptr;
    }
    m->data += ETHER_HDR_LEN;
    m->len = m->pkthdr.len = int(len);
    m->pkthdr.rcvif = 0;
    return m;
}

static uint8_t* put_header(uint8_t* p, uint8_t code, uint16_t session, size_t payload)
{
    p[0] = PPPOE_VERTYPE;
    p[1] = code;
    sppp_put16(p + 2, session);
    sppp_put16(p + 4, uint16_t(payload));
    return p + PPPOE_HEADER_LEN;
}

static uint8_t* put_tag(uint8_t* p, uint16_t type, const void* value, size_t len)
{
    sppp_put16(p, type);
    sppp_put16(p + 2, uint16_t(len));
    if (len)
        memcpy(p + TAG_HEADER_LEN, value, len);
    return p + TAG_HEADER_LEN + len;
}

static bool wants_max_payload(const pppoe_softc* sc) { return sc->sc_sppp.pp_if.if_mtu > PPPOE_MAXMTU; }

// The tags of a PADI or PADR, in the order they are sent.
struct request_tags {
    struct tag {
        uint16_t type;
        const void* value;
        size_t len;
    };
    tag tags[5];
    size_t count = 0;

    void add(uint16_t type, const void* value, size_t len) { tags[count++] = {type, value, len}; }
};

// Sends a PADI or PADR with the tags given, then the host-unique tag and, when our MTU is larger than
// PPPoE's own, the largest payload we take.
static int send_request(pppoe_softc* sc, uint8_t code, request_tags& tags)
{
    tags.add(PPPOE_TAG_HUNIQUE, &sc->sc_hunique, sizeof sc->sc_hunique);
    uint8_t mtu[2];
    if (wants_max_payload(sc)) {
        sppp_put16(mtu, uint16_t(sc->sc_sppp.pp_if.if_mtu));
        tags.add(PPPOE_TAG_MAX_PAYLOAD, mtu, sizeof mtu);
    }
    size_t payload = 0;
    for (size_t i = 0; i < tags.count; i++)
        payload += TAG_HEADER_LEN + tags.tags[i].len;
    mbuf* m = pppoe_get_mbuf(PPPOE_HEADER_LEN + payload);
    if (m == nullptr)
        return ENOBUFS;
    uint8_t* p = put_header(reinterpret_cast<uint8_t*>(m->data), code, 0, payload);
    for (size_t i = 0; i < tags.count; i++)
        p = put_tag(p, tags.tags[i].type, tags.tags[i].value, tags.tags[i].len);
    return pppoe_output(sc, m);
}

int pppoe_send_padi(pppoe_softc* sc)
{
    if (sc->sc_state > int(PPPOE_STATE_PADI_SENT))
        panic("pppoe_send_padi in state %d", sc->sc_state);
    request_tags tags;
    tags.add(PPPOE_TAG_SNAME, sc->sc_service_name, sc->sc_service_name_len);
    if (sc->sc_concentrator_name)
        tags.add(PPPOE_TAG_ACNAME, sc->sc_concentrator_name, sc->sc_concentrator_name_len);
    return send_request(sc, PPPOE_CODE_PADI, tags);
}

static int pppoe_send_padr(pppoe_softc* sc)
{
    if (sc->sc_state != int(PPPOE_STATE_PADR_SENT))
        return EIO;
    request_tags tags;
    tags.add(PPPOE_TAG_SNAME, sc->sc_service_name, sc->sc_service_name_len);
    if (sc->sc_ac_cookie_len)
        tags.add(PPPOE_TAG_ACCOOKIE, sc->sc_ac_cookie, sc->sc_ac_cookie_len);
    if (sc->sc_relay_sid_len)
        tags.add(PPPOE_TAG_RELAYSID, sc->sc_relay_sid, sc->sc_relay_sid_len);
    return send_request(sc, PPPOE_CODE_PADR, tags);
}

void pppoe_send_padt(ifnet* eth_if, unsigned session, const uint8_t* dest)
{
    mbuf* m = pppoe_get_mbuf(PPPOE_HEADER_LEN);
    if (m == nullptr)
        return;
    put_header(reinterpret_cast<uint8_t*>(m->data), PPPOE_CODE_PADT, uint16_t(session), 0);
    sockaddr dst{};
    dst.sa_len = sizeof dst;
    dst.sa_family = AF_UNSPEC;
    ether_header eh{};
    memcpy(eh.ether_dhost, dest, ETHER_ADDR_LEN);
    sppp_put16(eh.ether_type, ETHERTYPE_PPPOEDISC);
    memcpy(dst.sa_data, &eh, sizeof eh);
    m->flags &= ~(MF_BCAST | MF_MCAST);
    (void)eth_if->if_output(eth_if, m, &dst, nullptr);
}

static pppoe_softc* pppoe_find_softc_by_hunique(const uint8_t* token, size_t len, const ifnet* rcvif,
                                                rw_op lock)
{
    if (len != sizeof(uint64_t))
        return nullptr;
    pppoe_softc* found = nullptr;
    rw_enter(&pppoe_softc_list_lock, RW_READER);
    for (pppoe_softc* sc : pppoe_softc_list)
        if (memcmp(&sc->sc_hunique, token, len) == 0 && sc->sc_eth_if) {
            found = sc;
            break;
        }
    if (found)
        rw_enter(&found->sc_lock, lock);
    rw_exit(&pppoe_softc_list_lock);
    if (found == nullptr)
        return nullptr;
    if (found->sc_state != int(PPPOE_STATE_PADI_SENT) && found->sc_state != int(PPPOE_STATE_PADR_SENT)) {
        pppoe_printf(found, "host unique tag found, but it belongs to a connection in state %d\n",
                     found->sc_state);
        rw_exit(&found->sc_lock);
        return nullptr;
    }
    if (found->sc_eth_if != rcvif) {
        pppoe_printf(found, "wrong interface, not accepting host unique\n");
        rw_exit(&found->sc_lock);
        return nullptr;
    }
    return found;
}

pppoe_softc* pppoe_find_softc_by_session(unsigned session, const ifnet* rcvif, rw_op lock)
{
    if (session == 0)
        return nullptr;
    pppoe_softc* found = nullptr;
    rw_enter(&pppoe_softc_list_lock, RW_READER);
    for (pppoe_softc* sc : pppoe_softc_list)
        if (sc->sc_state == int(PPPOE_STATE_SESSION) && sc->sc_session == session && sc->sc_eth_if == rcvif) {
            found = sc;
            break;
        }
    if (found)
        rw_enter(&found->sc_lock, lock);
    rw_exit(&pppoe_softc_list_lock);
    return found;
}

// Copies a tag's value over a stored one; false when memory runs short.
static bool replace_tag_copy(uint8_t*& stored, size_t& stored_len, const uint8_t* value, size_t len)
{
    free_tag_copy(stored, stored_len);
    if (value == nullptr || len == 0)
        return true;
    stored = static_cast<uint8_t*>(kmem_intr_alloc(len, KM_NOSLEEP));
    if (stored == nullptr)
        return false;
    memcpy(stored, value, len);
    stored_len = len;
    return true;
}

// A tag's value as first received; later copies of the tag are ignored.
struct first_tag {
    const uint8_t* value = nullptr;
    size_t len = 0;
    bool seen = false;

    void take(const uint8_t* tag_value, size_t tag_len)
    {
        if (seen)
            return;
        seen = true;
        value = tag_value;
        len = tag_len;
    }
};

struct received_tags {
    first_tag hunique, ac_name, ac_cookie, relay_sid;
};

// Walks the tags; false when the frame is to be dropped.
static bool parse_tags(const uint8_t* p, size_t len, received_tags& tags)
{
    while (len >= TAG_HEADER_LEN) {
        const uint16_t type = sppp_get16(p);
        const size_t tlen = sppp_get16(p + 2);
        if (TAG_HEADER_LEN + tlen > len)
            return false;
        const uint8_t* value = p + TAG_HEADER_LEN;
        switch (type) {
        case PPPOE_TAG_EOL:
            return true;
        case PPPOE_TAG_HUNIQUE:
            tags.hunique.take(value, tlen);
            break;
        case PPPOE_TAG_ACNAME:
            tags.ac_name.take(value, tlen);
            break;
        case PPPOE_TAG_ACCOOKIE:
            tags.ac_cookie.take(value, tlen);
            break;
        case PPPOE_TAG_RELAYSID:
            tags.relay_sid.take(value, tlen);
            break;
        case PPPOE_TAG_SNAME_ERR:
        case PPPOE_TAG_ACSYS_ERR:
        case PPPOE_TAG_GENERIC_ERR:
            return false;
        default:
            break;
        }
        p += TAG_HEADER_LEN + tlen;
        len -= TAG_HEADER_LEN + tlen;
    }
    return true;
}

static void pado_input(const ether_header* eh, const received_tags& tags, const ifnet* rcvif)
{
    pppoe_softc* sc = pppoe_find_softc_by_hunique(tags.hunique.value, tags.hunique.len, rcvif, RW_WRITER);
    if (sc == nullptr)
        return;
    if (sc->sc_state != int(PPPOE_STATE_PADI_SENT)) {
        pppoe_printf(sc, "received unexpected PADO\n");
        rw_exit(&sc->sc_lock);
        return;
    }
    // With a concentrator named, any other that answers is passed over, however quick.
    if (sc->sc_concentrator_name &&
        (tags.ac_name.len != sc->sc_concentrator_name_len ||
         (tags.ac_name.len && memcmp(tags.ac_name.value, sc->sc_concentrator_name, tags.ac_name.len) != 0))) {
        pppoe_printf(sc, "PADO from another concentrator ignored\n");
        rw_exit(&sc->sc_lock);
        return;
    }
    if (!replace_tag_copy(sc->sc_ac_cookie, sc->sc_ac_cookie_len, tags.ac_cookie.value, tags.ac_cookie.len)) {
        pppoe_printf(sc, "FATAL: could not allocate memory for AC cookie\n");
        rw_exit(&sc->sc_lock);
        return;
    }
    if (!replace_tag_copy(sc->sc_relay_sid, sc->sc_relay_sid_len, tags.relay_sid.value, tags.relay_sid.len)) {
        pppoe_printf(sc, "FATAL: could not allocate memory for relay SID\n");
        rw_exit(&sc->sc_lock);
        return;
    }
    memcpy(sc->sc_dest, eh->ether_shost, ETHER_ADDR_LEN);
    pppoe_stop_timer(sc);
    sc->sc_padr_retried = 0;
    sc->sc_state = int(PPPOE_STATE_PADR_SENT);
    const int error = pppoe_send_padr(sc);
    if (error == ENOBUFS) {
        pppoe_printf(sc, "PADO is too large, drop it\n");
        sc->sc_state = int(PPPOE_STATE_PADI_SENT);
        memcpy(sc->sc_dest, etherbroadcastaddr, ETHER_ADDR_LEN);
        pppoe_set_timer(sc, disc_timeout() * (sc->sc_padi_retried + 1));
    } else {
        if (error)
            pppoe_printf(sc, "failed to send PADR, error=%d\n", error);
        pppoe_set_timer(sc, disc_timeout() * (sc->sc_padr_retried + 1));
    }
    rw_exit(&sc->sc_lock);
}

static void pads_input(const ether_header* eh, const pppoehdr* ph, const received_tags& tags,
                       const ifnet* rcvif)
{
    pppoe_softc* sc = pppoe_find_softc_by_hunique(tags.hunique.value, tags.hunique.len, rcvif, RW_WRITER);
    if (sc == nullptr)
        return;
    // Only the concentrator whose PADO we answered with a PADR may give the session: before that the
    // destination is still the broadcast address.
    if (sc->sc_state != int(PPPOE_STATE_PADR_SENT)) {
        pppoe_printf(sc, "received unexpected PADS\n");
        rw_exit(&sc->sc_lock);
        return;
    }
    if (memcmp(sc->sc_dest, eh->ether_shost, ETHER_ADDR_LEN) != 0) {
        rw_exit(&sc->sc_lock);
        return;
    }
    // Session 0 is the concentrator's refusal (RFC 2516, with an error tag): no session; the PADR timer
    // goes on asking.
    if (ph->session == 0) {
        pppoe_printf(sc, "PADS refused the session\n");
        rw_exit(&sc->sc_lock);
        return;
    }
    sc->sc_session = ph->session;
    pppoe_stop_timer(sc);
    pppoe_printf(sc, "session 0x%x connected\n", sc->sc_session);
    sc->sc_state = int(PPPOE_STATE_SESSION);
    rw_exit(&sc->sc_lock);
    sc->sc_sppp.pp_up(&sc->sc_sppp);
}

static void padt_input(const ether_header* eh, const pppoehdr* ph, const ifnet* rcvif)
{
    pppoe_softc* sc = pppoe_find_softc_by_session(ph->session, rcvif, RW_WRITER);
    if (sc == nullptr)
        return;
    if (memcmp(sc->sc_dest, eh->ether_shost, ETHER_ADDR_LEN) != 0) {
        rw_exit(&sc->sc_lock);
        return;
    }
    pppoe_clear_softc(sc, "received PADT");
    if (pppoe_ifnet(sc)->if_flags & IFF_RUNNING) {
        pppoe_printf(sc, "wait for reconnect\n");
        pppoe_set_timer(sc, disc_timeout());
    }
    rw_exit(&sc->sc_lock);
}

void pppoe_disc_input(mbuf* m0)
{
    mbuf_chain m(m0);
    if (!pppoe_any_softc())
        return;
    const int min_len = int(ETHER_HDR_LEN + PPPOE_HEADER_LEN);
    if (m->pkthdr.len < min_len)
        return;
    *m.out() = sppp_contiguous(m.release(), min_len);
    if (m == nullptr)
        return;
    const auto* ph0 = reinterpret_cast<const pppoehdr*>(m->data + ETHER_HDR_LEN);
    if (ph0->vertype != PPPOE_VERTYPE)
        return;
    const int total = min_len + int(ph0->plen);
    if (total > m->pkthdr.len)
        return;
    if (total < m->pkthdr.len)
        m_adj(m, total - m->pkthdr.len);
    *m.out() = sppp_contiguous(m.release(), total);
    if (m == nullptr)
        return;
    const auto* eh = reinterpret_cast<const ether_header*>(m->data);
    const auto* ph = reinterpret_cast<const pppoehdr*>(m->data + ETHER_HDR_LEN);
    received_tags tags;
    if (!parse_tags(reinterpret_cast<const uint8_t*>(m->data) + min_len, size_t(ph->plen), tags))
        return;

    psref ref;
    ifnet* rcvif = if_get_byindex(m->pkthdr.rcvif, &ref);
    switch (ph->code) {
    case PPPOE_CODE_PADI:
    case PPPOE_CODE_PADR:
        break;
    case PPPOE_CODE_PADO:
        if (rcvif && tags.hunique.value)
            pado_input(eh, tags, rcvif);
        break;
    case PPPOE_CODE_PADS:
        if (rcvif && tags.hunique.value)
            pads_input(eh, ph, tags, rcvif);
        break;
    case PPPOE_CODE_PADT:
        if (rcvif)
            padt_input(eh, ph, rcvif);
        break;
    default:
        if (tags.hunique.value) {
            pppoe_softc* sc =
                pppoe_find_softc_by_hunique(tags.hunique.value, tags.hunique.len, rcvif, RW_READER);
            if (sc) {
                pppoe_printf(sc, "unknown code (0x%04x) session = 0x%04x\n", ph->code, unsigned(ph->session));
                rw_exit(&sc->sc_lock);
            }
        }
        break;
    }
    if (rcvif)
        if_put(rcvif, &ref);
}

// Ends the session state; the caller holds sc_lock as writer and does again afterwards.
void pppoe_clear_softc(pppoe_softc* sc, const char* message)
{
    pppoe_stop_timer(sc);
    pppoe_printf(sc, "session 0x%x terminated, %s\n", sc->sc_session, message);
    sc->sc_state = int(PPPOE_STATE_INITIAL);
    rw_exit(&sc->sc_lock);
    sc->sc_sppp.pp_down(&sc->sc_sppp);
    rw_enter(&sc->sc_lock, RW_WRITER);
    memcpy(sc->sc_dest, etherbroadcastaddr, ETHER_ADDR_LEN);
    free_tag_copy(sc->sc_ac_cookie, sc->sc_ac_cookie_len);
    free_tag_copy(sc->sc_relay_sid, sc->sc_relay_sid_len);
    sc->sc_session = 0;
}

static void send_first_padi(pppoe_softc* sc)
{
    if (const int error = pppoe_send_padi(sc))
        pppoe_printf(sc, "failed to send PADI, error=%d\n", error);
}

void pppoe_timeout_wk(work*, void* arg)
{
    auto* sc = static_cast<pppoe_softc*>(arg);
    atomic_swap_uint(&sc->sc_timeout_scheduled, 0);
    pppoe_printf(sc, "timeout\n");
    rw_enter(&sc->sc_lock, RW_WRITER);
    switch (sc->sc_state) {
    case int(PPPOE_STATE_INITIAL):
        if (sc->sc_detaching)
            break;
        sc->sc_state = int(PPPOE_STATE_PADI_SENT);
        sc->sc_padi_retried = sc->sc_padr_retried = 0;
        send_first_padi(sc);
        pppoe_set_timer(sc, disc_timeout());
        break;
    case int(PPPOE_STATE_PADI_SENT): {
        int retry;
        sc->sc_padi_retried++;
        if (sc->sc_padi_retried < PPPOE_DISC_MAXPADI) {
            retry = disc_timeout() * sc->sc_padi_retried;
        } else if (pppoe_ifnet(sc)->if_flags & IFF_LINK1) {
            pppoe_printf(sc, "could not establish connection\n");
            sc->sc_state = int(PPPOE_STATE_CLOSING);
            rw_exit(&sc->sc_lock);
            sc->sc_sppp.pp_down(&sc->sc_sppp);
            rw_enter(&sc->sc_lock, RW_WRITER);
            memcpy(sc->sc_dest, etherbroadcastaddr, ETHER_ADDR_LEN);
            sc->sc_state = int(PPPOE_STATE_INITIAL);
            break;
        } else {
            retry = slow_retry();
        }
        if (const int error = pppoe_send_padi(sc)) {
            sc->sc_padi_retried--;
            pppoe_printf(sc, "failed to transmit PADI, error=%d\n", error);
        }
        pppoe_set_timer(sc, retry);
        break;
    }
    case int(PPPOE_STATE_PADR_SENT):
        sc->sc_padr_retried++;
        if (sc->sc_padr_retried < PPPOE_DISC_MAXPADR) {
            if (const int error = pppoe_send_padr(sc))
                pppoe_printf(sc, "failed to send PADR, error=%d", error);
            pppoe_set_timer(sc, disc_timeout() * (sc->sc_padr_retried + 1));
            break;
        }
        memcpy(sc->sc_dest, etherbroadcastaddr, ETHER_ADDR_LEN);
        sc->sc_state = int(PPPOE_STATE_PADI_SENT);
        sc->sc_padi_retried = sc->sc_padr_retried = 0;
        send_first_padi(sc);
        pppoe_set_timer(sc, disc_timeout() * (sc->sc_padi_retried + 1));
        break;
    case int(PPPOE_STATE_CLOSING):
        pppoe_printf(sc, "disconnecting\n");
        if (sc->sc_eth_if)
            pppoe_send_padt(sc->sc_eth_if, sc->sc_session, sc->sc_dest);
        sc->sc_state = int(PPPOE_STATE_INITIAL);
        memcpy(sc->sc_dest, etherbroadcastaddr, ETHER_ADDR_LEN);
        free_tag_copy(sc->sc_ac_cookie, sc->sc_ac_cookie_len);
        free_tag_copy(sc->sc_relay_sid, sc->sc_relay_sid_len);
        sc->sc_session = 0;
        rw_exit(&sc->sc_lock);
        sc->sc_sppp.pp_down(&sc->sc_sppp);
        rw_enter(&sc->sc_lock, RW_WRITER);
        break;
    default:
        break;
    }
    rw_exit(&sc->sc_lock);
}

void pppoe_tls(sppp* sp)
{
    auto* sc = reinterpret_cast<pppoe_softc*>(sp);
    rw_enter(&sc->sc_lock, RW_READER);
    if (sc->sc_state == int(PPPOE_STATE_INITIAL)) {
        int delay = hz / 10;
        if (sp->pp_phase == SPPP_PHASE_ESTABLISH && sp->pp_auth_failures > 0)
            delay = min(hz * 15 * sp->pp_auth_failures, hz * 60);
        pppoe_set_timer(sc, delay);
    }
    rw_exit(&sc->sc_lock);
}

void pppoe_tlf(sppp* sp)
{
    auto* sc = reinterpret_cast<pppoe_softc*>(sp);
    rw_enter(&sc->sc_lock, RW_WRITER);
    if (sc->sc_state < int(PPPOE_STATE_SESSION)) {
        pppoe_stop_timer(sc);
        sc->sc_state = int(PPPOE_STATE_INITIAL);
        sc->sc_padi_retried = sc->sc_padr_retried = 0;
        memcpy(sc->sc_dest, etherbroadcastaddr, ETHER_ADDR_LEN);
    } else {
        sc->sc_state = int(PPPOE_STATE_CLOSING);
        pppoe_set_timer(sc, hz / 50);
    }
    rw_exit(&sc->sc_lock);
}
