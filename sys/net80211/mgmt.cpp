// Management frames: beacons and probe responses for scanning and for the view of our access point,
// probe requests, open and shared-key authentication on both sides, (re)association with WPA/RSN
// negotiation, disassociation and deauthentication; and the parsers of the elements they carry.
//
// Bodies are parsed from the first buffer only. Every element is checked against the end of that buffer
// before it is read; a frame that is cut short is counted and ignored, never answered.
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/cstring.h"
#include "lib/text_format.h"
#include "net80211/msg.h"
#include "net80211/wlan.h"

namespace {

// Compared with the low 24 bits of a selector read as a little-endian word. The bytes 00 50 f2 02
// read as 0x02f25000: the vendor part is 0xf25000 and the selector type, here 2, ends up in the
// top byte.
constexpr uint32_t WPA_OUI = 0x00f25000;
constexpr uint32_t RSN_OUI = 0x00ac0f00;
// Being 8 or more, it sets no bit in the unicast set that parse_security builds, so an unknown
// selector there is skipped and does not fail the element.
constexpr uint8_t NO_CIPHER = 0xff; // a selector no module knows
constexpr unsigned MAX_SSID = WLAN_NWID_LEN;
constexpr unsigned MAX_RATES = WLAN_RATE_MAXSIZE;
// Both ends are accepted. The unit is 1024 microseconds, so the range runs from 25.6 ms to about
// 1.02 s, and an interval of 0 is refused with the rest.
constexpr uint16_t MIN_BINTVAL = 25, MAX_BINTVAL = 1000;
constexpr int FLAGS_NEGOTIATE =
    IEEE80211_F_DOSORT | IEEE80211_F_DOFRATE | IEEE80211_F_DONEGO | IEEE80211_F_DODEL;
// ieee80211_setup_rates packs a rate and this error bit into one int. Callers test the bit before
// they treat the value as a rate.
constexpr int RATE_RESULT_BAD = IEEE80211_RATE_BASIC;
constexpr int PUREG_MIN_RATE = 48; // 24 Mb/s

// Status codes for answers: an authentication reply carries one in the upper half of its argument
// (see auth_arg), an association response takes it as the plain argument.
enum : uint16_t {
    STATUS_UNSPECIFIED = 1,
    STATUS_CAPINFO = 10,
    STATUS_ALG = 13,
    STATUS_SEQUENCE = 14,
    STATUS_CHALLENGE = 15,
    STATUS_BASIC_RATE = 18,
};
// Reason codes, passed as the plain argument of a deauthentication. The MIC-failure code is the
// exception: recv_auth sends it as the status of an authentication reply.
enum : uint16_t {
    REASON_NOT_AUTHED = 9,
    REASON_RSN_REQUIRED = 11,
    REASON_IE_INVALID = 13,
    REASON_MIC_FAILURE = 14,
};

const char* subtype_name(int subtype)
{
    // The subtype arrives still in its place in the frame-control byte, bits 4 to 7, so a beacon's
    // 0x80 becomes index 8.
    return ieee80211_mgt_subtype_name[subtype >> IEEE80211_FC0_SUBTYPE_SHIFT];
}

// The body of a management frame: the bytes of the first buffer after the 24-byte header.
struct body {
    ieee80211com* ic;
    const ieee80211_frame* wh;
    int subtype;
    // The next byte to parse. Handlers leave it at the start of the body and add offsets;
    // recv_auth advances a copy when it passes the rest on.
    uint8_t* frm;
    // One past the last byte of the first buffer, and the limit for every element walk.
    uint8_t* efrm;

    // Signed on purpose: a buffer that ends before the body starts gives a negative count, and
    // need() then fails instead of seeing a huge length.
    ptrdiff_t left() const { return efrm - frm; }
    // At least n bytes follow; otherwise the frame is counted and ignored.
    bool need(ptrdiff_t n) const
    {
        if (left() >= n)
            return true;
        too_short();
        return false;
    }
    // Shared by need() and walk(), so a truncated fixed part and a truncated element land in the
    // same counter.
    void too_short() const
    {
        INPUT_DISCARD_IE(ic, IEEE80211_MSG_ELEMID, wh, subtype_name(subtype), "%s", "ie too short");
        IEEE80211_STAT(ic, rx_elem_too_small);
    }
};

// Counts an element a beacon or probe response carries that is passed over; `arg` is the frame's body.
void note_oddity(const void* arg, ie_oddity what, const uint8_t* ie)
{
    // Must be the pointer that walk() hands over next to this callback; the cast has no way to
    // check it.
    const body& b = *static_cast<const body*>(arg);
    ieee80211com* ic = b.ic;
    // An ERP element of the wrong length gets its own message and counter; each other oddity is
    // counted as an unknown element. Neither ends the walk from here, as the function returns
    // nothing.
    if (what == ie_oddity::erp_length) {
        INPUT_DISCARD_IE(ic, IEEE80211_MSG_ELEMID, b.wh, "ERP", "bad len %u", ie[1]);
        IEEE80211_STAT(ic, rx_elem_too_big);
    } else {
        INPUT_DISCARD_IE(ic, IEEE80211_MSG_ELEMID, b.wh, "unhandled", "id %u, len %u", ie[0], ie[1]);
        IEEE80211_STAT(ic, rx_elem_unknown);
    }
}

// Walks the elements from `from` on; a frame with one that runs past its end is counted and ignored.
bool walk(const body& b, ie_frame kind, uint8_t* from, ie_set& e)
{
    // The pointers left in e point into the frame itself, so they are good only as long as the
    // buffer is. An element that was not found stays null, which is why callers start with a
    // zeroed set.
    if (ieee80211_walk_elements(kind, from, b.efrm, e, note_oddity, &b))
        return true;
    b.too_short();
    return false;
}

// A required element is there and no longer than it may be.
bool check_element(const body& b, const uint8_t* ie, unsigned max, const char* missing, const char* too_long)
{
    ieee80211com* ic = b.ic;
    const char* name = subtype_name(b.subtype);
    // A null pointer means that the walk did not find the element. This test has to come before
    // ie[1] is read.
    if (ie == nullptr) {
        INPUT_DISCARD_IE(ic, IEEE80211_MSG_ELEMID, b.wh, name, "%s", missing);
        IEEE80211_STAT(ic, rx_elem_missing);
        return false;
    }
    // ie[1] is the length byte, without the two header bytes. Only the upper bound is tested: an
    // element of length 0 passes, which the wildcard SSID relies on.
    if (ie[1] > max) {
        INPUT_DISCARD_IE(ic, IEEE80211_MSG_ELEMID, b.wh, name, too_long, ie[1]);
        IEEE80211_STAT(ic, rx_elem_too_big);
        return false;
    }
    return true;
}

// The rates are checked first and a failure stops there, so a frame adds to one counter at most.
// With want_ssid false the SSID messages are never used and may be null, as recv_assoc_resp passes
// them.
bool check_rates_and_ssid(const body& b, const ie_set& e, bool want_ssid, const char* rates_missing,
                          const char* rates_long, const char* ssid_missing, const char* ssid_long)
{
    return check_element(b, e.rates, MAX_RATES, rates_missing, rates_long) &&
           (!want_ssid || check_element(b, e.ssid, MAX_SSID, ssid_missing, ssid_long));
}

// A non-empty SSID must name our network.
bool ssid_matches(const body& b, const uint8_t* ssid)
{
    ieee80211com* ic = b.ic;
    const ieee80211_node* bss = ic->ic_bss;
    // Lengths are compared before the bytes, so a name that is merely a prefix of ours does not
    // match and memcmp stays within both names. Length 0 is the wildcard and matches whatever our
    // name is.
    if (ssid[1] == 0 || (ssid[1] == bss->ni_esslen && memcmp(ssid + 2, bss->ni_essid, ssid[1]) == 0))
        return true;
    // The line is printed in pieces because the SSID comes from the air and need not be a
    // terminated or printable string; ieee80211_print_essid takes it with its length.
    if (ieee80211_msg(ic, IEEE80211_MSG_INPUT)) {
        printf("[%s] discard %s frame, ssid mismatch: ", ether_sprintf(b.wh->i_addr2),
               subtype_name(b.subtype));
        ieee80211_print_essid(ssid + 2, ssid[1]);
        printf("\n");
    }
    IEEE80211_STAT(ic, rx_ssid_mismatch);
    return false;
}

// Cipher and key-management selectors of the WPA and RSN elements.
uint8_t selector_cipher(uint32_t w, uint32_t oui, uint8_t* keylen, bool rsn)
{
    // A selector from another vendor is unknown whatever its type byte says. For 0x04ac0f00 the
    // masked part is 0xac0f00, which is RSN_OUI, and the type is 4, AES-CCM.
    if ((w & 0x00ffffff) != oui)
        return NO_CIPHER;
    switch (w >> 24) {
    case 0:
        return WLAN_CIPHER_NONE;
    // Types 1 and 5 are both WEP and differ only in key size, 5 or 13 bytes. Only these two write
    // *keylen; for the others the caller's value stays as it was.
    case 1:
        *keylen = 5;
        return WLAN_CIPHER_WEP;
    case 2:
        return WLAN_CIPHER_TKIP;
    case 3:
        // Type 3 is accepted in an RSN element alone; in a WPA element it counts as unknown.
        return rsn ? WLAN_CIPHER_AES_OCB : NO_CIPHER;
    case 4:
        return WLAN_CIPHER_AES_CCM;
    case 5:
        *keylen = 13;
        return WLAN_CIPHER_WEP;
    default:
        return NO_CIPHER;
    }
}

// This and rsn_cipher have the same signature so that parse_security can pick one by pointer and
// run the same code over both element kinds.
uint8_t wpa_cipher(const uint8_t* sel, uint8_t* keylen)
{
    return selector_cipher(ieee80211_le32(sel), WPA_OUI, keylen, false);
}
uint8_t rsn_cipher(const uint8_t* sel, uint8_t* keylen)
{
    return selector_cipher(ieee80211_le32(sel), RSN_OUI, keylen, true);
}

// Gives a bit for the key-management set, or 0 for a selector that is foreign or unknown. The
// caller can therefore OR the results together without testing each one.
uint8_t selector_keymgmt(const uint8_t* sel, uint32_t oui)
{
    const uint32_t w = ieee80211_le32(sel);
    if ((w & 0x00ffffff) != oui)
        return 0;
    switch (w >> 24) {
    case 1:
        return WPA_ASE_8021X_UNSPEC;
    case 2:
        return WPA_ASE_8021X_PSK;
    default:
        return 0;
    }
}

// The WPA and RSN elements share their layout after the version: multicast cipher, unicast ciphers, key
// management suites, capabilities.
int parse_security(ieee80211com* ic, const uint8_t* frm, ieee80211_rsn_params* rsn, const ieee80211_frame* wh,
                   bool is_rsn)
{
    // Returns 0 or the reason code for a deauthentication. Results are written to *rsn as they are
    // found, so a refusal can leave it half changed; recv_assoc_req passes a copy for that reason.
    // On entry *rsn must hold what we accept: the multicast cipher, the unicast set and the
    // key-management set.
    const char* name = is_rsn ? "RSN" : "WPA";
    const uint32_t bits = IEEE80211_MSG_ELEMID | IEEE80211_MSG_WPA;
    const uint32_t oui = is_rsn ? RSN_OUI : WPA_OUI;
    auto cipher = is_rsn ? rsn_cipher : wpa_cipher;
    // The element kind must be enabled on our side. A station that sends one to a network without
    // WPA is therefore refused, not let in with the element ignored.
    if (!(ic->ic_flags & (is_rsn ? IEEE80211_F_WPA2 : IEEE80211_F_WPA1))) {
        INPUT_DISCARD_IE(ic, bits, wh, "WPA", is_rsn ? "not RSN, flags 0x%x" : "not WPA, flags 0x%x",
                         ic->ic_flags);
        return REASON_IE_INVALID;
    }
    ie_security e{};
    // The walk checks lengths and splits the element into fields, but reports only one fault. The
    // faults are handled one by one below, each just before the field it concerns is used, so that
    // the log names the first thing wrong in element order.
    const ie_security_fault fault = ieee80211_walk_security(frm, is_rsn, e);
    if (fault == ie_security_fault::too_short) {
        INPUT_DISCARD_IE(ic, bits, wh, name, "too short, len %u", frm[1]);
        return REASON_IE_INVALID;
    }
    if (fault == ie_security_fault::bad_version) {
        INPUT_DISCARD_IE(ic, bits, wh, name, "bad version %u", e.version);
        return REASON_IE_INVALID;
    }

    // There is one group cipher for the whole network, so it must equal ours exactly; nothing is
    // negotiated here. It is checked before a short unicast list is reported.
    uint8_t mcast = cipher(e.mcast, &rsn->rsn_mcastkeylen);
    if (mcast != rsn->rsn_mcastcipher) {
        INPUT_DISCARD_IE(ic, bits, wh, name, "mcast cipher mismatch; got %u, expected %u", mcast,
                         rsn->rsn_mcastcipher);
        return REASON_IE_INVALID;
    }
    // Must precede the loop: past this point e.nucast selectors of 4 bytes each are read from
    // e.ucast.
    if (fault == ie_security_fault::ucast_short) {
        INPUT_DISCARD_IE(ic, bits, wh, name, "ucast cipher data too short; len %u, n %u", e.left, e.nucast);
        return REASON_IE_INVALID;
    }
    // Bit n stands for cipher number n, the same form as rsn_ucastcipherset, so the common ciphers
    // come from a single AND.
    unsigned set = 0;
    for (unsigned i = 0; i < e.nucast; i++) {
        const uint8_t c = cipher(e.ucast + 4 * i, &rsn->rsn_ucastkeylen);
        // Keeps the shift within the set. NO_CIPHER, 255, would shift far beyond the width of the
        // integer, which is undefined.
        if (c < 8)
            set |= 1u << c;
    }
    set &= rsn->rsn_ucastcipherset;
    // Covers an empty list, a list of unknown selectors and one with no cipher in common with
    // ours.
    if (set == 0) {
        INPUT_DISCARD_IE(ic, bits, wh, name, "%s", "ucast cipher set empty");
        return REASON_IE_INVALID;
    }
    // One cipher is chosen from what both sides support, and TKIP wins when it is there: if the
    // station offers TKIP and AES-CCM and we allow both, the result is TKIP. Without the TKIP bit
    // the result is AES-CCM.
    rsn->rsn_ucastcipher = set & (1u << WLAN_CIPHER_TKIP) ? WLAN_CIPHER_TKIP : WLAN_CIPHER_AES_CCM;

    // As with the unicast list, this guards the loop that reads e.nkeymgmt selectors of 4 bytes.
    if (fault == ie_security_fault::keymgmt_short) {
        INPUT_DISCARD_IE(ic, bits, wh, name, "key mgmt alg data too short; len %u, n %u", e.left, e.nkeymgmt);
        return REASON_IE_INVALID;
    }
    unsigned akm = 0;
    for (unsigned i = 0; i < e.nkeymgmt; i++)
        akm |= selector_keymgmt(e.keymgmt + 4 * i, oui);
    akm &= rsn->rsn_keymgmtset;
    // An empty or wholly unknown list leaves akm at 0 too and is refused in the same way.
    if (akm == 0) {
        INPUT_DISCARD_IE(ic, bits, wh, name, "%s", "no acceptable key mgmt alg");
        return REASON_IE_INVALID;
    }
    // With both methods in common, 802.1X is taken before the pre-shared key.
    rsn->rsn_keymgmt = akm & WPA_ASE_8021X_UNSPEC ? WPA_ASE_8021X_UNSPEC : WPA_ASE_8021X_PSK;
    // The capabilities are the optional tail of the element. Without them rsn_caps keeps the value
    // the caller put there.
    if (e.caps)
        rsn->rsn_caps = ieee80211_le16(e.caps);
    return 0;
}

int parse_rsn(ieee80211com* ic, const uint8_t* frm, ieee80211_rsn_params* rsn, const ieee80211_frame* wh)
{
    return parse_security(ic, frm, rsn, wh, true);
}

// Gives the node its challenge buffer.
bool alloc_challenge(ieee80211com* ic, ieee80211_node* ni)
{
    // A buffer left from an earlier attempt is used again, so repeated requests do not allocate
    // more. Its old contents stay, and callers must fill it on success.
    if (ni->ni_challenge == nullptr)
        ni->ni_challenge = static_cast<uint8_t*>(kmem_intr_alloc(IEEE80211_CHALLENGE_LEN, KM_NOSLEEP));
    // KM_NOSLEEP lets the allocation fail instead of waiting. Callers then drop the frame without
    // an answer.
    if (ni->ni_challenge == nullptr)
        INPUT_NOTE(ic, IEEE80211_MSG_DEBUG | IEEE80211_MSG_AUTH, "[%s] shared key challenge alloc failed\n",
                   ether_sprintf(ni->ni_macaddr));
    return ni->ni_challenge != nullptr;
}

// May be called with no challenge present. Clearing the pointer prevents a second free and makes
// auth_shared refuse a response that comes without a new request.
void free_challenge(ieee80211_node* ni)
{
    if (ni->ni_challenge) {
        kmem_intr_free(ni->ni_challenge, IEEE80211_CHALLENGE_LEN);
        ni->ni_challenge = nullptr;
    }
}

int send_mgmt(ieee80211com* ic, ieee80211_node* ni, int subtype, int arg)
{
    return ic->ic_send_mgmt(ic, ni, subtype, arg);
}

// The sequence number goes in the low 16 bits and the status above it: transaction 2 with status
// 13 is 0x000d0002. A status of 0 leaves just the sequence number and means success.
constexpr int auth_arg(unsigned seq, unsigned status) { return int(seq | status << 16); }

// An answer to a station that has no node of its own goes through a temporary one.
void send_to_sender(ieee80211com* ic, ieee80211_node* ni, const ieee80211_frame* wh, int subtype, int arg)
{
    // A sender without a node of its own is represented by ic_bss. Sending to that node would
    // address the answer to the wrong station, hence the temporary node made from the sender's
    // address.
    if (ni != ic->ic_bss) {
        send_mgmt(ic, ni, subtype, arg);
        return;
    }
    // If no node can be had, the answer is dropped; callers are not told.
    ieee80211_node* tmp = ieee80211_tmp_node(ic, wh->i_addr2);
    if (tmp == nullptr)
        return;
    send_mgmt(ic, tmp, subtype, arg);
    // Gives back the reference held here. It must come after the send, which still needs the node.
    ieee80211_free_node(tmp);
}

// The access point's node for an authenticating station, holding the authentication reference.
ieee80211_node* auth_node(ieee80211com* ic, ieee80211_node* ni, const ieee80211_frame* wh)
{
    // An unknown station gets a new node, and no extra reference is taken for it here. An existing
    // node gains one reference, but only if the flag is not yet set; a station that authenticates
    // again would otherwise raise the count each time and its node could never be freed.
    if (ni == ic->ic_bss) {
        ni = ieee80211_dup_bss(&ic->ic_sta, wh->i_addr2);
        if (ni == nullptr)
            return nullptr;
    } else if (!(ni->ni_flags & IEEE80211_NODE_AREF)) {
        ieee80211_ref_node(ni);
    }
    ni->ni_flags |= IEEE80211_NODE_AREF;
    return ni;
}

// The access point handles transaction 1 and answers with 2; the station handles that 2 and moves
// on to association. Each side also requires its own state, so a late or stray frame is counted
// without changing anything.
void auth_open(const body& b, ieee80211_node* ni, unsigned seq, unsigned status, int rssi, uint32_t rstamp)
{
    ieee80211com* ic = b.ic;
    const ieee80211_frame* wh = b.wh;
    // For a sender without a node, ni is ic_bss and this tests the mode of our own network.
    if (ni->ni_authmode == WLAN_AUTH_SHARED) {
        INPUT_DISCARD(ic, IEEE80211_MSG_AUTH, wh, "open auth", "bad sta auth mode %u", ni->ni_authmode);
        IEEE80211_STAT(ic, rx_bad_auth);
        if (ic->ic_opmode == IEEE80211_M_HOSTAP)
            send_to_sender(ic, ni, wh, IEEE80211_FC0_SUBTYPE_AUTH, auth_arg(seq + 1, STATUS_ALG));
        return;
    }
    switch (ic->ic_opmode) {
    case IEEE80211_M_IBSS:
    case IEEE80211_M_AHDEMO:
    case IEEE80211_M_MONITOR:
        INPUT_DISCARD(ic, IEEE80211_MSG_AUTH, wh, "open auth", "bad operating mode %u",
                      unsigned(ic->ic_opmode));
        return;
    case IEEE80211_M_HOSTAP:
        if (ic->ic_state != IEEE80211_S_RUN || seq != 1) {
            IEEE80211_STAT(ic, rx_bad_auth);
            return;
        }
        // ni is replaced from here on: until now it may have been ic_bss, whose signal data and
        // flags must not be overwritten with a station's.
        ni = auth_node(ic, ni, wh);
        if (ni == nullptr)
            return;
        ni->ni_rssi = uint8_t(rssi);
        ni->ni_rstamp = rstamp;
        send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_AUTH, auth_arg(seq + 1, 0));
        INPUT_NOTE(ic, IEEE80211_MSG_DEBUG | IEEE80211_MSG_AUTH, "[%s] station authenticated (open)\n",
                   ether_sprintf(ni->ni_macaddr));
        // With 802.1X, success here opens nothing yet. The node stays unauthorized until something
        // outside this exchange authorizes it.
        if (ni->ni_authmode != WLAN_AUTH_8021X)
            ieee80211_node_authorize(ni);
        return;
    case IEEE80211_M_STA:
        // Sequence 2 is the access point's reply, which makes sense only while we wait in the AUTH
        // state.
        if (ic->ic_state != IEEE80211_S_AUTH || seq != 2) {
            IEEE80211_STAT(ic, rx_bad_auth);
            return;
        }
        if (status != 0) {
            INPUT_NOTE(ic, IEEE80211_MSG_DEBUG | IEEE80211_MSG_AUTH, "[%s] open auth failed (reason %d)\n",
                       ether_sprintf(ni->ni_macaddr), int(status));
            // ic_bss is left out of the failure count; only a separate node for the access point
            // records it.
            if (ni != ic->ic_bss)
                ni->ni_fails++;
            IEEE80211_STAT(ic, rx_auth_fail);
            ieee80211_new_state(ic, IEEE80211_S_SCAN, 0);
        } else {
            // The frame subtype goes along as the argument of the state change, as it does in
            // auth_shared, so that the state code can tell what caused it.
            ieee80211_new_state(ic, IEEE80211_S_ASSOC, b.wh->i_fc[0] & IEEE80211_FC0_SUBTYPE_MASK);
        }
        return;
    default:
        return;
    }
}

// The four steps: the station asks (1), the access point sends a challenge (2), the station
// returns it encrypted (3) and the access point gives the result (4). The access point therefore
// handles 1 and 3, the station 2 and 4. Element checks come first for both sides.
void auth_shared(const body& b, ieee80211_node* ni, unsigned seq, unsigned status, int rssi, uint32_t rstamp,
                 bool decrypted)
{
    ieee80211com* ic = b.ic;
    const ieee80211_frame* wh = b.wh;
    const uint32_t bits = IEEE80211_MSG_AUTH;
    uint8_t* challenge = nullptr;
    unsigned estatus = 0;
    // The common way to refuse: the access point answers with the next sequence number and the
    // status, a station waiting in AUTH goes back to scanning, and other modes do nothing.
    auto bad = [&](unsigned why) {
        estatus = why;
        if (ic->ic_opmode == IEEE80211_M_HOSTAP)
            send_to_sender(ic, ni, wh, IEEE80211_FC0_SUBTYPE_AUTH, auth_arg(seq + 1, estatus));
        else if (ic->ic_opmode == IEEE80211_M_STA && ic->ic_state == IEEE80211_S_AUTH)
            ieee80211_new_state(ic, IEEE80211_S_SCAN, 0);
    };

    if (!(ic->ic_flags & IEEE80211_F_PRIVACY)) {
        INPUT_DISCARD(ic, bits, wh, "shared key auth", "%s", " PRIVACY is disabled");
        return bad(STATUS_ALG);
    }
    // AUTO accepts shared-key as well as open authentication; auth_open for its part refuses only
    // SHARED.
    if (ni->ni_authmode != WLAN_AUTH_AUTO && ni->ni_authmode != WLAN_AUTH_SHARED) {
        INPUT_DISCARD(ic, bits, wh, "shared key auth", "bad sta auth mode %u", ni->ni_authmode);
        IEEE80211_STAT(ic, rx_bad_auth);
        return bad(STATUS_ALG);
    }
    uint8_t* frm = b.frm;
    if (b.efrm - frm >= 2) {
        // At least two bytes are needed to read an id and a length, so a single byte left at the
        // end is ignored.
        while (b.efrm - frm >= 2) {
            // The number of bytes by which the element runs past the end. With 5 bytes left and a
            // length byte of 10 it is 2 + 10 - 5 = 7, and the frame is refused before the contents
            // are touched.
            const ptrdiff_t excess = 2 + frm[1] - (b.efrm - frm);
            if (excess > 0) {
                INPUT_DISCARD(ic, bits, wh, "shared key auth", "ie %d/%d too long", frm[0], int(excess));
                IEEE80211_STAT(ic, rx_bad_auth);
                return bad(STATUS_CHALLENGE);
            }
            // No break here: the remaining elements are still checked for length, and if there are
            // several challenges the last one counts.
            if (frm[0] == IEEE80211_ELEMID_CHALLENGE)
                challenge = frm;
            frm += 2 + frm[1];
        }
    }
    // Only the two middle messages carry a challenge. These checks are what allows the cases below
    // to use challenge + 2 with the full fixed length and no further test; a new case that reads
    // it must be added here.
    if (seq == IEEE80211_AUTH_SHARED_CHALLENGE || seq == IEEE80211_AUTH_SHARED_RESPONSE) {
        if (challenge == nullptr) {
            INPUT_DISCARD(ic, bits, wh, "shared key auth", "%s", "no challenge");
            IEEE80211_STAT(ic, rx_bad_auth);
            return bad(STATUS_CHALLENGE);
        }
        // The length must match exactly, because later copies and comparisons use
        // IEEE80211_CHALLENGE_LEN and not the length byte.
        if (challenge[1] != IEEE80211_CHALLENGE_LEN) {
            INPUT_DISCARD(ic, bits, wh, "shared key auth", "bad challenge len %d", challenge[1]);
            IEEE80211_STAT(ic, rx_bad_auth);
            return bad(STATUS_CHALLENGE);
        }
    }
    switch (ic->ic_opmode) {
    case IEEE80211_M_IBSS:
    case IEEE80211_M_AHDEMO:
    case IEEE80211_M_MONITOR:
        INPUT_DISCARD(ic, bits, wh, "shared key auth", "bad operating mode %u", unsigned(ic->ic_opmode));
        return;
    case IEEE80211_M_HOSTAP:
        if (ic->ic_state != IEEE80211_S_RUN) {
            INPUT_DISCARD(ic, bits, wh, "shared key auth", "bad state %u", unsigned(ic->ic_state));
            return bad(STATUS_ALG);
        }
        switch (seq) {
        case 1: {
            // Has to be noted before ni is replaced, since afterwards the node is never ic_bss and
            // the log could not tell a first request from a repeated one.
            const bool fresh = ni == ic->ic_bss;
            ieee80211_node* sta = auth_node(ic, ni, wh);
            if (sta == nullptr)
                return;
            ni = sta;
            ni->ni_rssi = uint8_t(rssi);
            ni->ni_rstamp = rstamp;
            if (!alloc_challenge(ic, ni))
                return;
            // Each request gets new random bytes, even when the buffer is reused. A response to an
            // earlier challenge then no longer matches.
            get_random_bytes(ni->ni_challenge, IEEE80211_CHALLENGE_LEN);
            INPUT_NOTE(ic, IEEE80211_MSG_DEBUG | IEEE80211_MSG_AUTH, "[%s] shared key %sauth request\n",
                       ether_sprintf(ni->ni_macaddr), fresh ? "" : "re");
            send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_AUTH, auth_arg(seq + 1, 0));
            return;
        }
        case IEEE80211_AUTH_SHARED_RESPONSE:
            // Without a node there is no recorded challenge to compare with, and this frame is
            // dropped without an answer.
            if (ni == ic->ic_bss) {
                INPUT_DISCARD_MAC(ic, bits, wh->i_addr2, "shared key response", "%s", "unknown station");
                return;
            }
            if (ni->ni_challenge == nullptr) {
                INPUT_DISCARD_MAC(ic, bits, ni->ni_macaddr, "shared key response", "%s",
                                  "no challenge recorded");
                IEEE80211_STAT(ic, rx_bad_auth);
                return bad(STATUS_CHALLENGE);
            }
            // Only a response that came encrypted proves the key: the challenge itself went out in the
            // clear.
            if (!decrypted || memcmp(ni->ni_challenge, challenge + 2, IEEE80211_CHALLENGE_LEN) != 0) {
                INPUT_DISCARD_MAC(ic, bits, ni->ni_macaddr, "shared key response", "%s",
                                  "challenge mismatch");
                IEEE80211_STAT(ic, rx_auth_fail);
                return bad(STATUS_CHALLENGE);
            }
            INPUT_NOTE(ic, IEEE80211_MSG_DEBUG | IEEE80211_MSG_AUTH,
                       "[%s] station authenticated (shared key)\n", ether_sprintf(ni->ni_macaddr));
            // A challenge is good for one success. Sending the same response again finds no buffer
            // and is refused above.
            free_challenge(ni);
            ieee80211_node_authorize(ni);
            send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_AUTH, auth_arg(seq + 1, 0));
            return;
        default:
            INPUT_DISCARD_MAC(ic, bits, ni->ni_macaddr, "shared key auth", "bad seq %d", int(seq));
            IEEE80211_STAT(ic, rx_bad_auth);
            return bad(STATUS_SEQUENCE);
        }
    case IEEE80211_M_STA:
        // Frames for a station that is not waiting in AUTH are dropped here without being counted.
        if (ic->ic_state != IEEE80211_S_AUTH)
            return;
        switch (seq) {
        case 4:
            // The result is in, so the challenge is no longer needed, whether the status is
            // success or failure.
            free_challenge(ni);
            if (status != 0) {
                INPUT_NOTE(ic, IEEE80211_MSG_DEBUG | IEEE80211_MSG_AUTH,
                           "[%s] shared key auth failed (reason %d)\n", ether_sprintf(wh->i_addr3),
                           int(status));
                if (ni != ic->ic_bss)
                    ni->ni_fails++;
                IEEE80211_STAT(ic, rx_auth_fail);
                return;
            }
            ieee80211_new_state(ic, IEEE80211_S_ASSOC, wh->i_fc[0] & IEEE80211_FC0_SUBTYPE_MASK);
            return;
        case IEEE80211_AUTH_SHARED_CHALLENGE:
            if (!alloc_challenge(ic, ni))
                return;
            // Kept in the node because the reply is built by ic_send_mgmt, which is given only the
            // node and the argument, not this frame.
            memcpy(ni->ni_challenge, challenge + 2, IEEE80211_CHALLENGE_LEN);
            send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_AUTH, auth_arg(seq + 1, 0));
            return;
        default:
            INPUT_DISCARD(ic, bits, wh, "shared key auth", "bad seq %d", int(seq));
            IEEE80211_STAT(ic, rx_bad_auth);
            return;
        }
    default:
        return;
    }
}

// Reads the part that both methods share: algorithm, sequence number and status, 2 bytes each.
// Checks that apply to both, the access list and the countermeasures, come before the method is
// chosen, so neither auth_open nor auth_shared can be reached without them.
void recv_auth(const body& b, ieee80211_node* ni, int rssi, uint32_t rstamp, bool decrypted)
{
    ieee80211com* ic = b.ic;
    const ieee80211_frame* wh = b.wh;
    if (!b.need(6))
        return;
    const unsigned algo = ieee80211_le16(b.frm);
    const unsigned seq = ieee80211_le16(b.frm + 2);
    const unsigned status = ieee80211_le16(b.frm + 4);
    INPUT_NOTE(ic, IEEE80211_MSG_AUTH, "[%s] recv auth frame with algorithm %d seq %d\n",
               ether_sprintf(wh->i_addr2), int(algo), int(seq));
    const bool ap = ic->ic_opmode == IEEE80211_M_HOSTAP;
    // Without an access list every address passes. A station applies the list too, but only an
    // access point answers a refusal.
    if (ic->ic_acl && !ic->ic_acl->iac_check(ic, wh->i_addr2)) {
        INPUT_DISCARD(ic, IEEE80211_MSG_ACL, wh, "auth", "%s", "disallowed by ACL");
        IEEE80211_STAT(ic, rx_acl);
        if (ap)
            send_to_sender(ic, ni, wh, IEEE80211_FC0_SUBTYPE_AUTH, auth_arg(seq + 1, STATUS_UNSPECIFIED));
        return;
    }
    // While the flag is set no authentication goes through, whatever its algorithm.
    if (ic->ic_flags & IEEE80211_F_COUNTERM) {
        INPUT_DISCARD(ic, IEEE80211_MSG_AUTH | IEEE80211_MSG_CRYPTO, wh, "auth", "%s",
                      "TKIP countermeasures enabled");
        IEEE80211_STAT(ic, rx_auth_countermeasures);
        // The refusal answers the request's transaction and carries the MIC-failure code as its status; as
        // the argument alone that code would be sent as transaction 14 with a status of success.
        if (ap)
            send_to_sender(ic, ni, wh, IEEE80211_FC0_SUBTYPE_AUTH, auth_arg(seq + 1, REASON_MIC_FAILURE));
        return;
    }
    // b is const and shared with the caller, so a copy is advanced past the 6 fixed bytes; the
    // element walk in auth_shared starts from there.
    body rest = b;
    rest.frm += 6;
    if (algo == IEEE80211_AUTH_ALG_SHARED)
        auth_shared(rest, ni, seq, status, rssi, rstamp, decrypted);
    else if (algo == IEEE80211_AUTH_ALG_OPEN)
        auth_open(rest, ni, seq, status, rssi, rstamp);
    else {
        INPUT_DISCARD(ic, IEEE80211_MSG_ANY, wh, "auth", "unsupported alg %d", int(algo));
        IEEE80211_STAT(ic, rx_auth_unsupported);
        if (ap)
            send_to_sender(ic, ni, wh, IEEE80211_FC0_SUBTYPE_AUTH, auth_arg(seq + 1, STATUS_ALG));
    }
}

// Beacons and probe responses.
void recv_beacon(const body& b, ieee80211_node* ni, int rssi, uint32_t rstamp)
{
    ieee80211com* ic = b.ic;
    const ieee80211_frame* wh = b.wh;
    const bool scanning = ic->ic_flags & IEEE80211_F_SCAN;
    // A station counts as associated from the moment recv_assoc_resp stores a nonzero association
    // id.
    const bool associated = ic->ic_opmode == IEEE80211_M_STA && ni->ni_associd != 0;
    // Nobody would use the frame otherwise. The last part of the function relies on this test: a
    // frame that is neither for a scan nor for an associated station can only belong to an ad-hoc
    // network there.
    if (!scanning && !associated && ic->ic_opmode != IEEE80211_M_IBSS) {
        IEEE80211_STAT(ic, rx_mgt_discard);
        return;
    }
    // The fixed part: an 8-byte timestamp, a 2-byte interval and 2 bytes of capabilities.
    if (!b.need(12))
        return;
    const char* name = subtype_name(b.subtype);
    ieee80211_scan_params sp = {};
    ie_set e = {};
    uint8_t* frm = b.frm;
    // Both channels start as the current one. A frame that names no channel is thus taken as sent
    // on the one we listen to and passes the comparison below.
    sp.sp_chan = sp.sp_bchan = uint8_t(ieee80211_chan2ieee(ic, ic->ic_curchan));
    // Like the element pointers set below, this points into the frame. Whatever should outlive the
    // buffer has to be copied out of sp.
    sp.sp_tstamp = frm;
    sp.sp_bintval = ieee80211_le16(frm + 8);
    sp.sp_capinfo = ieee80211_le16(frm + 10);
    if (!walk(b, ie_frame::beacon, frm + 12, e))
        return;
    const bool fh = ic->ic_phytype == IEEE80211_T_FH;
    if (fh && e.fhparms) {
        sp.sp_fhdwell = ieee80211_le16(e.fhparms + 2);
        // Hop set and pattern are folded into one channel number, 80 per set: set 2 with pattern 5
        // gives (2 - 1) * 80 + 5 = 85.
        sp.sp_chan = uint8_t((e.fhparms[4] - 1) * 80 + e.fhparms[5]);
        sp.sp_fhindex = e.fhparms[6];
    }
    if (!fh && e.dsparms)
        sp.sp_chan = e.dsparms[2];
    if (e.tim)
        sp.sp_timoff = uint8_t(e.tim - reinterpret_cast<const uint8_t*>(wh));
    if (e.erp)
        sp.sp_erp = e.erp[2];
    if (!check_rates_and_ssid(b, e, true, "no scan.sp_rates", "bad scan.sp_rates len %d", "no scan.sp_ssid",
                              "bad scan.sp_ssid len %d"))
        return;
    // Must come before sp_chan is used as an index into ic_channels further down.
    if (!wlan_isset(ic->ic_chan_active, sp.sp_chan)) {
        INPUT_DISCARD(ic, IEEE80211_MSG_ELEMID | IEEE80211_MSG_INPUT, wh, name, "invalid channel %u",
                      sp.sp_chan);
        IEEE80211_STAT(ic, rx_bad_chan);
        return;
    }
    // Neighbouring channels overlap, so a beacon sent on channel 6 can be heard on 5. Taking it
    // would record the network under a weak signal from the wrong channel. Frequency hopping is
    // exempt because its number is computed from set and pattern.
    if (sp.sp_chan != sp.sp_bchan && !fh) {
        INPUT_DISCARD(ic, IEEE80211_MSG_ELEMID | IEEE80211_MSG_INPUT, wh, name, "for off-channel %u",
                      sp.sp_chan);
        IEEE80211_STAT(ic, rx_chan_mismatch);
        return;
    }
    if (sp.sp_bintval < MIN_BINTVAL || sp.sp_bintval > MAX_BINTVAL) {
        INPUT_DISCARD(ic, IEEE80211_MSG_ELEMID | IEEE80211_MSG_INPUT, wh, name, "%s",
                      "bogus beacon interval");
        IEEE80211_STAT(ic, rx_bad_bintval);
        return;
    }
    sp.sp_ssid = e.ssid;
    sp.sp_rates = e.rates;
    sp.sp_xrates = e.xrates;
    sp.sp_tim = e.tim;
    sp.sp_country = e.country;
    sp.sp_wpa = e.wpa;
    sp.sp_wme = e.wme;

    // ni may be a different node after this, so the counters and updates below go to the refined
    // one.
    if (ni != ic->ic_bss)
        ni = ieee80211_refine_node_for_beacon(ic, ni, &ic->ic_channels[sp.sp_chan], e.ssid);
    if (b.subtype == IEEE80211_FC0_SUBTYPE_BEACON) {
        IEEE80211_STAT(ic, rx_beacon);
        ni->ni_stats.rx_beacons++;
    } else {
        ni->ni_stats.rx_proberesp++;
    }

    // Keeps our own access point up to date. During a scan, frames from other senders fail this
    // test and go to the scan branch below, while those of our own access point are used for both.
    if (associated && !(scanning && !ieee80211_addr_eq(wh->i_addr2, ni->ni_bssid))) {
        memcpy(ni->ni_tstamp, sp.sp_tstamp, sizeof(ni->ni_tstamp));
        // Protection is recomputed only when the ERP value changes. A frame without the element
        // counts as 0, which clears the flag.
        if (ni->ni_erp != sp.sp_erp) {
            INPUT_NOTE(ic, IEEE80211_MSG_ASSOC, "[%s] erp change: was 0x%x, now 0x%x\n",
                       ether_sprintf(wh->i_addr2), ni->ni_erp, sp.sp_erp);
            if (ic->ic_curmode == IEEE80211_MODE_11G && (sp.sp_erp & IEEE80211_ERP_USE_PROTECTION))
                ic->ic_flags |= IEEE80211_F_USEPROT;
            else
                ic->ic_flags &= ~IEEE80211_F_USEPROT;
            ni->ni_erp = sp.sp_erp;
        }
        // The XOR leaves the bits that differ, and only the short-slot bit is looked at. Changes
        // in other capability bits alone neither trigger this nor update ni_capinfo.
        if ((ni->ni_capinfo ^ sp.sp_capinfo) & IEEE80211_CAPINFO_SHORT_SLOTTIME) {
            INPUT_NOTE(ic, IEEE80211_MSG_ASSOC, "[%s] capabilities change: before 0x%x, now 0x%x\n",
                       ether_sprintf(wh->i_addr2), ni->ni_capinfo, sp.sp_capinfo);
            // 11a has short slots at all times, so the capability bit matters only in the other
            // modes.
            ieee80211_set_shortslottime(ic, ic->ic_curmode == IEEE80211_MODE_11A ||
                                                (sp.sp_capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME));
            ni->ni_capinfo = sp.sp_capinfo;
        }
        // Greater than 0 means that the parameter set is new. An unchanged set gives 0, so the
        // driver is not reprogrammed with each beacon.
        if (e.wme && (ni->ni_flags & IEEE80211_NODE_QOS) && ieee80211_parse_wmeparams(ic, e.wme, wh) > 0)
            ieee80211_wme_updateparams(ic);
        if (e.tim) {
            ni->ni_dtim_count = e.tim[2];
            ni->ni_dtim_period = e.tim[3];
        }
        if (scanning)
            ieee80211_add_scan(ic, &sp, wh, b.subtype, rssi, rstamp);
        // Hearing the access point, in a beacon or a probe response, restarts the count of missed
        // beacons.
        ic->ic_bmiss_count = 0;
        return;
    }
    if (scanning) {
        // The probe was held back until something was heard on this channel. Clearing the flag
        // makes the first accepted frame trigger it and later ones not.
        if (ic->ic_flags_ext & IEEE80211_FEXT_PROBECHAN) {
            ieee80211_probe_curchan(ic, 1);
            ic->ic_flags_ext &= ~IEEE80211_FEXT_PROBECHAN;
        }
        ieee80211_add_scan(ic, &sp, wh, b.subtype, rssi, rstamp);
        return;
    }
    // An ad-hoc network's neighbours.
    if (!(sp.sp_capinfo & IEEE80211_CAPINFO_IBSS))
        return;
    // The sender already has this node. Capabilities of 0 mean that it has not been filled from a
    // beacon yet, so everything is taken over; otherwise only the timestamp is refreshed.
    if (ieee80211_addr_eq(wh->i_addr2, ni->ni_macaddr)) {
        if (ni->ni_capinfo == 0)
            ieee80211_init_neighbor(ic, ni, wh, &sp, 0);
        else
            memcpy(ni->ni_tstamp, sp.sp_tstamp, sizeof(ni->ni_tstamp));
    } else {
        ni = ieee80211_add_neighbor(ic, wh, &sp);
        if (ni == nullptr)
            return;
    }
    ni->ni_rssi = uint8_t(rssi);
    ni->ni_rstamp = rstamp;
    // The network now goes by another BSSID, as happens when ad-hoc networks merge. If it is our
    // own node, we enter RUN again under the new one, or scan if a fixed BSSID was asked for.
    if (!ieee80211_addr_eq(wh->i_addr3, ni->ni_bssid)) {
        ieee80211_addr_copy(ni->ni_bssid, wh->i_addr3);
        if (ni == ic->ic_bss)
            ieee80211_new_state(ic, ic->ic_flags & IEEE80211_F_DESBSSID ? IEEE80211_S_SCAN : IEEE80211_S_RUN,
                                0);
    }
}

void recv_probe_req(const body& b, ieee80211_node* ni, int rssi, uint32_t rstamp)
{
    ieee80211com* ic = b.ic;
    const ieee80211_frame* wh = b.wh;
    // Stations do not answer probes, and a group address cannot be a sender to reply to.
    if (ic->ic_opmode == IEEE80211_M_STA || ic->ic_state != IEEE80211_S_RUN ||
        ieee80211_is_multicast(wh->i_addr2)) {
        IEEE80211_STAT(ic, rx_mgt_discard);
        return;
    }
    ie_set e = {};
    if (!walk(b, ie_frame::probe_req, b.frm, e))
        return;
    if (!check_rates_and_ssid(b, e, true, "no rates", "bad rates len %d", "no ssid", "bad ssid len %d"))
        return;
    // Must come before ssid_matches, which accepts an empty SSID. With a hidden name only a
    // request that already names the network gets an answer.
    if (e.ssid[1] == 0 && (ic->ic_flags & IEEE80211_F_HIDESSID)) {
        INPUT_DISCARD(ic, IEEE80211_MSG_INPUT, wh, subtype_name(b.subtype), "%s",
                      "no ssid with ssid suppression enabled");
        IEEE80211_STAT(ic, rx_ssid_mismatch);
        return;
    }
    if (!ssid_matches(b, e.ssid))
        return;
    // Set only for a temporary node. It is what the end of the function frees, so there must be no
    // return between its creation and that point.
    ieee80211_node* tmp = nullptr;
    if (ni == ic->ic_bss) {
        if (ic->ic_opmode == IEEE80211_M_IBSS) {
            // On an ad-hoc network the asking station is a peer, and the node made for it is kept
            // rather than freed at the end.
            if (!ieee80211_addr_eq(wh->i_addr2, ni->ni_macaddr))
                ni = ieee80211_fakeup_adhoc_node(&ic->ic_sta, wh->i_addr2);
        } else {
            ni = tmp = ieee80211_tmp_node(ic, wh->i_addr2);
        }
        if (ni == nullptr)
            return;
    }
    INPUT_NOTE(ic, IEEE80211_MSG_ASSOC, "[%s] recv probe req\n", ether_sprintf(wh->i_addr2));
    ni->ni_rssi = uint8_t(rssi);
    ni->ni_rstamp = rstamp;
    // Negotiated before the reply because the node's rates are set here. With no usable rate in
    // common the request gets no answer.
    const int rate = ieee80211_setup_rates(ni, e.rates, e.xrates, FLAGS_NEGOTIATE);
    if (rate & RATE_RESULT_BAD)
        INPUT_DISCARD(ic, IEEE80211_MSG_XRATE, wh, subtype_name(b.subtype), "%s", "recv'd rate set invalid");
    else
        send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_PROBE_RESP, 0);
    if (tmp)
        ieee80211_free_node(tmp);
}

void recv_assoc_req(const body& b, ieee80211_node* ni, int rssi, uint32_t rstamp)
{
    ieee80211com* ic = b.ic;
    const ieee80211_frame* wh = b.wh;
    const bool reassoc = b.subtype == IEEE80211_FC0_SUBTYPE_REASSOC_REQ;
    const int resp = reassoc ? IEEE80211_FC0_SUBTYPE_REASSOC_RESP : IEEE80211_FC0_SUBTYPE_ASSOC_RESP;
    const char* what = reassoc ? "reassoc" : "assoc";
    if (ic->ic_opmode != IEEE80211_M_HOSTAP || ic->ic_state != IEEE80211_S_RUN) {
        IEEE80211_STAT(ic, rx_mgt_discard);
        return;
    }
    // Capabilities and listen interval take 4 bytes. A reassociation adds the 6-byte address of
    // the current access point, which is skipped without being read.
    const ptrdiff_t fixed = reassoc ? 10 : 4;
    if (!b.need(fixed))
        return;
    if (!ieee80211_addr_eq(wh->i_addr3, ic->ic_bss->ni_bssid)) {
        INPUT_DISCARD(ic, IEEE80211_MSG_ANY, wh, subtype_name(b.subtype), "%s", "wrong bssid");
        IEEE80211_STAT(ic, rx_assoc_bss);
        return;
    }
    const uint16_t capinfo = ieee80211_le16(b.frm);
    const uint16_t lintval = ieee80211_le16(b.frm + 2);
    ie_set e = {};
    if (!walk(b, ie_frame::assoc_req, b.frm + fixed, e))
        return;
    if (!check_rates_and_ssid(b, e, true, "no rates", "bad rates len %d", "no ssid", "bad ssid len %d"))
        return;
    if (!ssid_matches(b, e.ssid))
        return;
    // Authentication is what gives a station its own node, so one still represented by ic_bss has
    // not authenticated. It is told so with a deauthentication through a temporary node.
    if (ni == ic->ic_bss) {
        INPUT_NOTE(ic, IEEE80211_MSG_ANY, "[%s] deny %s request, sta not authenticated\n",
                   ether_sprintf(wh->i_addr2), what);
        send_to_sender(ic, ni, wh, IEEE80211_FC0_SUBTYPE_DEAUTH, REASON_NOT_AUTHED);
        IEEE80211_STAT(ic, rx_assoc_not_auth);
        return;
    }
    // A working copy, so that an element refused halfway leaves the node's negotiated values
    // untouched. It is written back once all checks have passed.
    ieee80211_rsn_params rsn = ni->ni_rsn;
    if (e.wpa == nullptr && (ic->ic_flags & IEEE80211_F_WPA)) {
        INPUT_NOTE(ic, IEEE80211_MSG_ASSOC | IEEE80211_MSG_WPA, "[%s] no WPA/RSN IE in association request\n",
                   ether_sprintf(wh->i_addr2));
        send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_DEAUTH, REASON_RSN_REQUIRED);
        ieee80211_node_leave(ic, ni);
        IEEE80211_STAT(ic, rx_assoc_bad_wpa_ie);
        return;
    }
    if (e.wpa) {
        // The walk stores either kind of element in e.wpa; the id byte tells which parser applies.
        const int reason = e.wpa[0] == IEEE80211_ELEMID_RSN ? parse_rsn(ic, e.wpa, &rsn, wh)
                                                            : ieee80211_parse_wpa(ic, e.wpa, &rsn, wh);
        if (reason != 0) {
            send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_DEAUTH, reason);
            ieee80211_node_leave(ic, ni);
            IEEE80211_STAT(ic, rx_assoc_bad_wpa_ie);
            return;
        }
        INPUT_NOTE(ic, IEEE80211_MSG_ASSOC | IEEE80211_MSG_WPA,
                   "[%s] %s ie: mc %u/%u uc %u/%u key %u caps 0x%x\n", ether_sprintf(wh->i_addr2),
                   e.wpa[0] == IEEE80211_ELEMID_RSN ? "RSN" : "WPA", rsn.rsn_mcastcipher, rsn.rsn_mcastkeylen,
                   rsn.rsn_ucastcipher, rsn.rsn_ucastkeylen, rsn.rsn_keymgmt, rsn.rsn_caps);
    }
    // Past the security checks the shared-key exchange is over and its buffer can go. Refusals
    // from here on use an association response with a status instead of a deauthentication.
    free_challenge(ni);
    if (!(capinfo & IEEE80211_CAPINFO_ESS)) {
        INPUT_NOTE(ic, IEEE80211_MSG_ANY, "[%s] deny %s request, capability mismatch 0x%x\n",
                   ether_sprintf(wh->i_addr2), what, capinfo);
        send_mgmt(ic, ni, resp, STATUS_CAPINFO);
        ieee80211_node_leave(ic, ni);
        IEEE80211_STAT(ic, rx_assoc_cap_mismatch);
        return;
    }
    const int rate = ieee80211_setup_rates(ni, e.rates, e.xrates, FLAGS_NEGOTIATE);
    // The error bit is tested first, as the value is no plain rate when it is set. With the pure-g
    // flag, a result below 48, such as 22 for 11 Mb/s, is refused as well.
    if ((rate & RATE_RESULT_BAD) || ((ic->ic_flags & IEEE80211_F_PUREG) && rate < PUREG_MIN_RATE)) {
        INPUT_NOTE(ic, IEEE80211_MSG_ANY, "[%s] deny %s request, rate set mismatch\n",
                   ether_sprintf(wh->i_addr2), what);
        send_mgmt(ic, ni, resp, STATUS_BASIC_RATE);
        ieee80211_node_leave(ic, ni);
        IEEE80211_STAT(ic, rx_assoc_no_rate);
        return;
    }
    // No refusal follows from here on. The node takes over the request's values and the channel
    // data of our network.
    ni->ni_rssi = uint8_t(rssi);
    ni->ni_rstamp = rstamp;
    ni->ni_intval = lintval;
    ni->ni_capinfo = capinfo;
    ni->ni_chan = ic->ic_bss->ni_chan;
    ni->ni_fhdwell = ic->ic_bss->ni_fhdwell;
    ni->ni_fhindex = ic->ic_bss->ni_fhindex;
    if (e.wpa) {
        ni->ni_rsn = rsn;
        ieee80211_saveie(&ni->ni_wpa_ie, e.wpa);
    } else {
        // A station may associate again with other options, so elements and flags from its last
        // association are removed when the new request lacks them.
        ieee80211_freeie(&ni->ni_wpa_ie);
    }
    if (e.wme) {
        ieee80211_saveie(&ni->ni_wme_ie, e.wme);
        ni->ni_flags |= IEEE80211_NODE_QOS;
    } else {
        ieee80211_freeie(&ni->ni_wme_ie);
        ni->ni_flags &= ~IEEE80211_NODE_QOS;
    }
    ieee80211_node_join(ic, ni, resp);
}

void recv_assoc_resp(const body& b)
{
    ieee80211com* ic = b.ic;
    const ieee80211_frame* wh = b.wh;
    const char* re = b.subtype == IEEE80211_FC0_SUBTYPE_REASSOC_RESP ? "re" : "";
    // Only a station that is waiting for this answer may act on it; a repeated response arrives in
    // RUN and is discarded.
    if (ic->ic_opmode != IEEE80211_M_STA || ic->ic_state != IEEE80211_S_ASSOC) {
        IEEE80211_STAT(ic, rx_mgt_discard);
        return;
    }
    if (!b.need(6))
        return;
    // The response concerns the access point we are joining, and that is ic_bss, so no node is
    // passed in.
    ieee80211_node* ni = ic->ic_bss;
    const uint16_t capinfo = ieee80211_le16(b.frm);
    const uint16_t status = ieee80211_le16(b.frm + 2);
    const uint16_t associd = ieee80211_le16(b.frm + 4);
    if (status != 0) {
        INPUT_NOTE(ic, IEEE80211_MSG_ASSOC, "[%s] %sassoc failed (reason %d)\n", ether_sprintf(wh->i_addr2),
                   re, int(status));
        IEEE80211_STAT(ic, rx_auth_fail);
        return;
    }
    ie_set e = {};
    if (!walk(b, ie_frame::assoc_resp, b.frm + 6, e))
        return;
    // A response carries no SSID to check, so want_ssid is false and the two messages are null.
    if (!check_rates_and_ssid(b, e, false, "no rates", "bad rates len %d", nullptr, nullptr))
        return;
    const int rate = ieee80211_setup_rates(ni, e.rates, e.xrates, FLAGS_NEGOTIATE);
    if (rate & RATE_RESULT_BAD) {
        INPUT_NOTE(ic, IEEE80211_MSG_ASSOC, "[%s] %sassoc failed (rate set mismatch)\n",
                   ether_sprintf(wh->i_addr2), re);
        IEEE80211_STAT(ic, rx_assoc_no_rate);
        ieee80211_new_state(ic, IEEE80211_S_SCAN, 0);
        return;
    }
    ni->ni_capinfo = capinfo;
    // A nonzero id makes recv_beacon treat frames for this node as coming from our own access
    // point.
    ni->ni_associd = associd;
    // Here 0 is accepted too, unlike in recv_beacon: an unchanged parameter set still means that
    // the access point supports QoS. Only a short element, -1, or a missing one turns it off.
    if (e.wme && ieee80211_parse_wmeparams(ic, e.wme, wh) >= 0) {
        ni->ni_flags |= IEEE80211_NODE_QOS;
        ieee80211_wme_updateparams(ic);
    } else {
        ni->ni_flags &= ~IEEE80211_NODE_QOS;
    }
    // The two flags are kept opposite: either short preambles are used, or Barker mode is on.
    if (ic->ic_curmode == IEEE80211_MODE_11A || (capinfo & IEEE80211_CAPINFO_SHORT_PREAMBLE)) {
        ic->ic_flags |= IEEE80211_F_SHPREAMBLE;
        ic->ic_flags &= ~IEEE80211_F_USEBARKER;
    } else {
        ic->ic_flags &= ~IEEE80211_F_SHPREAMBLE;
        ic->ic_flags |= IEEE80211_F_USEBARKER;
    }
    ieee80211_set_shortslottime(ic, ic->ic_curmode == IEEE80211_MODE_11A ||
                                        (capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME));
    // ni_erp is not set from this response; it is the value the node already holds, and
    // recv_beacon corrects the flag when it changes.
    if (ic->ic_curmode == IEEE80211_MODE_11G && (ni->ni_erp & IEEE80211_ERP_USE_PROTECTION))
        ic->ic_flags |= IEEE80211_F_USEPROT;
    else
        ic->ic_flags &= ~IEEE80211_F_USEPROT;
    INPUT_NOTE(ic, IEEE80211_MSG_ASSOC, "[%s] %sassoc success: %s preamble, %s slot time%s%s\n",
               ether_sprintf(wh->i_addr2), re, ic->ic_flags & IEEE80211_F_SHPREAMBLE ? "short" : "long",
               ic->ic_flags & IEEE80211_F_SHSLOT ? "short" : "long",
               ic->ic_flags & IEEE80211_F_USEPROT ? ", protection" : "",
               ni->ni_flags & IEEE80211_NODE_QOS ? ", QoS" : "");
    // Comes last so that the node and the flags are complete when the RUN state takes effect.
    ieee80211_new_state(ic, IEEE80211_S_RUN, b.subtype);
}

// Disassociation and deauthentication: the reason, then the station goes back a state or the access
// point lets the station go.
void recv_leaving(const body& b, ieee80211_node* ni)
{
    ieee80211com* ic = b.ic;
    const ieee80211_frame* wh = b.wh;
    const bool deauth = b.subtype == IEEE80211_FC0_SUBTYPE_DEAUTH;
    // A deauthentication matters in every state except SCAN; a disassociation only in AUTH, ASSOC
    // or RUN.
    if (deauth ? ic->ic_state == IEEE80211_S_SCAN
               : !(ic->ic_state == IEEE80211_S_AUTH || ic->ic_state == IEEE80211_S_ASSOC ||
                   ic->ic_state == IEEE80211_S_RUN)) {
        IEEE80211_STAT(ic, rx_mgt_discard);
        return;
    }
    if (!b.need(2))
        return;
    const unsigned reason = ieee80211_le16(b.frm);
    if (deauth) {
        IEEE80211_STAT(ic, rx_deauth_recv);
        ni->ni_stats.rx_deauth++;
    } else {
        IEEE80211_STAT(ic, rx_disassoc_recv);
        ni->ni_stats.rx_disassoc++;
    }
    // Counted above, but acted on only if addressed to us. A frame to another station or to a
    // group address changes no state.
    if (!ieee80211_addr_eq(wh->i_addr1, ic->ic_myaddr)) {
        IEEE80211_STAT(ic, rx_mgt_discard);
        return;
    }
    if (deauth)
        INPUT_NOTE(ic, IEEE80211_MSG_AUTH, "[%s] recv deauthenticate (reason %d)\n",
                   ether_sprintf(wh->i_addr2), int(reason));
    else
        INPUT_NOTE(ic, IEEE80211_MSG_ASSOC, "[%s] recv disassociate (reason %d)\n",
                   ether_sprintf(wh->i_addr2), int(reason));
    switch (ic->ic_opmode) {
    case IEEE80211_M_STA:
        // Deauthentication undoes more than disassociation: the first returns to AUTH, the second
        // to ASSOC with the authentication kept.
        ieee80211_new_state(ic, deauth ? IEEE80211_S_AUTH : IEEE80211_S_ASSOC, b.subtype);
        break;
    case IEEE80211_M_HOSTAP:
        // ic_bss stands for an unknown sender here; letting it leave would take down our own
        // network's node.
        if (ni != ic->ic_bss)
            ieee80211_node_leave(ic, ni);
        break;
    default:
        IEEE80211_STAT(ic, rx_mgt_discard);
        break;
    }
}

} // namespace

// The entry for WPA elements that is visible outside this namespace; it follows the rules of
// parse_security, including a possibly half-changed *rsn on refusal.
int ieee80211_parse_wpa(ieee80211com* ic, const uint8_t* frm, ieee80211_rsn_params* rsn,
                        const ieee80211_frame* wh)
{
    return parse_security(ic, frm, rsn, wh, false);
}

// Returns -1 for a short element, 0 when the set is the one already held and 1 when new values
// were stored. Callers rely on the difference: recv_beacon updates only on 1, recv_assoc_resp
// takes 0 as well.
int ieee80211_parse_wmeparams(ieee80211com* ic, const uint8_t* frm, const ieee80211_frame* wh)
{
    // 8 bytes of vendor id, type, version, info and a reserved byte, then 4 classes of 4 bytes: 8
    // + 16 = 24. With the 2 header bytes the records start at offset 10 and end at 26.
    constexpr unsigned PARAM_LEN = 24;
    if (frm[1] < PARAM_LEN) {
        INPUT_DISCARD_IE(ic, IEEE80211_MSG_ELEMID | IEEE80211_MSG_WME, wh, "WME", "too short, len %u",
                         frm[1]);
        return -1;
    }
    chanAccParams& own = ic->ic_wme.wme_wmeChanParams;
    // The low 4 bits are a counter that the access point changes with its parameters. Equal
    // counters mean that there is nothing to read.
    const uint8_t count = frm[8] & 0x0f;
    if (count == own.cap_info)
        return 0;
    const uint8_t* p = frm + 10;
    for (unsigned ac = 0; ac < WME_NUM_AC; ac++, p += 4) {
        wmeParams& w = own.cap_wmeParams[ac];
        // Example: a first byte of 0x12 gives an admission bit of 1 and an AIFSN of 2.
        w.wmep_acm = (p[0] >> 4) & 1;
        w.wmep_aifsn = p[0] & 0x0f;
        // The window limits are stored as exponents: 0xa4 gives 4 and 10, that is windows of 2^4 -
        // 1 = 15 and 2^10 - 1 = 1023.
        w.wmep_logcwmin = p[1] & 0x0f;
        w.wmep_logcwmax = p[1] >> 4;
        w.wmep_txopLimit = p[2];
    }
    // Stored so that the next element with the same counter returns 0 above.
    own.cap_info = count;
    return 1;
}

// Sends each frame to one handler by subtype. ni is the sender's node, or ic_bss if it has none,
// and the handlers depend on that convention. The header is used without a length check, so the
// caller must pass a first buffer that holds all of it.
void ieee80211_recv_mgmt(ieee80211com* ic, mbuf* m, ieee80211_node* ni, int subtype, int rssi,
                         uint32_t rstamp)
{
    ieee80211_frame* wh = m->data_as<ieee80211_frame>();
    uint8_t* start = m->data_as<uint8_t>();
    const body b = {ic, wh, subtype, start + sizeof(ieee80211_frame), start + m->len};
    switch (subtype) {
    case IEEE80211_FC0_SUBTYPE_PROBE_RESP:
    case IEEE80211_FC0_SUBTYPE_BEACON:
        recv_beacon(b, ni, rssi, rstamp);
        break;
    case IEEE80211_FC0_SUBTYPE_PROBE_REQ:
        recv_probe_req(b, ni, rssi, rstamp);
        break;
    case IEEE80211_FC0_SUBTYPE_AUTH:
        // The flag says that the frame arrived encrypted and was decrypted. auth_shared needs it
        // to accept a challenge response.
        recv_auth(b, ni, rssi, rstamp, m->flags & MF_DECRYPTED_80211);
        break;
    case IEEE80211_FC0_SUBTYPE_ASSOC_REQ:
    case IEEE80211_FC0_SUBTYPE_REASSOC_REQ:
        recv_assoc_req(b, ni, rssi, rstamp);
        break;
    case IEEE80211_FC0_SUBTYPE_ASSOC_RESP:
    case IEEE80211_FC0_SUBTYPE_REASSOC_RESP:
        recv_assoc_resp(b);
        break;
    case IEEE80211_FC0_SUBTYPE_DEAUTH:
    case IEEE80211_FC0_SUBTYPE_DISASSOC:
        recv_leaving(b, ni);
        break;
    default:
        INPUT_DISCARD(ic, IEEE80211_MSG_ANY, wh, "mgt", "subtype 0x%x not handled", subtype);
        IEEE80211_STAT(ic, rx_bad_subtype);
        break;
    }
}
