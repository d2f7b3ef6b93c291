// Frame output: Ethernet frames into 802.11 data frames (with fragments and the TKIP MIC), the QoS
// classifier, management frames and their elements, durations, RTS/CTS and the power-save queue.
#include "arch/mips/intr.h"
#include "kern/log/printf.h"
#include "net80211/wlan.h"

// Builds outgoing 802.11 frames in mbufs and either hands them back to the caller or queues them
// for the driver. On the data path ieee80211_classify leaves the access category in the mbuf flags
// and ieee80211_encap reads it back, so classification has to come first; encap returns the
// finished frame, with further fragments behind nextpkt, and queues nothing. The management
// senders write a body, prepend a header, store the node reference in pkthdr.context, put the
// frame on ic_mgtq and call if_start. Both paths draw sequence numbers from the node's ni_txseqs
// counters. The element writers take a write position and return the next one, so the caller must
// have reserved room for the largest result.
inline constexpr int ETHER_HEADER = int(ETHER_HDR_LEN);
inline constexpr int LLC_SNAPFRAMELEN = sizeof(llc_snap);
// Loaded into ic_mgt_timer after a station's authentication frame or an association request, the
// exchanges where a reply from the peer is awaited.
inline constexpr unsigned MGT_TIMER_SECONDS = 5;
// Upper bound for one WPA or RSN element including its id and length bytes. The probe response
// relies on it: its buffer grows from 107 to 307 bytes when WPA is on, which is room for two such
// elements.
inline constexpr size_t WPA_IE_MAX = 100;

// The arguments after mac are evaluated only when one of the message bits is enabled, so they must
// not have side effects the code depends on. The do/while wrapper makes the macro a single
// statement, usable in an unbraced if.
#define OUTPUT_NOTE_MAC(ic, bits, mac, ...)                                                                  \
    do {                                                                                                     \
        if (ieee80211_msg(ic, bits))                                                                         \
            ieee80211_note_mac(ic, mac, __VA_ARGS__);                                                        \
    } while (0)

// The type is big-endian on the wire and is assembled bytewise, which works on either host byte
// order: bytes 08 00 give 0x0800, IPv4.
static uint16_t ether_type_of(const ether_header* eh)
{
    return uint16_t(eh->ether_type[0] << 8 | eh->ether_type[1]);
}

// The traffic identifier of each access category.
static constexpr uint8_t ac_to_tid[WME_NUM_AC] = {0, 1, 5, 6};

// Reads back what ieee80211_classify stored. Cleared bits read as category 0, which ac_to_tid maps
// to TID 0.
static unsigned frame_ac(const mbuf* m) { return (m->flags & MF_AC_MASK) >> MF_AC_SHIFT; }

// Returns the current number already shifted into the sequence field, leaving the low fragment
// bits zero so that fragment() can OR its index in: counter 5 becomes 0x0050. Each call uses up a
// number, so call it once per frame and let the fragments copy the result.
static uint16_t next_seq(ieee80211_node* ni, unsigned tid)
{
    const uint16_t seq = uint16_t(ni->ni_txseqs[tid] << IEEE80211_SEQ_SEQ_SHIFT);
    ni->ni_txseqs[tid] = uint16_t((ni->ni_txseqs[tid] + 1) % IEEE80211_SEQ_MAX);
    return seq;
}

// Fills a complete header in place, including a fresh sequence number from the TID 0 counter. The
// type argument carries the subtype bits as well, and the mask picks out the frame type that
// decides the address layout.
void ieee80211_send_setup(ieee80211com* ic, ieee80211_node* ni, ieee80211_frame* wh, int type,
                          const uint8_t* sa, const uint8_t* da, const uint8_t* bssid)
{
    wh->i_fc[0] = uint8_t(IEEE80211_FC0_VERSION_0 | type);
    if ((type & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_DATA) {
        switch (ic->ic_opmode) {
        case IEEE80211_M_STA:
            // Address 1 is always the receiver on the air. A station sends through its access
            // point, so the BSSID goes there and the final destination moves to address 3.
            wh->i_fc[1] = IEEE80211_FC1_DIR_TODS;
            ieee80211_addr_copy(wh->i_addr1, bssid);
            ieee80211_addr_copy(wh->i_addr2, sa);
            ieee80211_addr_copy(wh->i_addr3, da);
            break;
        case IEEE80211_M_IBSS:
        case IEEE80211_M_AHDEMO:
            wh->i_fc[1] = IEEE80211_FC1_DIR_NODS;
            ieee80211_addr_copy(wh->i_addr1, da);
            ieee80211_addr_copy(wh->i_addr2, sa);
            ieee80211_addr_copy(wh->i_addr3, bssid);
            break;
        case IEEE80211_M_HOSTAP:
            // From the access point the roles turn round: the BSSID is the transmitter in address
            // 2, and the original source is kept in address 3.
            wh->i_fc[1] = IEEE80211_FC1_DIR_FROMDS;
            ieee80211_addr_copy(wh->i_addr1, da);
            ieee80211_addr_copy(wh->i_addr2, bssid);
            ieee80211_addr_copy(wh->i_addr3, sa);
            break;
        default:
            wh->i_fc[1] = IEEE80211_FC1_DIR_NODS;
            break;
        }
    } else {
        wh->i_fc[1] = IEEE80211_FC1_DIR_NODS;
        ieee80211_addr_copy(wh->i_addr1, da);
        ieee80211_addr_copy(wh->i_addr2, sa);
        ieee80211_addr_copy(wh->i_addr3, bssid);
    }
    ieee80211_put_le16(wh->i_dur, 0);
    ieee80211_put_le16(wh->i_seq, next_seq(ni, 0));
}

// Queues a management frame (its body already in m) with the node's reference, and starts output.
static int mgmt_output(ieee80211com* ic, ieee80211_node* ni, mbuf* m, int subtype, unsigned timer)
{
    // A failed prepend uses up the mbuf chain, so on ENOMEM the caller has just its node reference
    // left to release.
    m = mbuf_prepend_fast(m, sizeof(ieee80211_frame), MB_DONTWAIT);
    if (m == nullptr)
        return ENOMEM;
    // Set after the prepend, because that may return a different head mbuf.
    m->pkthdr.context = ni;
    ieee80211_frame* wh = m->data_as<ieee80211_frame>();
    wh->i_fc[0] = uint8_t(IEEE80211_FC0_VERSION_0 | IEEE80211_FC0_TYPE_MGT | subtype);
    wh->i_fc[1] = IEEE80211_FC1_DIR_NODS;
    ieee80211_put_le16(wh->i_dur, 0);
    ieee80211_addr_copy(wh->i_addr1, ni->ni_macaddr);
    ieee80211_addr_copy(wh->i_addr2, ic->ic_myaddr);
    ieee80211_addr_copy(wh->i_addr3, ni->ni_bssid);
    ieee80211_put_le16(wh->i_seq, next_seq(ni, 0));
    // MF_ENCRYPT is a request from ieee80211_send_mgmt, made for the shared-key response. It is
    // turned into the protected bit of the header here and cleared, so the flag itself does not
    // travel further down.
    if ((m->flags & MF_ENCRYPT) && ni->ni_challenge) {
        m->flags &= ~MF_ENCRYPT;
        OUTPUT_NOTE_MAC(ic, IEEE80211_MSG_AUTH, wh->i_addr1, "encrypting frame (%s)\n", __func__);
        wh->i_fc[1] |= IEEE80211_FC1_WEP;
    }
    // Packet dumping reports each frame, while plain debugging leaves out probe responses unless
    // the interface is in IBSS mode.
    if (ieee80211_msg(ic, IEEE80211_MSG_DUMPPKTS) ||
        (ieee80211_msg(ic, IEEE80211_MSG_DEBUG) &&
         (subtype != IEEE80211_FC0_SUBTYPE_PROBE_RESP || ic->ic_opmode == IEEE80211_M_IBSS)))
        ieee80211_note_mac(ic, wh->i_addr1, "send %s on channel %u\n",
                           ieee80211_mgt_subtype_name[subtype >> IEEE80211_FC0_SUBTYPE_SHIFT],
                           ieee80211_chan2ieee(ic, ic->ic_curchan));
    ni->ni_stats.tx_mgmt++;
    {
        // The queue is shared with code running at network interrupt level, so the insertion is
        // done with that level blocked. The guard's scope ends before if_start is called.
        spl_guard net(IPL_NET);
        ifq_put(&ic->ic_mgtq, m);
    }
    // ic_mgt_timer holds the seconds to wait, and if_timer = 1 arms the interface watchdog for its
    // next tick. A zero timer leaves a countdown that is already running untouched.
    if (timer) {
        ic->ic_mgt_timer = int(timer);
        ic->ic_ifp->if_timer = 1;
    }
    ifnet* ifp = ic->ic_ifp;
    if (ifp->if_start)
        ifp->if_start(ifp);
    return 0;
}

// Elements.

uint8_t* ieee80211_add_rates(uint8_t* frm, const ieee80211_rateset* rs)
{
    // The basic element holds at most IEEE80211_RATE_SIZE rates; ieee80211_add_xrates writes the
    // remainder. With 12 rates and a size of 8, this element carries 8 and the extended one 4.
    // Callers therefore pass the same rate set to both.
    const unsigned n = min<unsigned>(rs->rs_nrates, IEEE80211_RATE_SIZE);
    *frm++ = IEEE80211_ELEMID_RATES;
    *frm++ = uint8_t(n);
    memcpy(frm, rs->rs_rates, n);
    return frm + n;
}

uint8_t* ieee80211_add_xrates(uint8_t* frm, const ieee80211_rateset* rs)
{
    // Nothing is written when the rates fit in the basic element, so the returned position equals
    // the one passed in.
    if (rs->rs_nrates <= IEEE80211_RATE_SIZE)
        return frm;
    const unsigned n = rs->rs_nrates - IEEE80211_RATE_SIZE;
    *frm++ = IEEE80211_ELEMID_XRATES;
    *frm++ = uint8_t(n);
    memcpy(frm, rs->rs_rates + IEEE80211_RATE_SIZE, n);
    return frm + n;
}

// Writes 2 + len bytes. The length is used as given, so callers bound it first, as
// ieee80211_send_probereq does with WLAN_NWID_LEN. A length of zero yields a valid empty element,
// the wildcard SSID in a probe request.
uint8_t* ieee80211_add_ssid(uint8_t* frm, const uint8_t* ssid, unsigned len)
{
    *frm++ = IEEE80211_ELEMID_SSID;
    *frm++ = uint8_t(len);
    memcpy(frm, ssid, len);
    return frm + len;
}

// Each bit mirrors the current state of the cell: non-ERP stations present, protection in use, and
// long (Barker) preambles required. The element is rebuilt per frame, so a change shows up in the
// next probe response.
uint8_t* ieee80211_add_erp(uint8_t* frm, ieee80211com* ic)
{
    uint8_t erp = 0;
    if (ic->ic_nonerpsta != 0)
        erp |= IEEE80211_ERP_NON_ERP_PRESENT;
    if (ic->ic_flags & IEEE80211_F_USEPROT)
        erp |= IEEE80211_ERP_USE_PROTECTION;
    if (ic->ic_flags & IEEE80211_F_USEBARKER)
        erp |= IEEE80211_ERP_LONG_PREAMBLE;
    *frm++ = IEEE80211_ELEMID_ERP;
    *frm++ = 1;
    *frm++ = erp;
    return frm;
}

static constexpr uint8_t OUI_WPA[3] = {0x00, 0x50, 0xf2};
static constexpr uint8_t OUI_RSN[3] = {0x00, 0x0f, 0xac};
inline constexpr uint8_t WPA_OUI_TYPE = 1;
inline constexpr uint8_t WME_OUI_TYPE = 2;
inline constexpr uint8_t WME_INFO_SUBTYPE = 0;
inline constexpr uint8_t WME_PARAM_SUBTYPE = 1;
inline constexpr uint8_t WME_VERSION = 1;

// Suite types by cipher number; -1: the cipher has no suite and writes zero bytes. The registry's NONE
// writes the "use the group cipher" suite.
static constexpr int8_t cipher_suite_type[WLAN_CIPHER_MAX] = {1, 2, -1, 4, -1, -1, 0};
static constexpr uint8_t WEP104_SUITE_TYPE = 5;

// A suite selector is always four bytes, a three-byte OUI followed by a type, and the size sums of
// the WPA and RSN elements count on that.
static uint8_t* add_suite(uint8_t* frm, const uint8_t oui[3], uint8_t type)
{
    memcpy(frm, oui, 3);
    frm[3] = type;
    return frm + 4;
}

// Maps a cipher number to its selector under the given OUI, so the same table serves WPA and RSN.
// The result is four bytes in each case, including ciphers without a suite, which keeps the fields
// after it at their places.
static uint8_t* add_cipher_suite(uint8_t* frm, const uint8_t oui[3], unsigned cipher, unsigned keylen)
{
    // WEP has two selectors, told apart by key length in bytes: a 5-byte key takes type 1 from the
    // table, a 13-byte key takes type 5.
    if (cipher == WLAN_CIPHER_WEP && keylen >= 13)
        return add_suite(frm, oui, WEP104_SUITE_TYPE);
    if (cipher >= WLAN_CIPHER_MAX || cipher_suite_type[cipher] < 0) {
        memset(frm, 0, 4);
        return frm + 4;
    }
    return add_suite(frm, oui, uint8_t(cipher_suite_type[cipher]));
}

// Writes the part WPA and RSN have in common: group cipher, counted pairwise ciphers, counted key
// management suites, then capabilities. With CCMP and TKIP, PSK and capabilities this is 4 + 2 + 8
// + 2 + 4 + 2 = 22 bytes.
static uint8_t* add_rsn_body(uint8_t* frm, const uint8_t oui[3], const ieee80211_rsn_params& rsn,
                             bool caps_always)
{
    frm = add_cipher_suite(frm, oui, rsn.rsn_mcastcipher, rsn.rsn_mcastkeylen);
    // The two count bytes are skipped and filled in once the list is written, because the number
    // of suites is known only then.
    uint8_t* count = frm;
    frm += 2;
    unsigned n = 0;
    // The cipher set is a bit mask indexed by cipher number. CCMP is tested first and so precedes
    // TKIP in the list.
    if (rsn.rsn_ucastcipherset & (1 << WLAN_CIPHER_AES_CCM))
        frm = add_suite(frm, oui, uint8_t(cipher_suite_type[WLAN_CIPHER_AES_CCM])), n++;
    if (rsn.rsn_ucastcipherset & (1 << WLAN_CIPHER_TKIP))
        frm = add_suite(frm, oui, uint8_t(cipher_suite_type[WLAN_CIPHER_TKIP])), n++;
    ieee80211_put_le16(count, uint16_t(n));
    // The same position is now reused for the key management count, so the pairwise count has to
    // be stored before this line.
    count = frm;
    frm += 2;
    n = 0;
    if (rsn.rsn_keymgmtset & WPA_ASE_8021X_UNSPEC)
        frm = add_suite(frm, oui, 1), n++;
    if (rsn.rsn_keymgmtset & WPA_ASE_8021X_PSK)
        frm = add_suite(frm, oui, 2), n++;
    ieee80211_put_le16(count, uint16_t(n));
    // RSN always carries the capabilities field. WPA passes false and gets it only for values
    // above 1, so 0 and 1 leave the element two bytes shorter.
    if (caps_always || rsn.rsn_caps > 1) {
        ieee80211_put_le16(frm, rsn.rsn_caps);
        frm += 2;
    }
    return frm;
}

// Writes the RSN element, the WPA element or both, RSN first, from the one parameter set of
// ic_bss. When both are on they list the same ciphers and key management suites. Calling it
// without WPA enabled is a programming error and panics.
uint8_t* ieee80211_add_wpa(uint8_t* frm, ieee80211com* ic)
{
    if (!(ic->ic_flags & IEEE80211_F_WPA))
        panic("no WPA/RSN!");
    const ieee80211_rsn_params& rsn = ic->ic_bss->ni_rsn;
    if (ic->ic_flags & IEEE80211_F_WPA2) {
        uint8_t* ie = frm;
        frm[0] = IEEE80211_ELEMID_RSN;
        // Version 1 sits behind the id and length bytes, and the body starts at offset 4. The
        // length byte is left open until the body size is known.
        ieee80211_put_le16(frm + 2, 1);
        frm = add_rsn_body(frm + 4, OUI_RSN, rsn, true);
        const size_t len = size_t(frm - ie);
        if (len > WPA_IE_MAX)
            panic("RSN IE too big, %u > %zu", unsigned(len), WPA_IE_MAX);
        // The length excludes the id and length bytes themselves. For CCMP plus TKIP with PSK the
        // element is 4 + 22 = 26 bytes, so 24 is stored.
        ie[1] = uint8_t(len - 2);
    }
    if (ic->ic_flags & IEEE80211_F_WPA1) {
        uint8_t* ie = frm;
        frm[0] = IEEE80211_ELEMID_VENDOR;
        // A vendor element needs its OUI and type in bytes 2 to 5, which pushes the version to
        // offset 6 and the body to offset 8. The returned position is not needed, since the
        // offsets are fixed.
        add_suite(frm + 2, OUI_WPA, WPA_OUI_TYPE);
        ieee80211_put_le16(frm + 6, 1);
        frm = add_rsn_body(frm + 8, OUI_WPA, rsn, false);
        const size_t len = size_t(frm - ie);
        if (len > WPA_IE_MAX)
            panic("WPA IE too big, %u > %zu", unsigned(len), WPA_IE_MAX);
        ie[1] = uint8_t(len - 2);
    }
    return frm;
}

// A fixed nine-byte element; its length byte is 7 because the id and length are not counted. The
// state argument is unused and keeps the signature parallel to ieee80211_add_wme_param.
uint8_t* ieee80211_add_wme_info(uint8_t* frm, ieee80211_wme_state*)
{
    static constexpr uint8_t info[] = {IEEE80211_ELEMID_VENDOR, 7,           0x00, 0x50, 0xf2, WME_OUI_TYPE,
                                       WME_INFO_SUBTYPE,        WME_VERSION, 0};
    memcpy(frm, info, sizeof(info));
    return frm + sizeof(info);
}

uint8_t* ieee80211_add_wme_param(uint8_t* frm, ieee80211_wme_state* wme)
{
    // The length 24 is the 6 remaining bytes of this head, 2 for the info and reserved bytes, and
    // 4 for each of 4 categories. The whole element takes 26 bytes.
    static constexpr uint8_t head[] = {IEEE80211_ELEMID_VENDOR, 24,         0x00, 0x50, 0xf2, WME_OUI_TYPE,
                                       WME_PARAM_SUBTYPE,       WME_VERSION};
    memcpy(frm, head, sizeof(head));
    frm += sizeof(head);
    *frm++ = wme->wme_bssChanParams.cap_info;
    *frm++ = 0;
    // Each record packs category, admission bit and AIFSN into one byte and both contention window
    // exponents into the next. Category 2 with the admission bit set and AIFSN 2 gives 0x40 | 0x10
    // | 0x02 = 0x52. The loop order fixes the order of the records on the air.
    for (unsigned ac = 0; ac < WME_NUM_AC; ac++) {
        const wmeParams& p = wme->wme_bssChanParams.cap_wmeParams[ac];
        *frm++ = uint8_t(ac << 5 | (p.wmep_acm & 1) << 4 | (p.wmep_aifsn & 0xf));
        *frm++ = uint8_t(p.wmep_logcwmax << 4 | (p.wmep_logcwmin & 0xf));
        ieee80211_put_le16(frm, p.wmep_txopLimit);
        frm += 2;
    }
    return frm;
}

// Data frames.

int ieee80211_classify(ieee80211com* ic, mbuf* m, ieee80211_node* ni)
{
    // Old bits are cleared first because the new category is ORed in at the end; a leftover value
    // would mix with it. A node without QoS returns here with category 0.
    m->flags &= ~MF_AC_MASK;
    if (!(ni->ni_flags & IEEE80211_NODE_QOS))
        return 0;
    unsigned v = WME_AC_BE;
    // When the node belongs to a VLAN, the frame must carry a tag with the same 12-bit id.
    // Otherwise the matching counter is raised and 1 is returned; the mbuf stays with the caller.
    if (ni->ni_vlan != 0) {
        if (!(m->flags & MF_VLANTAG)) {
            ni->ni_stats.tx_novlantag++;
            return 1;
        }
        if ((m->pkthdr.vlan_tag & 0xfff) != (ni->ni_vlan & 0xfff)) {
            ni->ni_stats.tx_vlanmismatch++;
            return 1;
        }
        static constexpr uint8_t prio_to_ac[8] = {WME_AC_BE, WME_AC_BK, WME_AC_BK, WME_AC_BE,
                                                  WME_AC_VI, WME_AC_VI, WME_AC_VO, WME_AC_VO};
        // The priority is the top three bits of the node's own ni_vlan, not those of the frame's
        // tag. A value of 0xa00a has priority 5 and selects the video category.
        v = prio_to_ac[ni->ni_vlan >> 13];
    }
    unsigned d = WME_AC_BE;
    const ether_header* eh = m->data_as<ether_header>();
    // The TOS byte is the second byte of the IP header, so the first mbuf must hold two bytes
    // beyond the Ethernet header. Shorter buffers and other protocols keep best effort.
    if (m->len >= ETHER_HEADER + 2 && ether_type_of(eh) == ETHERTYPE_IP) {
        // The full TOS byte is compared, so a value with additional low bits set does not match
        // and falls to best effort.
        switch (uint8_t(m->data[ETHER_HEADER + 1])) {
        case 0x08:
        case 0x20:
            d = WME_AC_BK;
            break;
        case 0x28:
        case 0xa0:
            d = WME_AC_VI;
            break;
        case 0x30:
        case 0x88:
        case 0xb8:
        case 0xe0:
            d = WME_AC_VO;
            break;
        default:
            break;
        }
    }
    // The higher category number wins between VLAN priority and TOS. Best effort is number 0 and
    // background 1, so a background mark on either side beats a best-effort default.
    unsigned ac = max(v, d);
    if (ic->ic_opmode == IEEE80211_M_STA) {
        static constexpr uint8_t step_down[WME_NUM_AC] = {WME_AC_BK, WME_AC_BK, WME_AC_BE, WME_AC_VI};
        // A station steps down past categories that require admission control: voice to video,
        // video to best effort, best effort to background. Background ends the loop even if its
        // own bit is set, so it always terminates.
        while (ac != WME_AC_BK && ic->ic_wme.wme_wmeBssChanParams.cap_wmeParams[ac].wmep_acm)
            ac = step_down[ac];
    }
    m->flags |= uint32_t(ac) << MF_AC_SHIFT;
    return 0;
}

// Splits a frame longer than the fragmentation threshold into a chain of fragments linked through nextpkt.
static bool fragment(ieee80211com* ic, mbuf* m0, unsigned hdrsize, unsigned ciphdrsize, unsigned mtu)
{
    // nextpkt is about to link the fragments, so a frame already on a chain would lose its
    // successors.
    if (m0->nextpkt)
        panic("mbuf already chained?");
    if (unsigned(m0->pkthdr.len) <= mtu)
        panic("pktlen %u mtu %u", m0->pkthdr.len, mtu);
    ieee80211_frame* wh = m0->data_as<ieee80211_frame>();
    // Set before the header is copied, so that each fragment inherits the bit; it is taken off the
    // last one after the loop.
    wh->i_fc[1] |= IEEE80211_FC1_MORE_FRAG;
    const unsigned totalhdrsize = hdrsize + ciphdrsize;
    // The mtu limits header, cipher header and payload together, but the cipher header is not in
    // the buffer yet, so the first piece ends ciphdrsize bytes early. With header 24, cipher
    // header 8, mtu 500 and a 1200-byte frame, off is 492 and 708 bytes remain.
    int off = int(mtu - ciphdrsize);
    int remainder = m0->pkthdr.len - off;
    uint16_t fragno = 1;
    mbuf* prev = m0;
    while (remainder > 0) {
        // Continuing that example, the second fragment is min(32 + 708, 500) = 500 bytes with 468
        // of payload, and the third is 32 + 240 = 272. The original is untouched until the loop
        // ends, because it is the source for the copies.
        const unsigned fragsize = min(totalhdrsize + unsigned(remainder), mtu);
        if (fragsize >= unsigned(MCLBYTES))
            panic("fragment size %u too big!", fragsize);
        mbuf* m = fragsize > unsigned(MHLEN) ? m_getcl(MB_DONTWAIT, MBT_DATA, MF_PKTHDR)
                                             : m_gethdr(MB_DONTWAIT, MBT_DATA);
        // On failure the fragments made so far are unlinked and freed one by one. m0 itself is
        // left to the caller, which frees it.
        if (m == nullptr) {
            while (mbuf* f = m0->nextpkt) {
                m0->nextpkt = f->nextpkt;
                m_freem(f);
            }
            return false;
        }
        // Leaves headroom in which the cipher header can later be prepended without another mbuf.
        m->data += ciphdrsize;
        memcpy(m->data, wh, hdrsize);
        ieee80211_frame* whf = m->data_as<ieee80211_frame>();
        // The copied sequence field has fragment number 0, so ORing in 1, 2 and so on gives the
        // fragments one sequence number and distinct indexes. The first piece stays at 0.
        ieee80211_put_le16(whf->i_seq, uint16_t(ieee80211_le16(whf->i_seq) | fragno++));
        const int payload = int(fragsize - totalhdrsize);
        m_copydata(m0, off, payload, m->data + hdrsize);
        m->len = int(hdrsize) + payload;
        m->pkthdr.len = m->len;
        m->flags |= MF_FRAG;
        prev->nextpkt = m;
        prev = m;
        remainder -= payload;
        off += payload;
    }
    prev->data_as<ieee80211_frame>()->i_fc[1] &= uint8_t(~IEEE80211_FC1_MORE_FRAG);
    // A negative count makes m_adj trim from the tail. In the example 1200 - 492 = 708 bytes go,
    // which are exactly those copied out.
    m_adj(m0, -(m0->pkthdr.len - int(mtu - ciphdrsize)));
    m0->flags |= MF_FIRSTFRAG | MF_FRAG;
    IEEE80211_STAT(ic, tx_frag_frames);
    unsigned extra = 0;
    for (mbuf* f = m0->nextpkt; f; f = f->nextpkt)
        extra++;
    ic->ic_stats.tx_frags += extra;
    return true;
}

// Picks the transmit key, or null when privacy is off or no usable key is set. A key slot holding
// the none cipher counts as empty.
static ieee80211_key* data_key(ieee80211com* ic, ieee80211_node* ni, const uint8_t* da)
{
    if (!(ic->ic_flags & IEEE80211_F_PRIVACY))
        return nullptr;
    auto usable = [](const ieee80211_key* k) { return k->wk_cipher != &ieee80211_cipher_none; };
    auto default_key = [&]() -> ieee80211_key* {
        const uint16_t txkey = ic_def_txkey(ic);
        if (txkey != IEEE80211_KEYIX_NONE && usable(&ic_nw_keys(ic)[txkey]))
            return &ic_nw_keys(ic)[txkey];
        return nullptr;
    };
    // A station uses its unicast key even for multicast destinations, since the frame is addressed
    // to the access point on the air. Other modes send multicast under the default key, and a
    // unicast frame falls back to that key when the node has none of its own.
    if (ic->ic_opmode == IEEE80211_M_STA || !ieee80211_is_multicast(da))
        return usable(&ni->ni_ucastkey) ? &ni->ni_ucastkey : default_key();
    return default_key();
}

// Takes ownership of the mbuf: it comes back as a finished frame or is freed and null is returned.
// The Ethernet header must lie within the first mbuf. The node reference is not touched here.
mbuf* ieee80211_encap(ieee80211com* ic, mbuf* m, ieee80211_node* ni)
{
    if (m->len < ETHER_HEADER)
        panic("no ethernet header!");
    // A copy is needed because the LLC/SNAP header overwrites part of the original addresses,
    // which are read again for the 802.11 header.
    ether_header eh;
    memcpy(&eh, m->data, sizeof(eh));
    const uint16_t type = ether_type_of(&eh);
    const bool eapol = type == ETHERTYPE_PAE;

    ieee80211_key* key = data_key(ic, ni, eh.ether_dhost);
    // EAPOL is let through without a key, as the handshake that installs keys has to run before
    // one exists.
    if ((ic->ic_flags & IEEE80211_F_PRIVACY) && key == nullptr && !eapol) {
        OUTPUT_NOTE_MAC(ic, IEEE80211_MSG_CRYPTO, eh.ether_dhost,
                        "no default transmit key (%s) deftxkey %u\n", __func__, ic_def_txkey(ic));
        IEEE80211_STAT(ic, tx_no_def_key);
        // With privacy on, a frame that no key can protect is not sent in the clear.
        m_freem(m);
        return nullptr;
    }
    // EAPOL frames go out as plain data frames even to a QoS node, and so use the TID 0 counter.
    const bool qos = (ni->ni_flags & IEEE80211_NODE_QOS) && !eapol;
    unsigned hdrsize = qos ? sizeof(ieee80211_qosframe) : sizeof(ieee80211_frame);
    if (ic->ic_flags & IEEE80211_F_DATAPAD)
        hdrsize = (hdrsize + 3) & ~3u;
    const unsigned ciphdr = key ? key->wk_cipher->ic_header : 0;
    const int needed = int(hdrsize + ciphdr);

    // Make room: the 14-byte Ethernet header becomes an 8-byte LLC/SNAP header behind the 802.11 one.
    if (mbuf_leadingspace(m) < needed - (ETHER_HEADER - LLC_SNAPFRAMELEN)) {
        if (needed + ETHER_HEADER > MHLEN)
            panic("not enough room, need %u got %lu\n", unsigned(needed), static_cast<unsigned long>(MHLEN));
        // With too little headroom the Ethernet header moves to a new mbuf placed in front of the
        // data. Its data pointer starts needed bytes in, so the 802.11 and cipher headers fit
        // later without another allocation.
        mbuf* n = m_gethdr(MB_DONTWAIT, m->type);
        if (n == nullptr) {
            IEEE80211_STAT(ic, tx_no_buf);
            m_freem(m);
            return nullptr;
        }
        // The driver-independent flags in MF_80211_KEEP are saved and put back because the packet
        // header moves to another mbuf; the access category and power-save marks must not get lost
        // on the way.
        const uint32_t keep = m->flags & MF_80211_KEEP;
        m_move_pkthdr(n, m);
        n->flags |= keep;
        n->data += needed;
        memcpy(n->data, &eh, sizeof(eh));
        n->len = ETHER_HEADER;
        m->data += ETHER_HEADER;
        m->len -= ETHER_HEADER;
        n->next = m;
        m = n;
    } else if (m_makewritable(&m, 0, ETHER_HEADER, MB_DONTWAIT) != 0) {
        IEEE80211_STAT(ic, tx_no_buf);
        m_freem(m);
        return nullptr;
    }
    // Software encryption changes the payload in place, so the entire chain has to be writable and
    // not just the header. Hardware keys skip this possible copy.
    if (key && (key->wk_flags & IEEE80211_KEY_SWCRYPT) &&
        m_makewritable(&m, 0, MCOPY_ALL, MB_DONTWAIT) != 0) {
        m_freem(m);
        return nullptr;
    }

    // Removing 6 of the 14 Ethernet bytes leaves 8, and the LLC/SNAP header is laid over them. The
    // Ethernet type then already sits in the last two bytes, where SNAP expects it, so it is not
    // written again.
    m_adj(m, ETHER_HEADER - LLC_SNAPFRAMELEN);
    llc_snap* llc = m->data_as<llc_snap>();
    llc->dsap = llc->ssap = LLC_SNAP_SAP;
    llc->control = LLC_UI;
    llc->org[0] = llc->org[1] = llc->org[2] = 0;
    // Taken before the 802.11 header is prepended, so tx_bytes counts payload plus LLC/SNAP.
    const int datalen = m->pkthdr.len;

    const uint32_t keep = m->flags & MF_80211_KEEP;
    m = mbuf_prepend_fast(m, int(hdrsize), MB_DONTWAIT);
    if (m == nullptr) {
        IEEE80211_STAT(ic, tx_no_buf);
        return nullptr;
    }
    m->flags |= keep;
    ieee80211_frame* wh = m->data_as<ieee80211_frame>();
    wh->i_fc[0] = IEEE80211_FC0_VERSION_0 | IEEE80211_FC0_TYPE_DATA;
    ieee80211_put_le16(wh->i_dur, 0);
    switch (ic->ic_opmode) {
    case IEEE80211_M_STA:
        wh->i_fc[1] = IEEE80211_FC1_DIR_TODS;
        ieee80211_addr_copy(wh->i_addr1, ni->ni_bssid);
        ieee80211_addr_copy(wh->i_addr2, eh.ether_shost);
        ieee80211_addr_copy(wh->i_addr3, eh.ether_dhost);
        break;
    case IEEE80211_M_IBSS:
    case IEEE80211_M_AHDEMO:
        wh->i_fc[1] = IEEE80211_FC1_DIR_NODS;
        ieee80211_addr_copy(wh->i_addr1, eh.ether_dhost);
        ieee80211_addr_copy(wh->i_addr2, eh.ether_shost);
        ieee80211_addr_copy(wh->i_addr3, ic->ic_bss->ni_bssid);
        break;
    case IEEE80211_M_HOSTAP:
        wh->i_fc[1] = IEEE80211_FC1_DIR_FROMDS;
        ieee80211_addr_copy(wh->i_addr1, eh.ether_dhost);
        ieee80211_addr_copy(wh->i_addr2, ni->ni_bssid);
        ieee80211_addr_copy(wh->i_addr3, eh.ether_shost);
        break;
    default:
        m_freem(m);
        return nullptr;
    }
    if (m->flags & MF_MORE_DATA)
        wh->i_fc[1] |= IEEE80211_FC1_MORE_DATA;
    if (qos) {
        // The category chosen by ieee80211_classify selects the TID, and each TID has its own
        // sequence counter, because receivers detect duplicates per TID.
        const unsigned ac = frame_ac(m);
        const unsigned tid = ac_to_tid[ac];
        uint8_t* qosf = m->data_as<ieee80211_qosframe>()->i_qos;
        qosf[0] = uint8_t(tid);
        if (ic->ic_wme.wme_wmeChanParams.cap_wmeParams[ac].wmep_noackPolicy)
            qosf[0] |= IEEE80211_QOS_ACKPOLICY_NOACK;
        qosf[1] = 0;
        wh->i_fc[0] |= IEEE80211_FC0_SUBTYPE_QOS;
        ieee80211_put_le16(wh->i_seq, next_seq(ni, tid));
    } else {
        ieee80211_put_le16(wh->i_seq, next_seq(ni, 0));
    }

    // The length now includes the 802.11 header. Address 1 is tested and not the Ethernet
    // destination, so a station's multicast frame, which is addressed to the access point, may
    // still be fragmented.
    const bool dofrag = unsigned(m->pkthdr.len) > ic->ic_fragthreshold &&
                        !ieee80211_is_multicast(wh->i_addr1) && !(m->flags & MF_NOFRAG);
    if (key) {
        bool protect = !eapol;
        // EAPOL is protected only under WPA and once a pairwise key is in place. Outside station
        // mode the node's own key is checked, since key may be the default key; a first handshake
        // therefore goes out in the clear while the group key is already set.
        if (eapol && (ic->ic_flags & IEEE80211_F_WPA)) {
            const ieee80211_key* which = ic->ic_opmode == IEEE80211_M_STA ? key : &ni->ni_ucastkey;
            protect = which->wk_cipher != &ieee80211_cipher_none;
        }
        if (protect) {
            wh->i_fc[1] |= IEEE80211_FC1_WEP;
            // The MIC covers the whole unfragmented frame, so it has to be added before fragment()
            // splits it.
            if (key->wk_cipher->ic_miclen && !ieee80211_crypto_enmic(ic, key, m, dofrag)) {
                OUTPUT_NOTE_MAC(ic, IEEE80211_MSG_OUTPUT, wh->i_addr1, "enmic failed, discard frame\n");
                IEEE80211_STAT(ic, crypto_enmic_fail);
                m_freem(m);
                return nullptr;
            }
        }
    }
    if (dofrag && !fragment(ic, m, hdrsize, ciphdr, ic->ic_fragthreshold)) {
        m_freem(m);
        return nullptr;
    }
    ni->ni_stats.tx_data++;
    ni->ni_stats.tx_bytes += uint64_t(datalen);
    return m;
}

// Management frames.

int ieee80211_send_nulldata(ieee80211_node* ni)
{
    ieee80211com* ic = ni->ni_ic;
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (m == nullptr) {
        IEEE80211_STAT(ic, tx_no_buf);
        ieee80211_unref_node(&ni);
        return ENOMEM;
    }
    m->pkthdr.context = ni;
    ieee80211_frame* wh = m->data_as<ieee80211_frame>();
    ieee80211_send_setup(ic, ni, wh, IEEE80211_FC0_TYPE_DATA | IEEE80211_FC0_SUBTYPE_NODATA, ic->ic_myaddr,
                         ni->ni_macaddr, ni->ni_bssid);
    // The power management bit announces to the access point that the station is going to sleep;
    // an access point does not set it for its own frames.
    const bool pwrmgt = (ni->ni_flags & IEEE80211_NODE_PWR_MGT) && ic->ic_opmode != IEEE80211_M_HOSTAP;
    if (pwrmgt)
        wh->i_fc[1] |= IEEE80211_FC1_PWR_MGT;
    m->len = m->pkthdr.len = sizeof(ieee80211_frame);
    ni->ni_stats.tx_data++;
    OUTPUT_NOTE_MAC(ic, IEEE80211_MSG_DEBUG | IEEE80211_MSG_DUMPPKTS, ni->ni_macaddr,
                    "send null data frame on channel %u, pwr mgt %s\n",
                    ieee80211_chan2ieee(ic, ic->ic_curchan), pwrmgt ? "ena" : "dis");
    {
        spl_guard net(IPL_NET);
        ifq_put(&ic->ic_mgtq, m);
    }
    ifnet* ifp = ic->ic_ifp;
    if (ifp->if_start)
        ifp->if_start(ifp);
    return 0;
}

// Takes its own node reference and gives it back on failure. The header is built here and not by
// mgmt_output, because the addresses come from the caller instead of from the node; the node
// supplies the sequence number and the counters. No response timer is started.
int ieee80211_send_probereq(ieee80211_node* ni, const uint8_t* sa, const uint8_t* da, const uint8_t* bssid,
                            const uint8_t* ssid, size_t ssidlen, const void* optie, size_t optielen)
{
    ieee80211com* ic = ni->ni_ic;
    if (ieee80211_msg(ic, IEEE80211_MSG_NODE))
        printf("ieee80211_ref_node (%s:%u) %p<%s> refcnt %d\n", __func__, __LINE__, static_cast<void*>(ni),
               ether_sprintf(ni->ni_macaddr), int(ni->ni_refcnt) + 1);
    ieee80211_ref_node(ni);
    uint8_t* frm;
    // Reserves the worst case: a full SSID, both rate elements and the optional elements, with two
    // bytes of id and length for each of the first three.
    mbuf* m = ieee80211_getmgtframe(&frm, unsigned(2 + WLAN_NWID_LEN + 2 + IEEE80211_RATE_SIZE + 2 +
                                                   (WLAN_RATE_MAXSIZE - IEEE80211_RATE_SIZE) + optielen));
    if (m == nullptr) {
        IEEE80211_STAT(ic, tx_no_buf);
        ieee80211_free_node(ni);
        return ENOMEM;
    }
    // The rates offered are those supported in the mode of the current channel, so they change as
    // a scan moves between bands.
    const ieee80211_rateset* rs = &ic->ic_sup_rates[ieee80211_chan2mode(ic, ic->ic_curchan)];
    frm = ieee80211_add_ssid(frm, ssid, unsigned(min(ssidlen, WLAN_NWID_LEN)));
    frm = ieee80211_add_rates(frm, rs);
    frm = ieee80211_add_xrates(frm, rs);
    if (optie) {
        memcpy(frm, optie, optielen);
        frm += optielen;
    }
    m->len = m->pkthdr.len = int(frm - reinterpret_cast<uint8_t*>(m->data));

    m = mbuf_prepend_fast(m, sizeof(ieee80211_frame), MB_DONTWAIT);
    if (m == nullptr) {
        ieee80211_free_node(ni);
        return ENOMEM;
    }
    m->pkthdr.context = ni;
    ieee80211_frame* wh = m->data_as<ieee80211_frame>();
    wh->i_fc[0] = IEEE80211_FC0_VERSION_0 | IEEE80211_FC0_TYPE_MGT | IEEE80211_FC0_SUBTYPE_PROBE_REQ;
    wh->i_fc[1] = IEEE80211_FC1_DIR_NODS;
    ieee80211_put_le16(wh->i_dur, 0);
    ieee80211_addr_copy(wh->i_addr1, da);
    ieee80211_addr_copy(wh->i_addr2, sa);
    ieee80211_addr_copy(wh->i_addr3, bssid);
    ieee80211_put_le16(wh->i_seq, next_seq(ni, 0));
    ni->ni_stats.tx_probereq++;
    ni->ni_stats.tx_mgmt++;
    OUTPUT_NOTE_MAC(ic, IEEE80211_MSG_DEBUG | IEEE80211_MSG_DUMPPKTS, da, "send probe req on channel %u\n",
                    ieee80211_chan2ieee(ic, ic->ic_curchan));
    {
        spl_guard net(IPL_NET);
        ifq_put(&ic->ic_mgtq, m);
    }
    ifnet* ifp = ic->ic_ifp;
    if (ifp->if_start)
        ifp->if_start(ifp);
    return 0;
}

// Capabilities for probe and association responses, taken from the interface's own state. Short
// preamble is announced on 2 GHz channels only, as 5 GHz has no such choice.
static uint16_t mgmt_capinfo(ieee80211com* ic)
{
    uint16_t capinfo = ic->ic_opmode == IEEE80211_M_IBSS ? IEEE80211_CAPINFO_IBSS : IEEE80211_CAPINFO_ESS;
    if (ic->ic_flags & IEEE80211_F_PRIVACY)
        capinfo |= IEEE80211_CAPINFO_PRIVACY;
    if ((ic->ic_flags & IEEE80211_F_SHPREAMBLE) && ieee80211_is_chan_2ghz(ic->ic_curchan))
        capinfo |= IEEE80211_CAPINFO_SHORT_PREAMBLE;
    if (ic->ic_flags & IEEE80211_F_SHSLOT)
        capinfo |= IEEE80211_CAPINFO_SHORT_SLOTTIME;
    return capinfo;
}

static uint8_t* put16(uint8_t* frm, uint16_t v)
{
    ieee80211_put_le16(frm, v);
    return frm + 2;
}

// Builds the body for the given subtype and passes it to mgmt_output. The meaning of arg depends
// on the type: status and sequence for authentication, a reason for deauthentication and
// disassociation, a status for association responses; the other types ignore it. A node reference
// is taken at the start and every failing path releases it.
int ieee80211_send_mgmt(ieee80211com* ic, ieee80211_node* ni, int type, int arg)
{
    if (ieee80211_msg(ic, IEEE80211_MSG_NODE))
        printf("ieee80211_ref_node (%s:%u) %p<%s> refcnt %d\n", __func__, __LINE__, static_cast<void*>(ni),
               ether_sprintf(ni->ni_macaddr), int(ni->ni_refcnt) + 1);
    ieee80211_ref_node(ni);
    unsigned timer = 0;
    uint8_t* frm;
    mbuf* m = nullptr;
    // Sets both m and frm, so nothing may be written through frm before this has returned true.
    auto alloc = [&](unsigned size) {
        m = ieee80211_getmgtframe(&frm, size);
        return m != nullptr;
    };
    auto fail_nobuf = [&]() {
        IEEE80211_STAT(ic, tx_no_buf);
        ieee80211_free_node(ni);
        return ENOMEM;
    };

    switch (type) {
    case IEEE80211_FC0_SUBTYPE_PROBE_RESP: {
        // The sizes are the sum of the largest elements written below. A new element, or a longer
        // one, needs a matching increase here.
        if (!alloc(ic->ic_flags & IEEE80211_F_WPA ? 307 : 107))
            return fail_nobuf();
        memset(frm, 0, 8); // the time stamp, which the radio fills in
        frm += 8;
        frm = put16(frm, ic->ic_bss->ni_intval);
        frm = put16(frm, mgmt_capinfo(ic));
        frm = ieee80211_add_ssid(frm, ic->ic_bss->ni_essid, ic->ic_bss->ni_esslen);
        frm = ieee80211_add_rates(frm, &ni->ni_rates);
        if (ic->ic_phytype == IEEE80211_T_FH) {
            *frm++ = IEEE80211_ELEMID_FHPARMS;
            *frm++ = 5;
            frm = put16(frm, ni->ni_fhdwell);
            const unsigned chan = ieee80211_chan2ieee(ic, ic->ic_curchan);
            *frm++ = uint8_t(chan / 80 + 1);
            *frm++ = uint8_t(chan % 80);
            *frm++ = ni->ni_fhindex;
        } else {
            *frm++ = IEEE80211_ELEMID_DSPARMS;
            *frm++ = 1;
            *frm++ = uint8_t(ieee80211_chan2ieee(ic, ic->ic_curchan));
        }
        if (ic->ic_opmode == IEEE80211_M_IBSS) {
            *frm++ = IEEE80211_ELEMID_IBSSPARMS;
            *frm++ = 2;
            frm = put16(frm, 0);
        }
        if (ic->ic_flags & IEEE80211_F_WPA)
            frm = ieee80211_add_wpa(frm, ic);
        if (ic->ic_curmode == IEEE80211_MODE_11G)
            frm = ieee80211_add_erp(frm, ic);
        frm = ieee80211_add_xrates(frm, &ni->ni_rates);
        if (ic->ic_flags & IEEE80211_F_WME)
            frm = ieee80211_add_wme_param(frm, &ic->ic_wme);
        break;
    }
    case IEEE80211_FC0_SUBTYPE_AUTH: {
        // Two values are packed into arg, the status above and the transaction sequence below:
        // 0x00010002 means status 1 in frame 2.
        const unsigned status = unsigned(arg) >> 16;
        const unsigned seq = unsigned(arg) & 0xffff;
        // The challenge text goes out in both middle frames of shared-key authentication, provided
        // one is stored and the status is success.
        const bool challenge =
            (seq == IEEE80211_AUTH_SHARED_CHALLENGE || seq == IEEE80211_AUTH_SHARED_RESPONSE) &&
            ni->ni_challenge && status == IEEE80211_STATUS_SUCCESS;
        if (!alloc(challenge ? 6 + 2 + IEEE80211_CHALLENGE_LEN : 6))
            return fail_nobuf();
        // The algorithm is inferred from the exchange. A challenge or a sequence number from the
        // response onwards occurs only in shared-key authentication, while the first frame looks
        // the same in both and needs the configured mode.
        const bool shared = challenge || seq >= IEEE80211_AUTH_SHARED_RESPONSE ||
                            (seq == 1 && ic->ic_bss->ni_authmode == WLAN_AUTH_SHARED);
        frm = put16(frm, shared ? IEEE80211_AUTH_ALG_SHARED : IEEE80211_AUTH_ALG_OPEN);
        frm = put16(frm, uint16_t(seq));
        frm = put16(frm, uint16_t(status));
        if (challenge) {
            *frm++ = IEEE80211_ELEMID_CHALLENGE;
            *frm++ = IEEE80211_CHALLENGE_LEN;
            memcpy(frm, ni->ni_challenge, IEEE80211_CHALLENGE_LEN);
            frm += IEEE80211_CHALLENGE_LEN;
            if (seq == IEEE80211_AUTH_SHARED_RESPONSE) {
                OUTPUT_NOTE_MAC(ic, IEEE80211_MSG_AUTH, ni->ni_macaddr, "request encrypt frame (%s)\n",
                                __func__);
                // The response must prove knowledge of the key, so mgmt_output is asked to mark
                // this frame as protected.
                m->flags |= MF_ENCRYPT;
            }
        }
        if (status == IEEE80211_STATUS_SUCCESS)
            ni->ni_stats.tx_auth++;
        else
            ni->ni_stats.tx_auth_fail++;
        if (ic->ic_opmode == IEEE80211_M_STA)
            timer = MGT_TIMER_SECONDS;
        break;
    }
    case IEEE80211_FC0_SUBTYPE_DEAUTH:
        OUTPUT_NOTE_MAC(ic, IEEE80211_MSG_AUTH, ni->ni_macaddr, "send station deauthenticate (reason %d)\n",
                        arg);
        if (!alloc(2))
            return fail_nobuf();
        frm = put16(frm, uint16_t(arg));
        ni->ni_stats.tx_deauth++;
        ni->ni_stats.tx_deauth_code = uint32_t(arg);
        // The node loses its authorization as soon as the frame is built, without waiting for it
        // to be sent.
        ieee80211_node_unauthorize(ni);
        break;
    case IEEE80211_FC0_SUBTYPE_ASSOC_REQ:
    case IEEE80211_FC0_SUBTYPE_REASSOC_REQ: {
        if (!alloc(72 + ic->ic_opt_ie_len))
            return fail_nobuf();
        uint16_t capinfo = ic->ic_opmode == IEEE80211_M_IBSS ? IEEE80211_CAPINFO_IBSS : IEEE80211_CAPINFO_ESS;
        if (ic->ic_flags & IEEE80211_F_PRIVACY)
            capinfo |= IEEE80211_CAPINFO_PRIVACY;
        if ((ic->ic_flags & IEEE80211_F_SHPREAMBLE) && ieee80211_is_chan_2ghz(ic->ic_curchan))
            capinfo |= IEEE80211_CAPINFO_SHORT_PREAMBLE;
        // Short slot is claimed when the peer advertises it and this hardware supports it, in
        // contrast to mgmt_capinfo, which reports the mode currently in use.
        if ((ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME) && (ic->ic_caps & IEEE80211_C_SHSLOT))
            capinfo |= IEEE80211_CAPINFO_SHORT_SLOTTIME;
        frm = put16(frm, capinfo);
        frm = put16(frm, ic->ic_lintval);
        // A reassociation names the current access point between the listen interval and the SSID;
        // this fixed field is the sole difference between the two requests.
        if (type == IEEE80211_FC0_SUBTYPE_REASSOC_REQ) {
            ieee80211_addr_copy(frm, ic->ic_bss->ni_bssid);
            frm += IEEE80211_ADDR_LEN;
        }
        frm = ieee80211_add_ssid(frm, ni->ni_essid, ni->ni_esslen);
        frm = ieee80211_add_rates(frm, &ni->ni_rates);
        frm = ieee80211_add_xrates(frm, &ni->ni_rates);
        if ((ic->ic_flags & IEEE80211_F_WME) && ni->ni_wme_ie)
            frm = ieee80211_add_wme_info(frm, &ic->ic_wme);
        if (ic->ic_opt_ie) {
            memcpy(frm, ic->ic_opt_ie, ic->ic_opt_ie_len);
            frm += ic->ic_opt_ie_len;
        }
        timer = MGT_TIMER_SECONDS;
        break;
    }
    case IEEE80211_FC0_SUBTYPE_ASSOC_RESP:
    case IEEE80211_FC0_SUBTYPE_REASSOC_RESP: {
        if (!alloc(51))
            return fail_nobuf();
        frm = put16(frm, uint16_t(mgmt_capinfo(ic) | IEEE80211_CAPINFO_ESS));
        frm = put16(frm, uint16_t(arg));
        // A refused station gets an association id of zero.
        frm = put16(frm, arg == IEEE80211_STATUS_SUCCESS ? ni->ni_associd : 0);
        frm = ieee80211_add_rates(frm, &ni->ni_rates);
        frm = ieee80211_add_xrates(frm, &ni->ni_rates);
        if ((ic->ic_flags & IEEE80211_F_WME) && ni->ni_wme_ie)
            frm = ieee80211_add_wme_param(frm, &ic->ic_wme);
        if (arg == IEEE80211_STATUS_SUCCESS)
            ni->ni_stats.tx_assoc++;
        else
            ni->ni_stats.tx_assoc_fail++;
        break;
    }
    case IEEE80211_FC0_SUBTYPE_DISASSOC:
        OUTPUT_NOTE_MAC(ic, IEEE80211_MSG_ASSOC, ni->ni_macaddr, "send station disassociate (reason %d)\n",
                        arg);
        if (!alloc(2))
            return fail_nobuf();
        frm = put16(frm, uint16_t(arg));
        ni->ni_stats.tx_disassoc++;
        ni->ni_stats.tx_disassoc_code = uint32_t(arg);
        break;
    default:
        if (ic->ic_debug)
            ieee80211_note_mac(ic, ni->ni_macaddr, "invalid mgmt frame type %u\n", unsigned(type));
        IEEE80211_STAT(ic, tx_unknown_mgt);
        // No mbuf has been allocated on this path, so the node reference is the one thing to undo.
        ieee80211_free_node(ni);
        return EINVAL;
    }
    m->len = m->pkthdr.len = int(frm - reinterpret_cast<uint8_t*>(m->data));
    const int error = mgmt_output(ic, ni, m, type, timer);
    if (error) {
        IEEE80211_STAT(ic, tx_no_buf);
        // The frame is already gone when mgmt_output fails, so only the node reference is
        // released. On success the queued frame keeps it.
        ieee80211_free_node(ni);
    }
    return error;
}

// Durations of DSSS and CCK frames, in microseconds.

inline constexpr unsigned DSSS_SIFS = 10;
// Preamble and PLCP header times plus the SIFS that precedes the frame, so one sum covers the gap
// as well: 202 microseconds long, 106 short.
inline constexpr unsigned DSSS_PRE_LONG = 144 + 48 + DSSS_SIFS;
inline constexpr unsigned DSSS_PRE_SHORT = 72 + 24 + DSSS_SIFS;

// Computes air times for a frame of len bytes, CRC included. Rates are in units of 500 kb/s, so 2
// is 1 Mb/s, and rate must not be zero because the division comes before the switch. An unlisted
// rate returns -1.
static int ieee80211_compute_duration1(int len, bool ack, uint32_t icflags, int rate, ieee80211_duration* d)
{
    // Twice the number of bits, to match the half-megabit rate unit. For 1500 bytes at rate 22
    // this is 24000 / 22 = 1090 with a remainder, rounded up to 1091 microseconds.
    const int bits2 = 16 * len;
    int plcp = bits2 / rate;
    const int rest = bits2 % rate;
    d->d_residue = 0;
    if (rest) {
        // Rounding up can leave space for whole extra bytes, and the receiver needs to know so
        // that it does not count them. For 3 bytes at rate 22, 48 / 22 is 2 remainder 4, so the
        // time is 3 and (22 - 4) / 16 = 1 spare byte.
        d->d_residue = uint8_t((rate - rest) / 16);
        plcp++;
    }
    int ackt;
    switch (rate) {
    case 2:
    case 4:
        ackt = 112;
        break;
    case 11:
    case 22:
    case 44:
        ackt = 56;
        break;
    default:
        return -1;
    }
    const int pre = int(icflags & IEEE80211_F_SHPREAMBLE ? DSSS_PRE_SHORT : DSSS_PRE_LONG);
    // The RTS reserves the medium for the CTS, the data frame and the ACK, each with its gap and
    // preamble. With long preambles, 1500 bytes at rate 22 give 258 + 1293 + 258 = 1809, and the
    // data frame itself announces the 258 of the ACK.
    d->d_rts_dur = uint16_t(pre + ackt + pre + plcp + (ack ? pre + ackt : 0));
    d->d_data_dur = uint16_t(ack ? pre + ackt : 0);
    d->d_plcp_len = uint16_t(plcp);
    return 0;
}

// Fills d0 for the first fragment and dn for the last, and stores the fragment count if npktp is
// given. len counts the header with its padding and the cipher bytes, but not the CRC. A fraglen
// of zero means no fragmentation.
int ieee80211_compute_duration(const ieee80211_frame_min* wh, const ieee80211_key* wk, int len,
                               uint32_t icflags, size_t fraglen, int rate, ieee80211_duration* d0,
                               ieee80211_duration* dn, int* npktp, int debug)
{
    const bool control = (wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_CTL;
    int hdrlen;
    // CTS and ACK have the short header without a transmitter address. Their first bytes 0xc4 and
    // 0xd4 both give 0xc0 under the mask, while RTS, 0xb4, gives 0xa0 and takes the longer one.
    if (control)
        hdrlen = (wh->i_fc[0] & 0xe0) == 0xc0 ? int(IEEE80211_ACK_LEN) : int(sizeof(ieee80211_frame_min));
    else
        hdrlen = int(ieee80211_anyhdrsize(wh->i_fc));
    // Padding lies in the buffer but is not transmitted: it is subtracted from len here, while the
    // air time below uses the plain hdrlen.
    const int paddedhdr = icflags & IEEE80211_F_DATAPAD ? (hdrlen + 3) & ~3 : hdrlen;
    int paylen = len - paddedhdr;
    if (paylen < 0)
        panic("%s: paylen < 0", __func__);
    int overlen = int(IEEE80211_CRC_LEN);
    if (wk) {
        // Cipher header and trailer are repeated in each fragment, so they move from the payload
        // to the per-fragment overhead.
        const int cip = int(wk->wk_cipher->ic_header + wk->wk_cipher->ic_trailer);
        paylen -= cip;
        overlen += cip;
    }
    const int fl = int(fraglen);
    const int npkt = fl ? paylen / fl : 0;
    const int lastlen0 = fl ? paylen % fl : paylen;
    int firstlen, lastlen;
    if (npkt == 0) {
        firstlen = lastlen = paylen + overlen;
    } else {
        // An exact multiple leaves no remainder, and the last fragment is then a full one. A
        // payload of 1200 with fraglen 500 ends in a 200-byte tail and counts 3 fragments; 1000
        // ends in a full 500 and counts 2.
        lastlen = lastlen0 > 0 ? lastlen0 + overlen : fl + overlen;
        firstlen = npkt > 1 ? fl + overlen : paylen + overlen;
    }
    const int count = npkt == 0 ? 1 : (lastlen0 > 0 ? npkt + 1 : npkt);
    if (npktp)
        *npktp = count;
    if (debug)
        printf("%s: npkt %d firstlen %d lastlen0 %d lastlen %d fraglen %d overlen %d len %d rate %d icflags "
               "%08x\n",
               __func__, npkt, firstlen, lastlen0, lastlen, fl, overlen, len, rate, icflags);
    // Multicast and control frames are not acknowledged, so no ACK time is reserved for them.
    const bool ack = !ieee80211_is_multicast(wh->i_addr1) && !control;
    if (ieee80211_compute_duration1(hdrlen + firstlen, ack, icflags, rate, d0) == -1)
        return -1;
    if (count > 1)
        return ieee80211_compute_duration1(hdrlen + lastlen, ack, icflags, rate, dn);
    *dn = *d0;
    return 0;
}

// Copies receiver and transmitter from the data frame, whose addresses must therefore be filled in
// already. The duration comes from the caller, and null means no mbuf was available.
mbuf* ieee80211_get_rts(ieee80211com*, const ieee80211_frame* wh, uint16_t dur)
{
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (m == nullptr)
        return nullptr;
    m->len = m->pkthdr.len = sizeof(ieee80211_frame_rts);
    ieee80211_frame_rts* rts = m->data_as<ieee80211_frame_rts>();
    rts->i_fc[0] = IEEE80211_FC0_VERSION_0 | IEEE80211_FC0_TYPE_CTL | IEEE80211_FC0_SUBTYPE_RTS;
    rts->i_fc[1] = IEEE80211_FC1_DIR_NODS;
    ieee80211_put_le16(rts->i_dur, dur);
    ieee80211_addr_copy(rts->i_ra, wh->i_addr1);
    ieee80211_addr_copy(rts->i_ta, wh->i_addr2);
    return m;
}

// Addressed to the sender itself: no answer is expected, but stations that hear it stay silent for
// the given duration.
mbuf* ieee80211_get_cts_to_self(ieee80211com* ic, uint16_t dur)
{
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (m == nullptr)
        return nullptr;
    m->len = m->pkthdr.len = sizeof(ieee80211_frame_cts);
    ieee80211_frame_cts* cts = m->data_as<ieee80211_frame_cts>();
    cts->i_fc[0] = IEEE80211_FC0_VERSION_0 | IEEE80211_FC0_TYPE_CTL | IEEE80211_FC0_SUBTYPE_CTS;
    cts->i_fc[1] = IEEE80211_FC1_DIR_NODS;
    ieee80211_put_le16(cts->i_dur, dur);
    ieee80211_addr_copy(cts->i_ra, ic->ic_myaddr);
    return m;
}

// Takes ownership of the frame. A full queue drops the new frame and keeps the older ones.
void ieee80211_pwrsave(ieee80211com* ic, ieee80211_node* ni, mbuf* m)
{
    if_send_queue* q = &ni->ni_savedq;
    if (q->ifq_len >= q->ifq_maxlen) {
        q->ifq_drops++;
        if (ic->ic_debug)
            ieee80211_note_mac(ic, ni->ni_macaddr, "pwr save q overflow, drops %llu (size %d)\n",
                               static_cast<unsigned long long>(q->ifq_drops), q->ifq_len);
        if (ieee80211_msg(ic, IEEE80211_MSG_DUMPPKTS))
            ieee80211_dump_pkt(reinterpret_cast<const uint8_t*>(m->data), m->len, -1, -1);
        m_freem(m);
        return;
    }
    // Ages are kept as differences from the frame before, and only the head is aged: the frame may wait its
    // allowance less what the frames ahead of it still have between them.
    int age = int(unsigned(ni->ni_intval) * ic->ic_bintval * 4 / 1024);
    for (const mbuf* ahead = q->ifq_head; ahead && age > 0; ahead = ahead->nextpkt)
        age -= int(ahead->pkthdr.age);
    // The stored age is unsigned, so a negative difference has to be clamped to zero.
    m->pkthdr.age = uint32_t(max(age, 0));
    // Read before the insertion, because the traffic indication is set only when the queue goes
    // from empty to non-empty. The callback is optional.
    const bool was_empty = q->ifq_len == 0;
    ifq_put(q, m);
    OUTPUT_NOTE_MAC(ic, IEEE80211_MSG_POWER, ni->ni_macaddr, "save frame with age %d, %u now queued\n", age,
                    unsigned(q->ifq_len));
    if (was_empty && ic->ic_set_tim)
        ic->ic_set_tim(ni, 1);
}
