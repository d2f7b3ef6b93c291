// IPv6 group memberships and multicast listener discovery, version 1 (RFC 2710): reports on joining and
// after a random delay, answers to queries, silence after another listener's report, done on the last leave.
#include "abi/errno.h"
#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/psref.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_private.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/scope6_var.h"

// Keeps each interface's list of joined groups and speaks MLD for them. A join finds or creates a
// counted record, tells the driver and sends a first report, at once or after a delay; queries and
// timers cause further reports, and the last leave may send a done message before the record is
// freed. This mutex guards lists, counts and states, and is taken after softnet_lock when both are
// needed. It is let go around sends, driver calls and waits for timers, so code that uses a record
// across one of these must hold a reference or otherwise keep it from being freed.
mutex in6_multilock;

constexpr int MLD_UNSOLICITED_REPORT_INTERVAL = 10; // seconds
constexpr int MICROSECONDS = 1000000;
// Two 16-byte addresses and a 4-byte reference count, as in6_multicast_sysctl() lays them out.
constexpr size_t MULTICAST_RECORD_SIZE = 36;

// The hop-by-hop header of every MLD message: PadN of two bytes, then a router alert for MLD.
static constinit uint8_t mld_hbh[8] = {0, 0, IP6OPT_PADN, 0, IP6OPT_ROUTER_ALERT, 2, 0, 0};
// Shared by all MLD sends; filled in once by mld_init(), which must run before the first join.
static ip6_pktopts ip6_opts;

static in6_multi*& interface_groups(const ifnet* ifp)
{
    // The interface's if_multiaddrs field serves as the head pointer of the list. Returning a
    // reference lets callers relink the head as they would any other link.
    return *reinterpret_cast<in6_multi**>(&const_cast<ifnet*>(ifp)->if_multiaddrs);
}

void mld_init()
{
    mutex_init(&in6_multilock, MUTEX_DEFAULT, IPL_NONE);
    ip6_initpktopts(&ip6_opts);
    ip6_opts.ip6po_hbh = reinterpret_cast<ip6_hbh*>(mld_hbh);
    // Left unset: the hop limit of 1 comes from the multicast options that mld_sendpkt() passes.
    ip6_opts.ip6po_hlim = -1;
    ip6_opts.ip6po_prefer_tempaddr = 0;
}

// The mode is ignored: readers exclude each other too, and a holder must not take the lock again.
void in6_multi_lock(rw_op) { mutex_enter(&in6_multilock); }

void in6_multi_unlock() { mutex_exit(&in6_multilock); }

bool in6_multi_locked(std::optional<rw_op>) { return mutex_owned(&in6_multilock); }

// With in6_multilock held; released around the send.
static void mld_sendpkt(in6_multi* in6m, uint8_t type, const in6_addr* destination)
{
    ifnet* ifp = in6m->in6m_ifp;
    psref ref;
    // Reports need a link-local source. Without a usable one nothing is sent, and the caller is
    // not told.
    in6_ifaddr* ia = in6ifa_ifpforlinklocal_psref(ifp, IN6_IFF_ANYCAST | IN6_IFF_DUPLICATED, &ref);
    if (!ia)
        return;
    // While duplicate detection still runs on the address, the packet goes out from :: instead.
    // The address is copied here because the reference is dropped on the next line.
    in6_addr source = ia->ia6_flags & IN6_IFF_TENTATIVE ? in6_addr{} : ia6_addr(ia);
    ifa_release(&ia->ia_ifa, &ref);

    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_HEADER);
    mbuf* body = m ? m_get(MB_DONTWAIT, MBT_DATA) : nullptr;
    // One test covers both allocations: body stays null when the header could not be had.
    if (!body) {
        m_freem(m);
        return;
    }
    m->pkthdr.rcvif = 0;
    // Places the header at the end of its buffer, which leaves room in front for the link header.
    m_align(m, sizeof(ip6_hdr));
    m->len = sizeof(ip6_hdr);
    body->len = sizeof(mld_hdr);
    m->next = body;
    m->pkthdr.len = int(sizeof(ip6_hdr) + sizeof(mld_hdr));
    auto* header = m->data_as<ip6_hdr>();
    *header = {};
    header->ip6_flow = htonl(uint32_t{IPV6_VERSION} << 24);
    header->ip6_plen = htons(sizeof(mld_hdr));
    header->ip6_nxt = IPPROTO_ICMPV6;
    header->ip6_src = source;
    // A report goes to the group itself; a done message passes the all-routers address.
    header->ip6_dst = destination ? *destination : in6m_addr(in6m);
    auto* mld = body->data_as<mld_hdr>();
    *mld = {};
    mld->mld_icmp6_hdr.icmp6_type = type;
    mld->mld_addr = in6m_addr(in6m);
    // The zone must not go on the wire, and in6_cksum() leaves out zones only in the header's
    // addresses, so this one is cleared before the sum is taken.
    in6_clearscope(mld->mld_addr);
    mld->mld_icmp6_hdr.icmp6_cksum = in6_cksum(m, IPPROTO_ICMPV6, sizeof(ip6_hdr), sizeof(mld_hdr));

    // Looped back only for a multicast router, which this system never has.
    ip6_multicast_options im6o{.im6o_multicast_if_index = ifp->if_index,
                               .im6o_multicast_hlim = 1,
                               .im6o_multicast_loop = false,
                               .im6o_memberships = nullptr};
    icmp6_statinc(icmp6_stat::out_hist + type);
    icmp6_ifstat_inc(ifp, IFS6_ICMP_OUT_MSG);
    // Reports and done messages are the only types sent from here, so whatever is not a report
    // counts as done.
    icmp6_ifstat_inc(ifp, type == MLD_LISTENER_REPORT ? IFS6_ICMP_OUT_MLDREPORT : IFS6_ICMP_OUT_MLDDONE);
    const bool unspecified = IN6_IS_ADDR_UNSPECIFIED(source);
    // Stays released until the function returns; the record is not touched from here on, but a
    // caller that goes on using it needs something that keeps it alive.
    mutex_released unlocked(in6_multilock);
    (void)ip6_output(m, &ip6_opts, nullptr, unspecified ? IPV6_UNSPECSRC : 0, &im6o, nullptr, nullptr);
}

static bool is_all_nodes(const in6_multi* in6m)
{
    // Stored groups carry their interface's zone, so the constant gets the same zone before the
    // two are compared.
    in6_addr all_nodes = IN6ADDR_LINKLOCAL_ALLNODES_INIT;
    if (in6_setscope(all_nodes, in6m->in6m_ifp, nullptr) != 0)
        return false;
    return IN6_ARE_ADDR_EQUAL(all_nodes, in6m_addr(in6m));
}

static void mld_starttimer(in6_multi* in6m)
{
    timeval now;
    microtime(&now);
    // The timer counts ticks; the expiry is kept as a time of day so that mld_input() can work out
    // what remains. With hz 100, 250 ticks from 10.7 s give 12 s and 1200000 us, which the carry
    // below turns into 13.2 s.
    in6m->in6m_timer_expire.tv_sec = now.tv_sec + in6m->in6m_timer / hz;
    in6m->in6m_timer_expire.tv_usec = now.tv_usec + (in6m->in6m_timer % hz) * (MICROSECONDS / hz);
    if (in6m->in6m_timer_expire.tv_usec >= MICROSECONDS) {
        in6m->in6m_timer_expire.tv_sec++;
        in6m->in6m_timer_expire.tv_usec -= MICROSECONDS;
    }
    callout_schedule(&in6m->in6m_timer_ch, in6m->in6m_timer);
}

// Waits for a running timer, which takes softnet_lock first: a caller that holds it (an interface being
// detached) lets go of it for the wait.
static void mld_halttimer(in6_multi* in6m)
{
    callout_halt(&in6m->in6m_timer_ch, mutex_owned(softnet_lock) ? softnet_lock : nullptr);
}

// With the lock held and a reference kept by the caller.
static void mld_stoptimer(in6_multi* in6m)
{
    // Either no timer was set or its handler has already begun and cleared the mark.
    if (in6m->in6m_timer == IN6M_TIMER_UNDEF)
        return;
    {
        // The handler needs this lock, so waiting for it with the lock held would never end.
        mutex_released unlocked(in6_multilock);
        mld_halttimer(in6m);
    }
    in6m->in6m_timer = IN6M_TIMER_UNDEF;
}

static void mld_start_listening(in6_multi* in6m)
{
    // All-nodes and groups that do not leave the interface are not reported. Their state says that
    // another listener reported last, which keeps in6m_destroy() from sending a done message.
    if (is_all_nodes(in6m) || IPV6_ADDR_MC_SCOPE(in6m_addr(in6m)) < IPV6_ADDR_SCOPE_LINKLOCAL) {
        in6m->in6m_timer = IN6M_TIMER_UNDEF;
        in6m->in6m_state = MLD_OTHERLISTENER;
        return;
    }
    mld_sendpkt(in6m, MLD_LISTENER_REPORT, nullptr);
    // A second report follows in case the first is lost, after a random 0 to 999 ticks with hz
    // 100, so under ten seconds.
    in6m->in6m_timer = int(cprng_fast32() % unsigned(MLD_UNSOLICITED_REPORT_INTERVAL * hz));
    in6m->in6m_state = MLD_IREPORTEDLAST;
    mld_starttimer(in6m);
}

static void mld_timeo(void* argument)
{
    auto* in6m = static_cast<in6_multi*>(argument);
    // The callout runs without a lock of its own, so both are taken here, softnet_lock first as
    // elsewhere.
    mutex_guard net(softnet_lock);
    mutex_guard held(in6_multilock);
    // The timer was called off while this handler waited for the locks.
    if (in6m->in6m_timer == IN6M_TIMER_UNDEF)
        return;
    in6m->in6m_timer = IN6M_TIMER_UNDEF;
    // A join made with a delay sends its first report only now and then starts the usual second
    // one.
    if (in6m->in6m_state == MLD_REPORTPENDING)
        mld_start_listening(in6m);
    else
        mld_sendpkt(in6m, MLD_LISTENER_REPORT, nullptr);
}

in6_multi* in6_lookup_multi(const in6_addr& group, const ifnet* ifp)
{
    // No reference is taken: the result is good only while the lock stays held, unless the caller
    // adds one. The group must carry its zone to match.
    KASSERT(in6_multi_locked(std::nullopt));
    for (in6_multi* in6m = interface_groups(ifp); in6m; in6m = in6m->in6m_next)
        if (IN6_ARE_ADDR_EQUAL(in6m_addr(in6m), group))
            return in6m;
    return nullptr;
}

bool in6_multi_group(const in6_addr& group, const ifnet* ifp)
{
    mutex_guard held(in6_multilock);
    // The lock is gone on return, so the answer may already be out of date.
    return in6_lookup_multi(group, ifp) != nullptr;
}

static void unlink_group(in6_multi* in6m)
{
    // Walks the links rather than the records, so the first record needs no special case.
    for (in6_multi** link = &interface_groups(in6m->in6m_ifp); *link; link = &(*link)->in6m_next)
        if (*link == in6m) {
            *link = in6m->in6m_next;
            // mld_input() may still hold this record as its place in the list; the null next ends
            // its walk.
            in6m->in6m_next = nullptr;
            return;
        }
}

// Returns the record with one reference for the caller, or null with *error set. A group already
// joined is only counted, and the delay is then ignored.
in6_multi* in6_addmulti(const in6_addr& group, ifnet* ifp, int* error, int delay)
{
    mutex_guard held(in6_multilock);
    *error = 0;
    if (in6_multi* in6m = in6_lookup_multi(group, ifp)) {
        in6m->in6m_refcount++;
        return in6m;
    }
    auto* in6m = static_cast<in6_multi*>(kmem_intr_zalloc(sizeof(in6_multi), KM_NOSLEEP));
    if (!in6m) {
        *error = ENOBUFS;
        return nullptr;
    }
    in6m->in6m_sa = sin6_of(group);
    in6m->in6m_ifp = ifp;
    in6m->in6m_refcount = 1;
    in6m->in6m_timer = IN6M_TIMER_UNDEF;
    // The callout is ready before the record is linked, since others can find the record once it
    // is in the list.
    callout_init(&in6m->in6m_timer_ch, CALLOUT_MPSAFE);
    callout_setfunc(&in6m->in6m_timer_ch, mld_timeo, in6m);
    // Linked first, so that a second join while the lock is let go below only counts: a refusal then takes
    // this join's reference alone, and the record stays for the other holder.
    in6m->in6m_next = interface_groups(ifp);
    interface_groups(ifp) = in6m;
    // The driver is given the group as programs see it.
    sockaddr_in6 sa = in6m->in6m_sa;
    in6_clearscope(sa.sin6_addr);
    int refused;
    {
        mutex_released unlocked(in6_multilock);
        refused = if_mcast_op(ifp, SIOCADDMULTI, reinterpret_cast<const sockaddr*>(&sa));
    }
    if (refused) {
        if (--in6m->in6m_refcount == 0) {
            unlink_group(in6m);
            callout_destroy(&in6m->in6m_timer_ch);
            kmem_intr_free(in6m, sizeof *in6m);
        }
        *error = refused;
        return nullptr;
    }
    // In ticks. Until it runs out the group is in the pending state, and mld_input() leaves it out
    // when answering queries.
    if (delay > 0) {
        in6m->in6m_timer = delay;
        in6m->in6m_state = MLD_REPORTPENDING;
        mld_starttimer(in6m);
    } else
        mld_start_listening(in6m);
    return in6m;
}

// With the lock held and no references left.
static void in6m_destroy(in6_multi* in6m)
{
    // The list may already have lost the record through in6_purge_multi(), so it is unlinked only
    // if the lookup finds this very one. It comes first because the lock is let go below, and no
    // new join may find a record on its way out.
    if (in6_lookup_multi(in6m_addr(in6m), in6m->in6m_ifp) == in6m)
        unlink_group(in6m);
    // Only the node that reported last says it is leaving; otherwise another listener is known to
    // remain.
    if (in6m->in6m_state == MLD_IREPORTEDLAST && !is_all_nodes(in6m) &&
        IPV6_ADDR_MC_SCOPE(in6m_addr(in6m)) > IPV6_ADDR_SCOPE_INTFACELOCAL) {
        in6_addr all_routers = IN6ADDR_LINKLOCAL_ALLROUTERS_INIT;
        if (in6_setscope(all_routers, in6m->in6m_ifp, nullptr) == 0)
            mld_sendpkt(in6m, MLD_LISTENER_DONE, &all_routers);
    }
    {
        mutex_released unlocked(in6_multilock);
        in6_purge_mcast_references(in6m);
        sockaddr_in6 sa = in6m->in6m_sa;
        in6_clearscope(sa.sin6_addr);
        (void)if_mcast_op(in6m->in6m_ifp, SIOCDELMULTI, reinterpret_cast<const sockaddr*>(&sa));
        // Marked before the wait, so that a handler already waiting for the locks returns without
        // sending.
        in6m->in6m_timer = IN6M_TIMER_UNDEF;
        // The handler uses the record, so it must have finished before the callout and the memory
        // go.
        mld_halttimer(in6m);
        callout_destroy(&in6m->in6m_timer_ch);
        kmem_intr_free(in6m, sizeof *in6m);
    }
}

static void in6_delmulti_locked(in6_multi* in6m)
{
    // Stopped while this reference still counts, because the wait lets go of the lock and the
    // record must outlast it.
    mld_stoptimer(in6m);
    if (--in6m->in6m_refcount == 0)
        in6m_destroy(in6m);
}

void in6_delmulti(in6_multi* in6m)
{
    mutex_guard held(in6_multilock);
    in6_delmulti_locked(in6m);
}

// Drops one reference, as in6_delmulti() does; nothing happens when the group is not joined.
void in6_lookup_and_delete_multi(const in6_addr& group, const ifnet* ifp)
{
    mutex_guard held(in6_multilock);
    if (in6_multi* in6m = in6_lookup_multi(group, ifp))
        in6_delmulti_locked(in6m);
}

in6_membership* in6_joingroup(ifnet* ifp, const in6_addr& group, int* error, int delay)
{
    // Allocated before the join, so that running out of memory here leaves no join to undo.
    // in6_leavegroup() releases the membership.
    auto* membership = static_cast<in6_membership*>(kmem_intr_zalloc(sizeof(in6_membership), KM_NOSLEEP));
    if (!membership) {
        *error = ENOBUFS;
        return nullptr;
    }
    membership->in6m = in6_addmulti(group, ifp, error, delay);
    if (!membership->in6m) {
        kmem_intr_free(membership, sizeof *membership);
        return nullptr;
    }
    return membership;
}

void in6_leavegroup(in6_membership* membership)
{
    {
        mutex_guard held(in6_multilock);
        // Emptied before the reference is dropped, since dropping it can let go of the lock; an
        // already empty membership is just freed.
        if (in6_multi* in6m = std::exchange(membership->in6m, nullptr))
            in6_delmulti_locked(in6m);
    }
    kmem_intr_free(membership, sizeof *membership);
}

void in6_purge_multi(ifnet* ifp)
{
    mutex_guard held(in6_multilock);
    // Starts from the head on each turn, because the list can change while the lock is released
    // below.
    while (in6_multi* in6m = interface_groups(ifp)) {
        interface_groups(ifp) = in6m->in6m_next;
        in6m->in6m_next = nullptr;
        // Keeps the record through the wait for its timer. Holders that remain afterwards free it
        // with their own last leave; it is destroyed here only if they all left during the wait.
        in6m->in6m_refcount++;
        mld_stoptimer(in6m);
        if (--in6m->in6m_refcount == 0)
            in6m_destroy(in6m);
    }
}

// Input.

void mld_input(mbuf* m, int offset)
{
    mbuf_chain packet(m);
    const held_interface held(m->pkthdr.rcvif);
    ifnet* ifp = held.ifp;
    if (!ifp)
        return;
    if (m->pkthdr.len < offset + int(sizeof(mld_hdr))) {
        icmp6_statinc(icmp6_stat::short_message);
        return;
    }
    // Copied out because the message may be spread over several buffers.
    mld_hdr mld;
    m_copydata(m, offset, sizeof mld, &mld);
    ip6_hdr header;
    m_copydata(m, 0, sizeof header, &header);
    // MLD messages are valid only from a link-local source, so a report sent from :: is dropped
    // here too.
    if (!IN6_IS_ADDR_LINKLOCAL(header.ip6_src))
        return;
    // This copy gets the zone for comparing with stored groups; the address as received serves the
    // tests for :: and multicast.
    in6_addr group = mld.mld_addr;
    if (in6_setscope(group, ifp, nullptr) != 0)
        return;

    if (mld.mld_icmp6_hdr.icmp6_type == MLD_LISTENER_QUERY) {
        if (ifp->if_flags & IFF_LOOPBACK)
            return;
        const bool general = IN6_IS_ADDR_UNSPECIFIED(mld.mld_addr);
        if (!general && !IN6_IS_ADDR_MULTICAST(mld.mld_addr))
            return;
        // The longest time a listener may wait before it answers, in milliseconds.
        const unsigned delay_ms = ntohs(mld.mld_icmp6_hdr.icmp6_dataun.icmp6_un_data16[0]);
        mutex_guard held(in6_multilock);
        const auto eligible = [&](const in6_multi* in6m) {
            return !is_all_nodes(in6m) && IPV6_ADDR_MC_SCOPE(in6m_addr(in6m)) >= IPV6_ADDR_SCOPE_LINKLOCAL &&
                   in6m->in6m_state != MLD_REPORTPENDING &&
                   (general || IN6_ARE_ADDR_EQUAL(in6m_addr(in6m), group));
        };
        if (delay_ms == 0) {
            // Each is held while the lock is let go to send its report. The groups go in batches; the last
            // of a full batch stays held, so that the next batch starts after it. A group unlinked meanwhile
            // has no next: its interface's groups are being purged.
            constexpr int BATCH = 64;
            in6_multi* due[BATCH];
            in6_multi* after = nullptr;
            do {
                int count = 0;
                for (in6_multi* in6m = after ? after->in6m_next : interface_groups(ifp);
                     in6m && count < BATCH; in6m = in6m->in6m_next)
                    if (eligible(in6m)) {
                        in6m->in6m_refcount++;
                        due[count++] = in6m;
                    }
                // Dropped only once the next batch has been collected from its link, since
                // destroying it lets go of the lock and frees it.
                if (after && --after->in6m_refcount == 0)
                    in6m_destroy(after);
                after = nullptr;
                for (int i = 0; i < count; i++) {
                    mld_stoptimer(due[i]);
                    mld_sendpkt(due[i], MLD_LISTENER_REPORT, nullptr);
                    due[i]->in6m_state = MLD_IREPORTEDLAST;
                    // True only for a full batch. With 130 groups due the batches are 64, 64 and
                    // 2; with exactly 64, a second, empty pass releases the held one.
                    if (i == BATCH - 1)
                        after = due[i];
                    else if (--due[i]->in6m_refcount == 0)
                        in6m_destroy(due[i]);
                }
            } while (after);
            return;
        }
        timeval now;
        microtime(&now);
        for (in6_multi* in6m = interface_groups(ifp); in6m; in6m = in6m->in6m_next) {
            if (!eligible(in6m))
                continue;
            int64_t remaining_ms = 0;
            if (in6m->in6m_timer != IN6M_TIMER_UNDEF) {
                // The microseconds may go negative: from 10.8 s to 12.3 s is 2000 - 500 = 1500 ms.
                remaining_ms = (int64_t(in6m->in6m_timer_expire.tv_sec) - now.tv_sec) * 1000 +
                               (int64_t(in6m->in6m_timer_expire.tv_usec) - now.tv_usec) / 1000;
                // Expired, but the handler has not yet got the locks.
                if (remaining_ms < 0)
                    remaining_ms = 0;
            }
            // A query can bring a report forward but not put it off: a timer that ends within the
            // allowed delay is kept.
            if (in6m->in6m_timer == IN6M_TIMER_UNDEF || remaining_ms > int64_t(delay_ms)) {
                // At least one tick. With hz 100 and a delay of 10000 ms the largest draw, 9999,
                // gives 1 + 999 = 1000 ticks. The delay is not zero here, so the remainder is
                // defined.
                in6m->in6m_timer = 1 + int((cprng_fast32() % delay_ms) * unsigned(hz) / 1000);
                mld_starttimer(in6m);
            }
        }
        return;
    }
    if (mld.mld_icmp6_hdr.icmp6_type == MLD_LISTENER_REPORT) {
        // Our own report, looped back, must not pass for another listener's.
        if (m->flags & MF_LOOP || !IN6_IS_ADDR_MULTICAST(mld.mld_addr))
            return;
        mutex_guard held(in6_multilock);
        if (in6_multi* in6m = in6_lookup_multi(group, ifp)) {
            // Holds the record while mld_stoptimer() lets go of the lock; the count is tested
            // again afterwards in case the others left.
            in6m->in6m_refcount++;
            mld_stoptimer(in6m);
            // With another listener known, our last leave stays silent.
            in6m->in6m_state = MLD_OTHERLISTENER;
            if (--in6m->in6m_refcount == 0)
                in6m_destroy(in6m);
        }
    }
}

// net.inet6.multicast.<interface index>: our first IPv6 address and each group of the interface.
static int in6_multicast_sysctl(const sysctl_request& rq)
{
    if (rq.namelen != 1)
        return EINVAL;
    mutex_guard net(softnet_lock);
    ifnet* ifp = if_byindex(unsigned(rq.name[0]));
    if (!ifp)
        return ENODEV;
    mutex_guard held(in6_multilock);
    // Asked for the size only. The answer is an upper bound, counting addresses of every family: 3
    // groups and 2 addresses give 216 bytes, though a read writes at most 108.
    if (!rq.oldp) {
        size_t groups = 0, addresses = 0;
        for (in6_multi* in6m = interface_groups(ifp); in6m; in6m = in6m->in6m_next)
            groups++;
        for (ifaddr* ifa : ifp->if_addrlist) {
            (void)ifa;
            addresses++;
        }
        *rq.oldlenp = MULTICAST_RECORD_SIZE * groups * addresses;
        return 0;
    }
    const in6_ifaddr* first = nullptr;
    for (ifaddr* ifa : ifp->if_addrlist)
        if (ifa->ifa_addr->sa_family == AF_INET6) {
            first = ifatoia6(ifa);
            break;
        }
    const size_t room = *rq.oldlenp;
    size_t written = 0;
    if (first) {
        for (in6_multi* in6m = interface_groups(ifp); in6m; in6m = in6m->in6m_next) {
            // Only whole records are written, and a short buffer is no error: room for 100 bytes
            // yields two records, 72 bytes.
            if (written + MULTICAST_RECORD_SIZE > room)
                break;
            uint8_t record[MULTICAST_RECORD_SIZE];
            memcpy(record, &ia6_addr(first), 16);
            memcpy(record + 16, &in6m_addr(in6m), 16);
            const uint32_t references = in6m->in6m_refcount;
            memcpy(record + 32, &references, 4);
            if (const int error =
                    sysctl_copyout(rq.l, record, static_cast<char*>(rq.oldp) + written, sizeof record);
                error) {
                *rq.oldlenp = written;
                return error;
            }
            written += sizeof record;
        }
    }
    *rq.oldlenp = written;
    return 0;
}

static int in6_mkludge_sysctl(const sysctl_request& rq)
{
    if (rq.namelen != 1)
        return EINVAL;
    *rq.oldlenp = 0;
    return 0;
}

void in6_sysctl_multicast_setup()
{
    const auto inet6 =
        sysctl_dir(nullptr, {CTL_NET}).node("inet6", "PF_INET6 related settings", {.number = AF_INET6});
    // The interface index follows this node's name and reaches the handler as the one remaining
    // component.
    inet6.computed("multicast", "Multicast information", in6_multicast_sysctl);
    inet6.computed("multicast_kludge", "multicast kludge information", in6_mkludge_sysctl);
}
