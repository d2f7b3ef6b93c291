// The Host Controller Interface: one unit per controller, its links to remote devices and what it remembers
// of them, and the raw sockets that watch it.
//
// Locking: bt_lock, an adaptive mutex, guards the whole stack: units, links, memos, raw sockets (it is their
// socket lock), the soft interrupt and every callout. A unit's hu_lock, at the driver's level, guards only
// its receive queues, which the driver fills from its completions without bt_lock. bt_lock comes before
// hu_lock. Unless they say otherwise, the functions here expect bt_lock held.
#pragma once

#include "abi/bluetooth.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "lib/list.h"

struct device;
struct hci_link;
struct kauth_cred;
struct mbuf;
struct socket;
struct softint_handler;

extern mutex* bt_lock;

// A queue of packets linked through nextpkt.
struct hci_pktq {
    mbuf* head = nullptr;
    mbuf* tail = nullptr;

    bool empty() const { return head == nullptr; }
    void put(mbuf* m);
    mbuf* take();
    void purge();
};

// What a controller driver gives its unit. The input routines may be called from the driver's level.
struct hci_controller_ops {
    int (*enable)(device* dev);
    void (*disable)(device* dev);
    void (*output_cmd)(device* dev, mbuf* m); // each takes the packet, its type byte in front
    void (*output_acl)(device* dev, mbuf* m);
    void (*output_sco)(device* dev, mbuf* m); // handed back through hci_complete_sco() once sent
    void (*get_stats)(device* dev, bt_stats* stats, bool reset);
    int ipl;
};

// Unit flags, as the requests show them.
inline constexpr uint16_t HCI_UNIT_UP = BTF_UP, HCI_UNIT_RUNNING = BTF_RUNNING,
                          HCI_UNIT_INIT_BDADDR = BTF_INIT_BDADDR, HCI_UNIT_INIT_BUFFER = BTF_INIT_BUFFER_SIZE,
                          HCI_UNIT_INIT_FEATURES = BTF_INIT_FEATURES,
                          HCI_UNIT_NO_FIRST_CREDIT = BTF_NOFIRSTCREDIT,
                          HCI_UNIT_INIT_COMMANDS = BTF_INIT_COMMANDS, HCI_UNIT_MASTER = BTF_MASTER;
inline constexpr uint16_t HCI_UNIT_INIT_MASK = BTF_INIT;

inline constexpr size_t HCI_COMMANDS_SIZE = 64;

// A remote device as inquiry results and closed links left it, kept hci_memo_expiry seconds; a unit keeps
// at most hci_memo_max of them, dropping the oldest.
struct hci_memo {
    timeval hm_time;
    bdaddr hm_bdaddr;
    uint8_t hm_pscan_rep_mode;
    uint8_t hm_pscan_mode;
    uint16_t hm_clock_offset;
    list_link<hci_memo> hm_next;
};

inline list_link<hci_link>& hci_link_next(hci_link*);

struct hci_unit {
    device* hu_dev;
    device* hu_bthub;
    const hci_controller_ops* hu_ops;
    bdaddr hu_bdaddr;
    uint16_t hu_flags;
    condvar hu_init_cv;

    uint16_t hu_acl_ptype, hu_acl_ptype_ok;
    uint16_t hu_sco_ptype;
    uint16_t hu_link_policy, hu_link_policy_ok;
    uint8_t hu_features[HCI_FEATURE_PAGES][HCI_FEATURES_SIZE];
    uint8_t hu_commands[HCI_COMMANDS_SIZE];

    uint16_t hu_acl_mtu, hu_acl_credits, hu_acl_max;
    uint8_t hu_cmd_credits;
    uint8_t hu_sco_mtu;
    uint16_t hu_sco_credits, hu_sco_max;

    list<hci_link, hci_link_next> hu_links;
    list<hci_memo, &hci_memo::hm_next> hu_memos;
    softint_handler* hu_softint;

    // A change of flags that brings the unit up or down lets go of bt_lock while it waits; another change
    // meanwhile is refused, and the driver's detach waits until it is over (hu_init_cv tells of its end).
    bool hu_changing;
    bool hu_detaching; // the driver is going: an enable gives up, and no change may start

    mutex hu_lock; // guards the five queues and their lengths
    hci_pktq hu_eventq, hu_aclrxq, hu_scorxq;
    uint16_t hu_eventqlen, hu_aclrxqlen, hu_scorxqlen;
    hci_pktq hu_cmdwait;
    hci_pktq hu_scodone;

    list_link<hci_unit> hu_next;
};

extern list<hci_unit, &hci_unit::hu_next> hci_unit_list;

// Link states and flags.
enum : uint16_t {
    HCI_LINK_CLOSED,
    HCI_LINK_WAIT_CONNECT,
    HCI_LINK_WAIT_AUTH,
    HCI_LINK_WAIT_ENCRYPT,
    HCI_LINK_WAIT_SECURE,
    HCI_LINK_OPEN,
    HCI_LINK_BLOCK, // while hci_acl_start() calls back into L2CAP
};
inline constexpr uint16_t HCI_LINK_AUTH_REQ = 0x01, HCI_LINK_ENCRYPT_REQ = 0x02, HCI_LINK_SECURE_REQ = 0x04,
                          HCI_LINK_AUTH = 0x08, HCI_LINK_ENCRYPT = 0x10, HCI_LINK_SECURE = 0x20,
                          HCI_LINK_CREATE_CON = 0x40, HCI_LINK_KEY_SIZE_ASKED = 0x80;
inline constexpr unsigned HCI_LINK_MODE_SHIFT = 3;
inline constexpr uint8_t HCI_LINK_SCO = 0, HCI_LINK_ACL = 1;

// One L2CAP frame on its way out: its fragments, and how many of them the controller holds.
struct pool;
extern pool l2cap_pdu_pool; // of l2cap_pdu, made by L2CAP's start-up
extern pool l2cap_req_pool; // of l2cap_req, likewise

struct l2cap_pdu {
    void* lp_chan; // the channel that sent it, or null
    hci_pktq lp_data;
    int lp_pending;
    list_link<l2cap_pdu> lp_next;
};

// One L2CAP signalling request that waits for its answer, on its link's hl_reqs in the order sent.
struct l2cap_channel;
struct l2cap_req {
    hci_link* link; // null once off the link's list
    l2cap_channel* chan;
    uint8_t code, ident;
    callout timer;
    list_link<l2cap_req> next;
};

struct hci_link {
    hci_unit* hl_unit; // null once freed, while its expiry has yet to run
    list_link<hci_link> hl_next;
    uint16_t hl_state;
    uint16_t hl_flags;
    bdaddr hl_bdaddr;
    uint16_t hl_handle;
    uint8_t hl_type;
    uint8_t hl_lastid;
    list<l2cap_req, &l2cap_req::next> hl_reqs; // L2CAP's, oldest first
    uint16_t hl_refcnt;
    uint16_t hl_clock;
    list<l2cap_pdu, &l2cap_pdu::lp_next> hl_txq;
    int hl_txqlen;
    mbuf* hl_rxp;
    callout hl_expire;
    hci_link* hl_acl; // of an SCO link
    void* hl_sco;     // of an SCO link: its socket's control block
};

inline list_link<hci_link>& hci_link_next(hci_link* link) { return link->hl_next; }

// What the link layer asks of the protocols above it. Each slot may be empty, which stands for a protocol
// that is not there: frames are then dropped, and incoming ACL connections refused.
struct hci_upper_hooks {
    void (*recv_frame)(mbuf* frame, hci_link* link);                            // takes the frame
    void (*link_failed)(hci_link* link, int error);                             // close the channels on it
    void (*linkmode)(hci_link* link, int mode);                                 // the achieved mode
    bool (*listening)(const hci_unit* unit);                                    // a listener takes this unit
    void (*channel_start)(void* channel);                                       // room for more frames
    void (*channel_complete)(void* channel, int count);                         // frames that left
    void (*sco_input)(void* sco, mbuf* data);                                   // SCO data, takes it
    void (*sco_complete)(void* sco, int count);                                 //
    void (*sco_disconnected)(void* sco, int error);                             //
    void (*sco_connected)(void* sco);                                           //
    void* (*sco_newconn)(hci_unit* unit, const bdaddr* remote, hci_link* link); // a new block, or null
};
extern constinit hci_upper_hooks hci_upper;

// Tunables.
extern int hci_eventq_max, hci_aclrxq_max, hci_scorxq_max;
extern int hci_acl_expiry, hci_memo_expiry, hci_memo_max;
extern int hci_sendspace, hci_recvspace;

// For controller drivers; any context unless said.
hci_unit* hci_attach_pcb(const hci_controller_ops* ops, device* dev, uint16_t flags); // sleeps
void hci_detach_pcb(hci_unit* unit);                                                  // sleeps, no bt_lock
bool hci_input_event(hci_unit* unit, mbuf* m);
bool hci_input_acl(hci_unit* unit, mbuf* m);
bool hci_input_sco(hci_unit* unit, mbuf* m);
bool hci_complete_sco(hci_unit* unit, mbuf* m);

// Units.
[[nodiscard]] int hci_enable(hci_unit* unit);
void hci_disable(hci_unit* unit);
hci_unit* hci_unit_lookup(const bdaddr* addr);
[[nodiscard]] int hci_send_cmd(hci_unit* unit, uint16_t opcode, const void* params, uint8_t length);
void hci_num_cmds(hci_unit* unit, uint8_t count);
void hci_output_cmd(hci_unit* unit, mbuf* m);
void hci_output_acl(hci_unit* unit, mbuf* m);
void hci_output_sco(hci_unit* unit, mbuf* m);
const char* hci_name(const hci_unit* unit);

// Events.
void hci_event(mbuf* m, hci_unit* unit);

// Links.
hci_link* hci_link_alloc(hci_unit* unit, const bdaddr* addr, uint8_t type);
void hci_link_free(hci_link* link, int error);
void hci_link_free_all(hci_unit* unit, int error); // SCO links first
hci_link* hci_link_lookup_bdaddr(hci_unit* unit, const bdaddr* addr, uint8_t type);
hci_link* hci_link_lookup_handle(hci_unit* unit, uint16_t handle);
hci_link* hci_acl_open(hci_unit* unit, const bdaddr* addr);
void hci_acl_close(hci_link* link, int error);
[[nodiscard]] int hci_acl_setmode(hci_link* link);
void hci_acl_linkmode(hci_link* link);
[[nodiscard]] int hci_acl_send(mbuf* frame, hci_link* link, void* channel);
void hci_acl_start(hci_link* link);
int hci_acl_complete(hci_link* link, int count); // how many of them were pending
void hci_acl_recv(mbuf* m, hci_unit* unit);
void hci_sco_recv(mbuf* m, hci_unit* unit);
hci_link* hci_acl_newconn(hci_unit* unit, const bdaddr* addr);
hci_link* hci_sco_newconn(hci_unit* unit, const bdaddr* addr);
void hci_sco_complete(hci_link* link, int count);
void hci_sco_start(hci_link* link);

// Memos and routes.
hci_memo* hci_memo_find(hci_unit* unit, const bdaddr* addr);
hci_memo* hci_memo_new(hci_unit* unit, const bdaddr* addr);
void hci_memo_free(hci_memo* memo);
[[nodiscard]] int hci_route_lookup(bdaddr* source, const bdaddr* destination);

// What the family's sockets share: bt_lock as their lock, taken at attach, and the check of an address.
struct sockaddr;
void bt_socket_lock(socket* so);
[[nodiscard]] int bt_sockaddr_check(const sockaddr* sa, const bt_sockaddr** out); // EINVAL, EAFNOSUPPORT

// Raw sockets.
void hci_mtap(mbuf* m, hci_unit* unit);
void hci_drop(socket* so);
void hci_init();

// Packets the soft interrupt received are marked so that the raw copies can tell their direction.
inline constexpr uint32_t HCI_MF_RECEIVED = 0x8; // MF_PROTO1

// The hub below a unit.
device* bthub_attach_to(hci_unit* unit);

// Byte order: HCI fields are little-endian and unaligned.
inline uint16_t hci_get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void hci_put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline constexpr uint16_t HCI_HANDLE_MASK = 0x0fff;
inline constexpr uint16_t hci_opcode(uint16_t group, uint16_t command)
{
    return uint16_t(group << 10 | command);
}
