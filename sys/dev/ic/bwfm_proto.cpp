// bwfm's side of the firmware conversation: BCDC control messages and their request ids, the firmware
// variables built on them, blob downloads, and the event path from a received event frame to the 802.11
// state and the scan results.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "dev/ic/bwfm.h"
#include "dev/ic/bwfm_reg.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "lib/string.h"

namespace {

// A firmware that keeps answering older requests must not hold the caller for ever.
constexpr unsigned BWFM_BCDC_MAX_STALE = 8;

const char* xname(bwfm_softc* sc) { return device_xname(sc->sc_dev); }

// The zeroed message buffer of one request, kept off the stack.
struct bcdc_buffer {
    // Allocated with KM_SLEEP, so building one may sleep and belongs in thread context only. The
    // destructor frees with the same BWFM_BCDC_BUFLEN, and copying is deleted because two owners
    // would free the bytes twice.
    char* bytes = static_cast<char*>(kmem_zalloc(BWFM_BCDC_BUFLEN, KM_SLEEP));
    bcdc_buffer() = default;
    bcdc_buffer(const bcdc_buffer&) = delete;
    ~bcdc_buffer() { kmem_free(bytes, BWFM_BCDC_BUFLEN); }
    bwfm_proto_bcdc_dcmd_hdr* header() { return reinterpret_cast<bwfm_proto_bcdc_dcmd_hdr*>(bytes); }
    char* payload() { return bytes + sizeof(bwfm_proto_bcdc_dcmd_hdr); }
};

// Sends the message and reads answers until one carries its request id. The answer stays in `msg`; its
// length, header included, goes to *received.
int bcdc_exchange(bwfm_softc* sc, bcdc_buffer& msg, int ifidx, int cmd, uint32_t flags, const void* data,
                  size_t len, size_t* received)
{
    // The firmware keeps one answer: a second request sent before the first was read would take it.
    mutex_guard held(sc->sc_ctl_lock);
    // Ids are taken under the lock, so no two requests in flight share one. The 16-bit counter
    // wraps from 65535 to 0, which is harmless because an id is only compared with the answers
    // read before the lock is dropped.
    const uint16_t reqid = sc->sc_bcdc_reqid++;
    if (len > BWFM_DCMD_SMLEN)
        return 1;
    // The header lives inside the message buffer, so after each receive `h` shows the answer's
    // fields and no longer the request's. Later tests must therefore use `reqid` and `len`, not
    // `h`.
    bwfm_proto_bcdc_dcmd_hdr* h = msg.header();
    h->cmd = uint32_t(cmd);
    h->len = uint32_t(len);
    // Flag bits sit at the bottom, the interface from bit 12 and the id from bit 16. A set request
    // on interface 1 with id 0x12 gives 0x2 | 0x1000 | 0x120000 = 0x121002, and masking and
    // shifting an answer's flags gives 0x12 back.
    h->flags =
        flags | uint32_t(ifidx) << BWFM_BCDC_DCMD_IF_SHIFT | uint32_t(reqid) << BWFM_BCDC_DCMD_ID_SHIFT;
    if (data)
        memcpy(msg.payload(), data, len);
    if (sc->sc_bus_ops->bs_txctl(sc, msg.bytes, len + sizeof *h))
        return 1;
    for (unsigned stale = 0;; stale++) {
        // Set afresh in each round, because bs_rxctl takes it by address: a short stale answer
        // must not shrink the room offered for the next one.
        size_t got = len + sizeof *h;
        if (sc->sc_bus_ops->bs_rxctl(sc, msg.bytes, &got))
            return 1;
        if ((uint32_t(h->flags) & BWFM_BCDC_DCMD_ID_MASK) >> BWFM_BCDC_DCMD_ID_SHIFT == reqid) {
            *received = got;
            return 0;
        }
        // An answer with another id belongs to an earlier request and is dropped. The eighth such
        // answer in a row ends the wait with ETIMEDOUT; a failing bus call ends it sooner with 1.
        if (stale + 1 == BWFM_BCDC_MAX_STALE) {
            printf("%s: no answer to request %u of command %d\n", xname(sc), reqid, cmd);
            return ETIMEDOUT;
        }
    }
}

// Takes the firmware's own verdict from an answer that did arrive. The status word counts only
// when the error bit is set; otherwise the result is 0, whatever the word holds.
int bcdc_status(bcdc_buffer& msg)
{
    return uint32_t(msg.header()->flags) & BWFM_BCDC_DCMD_ERROR ? int(uint32_t(msg.header()->status)) : 0;
}

// `buf` goes out as the request's payload and is then overwritten with the answer's, while `*len`
// is the size in both directions and may come back smaller. If the exchange itself fails, both are
// left as they were.
int bwfm_proto_bcdc_query_dcmd(bwfm_softc* sc, int ifidx, int cmd, char* buf, size_t* len)
{
    bcdc_buffer msg;
    size_t received = 0;
    if (const int error = bcdc_exchange(sc, msg, ifidx, cmd, 0, buf, *len, &received))
        return error;
    if (buf) {
        if (received < *len)
            *len = received;
        memcpy(buf, msg.payload(), *len);
    }
    // Read after the copy, so a caller whose command the firmware refused still gets the answer's
    // payload along with the error.
    return bcdc_status(msg);
}

int bwfm_proto_bcdc_set_dcmd(bwfm_softc* sc, int ifidx, int cmd, const char* buf, size_t len)
{
    bcdc_buffer msg;
    size_t received = 0;
    if (const int error = bcdc_exchange(sc, msg, ifidx, cmd, BWFM_BCDC_DCMD_SET, buf, len, &received))
        return error;
    return bcdc_status(msg);
}

// The request of a firmware variable: its name, a NUL and the value bytes.
struct var_buffer {
    // Declared before `bytes` on purpose: members are initialised in declaration order, and the
    // allocation uses `size`. A 7-character name with a 4-byte value makes 7 + 1 + 4 = 12 bytes.
    size_t size;
    char* bytes;
    var_buffer(const char* name, const void* value, size_t len)
        : size(strlen(name) + 1 + len), bytes(static_cast<char*>(kmem_zalloc(size, KM_SLEEP)))
    {
        memcpy(bytes, name, strlen(name) + 1);
        if (value)
            memcpy(bytes + strlen(name) + 1, value, len);
    }
    var_buffer(const var_buffer&) = delete;
    ~var_buffer() { kmem_free(bytes, size); }
};

} // namespace

const bwfm_proto_ops bwfm_proto_bcdc_ops = {
    .proto_query_dcmd = bwfm_proto_bcdc_query_dcmd,
    .proto_set_dcmd = bwfm_proto_bcdc_set_dcmd,
};

// A shortened length ends up in this function's own copy of `len`, so the caller learns the status
// but not how many bytes were answered. Interface 0 is used for all the helpers from here on.
int bwfm_fwvar_cmd_get_data(bwfm_softc* sc, int cmd, void* data, size_t len)
{
    return sc->sc_proto_ops->proto_query_dcmd(sc, 0, cmd, static_cast<char*>(data), &len);
}

int bwfm_fwvar_cmd_set_data(bwfm_softc* sc, int cmd, const void* data, size_t len)
{
    return sc->sc_proto_ops->proto_set_dcmd(sc, 0, cmd, static_cast<const char*>(data), len);
}

int bwfm_fwvar_cmd_get_int(bwfm_softc* sc, int cmd, uint32_t* value)
{
    // The present `*value` is sent along as the request's payload, so callers must set it before
    // the call. The le32 puts the word in the firmware's byte order on the way out and back to the
    // host's on return.
    le32 word = *value;
    const int error = bwfm_fwvar_cmd_get_data(sc, cmd, &word, sizeof word);
    *value = word;
    return error;
}

int bwfm_fwvar_cmd_set_int(bwfm_softc* sc, int cmd, uint32_t value)
{
    const le32 word = value;
    return bwfm_fwvar_cmd_set_data(sc, cmd, &word, sizeof word);
}

int bwfm_fwvar_var_get_data(bwfm_softc* sc, const char* name, void* data, size_t len)
{
    // The contents of `data` go out behind the name, so all `len` bytes must be readable and not
    // just writable.
    var_buffer request(name, data, len);
    size_t size = request.size;
    const int error = sc->sc_proto_ops->proto_query_dcmd(sc, 0, int(BWFM_C_GET_VAR), request.bytes, &size);
    // The answer is laid over the start of the request, where the name stood, so the value is
    // copied from offset 0 and not from behind the NUL.
    memcpy(data, request.bytes, min(len, request.size));
    return error;
}

int bwfm_fwvar_var_set_data(bwfm_softc* sc, const char* name, const void* data, size_t len)
{
    // Name, NUL and value together must fit in BWFM_DCMD_SMLEN (8192 bytes), or bcdc_exchange
    // refuses the message before anything is sent.
    var_buffer request(name, data, len);
    return sc->sc_proto_ops->proto_set_dcmd(sc, 0, int(BWFM_C_SET_VAR), request.bytes, request.size);
}

int bwfm_fwvar_var_get_int(bwfm_softc* sc, const char* name, uint32_t* value)
{
    le32 word = *value;
    const int error = bwfm_fwvar_var_get_data(sc, name, &word, sizeof word);
    *value = word;
    return error;
}

int bwfm_fwvar_var_set_int(bwfm_softc* sc, const char* name, uint32_t value)
{
    const le32 word = value;
    return bwfm_fwvar_var_set_data(sc, name, &word, sizeof word);
}

// Sends a blob as a run of set requests for one variable, each holding a bwfm_dload_data header
// and up to 1400 bytes. Nothing is returned: a failure is only printed, and the descriptor is
// reset on every path.
void bwfm_process_blob(bwfm_softc* sc, const char* var, bwfm_blob* blob)
{
    if (blob->data == nullptr || blob->size == 0) {
        *blob = {};
        return;
    }
    auto* record = static_cast<bwfm_dload_data*>(kmem_zalloc(sizeof(bwfm_dload_data), KM_SLEEP));
    for (size_t off = 0; off < blob->size;) {
        const size_t chunk = min(blob->size - off, BWFM_DLOAD_MAX_LEN);
        // The first and last chunks are marked so that the firmware can tell where the blob starts
        // and stops. A 3000-byte blob goes as 1400, 1400 and 200 bytes with flags 0x1002, 0x1000
        // and 0x1004; one that fits a single chunk carries both marks, 0x1006.
        uint16_t flag = BWFM_DLOAD_FLAG_HANDLER_VER_1;
        if (off == 0)
            flag |= BWFM_DLOAD_FLAG_BEGIN;
        if (off + chunk == blob->size)
            flag |= BWFM_DLOAD_FLAG_END;
        record->flag = flag;
        record->dload_type = BWFM_DLOAD_TYPE_CLM;
        record->len = uint32_t(chunk);
        record->crc = 0;
        memcpy(record->data, blob->data + off, chunk);
        // Only the 12 header bytes and the filled part of `data` are sent, so a 200-byte chunk
        // makes a 212-byte value. After a failure the remaining chunks are not sent, and the one
        // marked as the end never follows.
        if (bwfm_fwvar_var_set_data(sc, var, record, chunk + offsetof(bwfm_dload_data, data))) {
            printf("%s: could not load blob (%s)\n", xname(sc), var);
            break;
        }
        off += chunk;
    }
    kmem_free(record, sizeof *record);
    *blob = {};
}

// Events

void bwfm_rx_event(bwfm_softc* sc, mbuf* m)
{
    // This function owns the frame from here: it either passes it on with the task or frees it.
    // With no task entry to be had, the event is dropped silently.
    bwfm_task_entry* t = bwfm_task_get(sc);
    if (t == nullptr) {
        m_freem(m);
        return;
    }
    // The entry is filled in completely before it is queued, since whoever takes it from the queue
    // may run at once.
    t->t_cmd = BWFM_TASK_RX_EVENT;
    t->t_u.event = m;
    bwfm_task_queue(sc, t);
}

namespace {

void scan_results(bwfm_softc* sc, const uint8_t* data, size_t length)
{
    const auto* res = reinterpret_cast<const bwfm_escan_results*>(data);
    const size_t count = res->bss_count;
    // The size test comes first so that the subtraction after it cannot wrap. Each description
    // needs at least its 128 fixed bytes, so a result announcing two must be 12 + 256 = 268 bytes
    // or longer.
    if (length < sizeof *res || length < res->buflen ||
        length - sizeof *res < count * sizeof(bwfm_bss_info)) {
        printf("%s: results too small\n", xname(sc));
        return;
    }
    // Each description carries its own length; the last takes what remains of the result.
    size_t off = sizeof *res;
    for (size_t i = 0; i < count; i++) {
        // `off` never passes `length`, because each step `n` is at most `remaining`. With 600
        // bytes and two descriptions, the first giving its length as 300, the steps run from 12 to
        // 312, and the last takes the other 288.
        const size_t remaining = length - off;
        if (remaining < sizeof(bwfm_bss_info))
            return;
        const auto* bss = reinterpret_cast<const bwfm_bss_info*>(data + off);
        size_t n = remaining;
        if (i + 1 < count) {
            n = bss->length;
            if (n < sizeof(bwfm_bss_info) || n > remaining)
                return;
        }
        // An oversized description is skipped alone; `off` still moves past it, so those behind it
        // are handled.
        if (n > sizeof sc->sc_bss_buf) {
            printf("%s: bss_info buffer too big\n", xname(sc));
        } else {
            // One buffer in the softc serves every description and is overwritten in the next
            // round, so pointers into it are good only during the bwfm_scan_node call.
            memcpy(sc->sc_bss_buf, data + off, n);
            bwfm_scan_node(sc, sc->sc_bss_buf, n);
        }
        off += n;
    }
}

} // namespace

// Turns one event frame into a state change or scan entries, and frees the frame on every path.
// The fields are big-endian and are converted once, as they are read into the locals.
void bwfm_rx_event_cb(bwfm_softc* sc, mbuf* m)
{
    ieee80211com* ic = &sc->sc_ic;
    const size_t length = size_t(m->len);
    if (length < sizeof(bwfm_event)) {
        m_freem(m);
        return;
    }
    const auto* e = reinterpret_cast<const bwfm_event*>(m->data);
    const uint32_t code = e->event_type, status = e->status, reason = e->reason;
    switch (code) {
    case BWFM_E_ESCAN_RESULT:
        // Partial results carry descriptions; any other status, failures included, means that the
        // scan is over. It is then ended at IPL_VM, except in monitor mode, and the `break` leaves
        // the switch without parsing any data.
        if (status != BWFM_E_STATUS_PARTIAL) {
            spl_guard vm(IPL_VM);
            if (ic->ic_opmode != IEEE80211_M_MONITOR)
                ieee80211_end_scan(ic);
            break;
        }
        scan_results(sc, reinterpret_cast<const uint8_t*>(m->data) + sizeof *e, length - sizeof *e);
        break;
    case BWFM_E_SET_SSID:
        (void)ieee80211_new_state(ic, status == BWFM_E_STATUS_SUCCESS ? IEEE80211_S_RUN : IEEE80211_S_SCAN,
                                  -1);
        break;
    case BWFM_E_ASSOC:
        (void)ieee80211_new_state(ic, status == BWFM_E_STATUS_SUCCESS ? IEEE80211_S_ASSOC : IEEE80211_S_SCAN,
                                  -1);
        break;
    case BWFM_E_LINK:
        // A link that came up changes nothing here, as the move to the run state hangs on
        // BWFM_E_SET_SSID. Only a failed status or a nonzero reason sends the state back to
        // scanning.
        if (status != BWFM_E_STATUS_SUCCESS || reason != 0)
            (void)ieee80211_new_state(ic, IEEE80211_S_SCAN, -1);
        break;
    default:
        break;
    }
    m_freem(m);
}

// Rebuilds from a firmware description what a received beacon would have given the 802.11 layer.
// `buf` must hold at least a whole bwfm_bss_info, which scan_results checks before it calls.
void bwfm_scan_node(bwfm_softc* sc, const uint8_t* buf, size_t len)
{
    ieee80211com* ic = &sc->sc_ic;
    const auto* bss = reinterpret_cast<const bwfm_bss_info*>(buf);
    const size_t ie_off = bss->ie_offset, ie_len = bss->ie_length;
    if (ie_len < 12) {
        IEEE80211_STAT(ic, rx_elem_too_small);
        return;
    }
    // The offset is tested first so that `len - ie_off` cannot wrap. With `len` 300 and an offset
    // of 128, 172 bytes of elements just fit and 173 are refused.
    if (ie_off > len || ie_len > len - ie_off)
        return;
    // The firmware's counts would overrun the node's fields: such a description is not taken.
    const uint32_t nrates = bss->nrates;
    if (bss->ssid_len > WLAN_NWID_LEN || nrates > WLAN_RATE_MAXSIZE)
        return;

    // There is no real frame, so a header is made up: in a beacon, both the transmitter and the
    // BSSID address are the access point's.
    ieee80211_frame wh = {};
    memcpy(wh.i_addr2, bss->bssid, WLAN_ADDR_LEN);
    memcpy(wh.i_addr3, bss->bssid, WLAN_ADDR_LEN);
    // Rates and SSID are rebuilt as elements, with id, length and bytes. The whole array is
    // copied, but the length byte decides what counts: with 8 rates, the last 8 of the 16 bytes
    // are ignored.
    uint8_t rates[2 + sizeof bss->rates] = {IEEE80211_ELEMID_RATES, uint8_t(nrates)};
    memcpy(rates + 2, bss->rates, sizeof bss->rates);
    uint8_t ssid[2 + WLAN_NWID_LEN] = {IEEE80211_ELEMID_SSID, bss->ssid_len};
    memcpy(ssid + 2, bss->ssid, sizeof bss->ssid);
    uint8_t tstamp[8] = {};

    // The parameters point at this function's locals and into `buf`, so `sp` must not be used once
    // the function has returned.
    ieee80211_scan_params sp = {};
    sp.sp_tstamp = tstamp;
    sp.sp_bintval = bss->beacon_period;
    sp.sp_capinfo = bss->capability;
    // Both start as the current channel. An FH or DS element below may replace sp_chan, while
    // sp_bchan keeps this value.
    sp.sp_chan = sp.sp_bchan = uint8_t(ieee80211_chan2ieee(ic, ic->ic_curchan));
    sp.sp_rates = rates;
    sp.sp_ssid = ssid;

    // Elements are taken only while wholly inside the area; the first that is not ends the walk.
    const uint8_t* area = buf + ie_off;
    const uint8_t* end = area + ie_len;
    // The first test makes the length byte readable, the second makes the element's body fit. With
    // 5 bytes left and a length byte of 4, the element would need 6, so the walk stops there.
    for (const uint8_t* frm = area; end - frm >= 2 && end - frm - 2 >= frm[1]; frm += 2 + frm[1]) {
        const uint8_t elen = frm[1];
        switch (frm[0]) {
        case IEEE80211_ELEMID_COUNTRY:
            sp.sp_country = const_cast<uint8_t*>(frm);
            break;
        case IEEE80211_ELEMID_FHPARMS:
            // Five body bytes reach up to frm[6], the last one read here. The channel combines two
            // of them: 2 in frm[4] and 5 in frm[5] give (2 - 1) * 80 + 5 = 85.
            if (ic->ic_phytype == IEEE80211_T_FH && elen >= 5) {
                sp.sp_fhdwell = load<le16>(frm + 2);
                sp.sp_chan = uint8_t((frm[4] - 1) * 80 + frm[5]);
                sp.sp_fhindex = frm[6];
            }
            break;
        case IEEE80211_ELEMID_DSPARMS:
            if (ic->ic_phytype != IEEE80211_T_FH && elen >= 1)
                sp.sp_chan = frm[2];
            break;
        case IEEE80211_ELEMID_TIM:
            sp.sp_tim = const_cast<uint8_t*>(frm);
            sp.sp_timoff = uint8_t(frm - area);
            break;
        case IEEE80211_ELEMID_XRATES:
            sp.sp_xrates = const_cast<uint8_t*>(frm);
            break;
        case IEEE80211_ELEMID_ERP:
            if (elen != 1)
                IEEE80211_STAT(ic, rx_elem_too_big);
            else
                sp.sp_erp = frm[2];
            break;
        case IEEE80211_ELEMID_RSN:
            sp.sp_wpa = const_cast<uint8_t*>(frm);
            break;
        case IEEE80211_ELEMID_VENDOR:
            // The four bytes are the OUI and type that mark a WPA element; other vendor elements
            // are passed over. RSN fills the same sp_wpa, so when both are present the later one
            // in the area stays.
            if (elen >= 4 && frm[2] == 0x00 && frm[3] == 0x50 && frm[4] == 0xf2 && frm[5] == 0x01)
                sp.sp_wpa = const_cast<uint8_t*>(frm);
            break;
        default:
            break;
        }
    }
    // Tested after the walk, because an element may have changed the channel until then.
    if (!wlan_isset(ic->ic_chan_active, sp.sp_chan))
        return;
    // Descriptions that arrive when no scan is running are dropped here.
    if (ic->ic_flags & IEEE80211_F_SCAN)
        ieee80211_add_scan(ic, &sp, &wh, IEEE80211_FC0_SUBTYPE_BEACON, uint16_t(bss->rssi), 0);
}
