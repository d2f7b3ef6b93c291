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

    // Listeners: all of them, and those that asked for IPv4 and IPv6 messages.
    int count_any, count_inet, count_inet6;
    rawcb_list cbs;

    // Messages on their way to the listeners.
    mutex queue_lock;
    mbuf* queue_head;
    mbuf* queue_tail;
    int queue_length = 0, queue_limit = ROUTE_QUEUE_LIMIT;
    uint64_t queue_drops;
    softint_handler* softint;
};

extern route_instance route_native;

// The generic socket operations of an instance.
extern const usrreqs route_usrreqs_native;
// Sets up the queue, whose soft interrupt `intr` calls route_instance_intr() for the instance.
void route_instance_init(route_instance* ri, void (*intr)(void*));
void route_instance_intr(route_instance* ri);
int route_instance_attach(route_instance* ri, socket* so, int protocol);
int route_filter(mbuf* m, sockproto* proto, rawcb* rp);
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
int rt_msg_flat(const route_instance* ri, int type, const rt_addrinfo* info, const void* header,
                size_t header_size, uint8_t* out, size_t room, int* addrs);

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
