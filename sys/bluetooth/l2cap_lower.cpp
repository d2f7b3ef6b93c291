// L2CAP channels: their identifiers, the requests waiting for answers, and frames between a channel and its
// link, one frame of a channel at a time.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "bluetooth/l2cap.h"
#include "kern/alloc/pool.h"
#include "kern/socket/mbuf.h"
#include "lib/string.h"

// Keeps L2CAP channels between the upper protocols and the HCI links. l2cap_init hands the link
// layer its callbacks, through which frames, completions, mode reports and failures arrive. Going
// out, l2cap_send_pcb queues a frame and l2cap_start passes it on, the next one following when the
// completion comes back. l2cap_close is where a timeout, a failed link and a refused mode all end,
// and it tells the upper protocol last. l2cap_active_list must stay in ascending order of
// local_cid, since allocation and lookup both rely on it.
constinit list<l2cap_channel, &l2cap_channel::list> l2cap_active_list, l2cap_listen_list;
// The first is in seconds: l2cap_request_alloc multiplies it by hz to set a request's timer.
int l2cap_response_timeout = 30, l2cap_response_extended_timeout = 180;
int l2cap_sendspace = 4096, l2cap_recvspace = 4096;

const l2cap_qos l2cap_default_qos = {.flags = 0,
                                     .service_type = 1,
                                     .token_rate = 0,
                                     .token_bucket_size = 0,
                                     .peak_bandwidth = 0,
                                     .latency = 0xffffffff,
                                     .delay_variation = 0xffffffff};

// The requests of every link, oldest first: a link's own are those that name it.
constinit pool l2cap_req_pool{};
constinit pool l2cap_pdu_pool{};

static void l2cap_rtx(void* arg);
static void l2cap_link_failed(hci_link* link, int error);
static void l2cap_linkmode(hci_link* link, int mode);
static bool l2cap_listening(const hci_unit* unit);
static void l2cap_channel_start(void* chan);
static void l2cap_channel_complete(void* channel, int count);

void l2cap_init()
{
    pool_init(&l2cap_req_pool, sizeof(l2cap_req), 0, 0, 0, "l2cap_req", nullptr, IPL_SOFTNET);
    pool_init(&l2cap_pdu_pool, sizeof(l2cap_pdu), 0, 0, 0, "l2cap_pdu", nullptr, IPL_SOFTNET);
    hci_upper.recv_frame = l2cap_recv_frame;
    hci_upper.link_failed = l2cap_link_failed;
    hci_upper.linkmode = l2cap_linkmode;
    hci_upper.listening = l2cap_listening;
    hci_upper.channel_start = l2cap_channel_start;
    hci_upper.channel_complete = l2cap_channel_complete;
}

// Gives a closed, unnumbered channel the lowest free identifier and puts it on the active list at
// its sorted place. EISCONN means it already has a number or is in use, ENFILE that the range is
// full.
int l2cap_cid_alloc(l2cap_channel* chan)
{
    if (chan->local_cid || chan->state != L2CAP_CLOSED)
        return EISCONN;
    // Wider than the 16-bit identifier, so that stepping past the last one is seen by the
    // comparison below instead of wrapping to 0.
    uint32_t cid = L2CAP_FIRST_CID;
    for (l2cap_channel* used : l2cap_active_list) {
        // The walk keeps cid equal to the next expected number, so a larger one in the list marks
        // a gap. With 0x40, 0x41 and 0x43 taken and a range starting at 0x40, cid is 0x42 on
        // reaching 0x43 and the channel goes in before it.
        if (cid < used->local_cid) {
            chan->local_cid = uint16_t(cid);
            l2cap_active_list.insert_before(used, chan);
            return 0;
        }
        if (++cid > L2CAP_LAST_CID)
            return ENFILE;
    }
    chan->local_cid = uint16_t(cid);
    l2cap_active_list.push_back(chan);
    return 0;
}

// Finds a channel by our identifier, or gives null. A channel closed by l2cap_close is still on
// the list, so callers must check its link or state as well.
l2cap_channel* l2cap_cid_lookup(uint16_t cid)
{
    for (l2cap_channel* chan : l2cap_active_list) {
        if (chan->local_cid == cid)
            return chan;
        // The list ascends, so nothing beyond this point can match.
        if (chan->local_cid > cid)
            break;
    }
    return nullptr;
}

// Registers a request on the channel's link and starts its timer; the caller then sends the
// command. The request must exist first, because the answer is matched to it by identifier.
int l2cap_request_alloc(l2cap_channel* chan, uint8_t code)
{
    hci_link* link = chan->link;
    if (!link)
        return ENETDOWN;
    // Identifiers run 1 to 255 and go round; one still waiting for its answer is passed over.
    auto following = [](uint8_t id) { return uint8_t(id == 255 ? 1 : id + 1); };
    uint8_t ident = following(link->hl_lastid);
    for (int tried = 1; l2cap_request_lookup(link, ident); tried++) {
        // By now each of the 255 identifiers has been looked up once and found waiting.
        if (tried == 255)
            return ENFILE;
        ident = following(ident);
    }
    auto* req = pool_get<l2cap_req>(&l2cap_req_pool, PR_NOWAIT | PR_ZEROFILL);
    if (!req)
        return ENOMEM;
    // Set only once nothing can fail any more. The senders read hl_lastid straight after this call
    // as the identifier of their command.
    link->hl_lastid = ident;
    req->link = link;
    req->chan = chan;
    req->code = code;
    req->ident = ident;
    callout_init(&req->timer, 0);
    callout_reset(&req->timer, l2cap_response_timeout * hz, l2cap_rtx, req);
    link->hl_reqs.push_back(req);
    return 0;
}

l2cap_req* l2cap_request_lookup(hci_link* link, uint8_t ident)
{
    return link->hl_reqs.find([&](const l2cap_req* req) { return req->ident == ident; });
}

// Ends a request, whether answered, timed out or abandoned. It may run twice for one request:
// first from a caller that finds the timer already firing, then from l2cap_rtx, which finds link
// null and does the actual freeing.
void l2cap_request_free(l2cap_req* req)
{
    // Off the list at once, even when l2cap_rtx will free it: the link may go first.
    if (req->link)
        std::exchange(req->link, nullptr)->hl_reqs.remove(req);
    callout_stop(&req->timer);
    // l2cap_rtx frees it. The request is answered or its channel gone: the timer has nothing to close.
    if (callout_invoking(&req->timer)) {
        req->chan = nullptr;
        return;
    }
    callout_destroy(&req->timer);
    pool_put(&l2cap_req_pool, req);
}

// The timer of an unanswered request. It may have waited for bt_lock while another path dropped
// the request, in which case chan is null and only the memory is left to release.
static void l2cap_rtx(void* arg)
{
    auto* req = static_cast<l2cap_req*>(arg);
    mutex_guard held(bt_lock);
    // Ends the invoking state, without which l2cap_request_free would again leave the freeing to
    // this function.
    callout_ack(&req->timer);
    // Read before the request goes back to its pool.
    l2cap_channel* chan = req->chan;
    l2cap_request_free(req);
    if (chan && chan->state != L2CAP_CLOSED)
        l2cap_close(chan, ETIMEDOUT);
}

// Adds the channel's security needs to those of the link, which other channels may share, so flags
// are set here and not cleared. The result is that of hci_acl_setmode; connect_request takes
// EINPROGRESS to mean that l2cap_linkmode will follow.
int l2cap_setmode(l2cap_channel* chan)
{
    hci_link* link = chan->link;
    if (chan->link_mode & BT_MODE_AUTH)
        link->hl_flags |= HCI_LINK_AUTH_REQ;
    if (chan->link_mode & BT_MODE_ENCRYPT)
        link->hl_flags |= HCI_LINK_ENCRYPT_REQ;
    if (chan->link_mode & BT_MODE_SECURE)
        link->hl_flags |= HCI_LINK_SECURE_REQ;
    return hci_acl_setmode(link);
}

void l2cap_recv_frame(mbuf* m, hci_link* link)
{
    // Owns the frame from here: each plain return frees it, and release() passes it on.
    mbuf_chain frame(m);
    uint8_t header[L2CAP_HEADER_SIZE];
    m_copydata(m, 0, sizeof header, header);
    m_adj(m, sizeof header);
    const uint16_t length = hci_get16(header), cid = hci_get16(header + 2);
    // m_adj has taken the header off, so the length field must equal what remains.
    if (length != m->pkthdr.len)
        return;
    if (cid == L2CAP_SIGNAL_CID)
        return l2cap_recv_signal(frame.release(), link);
    if (cid == L2CAP_CLT_CID)
        return;
    l2cap_channel* chan = l2cap_cid_lookup(cid);
    // A peer may address only channels of its own link, and no data is taken before configuration
    // is finished or beyond the size we agreed to receive.
    if (!chan || chan->link != link || chan->in_mtu < length || chan->state != L2CAP_OPEN)
        return;
    chan->proto->input(chan->upper, frame.release());
}

// Takes the frame over in every case, errors included; m_prepend frees the chain when it fails.
int l2cap_send_pcb(l2cap_channel* chan, mbuf* m)
{
    if (chan->state == L2CAP_CLOSED) {
        m_freem(m);
        return ENOTCONN;
    }
    const int length = m->pkthdr.len;
    m = m_prepend(m, L2CAP_HEADER_SIZE, MB_DONTWAIT);
    if (!m)
        return ENOMEM;
    m->pkthdr.len += L2CAP_HEADER_SIZE;
    hci_put16(m->data_as<uint8_t>(), uint16_t(length));
    hci_put16(m->data_as<uint8_t>() + 2, chan->remote_cid);
    chan->txq.put(m);
    // With a frame still at the link, this one waits for l2cap_channel_complete to start it.
    return chan->pending == 0 ? l2cap_start(chan) : 0;
}

int l2cap_start(l2cap_channel* chan)
{
    if (chan->state != L2CAP_OPEN)
        return 0;
    if (chan->txq.empty()) {
        // A channel being shut down disconnects only after its last queued frame has gone out and
        // been reported complete.
        if (!(chan->flags & L2CAP_CH_SHUTDOWN) || chan->pending)
            return 0;
        chan->state = L2CAP_WAIT_DISC_RSP;
        const int error = l2cap_send_disconnect_req(chan);
        if (error && chan->state != L2CAP_CLOSED)
            l2cap_close(chan, error);
        return error;
    }
    mbuf* m = chan->txq.take();
    // Counted before the call, so that a completion arriving during it finds the frame accounted
    // for.
    chan->pending++;
    // The link takes the frame even when it refuses it, and will never report it complete.
    if (const int error = hci_acl_send(m, chan->link, chan)) {
        chan->pending--;
        return error;
    }
    return 0;
}

// The link asks for the next frame. No caller is left to learn that it could not go, and a sequenced
// channel may not go on without it: the channel closes with the error.
static void l2cap_start_or_close(l2cap_channel* chan)
{
    if (const int error = l2cap_start(chan); error && chan->state != L2CAP_CLOSED)
        l2cap_close(chan, error);
}

static void l2cap_channel_start(void* chan) { l2cap_start_or_close(static_cast<l2cap_channel*>(chan)); }

static void l2cap_channel_complete(void* channel, int count)
{
    auto* chan = static_cast<l2cap_channel*>(channel);
    // l2cap_close resets the count to 0, which must not be taken below that.
    if (chan->pending)
        chan->pending--;
    chan->proto->complete(chan->upper, count);
    if (chan->pending == 0)
        l2cap_start_or_close(chan);
}

// Closes a channel once; on a closed one it does nothing. Everything that points at the channel is
// cut before the upper protocol hears of it.
void l2cap_close(l2cap_channel* chan, int error)
{
    if (chan->state == L2CAP_CLOSED)
        return;
    hci_link* link = chan->link;
    if (link)
        for (l2cap_pdu* pdu : link->hl_txq)
            if (pdu->lp_chan == chan)
                pdu->lp_chan = nullptr;
    if (link)
        for (l2cap_req* req : link->hl_reqs.removable())
            if (req->chan == chan)
                l2cap_request_free(req);
    chan->pending = 0;
    // State and link are cleared before the calls below, so that a nested l2cap_close returns at
    // once and the link is not given up twice.
    chan->state = L2CAP_CLOSED;
    chan->link = nullptr;
    if (link)
        hci_acl_close(link, error);
    chan->proto->disconnected(chan->upper, error);
}

// The link goes: its channels close with its error, and its requests are forgotten.
static void l2cap_link_failed(hci_link* link, int error)
{
    // Closing may take entries off the list during the walk, hence removable().
    for (l2cap_channel* chan : l2cap_active_list.removable())
        if (chan->link == link && chan->state != L2CAP_CLOSED)
            l2cap_close(chan, error);
    for (l2cap_req* req : link->hl_reqs.removable()) {
        req->chan = nullptr;
        l2cap_request_free(req);
    }
}

static bool l2cap_listening(const hci_unit* unit)
{
    return l2cap_listen_list.find([&](const l2cap_channel* chan) {
        return chan->local_addr.sbt_bdaddr.is_any() || chan->local_addr.sbt_bdaddr == unit->hu_bdaddr;
    }) != nullptr;
}

// The link reports its mode: channels waiting for it go on or give up, open ones are told.
static void l2cap_linkmode(hci_link* link, int mode)
{
    for (l2cap_channel* chan : l2cap_active_list.removable()) {
        if (chan->link != link)
            continue;
        // All the bits the channel asks for must be present: one wanting authentication and
        // encryption is not satisfied by authentication alone.
        const bool enough = (chan->link_mode & mode) == chan->link_mode;
        switch (chan->state) {
        case L2CAP_WAIT_MODE_OUT:
            if (!enough) {
                l2cap_close(chan, ECONNABORTED);
                break;
            }
            // Changed before sending, because connect_response accepts an answer only in this
            // state.
            chan->state = L2CAP_WAIT_CONN_RSP;
            if (const int error = l2cap_send_connect_req(chan))
                l2cap_close(chan, error);
            break;
        case L2CAP_WAIT_MODE_IN:
            if (!enough) {
                (void)l2cap_send_connect_rsp(link, chan->ident, 0, chan->remote_cid, L2CAP_SECURITY_BLOCK);
                l2cap_close(chan, ECONNABORTED);
                break;
            }
            (void)l2cap_send_connect_rsp(link, chan->ident, chan->local_cid, chan->remote_cid, L2CAP_SUCCESS);
            chan->state = L2CAP_CONFIG;
            chan->flags |= L2CAP_CH_WAIT_CFG_REQ | L2CAP_CH_WAIT_CFG_RSP;
            if (const int error = l2cap_send_config_req(chan))
                l2cap_close(chan, error);
            break;
        case L2CAP_WAIT_CONN_RSP:
        case L2CAP_CONFIG:
        case L2CAP_OPEN:
            // A channel this far along is told even when the mode falls short of its needs; the
            // decision is left to the upper protocol.
            chan->proto->linkmode(chan->upper, mode);
            break;
        default:
            break;
        }
    }
}
