// Ethernet on a stand-in interface: the requests, the counted multicast list, framing, delivery, the CRCs,
// and the link-level address requests of an interface with a six-byte address.
#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/sched/sched.h"
#include "kern/socket/domain.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "kern/sync/sleepq.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "net/if_ether.h"
#include "net/pktqueue.h"
#include "stand_in_ether.h"

namespace {

constexpr uint8_t OUR_ADDRESS[ETHER_ADDR_LEN] = {0x08, 0x00, 0x2b, 0x11, 0x22, 0x33};
constexpr uint8_t OTHER_ADDRESS[ETHER_ADDR_LEN] = {0x08, 0x00, 0x2b, 0x44, 0x55, 0x66};

// An Ethernet interface whose hardware is these counters and a queue of what it sent.
struct stand_in {
    ether_common ec;
    int inits, stops, callbacks;
    int callback_answer;
    mbuf* sent;
};

stand_in* of(ifnet* ifp) { return reinterpret_cast<stand_in*>(ifp); }

int stand_in_init(ifnet* ifp)
{
    of(ifp)->inits++;
    ifp->if_flags |= IFF_RUNNING;
    return 0;
}

void stand_in_stop(ifnet* ifp, int)
{
    of(ifp)->stops++;
    ifp->if_flags &= ~IFF_RUNNING;
}

void stand_in_start(ifnet* ifp)
{
    while (mbuf* m = ifq_dequeue(&ifp->if_snd)) {
        m->nextpkt = of(ifp)->sent;
        of(ifp)->sent = m;
    }
}

int stand_in_ioctl(ifnet* ifp, ioctl_word command, void* data) { return ether_ioctl(ifp, command, data); }

int stand_in_flags(ether_common* ec)
{
    auto* s = reinterpret_cast<stand_in*>(ec);
    s->callbacks++;
    return s->callback_answer;
}

class interface {
public:
    interface()
    {
        s_ = kmem_new<stand_in>();
        stand_in_attach(
            &s_->ec, "tether", OUR_ADDRESS,
            {.init = stand_in_init, .stop = stand_in_stop, .start = stand_in_start, .ioctl = stand_in_ioctl});
        ether_set_ifflags_cb(&s_->ec, stand_in_flags);
    }
    ~interface()
    {
        ifnet* ifp = &s_->ec.ec_if;
        ether_ifdetach(ifp);
        if_detach(ifp);
        while (mbuf* m = s_->sent) {
            s_->sent = m->nextpkt;
            m_freem(m);
        }
        kmem_delete(s_);
    }

    ifnet* ifp() const { return &s_->ec.ec_if; }
    stand_in* state() const { return s_; }

    // As the request code calls the driver: with the ioctl lock held.
    int request(ioctl_word command, void* data) const
    {
        mutex_guard held(ifp()->if_ioctl_lock);
        return if_ioctl(ifp(), command, data);
    }

    int set_flags(uint16_t flags) const
    {
        ifreq ifr;
        zero(ifr);
        ifr.ifr_ifru.ifru_flags = int16_t(flags);
        return request(SIOCSIFFLAGS, &ifr);
    }

private:
    stand_in* s_;
};

int set_mtu(const interface& i, int mtu)
{
    ifreq ifr;
    zero(ifr);
    ifr.ifr_ifru.ifru_mtu = mtu;
    return i.request(SIOCSIFMTU, &ifr);
}

sockaddr group_address(const uint8_t* address)
{
    sockaddr sa = {.sa_len = sizeof(sockaddr), .sa_family = AF_UNSPEC};
    memcpy(sa.sa_data, address, ETHER_ADDR_LEN);
    return sa;
}

// An IPv4 address as the family's socket address is laid out.
sockaddr inet_address(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    sockaddr sa = {.sa_len = 16, .sa_family = AF_INET};
    const uint8_t bytes[] = {a, b, c, d};
    memcpy(sa.sa_data + 2, bytes, sizeof bytes);
    return sa;
}

mbuf* packet_of(size_t size)
{
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    if (size > size_t(MHLEN))
        (void)m_clget(m, MB_WAIT);
    m_align(m, int(size));
    memset(m->data, 0x5a, size);
    m->len = m->pkthdr.len = int(size);
    return m;
}

} // namespace

KERNEL_TEST(ether_mtu_is_bounded_by_the_capabilities)
{
    const interface i;
    CHECK_EQ(i.ifp()->if_mtu, ETHERMTU);
    CHECK_EQ(set_mtu(i, 1000), 0);
    CHECK_EQ(i.ifp()->if_mtu, 1000);
    CHECK_EQ(set_mtu(i, 1501), EINVAL);
    CHECK_EQ(set_mtu(i, int(ETHERMIN) - 1), EINVAL);
    CHECK_EQ(i.ifp()->if_mtu, 1000);
    CHECK_EQ(set_mtu(i, 1500), 0);
    i.state()->ec.ec_capenable |= ETHERCAP_JUMBO_MTU;
    CHECK_EQ(set_mtu(i, 9000), 0);
    CHECK_EQ(set_mtu(i, 9001), EINVAL);
}

// Down and running stops; up and not running starts; up and running asks the callback, and starts again
// when it answers ENETRESET.
KERNEL_TEST(ether_flags_start_and_stop_the_hardware)
{
    const interface i;
    stand_in* s = i.state();
    CHECK_EQ(i.set_flags(IFF_UP), 0);
    CHECK_EQ(s->inits, 1);
    CHECK(i.ifp()->if_flags & IFF_RUNNING);
    // Coming up, IPv6 may join its groups, which calls back too.
    const int joined = s->callbacks;
    CHECK_EQ(i.set_flags(IFF_UP | IFF_LINK0), 0);
    CHECK_EQ(s->callbacks, joined + 1);
    CHECK_EQ(s->inits, 1);
    s->callback_answer = ENETRESET;
    CHECK_EQ(i.set_flags(IFF_UP), 0);
    CHECK_EQ(s->callbacks, joined + 2);
    CHECK_EQ(s->inits, 2);
    CHECK_EQ(i.set_flags(0), 0);
    CHECK_EQ(s->stops, 1);
    CHECK(!(i.ifp()->if_flags & (IFF_UP | IFF_RUNNING)));
    CHECK_EQ(i.set_flags(0), 0);
    CHECK_EQ(s->stops, 1);

    // An address comes with the interface up.
    ifaddr ifa = {};
    sockaddr address = inet_address(10, 0, 0, 1);
    ifa.ifa_addr = &address;
    CHECK_EQ(i.request(SIOCINITIFADDR, &ifa), 0);
    CHECK_EQ(i.ifp()->if_flags & (IFF_UP | IFF_RUNNING), IFF_UP | IFF_RUNNING);
    CHECK_EQ(s->inits, 3);
}

// Only the first add and the last delete change the filter.
KERNEL_TEST(ether_multicast_list_is_counted)
{
    const interface i;
    ether_common* ec = &i.state()->ec;
    constexpr uint8_t group[ETHER_ADDR_LEN] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    const sockaddr as_link = group_address(group);
    const sockaddr as_inet = inet_address(224, 129, 2, 3); // the same 23 low bits
    CHECK_EQ(ether_addmulti(&as_link, ec), ENETRESET);
    CHECK_EQ(ether_addmulti(&as_inet, ec), 0);
    CHECK_EQ(ec->ec_multicnt, 1);
    CHECK_EQ(ether_delmulti(&as_link, ec), 0);
    CHECK_EQ(ether_delmulti(&as_inet, ec), ENETRESET);
    CHECK_EQ(ether_delmulti(&as_inet, ec), ENXIO);
    CHECK_EQ(ec->ec_multicnt, 0);

    const sockaddr unicast = group_address(OTHER_ADDRESS);
    CHECK_EQ(ether_addmulti(&unicast, ec), EINVAL);
    const sockaddr not_a_group = inet_address(10, 1, 2, 3);
    CHECK_EQ(ether_addmulti(&not_a_group, ec), EADDRNOTAVAIL);

    // The unspecified IPv4 address stands for every IPv4 group.
    uint8_t low[ETHER_ADDR_LEN], high[ETHER_ADDR_LEN];
    const sockaddr any = inet_address(0, 0, 0, 0);
    CHECK_EQ(ether_multiaddr(&any, low, high), 0);
    constexpr uint8_t first[ETHER_ADDR_LEN] = {0x01, 0x00, 0x5e, 0, 0, 0};
    constexpr uint8_t last[ETHER_ADDR_LEN] = {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xff};
    CHECK_EQ(memcmp(low, first, ETHER_ADDR_LEN), 0);
    CHECK_EQ(memcmp(high, last, ETHER_ADDR_LEN), 0);

    // Through the requests, as the protocols make them.
    ifreq ifr;
    zero(ifr);
    memcpy(&ifr.ifr_ifru.ifru_addr, &as_link, sizeof as_link);
    CHECK_EQ(i.request(SIOCADDMULTI, &ifr), ENETRESET);
    CHECK(ether_lookup_multi(group, group, ec) != nullptr);
    CHECK_EQ(i.request(SIOCDELMULTI, &ifr), ENETRESET);
}

// A destination of family 0 carries the header; the source is the interface's unless the header is
// complete.
KERNEL_TEST(ether_output_frames_and_refuses)
{
    const interface i;
    ifnet* ifp = i.ifp();
    sockaddr dst = {.sa_len = sizeof(sockaddr), .sa_family = AF_UNSPEC};
    ether_header given = {};
    memcpy(given.ether_dhost, OTHER_ADDRESS, ETHER_ADDR_LEN);
    given.ether_type[0] = 0x08;
    memcpy(dst.sa_data, &given, sizeof given);

    CHECK_EQ(ether_output(ifp, packet_of(100), &dst, nullptr), ENETDOWN);
    CHECK_EQ(i.set_flags(IFF_UP), 0);
    CHECK_EQ(ether_output(ifp, packet_of(100), &dst, nullptr), 0);
    mbuf* sent = i.state()->sent;
    CHECK(sent != nullptr);
    CHECK_EQ(sent->pkthdr.len, 114);
    const auto* eh = sent->data_as<ether_header>();
    CHECK_EQ(memcmp(eh->ether_dhost, OTHER_ADDRESS, ETHER_ADDR_LEN), 0);
    CHECK_EQ(memcmp(eh->ether_shost, OUR_ADDRESS, ETHER_ADDR_LEN), 0);
    CHECK_EQ(eh->ether_type[0], 0x08);

    constexpr int AF_HDRCMPLT = 30;
    dst.sa_family = AF_HDRCMPLT;
    memcpy(dst.sa_data + ETHER_ADDR_LEN, OTHER_ADDRESS, ETHER_ADDR_LEN);
    CHECK_EQ(ether_output(ifp, packet_of(60), &dst, nullptr), 0);
    eh = i.state()->sent->data_as<ether_header>();
    CHECK_EQ(memcmp(eh->ether_shost, OTHER_ADDRESS, ETHER_ADDR_LEN), 0);

    CHECK_EQ(ether_output(ifp, packet_of(ETHERMTU), &dst, nullptr), 0);
    CHECK_EQ(ether_output(ifp, packet_of(ETHERMTU + 1), &dst, nullptr), EMSGSIZE);
    // An ARP reply goes to the target hardware address it carries.
    mbuf* reply = packet_of(28);
    const uint8_t fixed[] = {0, 1, 8, 0, ETHER_ADDR_LEN, 4, 0, 2};
    memcpy(reply->data, fixed, sizeof fixed);
    memcpy(reply->data + 8 + ETHER_ADDR_LEN + 4, OTHER_ADDRESS, ETHER_ADDR_LEN);
    sockaddr arp = {.sa_len = sizeof(sockaddr), .sa_family = AF_ARP};
    CHECK_EQ(ether_output(ifp, reply, &arp, nullptr), 0);
    eh = i.state()->sent->data_as<ether_header>();
    CHECK_EQ(memcmp(eh->ether_dhost, OTHER_ADDRESS, ETHER_ADDR_LEN), 0);

    sockaddr odd = {.sa_len = sizeof(sockaddr), .sa_family = AF_KEY};
    CHECK_EQ(ether_output(ifp, packet_of(10), &odd, nullptr), EAFNOSUPPORT);
}

namespace {
pktqueue* test_queue;
int delivered;
uint32_t delivered_flags;
int delivered_length;

void take_packets(void*)
{
    while (mbuf* m = pktq_dequeue(test_queue)) {
        delivered++;
        delivered_flags = m->flags;
        delivered_length = m->pkthdr.len;
        m_freem(m);
    }
}

mbuf* frame_to(const uint8_t* destination, uint16_t type, size_t payload)
{
    mbuf* m = packet_of(ETHER_HDR_LEN + payload);
    auto* eh = m->data_as<ether_header>();
    memcpy(eh->ether_dhost, destination, ETHER_ADDR_LEN);
    memcpy(eh->ether_shost, OTHER_ADDRESS, ETHER_ADDR_LEN);
    eh->ether_type[0] = uint8_t(type >> 8);
    eh->ether_type[1] = uint8_t(type);
    return m;
}
} // namespace

// Frames reach the protocol's queue without their header; frames for others, seen only because the
// interface is promiscuous, go no further.
KERNEL_TEST(ether_input_delivers_and_drops)
{
    const interface i;
    ifnet* ifp = i.ifp();
    CHECK_EQ(i.set_flags(IFF_UP), 0);
    pktqueue* saved = pktq_of_family(AF_INET);
    test_queue = pktq_create(8, take_packets, nullptr);
    pktq_register_family(AF_INET, test_queue);
    delivered = 0;

    ether_input(ifp, frame_to(OUR_ADDRESS, ETHERTYPE_IP, 50));
    kpause("etherin", false, 2, nullptr);
    CHECK_EQ(delivered, 1);
    CHECK_EQ(delivered_length, 50);
    ether_input(ifp, frame_to(etherbroadcastaddr, ETHERTYPE_IP, 20));
    kpause("etherin", false, 2, nullptr);
    CHECK_EQ(delivered, 2);
    CHECK(delivered_flags & MF_BCAST);
    CHECK_EQ(if_stat_sum(ifp, if_imcasts), 1);

    ifp->if_flags |= IFF_PROMISC;
    ether_input(ifp, frame_to(OTHER_ADDRESS, ETHERTYPE_IP, 20));
    ifp->if_flags &= ~IFF_PROMISC;
    ether_input(ifp, frame_to(OUR_ADDRESS, 0x9999, 20));
    kpause("etherin", false, 2, nullptr);
    CHECK_EQ(delivered, 2);
    CHECK_EQ(if_stat_sum(ifp, if_noproto), 1);

    // A frame shorter than its header is an input error.
    mbuf* runt = packet_of(10);
    ether_input(ifp, runt);
    CHECK_EQ(if_stat_sum(ifp, if_ierrors), 1);

    pktq_register_family(AF_INET, saved);
    pktq_destroy(test_queue);
}

// The CRC-32 of "123456789" is 0xcbf43926 with the final inversion that these leave out. The big-endian
// form takes the bits in the same order and keeps the register the other way round: its result is the
// reflected one's bits reversed.
KERNEL_TEST(ether_crcs)
{
    const auto* text = reinterpret_cast<const uint8_t*>("123456789");
    CHECK_EQ(ether_crc32_le(text, 9), ~uint32_t(0xcbf43926));
    CHECK_EQ(ether_crc32_be(text, 9), 0x9b63d02c);
    char buffer[3 * ETHER_ADDR_LEN];
    CHECK_EQ(strcmp(ether_snprintf(buffer, sizeof buffer, OUR_ADDRESS), "08:00:2b:11:22:33"), 0);
    uint8_t parsed[ETHER_ADDR_LEN];
    CHECK_EQ(ether_aton_r(parsed, sizeof parsed, "8:0:2b:11:22:33"), 0);
    CHECK_EQ(memcmp(parsed, OUR_ADDRESS, ETHER_ADDR_LEN), 0);
    CHECK_EQ(ether_aton_r(parsed, sizeof parsed, "08:00:2b:11:22"), EINVAL);
    CHECK_EQ(ether_aton_r(parsed, sizeof parsed, "08:00:2b:11:22:33:44"), EINVAL);
}

namespace {
int link_request(const interface& i, ioctl_word command, laddr_request* request)
{
    const protosw* link = pffindproto(AF_LINK, 0, SOCK_DGRAM);
    mutex_guard held(i.ifp()->if_ioctl_lock);
    return link->usrreqs->ioctl(nullptr, command, request, i.ifp());
}

laddr_request link_address(const uint8_t* address, uint32_t flags, uint8_t name_length = 0)
{
    laddr_request request;
    zero(request);
    auto* sdl = reinterpret_cast<sockaddr_dl*>(&request.addr);
    sdl->sdl_family = AF_LINK;
    sdl->sdl_nlen = name_length;
    sdl->sdl_alen = ETHER_ADDR_LEN;
    sdl->sdl_len = uint8_t(min(8 + name_length + ETHER_ADDR_LEN, sizeof request.addr));
    if (8 + name_length + ETHER_ADDR_LEN <= sizeof request.addr)
        memcpy(sdl->sdl_data + name_length, address, ETHER_ADDR_LEN);
    request.flags = flags;
    request.prefixlen = flags & LAREQ_PREFIX ? 8 * ETHER_ADDR_LEN : 0;
    return request;
}

const uint8_t* answer_of(const laddr_request& request)
{
    const auto* sdl = reinterpret_cast<const sockaddr_dl*>(&request.addr);
    return CLLADDR(sdl);
}
} // namespace

KERNEL_TEST(link_address_requests)
{
    const interface i;
    stand_in* s = i.state();
    CHECK_EQ(i.set_flags(IFF_UP), 0);

    // Getting without the prefix flag answers the first link-level address, whatever was asked.
    laddr_request request = link_address(OTHER_ADDRESS, 0);
    CHECK_EQ(link_request(i, SIOCGLIFADDR, &request), 0);
    CHECK_EQ(memcmp(answer_of(request), OUR_ADDRESS, ETHER_ADDR_LEN), 0);
    CHECK_EQ(request.flags, LAREQ_ACTIVE | LAREQ_FACTORY);
    request = link_address(OTHER_ADDRESS, LAREQ_PREFIX);
    CHECK_EQ(link_request(i, SIOCGLIFADDR, &request), EADDRNOTAVAIL);

    // Adding one that is there already without the active flag changes nothing.
    request = link_address(OUR_ADDRESS, 0);
    const int inits = s->inits;
    CHECK_EQ(link_request(i, SIOCALIFADDR, &request), 0);
    CHECK_EQ(i.ifp()->if_addrlist.count(), 1);

    // A new one made active re-initialises the running interface, and the factory one cannot go.
    request = link_address(OTHER_ADDRESS, LAREQ_ACTIVE);
    CHECK_EQ(link_request(i, SIOCALIFADDR, &request), 0);
    CHECK_EQ(memcmp(CLLADDR(i.ifp()->if_sadl), OTHER_ADDRESS, ETHER_ADDR_LEN), 0);
    CHECK_EQ(s->inits, inits + 1);
    request = link_address(OUR_ADDRESS, 0);
    CHECK_EQ(link_request(i, SIOCDLIFADDR, &request), EBUSY);
    request = link_address(OUR_ADDRESS, LAREQ_PREFIX);
    CHECK_EQ(link_request(i, SIOCGLIFADDR, &request), 0);
    CHECK_EQ(request.flags, LAREQ_FACTORY);

    // Making the factory one active again frees the other to be deleted.
    request = link_address(OUR_ADDRESS, LAREQ_ACTIVE);
    CHECK_EQ(link_request(i, SIOCALIFADDR, &request), 0);
    request = link_address(OTHER_ADDRESS, 0);
    CHECK_EQ(link_request(i, SIOCDLIFADDR, &request), 0);
    CHECK_EQ(link_request(i, SIOCDLIFADDR, &request), EADDRNOTAVAIL);

    // The request's own name bytes are skipped but must leave the address inside the request.
    request = link_address(OUR_ADDRESS, 0, 200);
    CHECK_EQ(link_request(i, SIOCGLIFADDR, &request), EINVAL);
    request = link_address(OUR_ADDRESS, LAREQ_PREFIX, 114); // 8 + 114 + 6 = 128
    CHECK_EQ(link_request(i, SIOCGLIFADDR, &request), 0);
    request = link_address(OUR_ADDRESS, LAREQ_PREFIX, 115);
    CHECK_EQ(link_request(i, SIOCALIFADDR, &request), EINVAL);
    request = link_address(OUR_ADDRESS, LAREQ_PREFIX);
    request.prefixlen = 47;
    CHECK_EQ(link_request(i, SIOCGLIFADDR, &request), EINVAL);
    CHECK_EQ(link_request(i, SIOCSIFFLAGS, &request), ENOTTY);
}

namespace {
// The one's complement sum of 16-bit big-endian words, folded.
uint32_t ones_sum(const uint8_t* bytes, size_t length, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += uint32_t(bytes[i] << 8 | bytes[i + 1]);
    if (length & 1)
        sum += uint32_t(bytes[length - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}
} // namespace

// Checksums the interface does not compute are computed before the frame goes; a correct one sums to all
// ones.
KERNEL_TEST(ether_checksums_in_software)
{
    const interface i;
    constexpr size_t IP_LEN = 20, UDP_LEN = 8, DATA = 5, UDP_CHECKSUM = 6;
    uint8_t frame[ETHER_HDR_LEN + IP_LEN + UDP_LEN + DATA] = {};
    uint8_t* ip = frame + ETHER_HDR_LEN;
    frame[12] = 0x08;
    const uint8_t header[IP_LEN] = {
        0x45, 0, 0, IP_LEN + UDP_LEN + DATA, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    memcpy(ip, header, sizeof header);
    uint8_t* udp = ip + IP_LEN;
    const uint8_t ports[] = {0x30, 0x39, 0x00, 0x35, 0, UDP_LEN + DATA};
    memcpy(udp, ports, sizeof ports);
    memcpy(udp + UDP_LEN, "hello", DATA);

    mbuf* m = m_devget(reinterpret_cast<const char*>(frame), sizeof frame, 0, 0);
    CHECK(m != nullptr);
    m->pkthdr.csum_flags = CSUMF_IPv4 | CSUMF_UDPv4;
    m->pkthdr.csum_data = UDP_CHECKSUM;
    m = ether_sw_offload_tx(i.ifp(), m);
    CHECK(m != nullptr);
    CHECK_EQ(m->pkthdr.csum_flags, 0);
    m_copydata(m, 0, sizeof frame, frame);
    m_freem(m);
    CHECK_EQ(ones_sum(ip, IP_LEN), 0xffff);
    const uint8_t pseudo[12] = {10, 0, 0, 1, 10, 0, 0, 2, 0, 17, 0, UDP_LEN + DATA};
    CHECK_EQ(ones_sum(udp, UDP_LEN + DATA, ones_sum(pseudo, sizeof pseudo)), 0xffff);

    mbuf* segmented = packet_of(100);
    segmented->pkthdr.csum_flags = CSUMF_TSOv4;
    CHECK(ether_sw_offload_tx(i.ifp(), segmented) == nullptr);
}
