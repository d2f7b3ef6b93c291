// The routing socket's machinery, which serves two families: the native one (AF_ROUTE) and, with its own
// layouts, the family of release 5.0 (AF_OROUTE). Each family is a route_instance: its listeners, its message
// queue with the soft interrupt that delivers it, and the table that says how its messages are laid out.
//
// Sockets of both share softnet_lock, which guards the control blocks and the counts. Messages are built
// without waiting and dropped when memory is short.
#pragma once

#include "abi/route.h"
#include "kern/module/hook.h"
#include "kern/socket/domain.h"
#include "kern/sync/mutex.h"
#include "lib/list.h"
#include "net/raw_cb.h"
#include "net/route.h"

struct if_data;
struct lwp;
struct mbuf;
struct sockopt;
struct socket;
struct softint_handler;
struct sysctl_request;

inline constexpr int ROUTE_QUEUE_LIMIT = 256;

struct route_instance;

// A routing socket's block: the raw block, whose protocol is the family of the messages wanted (0 for all),
// and the socket's filters.
struct route_cb {
    rawcb rocb_rcb; // first
    const route_instance* rocb_instance;
    uint32_t rocb_msgfilter;  // RO_MSGFILTER's types as bits; 0 for all
    uint8_t* rocb_missfilter; // RO_MISSFILTER's addresses, packed and padded to 4
    size_t rocb_missfilterlen;
};

struct route_instance {
    int family;
    const char* name; // in messages
    uint8_t version;
    size_t align; // of addresses in messages
    int (*getlen)(int type);

    // A route message's header between the family's layout and the native one.
    void (*header_in)(const void* raw, rt_msghdr* native);
    void (*header_out)(const rt_msghdr* native, void* raw);

    // Whether a listener takes a message: 0 if it does (route_filter's rules, for the instance's family).
    int (*filter)(mbuf* m, sockproto* proto, rawcb* rp);

    // Listeners: all of them, and those that asked for IPv4 and IPv6 messages.
    int count_any, count_inet, count_inet6;
    rawcb_list rt_rawcb;

    // Messages on their way to the listeners.
    mutex queue_lock;
    mbuf* queue_head;
    mbuf* queue_tail;
    int queue_length = 0, queue_limit = ROUTE_QUEUE_LIMIT;
    uint64_t queue_drops;
    softint_handler* softint;
};

extern route_instance route_native;

// The native family's socket operations.
extern const usrreqs route_usrreqs;
// Sets up the queue, whose soft interrupt `intr` calls route_instance_intr() for the instance.
void route_instance_init(route_instance* ri, void (*intr)(void*));
void route_instance_intr(route_instance* ri);
// The protocol's start: no listeners yet.
void rt_pr_init(route_instance* ri);
int route_instance_attach(route_instance* ri, socket* so, int protocol);
int route_filter(mbuf* m, sockproto* proto, rawcb* rp);
// Counts a listener for the family it asked for (`delta` 1) or no longer (-1).
void rt_adjustcount(route_instance* ri, int family, int delta);
void route_instance_detach(route_instance* ri, socket* so);
int route_ctloutput(sockopt_op op, socket* so, sockopt* option);
[[nodiscard]] int route_instance_output(route_instance* ri, mbuf* m, socket* so);
// The native family's requests.
[[nodiscard]] int route_output(mbuf* m, socket* so);

// Whether anybody listens for messages of the family (0 for any).
bool route_listening(const route_instance* ri, int family);

// Builds a message: the header (of its type's length, of which `header` gives the first bytes, the rest
// zeroed) and the addresses of `info`. Null for a type the instance does not build, or without memory.
// `addrs` receives the address bits of what was added.
mbuf* rt_msg1(const route_instance* ri, int type, const rt_addrinfo* info, const void* header,
              size_t header_size, int* addrs);
// Likewise into a buffer, when it is big enough; returns the length the message takes, or -1.
int rt_msg2(const route_instance* ri, int type, const rt_addrinfo* info, const void* header,
            size_t header_size, uint8_t* out, size_t room, int* addrs);

// An interface's arrival or departure (RTM_IFANNOUNCE) or an 802.11 event (RTM_IEEE80211), without its data.
mbuf* rt_makeifannouncemsg(const route_instance* ri, ifnet* ifp, int type, int what, const rt_addrinfo* info);
// An 802.11 event with its data after the announcement's header.
mbuf* rt_ieee80211msg_build(const route_instance* ri, ifnet* ifp, int what, const void* data, size_t length);
// The route message that goes with an address message's command.
int rt_route_command(int command);
// The addresses that messages about a route and about an interface address carry.
void rt_route_info(rtentry* rt, rt_addrinfo* info);
void rt_address_info(ifaddr* ifa, const sockaddr* source, rt_addrinfo* info);
// A message about a route in the native layout: its addresses and header, marked done unless `error`.
void rt_route_header(rtentry* rt, int error, rt_addrinfo* info, rt_msghdr* rtm);

// Queues a message about the family for the soft interrupt to deliver; drops it when the queue is full.
void route_enqueue(route_instance* ri, mbuf* m, int family);

// The address bits of what is in `info`.
int rt_addrs_of(const rt_addrinfo* info);

// The node below net, numbered by the instance's family, through which its tables are dumped.
void sysctl_net_route_setup(struct sysctllog** log, route_instance* ri, const char* name);

// What the compatibility modules add: the interface messages and list records of earlier releases, and the
// address messages of release 7.0.
struct rt_walkarg;
inline constinit module_hook<void(ifnet* ifp)> rtsock_oifmsg_14_hook;
inline constinit module_hook<void(ifnet* ifp)> rtsock_oifmsg_50_hook;
inline constinit module_hook<int(ifnet* ifp, rt_walkarg* w, const rt_addrinfo* info)> rtsock_iflist_14_hook;
inline constinit module_hook<int(ifnet* ifp, rt_walkarg* w, const rt_addrinfo* info)> rtsock_iflist_50_hook;
inline constinit module_hook<int(rt_walkarg* w, ifaddr* ifa, const rt_addrinfo* info)> rtsock_iflist_70_hook;
inline constinit module_hook<void(int command, ifaddr* ifa)> rtsock_newaddr_70_hook;

// The events of the native socket told again to the listeners of the 5.0 family, in its layouts. Route
// changes come as misses do: the type, the addresses, the flags and the error.
inline constinit module_hook<void(int type, const rt_addrinfo* info, int flags, int error)>
    rtsock_rt_missmsg_50_hook;
inline constinit module_hook<void(ifnet* ifp)> rtsock_rt_ifmsg_50_hook;
inline constinit module_hook<void(int command, ifaddr* ifa)> rtsock_rt_addrmsg_50_hook;
inline constinit module_hook<void(int command, ifaddr* ifa, int error, rtentry* rt)>
    rtsock_rt_addrmsg_rt_50_hook;
inline constinit module_hook<void(int command, ifaddr* ifa, const sockaddr* source)>
    rtsock_rt_addrmsg_src_50_hook;
inline constinit module_hook<void(ifnet* ifp, int what)> rtsock_rt_ifannouncemsg_50_hook;
inline constinit module_hook<void(ifnet* ifp, int what, const void* data, size_t length)>
    rtsock_rt_ieee80211msg_50_hook;

// The state of a table dump: where the records go, and how much they need.
struct rt_walkarg {
    const route_instance* w_instance;
    int w_op, w_arg;
    uint8_t* w_where; // the kernel buffer, or null to count only
    size_t w_given;   // its size
    size_t w_needed;  // what all records need so far
    int w_error;
};

// Builds one record of a dump into its buffer when it fits, and counts it either way.
void rt_msg3(rt_walkarg* w, int type, const rt_addrinfo* info, const void* header, size_t header_size);
