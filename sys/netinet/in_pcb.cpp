// Internet protocol control blocks: creation, binding, ports, connection, look-up and notification.
//
// Anonymous ports are chosen by simple port randomisation (RFC 6056, algorithm 1): a random start in the
// range, then the next free port, skipping those reserved through net.inet.ip.anonportalgo.reserve.
#include "netinet/in_pcb.h"

#include "abi/in6.h"
#include "abi/socket.h"
#include "kern/alloc/hashinit.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/entropy/cprng.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/proc/uidinfo.h"
#include "kern/security/kauth.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "kern/sysctl/sysctl.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"

// Keeps Internet control blocks on a table's queue and in three hash tables: by local port, by
// local address and port, and by both ends of a connection. Bind, connect and disconnect fill in a
// block's addresses and ports and then call inpcb_set_state(), which moves it to the chains that
// fit, so the fields must be right before that call. Look-ups, port selection and bind conflicts
// read the chains; notification, interface purging and the listing walk the queue. Addresses and
// ports in a block are in network order, and hashing converts them to host order.
int anonportmin = IPPORT_ANONMIN, anonportmax = IPPORT_ANONMAX;
int lowportmin = IPPORT_RESERVEDMIN, lowportmax = IPPORT_RESERVEDMAX;

// The IPv6 code's setting; absent without it.
[[gnu::weak]] extern int ip6_v6only;

static constinit pool inpcb_pool{};
static bool inpcb_pool_ready;

constexpr size_t PORT_COUNT = 65536;
constexpr int PORTALGO_RANDOM_START = 0;
constexpr const char* portalgo_names[] = {"random_start"};
constexpr int PORTALGO_COUNT = sizeof portalgo_names / sizeof portalgo_names[0];
// Each family has its own selection and its own reserved ports (net.inet.ip and net.inet6.ip6 anonportalgo).
int portalgo_default = PORTALGO_RANDOM_START;
int portalgo_default6 = PORTALGO_RANDOM_START;
uint32_t portalgo_reserve[PORT_COUNT / 32]; // ports never chosen for a socket that did not ask
uint32_t portalgo_reserve6[PORT_COUNT / 32];

// One bit for each port, with the port in host order: port 6000 is bit 16 of word 187, since 187 *
// 32 = 5984.
static bool port_reserved(in_port_t port, bool v6)
{
    const uint32_t* reserve = v6 ? portalgo_reserve6 : portalgo_reserve;
    return reserve[port / 32] & 1u << (port % 32);
}

static sockaddr_in make_sin(in_addr address, in_port_t port)
{
    sockaddr_in sin{};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_port = port;
    sin.sin_addr = address;
    return sin;
}

static in_addr_t to_host(in_addr address) { return ntohl(address.s_addr); }

static inpcb_hash& bind_chain(inpcb_table* table, in_addr laddr, in_port_t lport)
{
    return table->inpt_bindhashtbl[(to_host(laddr) + ntohs(lport)) & table->inpt_bindhash];
}

// The key is a plain sum, so a connection and its mirror image with the two ends swapped fall on
// the same chain. The look-up therefore has to compare all four fields.
static inpcb_hash& connect_chain(inpcb_table* table, in_addr faddr, in_port_t fport, in_addr laddr,
                                 in_port_t lport)
{
    const uint32_t key = to_host(faddr) + ntohs(fport) + to_host(laddr) + ntohs(lport);
    return table->inpt_connecthashtbl[key & table->inpt_connecthash];
}

// Hashing by port alone puts the blocks of one port on one chain whatever their addresses, which
// is what inpcb_lookup_local() needs to weigh wildcard matches.
static inpcb_port_hash& port_chain(inpcb_table* table, in_port_t lport)
{
    return table->inpt_porthashtbl[ntohs(lport) & table->inpt_porthash];
}

// The pool serves all tables, so the first call sets it up and later ones skip that. The port
// table takes its size from the bind table's.
void inpcb_init(inpcb_table* table, int bind_hash_size, int connect_hash_size)
{
    if (!inpcb_pool_ready) {
        pool_init(&inpcb_pool, sizeof(inpcb), alignof(inpcb), 0, 0, "inpcbpl", nullptr, IPL_NET);
        inpcb_pool_ready = true;
    }
    table->inpt_queue = {};
    table->inpt_porthashtbl = hashinit<inpcb_port_hash>(bind_hash_size, true, &table->inpt_porthash);
    table->inpt_bindhashtbl = hashinit<inpcb_hash>(bind_hash_size, true, &table->inpt_bindhash);
    table->inpt_connecthashtbl = hashinit<inpcb_hash>(connect_hash_size, true, &table->inpt_connecthash);
    table->inpt_lastport = in_port_t(anonportmax);
    table->inpt_lastlow = in_port_t(lowportmax);
}

// The allocation does not wait, so it can fail; nothing is linked by then and there is nothing to
// undo. The zeroed block starts with no address, no port and no hash chain, on the table's queue
// only.
int inpcb_create(socket* so, inpcb_table* table)
{
    auto* inp = pool_get<inpcb>(&inpcb_pool, PR_NOWAIT | PR_ZEROFILL);
    if (!inp)
        return ENOBUFS;
    inp->inp_af = sofamily(so);
    inp->inp_socket = so;
    inp->inp_table = table;
    inp->inp_portalgo = inp->inp_af == AF_INET6 ? portalgo_default6 : portalgo_default;
    inp->inp_errormtu = -1;
    inp->inp_ip_ttl = uint8_t(ip_defttl);
    inp->in6p_cksum = -1;
    if (inp->inp_af == AF_INET6) {
        inp->in6p_hops = -1;
        // A weak variable that is not linked in has a null address, so the address is tested
        // before the value is read.
        if (&ip6_v6only && ip6_v6only)
            inp->inp_flags |= IN6P_IPV6_V6ONLY;
    }
    table->inpt_queue.push_back(inp);
    so->pcb = inp;
    return 0;
}

// Takes the block off whichever chains hold it; the tests allow for one that was never hashed.
// Removal goes by the links and not by the hash, so it still works after the addresses or ports
// have changed.
static void inpcb_unhash(inpcb* inp)
{
    if (inp->inp_hash.linked())
        inpcb_hash::remove(inp);
    if (inp->inp_lhash.linked())
        inpcb_port_hash::remove(inp);
}

// The IPv6 code's option records; IPv6 blocks exist only with it.
[[gnu::weak]] void ip6_freepcbopts(ip6_pktopts* options);
[[gnu::weak]] void ip6_freemoptions(ip6_multicast_options* im6o);

// The block leaves the chains and the queue before its parts are freed, so no look-up can find it
// half torn down. Afterwards the socket has no block, and the caller must not use the pointer
// again.
void inpcb_destroy(inpcb* inp)
{
    socket* so = inp->inp_socket;
    inpcb_unhash(inp);
    inp->inp_table->inpt_queue.remove(inp);
    m_freem(inp->inp_options);
    ip_freemoptions(inp->inp_moptions);
    // These two functions are weak and may be absent, so they are called only for an IPv6 block,
    // which cannot exist without them.
    if (inp->inp_af == AF_INET6) {
        ip6_freepcbopts(inp->in6p_outputopts);
        ip6_freemoptions(inp->in6p_moptions);
    }
    rtcache_free(&inp->inp_route);
    so->pcb = nullptr;
    pool_put(&inpcb_pool, inp);
}

// The IPv6 side, until the IPv6 code supplies it: such blocks cannot be hashed.
[[gnu::weak]] void in6pcb_set_state(inpcb*, inpcb_state)
{
    panic("in6pcb_set_state: an IPv6 control block without IPv6");
}

// An attached block is on no chain, a bound one on the port and bind chains, a connected one on
// the port and connect chains. The chains are picked from the block's present fields, so a caller
// that changes an address or a port has to call this again, even if the state stays the same.
void inpcb_set_state(inpcb* inp, inpcb_state state)
{
    if (inp->inp_af == AF_INET6) {
        in6pcb_set_state(inp, state);
        return;
    }
    inpcb_table* table = inp->inp_table;
    inpcb_unhash(inp);
    if (state >= INP_BOUND)
        port_chain(table, inp->inp_lport).push_front(inp);
    if (state == INP_BOUND)
        bind_chain(table, inp->inp_laddr, inp->inp_lport).push_front(inp);
    else if (state == INP_CONNECTED)
        connect_chain(table, inp->inp_faddr, inp->inp_fport, inp->inp_laddr, inp->inp_lport).push_front(inp);
    inp->inp_state = state;
}

inpcb* inpcb_lookup_local(inpcb_table* table, in_addr laddr, in_port_t lport, bool wildcard_ok,
                          vestigial_inpcb* vestige)
{
    if (vestige)
        vestige->valid = false;
    inpcb* best = nullptr;
    // One more than the highest possible score, so the first acceptable candidate is taken.
    int best_wildcards = 3;
    for (inpcb* inp : port_chain(table, lport)) {
        if (inp->inp_af != AF_INET || inp->inp_lport != lport)
            continue;
        int wildcards = 0;
        if (inp->inp_faddr.s_addr != 0)
            wildcards++;
        if (inp->inp_laddr.s_addr == 0) {
            if (laddr.s_addr != 0)
                wildcards++;
        } else if (laddr.s_addr == 0)
            wildcards++;
        else if (inp->inp_laddr.s_addr != laddr.s_addr)
            continue;
        if (wildcards && !wildcard_ok)
            continue;
        if (wildcards < best_wildcards) {
            best = inp;
            best_wildcards = wildcards;
            // Nothing can beat a score of zero.
            if (wildcards == 0)
                break;
        }
    }
    return best;
}

// Exact match on both ends. Only connected blocks are on these chains, so a listener is not found
// here; inpcb_lookup_bound() serves for that.
inpcb* inpcb_lookup(inpcb_table* table, in_addr faddr, in_port_t fport, in_addr laddr, in_port_t lport,
                    vestigial_inpcb* vestige)
{
    if (vestige)
        vestige->valid = false;
    return connect_chain(table, faddr, fport, laddr, lport).find([&](inpcb* inp) {
        return inp->inp_af == AF_INET && inp->inp_faddr.s_addr == faddr.s_addr && inp->inp_fport == fport &&
               inp->inp_laddr.s_addr == laddr.s_addr && inp->inp_lport == lport;
    });
}

inpcb* inpcb_lookup_bound(inpcb_table* table, in_addr laddr, in_port_t lport)
{
    auto match = [&](in_addr address) {
        return bind_chain(table, address, lport).find([&](inpcb* inp) {
            return inp->inp_af == AF_INET && inp->inp_lport == lport &&
                   inp->inp_laddr.s_addr == address.s_addr;
        });
    };
    if (inpcb* exact = match(laddr))
        return exact;
    return match(in_addr{0});
}

// The IPv6 code's ranges and local look-up; absent without it, when no IPv6 block exists.
[[gnu::weak]] extern int ip6_anonportmin, ip6_anonportmax, ip6_lowportmin, ip6_lowportmax;
[[gnu::weak]] inpcb* in6pcb_lookup_local(inpcb_table*, const in6_addr&, in_port_t, bool, vestigial_inpcb*)
{
    panic("in6pcb_lookup_local: an IPv6 control block without IPv6");
}

// Chooses a free port in the socket's range.
int portalgo_randport(in_port_t* port, inpcb* inp, kauth_cred* cred)
{
    const bool v6 = inp->inp_af == AF_INET6;
    // The IPv6 limits are weak and may be absent; they are read only for an IPv6 block.
    int low = v6 ? ip6_anonportmin : anonportmin, high = v6 ? ip6_anonportmax : anonportmax;
    // A socket asking for a low port needs the privilege for reserved ports, even though it names
    // none itself.
    if (inp->inp_flags & (v6 ? IN6P_LOWPORT : INP_LOWPORT)) {
        if (kauth_authorize_network(cred, KAUTH_NETWORK_BIND, KAUTH_NETWORK_BIND_RESERVED_PORT,
                                    inp->inp_socket, nullptr) != 0)
            return EACCES;
        low = v6 ? ip6_lowportmin : lowportmin;
        high = v6 ? ip6_lowportmax : lowportmax;
    }
    // The limits are settings and may be the wrong way round; the count below needs them in order.
    if (low > high)
        std::swap(low, high);
    // Both ends are included: 49152 to 65535 gives 16384 ports.
    const int count = high - low + 1;
    // The search tests ports against the block's present local address, so a caller that is
    // choosing an address must store it first, as inpcb_connect() does.
    const in_addr laddr = inp->inp_laddr;
    int candidate = low + int(cprng_fast32() % uint32_t(count));
    for (int tries = 0; tries < count; tries++) {
        // The look-up wants network order, while the reserve bitmap and the result use host order.
        // Wildcards count here, so a port held on any address or by a connection is passed over.
        const in_port_t network_port = htons(in_port_t(candidate));
        // Port 0 means "none", even where a range set by hand includes it.
        const bool free =
            candidate != 0 && !port_reserved(in_port_t(candidate), v6) &&
            !(v6 ? in6pcb_lookup_local(inp->inp_table,
                                       *reinterpret_cast<const in6_addr*>(inp->in6p_ip6.ip6_src),
                                       network_port, true, nullptr)
                 : inpcb_lookup_local(inp->inp_table, laddr, network_port, true, nullptr));
        if (free) {
            *port = in_port_t(candidate);
            return 0;
        }
        // Wraps at the top of the range, so the loop tries each port once, wherever it started. In
        // a range of 1000 to 1003 starting at 1002 the order is 1002, 1003, 1000, 1001.
        candidate = candidate == high ? low : candidate + 1;
    }
    return EAGAIN;
}

// The index is checked against the table of names, so a block never holds a selection that has no
// entry there.
int portalgo_algo_index_select(inpcb* inp, int index)
{
    if (index < 0 || index >= PORTALGO_COUNT)
        return EINVAL;
    inp->inp_portalgo = index;
    return 0;
}

// Gives the block a port of the system's choosing and hashes it as bound. On failure the block is
// unchanged, which lets the callers undo just the local address they had set.
int inpcb_set_port(const sockaddr_in*, inpcb* inp, kauth_cred* cred)
{
    in_port_t port;
    TRY(portalgo_randport(&port, inp, cred));
    inp->inp_flags |= INP_ANONPORT;
    if (inp->inp_flags & INP_LOWPORT)
        inp->inp_table->inpt_lastlow = port;
    else
        inp->inp_table->inpt_lastport = port;
    // The selection answers in host order; the block keeps network order.
    inp->inp_lport = htons(port);
    inpcb_set_state(inp, INP_BOUND);
    return 0;
}

// The length is checked first: inpcb_bind() copies a whole sockaddr_in on the strength of it.
static int check_sin(const sockaddr* nam)
{
    if (nam->sa_len != sizeof(sockaddr_in))
        return EINVAL;
    if (nam->sa_family != AF_INET)
        return EAFNOSUPPORT;
    return 0;
}

// The rule is one-sided: a binder with uid 0 may share with anyone, but another user may not share
// a port held by uid 0.
bool inpcb_may_share(const socket* binder, const socket* holder)
{
    return binder->uidinfo->uid == 0 || holder->uidinfo->uid == binder->uidinfo->uid;
}

static int inpcb_bind_port(inpcb* inp, const sockaddr_in* sin, kauth_cred* cred)
{
    socket* so = inp->inp_socket;
    if (sin->sin_port == 0)
        return inpcb_set_port(sin, inp, cred);

    // An explicit port below the reserved limit needs the privilege; port 0 has already gone to
    // the selection, which makes its own check for low ports.
    if (ntohs(sin->sin_port) < IPPORT_RESERVED &&
        kauth_authorize_network(cred, KAUTH_NETWORK_BIND, KAUTH_NETWORK_BIND_RESERVED_PORT, so,
                                const_cast<sockaddr_in*>(sin)) != 0)
        return EACCES;

    // Sharing a port needs every sharer's consent; for groups SO_REUSEADDR is enough. With SO_REUSEADDR or
    // SO_REUSEPORT, and for a listener, only an exact match counts: a block that matches by a wildcard, such
    // as a connection of an earlier server in TIME-WAIT, does not keep the port from being bound again.
    const bool connection = so->proto->flags & PRF_CONNREQUIRED;
    const bool wildcard =
        !(so->options & (SO_REUSEADDR | SO_REUSEPORT)) && !(connection && so->options & SO_ACCEPTCONN);
    const bool group = IN_MULTICAST(ntohl(sin->sin_addr.s_addr));
    // For an ordinary address SO_REUSEADDR alone leaves this at zero. It only makes wildcard
    // matches of the same user harmless; an exact match is still refused.
    int reuse = so->options & SO_REUSEPORT;
    if (group && so->options & SO_REUSEADDR)
        reuse = SO_REUSEADDR | SO_REUSEPORT;
    inpcb_table* table = inp->inp_table;
    inpcb* other = inpcb_lookup_local(table, sin->sin_addr, sin->sin_port, wildcard, nullptr);
    // Another user's block counts by a wildcard too: a more specific bind would take its traffic.
    if (!other && !wildcard)
        if (inpcb* near = inpcb_lookup_local(table, sin->sin_addr, sin->sin_port, true, nullptr);
            near && !inpcb_may_share(so, near->inp_socket))
            other = near;
    // The holder must have set one of the options in the mask too; the binder's own flag is not
    // enough.
    if (other && !(reuse & other->inp_socket->options))
        return EADDRINUSE;
    if (other && !group && !inpcb_may_share(so, other->inp_socket))
        return EADDRINUSE;
    // Set only after all the checks, so a refused bind leaves no port in the block.
    inp->inp_lport = sin->sin_port;
    inpcb_set_state(inp, INP_BOUND);
    return 0;
}

int inpcb_bind(inpcb* inp, const sockaddr* nam, lwp* l)
{
    if (inp->inp_af != AF_INET)
        return EINVAL;
    // A block is bound once: either a port or an address already set refuses a second bind.
    if (inp->inp_lport || inp->inp_laddr.s_addr)
        return EINVAL;
    // Without a name the bind is to any address and port 0, so the system picks the port.
    sockaddr_in sin = make_sin(in_addr{0}, 0);
    if (nam) {
        TRY(check_sin(nam));
        memcpy(&sin, nam, sizeof sin);
    }
    const in_addr_t address = ntohl(sin.sin_addr.s_addr);
    // The wildcard and groups belong to no interface, and a block with INP_BINDANY may take
    // foreign addresses, so these skip the test for an address of ours.
    if (address != INADDR_ANY && !IN_MULTICAST(address) && !(inp->inp_flags & INP_BINDANY)) {
        // Addresses found on the list stay valid only inside this read section, so the flags are
        // tested in it as well.
        pserialize_read_guard reading;
        in_ifaddr* ia = in_get_ia(sin.sin_addr);
        // A broadcast address of ours will do for a datagram socket.
        if (!ia && !(inp->inp_socket->type == SOCK_DGRAM && [&] {
                for (in_ifaddr* candidate : in_ifaddrhead)
                    if (candidate->ia_dstaddr.sin_addr.s_addr == sin.sin_addr.s_addr &&
                        candidate->ia_ifa.ifa_ifp->if_flags & IFF_BROADCAST)
                        return true;
                return false;
            }()))
            return EADDRNOTAVAIL;
        if (ia && ia->ia4_flags & IN_IFF_DETACHED)
            return EADDRNOTAVAIL;
    }
    // The address goes in before the port, because both port selection and the bind chain read it.
    // It is taken out again if the port cannot be had, or the block would look bound to the next
    // call.
    inp->inp_laddr = sin.sin_addr;
    if (const int error = inpcb_bind_port(inp, &sin, l->cred)) {
        inp->inp_laddr.s_addr = 0;
        return error;
    }
    return 0;
}

in_ifaddr* in_selectsrc(const sockaddr_in* sin, route* ro, int soopts, ip_moptions* mopts, int* error,
                        psref* ref)
{
    *error = 0;
    // Held to the end of the function: it keeps the address valid until ifa_acquire() has taken a
    // lasting reference.
    pserialize_read_guard reading;
    in_ifaddr* ia = nullptr;
    const in_addr_t destination = ntohl(sin->sin_addr.s_addr);
    // A group with an interface chosen by the socket uses that interface's address. Without such a
    // choice it is looked up like other destinations.
    if (IN_MULTICAST(destination) && mopts && mopts->imo_multicast_if_index) {
        if (ifnet* ifp = if_byindex(mopts->imo_multicast_if_index))
            ia = in_get_ia_from_ifp(ifp);
    } else if (soopts & SO_DONTROUTE || destination == INADDR_BROADCAST) {
        const sockaddr* sa = reinterpret_cast<const sockaddr*>(sin);
        // First an interface whose far end or broadcast address is the destination, then one on
        // the same network, and failing both the first interface that can broadcast.
        if (ifaddr* ifa = ifa_ifwithdstaddr(sa); ifa && ifa->ifa_addr->sa_family == AF_INET)
            ia = ifatoia(ifa);
        else if (ifaddr* net = ifa_ifwithnet(sa); net && net->ifa_addr->sa_family == AF_INET)
            ia = ifatoia(net);
        else
            for (in_ifaddr* candidate : in_ifaddrhead)
                if (candidate->ia_ifa.ifa_ifp->if_flags & IFF_BROADCAST) {
                    ia = candidate;
                    break;
                }
    } else if (rtentry* rt = rtcache_lookup(ro, reinterpret_cast<const sockaddr*>(sin))) {
        // The route's own address is preferred; if it has none for IPv4, the address comes from
        // the route's interface.
        if (rt->rt_ifa && rt->rt_ifa->ifa_addr->sa_family == AF_INET)
            ia = ifatoia(rt->rt_ifa);
        else
            ia = in_get_ia_from_ifp(rt->rt_ifp);
        rtcache_unref(rt, ro);
    }
    if (!ia) {
        *error = IN_MULTICAST(destination) ? EADDRNOTAVAIL : EHOSTUNREACH;
        return nullptr;
    }
    // The caller gets a referenced address and must give it back with ifa_release(), as
    // inpcb_connect() does. On failure nothing is held and the error is set.
    ifa_acquire(&ia->ia_ifa, ref);
    return ia;
}

// Works on local copies of both addresses until the connection is known to be unique, so the
// earlier failures leave the block as it was.
int inpcb_connect(inpcb* inp, const sockaddr_in* sin, lwp* l)
{
    if (inp->inp_af != AF_INET)
        return EINVAL;
    TRY(check_sin(reinterpret_cast<const sockaddr*>(sin)));
    if (sin->sin_port == 0)
        return EADDRNOTAVAIL;

    in_addr faddr = sin->sin_addr;
    if (!in_ifaddrhead.empty()) {
        // Our own primary address stands for "any"; the first broadcast address for the limited one.
        in_ifaddr* first = in_ifaddrhead.first();
        if (faddr.s_addr == 0)
            faddr = first->ia_addr.sin_addr;
        else if (faddr.s_addr == htonl(INADDR_BROADCAST) && first->ia_ifa.ifa_ifp->if_flags & IFF_BROADCAST &&
                 first->ia_dstaddr.sin_addr.s_addr)
            faddr = first->ia_dstaddr.sin_addr;
    }

    in_addr laddr = inp->inp_laddr;
    if (laddr.s_addr == 0) {
        int error;
        psref ref;
        // The source is chosen for the destination as replaced above, not for the one the caller
        // passed.
        sockaddr_in to = *sin;
        to.sin_addr = faddr;
        in_ifaddr* ia =
            in_selectsrc(&to, &inp->inp_route, inp->inp_socket->options, inp->inp_moptions, &error, &ref);
        if (!ia)
            return error;
        laddr = ia->ia_addr.sin_addr;
        ifa_release(&ia->ia_ifa, &ref);
    }
    // Both ends together must be unique in the table, or inpcb_lookup() could deliver to only one
    // of the two blocks.
    if (inpcb_lookup(inp->inp_table, faddr, sin->sin_port, laddr, inp->inp_lport, nullptr))
        return EADDRINUSE;
    if (inp->inp_laddr.s_addr == 0) {
        // With inp_bindportonsend set no port is chosen here, and the block is connected with its
        // local port still zero.
        if (inp->inp_lport == 0 && !inp->inp_bindportonsend) {
            // Stored before the port is chosen, so that the search looks for conflicts on this
            // address; taken back if no port is free.
            inp->inp_laddr = laddr;
            if (const int error = inpcb_set_port(nullptr, inp, l->cred)) {
                inp->inp_laddr.s_addr = 0;
                return error;
            }
        }
        inp->inp_laddr = laddr;
        inp->inp_laddr_chosen = true;
    } else if (inp->inp_lport == 0 && !inp->inp_bindportonsend)
        TRY(inpcb_set_port(nullptr, inp, l->cred));
    inp->inp_faddr = faddr;
    inp->inp_fport = sin->sin_port;
    // The block may still be on a bind chain picked by its old address. inpcb_set_state() unlinks
    // it from there before using the new fields.
    inpcb_set_state(inp, INP_CONNECTED);
    return 0;
}

// Falls back to bound if a port is held, else to attached; the local address and port stay. A
// block whose socket has no descriptor left is destroyed, so the caller must not use the pointer
// afterwards.
void inpcb_disconnect(inpcb* inp)
{
    inp->inp_faddr.s_addr = 0;
    inp->inp_fport = 0;
    inpcb_set_state(inp, inp->inp_lport ? INP_BOUND : INP_ATTACHED);
    if (inp->inp_socket->state & SS_NOFDREF)
        inpcb_destroy(inp);
}

void inpcb_fetch_sockaddr(const inpcb* inp, sockaddr_in* sin)
{
    *sin = make_sin(inp->inp_laddr, inp->inp_lport);
}

void inpcb_fetch_peeraddr(const inpcb* inp, sockaddr_in* sin)
{
    *sin = make_sin(inp->inp_faddr, inp->inp_fport);
}

int inpcb_usrreq_peeraddr(socket* so, sockaddr_buffer* peer)
{
    inpcb_fetch_peeraddr(static_cast<const inpcb*>(so->pcb), reinterpret_cast<sockaddr_in*>(peer));
    return 0;
}

int inpcb_usrreq_sockaddr(socket* so, sockaddr_buffer* name)
{
    inpcb_fetch_sockaddr(static_cast<const inpcb*>(so->pcb), reinterpret_cast<sockaddr_in*>(name));
    return 0;
}

int inpcb_usrreq_shutdown(socket* so)
{
    socantsendmore(so);
    return 0;
}

// Called by if_detach(), which holds softnet_lock.
void inpcb_purge_interface(inpcb_table* table, ifnet* ifp)
{
    // The memberships go first, since leaving them lets softnet_lock go. The cached routes go
    // last, which also catches one that a socket cached meanwhile.
    inpcb_purgeif0(table, ifp);
    in_purgeif(ifp);
    inpcb_purgeif(table, ifp);
}

static void notify_default(inpcb* inp, int error)
{
    socket* so = inp->inp_socket;
    so->error = error;
    sorwakeup(so);
    sowwakeup(so);
}

// Tells the blocks that match both ends exactly and answers how many there were. An unset foreign
// address would match unconnected blocks, so it reaches none, and so does an error of zero.
int inpcb_notify(inpcb_table* table, in_addr faddr, in_port_t fport, in_addr laddr, in_port_t lport,
                 int error, void (*notify)(inpcb*, int))
{
    if (faddr.s_addr == 0 || !error)
        return 0;
    int count = 0;
    // The callback may destroy the block it is given, so the walk has to allow for removal of the
    // current one.
    for (inpcb* inp : table->inpt_queue.removable()) {
        if (inp->inp_af != AF_INET || inp->inp_faddr.s_addr != faddr.s_addr || inp->inp_fport != fport ||
            inp->inp_lport != lport || inp->inp_laddr.s_addr != laddr.s_addr)
            continue;
        (notify ? notify : notify_default)(inp, error);
        count++;
    }
    return count;
}

// Matches on the foreign address alone, for errors that concern a host and not one connection.
void inpcb_notifyall(inpcb_table* table, in_addr faddr, int error, void (*notify)(inpcb*, int))
{
    if (faddr.s_addr == 0)
        return;
    for (inpcb* inp : table->inpt_queue.removable())
        if (inp->inp_af == AF_INET && inp->inp_faddr.s_addr == faddr.s_addr)
            (notify ? notify : notify_default)(inp, error);
}

// Leaving a group lets softnet_lock go while the driver changes its filter, and meanwhile sockets may close
// and leave or join groups: each membership is taken off its socket before it is left, and the walk starts
// again after each leave.
void inpcb_purgeif0(inpcb_table* table, ifnet* ifp)
{
    for (;;) {
        in_multi* taken = nullptr;
        for (inpcb* inp : table->inpt_queue)
            if (inp->inp_af == AF_INET && (taken = in_takeifmcast(inp->inp_moptions, ifp)))
                break;
        if (!taken)
            return;
        in_delmulti(taken);
    }
}

void inpcb_purgeif(inpcb_table* table, ifnet* ifp)
{
    for (inpcb* inp : table->inpt_queue) {
        if (inp->inp_af != AF_INET)
            continue;
        rtentry* rt = rtcache_validate(&inp->inp_route);
        if (rt && rt->rt_ifp == ifp)
            rtcache_free(&inp->inp_route);
        if (rt)
            rtcache_unref(rt, &inp->inp_route);
    }
}

// The route failed us: a dynamic one goes, and the next send looks again.
void inpcb_losing(inpcb* inp)
{
    if (inp->inp_af != AF_INET)
        return;
    // The message is sent while the route is still referenced, since it points at the route's
    // gateway and mask.
    if (rtentry* rt = rtcache_validate(&inp->inp_route)) {
        rt_addrinfo info{};
        info.rti_info[RTAX_DST] = rtcache_getdst(&inp->inp_route);
        info.rti_info[RTAX_GATEWAY] = rt->rt_gateway;
        info.rti_info[RTAX_NETMASK] = rt_mask(rt);
        rt_missmsg(RTM_LOSING, &info, rt->rt_flags, 0);
        if (rt->rt_flags & RTF_DYNAMIC)
            (void)rtrequest(RTM_DELETE, rt_getkey(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, nullptr);
        rtcache_unref(rt, &inp->inp_route);
    }
    // Emptied even when no valid route was found. Static routes stay in the table and may be found
    // again.
    rtcache_free(&inp->inp_route);
}

void inpcb_rtchange(inpcb* inp, int) { rtcache_free(&inp->inp_route); }

// Answers the cached route if it is still valid, else looks one up for the foreign address. A
// route that is returned carries a reference, which the caller gives back with
// inpcb_rtentry_unref(). An unconnected block has no destination to look up and gets null.
rtentry* inpcb_rtentry(inpcb* inp)
{
    if (inp->inp_af != AF_INET)
        return nullptr;
    if (rtentry* rt = rtcache_validate(&inp->inp_route))
        return rt;
    if (inp->inp_faddr.s_addr == 0)
        return nullptr;
    const sockaddr_in dst = make_sin(inp->inp_faddr, 0);
    return rtcache_lookup(&inp->inp_route, reinterpret_cast<const sockaddr*>(&dst));
}

void inpcb_rtentry_unref(rtentry* rt, inpcb* inp) { rtcache_unref(rt, &inp->inp_route); }

// Listings.

static void describe(const inpcb* inp, kinfo_pcb* record, bool expose)
{
    const socket* so = inp->inp_socket;
    // Cleared whole, since the record is copied out to the user: unused address bytes and padding
    // must not carry old kernel memory.
    memset(record, 0, sizeof *record);
    record->pcb = sysctl_export_address(inp, expose);
    record->protocol_pcb = sysctl_export_address(inp->inp_ppcb, expose);
    record->socket = sysctl_export_address(so, expose);
    record->family = uint32_t(inp->inp_af);
    record->type = uint32_t(so->type);
    record->protocol = uint32_t(so->proto->protocol);
    record->pcb_flags = uint32_t(inp->inp_flags);
    record->socket_state = uint32_t(so->state);
    record->protocol_state = uint32_t(inp->inp_state);
    record->receive_queue = so->rcv.used.bytes;
    record->send_queue = so->snd.used.bytes;
    if (inp->inp_af == AF_INET) {
        const sockaddr_in local = make_sin(inp->inp_laddr, inp->inp_lport),
                          peer = make_sin(inp->inp_faddr, inp->inp_fport);
        memcpy(record->local_address, &local, sizeof local);
        memcpy(record->peer_address, &peer, sizeof peer);
    } else if (inp->inp_af == AF_INET6) {
        // As the block keeps them: a link-scoped address carries its zone inside.
        const auto v6 = [](const uint8_t* address, in_port_t port) {
            sockaddr_in6 sin6{};
            sin6.sin6_len = sizeof sin6;
            sin6.sin6_family = AF_INET6;
            sin6.sin6_port = port;
            memcpy(&sin6.sin6_addr, address, sizeof sin6.sin6_addr);
            return sin6;
        };
        const sockaddr_in6 local = v6(inp->in6p_ip6.ip6_src, inp->inp_lport),
                           peer = v6(inp->in6p_ip6.ip6_dst, inp->inp_fport);
        memcpy(record->local_address, &local, sizeof local);
        memcpy(record->peer_address, &peer, sizeof peer);
    }
}

// The TCP code fills in its own state and flags.
[[gnu::weak]] void tcp_describe_pcb(const inpcb*, kinfo_pcb*) {}

int sysctl_inpcblist(const sysctl_request& rq)
{
    if (rq.is_query())
        return sysctl_query(rq);
    // The name holds four numbers; the third has to be the size of a record, so a caller built
    // with another layout is refused. A caller asking only for the length is spared that test.
    if (rq.namelen != 4 || (rq.oldp && rq.name[2] != int(sizeof(kinfo_pcb))))
        return EINVAL;
    auto* table = static_cast<inpcb_table*>(rq.node->sysctl_data);
    const int family = rq.oname[1];
    // A negative count is taken as zero, which makes the capacity zero: nothing is copied, but the
    // blocks are still counted.
    const size_t wanted = size_t(max(rq.name[3], 0));
    const bool expose = get_expose_address(curproc());

    // Gathered under the lock, copied out without it.
    size_t capacity;
    {
        mutex_guard net(softnet_lock);
        capacity = table->inpt_queue.count();
    }
    // The estimate covers blocks of both families and adds an eighth and one more, for sockets
    // opened before the next call: 16 blocks give 16 + 2 + 1 = 19 records.
    if (!rq.oldp) {
        *rq.oldlenp = (capacity + capacity / 8 + 1) * sizeof(kinfo_pcb);
        return 0;
    }
    // Eight spare records allow for blocks created between the count and the walk. The allocation
    // may sleep, so it is made with softnet_lock released.
    capacity = min(capacity + 8, wanted);
    auto* records =
        capacity ? static_cast<kinfo_pcb*>(kmem_alloc(capacity * sizeof(kinfo_pcb), KM_SLEEP)) : nullptr;
    size_t filled = 0, total = 0;
    {
        sysctl_unlocked unlocked;
        mutex_guard net(softnet_lock);
        for (const inpcb* inp : table->inpt_queue) {
            if (inp->inp_af != family)
                continue;
            // Blocks that the caller may not see are left out of the count too, so the length does
            // not give them away.
            if (kauth_authorize_network(curlwp->cred, KAUTH_NETWORK_SOCKET, KAUTH_NETWORK_SOCKET_VIEW,
                                        inp->inp_socket) != 0)
                continue;
            // Counting goes on after the buffer is full. If records were left over, the length
            // reported at the end is the room for all of them and some spare: 40 blocks give 46
            // records.
            total++;
            if (filled < capacity) {
                describe(inp, &records[filled], expose);
                tcp_describe_pcb(inp, &records[filled]);
                filled++;
            }
        }
    }
    sysctl_output out(rq);
    int error = 0;
    // Copying out can fault and sleep, so it works from the gathered records with no lock of this
    // function held, and stops at the first error.
    for (size_t i = 0; i < filled && !error; i++)
        error = out.put(&records[i], sizeof(kinfo_pcb));
    if (records)
        kmem_free(records, capacity * sizeof(kinfo_pcb));
    *rq.oldlenp = filled < total ? (total + total / 8 + 1) * sizeof(kinfo_pcb) : out.written();
    return error;
}
