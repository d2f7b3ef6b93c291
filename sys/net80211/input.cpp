// Frame input: filtering by mode, address and BSSID, duplicates, decryption, reassembly, the TKIP MIC, the
// conversion to Ethernet and delivery or relay; power-save polls and state; and the messages of the stack.
#include <stdarg.h>

#include "arch/mips/intr.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "lib/text_format.h"
#include "net/bpf.h"
#include "net80211/msg.h"
#include "net80211/wlan.h"

// Takes each received frame from the driver to its consumer. `ieee80211_input` filters by version,
// mode, address, BSSID and sequence number, then passes data frames to `input_data`, management
// frames to `input_mgmt` and power-save polls to `recv_pspoll`. Data is checked for its sender,
// decrypted, reassembled, verified, turned into Ethernet and finally relayed or sent up by
// `deliver_data`. Along the way a helper returns the frame if the caller still has to dispose of
// it and null if it is gone, so the common exit can tap and free what is left. Steps that may
// replace the buffer are followed by a fresh header pointer, and sequence state, fragments and
// power-save queues live in the node.
inline constexpr int ETHER_HEADER = int(ETHER_HDR_LEN);
// A longer message is cut to 127 characters and the terminator.
inline constexpr unsigned NOTE_BUFFER = 128;
inline constexpr int RX_MIN_LEN = sizeof(ieee80211_frame_min);
// Type values are 0, 4, 8 and 12, so this cannot be mistaken for one.
inline constexpr int TYPE_REJECTED = 255;
inline constexpr unsigned HIPRI_TID = 2; // traffic identifiers above this are video and voice

// Formats the message first and then prints it with a prefix: the station's address when `mac` is
// given, otherwise the interface name. The address form does not touch the interface.
static void vnote(ieee80211com* ic, const char* prefix_fmt, const uint8_t* mac, const char* fmt, va_list args)
{
    char text[NOTE_BUFFER];
    vsnprintf(text, sizeof(text), fmt, args);
    const size_t len = strlen(text);
    // Adds a line end only where the text lacks one, so callers of the address form may write it
    // or leave it out. A message that was cut short gets one too.
    const char* newline = len && text[len - 1] == '\n' ? "" : "\n";
    if (mac)
        printf(prefix_fmt, ether_sprintf(mac), text, newline);
    else
        printf("%.*s: %s", int(IFNAMSIZ), ic->ic_ifp->if_xname, text);
}

void ieee80211_note(ieee80211com* ic, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vnote(ic, nullptr, nullptr, fmt, args);
    va_end(args);
}

void ieee80211_note_mac(ieee80211com* ic, const uint8_t* mac, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vnote(ic, "[%s] %s%s", mac, fmt, args);
    va_end(args);
}

// The BSSID a discarded frame names.
static const uint8_t* frame_bssid(ieee80211com* ic, const ieee80211_frame* wh)
{
    // In station mode the transmitter of a frame is taken to be the access point, so its address
    // names the network.
    if (ic->ic_opmode == IEEE80211_M_STA)
        return wh->i_addr2;
    if ((wh->i_fc[1] & IEEE80211_FC1_DIR_MASK) != IEEE80211_FC1_DIR_NODS)
        return wh->i_addr1;
    // A power-save poll has no direction bits set but carries the BSSID in its first address. It
    // is 16 bytes long and ends before a third address would begin.
    if ((wh->i_fc[0] & (IEEE80211_FC0_TYPE_MASK | IEEE80211_FC0_SUBTYPE_MASK)) ==
        (IEEE80211_FC0_TYPE_CTL | IEEE80211_FC0_SUBTYPE_PS_POLL))
        return wh->i_addr1;
    return wh->i_addr3;
}

static void vdiscard(ieee80211com* ic, const uint8_t* mac, const char* what, const char* type,
                     const char* fmt, va_list args)
{
    char text[NOTE_BUFFER];
    // The arguments may hold a string from `ether_sprintf`, which takes no buffer from its caller.
    // They are rendered before it is called again for the prefix, so a shared buffer cannot spoil
    // them.
    vsnprintf(text, sizeof(text), fmt, args);
    printf("[%.*s:%s] discard ", int(IFNAMSIZ), ic->ic_ifp->if_xname, ether_sprintf(mac));
    // `type` is an optional label put before the word for what is dropped; null leaves it out.
    if (type)
        printf("%s %s, ", type, what);
    else
        printf("%s, ", what);
    printf("%s\n", text);
}

void ieee80211_discard_frame(ieee80211com* ic, const void* wh, const char* type, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vdiscard(ic, frame_bssid(ic, static_cast<const ieee80211_frame*>(wh)), "frame", type, fmt, args);
    va_end(args);
}

void ieee80211_discard_ie(ieee80211com* ic, const void* wh, const char* type, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vdiscard(ic, frame_bssid(ic, static_cast<const ieee80211_frame*>(wh)), "information element", type, fmt,
             args);
    va_end(args);
}

// Takes the address directly, for frames that are not yet known to hold enough of a header for
// `frame_bssid`.
void ieee80211_discard_mac(ieee80211com* ic, const uint8_t* mac, const char* type, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vdiscard(ic, mac, "frame", type, fmt, args);
    va_end(args);
}

// Shows the frame to listeners on the raw 802.11 tap, if one is attached. The frame stays with the
// caller.
static void raw_tap(ieee80211com* ic, mbuf* m)
{
    if (ic->ic_rawbpf)
        bpf_ops->bpf_mtap(ic->ic_rawbpf, m, BPF_TAP_IN);
}

// Makes the first `len` bytes readable through one pointer. It may replace `*m`, so pointers into
// the frame must be taken again afterwards. On failure the callers still hold the frame and
// dispose of it.
static bool contiguous(mbuf** m, int len) { return (*m)->len >= len || m_ensure_contig(m, len); }

// Whether a fragment continues the stored chain: the next fragment of the same frame (a fragment number of 0
// begins another frame) between the same addresses, protected as the chain is, under the same key or in the
// clear like it, and under CCMP with the next packet number. A fragment sent in the clear, under another key
// or out of another frame is never spliced into a protected one.
static bool continues_chain(const ieee80211_node* ni, const mbuf* chain, const mbuf* m,
                            const ieee80211_key* key)
{
    const ieee80211_frame* wh = m->data_as<ieee80211_frame>();
    const ieee80211_frame* lwh = chain->data_as<ieee80211_frame>();
    const uint16_t rxseq = ieee80211_le16(wh->i_seq);
    // Adding 1 to the whole field steps the fragment number: after 0x0641 comes 0x0642. After
    // fragment 15 the sum runs into the next sequence number, 0x064f + 1 = 0x0650, and the test
    // for fragment 0 refuses that.
    if ((rxseq & IEEE80211_SEQ_FRAG_MASK) == 0 || rxseq != uint16_t(ieee80211_le16(lwh->i_seq) + 1) ||
        !ieee80211_addr_eq(wh->i_addr1, lwh->i_addr1) || !ieee80211_addr_eq(wh->i_addr2, lwh->i_addr2))
        return false;
    // The exclusive or is nonzero when just one of the two was marked as decrypted, which catches
    // a mix that the key comparison alone would miss when both keys are null.
    if (key != ni->ni_rxfragkey || ((chain->flags ^ m->flags) & MF_DECRYPTED_80211))
        return false;
    // `ni_rxfragpn` holds the packet number of the last fragment stored: after 41 only 42
    // continues the chain.
    return key == nullptr || key->wk_cipher->ic_cipher != WLAN_CIPHER_AES_CCM ||
           key->wk_keyrsc == ni->ni_rxfragpn + 1;
}

// Reassembly: one chain per node. Null while the chain is incomplete or was dropped. `key` is the one the
// fragment was decrypted with, null for one that came in the clear.
static mbuf* defrag(ieee80211_node* ni, mbuf* m, int hdrspace, const ieee80211_key* key)
{
    const ieee80211_frame* wh = m->data_as<ieee80211_frame>();
    const uint16_t rxseq = ieee80211_le16(wh->i_seq);
    const unsigned fragno = rxseq & IEEE80211_SEQ_FRAG_MASK;
    const bool more = wh->i_fc[1] & IEEE80211_FC1_MORE_FRAG;
    // The usual case, a complete frame with no chain waiting. If a chain is waiting, even a
    // complete frame goes on, so that the stale chain is dropped below.
    if (!more && fragno == 0 && ni->ni_rxfrag[0] == nullptr)
        return m;

    ieee80211_node_table* nt = ni->ni_table;
    // The chain is guarded by the table's lock, so without a table there is nothing to hold it
    // under and the fragment is dropped.
    if (nt == nullptr) {
        m_freem(m);
        return nullptr;
    }
    mbuf* mfrag;
    {
        spin_guard held(nt->nt_nodelock);
        // Takes the chain out of the node under the lock. From here on this function owns it and
        // can splice or free it with the lock released.
        mfrag = std::exchange(ni->ni_rxfrag[0], nullptr);
    }
    if (mfrag && !continues_chain(ni, mfrag, m, key)) {
        m_freem(mfrag);
        mfrag = nullptr;
    }
    if (mfrag == nullptr) {
        // A later fragment whose beginning is lost cannot be used. A fragment numbered 0 starts a
        // new chain instead.
        if (fragno != 0) {
            ni->ni_stats.rx_defrag++;
            m_freem(m);
            return nullptr;
        }
        mfrag = m;
    } else {
        // Worked out before the header is trimmed off, because trimming changes the packet length.
        // `m_cat` joins the buffers but leaves the total to be corrected here.
        const int len = m->pkthdr.len - hdrspace;
        m_adj(m, hdrspace);
        m_cat(mfrag, m);
        mfrag->pkthdr.len += len;
        // The chain keeps the header of its first fragment, but with the latest sequence control,
        // because `continues_chain` compares the next fragment against it.
        ieee80211_put_le16(mfrag->data_as<ieee80211_frame>()->i_seq, rxseq);
    }
    // More is to come: the chain goes back into the node together with the time, key and packet
    // number that the next fragment will be judged by.
    if (more) {
        spin_guard held(nt->nt_nodelock);
        ni->ni_rxfrag[0] = mfrag;
        ni->ni_rxfragstamp = uint32_t(getticks());
        ni->ni_rxfragkey = key;
        ni->ni_rxfragpn = key ? key->wk_keyrsc : 0;
        return nullptr;
    }
    return mfrag;
}

// Copies a packet whose payload behind the Ethernet header is not 4-byte aligned into one that is.
static mbuf* realign(mbuf* m0)
{
    // Read first, because the packet header moves to the new buffer below.
    int remaining = m0->pkthdr.len;
    mbuf* head = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (head == nullptr) {
        m_freem(m0);
        return nullptr;
    }
    m_move_pkthdr(head, m0);
    head->flags |= m0->flags & MF_80211_KEEP;
    mbuf* m = head;
    int room = MHLEN;
    // The payload after the Ethernet header lands on a 4-byte boundary.
    const int shift = int(((sizeof(ether_header) + 3) & ~size_t(3)) - sizeof(ether_header));
    // The Ethernet header is 14 bytes, so the shift is 16 - 14 = 2 and the payload starts at
    // offset 16. The room in the first buffer shrinks by the same amount.
    m->data += shift;
    room -= shift;
    int off = 0;
    for (;;) {
        // Fills the current buffer as far as it goes; the loop ends when nothing remains and
        // otherwise chains another buffer.
        const int n = min(room, remaining);
        m_copydata(m0, off, n, m->data);
        m->len = n;
        off += n;
        remaining -= n;
        if (remaining == 0)
            break;
        mbuf* next =
            remaining >= MB_MINCLSIZE ? m_getcl(MB_DONTWAIT, MBT_DATA, 0) : m_get(MB_DONTWAIT, MBT_DATA);
        if (next == nullptr) {
            // The copy is incomplete, so both packets are freed and the caller gets null.
            m_freem(head);
            m_freem(m0);
            return nullptr;
        }
        room = mbuf_bufsize(next);
        m->next = next;
        m = next;
    }
    m_freem(m0);
    return head;
}

// Replaces the 802.11 header by an Ethernet one in place. Consumes `m`: the result is the same
// packet, a realigned copy, or null with the frame freed. The header must already be decrypted and
// reassembled, as `hdrspace` is taken to be followed by the payload.
static mbuf* decap_to_ether(ieee80211com* ic, mbuf* m, int hdrspace)
{
    if (!contiguous(&m, hdrspace + int(sizeof(llc_snap)))) {
        m_freem(m);
        return nullptr;
    }
    ieee80211_frame_addr4 wh;
    // The addresses are saved because the Ethernet header is written over the same bytes. With a
    // 24-byte header, the 32 contiguous bytes cover the full 30 of the copy.
    memcpy(&wh, m->data, min<size_t>(sizeof(wh), size_t(m->len)));
    const llc_snap* llc = reinterpret_cast<const llc_snap*>(m->data + hdrspace);
    const bool snap = llc->dsap == LLC_SNAP_SAP && llc->ssap == LLC_SNAP_SAP && llc->control == LLC_UI &&
                      llc->org[0] == 0 && llc->org[1] == 0 && llc->org[2] == 0;
    // Leaves exactly 14 bytes before the payload. With a 24-byte header, 24 + 8 - 14 = 18 bytes
    // go; the Ethernet header then covers bytes 18-31, and its type field falls on the SNAP type,
    // which is already right. Without SNAP, 10 bytes go and the type field has to be written
    // below.
    if (snap)
        m_adj(m, hdrspace + int(sizeof(llc_snap)) - ETHER_HEADER);
    else
        m_adj(m, hdrspace - ETHER_HEADER);
    ether_header* eh = m->data_as<ether_header>();
    // Which address is the destination and which the source depends on the direction: towards the
    // distribution system the third address is the final destination, and coming from it the third
    // is the original source.
    switch (wh.i_fc[1] & IEEE80211_FC1_DIR_MASK) {
    case IEEE80211_FC1_DIR_NODS:
        ieee80211_addr_copy(eh->ether_dhost, wh.i_addr1);
        ieee80211_addr_copy(eh->ether_shost, wh.i_addr2);
        break;
    case IEEE80211_FC1_DIR_TODS:
        ieee80211_addr_copy(eh->ether_dhost, wh.i_addr3);
        ieee80211_addr_copy(eh->ether_shost, wh.i_addr2);
        break;
    case IEEE80211_FC1_DIR_FROMDS:
        ieee80211_addr_copy(eh->ether_dhost, wh.i_addr1);
        ieee80211_addr_copy(eh->ether_shost, wh.i_addr3);
        break;
    default:
        ieee80211_addr_copy(eh->ether_dhost, wh.i_addr3);
        ieee80211_addr_copy(eh->ether_shost, wh.i_addr4);
        break;
    }
    if (!snap) {
        // A frame without SNAP becomes an 802.3 one, whose field holds the payload length, most
        // significant byte first.
        const uint16_t length = uint16_t(m->pkthdr.len - ETHER_HEADER);
        eh->ether_type[0] = uint8_t(length >> 8);
        eh->ether_type[1] = uint8_t(length);
    }
    // The IP header behind the Ethernet header is read as 32-bit words, so the payload must be
    // aligned; a misaligned packet is copied.
    if (reinterpret_cast<uintptr_t>(m->data + ETHER_HEADER) % sizeof(uint32_t) != 0)
        m = realign(m);
    (void)ic;
    return m;
}

// The last step for a data frame: consumes `m` by relaying it to another station, passing it up,
// or both. On an access point `relay` is the frame to send back out and `m` the one for the host;
// either may end up null.
static void deliver_data(ieee80211com* ic, ieee80211_node* ni, mbuf* m)
{
    ifnet* ifp = ic->ic_ifp;
    ni->ni_stats.rx_data++;
    ni->ni_stats.rx_bytes += uint64_t(m->pkthdr.len);

    mbuf* relay = nullptr;
    const ether_header* eh = m->data_as<ether_header>();
    // A station whose port is still closed speaks to the authenticator alone: its EAPOL frames, the only
    // ones that get this far, go up and never on to the other stations.
    if (ic->ic_opmode == IEEE80211_M_HOSTAP && !(ic->ic_flags & IEEE80211_F_NOBRIDGE) &&
        ieee80211_node_is_authorized(ni)) {
        if (ieee80211_is_multicast(eh->ether_dhost)) {
            // A group frame goes both ways, so the relay gets a copy. If no copy can be had, the
            // host still receives the original.
            relay = m_copypacket(m, MB_DONTWAIT);
            if (relay == nullptr)
                if_statinc(ifp, if_oerrors);
            else
                relay->flags |= MF_MCAST;
        } else if (ieee80211_node* sta = ieee80211_find_node(&ic->ic_sta, eh->ether_dhost)) {
            // A destination whose port is closed gets nothing relayed. The frame is counted
            // against it and stays in `m`, so it goes up the local stack.
            if (!ieee80211_node_is_authorized(sta)) {
                IEEE80211_STAT(ic, rx_unauth_port);
                sta->ni_stats.rx_unauth++;
            } else if (sta != ic->ic_bss) {
                relay = m;
                m = nullptr;
            }
            // Drops the reference that the lookup returned, whichever branch was taken.
            ieee80211_free_node(sta);
        }
        if (relay) {
            // Read before queueing, because the frame belongs to the queue afterwards and may
            // already be gone when the bytes are counted.
            const int len = relay->pkthdr.len;
            bool queued;
            {
                spl_guard net(IPL_NET);
                queued = !ifq_is_full(&ifp->if_snd);
                if (queued)
                    ifq_put(&ifp->if_snd, relay);
                else
                    ifp->if_snd.ifq_drops++;
            }
            if (queued) {
                if_statadd(ifp, if_obytes, uint64_t(len));
                // The frame is the driver's to send now: nothing of the access point's own may come to
                // start it.
                if (ifp->if_start)
                    ifp->if_start(ifp);
            } else {
                if_statinc(ifp, if_oerrors);
                m_freem(relay);
                if (m) {
                    // A group frame that cannot go back out to the stations is not delivered either.
                    m_freem(m);
                    m = nullptr;
                }
            }
        }
    }
    if (m) {
        // The station's VLAN travels beside the packet as a tag; the Ethernet header is not
        // changed.
        if (ni->ni_vlan != 0) {
            m->pkthdr.vlan_tag = ni->ni_vlan;
            m->flags |= MF_VLANTAG;
        }
        if_percpuq_enqueue(ifp->if_percpuq, m); // counted as input there
    } else if (!(ifp->if_extflags & IFEF_INPUT_COUNTED)) {
        // The frame was relayed only, so the input queue did not see it. It is counted here unless
        // the interface counts input itself.
        if_statinc(ifp, if_ipackets);
    }
}

// Records a station's change of power-save state. On waking up, the frames held for it are moved
// to the interface queue.
void ieee80211_pwrsave_change(ieee80211com* ic, ieee80211_node* ni, bool enable)
{
    if (enable) {
        // `ic_ps_sta` moves only on a real change, here and below, so repeated calls with the same
        // state do not skew the count.
        if (!(ni->ni_flags & IEEE80211_NODE_PWR_MGT))
            ic->ic_ps_sta++;
        ni->ni_flags |= IEEE80211_NODE_PWR_MGT;
        INPUT_NOTE_MAC(ic, IEEE80211_MSG_POWER, ni->ni_macaddr, "power save mode on, %u sta's in ps mode\n",
                       ic->ic_ps_sta);
        return;
    }
    if (ni->ni_flags & IEEE80211_NODE_PWR_MGT)
        ic->ic_ps_sta--;
    ni->ni_flags &= uint16_t(~IEEE80211_NODE_PWR_MGT);
    INPUT_NOTE_MAC(ic, IEEE80211_MSG_POWER, ni->ni_macaddr, "power save mode off, %u sta's in ps mode\n",
                   ic->ic_ps_sta);
    // Remembered before the queue is emptied, so that the driver is started at the end just when
    // frames were moved.
    const bool held = ni->ni_savedq.ifq_len > 0;
    ifnet* ifp = ic->ic_ifp;
    if (held) {
        INPUT_NOTE_MAC(ic, IEEE80211_MSG_POWER, ni->ni_macaddr, "flush ps queue, %u packets queued\n",
                       unsigned(ni->ni_savedq.ifq_len));
        spl_guard net(IPL_NET);
        while (mbuf* m = ifq_take(&ni->ni_savedq)) {
            // Tested after the dequeue, so it tells whether others follow: of three held frames
            // the first two are marked and the last is not.
            if (ni->ni_savedq.ifq_len)
                m->flags |= MF_MORE_DATA;
            ifq_put(&ifp->if_snd, m);
        }
    }
    // Nothing is held any more, so the station's bit in the beacon's traffic map is cleared.
    if (ic->ic_set_tim)
        ic->ic_set_tim(ni, 0);
    // The frames are the driver's to send now: nothing else may come to start it.
    if (held && ifp->if_start)
        ifp->if_start(ifp);
}

// Answers a sender that has no node. A temporary node carries the address for the one management
// frame and is released right after; if none can be made, no answer goes out.
static void send_to_stranger(ieee80211com* ic, const uint8_t* mac, int subtype, int reason)
{
    if (ieee80211_node* tmp = ieee80211_tmp_node(ic, mac)) {
        (void)ic->ic_send_mgmt(ic, tmp, subtype, reason);
        ieee80211_free_node(tmp);
    }
}

// Sends a dozing station one held frame per poll. The poll itself is not consumed;
// `ieee80211_input` frees it.
static void recv_pspoll(ieee80211com* ic, ieee80211_node* ni, mbuf* m)
{
    const ieee80211_frame_min* wh = m->data_as<ieee80211_frame_min>();
    if (ni->ni_associd == 0) {
        INPUT_DISCARD(ic, IEEE80211_MSG_POWER | IEEE80211_MSG_DEBUG, wh, "ps-poll", "%s",
                      "unassociated station");
        IEEE80211_STAT(ic, ps_unassoc);
        // A poll from a station without a node comes through the bss node: the answer goes to its sender.
        if (ni == ic->ic_bss)
            send_to_stranger(ic, wh->i_addr2, IEEE80211_FC0_SUBTYPE_DEAUTH, IEEE80211_REASON_NOT_ASSOCED);
        else
            (void)ic->ic_send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_DEAUTH, IEEE80211_REASON_NOT_ASSOCED);
        return;
    }
    // In a poll the duration bytes carry the association identifier. The stored identifier is
    // compared with them whole, so both must have the same form.
    const uint16_t aid = ieee80211_le16(wh->i_dur);
    if (aid != ni->ni_associd) {
        INPUT_DISCARD(ic, IEEE80211_MSG_POWER | IEEE80211_MSG_DEBUG, wh, "ps-poll",
                      "aid mismatch: sta aid 0x%x poll aid 0x%x", ni->ni_associd, aid);
        IEEE80211_STAT(ic, ps_bad_aid);
        (void)ic->ic_send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_DEAUTH, IEEE80211_REASON_NOT_ASSOCED);
        return;
    }
    mbuf* frame;
    {
        spl_guard net(IPL_NET);
        // The interrupt level is raised for the dequeue and the adjustment of the next frame's
        // age, so no other user of the queue sees one without the other.
        frame = ifq_take(&ni->ni_savedq);
        // The next frame's wait is kept from the end of this one's: it keeps what this one had left.
        if (frame && ni->ni_savedq.ifq_head)
            ni->ni_savedq.ifq_head->pkthdr.age += frame->pkthdr.age;
    }
    // An empty queue still gets an answer: a null data frame tells the station that nothing waits,
    // and it gets its own node reference. The traffic bit is cleared so the station stops asking.
    if (frame == nullptr) {
        INPUT_NOTE_MAC(ic, IEEE80211_MSG_POWER, wh->i_addr2, "recv ps-poll, but queue empty\n");
        (void)ieee80211_send_nulldata(ieee80211_ref_node(ni));
        IEEE80211_STAT(ic, ps_q_empty);
        if (ic->ic_set_tim)
            ic->ic_set_tim(ni, 0);
        return;
    }
    // This was the last held frame, so the traffic bit goes off and the frame lacks the more-data
    // mark. Otherwise the mark tells the station to poll again.
    if (ni->ni_savedq.ifq_len == 0) {
        INPUT_NOTE_MAC(ic, IEEE80211_MSG_POWER, ni->ni_macaddr, "recv ps-poll, send packet, queue empty\n");
        if (ic->ic_set_tim)
            ic->ic_set_tim(ni, 0);
        frame->flags |= MF_PWR_SAV;
    } else {
        INPUT_NOTE_MAC(ic, IEEE80211_MSG_POWER, ni->ni_macaddr,
                       "recv ps-poll, send packet, %u still queued\n", unsigned(ni->ni_savedq.ifq_len));
        frame->flags |= MF_PWR_SAV | MF_MORE_DATA;
    }
    ifnet* ifp = ic->ic_ifp;
    {
        spl_guard net(IPL_NET);
        ifq_put(&ifp->if_snd, frame);
    }
    if (ifp->if_start)
        ifp->if_start(ifp);
}

// The checks of a frame's direction and sender, by operating mode. False: the frame is dropped.
static bool data_sender_ok(ieee80211com* ic, ieee80211_node* ni, const ieee80211_frame* wh, uint8_t dir)
{
    ifnet* ifp = ic->ic_ifp;
    // Each mode accepts one direction: from the distribution system in a station, towards it in an
    // access point, and neither between peers.
    switch (ic->ic_opmode) {
    case IEEE80211_M_STA:
        if (dir != IEEE80211_FC1_DIR_FROMDS) {
            INPUT_DISCARD(ic, IEEE80211_MSG_INPUT, wh, "data", "unknown dir 0x%x", dir);
            IEEE80211_STAT(ic, rx_wrong_dir);
            return false;
        }
        // The access point sends a station's own multicast back to the whole network. On a simplex
        // interface such a frame, recognized by its source in the third address, would otherwise
        // come in as someone else's.
        if ((ifp->if_flags & IFF_SIMPLEX) && ieee80211_is_multicast(wh->i_addr1) &&
            ieee80211_addr_eq(wh->i_addr3, ic->ic_myaddr)) {
            INPUT_DISCARD(ic, IEEE80211_MSG_INPUT, wh, nullptr, "%s", "multicast echo");
            IEEE80211_STAT(ic, rx_mcast_echo);
            return false;
        }
        return true;
    case IEEE80211_M_IBSS:
    case IEEE80211_M_AHDEMO:
        if (dir != IEEE80211_FC1_DIR_NODS) {
            INPUT_DISCARD(ic, IEEE80211_MSG_INPUT, wh, "data", "unknown dir 0x%x", dir);
            IEEE80211_STAT(ic, rx_wrong_dir);
            return false;
        }
        return true;
    case IEEE80211_M_HOSTAP:
        if (dir != IEEE80211_FC1_DIR_TODS) {
            INPUT_DISCARD(ic, IEEE80211_MSG_INPUT, wh, "data", "unknown dir 0x%x", dir);
            IEEE80211_STAT(ic, rx_wrong_dir);
            return false;
        }
        // The bss node stands in for a sender without a node of its own. The deauthentication
        // therefore goes to the sender's address and not to that node.
        if (ni == ic->ic_bss) {
            INPUT_DISCARD(ic, IEEE80211_MSG_INPUT, wh, "data", "%s", "unknown src");
            send_to_stranger(ic, wh->i_addr2, IEEE80211_FC0_SUBTYPE_DEAUTH, IEEE80211_REASON_NOT_AUTHED);
            IEEE80211_STAT(ic, rx_not_assoc);
            if_statinc(ifp, if_ierrors);
            return false;
        }
        // A known but unassociated station has a node of its own, so it is answered directly, with
        // a disassociation.
        if (ni->ni_associd == 0) {
            INPUT_DISCARD(ic, IEEE80211_MSG_INPUT, wh, "data", "%s", "unassoc src");
            (void)ic->ic_send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_DISASSOC, IEEE80211_REASON_NOT_ASSOCED);
            IEEE80211_STAT(ic, rx_not_assoc);
            if_statinc(ifp, if_ierrors);
            return false;
        }
        // The power bit of a frame from an associated station announces its state. The two flags
        // sit in different bits, so both are reduced to bool before they are compared.
        if (bool(wh->i_fc[1] & IEEE80211_FC1_PWR_MGT) != bool(ni->ni_flags & IEEE80211_NODE_PWR_MGT))
            ieee80211_pwrsave_change(ic, ni, wh->i_fc[1] & IEEE80211_FC1_PWR_MGT);
        return true;
    default:
        return false;
    }
}

// A data frame; returns the frame when it was not consumed (for the common exit).
static mbuf* input_data(ieee80211com* ic, mbuf* m, ieee80211_node* ni)
{
    ifnet* ifp = ic->ic_ifp;
    // The room the header takes in this frame, used from here on for the contiguity test,
    // decryption, reassembly and conversion.
    const int hdrspace = ieee80211_hdrspace(ic, m->data);
    if (!contiguous(&m, hdrspace)) {
        IEEE80211_STAT(ic, rx_too_short);
        return m;
    }
    ieee80211_frame* wh = m->data_as<ieee80211_frame>();
    const uint8_t dir = wh->i_fc[1] & IEEE80211_FC1_DIR_MASK;
    if (!data_sender_ok(ic, ni, wh, dir))
        return m;

    ieee80211_key* key = nullptr;
    if (wh->i_fc[1] & IEEE80211_FC1_WEP) {
        if (!(ic->ic_flags & IEEE80211_F_PRIVACY)) {
            INPUT_DISCARD(ic, IEEE80211_MSG_INPUT, wh, "WEP", "%s", "PRIVACY off");
            IEEE80211_STAT(ic, rx_no_privacy);
            ni->ni_stats.rx_noprivacy++;
            return m;
        }
        // Decryption may replace the buffer through `&m`, so the header pointer is fetched again.
        // On failure the still-protected frame goes back to the common exit.
        key = ieee80211_crypto_decap(ic, ni, &m, hdrspace);
        if (key == nullptr) {
            ni->ni_stats.rx_wepfail++;
            return m;
        }
        wh = m->data_as<ieee80211_frame>();
        // The payload is now plain, so the protected bit is cleared for the raw tap and the later
        // steps. `key` still records how the frame arrived.
        wh->i_fc[1] &= uint8_t(~IEEE80211_FC1_WEP);
    }

    // Group frames skip reassembly and go on as they are.
    if (!ieee80211_is_multicast(wh->i_addr1)) {
        // Null means that the fragment was stored or dropped, so nothing is left to free.
        m = defrag(ni, m, hdrspace, key);
        if (m == nullptr)
            return nullptr;
        wh = m->data_as<ieee80211_frame>();
    }
    // Comes after reassembly because the TKIP MIC covers the whole frame and not the single
    // fragments.
    if (key && key->wk_cipher->ic_miclen && !ieee80211_crypto_demic(ic, key, m, 0)) {
        INPUT_DISCARD(ic, IEEE80211_MSG_INPUT, wh, "data", "%s", "demic error");
        ni->ni_stats.rx_demicfail++;
        return m;
    }
    raw_tap(ic, m);

    const bool nulldata = (wh->i_fc[0] & IEEE80211_FC0_SUBTYPE_MASK) == IEEE80211_FC0_SUBTYPE_NODATA;
    // Converting to Ethernet overwrites or frees the original header, so a copy serves the
    // messages that follow. The null-data test is made beforehand for the same reason.
    ieee80211_frame header;
    memcpy(&header, wh, sizeof(header));
    m = decap_to_ether(ic, m, hdrspace);
    if (m == nullptr) {
        // A null data frame has no payload to convert, so failing here is normal for it and is not
        // counted as an error.
        if (!nulldata) {
            INPUT_DISCARD(ic, IEEE80211_MSG_INPUT, &header, "data", "%s", "decap error");
            IEEE80211_STAT(ic, rx_decap_fail);
            ni->ni_stats.rx_decap++;
            if_statinc(ifp, if_ierrors);
        }
        return nullptr;
    }
    const ether_header* eh = m->data_as<ether_header>();
    const uint16_t type = uint16_t(eh->ether_type[0] << 8 | eh->ether_type[1]);
    // Until its port is opened, a station gets nothing but EAPOL frames through, since those are
    // what opens it.
    if (!ieee80211_node_is_authorized(ni) && type != ETHERTYPE_PAE) {
        INPUT_DISCARD(ic, IEEE80211_MSG_INPUT, &header, "data", "unauthorized port: ether type 0x%x len %u",
                      type, m->pkthdr.len);
        IEEE80211_STAT(ic, rx_unauth_port);
        ni->ni_stats.rx_unauth++;
        if_statinc(ifp, if_ierrors);
        m_freem(m);
        return nullptr;
    }
    // A frame counts as decrypted when a key was used here or when it was already marked so.
    const bool decrypted = key != nullptr || (m->flags & MF_DECRYPTED_80211);
    // EAPOL is exempt here too, because the exchange that sets up the keys may run before any key
    // exists.
    if ((ic->ic_flags & IEEE80211_F_DROPUNENC) && !decrypted && type != ETHERTYPE_PAE) {
        IEEE80211_STAT(ic, rx_unencrypted_drop);
        ni->ni_stats.rx_unencrypted++;
        m_freem(m);
        return nullptr;
    }
    deliver_data(ic, ni, m);
    return nullptr;
}

// Checks a management frame, decrypts it if allowed and hands it to the handler. Returns the frame
// when it was refused and null when it was handled and freed.
static mbuf* input_mgmt(ieee80211com* ic, mbuf* m, ieee80211_node* ni, int rssi, uint32_t rstamp)
{
    ifnet* ifp = ic->ic_ifp;
    ni->ni_stats.rx_mgmt++;
    ieee80211_frame* wh = m->data_as<ieee80211_frame>();
    const uint8_t dir = wh->i_fc[1] & IEEE80211_FC1_DIR_MASK;
    if (dir != IEEE80211_FC1_DIR_NODS) {
        INPUT_DISCARD(ic, IEEE80211_MSG_INPUT, wh, "data", "unknown dir 0x%x", dir);
        IEEE80211_STAT(ic, rx_wrong_dir);
        if_statinc(ifp, if_ierrors);
        return m;
    }
    // The earlier minimum was 16 bytes, while the handler needs the full 24-byte header.
    if (m->len < int(sizeof(ieee80211_frame))) {
        INPUT_DISCARD(ic, IEEE80211_MSG_ANY, wh, "mgt", "too short: len %u", m->len);
        IEEE80211_STAT(ic, rx_too_short);
        return m;
    }
    const int subtype = wh->i_fc[0] & IEEE80211_FC0_SUBTYPE_MASK;
    // Dumping packets shows everything. Plain debugging leaves out the frequent ones: beacons
    // outside a scan, and probe requests unless the mode is IBSS.
    if (ieee80211_msg(ic, IEEE80211_MSG_DUMPPKTS) ||
        (ieee80211_msg(ic, IEEE80211_MSG_DEBUG) &&
         !(subtype == IEEE80211_FC0_SUBTYPE_BEACON && !(ic->ic_flags & IEEE80211_F_SCAN)) &&
         !(subtype == IEEE80211_FC0_SUBTYPE_PROBE_REQ && ic->ic_opmode != IEEE80211_M_IBSS)))
        printf("received %s from %s rssi %d\n",
               ieee80211_mgt_subtype_name[subtype >> IEEE80211_FC0_SUBTYPE_SHIFT], ether_sprintf(wh->i_addr2),
               rssi);

    if (wh->i_fc[1] & IEEE80211_FC1_WEP) {
        // Authentication is the one management subtype accepted with the protected bit, which the
        // encrypted step of shared-key authentication sets.
        if (subtype != IEEE80211_FC0_SUBTYPE_AUTH) {
            INPUT_DISCARD(ic, IEEE80211_MSG_INPUT, wh, nullptr, "%s", "WEP set but not permitted");
            IEEE80211_STAT(ic, rx_mgt_discard);
            return m;
        }
        if (!(ic->ic_flags & IEEE80211_F_PRIVACY)) {
            INPUT_DISCARD(ic, IEEE80211_MSG_INPUT, wh, nullptr, "%s", "WEP set but PRIVACY off");
            IEEE80211_STAT(ic, rx_no_privacy);
            return m;
        }
        if (ieee80211_crypto_decap(ic, ni, &m, int(sizeof(ieee80211_frame))) == nullptr)
            return m;
        wh = m->data_as<ieee80211_frame>();
        wh->i_fc[1] &= uint8_t(~IEEE80211_FC1_WEP);
        // The handler must know that this frame came protected: a challenge answered in the clear is no
        // proof.
        m->flags |= MF_DECRYPTED_80211;
    }
    raw_tap(ic, m);
    // The handler only borrows the frame; it is freed below whether or not a handler is set.
    if (ic->ic_recv_mgmt)
        ic->ic_recv_mgmt(ic, m, ni, subtype, rssi, rstamp);
    m_freem(m);
    return nullptr;
}

// Entry point for drivers. It consumes `m` in each case and returns the frame's type, or
// TYPE_REJECTED if the frame was dropped before its type was read. The caller must supply a node;
// for an unknown sender that is the bss node.
int ieee80211_input(ieee80211com* ic, mbuf* m, ieee80211_node* ni, int rssi, uint32_t rstamp)
{
    if (ni == nullptr)
        panic("null node");
    ifnet* ifp = ic->ic_ifp;
    // Reloads the inactivity countdown before any check, so hearing from the station is enough to
    // restart it.
    ni->ni_inact = ni->ni_inact_reload;
    // Trims the 4-byte checksum from the end and clears the flag, so it is not taken for payload
    // or trimmed twice.
    if (m->flags & MF_FCS) {
        m_adj(m, -int(IEEE80211_CRC_LEN));
        m->flags &= ~MF_FCS;
    }
    int type = TYPE_REJECTED;
    // Whatever is dropped goes out through the raw tap before it is freed.
    auto exit = [&]() {
        // `m` and `type` are captured by reference: the lambda sees their values at the moment of
        // the call, and a frame already consumed, with `m` null, is left alone.
        if (m) {
            raw_tap(ic, m);
            m_freem(m);
        }
        return type;
    };

    // Monitor mode wants nothing but the raw tap, which the exit supplies.
    if (ic->ic_opmode == IEEE80211_M_MONITOR)
        return exit();
    if (m->len < RX_MIN_LEN) {
        if (ic->ic_debug)
            ieee80211_discard_mac(ic, m->data_as<ieee80211_frame_min>()->i_addr2, nullptr,
                                  "too short (1): len %u", m->len);
        IEEE80211_STAT(ic, rx_too_short);
        return exit();
    }
    ieee80211_frame* wh = m->data_as<ieee80211_frame>();
    if ((wh->i_fc[0] & IEEE80211_FC0_VERSION_MASK) != IEEE80211_FC0_VERSION_0) {
        if (ic->ic_debug)
            ieee80211_discard_mac(ic, wh->i_addr2, nullptr, "wrong version %x", wh->i_fc[0]);
        IEEE80211_STAT(ic, rx_bad_version);
        if_statinc(ifp, if_ierrors);
        return exit();
    }
    const uint8_t dir = wh->i_fc[1] & IEEE80211_FC1_DIR_MASK;
    // From here on the real type is returned, even for a frame dropped later.
    type = wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK;

    // During a scan, frames of other networks are wanted, so the address filters are skipped along
    // with the signal update and the duplicate check.
    if (!(ic->ic_flags & IEEE80211_F_SCAN)) {
        switch (ic->ic_opmode) {
        case IEEE80211_M_STA:
            if (!ieee80211_addr_eq(wh->i_addr2, ni->ni_bssid)) {
                INPUT_DISCARD(ic, IEEE80211_MSG_INPUT, wh, nullptr, "node %s, %s",
                              ether_sprintf(ni->ni_bssid), "not to bss");
                IEEE80211_STAT(ic, rx_wrong_bss);
                return exit();
            }
            if (!ieee80211_is_multicast(wh->i_addr1) && !ieee80211_addr_eq(wh->i_addr1, ic->ic_myaddr)) {
                if (ieee80211_msg(ic, IEEE80211_MSG_INPUT)) {
                    // Six pairs of digits, five colons and the terminator make 18 = 3 * 6 bytes. A
                    // buffer of its own is needed because the same message also uses the result of
                    // `ether_sprintf`.
                    char mine[3 * IEEE80211_ADDR_LEN];
                    ether_snprintf(mine, sizeof(mine), ic->ic_myaddr);
                    ieee80211_discard_frame(ic, wh, nullptr, "not to me (%s, %s)", mine,
                                            ether_sprintf(wh->i_addr1));
                }
                IEEE80211_STAT(ic, rx_wrong_bss);
                return exit();
            }
            break;
        case IEEE80211_M_IBSS:
        case IEEE80211_M_AHDEMO:
        case IEEE80211_M_HOSTAP: {
            const uint8_t* bssid;
            // Frames with a direction and control frames are matched by their first address. The
            // others hold the BSSID in the third, so the length has to be checked before it is
            // read.
            if (dir != IEEE80211_FC1_DIR_NODS || type == IEEE80211_FC0_TYPE_CTL) {
                bssid = wh->i_addr1;
            } else {
                if (m->len < int(sizeof(ieee80211_frame))) {
                    if (ic->ic_debug)
                        ieee80211_discard_mac(ic, wh->i_addr2, nullptr, "too short (2): len %u", m->len);
                    IEEE80211_STAT(ic, rx_too_short);
                    return exit();
                }
                bssid = wh->i_addr3;
            }
            // Only data frames are held to the BSSID. Management frames from other networks pass,
            // and their handler decides.
            if (type == IEEE80211_FC0_TYPE_DATA) {
                if (!ieee80211_addr_eq(bssid, ic->ic_bss->ni_bssid) &&
                    !ieee80211_addr_eq(bssid, etherbroadcastaddr)) {
                    if (ieee80211_msg(ic, IEEE80211_MSG_INPUT)) {
                        char bss[3 * IEEE80211_ADDR_LEN];
                        ether_snprintf(bss, sizeof(bss), ic->ic_bss->ni_bssid);
                        ieee80211_discard_frame(ic, wh, nullptr, "bss %s, broadcast %s, %s", bss,
                                                ether_sprintf(etherbroadcastaddr), "not to bss");
                    }
                    IEEE80211_STAT(ic, rx_wrong_bss);
                    return exit();
                }
                if (ic->ic_opmode != IEEE80211_M_HOSTAP && ni == ic->ic_bss &&
                    !ieee80211_addr_eq(wh->i_addr2, ni->ni_macaddr)) {
                    // A neighbour heard for the first time.
                    ieee80211_node* neighbour = ieee80211_fakeup_adhoc_node(&ic->ic_sta, wh->i_addr2);
                    if (neighbour == nullptr) {
                        if_statinc(ifp, if_ierrors);
                        return exit();
                    }
                    // The signal, sequence and statistics updates below now go to the new
                    // neighbour and not to the bss node.
                    ni = neighbour;
                }
            }
            break;
        }
        default:
            return exit();
        }
        ni->ni_rssi = uint8_t(rssi);
        ni->ni_rstamp = rstamp;

        // Group frames received by a station bypass the duplicate check and leave the stored
        // sequence number untouched.
        const bool group_in_sta = ic->ic_opmode == IEEE80211_M_STA && ieee80211_is_multicast(wh->i_addr1);
        if (type != IEEE80211_FC0_TYPE_CTL && !group_in_sta) {
            // The sequence control lies in bytes 22-23: a shorter frame cannot be checked.
            const bool qos = ieee80211_is_qosdata(wh->i_fc);
            // With four addresses the QoS field lies at byte 30, beyond the 26 bytes of the short
            // QoS header, so its own end is tested as well.
            const int needed = qos ? int(sizeof(ieee80211_qosframe)) : int(sizeof(ieee80211_frame));
            const int qos_at = int(ieee80211_qos_field(wh->i_fc) - wh->i_fc);
            if (m->len < needed || (qos && m->len < qos_at + 2)) {
                if (ic->ic_debug)
                    ieee80211_discard_mac(ic, wh->i_addr2, nullptr, "too short (1): len %u", m->len);
                IEEE80211_STAT(ic, rx_too_short);
                return exit();
            }
            unsigned tid = 0;
            if (qos) {
                tid = uint8_t(m->data[qos_at]) & IEEE80211_QOS_TID;
                if (tid > HIPRI_TID)
                    ic->ic_wme.wme_hipri_traffic++;
                // Slot 0 belongs to frames without QoS and traffic identifier n uses slot n + 1,
                // so 0 to 15 map to 1 to 16.
                tid++;
            }
            const uint16_t rxseq = ieee80211_le16(wh->i_seq);
            const uint16_t last = ni->ni_rxseqs[tid];
            const unsigned seq = rxseq >> IEEE80211_SEQ_SEQ_SHIFT, lastseq = last >> IEEE80211_SEQ_SEQ_SHIFT;
            const unsigned top = IEEE80211_SEQ_MAX - 1;
            // Only a frame marked as a retry can be a duplicate. With 0x0640 stored, a retry of
            // 0x0640 is dropped while the next fragment, 0x0641, passes. After number 4095 the
            // count starts again at 0, so a smaller number is then new and just 4095 itself counts
            // as repeated.
            if ((wh->i_fc[1] & IEEE80211_FC1_RETRY) &&
                ((lastseq == top && seq == top) || (lastseq != top && rxseq <= last))) {
                INPUT_DISCARD(ic, IEEE80211_MSG_INPUT, wh, "duplicate", "seqno <%u,%u> fragno <%u,%u> tid %u",
                              seq, lastseq, rxseq & IEEE80211_SEQ_FRAG_MASK, last & IEEE80211_SEQ_FRAG_MASK,
                              tid);
                IEEE80211_STAT(ic, rx_dup_frames);
                ni->ni_stats.rx_dup++;
                return exit();
            }
            // Stored for accepted frames only, so a dropped duplicate does not move the reference
            // back.
            ni->ni_rxseqs[tid] = rxseq;
        }
    }

    switch (type) {
    case IEEE80211_FC0_TYPE_DATA:
        // Assigning the result back is what lets the exit work: null when the frame was consumed,
        // otherwise the current buffer, which may differ from the one passed in.
        m = input_data(ic, m, ni);
        return exit();
    case IEEE80211_FC0_TYPE_MGT:
        m = input_mgmt(ic, m, ni, rssi, rstamp);
        return exit();
    case IEEE80211_FC0_TYPE_CTL:
        ni->ni_stats.rx_ctrl++;
        IEEE80211_STAT(ic, rx_ctl);
        // Only an access point holds frames for dozing stations, so other modes ignore polls.
        // Other control frames are just counted, tapped and freed.
        if (ic->ic_opmode == IEEE80211_M_HOSTAP &&
            (wh->i_fc[0] & IEEE80211_FC0_SUBTYPE_MASK) == IEEE80211_FC0_SUBTYPE_PS_POLL)
            recv_pspoll(ic, ni, m);
        return exit();
    default:
        if (ic->ic_debug)
            ieee80211_discard_frame(ic, wh, nullptr, "bad frame type 0x%x", type);
        if_statinc(ifp, if_ierrors);
        return exit();
    }
}
