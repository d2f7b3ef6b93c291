// HCI links: ACL and SCO connections to remote devices, their security modes, and ACL data cut to the
// controller's packets under its buffer credits and joined again on the way in.
#include "abi/errno.h"
#include "bluetooth/hci.h"
#include "bluetooth/hci_codes.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/time/time.h"
#include "lib/string.h"

// Creates, shares and tears down per-device link records, and moves ACL data through them in both
// directions. Users of an ACL link are counted by hci_acl_open and hci_acl_close, and each SCO
// link holds one such count on the ACL link beside it. Outgoing frames are cut and queued by
// hci_acl_send, passed on by hci_acl_start while the link is open and credits last, and retired by
// hci_acl_complete. Incoming fragments gather in hl_rxp until a whole frame can go up through the
// hci_upper hooks. Only the expiry handler takes bt_lock itself. The value below is the idle time
// in seconds; zero or less turns expiry off.
int hci_acl_expiry = 10;

// The ACL transfer buffer of the USB transport, less the packet header, bounds every fragment.
static constexpr int HCI_ACL_FRAGMENT_MAX = 2043;
// The first two of these bytes give the payload length, which does not count the header itself.
static constexpr int L2CAP_HEADER_SIZE = 4;

static void hci_acl_timeout(void* arg);

// Sends a command whose parameters begin with the link's handle. The buffer leaves room for one
// extra byte, so extra_size may be 0 or 1. A caller that passes no error pointer does not learn of
// a failed send.
static void send_handle_cmd(hci_link* link, uint16_t opcode, const uint8_t* extra = nullptr,
                            size_t extra_size = 0, int* error = nullptr)
{
    uint8_t params[3];
    hci_put16(params, link->hl_handle);
    if (extra_size)
        memcpy(params + 2, extra, extra_size);
    const int sent = hci_send_cmd(link->hl_unit, opcode, params, uint8_t(2 + extra_size));
    if (error)
        *error = sent;
}

// Takes a unit and a bare handle rather than a link, because hci_acl_recv also uses it for handles
// that match no link.
static void send_disconnect(hci_unit* unit, uint16_t handle)
{
    uint8_t params[3];
    hci_put16(params, handle);
    params[2] = HCI_ERR_REMOTE_USER_TERMINATED;
    (void)hci_send_cmd(unit, HCI_CMD_DISCONNECT, params, sizeof params);
}

// The new record is already on the unit's list but has a count of zero, so the caller must take a
// reference, arm the expiry or free it. The allocation does not sleep and may fail.
hci_link* hci_link_alloc(hci_unit* unit, const bdaddr* addr, uint8_t type)
{
    auto* link = static_cast<hci_link*>(kmem_zalloc(sizeof(hci_link), KM_NOSLEEP));
    if (!link)
        return nullptr;
    link->hl_unit = unit;
    link->hl_state = HCI_LINK_CLOSED;
    link->hl_bdaddr = *addr;
    link->hl_type = type;
    callout_init(&link->hl_expire, 0);
    callout_setfunc(&link->hl_expire, hci_acl_timeout, link);
    unit->hu_links.push_back(link);
    return link;
}

static void free_pdu(l2cap_pdu* pdu)
{
    pdu->lp_data.purge();
    pool_put(&l2cap_pdu_pool, pdu);
}

// Undoes a link completely, whatever its state or count, and passes the error to the upper layer.
// The pointer must not be used afterwards, even on the path that leaves the memory to the expiry
// handler.
void hci_link_free(hci_link* link, int error)
{
    hci_unit* unit = link->hl_unit;
    // The SCO links beside an ACL link cannot outlive it, in whatever order the controller reports them.
    if (link->hl_type == HCI_LINK_ACL)
        for (hci_link* sco : unit->hu_links.removable())
            if (sco->hl_acl == link) {
                // Clearing hl_acl first keeps the nested call from reaching hci_acl_close on the
                // ACL link that is being freed here.
                sco->hl_acl = nullptr;
                hci_link_free(sco, error);
            }
    // The channels on it close, and its pending signal requests go.
    if (hci_upper.link_failed)
        hci_upper.link_failed(link, error);

    // Fragments already given to the controller hold credits, and no later completion can be
    // matched to them once the link is gone, so they are returned here. With 3 credits left and
    // frames pending 2 and 1, the unit ends with 6.
    while (l2cap_pdu* pdu = link->hl_txq.pop_front()) {
        unit->hu_acl_credits = uint16_t(unit->hu_acl_credits + pdu->lp_pending);
        free_pdu(pdu);
    }
    link->hl_txqlen = 0;
    m_freem(std::exchange(link->hl_rxp, nullptr));

    // Each pointer is cleared before its callback runs, so a nested call cannot drop the ACL
    // reference or report the disconnection twice.
    if (link->hl_type != HCI_LINK_ACL) {
        if (hci_link* acl = std::exchange(link->hl_acl, nullptr))
            hci_acl_close(acl, error);
        if (void* sco = std::exchange(link->hl_sco, nullptr))
            if (hci_upper.sco_disconnected)
                hci_upper.sco_disconnected(sco, error);
    }

    link->hl_state = HCI_LINK_CLOSED;
    callout_stop(&link->hl_expire);
    // The clock offset outlives the link in the unit's memo, where hci_acl_open reads it to fill
    // in the next connection request. Zero counts as not known and leaves the memo alone.
    if (link->hl_clock)
        if (hci_memo* memo = hci_memo_new(unit, &link->hl_bdaddr))
            memo->hm_clock_offset = link->hl_clock;
    unit->hu_links.remove(link);
    // An expiry that has started waits for bt_lock and cannot be stopped under it. The link leaves its unit
    // now, so that the unit can go, and the expiry, finding it without one, frees the record.
    if (callout_invoking(&link->hl_expire)) {
        // A null hl_unit is the mark hci_acl_timeout looks for. From here on that handler owns the
        // memory.
        link->hl_refcnt = 0;
        link->hl_unit = nullptr;
        return;
    }
    callout_destroy(&link->hl_expire);
    kmem_free(link, sizeof *link);
}

// Links other than ACL go first, so each gives back its ACL reference while the ACL link still
// exists. The second loop asks for the first link afresh each time, and ends because hci_link_free
// always takes its link off the list.
void hci_link_free_all(hci_unit* unit, int error)
{
    for (hci_link* link : unit->hu_links.removable())
        if (link->hl_type != HCI_LINK_ACL)
            hci_link_free(link, error);
    while (hci_link* link = unit->hu_links.first())
        hci_link_free(link, error);
}

// A link has a handle from the controller's report of its connection on; until then hl_handle holds 0,
// which is also a handle the controller may give.
static bool has_handle(const hci_link* link)
{
    return link->hl_state != HCI_LINK_CLOSED && link->hl_state != HCI_LINK_WAIT_CONNECT;
}

// An ACL link matches in any state. For SCO only a link still without a handle matches, so
// connected SCO links to the same address are passed over and the one being set up is found.
hci_link* hci_link_lookup_bdaddr(hci_unit* unit, const bdaddr* addr, uint8_t type)
{
    return unit->hu_links.find([&](const hci_link* link) {
        return link->hl_type == type && link->hl_bdaddr == *addr &&
               (type != HCI_LINK_SCO || !has_handle(link));
    });
}

hci_link* hci_link_lookup_handle(hci_unit* unit, uint16_t handle)
{
    return unit->hu_links.find(
        [&](const hci_link* link) { return link->hl_handle == handle && has_handle(link); });
}

// Returns the ACL link to this address with one more reference, creating the link and asking for a
// connection if need be. The link may still be connecting. Each success must be paired with
// hci_acl_close.
hci_link* hci_acl_open(hci_unit* unit, const bdaddr* addr)
{
    hci_link* link = hci_link_lookup_bdaddr(unit, addr, HCI_LINK_ACL);
    if (!link && !(link = hci_link_alloc(unit, addr, HCI_LINK_ACL)))
        return nullptr;
    switch (link->hl_state) {
    case HCI_LINK_CLOSED: {
        // These are the command's parameters as they go out. Multi-byte values are byte arrays, so
        // there is no padding and hci_put16 sets the byte order; the assertion guards the 13-byte
        // size.
        struct {
            bdaddr addr;
            uint8_t ptype[2];
            uint8_t rep_mode, pscan_mode;
            uint8_t clock[2];
            uint8_t role_switch;
        } cp = {};
        static_assert(sizeof(cp) == 13);
        cp.addr = *addr;
        hci_put16(cp.ptype, unit->hu_acl_ptype);
        // Without a memo for this device the paging fields stay zero from the initialiser.
        if (hci_memo* memo = hci_memo_find(unit, addr)) {
            cp.rep_mode = memo->hm_pscan_rep_mode;
            cp.pscan_mode = memo->hm_pscan_mode;
            hci_put16(cp.clock, memo->hm_clock_offset);
        }
        cp.role_switch = unit->hu_link_policy & 0x1 ? 1 : 0;
        if (const int error = hci_send_cmd(unit, HCI_CMD_CREATE_CON, &cp, sizeof cp)) {
            hci_link_free(link, error);
            return nullptr;
        }
        link->hl_flags |= HCI_LINK_CREATE_CON;
        link->hl_state = HCI_LINK_WAIT_CONNECT;
        break;
    }
    // Setup is already under way, so the caller just joins it. An expiry armed earlier may still
    // fire, but it does nothing while the count is above zero.
    case HCI_LINK_WAIT_CONNECT:
    case HCI_LINK_WAIT_AUTH:
    case HCI_LINK_WAIT_ENCRYPT:
    case HCI_LINK_WAIT_SECURE:
        break;
    case HCI_LINK_OPEN:
        callout_stop(&link->hl_expire);
        break;
    // HCI_LINK_BLOCK ends up here: no reference can be taken while hci_acl_start is inside its
    // channel_start callback.
    default:
        return nullptr;
    }
    link->hl_refcnt++;
    return link;
}

void hci_acl_close(hci_link* link, int error)
{
    // A count already at zero is left alone, so a surplus close cannot wrap it.
    if (link->hl_refcnt == 0 || --link->hl_refcnt)
        return;
    // A closed record has no connection to keep and goes at once. Otherwise the connection lingers
    // for hci_acl_expiry seconds, so that a new hci_acl_open can reuse it.
    if (link->hl_state == HCI_LINK_CLOSED)
        hci_link_free(link, error);
    else if (hci_acl_expiry > 0)
        callout_schedule(&link->hl_expire, hci_acl_expiry * hz);
}

// Starts at most one security step per call, in the order authentication, encryption, key change.
// With the first two requested and neither done, one call asks for authentication; called again
// with the link open and HCI_LINK_AUTH set, it asks for encryption; with HCI_LINK_ENCRYPT set as
// well, it returns 0. EINPROGRESS means a wait is on.
int hci_acl_setmode(hci_link* link)
{
    if (link->hl_state != HCI_LINK_OPEN)
        return EINPROGRESS;
    int error = 0;
    const uint16_t flags = link->hl_flags;
    if ((flags & HCI_LINK_AUTH_REQ) && !(flags & HCI_LINK_AUTH)) {
        link->hl_state = HCI_LINK_WAIT_AUTH;
        send_handle_cmd(link, HCI_CMD_AUTH_REQ, nullptr, 0, &error);
    } else if ((flags & HCI_LINK_ENCRYPT_REQ) && !(flags & HCI_LINK_ENCRYPT)) {
        link->hl_state = HCI_LINK_WAIT_ENCRYPT;
        const uint8_t on = 1;
        send_handle_cmd(link, HCI_CMD_SET_CON_ENCRYPTION, &on, 1, &error);
    } else if (flags & HCI_LINK_SECURE_REQ) {
        link->hl_flags &= uint16_t(~HCI_LINK_SECURE);
        link->hl_state = HCI_LINK_WAIT_SECURE;
        send_handle_cmd(link, HCI_CMD_CHANGE_CON_LINK_KEY, nullptr, 0, &error);
    } else {
        return 0;
    }
    // No event will end a wait for a command that never went: the link stays open for its data.
    if (error) {
        link->hl_state = HCI_LINK_OPEN;
        return error;
    }
    return EINPROGRESS;
}

// Tells the upper layer the three mode bits now in force, then opens the link and sends what was
// queued while it waited.
void hci_acl_linkmode(hci_link* link)
{
    if (hci_upper.linkmode)
        hci_upper.linkmode(link, link->hl_flags >> HCI_LINK_MODE_SHIFT & 7);
    link->hl_state = HCI_LINK_OPEN;
    hci_acl_start(link);
}

// Takes ownership of the frame, on failure too. Any state but closed accepts it, and the fragments
// wait in the queue until the link is open. A return of 0 means queued, not sent.
int hci_acl_send(mbuf* frame, hci_link* link, void* channel)
{
    mbuf_chain rest(frame);
    if (link->hl_state == HCI_LINK_CLOSED)
        return ENETDOWN;
    hci_unit* unit = link->hl_unit;
    const int mtu = min<int>(unit->hu_acl_mtu, HCI_ACL_FRAGMENT_MAX);
    // A controller that reported no room at all would have us cut for ever.
    if (mtu <= 0)
        return EIO;
    auto* pdu = pool_get<l2cap_pdu>(&l2cap_pdu_pool, PR_NOWAIT | PR_ZEROFILL);
    if (!pdu)
        return ENOMEM;
    pdu->lp_chan = channel;
    int fragments = 0;
    bool first = true;
    while (rest) {
        mbuf* piece = rest.release();
        // The limit applies to the data without the packet header. With an mtu of 339, a frame of
        // 1000 bytes becomes pieces of 339, 339 and 322.
        if (piece->pkthdr.len > mtu) {
            mbuf* tail = m_split(piece, mtu, MB_DONTWAIT);
            if (!tail) {
                m_freem(piece);
                free_pdu(pdu);
                return ENOMEM;
            }
            *rest.out() = tail;
        }
        // The packet header's room is made here, where a shortage can still refuse the frame whole: once
        // the first fragment has gone, a fragment lost would cut the frame short on the air.
        if (!(piece = mbuf_prepend_fast(piece, HCI_ACL_HEADER_SIZE, MB_DONTWAIT))) {
            free_pdu(pdu);
            return ENOMEM;
        }
        // MF_LINK0 marks the first fragment for hci_acl_start. It is cleared on the others in case
        // the split carried it over.
        piece->flags = first ? piece->flags | MF_LINK0 : piece->flags & ~MF_LINK0;
        first = false;
        pdu->lp_data.put(piece);
        fragments++;
    }
    link->hl_txq.push_back(pdu);
    link->hl_txqlen += fragments;
    hci_acl_start(link);
    return 0;
}

void hci_acl_start(hci_link* link)
{
    hci_unit* unit = link->hl_unit;
    // These tests also make the call harmless at any time, so callers need not check the state or
    // the credits first.
    if (link->hl_state != HCI_LINK_OPEN || link->hl_txqlen == 0 || unit->hu_acl_credits == 0)
        return;
    // Frames at the head may be wholly sent and only waiting for completion, so the search skips
    // to the first with fragments left.
    l2cap_pdu* pdu = link->hl_txq.first();
    while (pdu && pdu->lp_data.empty())
        pdu = link->hl_txq.next(pdu);
    while (pdu && unit->hu_acl_credits) {
        mbuf* m = pdu->lp_data.take();
        const bool start = m->flags & MF_LINK0;
        // The packet length includes the room prepended by hci_acl_send, while the header's length
        // field counts only the data after it.
        const int length = m->pkthdr.len - int(HCI_ACL_HEADER_SIZE);
        uint8_t* header = m->data_as<uint8_t>();
        header[0] = HCI_ACL_DATA_PKT;
        hci_put16(header + 1, uint16_t(link->hl_handle | (start ? HCI_ACL_START : HCI_ACL_CONTINUE)));
        hci_put16(header + 3, uint16_t(length));
        link->hl_txqlen--;
        // lp_pending counts fragments sent but not yet completed; hci_acl_complete and
        // hci_link_free settle credits by it.
        pdu->lp_pending++;
        hci_output_acl(unit, m);
        if (!pdu->lp_data.empty())
            continue;
        if (pdu->lp_chan && hci_upper.channel_start) {
            // The callback may send more on this link. The blocked state makes the nested
            // hci_acl_start return at once, so new frames are only queued, and the loop reaches
            // them through next().
            link->hl_state = HCI_LINK_BLOCK;
            hci_upper.channel_start(pdu->lp_chan);
            link->hl_state = HCI_LINK_OPEN;
        }
        pdu = link->hl_txq.next(pdu);
    }
    // Whoever used the credits waits behind the others next time.
    if (unit->hu_links.last() != link) {
        unit->hu_links.remove(link);
        unit->hu_links.push_back(link);
    }
}

// Charges completed packets to the oldest frames first and returns how many matched pending
// fragments. With frames pending 2 and 3, a count of 4 finishes the first, if all of it was sent,
// leaves 1 pending on the second and returns 4.
int hci_acl_complete(hci_link* link, int count)
{
    int completed = 0;
    while (count > 0) {
        l2cap_pdu* pdu = link->hl_txq.first();
        // A head frame with nothing pending means the controller reported more than was sent. The
        // surplus is logged and left out of the result.
        if (!pdu || pdu->lp_pending == 0) {
            aprint_error_dev(link->hl_unit->hu_dev, "%d packets completed on handle #%x but none pending!\n",
                             count, link->hl_handle);
            break;
        }
        if (count < pdu->lp_pending) {
            pdu->lp_pending -= count;
            completed += count;
            break;
        }
        count -= pdu->lp_pending;
        completed += std::exchange(pdu->lp_pending, 0);
        if (!pdu->lp_data.empty())
            continue; // the rest of this frame has yet to go
        link->hl_txq.remove(pdu);
        if (pdu->lp_chan && hci_upper.channel_complete)
            hci_upper.channel_complete(pdu->lp_chan, 1);
        free_pdu(pdu);
    }
    return completed;
}

// Consumes one ACL packet and joins fragments until the length in the L2CAP header is reached.
// Packets whose own length field disagrees with their size are dropped.
void hci_acl_recv(mbuf* m, hci_unit* unit)
{
    mbuf_chain packet(m);
    uint8_t header[HCI_ACL_HEADER_SIZE];
    if (m->pkthdr.len < int(sizeof header))
        return;
    m_copydata(m, 0, sizeof header, header);
    const uint16_t word = hci_get16(header + 1), length = hci_get16(header + 3);
    if (length != m->pkthdr.len - int(sizeof header))
        return;
    m_adj(m, sizeof header);
    const uint16_t handle = word & HCI_HANDLE_MASK;
    hci_link* link = hci_link_lookup_handle(unit, handle);
    if (!link || link->hl_type != HCI_LINK_ACL) {
        // Data on a handle no link has means the controller holds a connection unknown here, so it
        // is told to end it. A handle belonging to another link type is only ignored.
        if (!link && length)
            send_disconnect(unit, handle);
        return;
    }
    switch (word >> HCI_ACL_BOUNDARY_SHIFT & 3) {
    case HCI_ACL_BOUNDARY_CONTINUE:
        if (!link->hl_rxp) {
            aprint_error_dev(unit->hu_dev, "unexpected packet fragment\n");
            return;
        }
        // The length is added before m_cat, since the packet's header may be gone once it has been
        // joined.
        link->hl_rxp->pkthdr.len += m->pkthdr.len;
        m_cat(link->hl_rxp, packet.release());
        break;
    case HCI_ACL_BOUNDARY_START:
        // A first fragment must hold the whole L2CAP header, because the length is read from it
        // below.
        if (m->pkthdr.len < L2CAP_HEADER_SIZE)
            return;
        if (link->hl_rxp) {
            aprint_error_dev(unit->hu_dev, "dropped incomplete ACL packet\n");
            m_freem(link->hl_rxp);
        }
        link->hl_rxp = packet.release();
        break;
    default:
        return;
    }
    uint8_t l2cap_length[2];
    m_copydata(link->hl_rxp, 0, 2, l2cap_length);
    // A length field of 48 makes 52 bytes wanted: fewer keeps the fragments waiting, more drops
    // the frame, and exactly 52 passes it up.
    const int wanted = hci_get16(l2cap_length) + L2CAP_HEADER_SIZE;
    if (link->hl_rxp->pkthdr.len < wanted)
        return;
    mbuf_chain frame(std::exchange(link->hl_rxp, nullptr));
    if (frame->pkthdr.len > wanted)
        return;
    if (hci_upper.recv_frame)
        hci_upper.recv_frame(frame.release(), link);
}

// SCO packets need no joining: each goes straight to the socket behind the link. The length field
// is a single byte, so a packet carries at most 255 bytes of data.
void hci_sco_recv(mbuf* m, hci_unit* unit)
{
    mbuf_chain packet(m);
    uint8_t header[HCI_SCO_HEADER_SIZE];
    if (m->pkthdr.len < int(sizeof header))
        return;
    m_copydata(m, 0, sizeof header, header);
    if (header[3] != m->pkthdr.len - int(sizeof header))
        return;
    m_adj(m, sizeof header);
    hci_link* link = hci_link_lookup_handle(unit, hci_get16(header + 1) & HCI_HANDLE_MASK);
    if (!link || link->hl_type == HCI_LINK_ACL || !link->hl_sco || !hci_upper.sco_input)
        return;
    hci_upper.sco_input(link->hl_sco, packet.release());
}

// Decides on an incoming ACL connection; null means refuse. Something must be listening, and a
// second link to the same address is not allowed.
hci_link* hci_acl_newconn(hci_unit* unit, const bdaddr* addr)
{
    if (!hci_upper.listening || !hci_upper.listening(unit))
        return nullptr;
    if (hci_link_lookup_bdaddr(unit, addr, HCI_LINK_ACL))
        return nullptr;
    hci_link* link = hci_link_alloc(unit, addr, HCI_LINK_ACL);
    if (!link)
        return nullptr;
    link->hl_state = HCI_LINK_WAIT_CONNECT;
    // Nobody holds a reference yet, so the expiry removes the link if no one claims it in time.
    if (hci_acl_expiry > 0)
        callout_schedule(&link->hl_expire, hci_acl_expiry * hz);
    return link;
}

// Accepts an incoming SCO connection only beside an open ACL link, and only if the upper layer
// supplies an object to own it.
hci_link* hci_sco_newconn(hci_unit* unit, const bdaddr* addr)
{
    hci_link* acl = hci_link_lookup_bdaddr(unit, addr, HCI_LINK_ACL);
    if (!acl || acl->hl_state != HCI_LINK_OPEN || !hci_upper.sco_newconn)
        return nullptr;
    hci_link* sco = hci_link_alloc(unit, addr, HCI_LINK_SCO);
    if (!sco)
        return nullptr;
    void* block = hci_upper.sco_newconn(unit, addr, sco);
    if (!block) {
        // Neither hl_acl nor hl_sco is set yet, so this free drops no ACL reference and reports no
        // SCO disconnection.
        hci_link_free(sco, 0);
        return nullptr;
    }
    // The ACL link was found open above, so this takes a reference and stops its expiry, keeping
    // it up for as long as the SCO link lasts.
    sco->hl_acl = hci_acl_open(unit, addr);
    sco->hl_sco = block;
    return sco;
}

void hci_sco_complete(hci_link* link, int count)
{
    if (link->hl_sco && hci_upper.sco_complete)
        hci_upper.sco_complete(link->hl_sco, count);
}

void hci_sco_start(hci_link*) {} // the SCO socket sends through hci_output_sco() itself

// Runs when an unused link's time is up. The null-unit test must come before anything else that
// follows hl_unit.
static void hci_acl_timeout(void* arg)
{
    auto* link = static_cast<hci_link*>(arg);
    mutex_guard held(bt_lock);
    callout_ack(&link->hl_expire);
    if (!link->hl_unit) { // freed while this waited for the lock
        callout_destroy(&link->hl_expire);
        kmem_free(link, sizeof *link);
        return;
    }
    // The link may have been opened again after the timer was set, or while this waited for the
    // lock.
    if (link->hl_refcnt)
        return;
    switch (link->hl_state) {
    case HCI_LINK_CLOSED:
    case HCI_LINK_WAIT_CONNECT:
        hci_link_free(link, ECONNRESET);
        break;
    case HCI_LINK_WAIT_AUTH:
    case HCI_LINK_WAIT_ENCRYPT:
    case HCI_LINK_WAIT_SECURE:
    case HCI_LINK_OPEN:
        // A connected link is not freed here: only the disconnect command goes out, and the record
        // stays on the unit's list.
        send_disconnect(link->hl_unit, link->hl_handle);
        break;
    default:
        break;
    }
}
