// Interface requests on sockets: who may make them, what they answer, and the list of interfaces.
#include "abi/sockio.h"
#include "check.h"

static int link_socket() { return CHECK_OK(socket(AF_LINK, SOCK_DGRAM, 0)); }

static ifreq named(const char* name)
{
    ifreq ifr = {};
    strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
    return ifr;
}

static uint16_t flags_of(int fd, const char* name)
{
    ifreq ifr = named(name);
    CHECK_OK(ioctl(fd, SIOCGIFFLAGS, &ifr));
    return uint16_t(ifr.ifr_ifru.ifru_flags);
}

static int mtu_of(int fd, const char* name)
{
    ifreq ifr = named(name);
    CHECK_OK(ioctl(fd, SIOCGIFMTU, &ifr));
    return ifr.ifr_ifru.ifru_mtu;
}

static int set_mtu(int fd, const char* name, int mtu)
{
    ifreq ifr = named(name);
    ifr.ifr_ifru.ifru_mtu = mtu;
    return ioctl(fd, SIOCSIFMTU, &ifr);
}

// Every request that changes an interface is the superuser's; looking is everybody's.
TEST(changes_are_refused_to_others)
{
    const int fd = link_socket();
    const uint16_t flags = flags_of(fd, "lo0");
    const int mtu = mtu_of(fd, "lo0");
    become_user(1000);

    ifreq ifr = named("lo0");
    ifr.ifr_ifru.ifru_flags = int16_t(flags ^ IFF_UP);
    CHECK_ERROR(ioctl(fd, SIOCSIFFLAGS, &ifr), EPERM);
    CHECK_ERROR(set_mtu(fd, "lo0", 1000), EPERM);
    ifr = named("lo0");
    ifr.ifr_ifru.ifru_metric = 3;
    CHECK_ERROR(ioctl(fd, SIOCSIFMETRIC, &ifr), EPERM);

    ifr = named("lo0");
    ifr.ifr_ifru.ifru_addr = {.sa_len = 16, .sa_family = AF_UNSPEC, .sa_data = {0x01, 0, 0x5e, 0, 0, 1}};
    CHECK_ERROR(ioctl(fd, SIOCADDMULTI, &ifr), EPERM);
    CHECK_ERROR(ioctl(fd, SIOCDELMULTI, &ifr), EPERM);

    laddr_request link = {};
    strlcpy(link.iflr_name, "lo0", sizeof link.iflr_name);
    link.addr.ss_family = AF_LINK;
    link.addr.ss_len = sizeof(sockaddr_dl);
    CHECK_ERROR(ioctl(fd, SIOCALIFADDR, &link), EPERM);
    CHECK_ERROR(ioctl(fd, SIOCDLIFADDR, &link), EPERM);

    ifr = named("lo5");
    CHECK_ERROR(ioctl(fd, SIOCIFCREATE, &ifr), EPERM);
    ifr = named("lo0");
    CHECK_ERROR(ioctl(fd, SIOCIFDESTROY, &ifr), EPERM);

    ifdatareq data = {};
    strlcpy(data.ifdr_name, "lo0", sizeof data.ifdr_name);
    CHECK_OK(ioctl(fd, SIOCGIFDATA, &data));
    CHECK_ERROR(ioctl(fd, SIOCZIFDATA, &data), EPERM);

    CHECK_EQ(flags_of(fd, "lo0"), flags);
    CHECK_EQ(mtu_of(fd, "lo0"), mtu);
    ifr = named("lo5");
    CHECK_ERROR(ioctl(fd, SIOCGIFFLAGS, &ifr), ENXIO);
}

TEST(loopback_mtu_has_bounds)
{
    const int fd = link_socket();
    const int mtu = mtu_of(fd, "lo0");
    CHECK_OK(set_mtu(fd, "lo0", 1000));
    CHECK_EQ(mtu_of(fd, "lo0"), 1000);
    CHECK_ERROR(set_mtu(fd, "lo0", 100), EINVAL);
    CHECK_ERROR(set_mtu(fd, "lo0", 0), EINVAL);
    CHECK_ERROR(set_mtu(fd, "lo0", 65536), EINVAL);
    CHECK_EQ(mtu_of(fd, "lo0"), 1000);
    CHECK_OK(set_mtu(fd, "lo0", mtu));
}

// Up and down follow the request; the kernel's own flags are kept whatever the request says.
TEST(flag_requests_keep_the_kernels_flags)
{
    const int fd = link_socket();
    const uint16_t before = flags_of(fd, "lo0");
    ifreq ifr = named("lo0");
    ifr.ifr_ifru.ifru_flags = int16_t(IFF_UP | IFF_BROADCAST | IFF_PROMISC | IFF_LINK1);
    CHECK_OK(ioctl(fd, SIOCSIFFLAGS, &ifr));
    const uint16_t after = flags_of(fd, "lo0");
    CHECK_EQ(after & (IFF_UP | IFF_RUNNING | IFF_LINK1), IFF_UP | IFF_RUNNING | IFF_LINK1);
    CHECK_EQ(after & (IFF_BROADCAST | IFF_PROMISC), 0);

    ifr.ifr_ifru.ifru_flags = 0;
    CHECK_OK(ioctl(fd, SIOCSIFFLAGS, &ifr));
    CHECK_EQ(flags_of(fd, "lo0") & (IFF_UP | IFF_RUNNING | IFF_LINK1), 0);
    ifr.ifr_ifru.ifru_flags = int16_t(before & ~IFF_CANTCHANGE);
    CHECK_OK(ioctl(fd, SIOCSIFFLAGS, &ifr));
    CHECK_EQ(flags_of(fd, "lo0"), before);
}

// The word the kernel gives a driver for a new address is no program's to give, not even the superuser's: its
// argument would be taken for the kernel's own record of the address.
TEST(the_drivers_address_request_is_refused)
{
    const int fd = link_socket();
    const uint16_t before = flags_of(fd, "lo0");
    ifreq ifr = named("lo0");
    ifr.ifr_ifru.ifru_flags = int16_t(before & ~IFF_CANTCHANGE & ~IFF_UP);
    CHECK_OK(ioctl(fd, SIOCSIFFLAGS, &ifr));
    const uint16_t down = flags_of(fd, "lo0");
    alignas(8) char record[sizeof(ifreq)] = "lo0";
    memset(record + IFNAMSIZ, 0x41, sizeof record - IFNAMSIZ);
    CHECK_ERROR(ioctl(fd, SIOCINITIFADDR, record), ENOTTY);
    CHECK_CHILD(spawn([&] {
        become_user(1000);
        CHECK_ERROR(ioctl(fd, SIOCINITIFADDR, record), ENOTTY);
    }));
    CHECK_EQ(flags_of(fd, "lo0"), down);
    ifr.ifr_ifru.ifru_flags = int16_t(before & ~IFF_CANTCHANGE);
    CHECK_OK(ioctl(fd, SIOCSIFFLAGS, &ifr));
}

// Names are compared within their 16 bytes, and one that fills them names nothing.
TEST(names_are_bounded)
{
    const int fd = link_socket();
    ifreq ifr = {};
    memset(ifr.ifr_name, 'l', sizeof ifr.ifr_name);
    CHECK_ERROR(ioctl(fd, SIOCGIFFLAGS, &ifr), ENXIO);
    ifr = named("lo0");
    memset(ifr.ifr_name + 3, 'x', sizeof ifr.ifr_name - 3);
    CHECK_ERROR(ioctl(fd, SIOCGIFFLAGS, &ifr), ENXIO);
    ifr = named("");
    CHECK_ERROR(ioctl(fd, SIOCGIFFLAGS, &ifr), ENXIO);
    CHECK_ERROR(ioctl(fd, ioctl_inout<ifreq>('i', 250), &ifr), ENXIO);
    ifr = named("lo0");
    CHECK_ERROR(ioctl(fd, ioctl_inout<ifreq>('i', 250), &ifr), ENOTTY);
}

TEST(loopback_clones)
{
    const int fd = link_socket();
    ifreq ifr = named("lo3");
    CHECK_OK(ioctl(fd, SIOCIFCREATE, &ifr));
    CHECK_ERROR(ioctl(fd, SIOCIFCREATE, &ifr), EEXIST);
    CHECK_EQ(flags_of(fd, "lo3") & IFF_LOOPBACK, IFF_LOOPBACK);
    CHECK_OK(ioctl(fd, SIOCIFDESTROY, &ifr));
    CHECK_ERROR(ioctl(fd, SIOCGIFFLAGS, &ifr), ENXIO);
    CHECK_ERROR(ioctl(fd, SIOCIFDESTROY, &ifr), ENXIO);

    for (const char* bad : {"lo", "lo03", "xy1", "lo99999"}) {
        check_context("%s", bad);
        ifr = named(bad);
        CHECK_ERROR(ioctl(fd, SIOCIFCREATE, &ifr), EINVAL);
    }
    ifr = named("lo0");
    CHECK_ERROR(ioctl(fd, SIOCIFDESTROY, &ifr), EPERM);

    // Every cloner the kernel has, loopback among them.
    constexpr int room = 32;
    char names[room][IFNAMSIZ] = {};
    if_clonereq clones = {0, room, &names[0][0]};
    CHECK_OK(ioctl(fd, SIOCIFGCLONERS, &clones));
    CHECK(clones.ifcr_total >= 1 && clones.ifcr_total <= room);
    bool loopback = false;
    for (int i = 0; i < clones.ifcr_total; i++)
        loopback |= strcmp(names[i], "lo") == 0;
    CHECK(loopback);
}

// The list has a record for each address, the link-level one too, and says how long it all is.
TEST(interface_list)
{
    const int fd = link_socket();
    ifconf list = {};
    CHECK_OK(ioctl(fd, SIOCGIFCONF, &list));
    const int needed = list.ifc_len;
    CHECK(needed >= int(sizeof(ifreq)));

    char* buffer = static_cast<char*>(calloc(1, needed + 100));
    list.ifc_len = needed + 100;
    list.ifcu_buf = buffer;
    CHECK_OK(ioctl(fd, SIOCGIFCONF, &list));
    CHECK_EQ(list.ifc_len, needed);
    bool saw_loopback = false;
    for (int offset = 0; offset < list.ifc_len;) {
        const auto* record = reinterpret_cast<const ifreq*>(buffer + offset);
        const sockaddr* sa = &record->ifr_ifru.ifru_addr;
        if (strcmp(record->ifr_name, "lo0") == 0 && sa->sa_family == AF_LINK) {
            const auto* sdl = reinterpret_cast<const sockaddr_dl*>(sa);
            CHECK_EQ(sdl->sdl_type, IFT_LOOP);
            CHECK_EQ(sdl->sdl_nlen, 3);
            saw_loopback = true;
        }
        offset += sa->sa_len > sizeof record->ifr_ifru ? 16 + sa->sa_len : sizeof(ifreq);
    }
    CHECK(saw_loopback);

    // Too small a buffer takes the records that fit whole.
    memset(buffer, 0x55, needed + 100);
    list.ifc_len = sizeof(ifreq) + 10;
    CHECK_OK(ioctl(fd, SIOCGIFCONF, &list));
    CHECK_EQ(list.ifc_len, int(sizeof(ifreq)));
    CHECK_EQ(uint8_t(buffer[sizeof(ifreq)]), 0x55);
    list.ifc_len = -1;
    CHECK_ERROR(ioctl(fd, SIOCGIFCONF, &list), EINVAL);
}

// Link-level address requests: the request's own name bytes are skipped, and must leave the address inside
// the request.
TEST(link_address_requests_check_their_lengths)
{
    const int fd = link_socket();
    laddr_request request = {};
    strlcpy(request.iflr_name, "lo0", sizeof request.iflr_name);
    auto* sdl = reinterpret_cast<sockaddr_dl*>(&request.addr);
    sdl->sdl_family = AF_LINK;
    sdl->sdl_len = sizeof(sockaddr_dl);

    // lo0 has no address bytes: the first link-level address answers a get without the prefix flag.
    CHECK_OK(ioctl(fd, SIOCGLIFADDR, &request));
    CHECK_EQ(request.flags, LAREQ_ACTIVE);
    CHECK_EQ(sdl->sdl_nlen, 3);

    sdl->sdl_family = AF_LINK;
    sdl->sdl_alen = 0;
    sdl->sdl_nlen = 200;
    for (uint32_t command : {SIOCGLIFADDR, SIOCALIFADDR, SIOCDLIFADDR}) {
        check_context("0x%x", command);
        CHECK_ERROR(ioctl(fd, command, &request), EINVAL);
    }
    sdl->sdl_nlen = 120; // 8 + 120 is all the room there is
    request.flags = 0;
    CHECK_OK(ioctl(fd, SIOCGLIFADDR, &request));
    sdl->sdl_nlen = 0;
    sdl->sdl_alen = 6;
    CHECK_ERROR(ioctl(fd, SIOCGLIFADDR, &request), EINVAL);
    sdl->sdl_alen = 0;
    sdl->sdl_family = AF_INET;
    CHECK_ERROR(ioctl(fd, SIOCGLIFADDR, &request), EINVAL);
    sdl->sdl_family = AF_LINK;
    request.flags = LAREQ_PREFIX;
    request.prefixlen = 8;
    CHECK_ERROR(ioctl(fd, SIOCGLIFADDR, &request), EINVAL);
    request.prefixlen = 0;
    CHECK_OK(ioctl(fd, SIOCGLIFADDR, &request));
    // The active address cannot go.
    request.flags = 0;
    CHECK_ERROR(ioctl(fd, SIOCDLIFADDR, &request), EBUSY);
}

// The first Ethernet interface in the list, if the machine has one.
static bool find_ethernet(int fd, char* name)
{
    char buffer[4096] = {};
    ifconf list = {};
    list.ifc_len = sizeof buffer;
    list.ifcu_buf = buffer;
    CHECK_OK(ioctl(fd, SIOCGIFCONF, &list));
    for (int offset = 0; offset < list.ifc_len;) {
        const auto* record = reinterpret_cast<const ifreq*>(buffer + offset);
        const sockaddr* sa = &record->ifr_ifru.ifru_addr;
        if (sa->sa_family == AF_LINK && reinterpret_cast<const sockaddr_dl*>(sa)->sdl_type == IFT_ETHER) {
            strlcpy(name, record->ifr_name, IFNAMSIZ);
            return true;
        }
        offset += sa->sa_len > sizeof record->ifr_ifru ? 16 + sa->sa_len : sizeof(ifreq);
    }
    return false;
}

// Ethernet takes an MTU up to 1500 and no more; only the superuser may set it.
TEST(ethernet_mtu)
{
    const int fd = link_socket();
    char name[IFNAMSIZ];
    if (!find_ethernet(fd, name))
        return;
    CHECK_EQ(mtu_of(fd, name), 1500);
    CHECK_OK(set_mtu(fd, name, 1000));
    CHECK_EQ(mtu_of(fd, name), 1000);
    CHECK_ERROR(set_mtu(fd, name, 1501), EINVAL);
    CHECK_EQ(mtu_of(fd, name), 1000);
    const pid_t child = spawn([&] {
        become_user(1000);
        CHECK_ERROR(set_mtu(fd, name, 1400), EPERM);
    });
    CHECK_CHILD(child);
    CHECK_EQ(mtu_of(fd, name), 1000);
    CHECK_OK(set_mtu(fd, name, 1500));
}

// Every interface request word with seeded garbage behind the name, made by a user: nothing changes, and
// the kernel answers each one.
TEST(garbage_requests_from_a_user_change_nothing)
{
    const int fd = link_socket();
    char ethernet[IFNAMSIZ] = "lo0";
    find_ethernet(fd, ethernet);
    const uint16_t flags[2] = {flags_of(fd, "lo0"), flags_of(fd, ethernet)};
    const int mtus[2] = {mtu_of(fd, "lo0"), mtu_of(fd, ethernet)};
    const pid_t child = spawn([&] {
        become_user(1000);
        test_random random(12);
        alignas(8) char record[512];
        static constexpr uint32_t directions[] = {IOC_IN, IOC_OUT, IOC_INOUT};
        static constexpr size_t sizes[] = {sizeof(ifreq),      sizeof(ifaliasreq), sizeof(laddr_request),
                                           sizeof(ifmediareq), sizeof(ifcapreq),   sizeof(ifdatareq)};
        for (unsigned number = 0; number < 256; number++)
            for (uint32_t direction : directions) {
                const size_t size = sizes[random.below(countof(sizes))];
                for (char& byte : record)
                    byte = char(random.next());
                strlcpy(record, random.below(2) ? "lo0" : ethernet, IFNAMSIZ);
                // Pointers in the records point nowhere a program owns.
                (void)ioctl(fd, ioctl_encode(direction, 'i', uint8_t(number), size), record);
            }
    });
    CHECK_CHILD(child);
    CHECK_EQ(flags_of(fd, "lo0"), flags[0]);
    CHECK_EQ(flags_of(fd, ethernet), flags[1]);
    CHECK_EQ(mtu_of(fd, "lo0"), mtus[0]);
    CHECK_EQ(mtu_of(fd, ethernet), mtus[1]);
}
