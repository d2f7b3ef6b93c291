// L2CAP: logical channels over an ACL link, their signalling, and the operations an upper layer (an L2CAP
// socket) drives a channel with. Everything here runs with bt_lock held unless it says otherwise.
#pragma once

#include "bluetooth/hci.h"
#include "lib/endian.h"

struct sockopt;

// What an upper layer is told; each entry takes the upper layer's own argument first.
struct bt_upper_ops {
    void (*connecting)(void* upper);
    void (*connected)(void* upper);
    void (*disconnected)(void* upper, int error);
    void* (*newconn)(void* upper, const bt_sockaddr* local, const bt_sockaddr* remote); // the new channel
    void (*complete)(void* upper, int count);
    void (*linkmode)(void* upper, int mode);
    void (*input)(void* upper, mbuf* m); // takes the chain
};

// The callbacks a socket of the family answers alike whatever its protocol; each takes the socket. The
// packet sockets drop one send-buffer record per completed packet.
void bt_socket_connecting(void* upper);
void bt_socket_connected(void* upper);
void bt_socket_disconnected(void* upper, int error);
void* bt_socket_newconn(void* upper, const bt_sockaddr* local, const bt_sockaddr* remote);
void bt_socket_complete_records(void* upper, int count);

inline constexpr int BT_MODE_AUTH = 0x1, BT_MODE_ENCRYPT = 0x2, BT_MODE_SECURE = 0x4;

// A link mode asked for by a socket option, with the modes each one implies: secure needs encryption, and
// encryption authentication. Other bits are dropped.
constexpr int bt_link_mode_implied(int mode)
{
    mode &= BT_MODE_AUTH | BT_MODE_ENCRYPT | BT_MODE_SECURE;
    if (mode & BT_MODE_SECURE)
        mode |= BT_MODE_ENCRYPT;
    if (mode & BT_MODE_ENCRYPT)
        mode |= BT_MODE_AUTH;
    return mode;
}

// A flow specification, laid out as the option's value on the wire.
struct l2cap_qos {
    uint8_t flags;
    uint8_t service_type;
    le32 token_rate, token_bucket_size, peak_bandwidth, latency, delay_variation;
};
static_assert(sizeof(l2cap_qos) == 22);
extern const l2cap_qos l2cap_default_qos;

enum : uint16_t {
    L2CAP_CLOSED,
    L2CAP_WAIT_MODE_OUT,
    L2CAP_WAIT_CONN_RSP,
    L2CAP_WAIT_MODE_IN,
    L2CAP_CONFIG,
    L2CAP_OPEN,
    L2CAP_WAIT_DISC_RSP,
};
inline constexpr uint16_t L2CAP_CH_SHUTDOWN = 0x1, L2CAP_CH_WAIT_CFG_REQ = 0x2, L2CAP_CH_WAIT_CFG_RSP = 0x4;

inline constexpr uint16_t L2CAP_SIGNAL_CID = 0x0001, L2CAP_CLT_CID = 0x0002, L2CAP_FIRST_CID = 0x0040,
                          L2CAP_LAST_CID = 0xfffe, L2CAP_LISTEN_CID = 1;
inline constexpr uint16_t L2CAP_MTU_DEFAULT = 672, L2CAP_MTU_MINIMUM = 48, L2CAP_FLUSH_NEVER = 0xffff;
inline constexpr unsigned L2CAP_HEADER_SIZE = 4, L2CAP_CMD_HEADER_SIZE = 4;

struct l2cap_channel {
    hci_link* link;
    uint16_t state;
    uint16_t flags;
    uint8_t ident;
    uint16_t local_cid;
    bt_sockaddr local_addr;
    uint16_t remote_cid;
    bt_sockaddr remote_addr;
    int link_mode;
    uint16_t in_mtu, out_mtu;
    uint16_t flush_timeout;
    l2cap_qos in_qos, out_qos;
    unsigned pending; // frames the link has and has not reported done: up to the controller's buffers
    hci_pktq txq;
    const bt_upper_ops* proto;
    void* upper;
    list_link<l2cap_channel> list;
};

extern list<l2cap_channel, &l2cap_channel::list> l2cap_active_list, l2cap_listen_list;
extern int l2cap_response_timeout, l2cap_response_extended_timeout, l2cap_sendspace, l2cap_recvspace;

// Channels and their frames.
void l2cap_init();
[[nodiscard]] int l2cap_cid_alloc(l2cap_channel* chan);
l2cap_channel* l2cap_cid_lookup(uint16_t cid);
[[nodiscard]] int l2cap_request_alloc(l2cap_channel* chan, uint8_t code);
l2cap_req* l2cap_request_lookup(hci_link* link, uint8_t ident);
void l2cap_request_free(l2cap_req* req);
[[nodiscard]] int l2cap_setmode(l2cap_channel* chan);
void l2cap_recv_frame(mbuf* m, hci_link* link);
[[nodiscard]] int l2cap_send_pcb(l2cap_channel* chan, mbuf* m);
int l2cap_start(l2cap_channel* chan);
void l2cap_close(l2cap_channel* chan, int error);

// Signalling.
[[nodiscard]] int l2cap_send_signal(hci_link* link, uint8_t code, uint8_t ident, uint16_t length,
                                    const void* data);
void l2cap_send_command_rej(hci_link* link, uint8_t ident, uint16_t reason, uint16_t local_cid,
                            uint16_t remote_cid);
[[nodiscard]] int l2cap_send_connect_req(l2cap_channel* chan);
[[nodiscard]] int l2cap_send_config_req(l2cap_channel* chan);
[[nodiscard]] int l2cap_send_disconnect_req(l2cap_channel* chan);
[[nodiscard]] int l2cap_send_connect_rsp(hci_link* link, uint8_t ident, uint16_t dcid, uint16_t scid,
                                         uint16_t result);
void l2cap_recv_signal(mbuf* m, hci_link* link);

// What an upper layer calls.
[[nodiscard]] int l2cap_attach_pcb(l2cap_channel** handle, const bt_upper_ops* proto, void* upper);
[[nodiscard]] int l2cap_bind_pcb(l2cap_channel* chan, const bt_sockaddr* addr);
void l2cap_sockaddr_pcb(const l2cap_channel* chan, bt_sockaddr* out);
void l2cap_peeraddr_pcb(const l2cap_channel* chan, bt_sockaddr* out);
[[nodiscard]] int l2cap_connect_pcb(l2cap_channel* chan, const bt_sockaddr* dest);
[[nodiscard]] int l2cap_listen_pcb(l2cap_channel* chan);
[[nodiscard]] int l2cap_disconnect_pcb(l2cap_channel* chan, int linger);
void l2cap_detach_pcb(l2cap_channel** handle);
[[nodiscard]] int l2cap_setopt(l2cap_channel* chan, const sockopt* option);
[[nodiscard]] int l2cap_getopt(l2cap_channel* chan, sockopt* option);

// Signalling codes and results.
inline constexpr uint8_t L2CAP_COMMAND_REJ = 0x01, L2CAP_CONNECT_REQ = 0x02, L2CAP_CONNECT_RSP = 0x03,
                         L2CAP_CONFIG_REQ = 0x04, L2CAP_CONFIG_RSP = 0x05, L2CAP_DISCONNECT_REQ = 0x06,
                         L2CAP_DISCONNECT_RSP = 0x07, L2CAP_ECHO_REQ = 0x08, L2CAP_ECHO_RSP = 0x09,
                         L2CAP_INFO_REQ = 0x0a, L2CAP_INFO_RSP = 0x0b;
inline constexpr uint16_t L2CAP_REJ_NOT_UNDERSTOOD = 0, L2CAP_REJ_MTU_EXCEEDED = 1, L2CAP_REJ_INVALID_CID = 2;
inline constexpr uint16_t L2CAP_SUCCESS = 0, L2CAP_PENDING = 1, L2CAP_PSM_NOT_SUPPORTED = 2,
                          L2CAP_SECURITY_BLOCK = 3, L2CAP_NO_RESOURCES = 4;
inline constexpr uint16_t L2CAP_CFG_UNACCEPTABLE = 1, L2CAP_CFG_REJECTED = 2, L2CAP_CFG_UNKNOWN = 3;
inline constexpr uint8_t L2CAP_OPT_MTU = 1, L2CAP_OPT_FLUSH_TIMO = 2, L2CAP_OPT_QOS = 3,
                         L2CAP_OPT_HINT = 0x80;
