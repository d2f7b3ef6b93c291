// VLAN interfaces' configuration requests, on the machine's Ethernet interface le0.
#include "abi/bpf.h"
#include "abi/if_vlan.h"
#include "abi/in.h"
#include "abi/in6.h"
#include "cloned.h"
#include "inet_support.h"
#include "lib/endian.h"

namespace {

int set_vlan(int fd, const char* name, const char* parent, uint16_t tag)
{
    vlan_req vlr = {};
    strlcpy(vlr.vlr_parent, parent, sizeof vlr.vlr_parent);
    vlr.vlr_tag = tag;
    ifreq ifr = named(name);
    ifr.ifr_ifru.ifru_data = &vlr;
    return ioctl(fd, SIOCSETVLAN, &ifr);
}

vlan_req get_vlan(int fd, const char* name)
{
    vlan_req vlr = {};
    ifreq ifr = named(name);
    ifr.ifr_ifru.ifru_data = &vlr;
    CHECK_OK(ioctl(fd, SIOCGETVLAN, &ifr));
    return vlr;
}

void set_up(int fd, const char* name)
{
    ifreq ifr = named(name);
    CHECK_OK(ioctl(fd, SIOCGIFFLAGS, &ifr));
    ifr.ifr_ifru.ifru_flags = int16_t(ifr.ifr_ifru.ifru_flags | IFF_UP);
    CHECK_OK(ioctl(fd, SIOCSIFFLAGS, &ifr));
}

int mtu_of(int fd, const char* name)
{
    ifreq ifr = named(name);
    CHECK_OK(ioctl(fd, SIOCGIFMTU, &ifr));
    return ifr.ifr_ifru.ifru_mtu;
}

uint16_t flags_of(int fd, const char* name)
{
    ifreq ifr = named(name);
    CHECK_OK(ioctl(fd, SIOCGIFFLAGS, &ifr));
    return uint16_t(ifr.ifr_ifru.ifru_flags);
}

// The interface's type, from its link-level address in the interface list.
int type_of(const char* name)
{
    static char buffer[16384];
    ifconf ifc = {sizeof buffer, {buffer}};
    CHECK_OK(ioctl(control_socket(), SIOCGIFCONF, &ifc));
    for (int at = 0; at < ifc.ifc_len;) {
        const auto* ifr = reinterpret_cast<const ifreq*>(buffer + at);
        const sockaddr& sa = ifr->ifr_ifru.ifru_addr;
        if (strncmp(ifr->ifr_name, name, IFNAMSIZ) == 0 && sa.sa_family == AF_LINK)
            return reinterpret_cast<const sockaddr_dl&>(sa).sdl_type;
        at += int(IFNAMSIZ + (sa.sa_len > sizeof(ifr->ifr_ifru) ? sa.sa_len : sizeof(ifr->ifr_ifru)));
    }
    return -1;
}

// vlan2 over vlan1 over vlan0, and vlan0 taken off le0 beneath them.
void chain_with_a_bare_end(int fd)
{
    create(fd, "vlan0");
    create(fd, "vlan1");
    create(fd, "vlan2");
    CHECK_OK(set_vlan(fd, "vlan0", "le0", 5));
    CHECK_OK(set_vlan(fd, "vlan1", "vlan0", 7));
    CHECK_OK(set_vlan(fd, "vlan2", "vlan1", 8));
    CHECK_OK(set_vlan(fd, "vlan0", "", 0));
}

} // namespace

// Identifiers 0 and 4095, tags beyond 12 bits and a second interface of one identifier are refused; the
// tag-sized MTU of the LANCE gives the VLAN the whole 1,500 bytes.
TEST(configuration_checks_tag_parent_and_uniqueness)
{
    const int fd = control_socket();
    create(fd, "vlan0");
    create(fd, "vlan1");
    CHECK_EQ(type_of("vlan0"), IFT_L2VLAN);
    CHECK_EQ(mtu_of(fd, "vlan0"), 0);
    CHECK_ERROR(set_vlan(fd, "vlan0", "le0", 0), EINVAL);
    CHECK_ERROR(set_vlan(fd, "vlan0", "le0", EVL_VLID_RESERVED), EINVAL);
    CHECK_ERROR(set_vlan(fd, "vlan0", "le0", 0x1005), EINVAL);
    CHECK_ERROR(set_vlan(fd, "vlan0", "nosuch0", 5), ENOENT);
    CHECK_ERROR(set_vlan(fd, "vlan0", "lo0", 5), EPROTONOSUPPORT);
    CHECK_OK(set_vlan(fd, "vlan0", "", 0)); // unconfiguring an unconfigured one changes nothing

    CHECK_OK(set_vlan(fd, "vlan0", "le0", 5));
    CHECK_ERROR(set_vlan(fd, "vlan1", "le0", 5), EEXIST);
    CHECK_ERROR(set_vlan(fd, "vlan0", "le0", 6), EBUSY);
    vlan_req vlr = get_vlan(fd, "vlan0");
    CHECK_TEXT(vlr.vlr_parent, "le0");
    CHECK_EQ(vlr.vlr_tag, 5);
    CHECK_EQ(type_of("vlan0"), IFT_ETHER);
    CHECK_EQ(mtu_of(fd, "vlan0"), 1500);
    CHECK(flags_of(fd, "vlan0") & IFF_RUNNING);

    CHECK_OK(set_vlan(fd, "vlan0", "", 0));
    vlr = get_vlan(fd, "vlan0");
    CHECK_EQ(vlr.vlr_parent[0], 0);
    CHECK_EQ(type_of("vlan0"), IFT_L2VLAN);
    CHECK_EQ(mtu_of(fd, "vlan0"), 0);
    CHECK_OK(set_vlan(fd, "vlan1", "le0", 5));
    destroy(fd, "vlan1");
    destroy(fd, "vlan0");
}

// A frame that already carries an 802.1Q header is not tagged again.
TEST(a_tagged_frame_is_refused)
{
    const int fd = control_socket();
    create(fd, "vlan0");
    CHECK_OK(set_vlan(fd, "vlan0", "le0", 5));
    set_up(fd, "le0");
    set_up(fd, "vlan0");
    const int bpf = CHECK_OK(open("/dev/bpf", O_RDWR));
    ifreq ifr = named("vlan0");
    CHECK_OK(ioctl(bpf, BIOCSETIF, &ifr));
    uint8_t frame[64] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x81, 0x00, 0x00, 0x05};
    CHECK_ERROR(write(bpf, frame, sizeof frame), EPROTONOSUPPORT);
    frame[12] = 0x88, frame[13] = 0xb5;
    CHECK_EQ(write(bpf, frame, sizeof frame), sizeof frame);
    close(bpf);
    destroy(fd, "vlan0");
}

// When the parent goes, the VLAN interface returns to its unconfigured form. The parent here is a VLAN
// interface itself, the one kind of Ethernet interface that can be destroyed.
TEST(destroying_the_parent_unconfigures)
{
    const int fd = control_socket();
    create(fd, "vlan0");
    create(fd, "vlan1");
    CHECK_OK(set_vlan(fd, "vlan0", "le0", 5));
    CHECK_OK(set_vlan(fd, "vlan1", "vlan0", 7));
    CHECK_EQ(mtu_of(fd, "vlan1"), 1496); // vlan0 cannot carry a tag more at full size
    set_up(fd, "vlan1");
    destroy(fd, "vlan0");
    CHECK_EQ(get_vlan(fd, "vlan1").vlr_parent[0], 0);
    CHECK_EQ(type_of("vlan1"), IFT_L2VLAN);
    CHECK_EQ(mtu_of(fd, "vlan1"), 0);
    CHECK(!(flags_of(fd, "vlan1") & IFF_UP));
    destroy(fd, "vlan1");
}

// A VLAN interface whose chain of parents leads back to it is refused: in such a ring a capture program's
// promiscuous request went round to the interface it started from and stopped the kernel on its own lock.
// The ring would form when a parent is unconfigured under a VLAN of its own and then configured over it.
TEST(a_parent_that_leads_back_is_refused)
{
    const int fd = control_socket();
    chain_with_a_bare_end(fd);
    CHECK_ERROR(set_vlan(fd, "vlan0", "vlan1", 9), ELOOP);
    CHECK_ERROR(set_vlan(fd, "vlan0", "vlan2", 9), ELOOP);
    CHECK_EQ(get_vlan(fd, "vlan0").vlr_parent[0], 0);

    // The chain as it is passes a promiscuous request down to its end; a parent outside it is still taken.
    const int bpf = CHECK_OK(open("/dev/bpf", O_RDWR));
    ifreq ifr = named("vlan2");
    CHECK_OK(ioctl(bpf, BIOCSETIF, &ifr));
    CHECK_OK(ioctl(bpf, BIOCPROMISC, nullptr));
    CHECK_OK(set_vlan(fd, "vlan0", "le0", 5));
    CHECK_TEXT(get_vlan(fd, "vlan0").vlr_parent, "le0");
    close(bpf);
    destroy(fd, "vlan2");
    destroy(fd, "vlan1");
    destroy(fd, "vlan0");
}

// Capture asks a VLAN interface to go promiscuous, and the interface passes the request to its parent, while
// the parent is configured and unconfigured beneath it. The request once went down the chain with capture's
// lock held, and the configuring attached capture to the parent with the parent's ioctl lock held: each
// waited for the other's lock for ever.
TEST(capture_goes_promiscuous_while_the_parent_is_configured)
{
    const int fd = control_socket();
    set_up(fd, "le0");
    chain_with_a_bare_end(fd);
    pid_t workers[4];
    for (pid_t& worker : workers)
        worker = spawn([which = &worker - workers] {
            const int fd = control_socket();
            for (int i = 0; i < 1000; i++)
                if (which < 2)
                    (void)set_vlan(fd, "vlan0", (i + which) % 2 ? "" : "le0", 5);
                else {
                    const int bpf = CHECK_OK(open("/dev/bpf", O_RDWR));
                    ifreq ifr = named((i + which) % 2 ? "vlan1" : "vlan2");
                    CHECK_OK(ioctl(bpf, BIOCSETIF, &ifr));
                    CHECK_OK(ioctl(bpf, BIOCPROMISC, nullptr));
                    close(bpf);
                }
        });
    for (pid_t worker : workers)
        CHECK_CHILD(worker);
    // Every listener let its promiscuous request go: nothing down the chain is left promiscuous.
    for (const char* name : {"vlan2", "vlan1", "vlan0"})
        CHECK_EQ(flags_of(fd, name) & IFF_PROMISC, 0);
    destroy(fd, "vlan2");
    destroy(fd, "vlan1");
    destroy(fd, "vlan0");
}

// A VLAN interface that goes while the link-state changes of its parent are on their way down to it: the
// work that hands them on waits for the interface's ioctl lock, which its unconfiguring held while it
// waited for that work to finish, and neither came back.
TEST(a_vlan_goes_while_its_link_state_changes)
{
    const int fd = control_socket();
    for (int round = 0; round < 4; round++) {
        chain_with_a_bare_end(fd);
        CHECK_OK(set_vlan(fd, "vlan0", "le0", 5));
        destroy(fd, round % 2 ? "vlan1" : "vlan2");
        CHECK_OK(set_vlan(fd, "vlan0", "", 0));
        destroy(fd, round % 2 ? "vlan2" : "vlan1");
        destroy(fd, "vlan0");
    }
}

// Three processes make random requests of four VLAN interfaces over le0 and over each other: creating and
// destroying them, configuring and unconfiguring, bringing them up and down, capture with its promiscuous
// request, and groups. Unconfiguring lets the locks go while it detaches the Ethernet layer and takes the
// parent's hooks away; meanwhile the interface may be configured again, destroyed, or lose its parent. A
// VLAN's IPv4 groups, joined by sockets on its addresses, go back on each new parent's filter meanwhile.
// le0 is up, so a VLAN comes up as it is configured over it, and joins its IPv6 groups down its chain of
// parents while a parent's link-state work holds that parent's ioctl lock: the two once waited for each
// other for ever.
TEST(racing_requests)
{
    set_up(control_socket(), "le0");
    static const char* const names[] = {"vlan0", "vlan1", "vlan2", "vlan3"};
    static const char* const parents[] = {"le0", "le0", "vlan0", "vlan1", "vlan2", "vlan3", ""};
    for (uint32_t seed = 1; seed <= 20; seed++) {
        pid_t workers[3];
        for (pid_t& worker : workers)
            worker = spawn([&, seed, which = &worker - workers] {
                test_random dice(seed * 10 + uint32_t(which));
                const int fd = control_socket();
                int member = control_socket();
                int member6 = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
                for (int i = 0; i < 1500; i++) {
                    const uint32_t index = dice.below(countof(names));
                    ifreq ifr = named(names[index]);
                    const uint32_t ours = 0x0a090002 + (index << 8); // 10.9.<index>.2
                    switch (dice.below(9)) {
                    case 0:
                        (void)ioctl(fd, SIOCIFCREATE, &ifr);
                        break;
                    case 1:
                        if (dice.below(3) == 0)
                            (void)ioctl(fd, SIOCIFDESTROY, &ifr);
                        break;
                    case 2:
                    case 3:
                        (void)set_vlan(fd, ifr.ifr_name, parents[dice.below(countof(parents))],
                                       uint16_t(1 + dice.below(4)));
                        break;
                    case 4: {
                        const int bpf = open("/dev/bpf", O_RDWR);
                        if (ioctl(bpf, BIOCSETIF, &ifr) == 0)
                            (void)ioctl(bpf, BIOCPROMISC, nullptr);
                        close(bpf);
                        break;
                    }
                    case 5:
                        if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
                            ifr.ifr_ifru.ifru_flags = int16_t(ifr.ifr_ifru.ifru_flags ^ IFF_UP);
                            (void)ioctl(fd, SIOCSIFFLAGS, &ifr);
                        }
                        break;
                    default: {
                        sockaddr_in group{};
                        group.sin_len = sizeof group;
                        group.sin_family = AF_INET;
                        group.sin_addr.s_addr = htonl(0xef000000 + dice.below(4));
                        memcpy(&ifr.ifr_ifru.ifru_addr, &group, sizeof group);
                        (void)ioctl(fd, dice.below(2) ? SIOCADDMULTI : SIOCDELMULTI, &ifr);
                        break;
                    }
                    case 7: {
                        ifaliasreq request{};
                        strlcpy(request.ifra_name, ifr.ifr_name, sizeof request.ifra_name);
                        const sockaddr_in address = inet(ours), mask = inet(0xffffff00);
                        memcpy(&request.ifra_addr, &address, sizeof address);
                        memcpy(&request.ifra_mask, &mask, sizeof mask);
                        (void)ioctl(fd, SIOCAIFADDR, &request);
                        break;
                    }
                    case 8:
                        if (dice.below(8) == 0) {
                            // Closed with their memberships, maybe while the interface is purged of them.
                            close(member);
                            close(member6);
                            member = control_socket();
                            member6 = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
                        } else if (dice.below(2)) {
                            ip_mreq request{};
                            request.imr_multiaddr.s_addr = htonl(0xef010000 + dice.below(4));
                            request.imr_interface.s_addr = htonl(ours);
                            (void)setsockopt(member, IPPROTO_IP,
                                             dice.below(2) ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request,
                                             sizeof request);
                        } else {
                            ipv6_mreq request{};
                            request.ipv6mr_multiaddr.s6_addr[0] = 0xff;
                            request.ipv6mr_multiaddr.s6_addr[1] = 0x02;
                            request.ipv6mr_multiaddr.s6_addr[15] = uint8_t(1 + dice.below(4));
                            if (ioctl(fd, SIOCGIFINDEX, &ifr) == 0)
                                request.ipv6mr_interface = ifr.ifr_ifru.ifru_value;
                            (void)setsockopt(member6, IPPROTO_IPV6,
                                             dice.below(2) ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &request,
                                             sizeof request);
                        }
                    }
                }
            });
        for (pid_t worker : workers)
            CHECK_CHILD(worker);
    }
    const int fd = control_socket();
    for (const char* name : names) {
        ifreq ifr = named(name);
        (void)ioctl(fd, SIOCIFDESTROY, &ifr);
        CHECK_EQ(type_of(name), -1);
    }
}
