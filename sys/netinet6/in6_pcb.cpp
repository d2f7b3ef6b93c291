// Control blocks of IPv6 sockets: the bind and connect rules with their wildcard and IPv4-mapped cases, the
// look-ups that input and bind use, and the delivery of error reports.
#include "netinet6/in6_pcb.h"

#include "abi/socket.h"
#include "kern/entropy/cprng.h"
#include "kern/proc/lwp.h"
#include "kern/proc/uidinfo.h"
#include "kern/security/kauth.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/prc.h"
#include "netinet/in_var.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/scope6_var.h"

static bool is_v6(const inpcb* inp) { return inp->inp_af == AF_INET6; }
static bool v6only(const inpcb* inp) { return inp->inp_flags & IN6P_IPV6_V6ONLY; }
static bool same(const in6_addr& a, const in6_addr& b) { return memcmp(&a, &b, sizeof a) == 0; }
static bool mapped(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(a); }
static bool unspecified(const in6_addr& a) { return IN6_IS_ADDR_UNSPECIFIED(a); }

static in_addr v4_part(const in6_addr& a)
{
    in_addr v4;
    memcpy(&v4, &a.s6_addr[12], sizeof v4);
    return v4;
}

// The address's four words as they lie in memory, folded; it may sit at any alignment.
static uint32_t fold(const in6_addr& a)
{
    uint32_t words[4];
    memcpy(words, &a, sizeof words);
    return words[0] ^ words[1] ^ words[2] ^ words[3];
}

static inpcb_hash& bound_chain(inpcb_table* table, const in6_addr& laddr, in_port_t lport)
{
    return table->inpt_bindhashtbl[(fold(laddr) + ntohs(lport)) & table->inpt_bindhash];
}

static inpcb_hash& connected_chain(inpcb_table* table, const in6_addr& faddr, in_port_t fport,
                                   const in6_addr& laddr, in_port_t lport)
{
    const uint32_t key = fold(faddr) + ntohs(fport) + fold(laddr) + ntohs(lport);
    return table->inpt_bindhashtbl[key & table->inpt_bindhash];
}

static inpcb_port_hash& port_chain(inpcb_table* table, in_port_t lport)
{
    return table->inpt_porthashtbl[ntohs(lport) & table->inpt_porthash];
}

static void move_to_port_chain_head(inpcb* inp)
{
    if (inp->inp_lhash.linked())
        inpcb_port_hash::remove(inp);
    port_chain(inp->inp_table, inp->inp_lport).push_front(inp);
}

void in6pcb_init(inpcb_table* table, int bind_hash_size, int connect_hash_size)
{
    inpcb_init(table, bind_hash_size, connect_hash_size);
    table->inpt_lastport = in_port_t(ip6_anonportmax);
}

void in6pcb_set_state(inpcb* inp, inpcb_state state)
{
    if (!is_v6(inp))
        return;
    if (inp->inp_state >= INP_BOUND && inp->inp_hash.linked())
        inpcb_hash::remove(inp);
    inpcb_table* table = inp->inp_table;
    if (state == INP_BOUND)
        bound_chain(table, in6p_laddr(inp), inp->inp_lport).push_front(inp);
    else if (state == INP_CONNECTED)
        connected_chain(table, in6p_faddr(inp), inp->inp_fport, in6p_laddr(inp), inp->inp_lport)
            .push_front(inp);
    inp->inp_state = state;
}

// Ports.

int in6pcb_set_port(const sockaddr_in6* sin6, inpcb* inp, lwp* l)
{
    const bool low = inp->inp_flags & IN6P_LOWPORT;
    if (kauth_authorize_network(l->cred, KAUTH_NETWORK_BIND,
                                low ? KAUTH_NETWORK_BIND_RESERVED_PORT : KAUTH_NETWORK_BIND_PORT,
                                inp->inp_socket, const_cast<sockaddr_in6*>(sin6)) != 0)
        return EACCES;
    in_port_t port;
    TRY(portalgo_randport(&port, inp, l->cred));
    inp->inp_flags |= IN6P_ANONPORT;
    if (low)
        inp->inp_table->inpt_lastlow = port;
    else
        inp->inp_table->inpt_lastport = port;
    inp->inp_lport = htons(port);
    in6pcb_set_state(inp, INP_BOUND);
    // Bind looks for conflicts in the port hash, so an anonymous port must be found there too.
    move_to_port_chain_head(inp);
    return 0;
}

int in6pcb_bind_port(inpcb* inp, const sockaddr_in6* sin6, lwp* l)
{
    socket* so = inp->inp_socket;
    const bool connection = so->proto->flags & PRF_CONNREQUIRED;
    const bool wildcard =
        !(so->options & (SO_REUSEADDR | SO_REUSEPORT)) && !(connection && so->options & SO_ACCEPTCONN);
    int reuse = so->options & SO_REUSEPORT;

    if (sin6->sin6_port != 0) {
        const bool privileged = ntohs(sin6->sin6_port) < IPPORT_RESERVED;
        if (kauth_authorize_network(l->cred, KAUTH_NETWORK_BIND,
                                    privileged ? KAUTH_NETWORK_BIND_RESERVED_PORT : KAUTH_NETWORK_BIND_PORT,
                                    so, const_cast<sockaddr_in6*>(sin6)) != 0)
            return EACCES;
        const bool group = IN6_IS_ADDR_MULTICAST(sin6->sin6_addr);
        if (group && so->options & (SO_REUSEADDR | SO_REUSEPORT))
            reuse = SO_REUSEADDR | SO_REUSEPORT;

        const auto refused = [&](const inpcb* other, const vestigial_inpcb& vestige) {
            if (other)
                return !(other->inp_socket->options & reuse) ||
                       (!group && !inpcb_may_share(so, other->inp_socket));
            return vestige.valid && !(reuse && vestige.reuse_port);
        };
        // Another user's block counts by a wildcard too: a more specific bind would take its traffic. Only
        // live blocks are looked at for that, not the vestiges of connections.
        vestigial_inpcb vestige{};
        const auto guarded = [&](auto lookup) {
            const inpcb* other = lookup(wildcard, &vestige);
            if (!other && !wildcard)
                if (const inpcb* near = lookup(true, nullptr); near && !inpcb_may_share(so, near->inp_socket))
                    other = near;
            return other;
        };
        if (mapped(sin6->sin6_addr)) {
            const inpcb* other = guarded([&](bool wildcard_ok, vestigial_inpcb* seen) {
                return inpcb_lookup_local(inp->inp_table, v4_part(sin6->sin6_addr), sin6->sin6_port,
                                          wildcard_ok, seen);
            });
            if (refused(other, vestige))
                return EADDRINUSE;
        }
        const inpcb* other = guarded([&](bool wildcard_ok, vestigial_inpcb* seen) {
            return in6pcb_lookup_local(inp->inp_table, sin6->sin6_addr, sin6->sin6_port, wildcard_ok, seen);
        });
        if (refused(other, vestige))
            return EADDRINUSE;
    }

    if (sin6->sin6_port == 0)
        TRY(in6pcb_set_port(sin6, inp, l));
    else {
        inp->inp_lport = sin6->sin6_port;
        inpcb_set_state(inp, INP_BOUND);
    }
    move_to_port_chain_head(inp);
    return 0;
}

// Whether the block may take `address` as its local one.
static int check_local_address(inpcb* inp, const sockaddr_in6* sin6)
{
    pserialize_read_guard reading;
    const in6_addr& address = sin6->sin6_addr;
    const bool bindany = inp->inp_flags & IN6P_BINDANY;
    if (mapped(address)) {
        if (v6only(inp))
            return EINVAL;
        const in_addr v4 = v4_part(address);
        if (v4.s_addr != 0 && !IN_MULTICAST(ntohl(v4.s_addr))) {
            sockaddr_in sin{};
            sin.sin_len = sizeof sin;
            sin.sin_family = AF_INET;
            sin.sin_addr = v4;
            if (!ifa_ifwithaddr(reinterpret_cast<const sockaddr*>(&sin)) && !bindany)
                return EADDRNOTAVAIL;
        }
        return 0;
    }
    if (IN6_IS_ADDR_MULTICAST(address) || unspecified(address))
        return 0;
    if (inp->inp_flags & IN6P_FAITH)
        return 0;
    ifaddr* ifa = ifa_ifwithaddr(reinterpret_cast<const sockaddr*>(sin6));
    if (!ifa)
        return bindany ? 0 : EADDRNOTAVAIL;
    if (ifatoia6(ifa)->ia6_flags & (IN6_IFF_ANYCAST | IN6_IFF_DUPLICATED))
        return EADDRNOTAVAIL;
    return 0;
}

int in6pcb_bind(inpcb* inp, const sockaddr* nam, lwp* l)
{
    if (!is_v6(inp))
        return EINVAL;
    if (inp->inp_lport || !(unspecified(in6p_laddr(inp)) || same(in6p_laddr(inp), in6addr_v4mapped_any)))
        return EINVAL;
    sockaddr_in6 sin6 = in6_any;
    if (nam) {
        if (nam->sa_len != sizeof(sockaddr_in6))
            return EINVAL;
        memcpy(&sin6, nam, sizeof sin6);
        if (sin6.sin6_family != AF_INET6)
            return EAFNOSUPPORT;
        TRY(sa6_embedscope(&sin6, ip6_use_defzone));
        TRY(check_local_address(inp, &sin6));
    }
    in6p_laddr(inp) = sin6.sin6_addr;
    if (const int error = in6pcb_bind_port(inp, &sin6, l)) {
        in6p_laddr(inp) = in6_addr{};
        return error;
    }
    return 0;
}

// Connecting.

static int connect_to(inpcb* inp, const sockaddr* nam, lwp* l)
{
    if (!is_v6(inp) || nam->sa_len != sizeof(sockaddr_in6))
        return EINVAL;
    if (nam->sa_family != AF_INET6)
        return EAFNOSUPPORT;
    sockaddr_in6 dst;
    memcpy(&dst, nam, sizeof dst);
    if (dst.sin6_port == 0)
        return EADDRNOTAVAIL;
    if (IN6_IS_ADDR_MULTICAST(dst.sin6_addr) && inp->inp_socket->type == SOCK_STREAM)
        return EADDRNOTAVAIL;
    const bool ambiguous = dst.sin6_scope_id == 0 && !ip6_use_defzone;
    TRY(sa6_embedscope(&dst, ip6_use_defzone));

    if (mapped(dst.sin6_addr)) {
        if (v6only(inp))
            return EINVAL;
        if (unspecified(in6p_laddr(inp)))
            in6p_laddr(inp) = in6addr_v4mapped_any;
        else if (!mapped(in6p_laddr(inp)))
            return EINVAL;
    } else if (mapped(in6p_laddr(inp)))
        return EINVAL;

    in6_addr source;
    ifnet* ifp = nullptr;
    psref ref;
    if (same(in6p_laddr(inp), in6addr_v4mapped_any)) {
        sockaddr_in sin{};
        in6_sin6_2_sin(&sin, &dst);
        int error;
        psref ia_ref;
        in_ifaddr* ia =
            in_selectsrc(&sin, &inp->inp_route, inp->inp_socket->options, inp->inp_moptions, &error, &ia_ref);
        if (!ia)
            return error ? error : EADDRNOTAVAIL;
        in6_in_2_v4mapin6(ia->ia_addr.sin_addr, source);
        ifa_release(&ia->ia_ifa, &ia_ref);
    } else {
        int error = in6_selectsrc(&dst, inp->in6p_outputopts, inp->in6p_moptions, &inp->inp_route,
                                  &in6p_laddr(inp), &ifp, &ref, &source);
        const bool found = error == 0;
        if (ifp && ambiguous) {
            error = in6_setscope(dst.sin6_addr, ifp, nullptr);
            if (error) {
                if_put(ifp, &ref);
                return error;
            }
        }
        if (!found) {
            if (ifp)
                if_put(ifp, &ref);
            return error ? error : EADDRNOTAVAIL;
        }
    }
    inp->in6p_ip6.ip6_hlim = uint8_t(ifp ? in6pcb_selecthlim(inp, ifp) : in6pcb_selecthlim_rt(inp));
    if (ifp)
        if_put(ifp, &ref);

    const bool local_open = unspecified(in6p_laddr(inp)) || same(in6p_laddr(inp), in6addr_v4mapped_any);
    vestigial_inpcb vestige{};
    if (in6pcb_lookup(inp->inp_table, dst.sin6_addr, dst.sin6_port, local_open ? source : in6p_laddr(inp),
                      inp->inp_lport, 0, &vestige) ||
        vestige.valid)
        return EADDRINUSE;
    if (local_open) {
        if (inp->inp_lport == 0 && !inp->inp_bindportonsend)
            TRY(in6pcb_bind(inp, nullptr, l));
        in6p_laddr(inp) = source;
    }
    in6p_faddr(inp) = dst.sin6_addr;
    inp->inp_fport = dst.sin6_port;
    if (inp->inp_bindportonsend) {
        sockaddr_in6 local = in6_any;
        local.sin6_addr = in6p_laddr(inp);
        TRY(in6pcb_bind_port(inp, &local, l));
    }
    inpcb_set_state(inp, INP_CONNECTED);
    inp->in6p_ip6.ip6_flow &= ~htonl(IPV6_FLOWLABEL_MASK);
    if (ip6_auto_flowlabel)
        inp->in6p_ip6.ip6_flow |= htonl(cprng_fast32() & IPV6_FLOWLABEL_MASK);
    return 0;
}

int in6pcb_connect(inpcb* inp, const sockaddr* nam, lwp* l)
{
    // A connect that fails leaves the local address as it found it: an IPv4-mapped peer marks an open one as
    // IPv4's on the way, which would refuse every IPv6 peer and source afterwards.
    const in6_addr local = in6p_laddr(inp);
    const int error = connect_to(inp, nam, l);
    if (error)
        in6p_laddr(inp) = local;
    else if (!same(local, in6p_laddr(inp))) {
        inp->inp_laddr_chosen = true;
        inp->inp_laddr_was_v4 = same(local, in6addr_v4mapped_any);
    }
    return error;
}

void in6pcb_disconnect(inpcb* inp)
{
    in6p_faddr(inp) = in6_addr{};
    inp->inp_fport = 0;
    inpcb_set_state(inp, INP_BOUND);
    inp->in6p_ip6.ip6_flow &= ~htonl(IPV6_FLOWLABEL_MASK);
    if (inp->inp_socket->state & SS_NOFDREF)
        inpcb_destroy(inp);
}

// Look-ups.

// How far a block of the port is from an exact match for `laddr`; -1 when it cannot match at all.
static int wildcards_of(const inpcb* inp, const in6_addr& laddr)
{
    const in6_addr& local = in6p_laddr(inp);
    const in6_addr& foreign = in6p_faddr(inp);
    if (mapped(foreign) && v6only(inp))
        return -1;
    int w = unspecified(foreign) ? 0 : 1;
    if (mapped(local)) {
        if (v6only(inp) || !mapped(laddr))
            return -1;
        w = mapped(foreign) && v4_part(foreign).s_addr != 0 ? 1 : 0;
        const in_addr mine = v4_part(local), wanted = v4_part(laddr);
        if (mine.s_addr == 0) {
            if (wanted.s_addr != 0)
                w++;
        } else if (wanted.s_addr == 0)
            w++;
        else if (mine.s_addr != wanted.s_addr)
            return -1;
        return w;
    }
    if (mapped(laddr) && v6only(inp))
        return -1;
    if (unspecified(local)) {
        if (!unspecified(laddr))
            w++;
    } else if (unspecified(laddr))
        w++;
    else if (!same(local, laddr))
        return -1;
    return w;
}

// The same score for a vestige of a closed connection.
static int wildcards_of(const vestigial_inpcb& v, const in6_addr& laddr)
{
    const in6_addr& local = *reinterpret_cast<const in6_addr*>(v.laddr6);
    const in6_addr& foreign = *reinterpret_cast<const in6_addr*>(v.faddr6);
    int w = unspecified(foreign) ? 0 : 1;
    if (unspecified(local)) {
        if (!unspecified(laddr))
            w++;
    } else if (mapped(laddr) && v.v6only)
        return -1;
    else if (unspecified(laddr))
        w++;
    else if (!same(local, laddr))
        return -1;
    return w;
}

inpcb* in6pcb_lookup_local(inpcb_table* table, const in6_addr& laddr, in_port_t lport, bool wildcard_ok,
                           vestigial_inpcb* vestige)
{
    if (vestige)
        vestige->valid = false;
    inpcb* best = nullptr;
    int best_wildcards = 3;
    for (inpcb* inp : port_chain(table, lport)) {
        if (!is_v6(inp) || inp->inp_lport != lport)
            continue;
        const int w = wildcards_of(inp, laddr);
        if (w < 0 || (w > 0 && !wildcard_ok))
            continue;
        if (w < best_wildcards) {
            best = inp;
            best_wildcards = w;
            if (w == 0)
                return best;
        }
    }
    if (vestige && table->vestige && table->vestige->next_port6) {
        vestigial_inpcb entry{}, found{};
        bool have = false;
        void* cookie = nullptr;
        while (table->vestige->next_port6(table, lport, &entry, &cookie)) {
            if (entry.lport != lport)
                continue;
            const int w = wildcards_of(entry, laddr);
            if (w < 0 || (w > 0 && !wildcard_ok))
                continue;
            if (w < best_wildcards) {
                best_wildcards = w;
                found = entry;
                have = true;
            }
        }
        if (have) {
            *vestige = found;
            vestige->valid = true;
            return nullptr;
        }
    }
    return best;
}

inpcb* in6pcb_lookup(inpcb_table* table, const in6_addr& faddr, in_port_t fport, const in6_addr& laddr,
                     in_port_t lport, int, vestigial_inpcb* vestige)
{
    if (vestige)
        vestige->valid = false;
    const bool either_mapped = mapped(faddr) || mapped(laddr);
    for (inpcb* inp : connected_chain(table, faddr, fport, laddr, lport)) {
        if (!is_v6(inp) || inp->inp_fport != fport || inp->inp_lport != lport)
            continue;
        if (unspecified(in6p_faddr(inp)) || !same(in6p_faddr(inp), faddr) || unspecified(in6p_laddr(inp)) ||
            !same(in6p_laddr(inp), laddr))
            continue;
        if (v6only(inp) && either_mapped)
            continue;
        return inp;
    }
    if (vestige && table->vestige && table->vestige->lookup6)
        (void)table->vestige->lookup6(faddr.s6_addr, fport, laddr.s6_addr, lport, vestige);
    return nullptr;
}

inpcb* in6pcb_lookup_bound(inpcb_table* table, const in6_addr& laddr, in_port_t lport, int translated_only)
{
    const bool wanted_mapped = mapped(laddr);
    const auto pass = [&](const in6_addr& key, auto accept) -> inpcb* {
        inpcb_hash& chain = bound_chain(table, key, lport);
        for (inpcb* inp : chain) {
            if (!is_v6(inp) || inp->inp_fport != 0 || inp->inp_lport != lport)
                continue;
            if (translated_only && !(inp->inp_flags & IN6P_FAITH))
                continue;
            if (!accept(inp))
                continue;
            if (chain.first() != inp) {
                inpcb_hash::remove(inp);
                chain.push_front(inp);
            }
            return inp;
        }
        return nullptr;
    };
    if (inpcb* exact = pass(laddr, [&](const inpcb* inp) {
            return same(in6p_laddr(inp), laddr) && !(wanted_mapped && v6only(inp));
        }))
        return exact;
    if (wanted_mapped)
        if (inpcb* any4 = pass(in6addr_v4mapped_any, [&](const inpcb* inp) {
                return !v6only(inp) && same(in6p_laddr(inp), in6addr_v4mapped_any);
            }))
            return any4;
    return pass(in6_addr{}, [&](const inpcb* inp) {
        return unspecified(in6p_laddr(inp)) && !(wanted_mapped && v6only(inp));
    });
}

// Errors.

// What an error report without a source stands for: any address, any port, no flow.
static constexpr const sockaddr_in6& sa6_any = in6_any;

int in6pcb_notify(inpcb_table* table, const sockaddr* dst, in_port_t fport, const sockaddr* src,
                  in_port_t lport, int command, void* command_argument, void (*notify)(inpcb*, int))
{
    if (unsigned(command) >= PRC_NCMDS6 || dst->sa_family != AF_INET6)
        return 0;
    const auto* destination = reinterpret_cast<const sockaddr_in6*>(dst);
    if (unspecified(destination->sin6_addr))
        return 0;
    sockaddr_in6 source = src ? *reinterpret_cast<const sockaddr_in6*>(src) : sa6_any;
    const uint32_t flow_key = source.sin6_flowinfo;
    const bool redirect = PRC_IS_REDIRECT(command);
    if (redirect || command == PRC_HOSTDEAD) {
        fport = lport = 0;
        source.sin6_addr = in6_addr{};
        if (redirect)
            notify = in6pcb_rtchange;
    }
    const int error = inet6ctlerrmap[command];
    int count = 0;
    for (inpcb* inp : table->inpt_queue.removable()) {
        if (!is_v6(inp))
            continue;
        const auto tell = [&] {
            if (notify)
                notify(inp, error);
            count++;
        };
        if (redirect || command == PRC_HOSTDEAD) {
            if (unspecified(in6p_laddr(inp))) {
                if (rtentry* rt = rtcache_validate(&inp->inp_route)) {
                    const auto* cached =
                        reinterpret_cast<const sockaddr_in6*>(rtcache_getdst(&inp->inp_route));
                    const bool match = !(rt->rt_flags & RTF_HOST) && cached &&
                                       cached->sin6_family == AF_INET6 &&
                                       same(cached->sin6_addr, destination->sin6_addr);
                    rtcache_unref(rt, &inp->inp_route);
                    if (match) {
                        tell();
                        continue;
                    }
                }
            }
        }
        if (command == PRC_MSGSIZE && inp->inp_flags & IN6P_MTU &&
            (unspecified(in6p_faddr(inp)) || same(in6p_faddr(inp), destination->sin6_addr)))
            ip6_notify_pmtu(inp, destination, static_cast<const uint32_t*>(command_argument));
        if (!inp->inp_socket)
            continue;
        if (lport == 0 && fport == 0 && flow_key != 0 &&
            (inp->in6p_ip6.ip6_flow & htonl(IPV6_FLOWLABEL_MASK)) == flow_key &&
            same(in6p_laddr(inp), source.sin6_addr)) {
            tell();
            continue;
        }
        if (!same(in6p_faddr(inp), destination->sin6_addr))
            continue;
        if (lport && inp->inp_lport != lport)
            continue;
        if (!unspecified(source.sin6_addr) && !same(source.sin6_addr, in6p_laddr(inp)))
            continue;
        if (fport && inp->inp_fport != fport)
            continue;
        tell();
    }
    return count;
}

void in6pcb_rtchange(inpcb* inp, int)
{
    if (is_v6(inp))
        rtcache_free(&inp->inp_route);
}

rtentry* in6pcb_rtentry(inpcb* inp)
{
    if (!is_v6(inp))
        return nullptr;
    route* ro = &inp->inp_route;
    if (const sockaddr* cached = rtcache_getdst(ro)) {
        bool differs;
        if (cached->sa_family == AF_INET)
            differs =
                !mapped(in6p_faddr(inp)) || reinterpret_cast<const sockaddr_in*>(cached)->sin_addr.s_addr !=
                                                v4_part(in6p_faddr(inp)).s_addr;
        else
            differs = !same(reinterpret_cast<const sockaddr_in6*>(cached)->sin6_addr, in6p_faddr(inp));
        if (differs)
            rtcache_free(ro);
    }
    rtentry* rt = rtcache_validate(ro);
    if (!rt && rtcache_getdst(ro))
        rt = rtcache_update(ro, 1);
    if (rt)
        return rt;
    if (mapped(in6p_faddr(inp))) {
        sockaddr_in sin{};
        sin.sin_len = sizeof sin;
        sin.sin_family = AF_INET;
        sin.sin_addr = v4_part(in6p_faddr(inp));
        if (rtcache_setdst(ro, reinterpret_cast<const sockaddr*>(&sin)) != 0)
            return nullptr;
    } else {
        if (unspecified(in6p_faddr(inp)))
            return nullptr;
        sockaddr_in6 sin6 = in6_any;
        sin6.sin6_addr = in6p_faddr(inp);
        if (rtcache_setdst(ro, reinterpret_cast<const sockaddr*>(&sin6)) != 0)
            return nullptr;
    }
    return rtcache_init(ro);
}

void in6pcb_rtentry_unref(rtentry* rt, inpcb* inp) { rtcache_unref(rt, &inp->inp_route); }

// Interfaces going away.

// One of the socket's memberships on the interface, taken off it for the caller to leave; the socket's
// choice of that interface for sending goes too.
static in6_membership* take_membership(ip6_multicast_options* im6o, const ifnet* ifp)
{
    if (!im6o)
        return nullptr;
    if (im6o->im6o_multicast_if_index == ifp->if_index)
        im6o->im6o_multicast_if_index = 0;
    for (in6_membership** link = &im6o->im6o_memberships; *link; link = &(*link)->next)
        if (in6_membership* membership = *link; membership->in6m->in6m_ifp == ifp) {
            *link = membership->next;
            return membership;
        }
    return nullptr;
}

// Leaving a group may let softnet_lock go while the interface's ioctl lock is awaited, and meanwhile
// sockets may close and leave or join groups: each membership is taken off its socket before it is left,
// and the walk starts again after each leave.
void in6pcb_purgeif0(inpcb_table* table, ifnet* ifp)
{
    const bool held = mutex_owned(softnet_lock);
    if (!held)
        mutex_enter(softnet_lock);
    for (;;) {
        in6_membership* taken = nullptr;
        in_multi* taken4 = nullptr;
        for (inpcb* inp : table->inpt_queue)
            if (is_v6(inp) && ((taken = take_membership(inp->in6p_moptions, ifp)) ||
                               (taken4 = in_takeifmcast(inp->inp_moptions, ifp))))
                break;
        if (taken)
            in6_leavegroup(taken);
        else if (taken4)
            in_delmulti(taken4);
        else
            break;
    }
    if (!held)
        mutex_exit(softnet_lock);
}

void in6pcb_purgeif(inpcb_table* table, ifnet* ifp)
{
    for (inpcb* inp : table->inpt_queue) {
        if (!is_v6(inp))
            continue;
        rtentry* rt = rtcache_validate(&inp->inp_route);
        if (rt && rt->rt_ifp == ifp) {
            rtcache_unref(rt, &inp->inp_route);
            rtcache_free(&inp->inp_route);
        } else if (rt)
            rtcache_unref(rt, &inp->inp_route);
    }
}

// Called by if_detach(), which holds softnet_lock.
void in6pcb_purge_interface(inpcb_table* table, ifnet* ifp)
{
    in6pcb_purgeif0(table, ifp);
    in6_purgeif(ifp);
    in6pcb_purgeif(table, ifp);
}

// Names.

static void fetch(const inpcb* inp, const in6_addr& address, in_port_t port, sockaddr_in6* out)
{
    if (!is_v6(inp))
        return;
    *out = in6_any;
    out->sin6_port = port;
    out->sin6_addr = address;
    (void)sa6_recoverscope(out);
}

void in6pcb_fetch_sockaddr(const inpcb* inp, sockaddr_in6* out)
{
    fetch(inp, in6p_laddr(inp), inp->inp_lport, out);
}

void in6pcb_fetch_peeraddr(const inpcb* inp, sockaddr_in6* out)
{
    fetch(inp, in6p_faddr(inp), inp->inp_fport, out);
}

int in6pcb_usrreq_peeraddr(socket* so, sockaddr_buffer* peer)
{
    in6pcb_fetch_peeraddr(static_cast<const inpcb*>(so->pcb), reinterpret_cast<sockaddr_in6*>(peer));
    return 0;
}

int in6pcb_usrreq_sockaddr(socket* so, sockaddr_buffer* name)
{
    in6pcb_fetch_sockaddr(static_cast<const inpcb*>(so->pcb), reinterpret_cast<sockaddr_in6*>(name));
    return 0;
}
