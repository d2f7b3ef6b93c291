// CARP, the protocol: advertisements with their HMAC-SHA1 and counter, sending and receiving them over
// IPv4 (protocol 112 to 224.0.0.18) and IPv6 (to ff02::12), the state machine with its timers, preemption
// and demotion, the statistics and net.inet.carp. The interfaces themselves are in ip_carp_if.cpp.
//
// Everything below runs with softnet_lock held; the timers and the deferred input take it.
#include "netinet/carp/ip_carp.h"

#include <stdarg.h>

#include "abi/icmp6.h"
#include "abi/in.h"
#include "abi/in6.h"
#include "abi/ip.h"
#include "abi/ip6.h"
#include "abi/syslog.h"
#include "abi/time.h"
#include "arch/mips/intr.h"
#include "kern/entropy/cprng.h"
#include "kern/log/printf.h"
#include "kern/socket/domain.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/mutex.h"
#include "kern/sync/pserialize.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "lib/text_format.h"
#include "net/net_stats.h"
#include "net/route.h"
#include "net/wqinput.h"
#include "netinet/if_inarp.h"
#include "netinet/ip_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"

// Runs the CARP election for virtual hosts. A timer or a state change builds an advertisement,
// signs it with the next counter value and sends it once per address family in use. A received
// packet goes through a deferred queue and its family's checks, then the shared input step
// verifies the digest and compares the peer's interval with our own to stay, step down or take
// over. Changes of state set sc_state first and then call carp_setrun(), which picks the timers
// from that state. Repeated send failures raise a global count that makes the virtual hosts
// advertise as slow ones, so that a healthier peer can win.
int carp_opts[CARPCTL_MAXID] = {0, 1, 0, 0, 0, 0}; // allow, preempt, log, arpbalance
// A count, not a flag: each virtual host that reaches CARP_DEMOTE_AFTER failures adds one and
// takes it back after as many successes. While it is nonzero, skews below 240 are treated as 240.
int carp_suppress_preempt;
percpu* carpstat_percpu;
static wqinput* carp_wqinput;
static wqinput* carp6_wqinput;

constexpr uint16_t CARP_IP_DF = 0x4000;
constexpr in_addr_t INADDR_CARP_GROUP = 0xe0000012; // 224.0.0.18
// Sent as both base and skew, giving about 256 seconds. Any backup whose three intervals are
// shorter than that takes over at once.
constexpr int CARP_BOW_OUT = 255;
constexpr int CARP_SUPPRESSED_SKEW = 240;
// The skew counts 1/256ths of a second: 128 adds 500000 microseconds and 240 adds 937500. A skew
// up to 255 therefore stays below one full second.
constexpr int SKEW_DIVISOR = 256;
constexpr uint32_t IP6_VERSION_WORD = 0x60000000; // version 6, class and flow label 0
constexpr in6_addr CARP6_GROUP = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12}};

void carp_statinc(int counter) { netstat_inc(carpstat_percpu, counter); }

// Text beyond 159 characters is cut off. A null sc is allowed for packets that belong to no
// virtual host; the line is then prefixed with plain "carp".
void carp_log(carp_vhost* sc, const char* format, ...)
{
    if (!carp_opts[CARPCTL_LOG])
        return;
    char text[160];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log(LOG_INFO, "%s: %s\n", sc ? carp_ifnet(sc)->if_xname : "carp", text);
}

static const char* state_name(int state)
{
    static const char* const names[] = {"INIT", "BACKUP", "MASTER"};
    return state >= 0 && state <= CARP_STATE_MASTER ? names[state] : "?";
}

// Returns early when nothing changes, so callers may set a state repeatedly without extra log
// lines or link events. The link counts as up in MASTER alone; a backup shows its interface as
// down.
void carp_set_state(carp_vhost* sc, int state)
{
    if (sc->sc_state == state)
        return;
    carp_log(sc, "state transition from: %s -> to: %s", state_name(sc->sc_state), state_name(state));
    sc->sc_state = state;
    if_link_state_change(carp_ifnet(sc), state == CARP_STATE_MASTER ? LINK_STATE_UP : LINK_STATE_DOWN);
}

static int ticks_of(int seconds, int skew)
{
    timeval tv = {};
    tv.tv_sec = seconds;
    tv.tv_usec = int32_t(int64_t(skew) * USEC_PER_SEC / SKEW_DIVISOR);
    return tvtohz(&tv);
}

void carp_timers_stop(carp_vhost* sc)
{
    callout_stop(&sc->sc_ad_tmo);
    callout_stop(&sc->sc_md_tmo);
    callout_stop(&sc->sc_md6_tmo);
}

// The digest of an advertisement: the saved inner hash goes on with the counter, the outer hash takes the
// outer pad and the inner digest.
static void carp_hmac_generate(carp_vhost* sc, const uint8_t counter[8], uint8_t digest[CARP_DIGEST_LEN])
{
    // Works on a copy, because SHA1Final consumes its context and the saved one has to serve the
    // next advertisement too.
    SHA1_CTX context = sc->sc_sha1;
    SHA1Update(&context, counter, 8);
    uint8_t inner[SHA1_DIGEST_LENGTH];
    SHA1Final(inner, &context);
    SHA1Init(&context);
    SHA1Update(&context, sc->sc_pad, sizeof sc->sc_pad);
    SHA1Update(&context, inner, sizeof inner);
    SHA1Final(digest, &context);
}

// Must run before the checksum is taken, since it fills in the counter and digest that the
// checksum covers. Each call uses up a counter value, so the IPv4 and IPv6 advertisements of one
// round carry different ones.
static void carp_prepare_ad(carp_advertisement* ch, carp_vhost* sc)
{
    // While the flag stands, each advertisement draws a new random counter. The flag is cleared
    // once a peer's advertisement has been verified, and from then on the count continues from the
    // peer's value.
    if (sc->sc_init_counter)
        sc->sc_counter = cprng_fast64();
    else
        sc->sc_counter++;
    // High word first, both big-endian: counter 0x0000000100000002 goes out as 00 00 00 01 00 00
    // 00 02. The input side puts it together in the same order.
    store(ch->carp_counter, be32(uint32_t(sc->sc_counter >> 32)));
    store(ch->carp_counter + 4, be32(uint32_t(sc->sc_counter)));
    carp_hmac_generate(sc, ch->carp_counter, ch->carp_md);
}

// The parent's address of a family, for the source of an advertisement and to recognise our own.
static bool parent_address(carp_vhost* sc, int family, void* out, size_t size)
{
    ifnet* parent = carp_parent(sc);
    bool found = false;
    pserialize_read_guard reading;
    for (ifaddr* ifa : parent->if_addrlist) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != family)
            continue;
        if (family == AF_INET) {
            memcpy(out, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, size);
            return true;
        }
        // An IPv6 advertisement leaves by the virtual host's own interface, whose link zone is not the
        // parent's: a global address is the one that serves as its source.
        const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
        if (!found || !IN6_IS_ADDR_LINKLOCAL(address))
            memcpy(out, &address, size);
        found = true;
        if (!IN6_IS_ADDR_LINKLOCAL(address))
            return true;
    }
    return found;
}

// Counts an advertisement's outcome towards demotion.
static void sent(carp_vhost* sc, int error, bool inet6)
{
    ifnet* ifp = carp_ifnet(sc);
    if (error == 0) {
        if (sc->sc_sendad_errors >= CARP_DEMOTE_AFTER) {
            // sc_sendad_success is not cleared here; the next failure does that, before a new
            // demotion could need it.
            if (++sc->sc_sendad_success >= CARP_DEMOTE_AFTER) {
                carp_suppress_preempt--;
                sc->sc_sendad_errors = 0;
            }
        } else {
            sc->sc_sendad_errors = 0;
        }
        return;
    }
    if (error == ENOBUFS)
        carp_statinc(CARP_STAT_ONOMEM);
    else
        carp_log(sc, inet6 ? "ip6_output failed: %d" : "ip_output failed: %d", error);
    if_statinc(ifp, if_oerrors);
    // The count stops at INT32_MAX instead of overflowing, which would make a long-failing host
    // look like one below the threshold.
    if (sc->sc_sendad_errors < INT32_MAX)
        sc->sc_sendad_errors++;
    // Tested for equality so that one run of failures demotes once; the fourth and later failures
    // leave the global count alone.
    if (sc->sc_sendad_errors == CARP_DEMOTE_AFTER) {
        // The other masters need to advertise the slower interval right away only when demotion
        // begins, on the step from 0 to 1. This also bounds the recursion through send_ad_locked()
        // back into here.
        if (++carp_suppress_preempt == 1)
            carp_send_ad_all();
    }
    sc->sc_sendad_success = 0;
}

// Gives a single mbuf with room for the whole packet, its data placed towards the end so that
// lower layers can prepend their headers. Does not wait for memory, and counts a failure itself,
// so callers simply return.
static mbuf* new_packet(carp_vhost* sc, int length)
{
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_HEADER);
    if (m == nullptr) {
        if_statinc(carp_ifnet(sc), if_oerrors);
        carp_statinc(CARP_STAT_ONOMEM);
        return nullptr;
    }
    m_align(m, length);
    m->len = m->pkthdr.len = length;
    m->pkthdr.rcvif = 0;
    m->flags |= MF_MCAST;
    return m;
}

static bool send_ad4(carp_vhost* sc, carp_advertisement ch)
{
    constexpr int length = int(sizeof(struct ip) + sizeof(carp_advertisement));
    mbuf* m = new_packet(sc, length);
    if (m == nullptr)
        return false;
    struct ip header = {};
    // IP_RAWOUTPUT tells ip_output() that the header is already built, so version, length and
    // fragment flags have to be set here, in network byte order.
    header.ip_vhl = ip_make_vhl(sizeof header);
    header.ip_tos = IPTOS_LOWDELAY;
    header.ip_len = htons(uint16_t(length));
    header.ip_off = htons(CARP_IP_DF);
    // The receiver drops any other TTL. A router would have lowered it, so an advertisement is
    // accepted only from the same link.
    header.ip_ttl = CARP_DFLTTL;
    header.ip_p = IPPROTO_CARP;
    if (!parent_address(sc, AF_INET, &header.ip_src, sizeof header.ip_src))
        header.ip_src.s_addr = INADDR_ANY;
    header.ip_dst.s_addr = htonl(INADDR_CARP_GROUP);
    carp_prepare_ad(&ch, sc);
    memcpy(m->data, &header, sizeof header);
    memcpy(m->data + sizeof header, &ch, sizeof ch);
    // Taken last, over the advertisement without the IP header, while carp_cksum is still zero
    // from the initialisation in send_ad_locked(). Any later change to the packet would make the
    // receiver reject it.
    const uint16_t sum = in_cksum_skip(m, length, sizeof header);
    memcpy(m->data + sizeof header + offsetof(carp_advertisement, carp_cksum), &sum, sizeof sum);

    ifnet* ifp = carp_ifnet(sc);
    getnanotime(&ifp->if_lastchange);
    if_statadd2(ifp, if_opackets, 1, if_obytes, length);
    carp_statinc(CARP_STAT_OPACKETS);
    // The output routine takes over the mbuf whether or not it succeeds, so m must not be touched
    // after this.
    sent(sc, ip_output(m, nullptr, nullptr, IP_RAWOUTPUT, &sc->sc_imo, nullptr), false);
    return true;
}

static bool send_ad6(carp_vhost* sc, carp_advertisement ch)
{
    constexpr int length = int(sizeof(ip6_hdr) + sizeof(carp_advertisement));
    mbuf* m = new_packet(sc, length);
    if (m == nullptr)
        return false;
    ip6_hdr header = {};
    header.ip6_flow = htonl(IP6_VERSION_WORD);
    header.ip6_nxt = IPPROTO_CARP;
    header.ip6_hlim = CARP_DFLTTL;
    if (!parent_address(sc, AF_INET6, &header.ip6_src, sizeof header.ip6_src))
        header.ip6_src = IN6ADDR_ANY_INIT;
    header.ip6_dst = CARP6_GROUP;
    ifnet* ifp = carp_ifnet(sc);
    // The packet leaves by the virtual host's interface: a link-local source takes that link's zone.
    in6_clearscope(header.ip6_src);
    // Both addresses must be scoped before the checksum is computed. The packet has not been
    // handed to the output path yet, so it is freed here.
    if (in6_setscope(header.ip6_src, ifp, nullptr) != 0 || in6_setscope(header.ip6_dst, ifp, nullptr) != 0) {
        if_statinc(ifp, if_oerrors);
        m_freem(m);
        carp_log(sc, "in6_setscope failed");
        return false;
    }
    carp_prepare_ad(&ch, sc);
    memcpy(m->data, &header, sizeof header);
    memcpy(m->data + sizeof header, &ch, sizeof ch);
    // Unlike the IPv4 sum, this one includes the pseudo-header, so source and destination must be
    // final by now.
    const uint16_t sum = in6_cksum(m, IPPROTO_CARP, sizeof header, sizeof ch);
    memcpy(m->data + sizeof header + offsetof(carp_advertisement, carp_cksum), &sum, sizeof sum);

    getnanotime(&ifp->if_lastchange);
    if_statadd2(ifp, if_opackets, 1, if_obytes, length);
    carp_statinc(CARP_STAT_OPACKETS6);
    sent(sc, ip6_output(m, nullptr, nullptr, 0, &sc->sc_im6o, nullptr, nullptr), true);
    return true;
}

// The caller holds softnet_lock; carp_send_ad() is the entry that takes it for the timer. Sends
// one round of advertisements and arms the timer for the next.
static void send_ad_locked(carp_vhost* sc)
{
    spl_guard soft(IPL_SOFTNET);
    // Without a parent there is nowhere to send, but the timer is kept going at the base interval
    // so that sending resumes once a parent is set.
    if (carp_parent(sc) == nullptr) {
        if_statinc(carp_ifnet(sc), if_oerrors);
        callout_schedule(&sc->sc_ad_tmo, ticks_of(sc->sc_advbase, 0));
        return;
    }
    int advbase = sc->sc_advbase, advskew = sc->sc_advskew;
    const bool bowing_out = sc->sc_bow_out;
    if (bowing_out) {
        // Cleared first, so the goodbye is sent once. No new advertisement is scheduled after it.
        sc->sc_bow_out = false;
        advbase = advskew = CARP_BOW_OUT;
    } else if (carp_suppress_preempt && advskew <= CARP_SUPPRESSED_SKEW) {
        // With a base of 1 second the interval becomes 1.9375 seconds. A preempting backup with
        // base 1 and skew 100 has 1.390625, which is shorter, and takes over. A skew already above
        // 240 is left alone.
        advskew = CARP_SUPPRESSED_SKEW;
    }
    carp_advertisement ch = {};
    ch.carp_version_type = uint8_t(CARP_VERSION << 4 | CARP_ADVERTISEMENT);
    ch.carp_vhid = uint8_t(sc->sc_vhid);
    ch.carp_advskew = uint8_t(advskew);
    ch.carp_authlen = CARP_AUTHLEN;
    ch.carp_advbase = uint8_t(advbase);
    // If the IPv4 advertisement could not be built, the IPv6 one is skipped for this round. An
    // error from ip_output() itself does not count here.
    bool whole = true;
    if (sc->sc_naddrs)
        whole = send_ad4(sc, ch);
    if (whole && sc->sc_naddrs6)
        whole = send_ad6(sc, ch);
    if (!bowing_out)
        callout_schedule(&sc->sc_ad_tmo, ticks_of(advbase, advskew));
}

void carp_send_ad(void* arg)
{
    mutex_guard net(softnet_lock);
    send_ad_locked(static_cast<carp_vhost*>(arg));
}

void carp_send_ad_all()
{
    pserialize_read_guard reading;
    for (ifnet* ifp : ifnet_pslist) {
        // if_carp holds the parent pointer on a CARP interface but the list of virtual hosts on a
        // parent, so CARP interfaces have to be skipped before the cast below.
        if (ifp->if_carp == nullptr || ifp->if_type == IFT_CARP)
            continue;
        for (carp_vhost* sc : static_cast<carp_vhost_list*>(ifp->if_carp)->vhif_vrs) {
            const ifnet* vifp = carp_ifnet(sc);
            if ((vifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING) &&
                sc->sc_state == CARP_STATE_MASTER)
                send_ad_locked(sc);
        }
    }
}

// Announces the shared addresses from the parent: a gratuitous ARP with the virtual MAC for each IPv4 one,
// an unsolicited neighbour advertisement for each IPv6 one.
static void announce(carp_vhost* sc)
{
    ifnet* ifp = carp_ifnet(sc);
    ifnet* parent = carp_parent(sc);
    pserialize_read_guard reading;
    for (ifaddr* ifa : ifp->if_addrlist) {
        if (ifa->ifa_addr == nullptr)
            continue;
        if (ifa->ifa_addr->sa_family == AF_INET) {
            arpannounce(parent, ifa, CLLADDR(ifp->if_sadl));
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            // The all-nodes address is link-local and needs the parent's zone, as the parent is
            // the interface it leaves by.
            in6_addr all_nodes = IN6ADDR_LINKLOCAL_ALLNODES_INIT;
            if (in6_setscope(all_nodes, parent, nullptr) != 0)
                continue;
            const in6_addr target = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
            // The override flag makes neighbours replace a link address they have cached for the
            // target.
            nd6_na_output(parent, all_nodes, target, ND_NA_FLAG_OVERRIDE, true, nullptr);
        }
    }
}

// The master-down timer and the input step both end here, with softnet_lock held. A timer left
// over from before a preemption may fire when the host is already master; that case does nothing.
static void master_down_locked(carp_vhost* sc)
{
    switch (sc->sc_state) {
    case CARP_STATE_INIT:
        printf("%s: master_down event in INIT state\n", carp_ifnet(sc)->if_xname);
        break;
    case CARP_STATE_MASTER:
        break;
    case CARP_STATE_BACKUP:
        carp_log(sc, "INIT -> MASTER (preempting)");
        // Set before carp_setrun(), which chooses by sc_state: in BACKUP it would arm the
        // master-down timers again instead of the advertisement timer.
        carp_set_state(sc, CARP_STATE_MASTER);
        send_ad_locked(sc);
        announce(sc);
        carp_setrun(sc, 0);
        carp_setroute(sc, RTM_ADD);
        break;
    }
}

void carp_master_down(void* arg)
{
    mutex_guard net(softnet_lock);
    master_down_locked(static_cast<carp_vhost*>(arg));
}

// Brings the running flag and timers in line with the configuration and current state. Call it
// after a change to either. A nonzero family means an advertisement of that family was just
// accepted, and restarts that family's timer alone.
void carp_setrun(carp_vhost* sc, int family)
{
    ifnet* ifp = carp_ifnet(sc);
    if (carp_parent(sc) == nullptr) {
        ifp->if_flags &= ~IFF_RUNNING;
        carp_set_state(sc, CARP_STATE_INIT);
        return;
    }
    // A vhid of -1 means not yet configured. This path withdraws the route but keeps sc_state,
    // whereas losing the parent above resets it to INIT.
    if (!(ifp->if_flags & IFF_UP) || sc->sc_vhid < 1 || sc->sc_naddrs + sc->sc_naddrs6 == 0 ||
        sc->sc_suppress) {
        ifp->if_flags &= ~IFF_RUNNING;
        carp_setroute(sc, RTM_DELETE);
        return;
    }
    ifp->if_flags |= IFF_RUNNING;
    switch (sc->sc_state) {
    case CARP_STATE_INIT:
        carp_set_state(sc, CARP_STATE_BACKUP);
        carp_setroute(sc, RTM_DELETE);
        // The state is BACKUP by now, so this second pass arms the master-down timers and goes no
        // deeper.
        carp_setrun(sc, 0);
        break;
    case CARP_STATE_BACKUP: {
        callout_stop(&sc->sc_ad_tmo);
        // Three missed intervals plus our own skew. With base 1, skew 0 waits 3 seconds and skew
        // 100 waits 3.390625, so the backup with the lower skew reacts first.
        const int ticks = ticks_of(3 * sc->sc_advbase, sc->sc_advskew);
        // Family 0 arms a timer for each family that has addresses. With a family given, the other
        // timer keeps running, so a master whose IPv6 advertisements stop is still noticed while
        // its IPv4 ones arrive.
        if ((family == 0 || family == AF_INET) && (family != 0 || sc->sc_naddrs))
            callout_schedule(&sc->sc_md_tmo, ticks);
        if ((family == 0 || family == AF_INET6) && (family != 0 || sc->sc_naddrs6))
            callout_schedule(&sc->sc_md6_tmo, ticks);
        break;
    }
    case CARP_STATE_MASTER:
        callout_schedule(&sc->sc_ad_tmo, ticks_of(sc->sc_advbase, sc->sc_advskew));
        break;
    }
}

// Intervals as (seconds, microseconds).
struct interval {
    int64_t sec, usec;
    bool operator<(const interval& other) const
    {
        return sec < other.sec || (sec == other.sec && usec < other.usec);
    }
};

// The common end of both input paths, reached after TTL, length and checksum have passed. Takes
// over the packet. The counter and the election state change only after the digest has matched.
void carp_proto_input_c(mbuf* m0, const carp_advertisement& ch, int family)
{
    mbuf_chain m(m0);
    ifnet* rcvif;
    {
        pserialize_read_guard reading; // the caller holds a reference on it
        rcvif = if_byindex(m->pkthdr.rcvif);
    }
    // Two steps through if_carp: on the receiving CARP interface it is the parent, and on the
    // parent it is the list of virtual hosts.
    ifnet* parent = rcvif ? static_cast<ifnet*>(rcvif->if_carp) : nullptr;
    carp_vhost_list* cif = parent ? static_cast<carp_vhost_list*>(parent->if_carp) : nullptr;
    carp_vhost* sc = nullptr;
    if (cif)
        for (carp_vhost* candidate : cif->vhif_vrs)
            if (candidate->sc_vhid == ch.carp_vhid)
                sc = candidate;
    // Each virtual host on the parent gets a copy of the frame: the one on its own interface counts.
    if (sc && carp_ifnet(sc) != rcvif)
        return;
    if (sc == nullptr || (carp_ifnet(sc)->if_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) {
        carp_statinc(CARP_STAT_BADVHID);
        return;
    }
    ifnet* ifp = carp_ifnet(sc);

    char source_text[INET6_ADDRSTRLEN] = "";
    if (family == AF_INET) {
        struct ip header;
        m_copydata(m, 0, sizeof header, &header);
        in_addr ours;
        // A parent without IFF_SIMPLEX hears its own multicasts. Our own advertisement carries a
        // valid digest and an interval equal to ours, so without this test a master would step
        // down on hearing itself.
        if (!(parent->if_flags & IFF_SIMPLEX) && parent_address(sc, AF_INET, &ours, sizeof ours) &&
            ours.s_addr == header.ip_src.s_addr)
            return;
        const sockaddr_in sin = {.sin_len = sizeof(sockaddr_in),
                                 .sin_family = AF_INET,
                                 .sin_port = 0,
                                 .sin_addr = header.ip_src,
                                 .sin_zero = {}};
        sin_print(source_text, sizeof source_text, &sin);
    } else {
        ip6_hdr header;
        m_copydata(m, 0, sizeof header, &header);
        in6_addr ours;
        if (!(parent->if_flags & IFF_SIMPLEX) && parent_address(sc, AF_INET6, &ours, sizeof ours)) {
            in6_addr theirs = header.ip6_src;
            // Bytes 2 and 3 of a link-local address hold the embedded zone. Ours has the parent's
            // and the received one may have another, so both are cleared, on copies, before
            // comparing.
            if (IN6_IS_ADDR_LINKLOCAL(ours))
                ours.s6_addr[2] = ours.s6_addr[3] = 0;
            if (IN6_IS_ADDR_LINKLOCAL(theirs))
                theirs.s6_addr[2] = theirs.s6_addr[3] = 0;
            if (IN6_ARE_ADDR_EQUAL(ours, theirs))
                return;
        }
        in6_print(source_text, sizeof source_text, header.ip6_src.s6_addr);
    }

    getnanotime(&ifp->if_lastchange);
    if_statadd2(ifp, if_ipackets, 1, if_ibytes, uint64_t(m->pkthdr.len));

    if (ch.carp_version_type >> 4 != CARP_VERSION) {
        carp_statinc(CARP_STAT_BADVER);
        if_statinc(ifp, if_ierrors);
        carp_log(sc, "invalid version %d != %d", ch.carp_version_type >> 4, CARP_VERSION);
        return;
    }
    uint8_t digest[CARP_DIGEST_LEN];
    carp_hmac_generate(sc, ch.carp_counter, digest);
    if (memcmp(digest, ch.carp_md, sizeof digest) != 0) {
        carp_statinc(CARP_STAT_BADAUTH);
        if_statinc(ifp, if_ierrors);
        carp_log(sc, "incorrect hash from %s", source_text);
        return;
    }
    sc->sc_init_counter = false;
    // Adopting the peer's counter lets a later takeover continue the sequence: after receiving 41,
    // our next advertisement carries 42.
    sc->sc_counter = uint64_t(load<be32>(ch.carp_counter)) << 32 | load<be32>(ch.carp_counter + 4);

    // Applies the same demotion as the sending side, so that the interval compared here is the one
    // peers see from us.
    const bool suppressed = carp_suppress_preempt && sc->sc_advskew < CARP_SUPPRESSED_SKEW;
    const interval own = {sc->sc_advbase, int64_t(suppressed ? CARP_SUPPRESSED_SKEW : sc->sc_advskew) *
                                              USEC_PER_SEC / SKEW_DIVISOR};
    const interval peer = {ch.carp_advbase, int64_t(ch.carp_advskew) * USEC_PER_SEC / SKEW_DIVISOR};
    switch (sc->sc_state) {
    case CARP_STATE_INIT:
        break;
    case CARP_STATE_MASTER:
        // A tie also makes the master step down. Own 1.0 against a peer's 1.390625 stays master;
        // 1.0 against 1.0 does not.
        if (!(own < peer)) {
            callout_stop(&sc->sc_ad_tmo);
            carp_log(sc, "MASTER -> BACKUP (more frequent advertisement received)");
            carp_set_state(sc, CARP_STATE_BACKUP);
            carp_setrun(sc, 0);
            carp_setroute(sc, RTM_DELETE);
        }
        break;
    case CARP_STATE_BACKUP:
        // With preemption on, a strictly shorter interval is enough to take over. An equal one
        // leaves the current master in place.
        if (carp_opts[CARPCTL_PREEMPT] && own < peer) {
            carp_log(sc, "BACKUP -> MASTER (preempting a slower master)");
            master_down_locked(sc);
        } else if (interval{3 * int64_t(sc->sc_advbase), own.usec} < peer) {
            carp_log(sc, "BACKUP -> MASTER (master timed out)");
            master_down_locked(sc);
        } else {
            // The master is acceptable, so the deadline of the family just heard moves forward.
            carp_setrun(sc, family);
        }
        break;
    }
}

// Whether a packet came in on a CARP interface, as it must: the Ethernet hook hands advertisements to them.
// One that did not is counted and logged.
static bool came_in_on_carp(const ifnet* ifp)
{
    if (ifp && ifp->if_type == IFT_CARP)
        return true;
    carp_statinc(CARP_STAT_BADIF);
    carp_log(nullptr, "packet received on non-carp interface: %s", ifp ? ifp->if_xname : "?");
    return false;
}

// Runs from the deferred queue. The checks go from cheap to costly, and nothing is read at offset
// until the length is known to cover it.
static void _carp_proto_input(mbuf* m0, int offset, int)
{
    mbuf_chain m(m0);
    carp_statinc(CARP_STAT_IPACKETS);
    if (!carp_opts[CARPCTL_ALLOW])
        return;
    // Keeps a reference on the receiving interface until return, which carp_proto_input_c() relies
    // on when it looks the interface up again.
    const held_interface held(m->pkthdr.rcvif);
    if (!came_in_on_carp(held.ifp))
        return;
    ifnet* const ifp = held.ifp;
    carp_vhost* sc = carp_of(ifp);
    struct ip header;
    m_copydata(m, 0, sizeof header, &header);
    if (header.ip_ttl != CARP_DFLTTL) {
        carp_statinc(CARP_STAT_BADTTL);
        carp_log(sc, "received ttl %d != %d on %s", header.ip_ttl, CARP_DFLTTL, ifp->if_xname);
        return;
    }
    const int needed = offset + int(sizeof(carp_advertisement));
    if (m->pkthdr.len < needed) {
        carp_statinc(CARP_STAT_BADLEN);
        carp_log(sc, "packet too short %d on %s", m->pkthdr.len, ifp->if_xname);
        return;
    }
    // pkthdr.len is the whole packet, m->len only the first mbuf; the advertisement must lie
    // within the latter. m_pullup() frees the chain when it fails, so ownership is released
    // beforehand to avoid a second free.
    if (m->len < needed && !(*m.out() = m_pullup(m.release(), needed))) {
        carp_statinc(CARP_STAT_HDROPS);
        return;
    }
    // Summing over data that includes its own checksum gives 0 when intact. The range ends at
    // needed, so bytes after the advertisement do not count.
    if (in_cksum_skip(m, needed, offset) != 0) {
        carp_statinc(CARP_STAT_BADSUM);
        carp_log(sc, "checksum failed on %s", ifp->if_xname);
        return;
    }
    carp_advertisement ch;
    m_copydata(m, offset, sizeof ch, &ch);
    carp_proto_input_c(m.release(), ch, AF_INET);
}

static void _carp6_proto_input(mbuf* m0, int offset, int)
{
    mbuf_chain m(m0);
    carp_statinc(CARP_STAT_IPACKETS6);
    if (!carp_opts[CARPCTL_ALLOW])
        return;
    const held_interface held(m->pkthdr.rcvif);
    if (!came_in_on_carp(held.ifp))
        return;
    ifnet* const ifp = held.ifp;
    carp_vhost* sc = carp_of(ifp);
    ip6_hdr header;
    m_copydata(m, 0, sizeof header, &header);
    if (header.ip6_hlim != CARP_DFLTTL) {
        carp_statinc(CARP_STAT_BADTTL);
        carp_log(sc, "received ttl %d != %d on %s", header.ip6_hlim, CARP_DFLTTL, ifp->if_xname);
        return;
    }
    const int needed = offset + int(sizeof(carp_advertisement));
    if (m->pkthdr.len < needed) {
        carp_statinc(CARP_STAT_BADLEN);
        carp_log(sc, "packet size %u too small", unsigned(m->len));
        return;
    }
    if (m->len < needed && !(*m.out() = m_pullup(m.release(), needed))) {
        carp_statinc(CARP_STAT_BADLEN);
        return;
    }
    // Addresses and protocol enter through the pseudo-header, matching how send_ad6() computed the
    // sum.
    if (in6_cksum(m, IPPROTO_CARP, uint32_t(offset), sizeof(carp_advertisement)) != 0) {
        carp_statinc(CARP_STAT_BADSUM);
        carp_log(sc, "checksum failed, on %s", ifp->if_xname);
        return;
    }
    carp_advertisement ch;
    m_copydata(m, offset, sizeof ch, &ch);
    carp_proto_input_c(m.release(), ch, AF_INET6);
}

// The variable arguments must be two ints, header offset and then protocol. The packet is only
// queued here; _carp_proto_input() does the work later.
void carp_proto_input(mbuf* m, ...)
{
    va_list args;
    va_start(args, m);
    const int offset = va_arg(args, int);
    const int protocol = va_arg(args, int);
    va_end(args);
    wqinput_input(carp_wqinput, m, offset, protocol);
}

// The queue owns the packet from here on, so the caller's pointer is cleared, and IPPROTO_DONE
// ends its walk through the headers.
int carp6_proto_input(mbuf** mp, int* offset, int protocol)
{
    wqinput_input(carp6_wqinput, *mp, *offset, protocol);
    *mp = nullptr;
    return IPPROTO_DONE;
}

static int sysctl_net_inet_carp_stats(const sysctl_request& rq)
{
    return netstat_sysctl(carpstat_percpu, CARP_NSTATS, rq);
}

void carp_init()
{
    // Later calls return at once, so the statistics, sysctl nodes and input queues are created a
    // single time.
    static bool done;
    if (done)
        return;
    done = true;
    if (carpstat_percpu == nullptr)
        carpstat_percpu = netstat_alloc(CARP_NSTATS);
    const auto carp = sysctl_dir(nullptr, {CTL_NET})
                          .node("inet", "PF_INET related settings", {.number = AF_INET})
                          .node("carp", "CARP related settings", {.number = IPPROTO_CARP});
    // The nodes point straight into carp_opts, so a written value takes effect at the next packet
    // or event that tests it.
    carp.value("preempt", "Enable CARP Preempt", &carp_opts[CARPCTL_PREEMPT], {.flags = SYSCTL_F_READWRITE});
    carp.value("arpbalance", "Enable ARP balancing", &carp_opts[CARPCTL_ARPBALANCE],
               {.flags = SYSCTL_F_READWRITE});
    carp.value("allow", "Enable CARP", &carp_opts[CARPCTL_ALLOW], {.flags = SYSCTL_F_READWRITE});
    carp.value("log", "CARP logging", &carp_opts[CARPCTL_LOG], {.flags = SYSCTL_F_READWRITE});
    carp.computed<void>("stats", "CARP statistics", sysctl_net_inet_carp_stats, {.number = CARPCTL_STATS});
    carp_wqinput = wqinput_create("carp", _carp_proto_input);
    carp6_wqinput = wqinput_create("carp6", _carp6_proto_input);
}
