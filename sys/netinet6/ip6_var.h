// IPv6 input, output and reassembly: what the transports, ICMPv6, the packet filter and the link layers
// call, and the family's tunables.
//
// Input runs in the IPv6 packet queue's soft interrupt with softnet_lock held; output runs in the caller,
// which holds softnet_lock too. Every routine that takes a packet consumes it, also when it fails. Headers
// in packets carry their addresses' zones embedded (netinet6/scope6_var.h).
#pragma once

#include "abi/ip6.h"
#include "kern/socket/domain.h"
#include "lib/base.h"
#include "net/route.h"

struct ifnet;
struct inpcb;
struct ip6_multicast_options;
struct mbuf;
struct pfil_head;
struct pktqueue;
struct psref;
struct socket;
struct sockopt;
struct kauth_cred;

// What an input routine of the family's protocol switch returns once it has taken the packet.
inline constexpr int IPPROTO_DONE = 257;
using ip6_input_routine = int (*)(mbuf** mp, int* offset, int protocol);

// Packet options: a socket's sticky ones, or those of one send.
struct ip6_pktopts {
    int ip6po_hlim = -1;
    in6_pktinfo* ip6po_pktinfo = nullptr;
    sockaddr* ip6po_nexthop = nullptr;
    route ip6po_nextroute = {};
    ip6_hbh* ip6po_hbh = nullptr;
    ip6_dest* ip6po_dest1 = nullptr; // before a routing header
    ip6_rthdr* ip6po_rthdr = nullptr;
    route ip6po_route = {};
    ip6_dest* ip6po_dest2 = nullptr;
    int ip6po_tclass = -1;
    int ip6po_minmtu = -1; // -1 for groups only, 0 never, 1 always
    int ip6po_prefer_tempaddr = -1;
    int ip6po_flags = 0; // IP6PO_*
};
inline constexpr int IP6PO_DONTFRAG = 0x04;

inline constexpr int IP6PO_MINMTU_MCASTONLY = -1;
inline constexpr int IP6PO_MINMTU_DISABLE = 0;
inline constexpr int IP6PO_MINMTU_ALL = 1;

// A socket's multicast options.
struct in6_membership;
struct ip6_multicast_options {
    unsigned im6o_multicast_if_index; // 0: none
    uint8_t im6o_multicast_hlim;
    bool im6o_multicast_loop;
    in6_membership* im6o_memberships; // newest first
};

// Flags of ip6_output().
inline constexpr int IPV6_UNSPECSRC = 0x01;     // allow :: as the source
inline constexpr int IPV6_FORWARDING = 0x02;    // the packet is forwarded
inline constexpr int IPV6_MINMTU = 0x04;        // fragment at the minimum MTU
inline constexpr int IPV6_FORWARDING_IF = 0x08; // not used here

// The destination address a received packet was sent to, tagged on by input.
struct ip6_dstaddr_tag {
    in6_addr ip6a_src; // our address the packet was for
    uint32_t ip6a_scope_id;
    uint32_t ip6a_flags;
};
static_assert(sizeof(ip6_dstaddr_tag) == 24);

// Tunables, net.inet6.ip6.*.
extern int ip6_forwarding;
extern int ip6_sendredirects;
extern int ip6_defhlim;
extern int ip6_defmcasthlim;
extern int ip6_maxfragpackets;
extern int ip6_maxfrags;
extern int ip6_keepfaith;
extern int ip6_log_interval;
extern int ip6_hdrnestlimit;
extern int ip6_dad_count;
extern int ip6_auto_flowlabel;
extern int ip6_use_deprecated;
extern int ip6_v6only;
extern int ip6_anonportmin, ip6_anonportmax, ip6_lowportmin, ip6_lowportmax;
extern int ip6_auto_linklocal;
extern int ip6_prefer_tempaddr;
extern int ip6_use_defzone;
extern int ip6_mcast_pmtu;
extern int ip6_neighborgcthresh;
extern int ip6_maxdynroutes;
extern int ip6_param_rt_msg;
extern int ip6_maxflows;
extern int ip6_hashsize;

extern pktqueue* ip6_pktq;
extern pfil_head* inet6_pfil_hook;
extern domain inet6domain;

void ip6_init();
void ip6intr(void* argument);
void ip6_input(mbuf* m, ifnet* rcvif);

// Output. `ro` may be null; `ifpp` (if given) receives the interface it left by.
[[nodiscard]] int ip6_output(mbuf* m, ip6_pktopts* options, route* ro, int flags, ip6_multicast_options* im6o,
                             inpcb* inp, ifnet** ifpp);
// Hands a packet to the interface for a next hop, resolving it as the link needs.
[[nodiscard]] int ip6_if_output(ifnet* ifp, ifnet* origifp, mbuf* m, const sockaddr_in6* dst,
                                const rtentry* rt);
void ip6_forward(mbuf* m, int srcrt, ifnet* rcvif);
// The bytes of extension headers that the block's sticky options put in front of every packet it sends.
int ip6_optlen(const inpcb* inp);

// Extension headers.
int ip6_hopopts_input(uint32_t* plen, uint32_t* rtalert, mbuf** mp, int* offset);
int ip6_unknown_opt(const uint8_t* option, mbuf* m, int offset);
int ip6_nexthdr(const mbuf* m, int offset, int protocol, int* nexthdr);
int ip6_lasthdr(const mbuf* m, int offset, int protocol, int* nexthdr);
int ip6_get_prevhdr(const mbuf* m, int offset);
mbuf* ip6_pullexthdr(mbuf* m, size_t offset, int protocol);
const ip6_dstaddr_tag* ip6_getdstifaddr(const mbuf* m);

// Control messages of a received packet, by what the socket asked for; appended at *mp.
void ip6_savecontrol(inpcb* inp, mbuf** mp, const ip6_hdr* header, mbuf* m);
void ip6_notify_pmtu(inpcb* inp, const sockaddr_in6* destination, const uint32_t* mtu);

// Packet options.
void ip6_initpktopts(ip6_pktopts* options);
void ip6_clearpktopts(ip6_pktopts* options, int option);
void ip6_freepcbopts(ip6_pktopts* options);
ip6_pktopts* ip6_copypktopts(const ip6_pktopts* options, int wait);
[[nodiscard]] int ip6_setpktopts(mbuf* control, ip6_pktopts* options, const ip6_pktopts* sticky,
                                 const kauth_cred* cred, int protocol);

// The options of one send: the socket's sticky ones, or a control message's laid over them, which are cleared
// when the send is done.
struct ip6_send_options {
    ip6_pktopts per_send;
    ip6_pktopts* options;

    explicit ip6_send_options(ip6_pktopts* sticky) : options(sticky) {}
    ip6_send_options(const ip6_send_options&) = delete;
    ~ip6_send_options()
    {
        if (options == &per_send)
            ip6_clearpktopts(&per_send, -1);
    }
    // Takes the control message's options; after an error the sticky ones stay in force.
    [[nodiscard]] int take(mbuf* control, const kauth_cred* cred, int protocol)
    {
        TRY(ip6_setpktopts(control, &per_send, options, cred, protocol));
        options = &per_send;
        return 0;
    }
};

[[nodiscard]] int ip6_ctloutput(sockopt_op op, socket* so, sockopt* option);
[[nodiscard]] int ip6_raw_ctloutput(sockopt_op op, socket* so, sockopt* option);
void ip6_freemoptions(ip6_multicast_options* im6o);

// Reassembly: 0 with *mp the whole packet, or 0 with *mp null while it is incomplete (the fragment is kept),
// or an error with the fragment freed. `offset` is that of the fragment header.
[[nodiscard]] int ip6_reass_packet(mbuf** mp, int offset);
void frag6_init();
void frag6_fasttimo();
void frag6_slowtimo();
void frag6_drainstub();
int frag6_input(mbuf** mp, int* offset, int protocol);
int dest6_input(mbuf** mp, int* offset, int protocol);
int route6_input(mbuf** mp, int* offset, int protocol);
int carp6_proto_input(mbuf** mp, int* offset, int protocol); // the CARP row, in the images with CARP

// The flow cache of forwarding.
bool ip6flow_fastforward(mbuf** mp);
void ip6flow_init(int table_size);
void ip6flow_poolinit();
void ip6flow_slowtimo();
// Records the flow of a packet just forwarded over the route in `ro`.
void ip6flow_create(route* ro, mbuf* m);

// The checksum of `length` bytes from `offset` behind the IPv6 pseudo-header with next header `nxt`, in
// network order; 0 for a received segment that is correct. The addresses' embedded zones are left out.
uint16_t in6_cksum(mbuf* m, uint8_t nxt, uint32_t offset, uint32_t length);
// The pseudo-header's sum, folded and not complemented, in network order: what output leaves in the field of
// a checksum deferred to the interface.
uint16_t in6_cksum_phdr(const in6_addr& src, const in6_addr& dst, uint32_t length, uint8_t nxt);
// Computes in software the checksums that the packet asked the interface for.
void in6_undefer_cksum(mbuf* m, size_t header_length, uint32_t flags);
void in6_undefer_cksum_tcpudp(mbuf* m);
// Cuts a TCP segment that asked for segmentation (the segment size in pkthdr.segsz; `off` the place of its
// IPv6 header) into one packet per segment, linked through nextpkt, each with its sequence number and
// checksum. Null when memory ran out; the packet is gone either way.
[[nodiscard]] mbuf* tcp6_segment(mbuf* m, int off);
// Sends such a segment, cut up, on an interface that cannot segment; the result is the last send's.
[[nodiscard]] int ip6_tso_output(ifnet* ifp, ifnet* origifp, mbuf* m, const sockaddr_in6* dst, rtentry* rt);

// Statistics, ip6_stat of abi/ip6.h.
void ip6_statinc(int counter);
void ip6_statadd(int counter, uint64_t amount);

// Hop limits and routes for sockets.
int in6pcb_selecthlim(const inpcb* inp, const ifnet* ifp);
int in6pcb_selecthlim_rt(inpcb* inp);
[[nodiscard]] int in6_selectroute(const sockaddr_in6* dst, ip6_pktopts* options, route** ro, rtentry** rtp,
                                  bool count_discard);
[[nodiscard]] int in6_selectsrc(const sockaddr_in6* dst, ip6_pktopts* options, ip6_multicast_options* mopts,
                                route* ro, const in6_addr* laddr, ifnet** ifpp, psref* ref, in6_addr* out);

// Address selection policies.
void addrsel_policy_init();
[[nodiscard]] int in6_src_ioctl(ioctl_word command, void* data);
