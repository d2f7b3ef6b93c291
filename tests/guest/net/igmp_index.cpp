// Version 1 queriers and interface indexes; the test sets up a version 1 querier on tag 9 of le0 and reads
// the reports on the wire. a_reused_index_starts_without_a_version_1_querier: the querier is heard on vlan9
// (at 10.9.0.2, set up by the test); the program joins 239.9.9.1 on vlan9, takes vlan9 away, makes and
// destroys vlan8 until an index comes round to vlan9's again, puts vlan8 on tag 9 and joins 239.9.9.9 there.
// a_high_index_hears_a_version_1_querier: the program makes vlan interfaces until one has an index past the
// first 64, puts that one on tag 9, waits while the peer sends version 1 queries there, and joins 239.9.9.64.
#include "abi/if_vlan.h"
#include "abi/in.h"
#include "cloned.h"
#include "inet_support.h"
#include "loopback.h"

namespace {

constexpr uint32_t OURS = 0x0a090002; // 10.9.0.2
constexpr unsigned HIGH_INDEX = 64;
constexpr unsigned QUERY_WAIT_MS = 6000; // the peer queries every 5 s

unsigned index_of(int fd, const char* name)
{
    ifreq request = named(name);
    CHECK_OK(ioctl(fd, SIOCGIFINDEX, &request));
    return unsigned(request.ifr_ifru.ifru_value);
}

void join_for_a_while(uint32_t group)
{
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(group);
    request.imr_interface.s_addr = htonl(OURS);
    CHECK_OK(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request));
    sleep_ms(500);
    CHECK_OK(close(s));
}

// On le0's tag 9 at our address, and up.
void put_on_tag_9(int fd, const char* name)
{
    vlan_req vlr = {};
    strlcpy(vlr.vlr_parent, "le0", sizeof vlr.vlr_parent);
    vlr.vlr_tag = 9;
    ifreq ifr = named(name);
    ifr.ifr_ifru.ifru_data = &vlr;
    CHECK_OK(ioctl(fd, SIOCSETVLAN, &ifr));
    ifaliasreq address = alias(name, OURS, 0xffffff00);
    CHECK_OK(ioctl(fd, SIOCAIFADDR, &address));
    ifreq flags = named(name);
    CHECK_OK(ioctl(fd, SIOCGIFFLAGS, &flags));
    flags.ifr_ifru.ifru_flags |= IFF_UP;
    CHECK_OK(ioctl(fd, SIOCSIFFLAGS, &flags));
}

} // namespace

TEST(a_reused_index_starts_without_a_version_1_querier)
{
    const int fd = control_socket();
    join_for_a_while(0xef090901);
    const unsigned old_index = index_of(fd, "vlan9");
    destroy(fd, "vlan9");

    // Indexes are reused only once they have all been handed out.
    bool reused = false;
    for (int made = 0; made <= UINT16_MAX && !reused; made++) {
        create(fd, "vlan8");
        reused = index_of(fd, "vlan8") == old_index;
        if (!reused)
            destroy(fd, "vlan8");
    }
    CHECK(reused);

    put_on_tag_9(fd, "vlan8");
    join_for_a_while(0xef090909);
}

TEST(a_high_index_hears_a_version_1_querier)
{
    const int fd = control_socket();
    char name[IFNAMSIZ] = {};
    unsigned index = 0;
    for (int unit = 100; index < HIGH_INDEX; unit++) {
        CHECK(unit < 100 + int(HIGH_INDEX) + 10);
        snprintf(name, sizeof name, "vlan%d", unit);
        create(fd, name);
        index = index_of(fd, name);
    }
    put_on_tag_9(fd, name);
    sleep_ms(QUERY_WAIT_MS);
    join_for_a_while(0xef090940);
}
