// L2CAP on a link of a unit with a stand-in controller: what a peer's commands are answered with, the
// limits of identifiers, and sending short of memory.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "bluetooth/hci_codes.h"
#include "bluetooth/l2cap.h"
#include "kern/alloc/pool.h"
#include "kern/proc/lwp.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "pool_shortage.h"
#include "stand_in.h"

namespace {

// The last signalling command the controller was given: code, identifier and data.
struct answer {
    uint8_t code, ident;
    uint16_t length;
    const uint8_t* data;
};

answer last_answer()
{
    // type, handle, length, then the L2CAP header and the command header
    const uint8_t* p = bt_sent_acl.last();
    return {p[9], p[10], hci_get16(p + 11), p + 13};
}

constexpr bdaddr REMOTE = {{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}};

// Hands the link one signalling frame holding the given command bytes.
void signal(hci_link* link, std::initializer_list<uint8_t> command)
{
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    m->len = m->pkthdr.len = 0;
    uint8_t header[4];
    hci_put16(header, uint16_t(command.size()));
    hci_put16(header + 2, L2CAP_SIGNAL_CID);
    m_copyback(m, 0, 4, header);
    m_copyback(m, 4, int(command.size()), command.begin());
    l2cap_recv_frame(m, link);
}

struct fixture {
    hci_unit* unit;
    hci_link* link;
};

fixture open_link()
{
    hci_unit* unit = bt_stand_in_unit(9);
    mutex_guard held(bt_lock);
    bt_stand_in_acl_buffers(unit, 1021, 255);
    hci_link* link = bt_stand_in_link(unit, REMOTE, 0x2a);
    return {unit, link};
}

void close_link(fixture f)
{
    {
        mutex_guard held(bt_lock);
        hci_link_free(f.link, 0);
    }
    bt_stand_in_detach(f.unit);
}

} // namespace

KERNEL_TEST(l2cap_answers_information_echo_and_unknown_commands)
{
    const fixture f = open_link();
    {
        mutex_guard held(bt_lock);
        signal(f.link, {L2CAP_INFO_REQ, 7, 2, 0, 2, 0});
        CHECK_EQ(last_answer().code, L2CAP_INFO_RSP);
        CHECK_EQ(last_answer().ident, 7);
        CHECK_EQ(last_answer().length, 8);
        CHECK(memcmp(last_answer().data, "\x02\x00\x00\x00\x80\x00\x00\x00", 8) == 0);
        signal(f.link, {L2CAP_INFO_REQ, 8, 2, 0, 3, 0});
        CHECK_EQ(last_answer().length, 12);
        CHECK(memcmp(last_answer().data, "\x03\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00", 12) == 0);
        signal(f.link, {L2CAP_INFO_REQ, 9, 2, 0, 4, 0});
        CHECK_EQ(last_answer().length, 4);
        CHECK(memcmp(last_answer().data, "\x04\x00\x01\x00", 4) == 0);
        // Echo with data gets an empty echo.
        signal(f.link, {L2CAP_ECHO_REQ, 10, 3, 0, 'a', 'b', 'c'});
        CHECK_EQ(last_answer().code, L2CAP_ECHO_RSP);
        CHECK_EQ(last_answer().ident, 10);
        CHECK_EQ(last_answer().length, 0);
        // Codes 0 and 0x0c, and a command longer than its frame, are not understood.
        for (uint8_t code : {0x00, 0x0c}) {
            signal(f.link, {code, 11, 0, 0});
            CHECK_EQ(last_answer().code, L2CAP_COMMAND_REJ);
            CHECK_EQ(last_answer().ident, 11);
            CHECK_EQ(hci_get16(last_answer().data), L2CAP_REJ_NOT_UNDERSTOOD);
        }
        signal(f.link, {L2CAP_ECHO_REQ, 12, 9, 0, 1});
        CHECK_EQ(last_answer().code, L2CAP_COMMAND_REJ);
        CHECK_EQ(last_answer().ident, 12);
        // A command reject of 8 bytes is dropped with the echo behind it.
        const int before = bt_sent_acl.count;
        signal(f.link, {L2CAP_COMMAND_REJ, 13, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, L2CAP_ECHO_REQ, 14, 0, 0});
        CHECK_EQ(bt_sent_acl.count, before);
        // A connection for a PSM nobody listens on: result 2, destination 0.
        signal(f.link, {L2CAP_CONNECT_REQ, 15, 4, 0, 0x01, 0x10, 0x40, 0x00});
        CHECK_EQ(last_answer().code, L2CAP_CONNECT_RSP);
        CHECK_EQ(hci_get16(last_answer().data), 0);
        CHECK_EQ(hci_get16(last_answer().data + 2), 0x0040);
        CHECK_EQ(hci_get16(last_answer().data + 4), L2CAP_PSM_NOT_SUPPORTED);
        // A configuration request for no channel is refused as an invalid identifier.
        signal(f.link, {L2CAP_CONFIG_REQ, 16, 4, 0, 0x40, 0x00, 0, 0});
        CHECK_EQ(last_answer().code, L2CAP_COMMAND_REJ);
        CHECK_EQ(hci_get16(last_answer().data), L2CAP_REJ_INVALID_CID);
    }
    close_link(f);
}

namespace {

void ignore(void*) {}
void ignore_error(void*, int) {}
void* no_newconn(void*, const bt_sockaddr*, const bt_sockaddr*) { return nullptr; }
void ignore_count(void*, int) {}
void ignore_input(void*, mbuf* m) { m_freem(m); }
constexpr bt_upper_ops quiet = {ignore,       ignore,       ignore_error, no_newconn,
                                ignore_count, ignore_count, ignore_input};

} // namespace

KERNEL_TEST(l2cap_configuration_and_request_identifiers)
{
    const fixture f = open_link();
    {
        mutex_guard held(bt_lock);
        l2cap_channel* chan;
        CHECK_EQ(l2cap_attach_pcb(&chan, &quiet, nullptr), 0);
        CHECK_EQ(l2cap_cid_alloc(chan), 0);
        CHECK_EQ(chan->local_cid, L2CAP_FIRST_CID);
        chan->link = f.link;
        f.link->hl_refcnt++;
        chan->state = L2CAP_CONFIG;
        chan->flags = L2CAP_CH_WAIT_CFG_REQ | L2CAP_CH_WAIT_CFG_RSP;
        chan->remote_cid = 0x0077;
        // An MTU of 40 is below the least: result 1 with an MTU of 48, and the old MTU stays.
        signal(f.link, {L2CAP_CONFIG_REQ, 20, 8, 0, 0x40, 0x00, 0, 0, L2CAP_OPT_MTU, 2, 40, 0});
        CHECK_EQ(last_answer().code, L2CAP_CONFIG_RSP);
        CHECK_EQ(last_answer().length, 10);
        CHECK_EQ(hci_get16(last_answer().data), 0x0077);
        CHECK_EQ(hci_get16(last_answer().data + 4), L2CAP_CFG_UNACCEPTABLE);
        CHECK_EQ(last_answer().data[6], L2CAP_OPT_MTU);
        CHECK_EQ(hci_get16(last_answer().data + 8), 48);
        CHECK_EQ(chan->out_mtu, L2CAP_MTU_DEFAULT);
        // Two unknown options are listed with no value; a hint is not.
        signal(f.link, {L2CAP_CONFIG_REQ, 21, 13, 0, 0x40, 0x00, 0, 0, 0x09, 1, 0, 0x8a, 1, 0, 0x0b, 1, 0});
        CHECK_EQ(hci_get16(last_answer().data + 4), L2CAP_CFG_UNKNOWN);
        CHECK_EQ(last_answer().length, 10);
        CHECK_EQ(last_answer().data[6], 0x09);
        CHECK_EQ(last_answer().data[7], 0);
        CHECK_EQ(last_answer().data[8], 0x0b);

        // Identifiers run 1 to 255 and are never 0; 255 outstanding requests leave none.
        f.link->hl_lastid = 0;
        for (int i = 1; i <= 255; i++) {
            CHECK_EQ(l2cap_request_alloc(chan, L2CAP_ECHO_REQ), 0);
            CHECK_EQ(f.link->hl_lastid, i);
        }
        CHECK_EQ(l2cap_request_alloc(chan, L2CAP_ECHO_REQ), ENFILE);
        // The first stays unanswered while all after it are answered: the next request passes over its
        // identifier to a free one.
        for (int i = 2; i <= 255; i++)
            l2cap_request_free(l2cap_request_lookup(f.link, uint8_t(i)));
        CHECK_EQ(l2cap_request_alloc(chan, L2CAP_ECHO_REQ), 0);
        CHECK_EQ(f.link->hl_lastid, 2);
        CHECK(l2cap_request_lookup(f.link, 1) != nullptr);
        l2cap_detach_pcb(&chan); // frees the requests with the channel
        CHECK(l2cap_request_lookup(f.link, 1) == nullptr);
    }
    close_link(f);
}

namespace {

mbuf* payload(int length)
{
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    m->len = m->pkthdr.len = 0;
    const uint8_t bytes[16] = {uint8_t(length)};
    m_copyback(m, 0, length, bytes);
    return m;
}

} // namespace

// A packet the link cannot take is refused to its sender and not kept in the send buffer, and the channel
// sends the next one. One that cannot follow a completed packet, whose sender was told it went, ends the
// channel with the error.
KERNEL_TEST(l2cap_send_short_of_memory_loses_nothing_silently)
{
    const fixture f = open_link();
    socket* so;
    CHECK_EQ(socreate(AF_BLUETOOTH, &so, SOCK_SEQPACKET, BTPROTO_L2CAP, curlwp, nullptr), 0);
    {
        mutex_guard held(bt_lock);
        auto* chan = static_cast<l2cap_channel*>(so->pcb);
        CHECK_EQ(l2cap_cid_alloc(chan), 0);
        chan->link = f.link;
        f.link->hl_refcnt++;
        chan->state = L2CAP_OPEN;
        chan->remote_cid = 0x0077;
        auto send = [&](int length) { return so->ops().send(so, payload(length), nullptr, nullptr, curlwp); };
        {
            const pool_shortage shortage(&l2cap_pdu_pool);
            CHECK_EQ(send(10), ENOMEM);
        }
        CHECK(so->snd.first == nullptr);
        CHECK_EQ(chan->pending, 0);
        const int sent = bt_sent_acl.count;
        CHECK_EQ(send(10), 0);
        CHECK_EQ(bt_sent_acl.count, sent + 1);
        CHECK_EQ(hci_get16(bt_sent_acl.last() + 7), 0x0077);
        CHECK(so->snd.first != nullptr);

        CHECK_EQ(send(11), 0);
        CHECK_EQ(bt_sent_acl.count, sent + 1);
        {
            const pool_shortage shortage(&l2cap_pdu_pool);
            CHECK_EQ(hci_acl_complete(f.link, 1), 1);
        }
        CHECK_EQ(bt_sent_acl.count, sent + 1);
        CHECK_EQ(chan->state, L2CAP_CLOSED);
        CHECK_EQ(so->error, ENOMEM);
    }
    CHECK_EQ(soclose(so), 0);
    close_link(f);
}

namespace {

// A channel of the fixture's link waiting for the answer to its connection request, behind as many other
// requests of its own; left null unless all of that was done.
void connecting_channel(const fixture& f, l2cap_channel** out, int others = 0)
{
    *out = nullptr;
    l2cap_channel* chan;
    CHECK_EQ(l2cap_attach_pcb(&chan, &quiet, nullptr), 0);
    CHECK_EQ(l2cap_cid_alloc(chan), 0);
    chan->link = f.link;
    f.link->hl_refcnt++;
    chan->remote_addr.sbt_psm = 0x1001;
    chan->state = L2CAP_WAIT_CONN_RSP;
    int error = 0;
    for (int i = 0; i < others && !error; i++)
        error = l2cap_request_alloc(chan, L2CAP_ECHO_REQ);
    if (!error)
        error = l2cap_send_connect_req(chan);
    if (error)
        return l2cap_detach_pcb(&chan);
    *out = chan;
}

// The peer accepts the last request made on the link.
void accept_connection(const fixture& f, const l2cap_channel* chan)
{
    const uint8_t ident = f.link->hl_lastid;
    const uint16_t cid = chan->local_cid;
    signal(f.link, {L2CAP_CONNECT_RSP, ident, 8, 0, 0x50, 0x00, uint8_t(cid), uint8_t(cid >> 8), 0, 0, 0, 0});
}

} // namespace

// An answer that comes while the request's timer has fired and waits for bt_lock wins: the timer frees the
// request and leaves the channel alone, which may be gone by then.
KERNEL_TEST(l2cap_answer_beats_a_timer_waiting_for_the_lock)
{
    const fixture f = open_link();
    l2cap_channel* chan;
    l2cap_req* req;
    {
        mutex_guard held(bt_lock);
        connecting_channel(f, &chan);
        CHECK(chan != nullptr);
        req = l2cap_request_lookup(f.link, f.link->hl_lastid);
        CHECK(req != nullptr);
        (void)callout_stop(&req->timer);
        req->timer.flags |= CALLOUT_FIRED | CALLOUT_INVOKING; // as the clock leaves it when it calls
        accept_connection(f, chan);
        CHECK_EQ(chan->state, L2CAP_CONFIG);
    }
    req->timer.func(req->timer.arg);
    {
        mutex_guard held(bt_lock);
        CHECK_EQ(chan->state, L2CAP_CONFIG);
        l2cap_detach_pcb(&chan);
    }
    close_link(f);
}

// With no memory for a request, the configuration request that follows an accepted connection cannot be
// made; the channel closes instead of waiting in configuration for ever.
KERNEL_TEST(l2cap_channel_that_cannot_ask_for_its_configuration_closes)
{
    const fixture f = open_link();
    {
        mutex_guard held(bt_lock);
        l2cap_channel* chan;
        connecting_channel(f, &chan);
        CHECK(chan != nullptr);
        {
            // The answered connection request goes back first: its place too is taken away.
            const pool_shortage shortage(&l2cap_req_pool);
            pool_sethardlimit(&l2cap_req_pool, l2cap_req_pool.nout - 1, nullptr, 0);
            accept_connection(f, chan);
        }
        CHECK_EQ(chan->state, L2CAP_CLOSED);
        CHECK(f.link->hl_reqs.empty());
        l2cap_detach_pcb(&chan);
    }
    close_link(f);
}

// A connection the peer gives up before it is complete goes to accept(), whose caller learns of its end as
// of any other, rather than hold a place in the listener's queue for good: a listener with room for two
// goes on taking connections after three such.
KERNEL_TEST(l2cap_connection_given_up_early_holds_no_place)
{
    const fixture f = open_link();
    socket* listener;
    CHECK_EQ(socreate(AF_BLUETOOTH, &listener, SOCK_SEQPACKET, BTPROTO_L2CAP, curlwp, nullptr), 0);
    const bt_sockaddr address = {
        .sbt_len = sizeof(bt_sockaddr), .sbt_family = AF_BLUETOOTH, .sbt_psm = 0x1001};
    CHECK_EQ(sobind(listener, reinterpret_cast<const sockaddr*>(&address), curlwp), 0);
    CHECK_EQ(solisten(listener, 1, curlwp), 0);
    for (uint8_t i = 0; i < 3; i++) {
        socket* so;
        {
            mutex_guard held(bt_lock);
            const uint8_t scid = uint8_t(0x50 + i);
            signal(f.link, {L2CAP_CONNECT_REQ, uint8_t(30 + i), 4, 0, 0x01, 0x10, scid, 0x00});
            CHECK_EQ(last_answer().code, L2CAP_CONFIG_REQ);
            CHECK_EQ(listener->queue_lengths[SOQ_INCOMPLETE], 1);
            const uint16_t cid =
                static_cast<l2cap_channel*>(listener->queues[SOQ_INCOMPLETE].first()->pcb)->local_cid;
            signal(f.link,
                   {L2CAP_DISCONNECT_REQ, uint8_t(40 + i), 4, 0, uint8_t(cid), uint8_t(cid >> 8), scid, 0});
            CHECK_EQ(last_answer().code, L2CAP_DISCONNECT_RSP);
            CHECK_EQ(listener->queue_lengths[SOQ_INCOMPLETE], 0);
            CHECK_EQ(listener->queue_lengths[SOQ_COMPLETE], 1);
            so = listener->queues[SOQ_COMPLETE].first();
            CHECK(soqremque(so, SOQ_COMPLETE));
            sockaddr_buffer peer;
            CHECK_EQ(soaccept(so, &peer), 0);
            CHECK(so->state & SS_ISDISCONNECTED);
        }
        CHECK_EQ(soclose(so), 0);
    }
    CHECK_EQ(soclose(listener), 0);
    close_link(f);
}

// A controller may hold more of a channel's frames than a byte can count: a channel closing with a linger
// waits for the last of them before it asks the peer to disconnect.
KERNEL_TEST(l2cap_lingering_close_waits_for_every_frame_out)
{
    constexpr int BURST = 256;
    const fixture f = open_link();
    const auto completed = [&](int count) {
        hci_event(bt_stand_in_event(HCI_EVENT_NUM_COMPL_PKTS,
                                    {1, uint8_t(f.link->hl_handle), 0, uint8_t(count), uint8_t(count >> 8)}),
                  f.unit);
    };
    {
        mutex_guard held(bt_lock);
        bt_stand_in_acl_buffers(f.unit, 1021, BURST + 1);
        l2cap_channel* chan;
        CHECK_EQ(l2cap_attach_pcb(&chan, &quiet, nullptr), 0);
        CHECK_EQ(l2cap_cid_alloc(chan), 0);
        chan->link = f.link;
        f.link->hl_refcnt++;
        chan->state = L2CAP_OPEN;
        chan->remote_cid = 0x0078;
        // One frame goes; the rest wait behind it and then go together.
        const int sent = bt_sent_acl.count;
        for (int i = 0; i <= BURST; i++)
            CHECK_EQ(l2cap_send_pcb(chan, payload(4)), 0);
        CHECK_EQ(bt_sent_acl.count, sent + 1);
        completed(1);
        CHECK_EQ(bt_sent_acl.count, sent + 1 + BURST);

        CHECK_EQ(l2cap_disconnect_pcb(chan, 1), 0);
        CHECK_EQ(chan->state, L2CAP_OPEN);
        completed(BURST - 1);
        CHECK_EQ(chan->state, L2CAP_OPEN);
        completed(1);
        CHECK_EQ(chan->state, L2CAP_WAIT_DISC_RSP);
        CHECK_EQ(last_answer().code, L2CAP_DISCONNECT_REQ);
        l2cap_detach_pcb(&chan);
    }
    close_link(f);
}
