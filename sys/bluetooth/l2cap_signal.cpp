// L2CAP signalling: the commands that open, configure and close channels, echo and information, sent and
// interpreted on channel 1 of each link.
#include "abi/errno.h"
#include "abi/socket.h"
#include "bluetooth/l2cap.h"
#include "kern/socket/mbuf.h"
#include "lib/string.h"

namespace {

// Runs the L2CAP signalling dialogue. l2cap_recv_signal splits a frame into commands and hands
// each to its handler, which finds the channel by identifier or, for an answer, the waiting
// request by ident. An opening channel goes from connection to L2CAP_CONFIG, where each side sends
// a configuration request; it opens when both directions are settled, in either order. Requests of
// our own must be registered with l2cap_request_alloc before they are sent, because hl_lastid then
// holds their ident. Handlers free an answered request before they act on the channel.
constexpr size_t CONFIG_ANSWER_MAX = 48;
constexpr uint16_t INFO_EXTENDED_FEATURES = 2, INFO_FIXED_CHANNELS = 3;
constexpr uint32_t FEATURE_FIXED_CHANNELS = 0x00000080;
constexpr uint8_t FIXED_CHANNEL_SIGNALLING = 0x02;
constexpr uint16_t INFO_NOT_SUPPORTED = 1;
constexpr uint16_t CONTINUATION = 0x0001;

// The four bytes before each command's data. The length is kept as bytes, so the struct has no
// padding and can be copied straight from the frame.
struct command_header {
    uint8_t code, ident;
    uint8_t length[2];
};
static_assert(sizeof(command_header) == 4);

void put16(uint8_t* p, uint16_t v) { hci_put16(p, v); }
uint16_t get16(const uint8_t* p) { return hci_get16(p); }

// Puts one option into an answer buffer; false when it would not fit.
bool add_option(uint8_t* answer, size_t* used, uint8_t type, const void* value, uint8_t length)
{
    // Checked before anything is written, so a refused option leaves the buffer as it was. With 44
    // bytes used, an option with a 2-byte value ends at 48 and still fits.
    if (*used + 2 + length > CONFIG_ANSWER_MAX)
        return false;
    answer[(*used)++] = type;
    answer[(*used)++] = length;
    memcpy(answer + *used, value, length);
    *used += length;
    return true;
}

// Called after each direction is settled; the call that finds both wait flags clear opens the
// channel. Clear the flag first, or the channel stays in configuration.
void open_if_configured(l2cap_channel* chan)
{
    if (!(chan->flags & (L2CAP_CH_WAIT_CFG_REQ | L2CAP_CH_WAIT_CFG_RSP))) {
        chan->state = L2CAP_OPEN;
        chan->proto->connected(chan->upper);
    }
}

// The channel cannot open without our configuration request: when it cannot be made or sent, the channel
// closes now rather than wait in configuration for a timer that may never have been set.
void send_config_or_close(l2cap_channel* chan)
{
    if (const int error = l2cap_send_config_req(chan))
        l2cap_close(chan, error);
}

// A configuration that failed: ask the peer to let go, and tell the upper layer.
void config_failed(l2cap_channel* chan)
{
    (void)l2cap_send_disconnect_req(chan);
    // Must come after the disconnect request, which needs the link that closing gives up. Closing
    // also frees that request, so the peer's answer to it finds nothing waiting and is ignored.
    l2cap_close(chan, ECONNABORTED);
}

// Offers a peer's connection to the listeners of its psm, and takes the first for which newconn
// supplies a channel. That channel then gets an identifier, a hold on the link and the listener's
// security needs before the peer is answered.
void connect_request(hci_link* link, uint8_t ident, const uint8_t* data, uint16_t length)
{
    const uint16_t psm = get16(data), scid = get16(data + 2);
    bt_sockaddr local = {}, remote = {};
    local.sbt_len = remote.sbt_len = sizeof(bt_sockaddr);
    local.sbt_family = remote.sbt_family = AF_BLUETOOTH;
    local.sbt_bdaddr = link->hl_unit->hu_bdaddr;
    local.sbt_psm = remote.sbt_psm = psm;
    remote.sbt_bdaddr = link->hl_bdaddr;
    (void)length;
    for (l2cap_channel* listener : l2cap_listen_list) {
        if (listener->local_addr.sbt_psm != psm || !(listener->local_addr.sbt_bdaddr.is_any() ||
                                                     listener->local_addr.sbt_bdaddr == local.sbt_bdaddr))
            continue;
        auto* chan = static_cast<l2cap_channel*>(listener->proto->newconn(listener->upper, &local, &remote));
        // This listener would not take the connection; another bound to the same psm still may. If
        // none does, the peer gets the same answer as for a psm without listeners.
        if (!chan)
            continue;
        if (const int error = l2cap_cid_alloc(chan)) {
            (void)l2cap_send_connect_rsp(link, ident, 0, scid, L2CAP_NO_RESOURCES);
            // Reported directly, because the channel is still L2CAP_CLOSED and l2cap_close would
            // return without telling anyone.
            chan->proto->disconnected(chan->upper, error);
            return;
        }
        // The channel takes its own hold on the link, given back with hci_acl_close here or in
        // l2cap_close.
        chan->link = hci_acl_open(link->hl_unit, &link->hl_bdaddr);
        chan->remote_cid = scid;
        // Kept for the answer that l2cap_linkmode may have to send later.
        chan->ident = ident;
        chan->local_addr = local;
        chan->remote_addr = remote;
        chan->link_mode = listener->link_mode;
        const int mode = chan->link ? l2cap_setmode(chan) : EHOSTUNREACH;
        // The link is still changing its mode, so the peer's request stays unanswered until
        // l2cap_linkmode accepts or refuses it.
        if (mode == EINPROGRESS) {
            chan->state = L2CAP_WAIT_MODE_IN;
            chan->proto->connecting(chan->upper);
            return;
        }
        if (mode) {
            chan->state = L2CAP_CLOSED;
            if (chan->link)
                hci_acl_close(std::exchange(chan->link, nullptr), mode);
            (void)l2cap_send_connect_rsp(link, ident, 0, scid, L2CAP_NO_RESOURCES);
            chan->proto->disconnected(chan->upper, mode);
            return;
        }
        int error = l2cap_send_connect_rsp(link, ident, chan->local_cid, chan->remote_cid, L2CAP_SUCCESS);
        // Set even when the response could not be sent: l2cap_close below acts only on a channel
        // that is not closed.
        chan->state = L2CAP_CONFIG;
        chan->flags |= L2CAP_CH_WAIT_CFG_REQ | L2CAP_CH_WAIT_CFG_RSP;
        if (!error)
            error = l2cap_send_config_req(chan);
        if (error)
            l2cap_close(chan, error);
        return;
    }
    (void)l2cap_send_connect_rsp(link, ident, 0, scid, L2CAP_PSM_NOT_SUPPORTED);
}

// The peer's answer to our connection request. Here dcid is the peer's identifier and scid ours,
// which must agree with the channel that made the request.
void connect_response(hci_link* link, uint8_t ident, const uint8_t* data)
{
    const uint16_t dcid = get16(data), scid = get16(data + 2), result = get16(data + 4);
    l2cap_req* req = l2cap_request_lookup(link, ident);
    if (!req || req->code != L2CAP_CONNECT_REQ || !req->chan)
        return;
    l2cap_channel* chan = req->chan;
    if (chan->local_cid != scid)
        return;
    if (chan->state != L2CAP_WAIT_CONN_RSP) {
        l2cap_request_free(req);
        return;
    }
    switch (result) {
    case L2CAP_SUCCESS:
        l2cap_request_free(req);
        chan->remote_cid = dcid;
        chan->state = L2CAP_CONFIG;
        chan->flags |= L2CAP_CH_WAIT_CFG_REQ | L2CAP_CH_WAIT_CFG_RSP;
        send_config_or_close(chan);
        break;
    // The request and its timer stay, so that the final answer, carrying the same ident, can still
    // be matched.
    case L2CAP_PENDING:
        chan->proto->connecting(chan->upper);
        break;
    default:
        l2cap_request_free(req);
        l2cap_close(chan, ECONNREFUSED);
    }
}

// A configuration request: every option is judged, and the answer lists what we cannot take.
void config_request(hci_link* link, uint8_t ident, const uint8_t* data, uint16_t length)
{
    if (length < 4) {
        // Without the four bytes of identifier and flags there is no channel to name in a
        // configuration response.
        l2cap_send_command_rej(link, ident, L2CAP_REJ_NOT_UNDERSTOOD, 0, 0);
        return;
    }
    const uint16_t dcid = get16(data), flags = get16(data + 2);
    l2cap_channel* chan = l2cap_cid_lookup(dcid);
    if (!chan || chan->link != link || chan->state != L2CAP_CONFIG ||
        !(chan->flags & L2CAP_CH_WAIT_CFG_REQ)) {
        l2cap_send_command_rej(link, ident, L2CAP_REJ_INVALID_CID, 0, dcid);
        return;
    }
    uint8_t answer[CONFIG_ANSWER_MAX];
    put16(answer, chan->remote_cid);
    put16(answer + 2, 0);
    uint16_t result = L2CAP_SUCCESS;
    // The answer starts with identifier, flags and result, two bytes each; options follow from
    // byte 6. The result is filled in after the loop, once it is known.
    size_t used = 6;
    const uint8_t* option = data + 4;
    size_t left = length - 4u;
    // Answers the command as a whole with a rejection. L2CAP_CH_WAIT_CFG_REQ stays set, so the
    // channel still expects a usable request.
    auto reject = [&] { l2cap_send_command_rej(link, ident, L2CAP_REJ_NOT_UNDERSTOOD, 0, 0); };
    while (left) {
        // An option is a type byte, a length byte and its value. With 3 bytes left, a claimed
        // length of 2 is more than the 1 byte remaining and is refused; this also keeps the
        // subtraction at the end of the loop from wrapping.
        if (left < 2 || option[1] > left - 2)
            return reject();
        const uint8_t type = option[0], size = option[1];
        const uint8_t* value = option + 2;
        // The hint bit does not matter for an option we know; it decides only whether an unknown
        // one may be skipped.
        const uint8_t plain = type & uint8_t(~L2CAP_OPT_HINT);
        if (plain >= L2CAP_OPT_MTU && plain <= L2CAP_OPT_QOS) {
            // Once an unknown option has been found, the answer lists unknown options only, and
            // known ones are no longer judged.
            if (result != L2CAP_CFG_UNKNOWN) {
                if (plain == L2CAP_OPT_MTU) {
                    if (size != 2)
                        return reject();
                    const uint16_t mtu = get16(value);
                    // Too small a value is answered with the least we accept. If the minimum is
                    // 48, a request for 40 gets back an MTU option of 48, and the peer may ask
                    // again.
                    if (mtu < L2CAP_MTU_MINIMUM) {
                        uint8_t least[2];
                        put16(least, L2CAP_MTU_MINIMUM);
                        if (!add_option(answer, &used, L2CAP_OPT_MTU, least, 2))
                            return reject();
                        result = L2CAP_CFG_UNACCEPTABLE;
                    } else {
                        chan->out_mtu = mtu;
                    }
                } else if (plain == L2CAP_OPT_FLUSH_TIMO) {
                    // Only the size is checked; the value is not kept.
                    if (size != 2)
                        return reject();
                } else {
                    if (size != sizeof(l2cap_qos))
                        return reject();
                    l2cap_qos qos;
                    memcpy(&qos, value, sizeof qos);
                    // For this type the other fields sent by the peer are passed over in favour of
                    // the defaults.
                    if (qos.service_type == 0) {
                        chan->in_qos = l2cap_default_qos;
                        chan->in_qos.service_type = 0;
                    } else if (qos.service_type == 1) {
                        chan->in_qos = qos;
                    } else {
                        // Any other service type is answered with the values the channel holds
                        // now, as a counter-proposal.
                        if (!add_option(answer, &used, L2CAP_OPT_QOS, &chan->in_qos, sizeof chan->in_qos))
                            return reject();
                        result = L2CAP_CFG_UNACCEPTABLE;
                    }
                }
            }
        } else if (!(type & L2CAP_OPT_HINT)) {
            if (result != L2CAP_CFG_UNKNOWN) {
                // Drops proposals already written, so that they do not mix with the list of
                // unknown types. Each such type takes two bytes, so 21 fit between 6 and 48;
                // further ones are left out, but the result stays the same.
                used = 6;
                result = L2CAP_CFG_UNKNOWN;
            }
            (void)add_option(answer, &used, type, nullptr, 0);
        }
        option += 2 + size;
        left -= 2u + size;
    }
    put16(answer + 4, result);
    (void)l2cap_send_signal(link, L2CAP_CONFIG_RSP, ident, uint16_t(used), answer);
    // The direction is settled only by a request that is accepted and is the last piece. After a
    // refusal or a continued piece the flag stays set, and the next request is judged in the same
    // way.
    if (result == L2CAP_SUCCESS && !(flags & CONTINUATION)) {
        chan->flags &= uint16_t(~L2CAP_CH_WAIT_CFG_REQ);
        open_if_configured(chan);
    }
}

// Options of a response that the peer found unacceptable or did not know; false when we cannot go on.
bool adjust_to_response(l2cap_channel* chan, uint16_t result, const uint8_t* option, size_t left)
{
    while (left) {
        if (left < 2 || option[1] > left - 2)
            return false;
        const uint8_t type = option[0] & uint8_t(~L2CAP_OPT_HINT), size = option[1];
        const uint8_t* value = option + 2;
        if (result == L2CAP_CFG_UNACCEPTABLE) {
            if (type == L2CAP_OPT_MTU && size == 2) {
                const uint16_t mtu = get16(value);
                // The peer's proposal is taken, unless it is below the minimum, when we fall back
                // to the default size.
                chan->in_mtu = mtu < L2CAP_MTU_MINIMUM ? L2CAP_MTU_DEFAULT : mtu;
            } else if (type == L2CAP_OPT_QOS && size == sizeof(l2cap_qos) && value[1] <= 1) {
                memcpy(&chan->out_qos, value, sizeof chan->out_qos);
            } else {
                return false;
            }
        } else {
            if (type == L2CAP_OPT_FLUSH_TIMO) {
                // l2cap_send_config_req leaves out settings that have their default value. A peer
                // that does not know an option already at its default gives us nothing left to
                // change, and going on could repeat the same exchange for ever. The MTU below
                // follows the same rule.
                if (chan->flush_timeout == L2CAP_FLUSH_NEVER)
                    return false;
                chan->flush_timeout = L2CAP_FLUSH_NEVER;
            } else if (type == L2CAP_OPT_MTU) {
                if (chan->in_mtu == L2CAP_MTU_DEFAULT)
                    return false;
                chan->in_mtu = L2CAP_MTU_DEFAULT;
            } else if (type != L2CAP_OPT_QOS) {
                return false;
            }
        }
        option += 2 + size;
        left -= 2u + size;
    }
    return true;
}

// The peer's answer to our configuration request: it settles our direction, leads to another
// request with adjusted values, or ends the channel.
void config_response(hci_link* link, uint8_t ident, const uint8_t* data, uint16_t length)
{
    if (length < 6)
        return;
    const uint16_t scid = get16(data), flags = get16(data + 2), result = get16(data + 4);
    l2cap_req* req = l2cap_request_lookup(link, ident);
    if (!req || req->code != L2CAP_CONFIG_REQ || !req->chan)
        return;
    l2cap_channel* chan = req->chan;
    if (chan->local_cid != scid)
        return;
    // This ident is done with, whatever the result; a further request below registers a new one.
    l2cap_request_free(req);
    if (chan->state != L2CAP_CONFIG || !(chan->flags & L2CAP_CH_WAIT_CFG_RSP))
        return;
    // The answer continues in another response, which is asked for with a request that holds no
    // options.
    if (flags & CONTINUATION) {
        uint8_t empty[4];
        put16(empty, chan->remote_cid);
        put16(empty + 2, 0);
        // The order matters: hl_lastid is the ident of this request only after the allocation has
        // succeeded.
        if (l2cap_request_alloc(chan, L2CAP_CONFIG_REQ) ||
            l2cap_send_signal(link, L2CAP_CONFIG_REQ, link->hl_lastid, sizeof empty, empty))
            return config_failed(chan);
        if (result == L2CAP_SUCCESS)
            return;
        if (result == L2CAP_CFG_UNACCEPTABLE || result == L2CAP_CFG_UNKNOWN) {
            // The settings are adjusted from this piece, but they are not sent again until the
            // last piece has arrived.
            if (!adjust_to_response(chan, result, data + 6, length - 6u))
                config_failed(chan);
            return;
        }
        return config_failed(chan);
    }
    switch (result) {
    case L2CAP_SUCCESS:
        chan->flags &= uint16_t(~L2CAP_CH_WAIT_CFG_RSP);
        return open_if_configured(chan);
    case L2CAP_CFG_UNACCEPTABLE:
    case L2CAP_CFG_UNKNOWN:
        if (!adjust_to_response(chan, result, data + 6, length - 6u))
            return config_failed(chan);
        // Still waiting for a response: the new request leaves out, or sends with new values, what
        // the peer refused.
        return send_config_or_close(chan);
    default:
        return config_failed(chan);
    }
}

// The peer closes a channel. Both identifiers must match, and the channel must belong to this
// link, so one peer cannot close another's channel.
void disconnect_request(hci_link* link, uint8_t ident, const uint8_t* data)
{
    const uint16_t dcid = get16(data), scid = get16(data + 2);
    l2cap_channel* chan = l2cap_cid_lookup(dcid);
    if (!chan || chan->link != link || chan->remote_cid != scid) {
        l2cap_send_command_rej(link, ident, L2CAP_REJ_INVALID_CID, dcid, scid);
        return;
    }
    uint8_t answer[4];
    put16(answer, chan->local_cid);
    put16(answer + 2, chan->remote_cid);
    (void)l2cap_send_signal(link, L2CAP_DISCONNECT_RSP, ident, sizeof answer, answer);
    if (chan->state != L2CAP_CLOSED)
        l2cap_close(chan, 0);
}

void disconnect_response(hci_link* link, uint8_t ident, const uint8_t* data)
{
    const uint16_t dcid = get16(data), scid = get16(data + 2);
    l2cap_req* req = l2cap_request_lookup(link, ident);
    if (!req || req->code != L2CAP_DISCONNECT_REQ || !req->chan)
        return;
    l2cap_channel* chan = req->chan;
    if (chan->local_cid != scid || chan->remote_cid != dcid)
        return;
    l2cap_request_free(req);
    // In any other state the answer ends only its request and leaves the channel alone.
    if (chan->state == L2CAP_WAIT_DISC_RSP)
        l2cap_close(chan, 0);
}

// The peer refused one of our commands. An unknown channel identifier closes the channel at once
// with ECONNABORTED; the other reasons handled here go through the request's timer.
void command_reject(hci_link* link, uint8_t ident, const uint8_t* data, uint16_t length)
{
    if (length < 2)
        return;
    const uint16_t reason = get16(data);
    l2cap_req* req = l2cap_request_lookup(link, ident);
    if (!req)
        return;
    if (reason == L2CAP_REJ_NOT_UNDERSTOOD || (reason == L2CAP_REJ_MTU_EXCEEDED && length == 4)) {
        // l2cap_rtx then frees the request and closes the channel with ETIMEDOUT, so that is the
        // error the upper protocol sees.
        callout_schedule(&req->timer, 0); // the request times out now
    } else if (reason == L2CAP_REJ_INVALID_CID) {
        // Read first, as the request may be back in its pool after the next line.
        l2cap_channel* chan = req->chan;
        l2cap_request_free(req);
        if (chan && chan->state != L2CAP_CLOSED)
            l2cap_close(chan, ECONNABORTED);
    }
}

void information_request(hci_link* link, uint8_t ident, const uint8_t* data)
{
    const uint16_t type = get16(data);
    // Zeroed, so the result field already says success and unused bytes of the feature and channel
    // masks are 0.
    uint8_t answer[12] = {};
    put16(answer, type);
    uint16_t length = 4;
    if (type == INFO_EXTENDED_FEATURES) {
        // The mask is four bytes, lowest first. It fits in the first of them, so bytes 4 to 7 hold
        // 80 00 00 00 and the answer is 4 + 4 = 8 bytes long.
        answer[4] = uint8_t(FEATURE_FIXED_CHANNELS);
        length = 8;
    } else if (type == INFO_FIXED_CHANNELS) {
        answer[4] = FIXED_CHANNEL_SIGNALLING;
        // Type and result take 4 bytes and the channel mask 8.
        length = 12;
    } else {
        put16(answer + 2, INFO_NOT_SUPPORTED);
    }
    (void)l2cap_send_signal(link, L2CAP_INFO_RSP, ident, length, answer);
}

} // namespace

// Builds one signalling frame with a single command and gives it to the link. It does not register
// a request; callers that expect an answer must have done so already.
int l2cap_send_signal(hci_link* link, uint8_t code, uint8_t ident, uint16_t length, const void* data)
{
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (!m)
        return ENOMEM;
    uint8_t header[L2CAP_HEADER_SIZE + L2CAP_CMD_HEADER_SIZE];
    // The outer length counts the command header too: a command with 4 bytes of data has 4 in its
    // own length field and 8 here.
    put16(header, uint16_t(length + L2CAP_CMD_HEADER_SIZE));
    put16(header + 2, L2CAP_SIGNAL_CID);
    header[4] = code;
    header[5] = ident;
    put16(header + 6, length);
    // Starts from an empty packet, which m_copyback lengthens as it writes.
    m->len = m->pkthdr.len = 0;
    m_copyback(m, 0, sizeof header, header);
    if (length)
        m_copyback(m, sizeof header, length, data);
    // m_copyback does not report a failed allocation, so a short packet is the only sign that part
    // of the command is absent.
    if (m->pkthdr.len != int(sizeof header + length)) {
        m_freem(m);
        return ENOMEM;
    }
    // The null channel keeps signalling out of the count of pending frames that paces a channel's
    // data.
    return hci_acl_send(m, link, nullptr);
}

void l2cap_send_command_rej(hci_link* link, uint8_t ident, uint16_t reason, uint16_t local_cid,
                            uint16_t remote_cid)
{
    uint8_t data[6];
    put16(data, reason);
    put16(data + 2, local_cid);
    put16(data + 4, remote_cid);
    (void)l2cap_send_signal(link, L2CAP_COMMAND_REJ, ident, reason == L2CAP_REJ_INVALID_CID ? 6 : 2, data);
}

// If sending fails, the registered request stays on the link with its timer running, until
// l2cap_close removes it with the channel's others. The same holds for the two senders that
// follow.
int l2cap_send_connect_req(l2cap_channel* chan)
{
    TRY(l2cap_request_alloc(chan, L2CAP_CONNECT_REQ));
    uint8_t data[4];
    put16(data, chan->remote_addr.sbt_psm);
    put16(data + 2, chan->local_cid);
    return l2cap_send_signal(chan->link, L2CAP_CONNECT_REQ, chan->link->hl_lastid, sizeof data, data);
}

int l2cap_send_config_req(l2cap_channel* chan)
{
    TRY(l2cap_request_alloc(chan, L2CAP_CONFIG_REQ));
    // Room for identifier and flags, then the MTU and flush timeout options at four bytes each.
    uint8_t data[4 + 4 + 4];
    put16(data, chan->remote_cid);
    put16(data + 2, 0);
    uint16_t length = 4;
    // Only settings that differ from their defaults are sent, a rule adjust_to_response depends
    // on. With a changed MTU and the default flush timeout the request is 4 + 4 = 8 bytes long.
    if (chan->in_mtu != L2CAP_MTU_DEFAULT) {
        data[length] = L2CAP_OPT_MTU;
        data[length + 1] = 2;
        put16(data + length + 2, chan->in_mtu);
        length += 4;
    }
    if (chan->flush_timeout != L2CAP_FLUSH_NEVER) {
        data[length] = L2CAP_OPT_FLUSH_TIMO;
        data[length + 1] = 2;
        put16(data + length + 2, chan->flush_timeout);
        length += 4;
    }
    return l2cap_send_signal(chan->link, L2CAP_CONFIG_REQ, chan->link->hl_lastid, length, data);
}

int l2cap_send_disconnect_req(l2cap_channel* chan)
{
    TRY(l2cap_request_alloc(chan, L2CAP_DISCONNECT_REQ));
    uint8_t data[4];
    put16(data, chan->remote_cid);
    put16(data + 2, chan->local_cid);
    return l2cap_send_signal(chan->link, L2CAP_DISCONNECT_REQ, chan->link->hl_lastid, sizeof data, data);
}

// Here dcid is our identifier, or 0 when the connection is refused, and scid is the one the peer
// gave in its request.
int l2cap_send_connect_rsp(hci_link* link, uint8_t ident, uint16_t dcid, uint16_t scid, uint16_t result)
{
    uint8_t data[8];
    put16(data, dcid);
    put16(data + 2, scid);
    put16(data + 4, result);
    put16(data + 6, 0);
    return l2cap_send_signal(link, L2CAP_CONNECT_RSP, ident, sizeof data, data);
}

// Takes over a frame from l2cap_recv_frame, its L2CAP header already removed, and works through
// the commands in order. In the cases below, return drops the rest of the frame while break goes
// on to the next command.
void l2cap_recv_signal(mbuf* m, hci_link* link)
{
    mbuf_chain packet(m);
    // Commands are small: each is copied out whole before it is looked at.
    uint8_t data[CONFIG_ANSWER_MAX * 8];
    int offset = 0;
    // Fewer than four bytes at the end cannot hold a command header and are passed over.
    while (m->pkthdr.len - offset >= int(L2CAP_CMD_HEADER_SIZE)) {
        command_header h;
        m_copydata(m, offset, sizeof h, &h);
        const uint16_t length = get16(h.length);
        offset += sizeof h;
        // With 8 bytes left after the header, a claimed length of 10 runs past the frame. The
        // start of a next command could not be found then, so the rest is dropped.
        if (length > m->pkthdr.len - offset || h.code == 0 || h.code > L2CAP_INFO_RSP) {
            l2cap_send_command_rej(link, h.ident, L2CAP_REJ_NOT_UNDERSTOOD, 0, 0);
            return;
        }
        // The buffer holds 384 bytes. A longer command is copied only in part, so the
        // configuration cases check length against the buffer before using the data, and the
        // others that read it accept only short lengths.
        const uint16_t copied = uint16_t(min<size_t>(length, sizeof data));
        m_copydata(m, offset, copied, data);
        // Moved on by the full length, not the copied one, so that the next header is read from
        // the right place.
        offset += length;
        switch (h.code) {
        case L2CAP_COMMAND_REJ:
            if (length > 6)
                return;
            command_reject(link, h.ident, data, length);
            break;
        case L2CAP_CONNECT_REQ:
            if (length != 4) {
                l2cap_send_command_rej(link, h.ident, L2CAP_REJ_NOT_UNDERSTOOD, 0, 0);
                return;
            }
            connect_request(link, h.ident, data, length);
            break;
        case L2CAP_CONNECT_RSP:
            if (length != 8)
                return;
            connect_response(link, h.ident, data);
            break;
        case L2CAP_CONFIG_REQ:
            if (length > sizeof data) {
                l2cap_send_command_rej(link, h.ident, L2CAP_REJ_NOT_UNDERSTOOD, 0, 0);
                // The command's length is known to lie within the frame, so the commands after it
                // can still be read.
                break;
            }
            config_request(link, h.ident, data, length);
            break;
        case L2CAP_CONFIG_RSP:
            if (length <= sizeof data)
                config_response(link, h.ident, data, length);
            break;
        case L2CAP_DISCONNECT_REQ:
            if (length != 4) {
                l2cap_send_command_rej(link, h.ident, L2CAP_REJ_NOT_UNDERSTOOD, 0, 0);
                return;
            }
            disconnect_request(link, h.ident, data);
            break;
        case L2CAP_DISCONNECT_RSP:
            if (length != 4)
                return;
            disconnect_response(link, h.ident, data);
            break;
        // Answered without data, whatever the request carried, so its length needs no check.
        case L2CAP_ECHO_REQ:
            (void)l2cap_send_signal(link, L2CAP_ECHO_RSP, h.ident, 0, nullptr);
            break;
        case L2CAP_INFO_REQ:
            if (length != 2) {
                l2cap_send_command_rej(link, h.ident, L2CAP_REJ_NOT_UNDERSTOOD, 0, 0);
                return;
            }
            information_request(link, h.ident, data);
            break;
        default: // echo and information responses
            break;
        }
    }
}
