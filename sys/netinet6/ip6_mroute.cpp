// IPv6 multicast routing (RFC 2710's groups, forwarded by a daemon's cache) and PIM input (RFC 7761).
//
// A daemon's raw ICMPv6 socket registers as the router, declares mifs and installs (source, group) entries
// with their incoming mif and outgoing set. A packet without an entry waits, at most five of a kind, while
// the daemon reads an upcall; an entry it never resolves goes after 1.5 s. PIM registers are unwrapped and
// re-enter input as received on the register pseudo-interface; what the register mif is to send goes up
// to the daemon whole, for it to wrap.
#include "netinet6/ip6_mroute.h"

#include "abi/errno.h"
#include "abi/icmp6.h"
#include "abi/in6.h"
#include "abi/ip6.h"
#include "abi/ip6_mroute.h"
#include "abi/sockio.h"
#include "abi/syslog.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/mutex.h"
#include "kern/sync/pserialize.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/net_stats.h"
#include "net/route.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_private.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/raw_ip6.h"
#include "netinet6/scope6_var.h"

// The socket that sent MRT6_INIT, and the switch for the whole module: null means no routing. It
// is the only socket that may use the other options, it receives each upcall, and the expiry
// callout stops rearming itself once it is null.
socket* ip6_mrouter;
int ip6_mrouter_ver;

constexpr int MF6CTBLSIZ = 256;
constexpr int UPCALL_EXPIRE = 6; // periods of the expiry callout: 1.5 s
constexpr int MAX_UPQ6 = 5;      // packets waiting for one entry
constexpr mifi_t NO_REGISTER_MIF = 0xffff;

// One virtual interface, indexed by the mif number the daemon chose. A free slot is all zeros, so
// counters start from 0 when a slot is reused.
struct mif6 {
    uint8_t m6_flags; // MIFF_*
    ifnet* m6_ifp;    // null: a free slot
    uint64_t m6_pkt_in, m6_pkt_out, m6_bytes_in, m6_bytes_out;
};

// A packet waiting for its entry to be resolved, with the interface it came in on (null once that left).
struct rtdetq {
    mbuf* m;
    ifnet* ifp;
    rtdetq* next;
};

// An entry has two states, told apart by mf6c_stall alone. Unresolved: packets wait, the timer
// runs and the entry counts in n6expire for its chain. Resolved: no packets wait and mf6c_expire
// is 0. Code that moves an entry between states or removes it must keep all three in step.
struct mf6c {
    sockaddr_in6 mf6c_origin, mf6c_mcastgrp;
    mifi_t mf6c_parent; // MF6C_INCOMPLETE_PARENT while unresolved
    if_set mf6c_ifset;
    uint64_t mf6c_pkt_cnt, mf6c_byte_cnt, mf6c_wrong_if;
    int mf6c_expire;    // periods left of the upcall timer; 0: none
    rtdetq* mf6c_stall; // null once resolved
    mf6c* mf6c_next;
};

static mif6 mif6table[MAXMIFS];
// One past the highest slot in use, not the number of mifs: with only mif 4 added it is 5, and
// slots 0 to 3 are holes. Loops over the table therefore test m6_ifp as well.
static mifi_t nummifs;
// The slot of the register mif. NO_REGISTER_MIF lies above any nummifs, so comparing it with
// nummifs also tells that there is none.
static mifi_t reg_mif_num = NO_REGISTER_MIF;
static mf6c* mf6ctable[MF6CTBLSIZ];
// Per chain, the entries with a running upcall timer. 32 bits: a byte would wrap at 256 entries that an
// attacker can choose to hash alike, and the chain would never be expired again.
static uint32_t n6expire[MF6CTBLSIZ];
// Set by MRT6_PIM to 0 or 1. When 1, a packet arriving on the wrong mif is reported to the daemon;
// forwarding is otherwise the same.
static int pim6;
static callout expire_upcalls_ch;
static bool expire_upcalls_ready;
static mrt6stat mrt6stat;
static route mdq_route; // shared by the packets of this node's own that are multicast-routed

static percpu* pim6stat_percpu;
static void pim6_statinc(int counter) { netstat_inc(pim6stat_percpu, counter); }

// The register pseudo-interface, there while a register mif is.
static ifnet* multicast_register_if6;

// Raises the interrupt level for a scope and restores the level it found, not a fixed one, so
// scopes nest: ip6_mforward holds one while send_on takes another. Early returns restore it too.
struct softnet_level {
    int saved = splsoftnet();
    ~softnet_level() { splx(saved); }
};

// Picks the chain from the low 8 bits of the eight words XORed together: a result of 0x12345678
// gives 0x78, chain 120. Entries with different addresses share chains, so a lookup must still
// compare both addresses with entry_is.
static int mf6c_hash(const in6_addr& source, const in6_addr& group)
{
    // As 32-bit words in memory; the addresses may sit anywhere, so they are copied first.
    uint32_t s[4], g[4];
    memcpy(s, &source, sizeof s);
    memcpy(g, &group, sizeof g);
    return int((s[0] ^ s[1] ^ s[2] ^ s[3] ^ g[0] ^ g[1] ^ g[2] ^ g[3]) & (MF6CTBLSIZ - 1));
}

static bool same(const in6_addr& a, const in6_addr& b) { return IN6_ARE_ADDR_EQUAL(a, b); }

static bool entry_is(const mf6c* rt, const in6_addr& source, const in6_addr& group)
{
    return same(rt->mf6c_origin.sin6_addr, source) && same(rt->mf6c_mcastgrp.sin6_addr, group);
}

// Finds an entry that can forward. One that still waits for the daemon counts as a miss, and
// callers that care look for it themselves. The statistics also include lookups made by add_m6fc
// and by the counter ioctl, not just those for packets.
static mf6c* find_resolved(const in6_addr& source, const in6_addr& group)
{
    mrt6stat.mrt6s_mfc_lookups++;
    for (mf6c* rt = mf6ctable[mf6c_hash(source, group)]; rt; rt = rt->mf6c_next)
        if (entry_is(rt, source, group) && !rt->mf6c_stall)
            return rt;
    mrt6stat.mrt6s_mfc_misses++;
    return nullptr;
}

static int ip6_mdq(mbuf* m, ifnet* ifp, mf6c* rt);

// Frees a list with its packets; null is an empty list. The link is read before its holder is
// freed. A single rtdetq whose next is null can be passed too, as ip6_mforward does to drop one
// packet.
static void free_waiting(rtdetq* rte)
{
    while (rte) {
        rtdetq* next = rte->next;
        m_freem(rte->m);
        kmem_free(rte, sizeof *rte);
        rte = next;
    }
}

// Releases the entry and whatever waits on it. The caller unlinks it first and, if its timer was
// running, lowers n6expire for the chain.
static void free_entry(mf6c* rt)
{
    free_waiting(rt->mf6c_stall);
    kmem_free(rt, sizeof *rt);
}

// Upcalls.

static int socket_send(socket* so, mbuf* message, const sockaddr_in6* source)
{
    if (!so) {
        m_freem(message);
        return -1;
    }
    // The scope is recovered on a copy, which leaves the caller's address as it was.
    sockaddr_in6 from = *source;
    (void)sa6_recoverscope(&from);
    if (sbappendaddr(&so->rcv, reinterpret_cast<const sockaddr*>(&from), message, nullptr)) {
        sorwakeup(so);
        return 0;
    }
    soroverflow(so);
    m_freem(message);
    return -1;
}

// An upcall of the kind for the packet whose header starts `m`, naming `mif`.
static mbuf* header_upcall(mbuf* m, uint8_t type, mifi_t mif)
{
    mbuf* message = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (!message)
        return nullptr;
    // The upcall is laid over a copy of the IPv6 header. Its own fields overwrite the start, while
    // the source and destination stay where the header had them; hence the copy has to come before
    // the assignments. No payload goes along.
    m_copydata(m, 0, sizeof(ip6_hdr), message->data);
    message->len = message->pkthdr.len = int(sizeof(ip6_hdr));
    auto* upcall = message->data_as<mroute_upcall>();
    upcall->im6_mbz = 0;
    upcall->im6_msgtype = type;
    upcall->im6_mif = mif;
    // Scope zones embedded in the addresses mean something only inside the kernel, so they are
    // removed before the daemon reads them.
    in6_clearscope(upcall->im6_src);
    in6_clearscope(upcall->im6_dst);
    return message;
}

// Returns the slot of an interface, or nummifs if none matches: with three slots and no match the
// answer is 3.
static mifi_t mif_of(const ifnet* ifp)
{
    mifi_t mifi = 0;
    while (mifi < nummifs && mif6table[mifi].m6_ifp != ifp)
        mifi++;
    return mifi;
}

// Hands the daemon an upcall; false (counted) when its socket is full.
static bool send_upcall(mbuf* message, const in6_addr& source)
{
    mrt6stat.mrt6s_upcalls++;
    const sockaddr_in6 from = sin6_of(source);
    if (socket_send(ip6_mrouter, message, &from) < 0) {
        mrt6stat.mrt6s_upq_sockfull++;
        return false;
    }
    return true;
}

// The register pseudo-interface.

static int register_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    switch (command) {
    case SIOCINITIFADDR:
        return EOPNOTSUPP; // nobody gives it an address
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        return 0;
    default:
        return ifioctl_common(ifp, command, data);
    }
}

// Interfaces are attached and detached with softnet_lock free: the interface layer takes its own locks,
// which come first.
struct softnet_unlocked {
    bool held = mutex_owned(softnet_lock);
    softnet_unlocked()
    {
        if (held)
            mutex_exit(softnet_lock);
    }
    ~softnet_unlocked()
    {
        if (held)
            mutex_enter(softnet_lock);
    }
};

// Creates the interface on first use and afterwards returns the same one. It is marked up and
// running with the largest plain IPv6 packet size as its MTU, and its output is looutput, which
// turns what is sent on it into input.
static ifnet* register_attach()
{
    if (multicast_register_if6)
        return multicast_register_if6;
    ifnet* ifp = if_alloc(IFT_OTHER);
    strlcpy(ifp->if_xname, "register_mif", sizeof ifp->if_xname);
    ifp->if_flags = IFF_LOOPBACK | IFF_UP | IFF_RUNNING;
    ifp->if_mtu = IPV6_MAXPACKET;
    ifp->if_output = looutput;
    ifp->if_ioctl = register_ioctl;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    {
        softnet_unlocked unlocked;
        if_attach(ifp);
    }
    multicast_register_if6 = ifp;
    return ifp;
}

static void register_detach()
{
    // The pointer is cleared before the lock is let go, so a second call made in between finds
    // nothing and does not free the interface twice.
    ifnet* ifp = std::exchange(multicast_register_if6, nullptr);
    if (!ifp)
        return;
    softnet_unlocked unlocked;
    if_detach(ifp);
    if_free(ifp);
}

// Mifs.

static int all_multicast(ifnet* ifp, ioctl_word command)
{
    const sockaddr_in6 any = sin6_of({});
    return if_mcast_op(ifp, command, reinterpret_cast<const sockaddr*>(&any));
}

static int add_m6if(const mif6ctl& control)
{
    if (control.mif6c_mifi >= MAXMIFS)
        return EINVAL;
    mif6& mif = mif6table[control.mif6c_mifi];
    if (mif.m6_ifp)
        return EADDRINUSE;
    // The table keeps no reference: an interface that leaves takes its mifs along (ip6_mrouter_detach).
    ifnet* ifp;
    {
        pserialize_read_guard read;
        // The index must name an existing interface for a register mif too, although that mif then
        // uses the register pseudo-interface instead. Index 0 gives ENXIO.
        ifp = control.mif6c_pifi == 0 ? nullptr : if_byindex(control.mif6c_pifi);
    }
    if (!ifp)
        return ENXIO;
    if (control.mif6c_flags & MIFF_REGISTER) {
        // There is one register interface, and it goes with the register mif: a second such mif would be
        // left naming it once the first took it away.
        if (reg_mif_num != NO_REGISTER_MIF)
            return EADDRINUSE;
        ifp = register_attach();
        if (!ip6_mrouter) { // routing stopped while the interface was attached without softnet_lock
            register_detach();
            return EACCES;
        }
        reg_mif_num = control.mif6c_mifi;
    } else {
        if (!(ifp->if_flags & IFF_MULTICAST))
            return EOPNOTSUPP;
        TRY(all_multicast(ifp, SIOCADDMULTI));
    }
    softnet_level level;
    // The slot is filled only after every step that can fail. Members not named here become 0,
    // which resets the counters.
    mif = {.m6_flags = control.mif6c_flags, .m6_ifp = ifp};
    // Adding mif 4 while nummifs is 2 makes it 5; slots 2 and 3 stay holes until they are added.
    if (nummifs <= control.mif6c_mifi)
        nummifs = mifi_t(control.mif6c_mifi + 1);
    return 0;
}

static int del_m6if(mifi_t mifi)
{
    if (mifi >= nummifs || !mif6table[mifi].m6_ifp)
        return EINVAL;
    mif6& mif = mif6table[mifi];
    // Kept in a local because the slot is wiped before the last use. Likewise all_multicast runs
    // before the wipe, since it needs m6_ifp.
    const bool register_mif = mif.m6_flags & MIFF_REGISTER;
    if (!register_mif)
        (void)all_multicast(mif.m6_ifp, SIOCDELMULTI);
    {
        softnet_level level;
        mif = {};
        // Trailing free slots are dropped: with mifs 0 and 4 in use, deleting 4 takes nummifs from
        // 5 to 1, while deleting 0 leaves it at 5.
        while (nummifs > 0 && !mif6table[nummifs - 1].m6_ifp)
            nummifs--;
        if (register_mif)
            reg_mif_num = NO_REGISTER_MIF;
    }
    // Last, when neither the table nor reg_mif_num names the interface any longer, and outside the
    // raised level because detaching may release softnet_lock.
    if (register_mif)
        register_detach();
    return 0;
}

// Cache entries.

static int add_m6fc(const mf6cctl& control)
{
    const in6_addr& source = control.mf6cc_origin.sin6_addr;
    const in6_addr& group = control.mf6cc_mcastgrp.sin6_addr;
    softnet_level level;
    if (mf6c* rt = find_resolved(source, group)) {
        rt->mf6c_parent = control.mf6cc_parent;
        rt->mf6c_ifset = control.mf6cc_ifset;
        return 0;
    }
    const int hash = mf6c_hash(source, group);
    int found = 0;
    for (mf6c* rt = mf6ctable[hash]; rt; rt = rt->mf6c_next) {
        if (!entry_is(rt, source, group) || !rt->mf6c_stall)
            continue;
        if (found++ > 0) {
            char s[INET6_ADDRSTRLEN], g[INET6_ADDRSTRLEN];
            in6_print(s, sizeof s, source.s6_addr);
            in6_print(g, sizeof g, group.s6_addr);
            log(LOG_ERR, "add_m6fc: %s o %s g %s p %x dbx %p\n", "multiple kernel entries", s, g,
                control.mf6cc_parent, static_cast<void*>(rt->mf6c_stall));
        }
        rt->mf6c_origin = control.mf6cc_origin;
        rt->mf6c_mcastgrp = control.mf6cc_mcastgrp;
        rt->mf6c_parent = control.mf6cc_parent;
        rt->mf6c_ifset = control.mf6cc_ifset;
        rt->mf6c_pkt_cnt = rt->mf6c_byte_cnt = rt->mf6c_wrong_if = 0;
        // Only a running timer is counted, so the count goes down before the timer is cleared.
        // Reversing the two would leave the chain counted for good.
        if (rt->mf6c_expire)
            n6expire[hash]--;
        rt->mf6c_expire = 0;
        // Taking the queue off resolves the entry, so lookups find it from here on. The packets
        // are then sent in order of arrival, skipping those whose interface has left. ip6_mdq
        // sends copies, so the originals are still freed afterwards.
        rtdetq* waiting = std::exchange(rt->mf6c_stall, nullptr);
        for (rtdetq* rte = waiting; rte; rte = rte->next)
            if (rte->ifp)
                (void)ip6_mdq(rte->m, rte->ifp, rt);
        free_waiting(waiting);
    }
    if (found)
        return 0;
    auto* rt = static_cast<mf6c*>(kmem_zalloc(sizeof(mf6c), KM_NOSLEEP));
    if (!rt)
        return ENOBUFS;
    rt->mf6c_origin = control.mf6cc_origin;
    rt->mf6c_mcastgrp = control.mf6cc_mcastgrp;
    rt->mf6c_parent = control.mf6cc_parent;
    rt->mf6c_ifset = control.mf6cc_ifset;
    rt->mf6c_next = mf6ctable[hash];
    mf6ctable[hash] = rt;
    return 0;
}

// Deletes resolved entries only. One that still waits is reported as EADDRNOTAVAIL and left to its
// timer. A resolved entry has no timer running, so n6expire needs no change.
static int del_m6fc(const mf6cctl& control)
{
    const in6_addr& source = control.mf6cc_origin.sin6_addr;
    const in6_addr& group = control.mf6cc_mcastgrp.sin6_addr;
    softnet_level level;
    for (mf6c** link = &mf6ctable[mf6c_hash(source, group)]; *link; link = &(*link)->mf6c_next) {
        mf6c* rt = *link;
        if (entry_is(rt, source, group) && !rt->mf6c_stall) {
            *link = rt->mf6c_next;
            free_entry(rt);
            return 0;
        }
    }
    return EADDRNOTAVAIL;
}

// Runs every quarter second and visits only chains with a running timer. Through the link pointer
// an entry is removed without tracking its predecessor; after a removal the link already names the
// next entry and must not advance.
static void expire_upcalls(void*)
{
    mutex_enter(softnet_lock);
    for (int hash = 0; hash < MF6CTBLSIZ; hash++) {
        if (n6expire[hash] == 0)
            continue;
        for (mf6c** link = &mf6ctable[hash]; *link;) {
            mf6c* rt = *link;
            // The decrement happens only for an unresolved entry with a running timer. From 6 it
            // reaches 5, 4, 3, 2, 1 and then 0 on the sixth run, when the entry and its packets
            // go.
            if (!rt->mf6c_stall || rt->mf6c_expire == 0 || --rt->mf6c_expire > 0) {
                link = &rt->mf6c_next;
                continue;
            }
            n6expire[hash]--;
            mrt6stat.mrt6s_cache_cleanups++;
            *link = rt->mf6c_next;
            free_entry(rt);
        }
    }
    if (ip6_mrouter) // else the router went while this waited for the lock
        callout_schedule(&expire_upcalls_ch, hz / 4);
    mutex_exit(softnet_lock);
}

// The router.

static int ip6_mrouter_init(socket* so, int value, int option)
{
    if (so->type != SOCK_RAW || so->proto->protocol != IPPROTO_ICMPV6)
        return EOPNOTSUPP;
    if (value != 1)
        return ENOPROTOOPT;
    if (ip6_mrouter)
        return EADDRINUSE;
    ip6_mrouter = so;
    // Holds the name of the option that started routing, not the value passed with it.
    ip6_mrouter_ver = option;
    memset(mf6ctable, 0, sizeof mf6ctable);
    memset(n6expire, 0, sizeof n6expire);
    pim6 = 0;
    // The callout is initialised once and kept across routers; ip6_mrouter_done only stops it.
    if (!expire_upcalls_ready) {
        callout_init(&expire_upcalls_ch, CALLOUT_MPSAFE);
        expire_upcalls_ready = true;
    }
    callout_reset(&expire_upcalls_ch, hz / 4, expire_upcalls, nullptr);
    return 0;
}

// Undoes everything the daemon set up. Multicast reception is given back first, while the table
// still names the interfaces, and the register interface goes last, after the raised level is
// dropped and its slot is wiped.
int ip6_mrouter_done()
{
    {
        softnet_level level;
        for (mifi_t mifi = 0; mifi < nummifs; mifi++)
            if (mif6table[mifi].m6_ifp && !(mif6table[mifi].m6_flags & MIFF_REGISTER))
                (void)all_multicast(mif6table[mifi].m6_ifp, SIOCDELMULTI);
        memset(mif6table, 0, sizeof mif6table);
        nummifs = 0;
        pim6 = 0;
        if (expire_upcalls_ready)
            callout_stop(&expire_upcalls_ch);
        for (mf6c*& chain : mf6ctable)
            while (mf6c* rt = chain) {
                chain = rt->mf6c_next;
                free_entry(rt);
            }
        memset(n6expire, 0, sizeof n6expire);
        reg_mif_num = NO_REGISTER_MIF;
        ip6_mrouter = nullptr;
        ip6_mrouter_ver = 0;
        rtcache_free(&mdq_route);
    }
    register_detach();
    return 0;
}

// Forgets an interface that is leaving, in both places that hold a bare pointer to it: the mif
// table and the packets waiting for an entry. Those packets stay queued with a null interface, and
// add_m6fc later frees them unsent. Chains without a running timer hold no waiting packets and are
// skipped.
void ip6_mrouter_detach(ifnet* ifp)
{
    if (!ip6_mrouter || ifp == multicast_register_if6)
        return;
    for (mifi_t mifi = 0; mifi < nummifs; mifi++)
        if (mif6table[mifi].m6_ifp == ifp)
            (void)del_m6if(mifi);
    softnet_level level;
    for (int hash = 0; hash < MF6CTBLSIZ; hash++) {
        if (n6expire[hash] == 0)
            continue;
        for (mf6c* rt = mf6ctable[hash]; rt; rt = rt->mf6c_next)
            for (rtdetq* rte = rt->mf6c_stall; rte; rte = rte->next)
                if (rte->ifp == ifp)
                    rte->ifp = nullptr;
    }
}

bool ip6_mrouter_option(int name)
{
    switch (name) {
    case MRT6_INIT:
    case MRT6_DONE:
    case MRT6_ADD_MIF:
    case MRT6_DEL_MIF:
    case MRT6_ADD_MFC:
    case MRT6_DEL_MFC:
    case MRT6_PIM:
        return true;
    default:
        return false;
    }
}

int ip6_mrouter_set(socket* so, sockopt* option)
{
    // MRT6_INIT is exempt because there is no router to compare with yet; ip6_mrouter_init makes
    // its own checks.
    if (option->name != MRT6_INIT && so != ip6_mrouter)
        return EACCES;
    switch (option->name) {
    case MRT6_INIT: {
        int value;
        TRY(sockopt_getint(option, &value));
        return ip6_mrouter_init(so, value, option->name);
    }
    case MRT6_DONE:
        return ip6_mrouter_done();
    case MRT6_ADD_MIF: {
        mif6ctl control;
        TRY(sockopt_get(option, &control, sizeof control));
        return add_m6if(control);
    }
    case MRT6_DEL_MIF: {
        mifi_t mifi;
        TRY(sockopt_get(option, &mifi, sizeof mifi));
        return del_m6if(mifi);
    }
    case MRT6_ADD_MFC:
    case MRT6_DEL_MFC: {
        mf6cctl control;
        TRY(sockopt_get(option, &control, sizeof control));
        return option->name == MRT6_ADD_MFC ? add_m6fc(control) : del_m6fc(control);
    }
    case MRT6_PIM: {
        int value;
        TRY(sockopt_getint(option, &value));
        if (value != 0 && value != 1)
            return EINVAL;
        pim6 = value;
        return 0;
    }
    default:
        return EOPNOTSUPP;
    }
}

int ip6_mrouter_get(socket* so, sockopt* option)
{
    if (so != ip6_mrouter)
        return EACCES;
    if (option->name == MRT6_PIM)
        return sockopt_setint(option, pim6);
    return EOPNOTSUPP;
}

int mrt6_ioctl(uint32_t command, void* data)
{
    softnet_level level;
    switch (command) {
    case SIOCGETSGCNT_IN6: {
        auto* request = static_cast<sioc_sg_req6*>(data);
        // An unresolved entry gives ESRCH, as an absent one does.
        const mf6c* rt = find_resolved(request->src.sin6_addr, request->grp.sin6_addr);
        if (!rt)
            return ESRCH;
        request->pktcnt = rt->mf6c_pkt_cnt;
        request->bytecnt = rt->mf6c_byte_cnt;
        request->wrong_if = rt->mf6c_wrong_if;
        return 0;
    }
    case SIOCGETMIFCNT_IN6: {
        auto* request = static_cast<sioc_mif_req6*>(data);
        // A hole below nummifs passes this check and answers with zeros.
        if (request->mifi >= nummifs)
            return EINVAL;
        const mif6& mif = mif6table[request->mifi];
        request->icount = mif.m6_pkt_in;
        request->ocount = mif.m6_pkt_out;
        request->ibytes = mif.m6_bytes_in;
        request->obytes = mif.m6_bytes_out;
        return 0;
    }
    default:
        return EINVAL;
    }
}

// Forwarding.

static int register_send(const ip6_hdr* header, mifi_t mifi, mbuf* m)
{
    pim6_statinc(PIM6_STAT_SND_REGISTERS);
    mbuf* message = m_gethdr(MB_DONTWAIT, MBT_HEADER);
    if (!message)
        return ENOBUFS;
    mbuf* copy = m_copypacket(m, MB_DONTWAIT);
    if (!copy) {
        m_freem(message);
        return ENOBUFS;
    }
    message->data += max_linkhdr;
    message->len = int(sizeof(mroute_upcall));
    message->pkthdr.len = m->pkthdr.len + int(sizeof(mroute_upcall));
    auto* upcall = message->data_as<mroute_upcall>();
    memset(upcall, 0, sizeof *upcall);
    upcall->im6_msgtype = MRT6MSG_WHOLEPKT;
    upcall->im6_mif = mifi;
    // As much of the packet as fits behind the message header.
    const int room = mbuf_trailingspace(message);
    // With room for 100 bytes and a packet of 1500, 100 are copied behind the upcall and the other
    // 1400 stay in the copy, which is chained on. A packet that fits entirely leaves the copy
    // empty, and it is freed.
    const int pulled = copy->pkthdr.len < room ? copy->pkthdr.len : room;
    m_copydata(copy, 0, pulled, message->data + message->len);
    message->len += pulled;
    m_adj(copy, pulled);
    if (copy->pkthdr.len > 0) {
        // Only the first buffer of a chain carries a packet header, and `message` has it.
        m_remove_pkthdr(copy);
        message->next = copy;
    } else
        m_freem(copy);
    return send_upcall(message, header->ip6_src) ? 0 : ENOBUFS;
}

// Sends a copy out of one mif and leaves `m` untouched for the next. Failure to copy drops the
// packet for this mif alone.
static void send_on(mif6& mif, mbuf* m, ifnet* rcvif, const ip6_hdr* header)
{
    mbuf* copy;
    {
        softnet_level level;
        copy = m_copypacket(m, MB_DONTWAIT);
        // A copied packet may share its storage with the original, so the IPv6 header is made
        // contiguous and writable before lower layers use it. m_pullup frees the chain when it
        // fails, so there is nothing left to free.
        if (copy && (copy->len < int(sizeof(ip6_hdr)) || mbuf_is_readonly(copy)) &&
            !(copy = m_pullup(copy, sizeof(ip6_hdr))))
            return;
        if (!copy)
            return;
    }
    copy->flags |= MF_MCAST;
    ifnet* ifp = mif.m6_ifp;
    // No receive interface means this node sent the packet itself. It goes through ip6_output,
    // with the outgoing interface and hop limit given as options, instead of straight to the
    // interface.
    if (!m->pkthdr.rcvif) {
        ip6_multicast_options options{.im6o_multicast_if_index = ifp->if_index,
                                      .im6o_multicast_hlim = header->ip6_hlim,
                                      .im6o_multicast_loop = true,
                                      .im6o_memberships = nullptr};
        (void)ip6_output(copy, nullptr, &mdq_route, IPV6_FORWARDING, &options, nullptr, nullptr);
        return;
    }
    (void)rcvif;
    const sockaddr_in6 dst = sin6_of(header->ip6_dst);
    // If this node listens to the group on the outgoing interface, its own listeners get a copy
    // too.
    if (in6_multi_group(header->ip6_dst, ifp))
        ip6_mloopback(ifp, copy, &dst);
    // Routers do not fragment IPv6, so a packet of 1500 bytes on a link with MTU 1400 gets an
    // error or is dropped. An MTU below the IPv6 minimum of 1280 is not enforced here: the packet
    // is handed to the interface whatever its size.
    if (copy->pkthdr.len <= int(ifp->if_mtu) || ifp->if_mtu < IPV6_MMTU) {
        (void)ip6_if_output(ifp, ifp, copy, &dst, nullptr);
        return;
    }
    if (ip6_mcast_pmtu)
        icmp6_error(copy, ICMP6_PACKET_TOO_BIG, 0, int(ifp->if_mtu));
    else
        m_freem(copy);
}

// Forwards one packet by a resolved entry and does not consume `m`; each outgoing mif gets its own
// copy. A packet from the wrong interface returns 0 as well, since it was dealt with. Failures on
// single mifs are not returned.
static int ip6_mdq(mbuf* m, ifnet* ifp, mf6c* rt)
{
    const mifi_t parent = rt->mf6c_parent;
    const uint64_t length = uint64_t(m->pkthdr.len);
    const auto* header = m->data_as<ip6_hdr>();
    // Multicast is accepted only from the entry's parent; otherwise loops and parallel paths would
    // multiply packets.
    if (parent >= nummifs || mif6table[parent].m6_ifp != ifp) {
        mrt6stat.mrt6s_wrong_if++;
        rt->mf6c_wrong_if++;
        // The daemon is told only in PIM mode, while the parent mif still exists, and not for
        // packets this node looped back to itself.
        if (parent < nummifs && mif6table[parent].m6_ifp && pim6 && !(m->flags & MF_LOOP)) {
            mbuf* message = header_upcall(m, MRT6MSG_WRONGMIF, mif_of(ifp));
            if (!message)
                return ENOBUFS;
            if (!send_upcall(message, header->ip6_src))
                return ENOBUFS;
        }
        return 0;
    }
    mif6& in = mif6table[parent];
    // A packet this node sent itself leaves through the parent, so it counts there as output, not
    // input.
    if (!m->pkthdr.rcvif) {
        in.m6_pkt_out++;
        in.m6_bytes_out += length;
    } else {
        in.m6_pkt_in++;
        in.m6_bytes_in += length;
    }
    rt->mf6c_pkt_cnt++;
    rt->mf6c_byte_cnt += length;

    // The zones of both addresses on the incoming interface, for comparison with each outgoing
    // one. Embedded zones are cleared first because in6_setscope puts in that of the interface
    // given. This works on copies; the header is unchanged.
    in6_addr src = header->ip6_src, dst = header->ip6_dst;
    uint32_t src_zone, dst_zone;
    in6_clearscope(src);
    in6_clearscope(dst);
    int error = in6_setscope(src, ifp, &src_zone);
    if (!error)
        error = in6_setscope(dst, ifp, &dst_zone);
    if (error) {
        ip6_statinc(ip6_stat::bad_scope);
        return error;
    }
    const bool parent_register = in.m6_flags & MIFF_REGISTER;
    for (mifi_t mifi = 0; mifi < nummifs; mifi++) {
        mif6& out = mif6table[mifi];
        if (!IF_ISSET(mifi, rt->mf6c_ifset) || !out.m6_ifp)
            continue;
        const bool out_register = out.m6_flags & MIFF_REGISTER;
        // An address must not leave its zone: a link-local source has another zone on another
        // link, so that mif is skipped and counted while the rest still get the packet. Register
        // mifs are exempt on either side, being tunnels and not links.
        if (!parent_register && !out_register) {
            in6_addr s = header->ip6_src, d = header->ip6_dst;
            uint32_t out_src_zone, out_dst_zone;
            in6_clearscope(s);
            in6_clearscope(d);
            if (in6_setscope(s, out.m6_ifp, &out_src_zone) || in6_setscope(d, out.m6_ifp, &out_dst_zone) ||
                out_src_zone != src_zone || out_dst_zone != dst_zone) {
                ip6_statinc(ip6_stat::bad_scope);
                continue;
            }
        }
        // Counted before sending, so a copy that then fails is still included.
        out.m6_pkt_out++;
        out.m6_bytes_out += length;
        if (out_register)
            (void)register_send(header, mifi, m);
        else
            send_on(out, m, ifp, header);
    }
    return 0;
}

// Decides whether to forward, drop or queue. `m` stays with the caller on every path, for what is
// sent or queued is a copy. 0 covers packets deliberately not forwarded too; an error means that
// memory, the daemon's socket or a scope check failed.
int ip6_mforward(ip6_hdr* header, ifnet* ifp, mbuf* m)
{
    if (header->ip6_hlim <= 1 || IN6_IS_ADDR_MC_INTFACELOCAL(header->ip6_dst) ||
        IN6_IS_ADDR_MC_LINKLOCAL(header->ip6_dst))
        return 0;
    // Lowered before any copy is made, so packets sent now and those that wait carry the same
    // value. A hop limit of 2 goes out as 1; a packet with 1 was turned away above.
    header->ip6_hlim--;
    if (IN6_IS_ADDR_UNSPECIFIED(header->ip6_src)) {
        ip6_statinc(ip6_stat::cant_forward);
        if (ip6_log_time + ip6_log_interval < time_uptime) {
            char src[INET6_ADDRSTRLEN], dst[INET6_ADDRSTRLEN];
            in6_print(src, sizeof src, header->ip6_src.s6_addr);
            in6_print(dst, sizeof dst, header->ip6_dst.s6_addr);
            log(LOG_DEBUG, "cannot forward from %s to %s nxt %d received on %s\n", src, dst, header->ip6_nxt,
                ifp ? ifp->if_xname : "?");
            ip6_log_time = time_uptime;
        }
        return 0;
    }
    softnet_level level;
    const in6_addr source = header->ip6_src, group = header->ip6_dst;
    if (mf6c* rt = find_resolved(source, group))
        return ip6_mdq(m, ifp, rt);

    mrt6stat.mrt6s_no_route++;
    auto* rte = static_cast<rtdetq*>(kmem_zalloc(sizeof(rtdetq), KM_NOSLEEP));
    if (!rte)
        return ENOBUFS;
    mbuf* copy = m_copypacket(m, MB_DONTWAIT);
    // ip6_mdq will later read the header straight from the buffer, maybe after the caller has
    // changed or freed its own, so the copy needs a contiguous header of its own.
    if (copy && (copy->len < int(sizeof(ip6_hdr)) || mbuf_is_readonly(copy)))
        copy = m_pullup(copy, sizeof(ip6_hdr));
    if (!copy) {
        kmem_free(rte, sizeof *rte);
        return ENOBUFS;
    }
    *rte = {.m = copy, .ifp = ifp, .next = nullptr};

    const int hash = mf6c_hash(source, group);
    for (mf6c* rt = mf6ctable[hash]; rt; rt = rt->mf6c_next) {
        if (!entry_is(rt, source, group) || !rt->mf6c_stall)
            continue;
        // Counts this packet along with those queued: the fifth gives 5 and is appended, the sixth
        // gives 6 and is dropped with result 0. Only the packet that creates the entry causes an
        // upcall; later ones just join the queue.
        int waiting = 1;
        rtdetq** tail = &rt->mf6c_stall;
        for (; *tail; tail = &(*tail)->next)
            waiting++;
        if (waiting > MAX_UPQ6) {
            mrt6stat.mrt6s_upq_ovflw++;
            free_waiting(rte);
            return 0;
        }
        *tail = rte;
        return 0;
    }

    auto* rt = static_cast<mf6c*>(kmem_zalloc(sizeof(mf6c), KM_NOSLEEP));
    mbuf* message = rt ? header_upcall(m, MRT6MSG_NOCACHE, mif_of(ifp)) : nullptr;
    if (!message) {
        if (rt)
            kmem_free(rt, sizeof *rt);
        free_waiting(rte);
        return ENOBUFS;
    }
    // The entry is linked in only once the daemon has the upcall. Otherwise later packets would
    // queue behind a question nobody received; this way the next one asks again. The message
    // itself is already gone, even on failure.
    if (!send_upcall(message, source)) {
        log(LOG_WARNING, "ip6_mforward: ip6_mrouter socket queue full\n");
        kmem_free(rt, sizeof *rt);
        free_waiting(rte);
        return ENOBUFS;
    }
    rt->mf6c_origin = sin6_of(source);
    rt->mf6c_mcastgrp = sin6_of(group);
    rt->mf6c_expire = UPCALL_EXPIRE;
    rt->mf6c_parent = MF6C_INCOMPLETE_PARENT;
    rt->mf6c_stall = rte;
    rt->mf6c_next = mf6ctable[hash];
    mf6ctable[hash] = rt;
    // Matches the timer set above; while this is 0, expire_upcalls and ip6_mrouter_detach pass the
    // chain by.
    n6expire[hash]++;
    return 0;
}

// PIM.

struct pim_header {
    uint8_t pim_vt; // version in the high nibble, type in the low
    uint8_t pim_reserved;
    uint16_t pim_cksum;
};
static_assert(sizeof(pim_header) == 4);
constexpr int PIM_VERSION = 2;
constexpr int PIM_REGISTER = 1;
constexpr int PIM_MINLEN = 8;                                      // the header and one word
// 8 + 40 = 48 bytes.
constexpr int PIM6_REG_MINLEN = PIM_MINLEN + int(sizeof(ip6_hdr)); // and a register's inner header
constexpr uint32_t PIM_NULL_REGISTER = 0x40000000;

// Checks a PIM message and sorts it. Messages other than registers, and null registers, go to raw
// sockets as they are. A register with data is split: the inner packet re-enters input, and the
// daemon sees only the headers. Dropped packets are freed here and give IPPROTO_DONE.
int pim6_input(mbuf** mp, int* offset, int protocol)
{
    mbuf* m = *mp;
    const int off = *offset;
    const int length = m->pkthdr.len - off;
    pim6_statinc(PIM6_STAT_RCV_TOTAL);
    if (length < PIM_MINLEN) {
        pim6_statinc(PIM6_STAT_RCV_TOOSHORT);
        m_freem(m);
        return IPPROTO_DONE;
    }
    const int contiguous = length >= PIM6_REG_MINLEN ? PIM6_REG_MINLEN : PIM_MINLEN;
    int within;
    // m_pulldown frees the whole chain when it fails, hence no m_freem in that branch.
    mbuf* n = m_pulldown(m, off, contiguous, &within);
    if (!n) {
        pim6_statinc(PIM6_STAT_RCV_TOOSHORT);
        return IPPROTO_DONE;
    }
    uint8_t head[PIM_MINLEN];
    memcpy(head, n->data + within, sizeof head);
    if (head[0] >> 4 != PIM_VERSION) {
        pim6_statinc(PIM6_STAT_RCV_BADVERSION);
        m_freem(m);
        return IPPROTO_DONE;
    }
    const bool is_register = (head[0] & 0x0f) == PIM_REGISTER;
    // A register's sum covers its first 8 bytes only, so that routers need not sum what they pass on.
    if (in6_cksum(m, IPPROTO_PIM, uint32_t(off), uint32_t(is_register ? PIM_MINLEN : length)) != 0) {
        pim6_statinc(PIM6_STAT_RCV_BADSUM);
        m_freem(m);
        return IPPROTO_DONE;
    }
    if (!is_register)
        return rip6_input(mp, offset, protocol);

    pim6_statinc(PIM6_STAT_RCV_REGISTERS);
    // Without a register mif there is nowhere to deliver the inner packet. This also guards the
    // table index used below.
    if (reg_mif_num >= nummifs) {
        m_freem(m);
        return IPPROTO_DONE;
    }
    // A null register carries no packet to forward, so only the daemon needs it. Testing this
    // before the longer minimum length lets one through without an inner header.
    if (load<be32>(head + 4) & PIM_NULL_REGISTER)
        return rip6_input(mp, offset, protocol);
    if (length < PIM6_REG_MINLEN) {
        pim6_statinc(PIM6_STAT_RCV_TOOSHORT);
        pim6_statinc(PIM6_STAT_RCV_BADREGISTERS);
        m_freem(m);
        return IPPROTO_DONE;
    }
    ip6_hdr inner;
    m_copydata(m, off + PIM_MINLEN, sizeof inner, &inner);
    if ((ip6_version_byte(inner) & IPV6_VERSION_MASK) != IPV6_VERSION ||
        !IN6_IS_ADDR_MULTICAST(inner.ip6_dst)) {
        pim6_statinc(PIM6_STAT_RCV_BADREGISTERS);
        m_freem(m);
        return IPPROTO_DONE;
    }
    // Outer headers, PIM header and inner IPv6 header: 88 bytes for an offset of 40. It must be
    // copied before m_adj cuts those headers off `m`.
    mbuf* daemon_copy = m_copym(m, 0, off + PIM6_REG_MINLEN, MB_DONTWAIT);
    if (!daemon_copy) {
        m_freem(m);
        return IPPROTO_DONE;
    }
    m_adj(m, off + PIM_MINLEN);
    const sockaddr_in6 any = sin6_of({});
    // The inner packet is looped through the register interface, so it arrives as received there,
    // and an entry whose parent is the register mif accepts it.
    if (ifnet* ifp = mif6table[reg_mif_num].m6_ifp)
        (void)looutput(ifp, m, reinterpret_cast<const sockaddr*>(&any), nullptr);
    else
        m_freem(m);
    *mp = daemon_copy;
    return rip6_input(mp, offset, protocol);
}

static int sysctl_net_inet6_pim6_stats(const sysctl_request& rq)
{
    return netstat_sysctl(pim6stat_percpu, PIM6_NSTATS, rq);
}

// Publishes the statistics node and allocates the counters. It has to run before the first PIM
// packet or register upcall, because pim6_statinc uses the counters without a check.
void pim6_init()
{
    const auto inet6 =
        sysctl_dir(nullptr, {CTL_NET}).node("inet6", "PF_INET6 related settings", {.number = AF_INET6});
    const auto pim = inet6.node("pim6", "PIMv6 settings", {.number = IPPROTO_PIM});
    pim.computed("stats", "PIMv6 statistics", sysctl_net_inet6_pim6_stats, {.number = PIM6CTL_STATS});
    pim6stat_percpu = netstat_alloc(PIM6_NSTATS);
}
