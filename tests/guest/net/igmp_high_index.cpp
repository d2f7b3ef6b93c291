// A version 1 querier on an interface whose index is past the first 64: the program makes vlan interfaces
// until one has such an index, puts that one on tag 9 of le0 at 10.9.0.2, waits while the test's peer sends
// version 1 queries there, and joins 239.9.9.64. The test reads the report's version on the wire.
#include "abi/if_vlan.h"
#include "abi/in.h"
#include "cloned.h"
#include "inet_support.h"
#include "loopback.h"

namespace {

constexpr uint32_t OURS = 0x0a090002;  // 10.9.0.2
constexpr uint32_t GROUP = 0xef090940; // 239.9.9.64
constexpr unsigned HIGH_INDEX = 64;
constexpr unsigned QUERY_WAIT_MS = 6000; // the peer queries every 5 s

unsigned index_of(int fd, const char* name)
{
    ifreq request = named(name);
    CHECK_OK(ioctl(fd, SIOCGIFINDEX, &request));
    return unsigned(request.ifr_ifru.ifru_value);
}

} // namespace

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
    sleep_ms(QUERY_WAIT_MS);

    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(GROUP);
    request.imr_interface.s_addr = htonl(OURS);
    CHECK_OK(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request));
    sleep_ms(500);
    CHECK_OK(close(s));
}
