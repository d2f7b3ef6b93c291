// The network control protocols: IPCP, which agrees both ends' IPv4 addresses (taking ours or the peer's
// from the peer when they are left open) and asks for DNS servers, and IPv6CP, which agrees the interface
// identifiers of the link-local addresses without changing any address.
#include "abi/in.h"
#include "abi/in6.h"
#include "abi/sockio.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/socket/domain.h"
#include "kern/socket/socket.h"
#include "kern/sync/mutex.h"
#include "kern/sync/pserialize.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/pfil.h"
#include "net/route.h"
#include "net/sppp/sppp_private.h"
#include "netinet/in_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/scope6_var.h"

// IPCP options and flags.
enum : uint8_t { IPCP_OPT_ADDRESSES = 1, IPCP_OPT_COMPRESSION = 2, IPCP_OPT_ADDRESS = 3 };
inline constexpr uint8_t IPCP_OPT_PRIMDNS = 129, IPCP_OPT_SECDNS = 131;
// Bits of the `opts` word: they pick the options our next Configure-Request carries. The open
// functions and a Nak set them, a Reject clears them.
inline constexpr uint32_t SPPP_IPCP_OPT_ADDRESS = 0x4, SPPP_IPCP_OPT_PRIMDNS = 0x8,
                          SPPP_IPCP_OPT_SECDNS = 0x10;
// Bits of `ipcp_params.flags`. The DYN bits, set at open, say which end's address is left to
// negotiation. The SEEN bits say that `req_hisaddr` or `req_myaddr` now holds a negotiated value.
// Opening IPCP clears all four.
inline constexpr uint32_t IPCP_HISADDR_SEEN = 0x1, IPCP_MYADDR_SEEN = 0x2, IPCP_MYADDR_DYN = 0x4,
                          IPCP_HISADDR_DYN = 0x8;
inline constexpr uint8_t IPV6CP_OPT_IFID = 1, IPV6CP_OPT_COMPRESSION = 2;
inline constexpr uint32_t SPPP_IPV6CP_OPT_IFID = 0x2;

static constexpr char IPCP_MALFORMED[] = "malicious IPCP option received, dropping\n";
static constexpr char IPV6CP_MALFORMED[] = "received malicious IPCPv6 option, dropping\n";

// The placeholder destination of a peer that chooses its own address.
inline constexpr uint32_t DYNAMIC_PEER = 1; // 0.0.0.1, host order

// `buffer` is written only for an unknown type and is then itself the result, so the returned name
// must not outlive it. Type 5 gives "0x05".
static const char* ipcp_opt_name(uint8_t type, char* buffer, size_t size)
{
    switch (type) {
    case IPCP_OPT_ADDRESSES:
        return "addresses";
    case IPCP_OPT_COMPRESSION:
        return "compression";
    case IPCP_OPT_ADDRESS:
        return "address";
    case IPCP_OPT_PRIMDNS:
        return "primdns";
    case IPCP_OPT_SECDNS:
        return "secdns";
    default:
        snprintf(buffer, size, "0x%02x", type);
        return buffer;
    }
}

static const char* ipv6cp_opt_name(uint8_t type, char* buffer, size_t size)
{
    switch (type) {
    case IPV6CP_OPT_IFID:
        return "ifid";
    case IPV6CP_OPT_COMPRESSION:
        return "compression";
    default:
        snprintf(buffer, size, "0x%02x", type);
        return buffer;
    }
}

// Continues the current log line without ending it. The highest byte is printed first, so
// 0x0a000001 gives 10.0.0.1.
static void print_ip(uint32_t host_order)
{
    addlog("%u.%u.%u.%u", host_order >> 24, (host_order >> 16) & 0xff, (host_order >> 8) & 0xff,
           host_order & 0xff);
}

// Reports the two ends of the first IPv4 address on the interface in host order. Both results are
// 0 when there is none, which callers use as the sign of an unconfigured interface. Either pointer
// may be null.
void sppp_get_ip_addrs(sppp* sp, uint32_t* src, uint32_t* dst)
{
    uint32_t local = 0, remote = 0;
    // The addresses are copied to locals inside the read section, because the list entry must not
    // be touched once the section has ended.
    const int s = pserialize_read_enter();
    for (ifaddr* ifa : sp->pp_if.if_addrlist) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        const in_ifaddr* ia = ifatoia(ifa);
        local = ntohl(ia->ia_addr.sin_addr.s_addr);
        if (ifa->ifa_dstaddr)
            remote = ntohl(ia->ia_dstaddr.sin_addr.s_addr);
        break;
    }
    pserialize_read_exit(s);
    if (src)
        *src = local;
    if (dst)
        *dst = remote;
}

// The IPv6 counterpart looks only at link-local addresses and takes the first. Without one both
// results are all zero, and sppp_ipv6cp_open() tests for that.
static void sppp_get_ip6_addrs(sppp* sp, in6_addr* src, in6_addr* dst)
{
    in6_addr local{}, remote{};
    const int s = pserialize_read_enter();
    for (ifaddr* ifa : sp->pp_if.if_addrlist) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6)
            continue;
        const in6_ifaddr* ia = ifatoia6(ifa);
        if (!IN6_IS_ADDR_LINKLOCAL(ia->ia_addr.sin6_addr))
            continue;
        local = ia->ia_addr.sin6_addr;
        if (ifa->ifa_dstaddr)
            remote = ia->ia_dstaddr.sin6_addr;
        break;
    }
    pserialize_read_exit(s);
    if (src)
        *src = local;
    if (dst)
        *dst = remote;
}

static bool all_zero(const uint8_t* bytes, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (bytes[i])
            return false;
    return true;
}

// Takes the locks an address change needs in their order; pp_lock is held as writer again afterwards.
class address_change_locks {
public:
    // The caller must hold pp_lock as writer. It is the innermost of the three locks, so it has to
    // be let go before the outer two can be taken. Other threads may change the sppp state in that
    // gap, so a user should construct this object first and read flags and addresses afterwards.
    explicit address_change_locks(sppp* sp) : sp_(sp)
    {
        rw_exit(&sp->pp_lock);
        mutex_enter(sp->pp_if.if_ioctl_lock);
        mutex_enter(softnet_lock);
        rw_enter(&sp->pp_lock, RW_WRITER);
    }
    // Drops all three locks in reverse order and then takes pp_lock alone, which restores what the
    // caller held. This opens a second gap, so state the caller read before the address change may
    // be stale after it. Running as a destructor, it also covers the early returns.
    ~address_change_locks()
    {
        rw_exit(&sp_->pp_lock);
        mutex_exit(softnet_lock);
        mutex_exit(sp_->pp_if.if_ioctl_lock);
        rw_enter(&sp_->pp_lock, RW_WRITER);
    }

private:
    sppp* sp_;
};

// Walks the list without a read section of its own, and the returned pointer is used after the
// walk. Both callers hold address_change_locks at that point.
static in_ifaddr* first_ipv4_address(sppp* sp)
{
    for (ifaddr* ifa : sp->pp_if.if_addrlist)
        if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET)
            return ifatoia(ifa);
    return nullptr;
}

// Takes host-order addresses, where 0 means keep the current one, so this function cannot clear an
// address. The changes are made on copies that in_ifinit() receives, and the address hooks run
// only when it succeeds.
static void apply_addresses(sppp* sp, in_ifaddr* ia, uint32_t local, uint32_t remote, const char* caller)
{
    sockaddr_in new_local = ia->ia_addr, new_remote = ia->ia_dstaddr;
    if (local)
        new_local.sin_addr.s_addr = htonl(local);
    if (remote)
        new_remote.sin_addr.s_addr = htonl(remote);
    if (const int error = in_ifinit(&sp->pp_if, ia, &new_local, &new_remote, 0)) {
        sppp_dlog(sp, "%s: in_ifinit failed, error=%d\n", caller, error);
        return;
    }
    pfil_run_addrhooks(sp->pp_if.if_pfil, SIOCAIFADDR, &ia->ia_ifa);
}

// Installs the negotiated addresses when IPCP comes up. An end is replaced only if it is both
// dynamic and seen; otherwise the configured value is passed through unchanged.
static void sppp_set_ip_addrs(sppp* sp)
{
    address_change_locks locks(sp);
    in_ifaddr* ia = first_ipv4_address(sp);
    if (ia == nullptr)
        return;
    const sppp_ipcp& ip = sp->ipcp_params;
    uint32_t local = ntohl(ia->ia_addr.sin_addr.s_addr), remote = ntohl(ia->ia_dstaddr.sin_addr.s_addr);
    if ((ip.flags & IPCP_MYADDR_DYN) && (ip.flags & IPCP_MYADDR_SEEN))
        local = ip.req_myaddr;
    if ((ip.flags & IPCP_HISADDR_DYN) && (ip.flags & IPCP_HISADDR_SEEN)) {
        // Keeps the destination about to be replaced, in network order, so that
        // sppp_clear_ip_addrs() can put it back. With a placeholder of 1 and a negotiated
        // 0x0a000002, the placeholder is saved. If the same address is negotiated again, the two
        // are equal and the saved placeholder is not overwritten by it.
        if (remote != ip.req_hisaddr)
            sp->ipcp_params.saved_hisaddr = ia->ia_dstaddr.sin_addr.s_addr;
        remote = ip.req_hisaddr;
    }
    apply_addresses(sp, ia, local, remote, "sppp_set_ip_addrs");
}

// Undoes sppp_set_ip_addrs() for the dynamic ends: ours goes back to 0, the peer's to the saved
// destination. It fills the sockaddrs itself because apply_addresses() would read a 0 as "keep".
static void sppp_clear_ip_addrs(sppp* sp)
{
    address_change_locks locks(sp);
    in_ifaddr* ia = first_ipv4_address(sp);
    if (ia == nullptr)
        return;
    sockaddr_in new_local = ia->ia_addr, new_remote = ia->ia_dstaddr;
    if (sp->ipcp_params.flags & IPCP_MYADDR_DYN)
        new_local.sin_addr.s_addr = 0;
    // `saved_hisaddr` is already in network order, so it is stored without htonl(). A 0 means
    // nothing was saved, and the destination then stays as it is.
    if ((sp->ipcp_params.flags & IPCP_HISADDR_DYN) && sp->ipcp_params.saved_hisaddr)
        new_remote.sin_addr.s_addr = sp->ipcp_params.saved_hisaddr;
    if (const int error = in_ifinit(&sp->pp_if, ia, &new_local, &new_remote, 0)) {
        sppp_dlog(sp, "%s: in_ifinit failed, error=%d\n", "sppp_clear_ip_addrs", error);
        return;
    }
    pfil_run_addrhooks(sp->pp_if.if_pfil, SIOCAIFADDR, &ia->ia_ifa);
}

// A received Configure-Request: its options, and the reply being collected.
struct ncp_request {
    const uint8_t* options;
    size_t olen_total;
    reply_buffer reply;
};

// Opens the request `h` of `len` bytes and the buffer of its reply, with room for one suggested address at
// least; false when the request is too short or memory is short.
static bool ncp_request_open(sppp* sp, const uint8_t* h, size_t len, uint8_t** buffer, size_t* size,
                             ncp_request* request)
{
    // This check must come before the subtraction below, which is unsigned and would wrap to a
    // huge length for a short packet.
    if (len < LCP_HEADER_LEN)
        return false;
    const size_t olen_total = len - LCP_HEADER_LEN;
    // The reply buffer is at least as large as the received options, so an acknowledgement can
    // copy them whole. The minimum of 6 matters for an empty request, to which IPCP may still
    // answer with a 6-byte address option.
    const size_t bsize = max(olen_total, size_t(6));
    // KM_NOSLEEP makes the allocation fail rather than wait, so null is an ordinary outcome.
    // `*buffer` and `*size` are set only on success; from then on the buffer is the caller's,
    // whatever verdict follows.
    auto* data = static_cast<uint8_t*>(kmem_intr_alloc(bsize, KM_NOSLEEP));
    if (data == nullptr)
        return false;
    *buffer = data;
    *size = bsize;
    *request = {h + LCP_HEADER_LEN, olen_total, {data, min(bsize, sppp_cp_max_data(sp)), 0}};
    return true;
}

// The first pass over a Configure-Request: options of other types are rejected, and so is the protocol's own
// option `own` when `acceptable` finds its length wrong or it repeated. Returns CP_RCR_ERR for an option that
// runs past the end, CP_RCR_REJ with the rejected options in `reply`, or CP_RCR_NONE.
template <typename Acceptable>
static uint8_t ncp_reject_pass(sppp* sp, const uint8_t* options, size_t olen_total, uint8_t own,
                               sppp_opt_namer name, const char* malformed, reply_buffer& reply,
                               Acceptable&& acceptable)
{
    const bool debug = sppp_debug(sp);
    auto check = [&](const uint8_t* p, uint8_t type, uint8_t olen) {
        // The order of the test matters: `acceptable` records that it has seen the option, so it
        // may run only for the protocol's own type.
        if (type == own && acceptable(olen))
            return;
        if (debug)
            addlog(type == own ? " [invalid]" : " [rej]");
        // The option is copied as received, since a Configure-Reject has to return the rejected
        // options unmodified.
        reply.append(p, olen, debug);
    };
    if (!sppp_each_option(sp, options, olen_total, name, malformed, check))
        return CP_RCR_ERR;
    if (debug)
        addlog("\n");
    return reply.len ? CP_RCR_REJ : CP_RCR_NONE;
}

// IPCP.

static void sppp_ipcp_open(sppp* sp, void* xcp)
{
    if (!(sp->pp_ncpflags & SPPP_NCP_IPCP))
        return;
    sppp_ipcp& ip = sp->ipcp_params;
    // Results of an earlier negotiation are forgotten first. A stale SEEN bit would make
    // sppp_ipcp_scr() and sppp_ipcp_confreq() use the old addresses in place of the configured
    // ones.
    ip.flags &= ~(IPCP_HISADDR_SEEN | IPCP_MYADDR_SEEN | IPCP_MYADDR_DYN | IPCP_HISADDR_DYN);
    ip.req_myaddr = ip.req_hisaddr = 0;
    sp->dns_addrs[0] = sp->dns_addrs[1] = 0;
    uint32_t local, remote;
    sppp_get_ip_addrs(sp, &local, &remote);
    if (remote == 0) {
        sppp_dlog(sp, "ipcp_open(): no IP interface\n");
        return;
    }
    // No local address means the peer is to assign one: our request will carry 0, and the peer is
    // expected to answer with a Nak naming the address.
    if (local == 0) {
        ip.opts |= SPPP_IPCP_OPT_ADDRESS;
        ip.flags |= IPCP_MYADDR_DYN;
    }
    // The placeholder lets the peer pick its own address. It is saved at once, in network order,
    // so that closing has a value to restore.
    if (remote == DYNAMIC_PEER) {
        ip.flags |= IPCP_HISADDR_DYN;
        ip.saved_hisaddr = htonl(remote);
    }
    // Bit 0 of `query_dns` asks for the primary server, bit 1 for the secondary; 3 asks for both.
    // Each option is set or cleared explicitly, so one that the peer rejected last time is
    // requested again after a reopen.
    if (sp->query_dns & 1)
        ip.opts |= SPPP_IPCP_OPT_PRIMDNS;
    else
        ip.opts &= ~SPPP_IPCP_OPT_PRIMDNS;
    if (sp->query_dns & 2)
        ip.opts |= SPPP_IPCP_OPT_SECDNS;
    else
        ip.opts &= ~SPPP_IPCP_OPT_SECDNS;
    sppp_open_event(sp, xcp);
}

// The DYN bits are still those set at open, so they tell which ends need restoring.
// sppp_clear_ip_addrs() releases pp_lock for a while, so state read before it may have changed by
// the time the DNS addresses are reset.
static void sppp_ipcp_close(sppp* sp, void* xcp)
{
    sppp_close_event(sp, xcp);
    if (sp->ipcp_params.flags & (IPCP_MYADDR_DYN | IPCP_HISADDR_DYN))
        sppp_clear_ip_addrs(sp);
    sp->dns_addrs[0] = sp->dns_addrs[1] = 0;
}

static void sppp_ipcp_scr(sppp* sp)
{
    // Room for the three options this function can send, each 6 bytes: type, length and a 4-byte
    // value.
    uint8_t opt[6 * 3];
    size_t i = 0;
    const sppp_ipcp& ip = sp->ipcp_params;
    if (ip.opts & SPPP_IPCP_OPT_ADDRESS) {
        uint32_t local;
        // Once a Nak has supplied an address, that one is requested. If our address is open, the
        // first request carries 0; after a Nak with 0x0a000005 the next carries 0x0a000005.
        if (ip.flags & IPCP_MYADDR_SEEN)
            local = ip.req_myaddr;
        else
            sppp_get_ip_addrs(sp, &local, nullptr);
        opt[i++] = IPCP_OPT_ADDRESS;
        opt[i++] = 6;
        sppp_put32(opt + i, local);
        i += 4;
    }
    if (ip.opts & SPPP_IPCP_OPT_PRIMDNS) {
        opt[i++] = IPCP_OPT_PRIMDNS;
        opt[i++] = 6;
        // Zero at first, which asks the peer for a server. sppp_ipcp_confnak() stores the address
        // it names, and the following request then repeats it for the peer to accept.
        sppp_put32(opt + i, sp->dns_addrs[0]);
        i += 4;
    }
    if (ip.opts & SPPP_IPCP_OPT_SECDNS) {
        opt[i++] = IPCP_OPT_SECDNS;
        opt[i++] = 6;
        sppp_put32(opt + i, sp->dns_addrs[1]);
        i += 4;
    }
    // The answer to a request repeats its identifier, so the one sent is kept in `scp`.
    sp->scp[IDX_IPCP].confid = sppp_next_id(sp, IDX_IPCP);
    sppp_cp_send(sp, PPP_IPCP, CONF_REQ, sp->scp[IDX_IPCP].confid, i, opt);
}

// Judges the peer's request in two passes. The first rejects unknown, repeated or wrongly sized
// options; only if it finds none does the second compare the address value. The reply is left in
// `*buffer` with its length in `*reply_len`, except on CP_RCR_DROP, where neither is set.
static uint8_t sppp_ipcp_confreq(sppp* sp, const uint8_t* h, size_t len, uint8_t** buffer, size_t* size,
                                 size_t* reply_len)
{
    ncp_request request;
    if (!ncp_request_open(sp, h, len, buffer, size, &request))
        return CP_RCR_DROP;
    auto& [options, olen_total, reply] = request;
    const bool debug = sppp_debug(sp);

    if (debug)
        sppp_dlog(sp, "ipcp parse opts:");
    // A second address in one request would overrule the first that was agreed to: it is rejected.
    bool address_seen = false;
    // The exchange runs only for a length of 6, so a wrongly sized option does not count as the
    // address. Of two 6-byte address options, the first returns true and the second false, and the
    // reply then holds just the second.
    auto acceptable = [&](uint8_t olen) { return olen == 6 && !std::exchange(address_seen, true); };
    if (const uint8_t rejected =
            ncp_reject_pass(sp, options, olen_total, IPCP_OPT_ADDRESS, ipcp_opt_name,
                            " malicious IPCP option received, dropping\n", reply, acceptable);
        rejected != CP_RCR_NONE) {
        *reply_len = reply.len;
        return rejected;
    }

    if (debug)
        sppp_dlog(sp, "ipcp parse opt values:");
    sppp_ipcp& ip = sp->ipcp_params;
    uint32_t expected;
    // An address already agreed in this negotiation takes precedence over the interface's, so a
    // repeated request is measured against the earlier agreement.
    if (ip.flags & IPCP_HISADDR_SEEN)
        expected = ip.req_hisaddr;
    else
        sppp_get_ip_addrs(sp, nullptr, &expected);
    // `reply` is still empty here, because the first pass found nothing to reject. Whatever this
    // pass appends is therefore a Nak.
    auto agree = [&](const uint8_t* p, uint8_t type, uint8_t olen) {
        if (type == IPCP_OPT_ADDRESS && olen == 6) {
            const uint32_t offered = sppp_get32(p + 2);
            // A fixed peer must offer exactly the expected address; a dynamic one may offer any
            // but 0. With 1 expected and the peer dynamic, 0x0a000002 is accepted and becomes
            // `req_hisaddr`, while 0 is answered with a Nak carrying 1.
            if (offered == expected || ((ip.flags & IPCP_HISADDR_DYN) && offered != 0)) {
                if (debug) {
                    addlog(" ");
                    print_ip(offered);
                    addlog(" [ack]");
                }
                ip.req_hisaddr = offered;
                ip.flags |= IPCP_HISADDR_SEEN;
            } else {
                if (debug) {
                    if (offered == 0) {
                        addlog(" [addr requested]");
                    } else {
                        addlog(" ");
                        print_ip(offered);
                        addlog(" [not agreed]");
                    }
                }
                uint8_t nak[6] = {IPCP_OPT_ADDRESS, 6};
                sppp_put32(nak + 2, expected);
                reply.append(nak, sizeof nak, debug);
            }
        }
    };
    (void)sppp_each_option(sp, options, olen_total, nullptr, nullptr, agree);
    if (reply.len) {
        if (debug)
            addlog("\n");
        *reply_len = reply.len;
        return CP_RCR_NAK;
    }
    // Reached when the request had no address option and none was agreed earlier. Acknowledging it
    // would bring IPCP up without the peer having confirmed its address, so a Nak prompts it to
    // include the option.
    if (!(ip.flags & IPCP_HISADDR_SEEN)) {
        if (debug)
            addlog(" still need hisaddr\n");
        uint8_t nak[6] = {IPCP_OPT_ADDRESS, 6};
        sppp_put32(nak + 2, expected);
        reply.append(nak, sizeof nak, false);
        *reply_len = reply.len;
        return CP_RCR_NAK;
    }
    if (debug)
        addlog("\n");
    // An acknowledgement repeats the request's options exactly. They fit because
    // ncp_request_open() made the buffer at least `olen_total` bytes long.
    memcpy(reply.data, options, olen_total);
    *reply_len = olen_total;
    return CP_RCR_ACK;
}

// Takes up the values the peer proposes; the next sppp_ipcp_scr() sends them back as our request.
// Options whose length is not 6 are ignored.
static void sppp_ipcp_confnak(sppp* sp, const uint8_t* h, size_t len)
{
    const bool debug = sppp_debug(sp);
    if (debug)
        sppp_dlog(sp, "ipcp nak opts:");
    sppp_ipcp& ip = sp->ipcp_params;
    auto visit = [&](const uint8_t* p, uint8_t type, uint8_t olen) {
        if (olen == 6) {
            const uint32_t value = sppp_get32(p + 2);
            // A server address is taken only while we are asking for it, so a Nak cannot supply
            // one that was never requested or was already rejected.
            if (type == IPCP_OPT_PRIMDNS && (ip.opts & SPPP_IPCP_OPT_PRIMDNS)) {
                sp->dns_addrs[0] = value;
            } else if (type == IPCP_OPT_SECDNS && (ip.opts & SPPP_IPCP_OPT_SECDNS)) {
                sp->dns_addrs[1] = value;
            } else if (type == IPCP_OPT_ADDRESS) {
                // Our address is included from now on, even if it is fixed. A fixed address is not
                // given up: the proposal is only logged, and the next request states the
                // configured one.
                ip.opts |= SPPP_IPCP_OPT_ADDRESS;
                if (debug) {
                    addlog(" [wantaddr ");
                    print_ip(value);
                    addlog("]");
                }
                if (ip.flags & IPCP_MYADDR_DYN) {
                    // A proposal of 0 names no address, so MYADDR_SEEN stays as it was and
                    // sppp_ipcp_tlu() can still notice that none was obtained.
                    if (value != 0) {
                        ip.req_myaddr = value;
                        ip.flags |= IPCP_MYADDR_SEEN;
                        if (debug)
                            addlog(" [agree]");
                    } else if (debug) {
                        addlog(" [not agreed]");
                    }
                }
            }
        }
    };
    sppp_each_answered_option(sp, h, len, ipcp_opt_name, IPCP_MALFORMED, visit);
}

// Clears the request bit of each rejected option, so the next Configure-Request leaves it out and
// the exchange can converge.
static void sppp_ipcp_confrej(sppp* sp, const uint8_t* h, size_t len)
{
    const bool debug = sppp_debug(sp);
    if (debug)
        sppp_dlog(sp, "ipcp rej opts:");
    sppp_ipcp& ip = sp->ipcp_params;
    auto visit = [&](const uint8_t*, uint8_t type, uint8_t) {
        switch (type) {
        case IPCP_OPT_PRIMDNS:
            ip.opts &= ~SPPP_IPCP_OPT_PRIMDNS;
            break;
        case IPCP_OPT_SECDNS:
            ip.opts &= ~SPPP_IPCP_OPT_SECDNS;
            break;
        case IPCP_OPT_ADDRESS:
            // If our address was to come from the peer, none can be learned while the option is
            // off; sppp_ipcp_tlu() then closes IPCP should the rest be agreed.
            ip.opts &= ~SPPP_IPCP_OPT_ADDRESS;
            if (!debug)
                sppp_log(sp, LOG_ERR, "IPCP address option rejected\n");
            break;
        default:
            break;
        }
    };
    sppp_each_answered_option(sp, h, len, ipcp_opt_name, IPCP_MALFORMED, visit);
}

static void sppp_ipcp_tlu(sppp* sp)
{
    sppp_log(sp, LOG_INFO, "IPCP layer up\n");
    const sppp_ipcp& ip = sp->ipcp_params;
    // Negotiation can succeed without giving us an address, for example when the peer rejected the
    // option. The close is posted as an event and nothing is installed or announced.
    if ((ip.flags & IPCP_MYADDR_DYN) && !(ip.flags & IPCP_MYADDR_SEEN)) {
        sppp_log(sp, LOG_WARNING, "no IP address, closing IPCP\n");
        sppp_queue_event(sp, &ipcp, SPPP_EV_CLOSE);
        return;
    }
    // The addresses are installed before the connect callback and the routing message, so both
    // come when the interface already has them. The call releases and retakes pp_lock on the way.
    sppp_set_ip_addrs(sp);
    if (sp->pp_con)
        sp->pp_con(sp);
    rt_ifmsg(&sp->pp_if);
}

static void sppp_ipcp_tld(sppp* sp)
{
    sppp_log(sp, LOG_INFO, "IPCP layer down\n");
    rt_ifmsg(&sp->pp_if);
}

// IPv6CP.

static void sppp_ipv6cp_open(sppp* sp, void* xcp)
{
    if (!(sp->pp_ncpflags & SPPP_NCP_IPV6CP))
        return;
    in6_addr local;
    // The identifier we announce is the lower half of a link-local address, so without such an
    // address there is nothing to negotiate and the open event is not sent.
    sppp_get_ip6_addrs(sp, &local, nullptr);
    if (all_zero(local.s6_addr, sizeof local.s6_addr)) {
        sppp_dlog(sp, "ipv6cp_open(): no IPv6 interface\n");
        return;
    }
    sp->ipv6cp_params.opts |= SPPP_IPV6CP_OPT_IFID;
    sppp_open_event(sp, xcp);
}

// Reads the identifier from the interface each time. After a Reject the option is off, and the
// request goes out with no options at all.
static void sppp_ipv6cp_scr(sppp* sp)
{
    uint8_t opt[10];
    size_t i = 0;
    if (sp->ipv6cp_params.opts & SPPP_IPV6CP_OPT_IFID) {
        in6_addr local;
        sppp_get_ip6_addrs(sp, &local, nullptr);
        opt[i++] = IPV6CP_OPT_IFID;
        // Type and length bytes plus the 8-byte identifier, taken from bytes 8 to 15 of the
        // address.
        opt[i++] = 10;
        memcpy(opt + i, local.s6_addr + 8, 8);
        i += 8;
    }
    sp->scp[IDX_IPV6CP].confid = sppp_next_id(sp, IDX_IPV6CP);
    sppp_cp_send(sp, PPP_IPV6CP, CONF_REQ, sp->scp[IDX_IPV6CP].confid, i, opt);
}

// Builds the link-local address an identifier would produce, fe80 followed by zeros and the 8
// bytes, and formats it for the debug log. Nothing is assigned to the interface.
static void candidate_address(sppp* sp, const uint8_t ifid[8], char* text, size_t size)
{
    in6_addr address{};
    address.s6_addr[0] = 0xfe;
    address.s6_addr[1] = 0x80;
    memcpy(address.s6_addr + 8, ifid, 8);
    (void)in6_setscope(address, &sp->pp_if, nullptr);
    in6_print(text, size, address.s6_addr);
}

// An identifier for a peer whose own collides with ours or is empty: ours, made local and varied by time.
static void suggest_ifid(sppp* sp, uint8_t suggestion[8])
{
    in6_addr local;
    sppp_get_ip6_addrs(sp, &local, nullptr);
    // Clears the universal/local bit, marking the identifier as not globally unique: a first byte
    // of 0x02 becomes 0x00.
    local.s6_addr[8] &= uint8_t(~0x02);
    timeval now;
    microtime(&now);
    const auto usec = uint8_t(now.tv_usec), sec = uint8_t(now.tv_sec);
    // XOR with two zero bytes would change nothing, so the last two bytes are inverted instead.
    // Otherwise, last bytes 0x12 0x34 with usec 0x05 and sec 0x01 become 0x17 0x35. Either way at
    // least one byte differs from ours.
    if (usec == 0 && sec == 0) {
        local.s6_addr[14] = uint8_t(~local.s6_addr[14]);
        local.s6_addr[15] = uint8_t(~local.s6_addr[15]);
    } else {
        local.s6_addr[14] ^= usec;
        local.s6_addr[15] ^= sec;
    }
    memcpy(suggestion, local.s6_addr + 8, 8);
}

// Works in the same two passes as sppp_ipcp_confreq(). Since the first pass lets through at most
// one identifier, `verdict` is set by a single option.
static uint8_t sppp_ipv6cp_confreq(sppp* sp, const uint8_t* h, size_t len, uint8_t** buffer, size_t* size,
                                   size_t* reply_len)
{
    ncp_request request;
    if (!ncp_request_open(sp, h, len, buffer, size, &request))
        return CP_RCR_DROP;
    auto& [options, olen_total, reply] = request;
    const bool debug = sppp_debug(sp);

    if (debug)
        sppp_dlog(sp, "ipv6cp parse opts:");
    bool ifid_seen = false;
    auto acceptable = [&](uint8_t olen) { return olen == 10 && !std::exchange(ifid_seen, true); };
    if (const uint8_t rejected = ncp_reject_pass(sp, options, olen_total, IPV6CP_OPT_IFID, ipv6cp_opt_name,
                                                 IPV6CP_MALFORMED, reply, acceptable);
        rejected != CP_RCR_NONE) {
        *reply_len = reply.len;
        return rejected;
    }

    if (debug)
        sppp_dlog(sp, "ipv6cp parse opt values:");
    in6_addr local;
    sppp_get_ip6_addrs(sp, &local, nullptr);
    uint8_t verdict = CP_RCR_ACK;
    char text[48];
    auto agree = [&](const uint8_t* p, uint8_t type, uint8_t olen) {
        if (type == IPV6CP_OPT_IFID && olen == 10) {
            const uint8_t* ifid = p + 2;
            const bool collision = memcmp(ifid, local.s6_addr + 8, 8) == 0;
            const bool empty = all_zero(ifid, 8);
            candidate_address(sp, ifid, text, sizeof text);
            // A nonzero identifier unlike ours is accepted and both are recorded. If only one
            // fault applies, a collision or a zero identifier, the peer gets a Nak with a
            // suggestion. Both at once mean that ours is zero too, so there is nothing to derive a
            // suggestion from and the option is rejected.
            if (!collision && !empty) {
                memcpy(sp->ipv6cp_params.my_ifid, local.s6_addr + 8, 8);
                memcpy(sp->ipv6cp_params.his_ifid, ifid, 8);
                if (debug)
                    addlog(" %s [%s]", text, "conf-ack");
            } else if (collision && empty) {
                uint8_t rej[10] = {IPV6CP_OPT_IFID, 10};
                reply.append(rej, sizeof rej, debug);
                verdict = CP_RCR_REJ;
                if (debug)
                    addlog(" %s [%s]", text, "conf-rej");
            } else {
                uint8_t nak[10] = {IPV6CP_OPT_IFID, 10};
                suggest_ifid(sp, nak + 2);
                reply.append(nak, sizeof nak, debug);
                verdict = CP_RCR_NAK;
                if (debug)
                    addlog(" %s [%s]", text, "conf-nak");
            }
        }
    };
    (void)sppp_each_option(sp, options, olen_total, nullptr, nullptr, agree);
    // This also covers a request without an identifier, which is acknowledged as it stands;
    // `my_ifid` and `his_ifid` then keep their previous values.
    if (reply.len == 0) {
        if (debug)
            addlog("\n");
        memcpy(reply.data, options, olen_total);
        *reply_len = olen_total;
        return CP_RCR_ACK;
    }
    if (debug) {
        uint8_t suggestion[8];
        // The reply holds one 10-byte option, so its last 8 bytes are the identifier.
        memcpy(suggestion, reply.data + reply.len - 8, 8);
        candidate_address(sp, suggestion, text, sizeof text);
        addlog(" send %s suggest %s\n", verdict == CP_RCR_REJ ? "conf-rej" : "conf-nak", text);
    }
    *reply_len = reply.len;
    return verdict;
}

// Shared by Nak and Reject, told apart by `reject`. A Reject stops us sending the identifier; a
// Nak turns it back on but its suggestion is only logged, so the next request offers the same
// identifier again.
static void ipv6cp_walk(sppp* sp, const uint8_t* h, size_t len, const char* title, bool reject)
{
    const bool debug = sppp_debug(sp);
    char text[48];
    if (debug)
        sppp_dlog(sp, "%s", title);
    auto visit = [&](const uint8_t* p, uint8_t type, uint8_t olen) {
        if (type == IPV6CP_OPT_IFID) {
            if (reject) {
                sp->ipv6cp_params.opts &= ~SPPP_IPV6CP_OPT_IFID;
            } else if (olen == 10) {
                sp->ipv6cp_params.opts |= SPPP_IPV6CP_OPT_IFID;
                if (debug) {
                    candidate_address(sp, p + 2, text, sizeof text);
                    addlog(" [suggestaddr %s]", text);
                }
            }
        }
    };
    sppp_each_answered_option(sp, h, len, ipv6cp_opt_name, IPV6CP_MALFORMED, visit);
}

static void sppp_ipv6cp_confnak(sppp* sp, const uint8_t* h, size_t len)
{
    ipv6cp_walk(sp, h, len, "ipv6cp nak opts:", false);
}

static void sppp_ipv6cp_confrej(sppp* sp, const uint8_t* h, size_t len)
{
    ipv6cp_walk(sp, h, len, "ipv6cp rej opts:", true);
}

// pp_lock must be held as writer on entry and is held so again on return. It is released around
// the connect callback, so the sppp state may differ afterwards.
static void sppp_ipv6cp_tlu(sppp* sp)
{
    sppp_log(sp, LOG_INFO, "IPv6CP layer up\n");
    if (sp->pp_con) {
        rw_exit(&sp->pp_lock);
        sp->pp_con(sp);
        rw_enter(&sp->pp_lock, RW_WRITER);
    }
    rt_ifmsg(&sp->pp_if);
}

static void sppp_ipv6cp_tld(sppp* sp)
{
    sppp_log(sp, LOG_INFO, "IPv6CP layer down\n");
    rt_ifmsg(&sp->pp_if);
}

// The state machine reaches IPCP through this table. Open and Close are IPCP's own because they
// prepare and undo the address changes; the other events use the shared handlers.
const sppp_cp ipcp = {
    .proto = PPP_IPCP,
    .protoidx = IDX_IPCP,
    .flags = CP_NCP,
    .name = "ipcp",
    .Up = sppp_up_event,
    .Down = sppp_down_event,
    .Open = sppp_ipcp_open,
    .Close = sppp_ipcp_close,
    .TO = sppp_to_event,
    .tlu = sppp_ipcp_tlu,
    .tld = sppp_ipcp_tld,
    .tls = sppp_tls,
    .tlf = sppp_tlf,
    .scr = sppp_ipcp_scr,
    .screply = sppp_screply,
    .parse_confreq = sppp_ipcp_confreq,
    .parse_confrej = sppp_ipcp_confrej,
    .parse_confnak = sppp_ipcp_confnak,
};

// Close is the shared handler here, since IPv6CP changes no interface address that would need
// restoring.
const sppp_cp ipv6cp = {
    .proto = PPP_IPV6CP,
    .protoidx = IDX_IPV6CP,
    .flags = CP_NCP,
    .name = "ipv6cp",
    .Up = sppp_up_event,
    .Down = sppp_down_event,
    .Open = sppp_ipv6cp_open,
    .Close = sppp_close_event,
    .TO = sppp_to_event,
    .tlu = sppp_ipv6cp_tlu,
    .tld = sppp_ipv6cp_tld,
    .tls = sppp_tls,
    .tlf = sppp_tlf,
    .scr = sppp_ipv6cp_scr,
    .screply = sppp_screply,
    .parse_confreq = sppp_ipv6cp_confreq,
    .parse_confrej = sppp_ipv6cp_confrej,
    .parse_confnak = sppp_ipv6cp_confnak,
};
