// What the routing socket says about interfaces, and the interface requests of earlier releases.
#include "abi/compat_if.h"
#include "abi/compat_route.h"
#include "abi/route.h"
#include "abi/sockio.h"
#include "check.h"
#include "loopback.h"

namespace {

int route_socket() { return CHECK_OK(socket(AF_ROUTE, SOCK_RAW, 0)); }

ifreq named(const char* name)
{
    ifreq ifr{};
    strlcpy(ifr.ifr_name, name, sizeof(ifr.ifr_name));
    return ifr;
}

// The next message of one of the wanted types, skipping others.
ssize_t next_message(int fd, uint8_t* buffer, size_t size, std::initializer_list<uint8_t> wanted)
{
    // The bound is 200 passes with a 5 ms sleep after each empty read, so about one second without
    // a message. A message of another type is discarded and also uses up a pass.
    for (int tries = 0; tries < 200; tries++) {
        const ssize_t got = recvfrom(fd, buffer, size, MSG_DONTWAIT, nullptr, nullptr);
        if (got < 0 && errno == EAGAIN) {
            sleep_ms(5);
            continue;
        }
        // The type is the fourth byte of every routing message, whatever its layout, so four bytes
        // must have come before buffer[3] can be trusted. A read that failed for another reason
        // than EAGAIN ends here too, as got is then negative.
        CHECK(got >= 4);
        for (uint8_t type : wanted)
            if (buffer[3] == type)
                return got;
    }
    // Running out of passes looks like an empty socket to the caller; the callers that compare the
    // result with a structure's size then fail on -1.
    errno = EAGAIN;
    return -1;
}

// Everything queued ahead of the announcement is thrown away, so a test must ask for messages in
// the order they are sent. The bytes are copied into a structure instead of being read in place,
// as the buffer has no alignment of its own.
if_announcemsghdr next_announcement(int fd)
{
    uint8_t buffer[512];
    CHECK_EQ(next_message(fd, buffer, sizeof(buffer), {RTM_IFANNOUNCE}), sizeof(if_announcemsghdr));
    if_announcemsghdr ifan;
    memcpy(&ifan, buffer, sizeof(ifan));
    CHECK_EQ(ifan.ifan_msglen, sizeof(if_announcemsghdr));
    return ifan;
}

TEST(listeners_see_interfaces_come_up_and_go)
{
    // Both listeners are open before the interface is created, or they would miss its arrival.
    const int monitor = route_socket(), announcements = route_socket(), control = route_socket();
    const uint8_t only[] = {RTM_IFANNOUNCE};
    CHECK_OK(setsockopt(announcements, AF_ROUTE, RO_MSGFILTER, only, sizeof(only)));

    ifreq ifr = named("lo7");
    CHECK_OK(ioctl(control, SIOCIFCREATE, &ifr));
    uint8_t buffer[512];
    if_announcemsghdr ifan = next_announcement(monitor);
    CHECK_EQ(ifan.ifan_version, RTM_VERSION);
    CHECK_TEXT(ifan.ifan_name, "lo7");
    CHECK_EQ(ifan.ifan_what, IFAN_ARRIVAL);
    const uint16_t index = ifan.ifan_index;

    // The flags are read first so that setting IFF_UP leaves the others as they were. The name in
    // ifr stays valid from one request to the next.
    CHECK_OK(ioctl(control, SIOCGIFFLAGS, &ifr));
    ifr.ifr_ifru.ifru_flags |= IFF_UP;
    CHECK_OK(ioctl(control, SIOCSIFFLAGS, &ifr));
    CHECK_EQ(next_message(monitor, buffer, sizeof(buffer), {RTM_IFINFO}), sizeof(if_msghdr));
    if_msghdr ifm;
    memcpy(&ifm, buffer, sizeof(ifm));
    CHECK_EQ(ifm.ifm_msglen, sizeof(if_msghdr));
    CHECK_EQ(ifm.ifm_index, index);
    CHECK(ifm.ifm_flags & IFF_UP);
    CHECK(ifm.ifm_data.ifi_mtu > 0);

    CHECK_OK(ioctl(control, SIOCIFDESTROY, &ifr));
    ifan = next_announcement(monitor);
    CHECK_EQ(ifan.ifan_what, IFAN_DEPARTURE);
    CHECK_EQ(ifan.ifan_index, index);

    // The filtered listener heard the two announcements and nothing else.
    int heard = 0;
    while (recvfrom(announcements, buffer, sizeof(buffer), MSG_DONTWAIT, nullptr, nullptr) > 0) {
        CHECK_EQ(buffer[3], RTM_IFANNOUNCE);
        heard++;
    }
    CHECK_EQ(heard, 2);
}

TEST(the_old_family_hears_old_interface_messages_it_chose)
{
    // Two sockets see the same events: one with a filter, one without, so the second shows what
    // the filter holds back from the first.
    const int old = CHECK_OK(socket(AF_OROUTE, SOCK_RAW, 0)),
              everything = CHECK_OK(socket(AF_OROUTE, SOCK_RAW, 0));
    const uint8_t only[] = {RTM_OIFINFO};
    CHECK_OK(setsockopt(old, AF_ROUTE, RO_MSGFILTER, only, sizeof(only)));
    const int control = route_socket();
    ifreq ifr = named("lo8");
    CHECK_OK(ioctl(control, SIOCIFCREATE, &ifr));
    CHECK_OK(ioctl(control, SIOCGIFFLAGS, &ifr));
    ifr.ifr_ifru.ifru_flags |= IFF_UP;
    CHECK_OK(ioctl(control, SIOCSIFFLAGS, &ifr));

    uint8_t buffer[512];
    CHECK_EQ(next_message(old, buffer, sizeof(buffer), {RTM_OIFINFO}), sizeof(if_msghdr50));
    if_msghdr50 ifm;
    memcpy(&ifm, buffer, sizeof(ifm));
    CHECK_EQ(ifm.ifm_version, RTM_OVERSION);
    CHECK_EQ(ifm.ifm_msglen, sizeof(if_msghdr50));
    CHECK(ifm.ifm_flags & IFF_UP);
    // Whatever else is queued must be of the chosen type as well; one other message here means
    // that the filter let it through.
    while (recvfrom(old, buffer, sizeof(buffer), MSG_DONTWAIT, nullptr, nullptr) > 0)
        CHECK_EQ(buffer[3], RTM_OIFINFO);
    // Without a filter both old layouts arrive, each of its length.
    CHECK_EQ(next_message(everything, buffer, sizeof(buffer), {RTM_OOIFINFO}), sizeof(if_msghdr14));
    CHECK_OK(ioctl(control, SIOCIFDESTROY, &ifr));
}

// The length a message of the old family takes: its header, then each address padded to 4 (4 when empty).
size_t old_length(const uint8_t* message, size_t header, int addrs)
{
    // Addresses follow the header in the order of their bits, and the first byte of each is its
    // length. A length of 7 takes (7 + 3) & ~3 = 8 bytes, 16 stays 16, and 0 still takes 4.
    size_t at = header;
    for (int bit = 1; bit < 1 << RTAX_MAX; bit <<= 1)
        if (addrs & bit)
            at += message[at] ? (message[at] + 3) & ~3u : 4;
    return at;
}

TEST(the_old_family_hears_the_native_events_in_its_layouts)
{
    const int old = CHECK_OK(socket(AF_OROUTE, SOCK_RAW, 0));
    const int control = route_socket();
    ifreq ifr = named("lo9");
    CHECK_OK(ioctl(control, SIOCIFCREATE, &ifr));
    // Announcements have one layout in both families, so the helper serves here too; only the
    // version differs.
    const if_announcemsghdr ifan = next_announcement(old);
    CHECK_EQ(ifan.ifan_version, RTM_OVERSION);
    CHECK_TEXT(ifan.ifan_name, "lo9");
    CHECK_EQ(ifan.ifan_what, IFAN_ARRIVAL);

    const int inet = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    ifaliasreq request = alias("lo9", 0x0a630001, 0xffffff00);
    CHECK_OK(ioctl(inet, SIOCAIFADDR, &request));
    uint8_t buffer[512];
    // The address, then its routes, each in the old layout with addresses padded to 4.
    ssize_t got = next_message(old, buffer, sizeof(buffer), {RTM_NEWADDR});
    ifa_msghdr50 ifam;
    memcpy(&ifam, buffer, sizeof(ifam));
    CHECK_EQ(ifam.ifam_version, RTM_OVERSION);
    CHECK_EQ(ifam.ifam_msglen, got);
    CHECK_EQ(ifam.ifam_index, ifan.ifan_index);
    CHECK(ifam.ifam_addrs & RTA_IFA);
    // The length is worked out again from the address mask, so a wrong padding or a bit without
    // its address shows up even when ifam_msglen agrees with the read.
    CHECK_EQ(size_t(got), old_length(buffer, sizeof(ifa_msghdr50), ifam.ifam_addrs));
    got = next_message(old, buffer, sizeof(buffer), {RTM_ADD});
    rt_msghdr50 rtm;
    memcpy(&rtm, buffer, sizeof(rtm));
    CHECK_EQ(rtm.rtm_version, RTM_OVERSION);
    CHECK_EQ(rtm.rtm_msglen, got);
    CHECK(rtm.rtm_addrs & RTA_DST);
    CHECK_EQ(size_t(got), old_length(buffer, sizeof(rt_msghdr50), rtm.rtm_addrs));

    // With a filter for the 5.0 interface messages, those alone arrive, though the others still come.
    const uint8_t only[] = {RTM_OIFINFO};
    CHECK_OK(setsockopt(old, AF_ROUTE, RO_MSGFILTER, only, sizeof(only)));
    // The filter does not remove what is already queued, so late messages get time to arrive and
    // are then drained before the next events.
    sleep_ms(50);
    while (recvfrom(old, buffer, sizeof(buffer), MSG_DONTWAIT, nullptr, nullptr) > 0)
        continue; // what was delivered before the filter
    CHECK_OK(ioctl(control, SIOCGIFFLAGS, &ifr));
    ifr.ifr_ifru.ifru_flags &= ~IFF_UP;
    CHECK_OK(ioctl(control, SIOCSIFFLAGS, &ifr));
    CHECK_OK(ioctl(control, SIOCIFDESTROY, &ifr));
    int heard = 0;
    // All 40 rounds run, about 200 ms, even after a message was heard: an unwanted type that comes
    // late must be caught as well.
    for (int tries = 0; tries < 40; tries++) {
        while ((got = recvfrom(old, buffer, sizeof(buffer), MSG_DONTWAIT, nullptr, nullptr)) > 0) {
            CHECK_EQ(buffer[3], RTM_OIFINFO);
            CHECK_EQ(got, sizeof(if_msghdr50));
            heard++;
        }
        sleep_ms(5);
    }
    CHECK(heard >= 1);
    close(inet);
    close(control);
    close(old);
}

// An old list: the length it reports, and the records it wrote into a buffer of `size` bytes.
struct old_list {
    // The value the request left in ifc_len, which can be more than the buffer's size.
    int32_t length;
    int records;
};

old_list list_into(int fd, ioctl_word command, uint8_t* buffer, int32_t size)
{
    // The fill marks what was not written: a record starts with an interface name, which never
    // begins with 0xee. The buffer must have at least 1024 bytes, whatever `size` says.
    memset(buffer, 0xee, 1024);
    oifconf request{.ifc_len = size, .ifc_buf = buffer};
    CHECK_OK(ioctl(fd, command, &request));
    old_list result{request.ifc_len, 0};
    // Only whole records count. With a size of 64 and records of 32, offsets 0 and 32 are looked
    // at, and 64 is past the end.
    for (int at = 0; at + int(sizeof(oifreq)) <= size && buffer[at] != 0xee; at += sizeof(oifreq))
        result.records++;
    return result;
}

TEST(old_interface_lists_count_what_did_not_fit)
{
    const int fd = route_socket();
    for (const char* name : {"lo5", "lo6"}) {
        ifreq ifr = named(name);
        CHECK_OK(ioctl(fd, SIOCIFCREATE, &ifr));
    }
    // Without a buffer: the size of the whole list, given as minus the space left. The 4.3 list leaves out
    // addresses longer than 16 bytes, so all its records are 32 bytes.
    oifconf measure{.ifc_len = 0, .ifc_buf = nullptr};
    CHECK_OK(ioctl(fd, OOSIOCGIFCONF, &measure));
    const int32_t whole = measure.ifc_len;
    // The two interfaces made above and at least one other: 96 bytes or more, so the 64-byte
    // buffer below is sure to be too small.
    CHECK(whole >= 3 * int32_t(sizeof(oifreq)));
    CHECK_EQ(whole % sizeof(oifreq), 0);

    static uint8_t buffer[2048];
    const old_list partial = list_into(fd, OOSIOCGIFCONF, buffer, 64);
    CHECK_EQ(partial.records, 2);
    CHECK_EQ(partial.length, whole); // more than was written: what all records need
    // The first byte past the size given still has its fill, so nothing was written beyond it.
    CHECK_EQ(buffer[64], 0xee);

    // 2047 is no multiple of 32, so the end of the buffer falls inside a record.
    const old_list all = list_into(fd, OOSIOCGIFCONF, buffer, sizeof(buffer) - 1);
    CHECK_EQ(all.length, whole);
    bool saw_lo6 = false;
    for (int i = 0; i < all.records; i++) {
        oifreq record;
        memcpy(&record, buffer + i * sizeof(oifreq), sizeof(record));
        // The comparison is bounded by the field, as a name that fills it has no terminator.
        if (strncmp(record.ifr_name, "lo6", IFNAMSIZ) != 0)
            continue;
        saw_lo6 = true;
        // A 4.3 address: a 16-bit family where the length and family bytes were.
        uint16_t family;
        memcpy(&family, &record.ifr_ifru, sizeof(family));
        CHECK_EQ(family, AF_LINK);
    }
    CHECK(saw_lo6);

    // The newer list gives long addresses whole, after the name.
    oifconf newer{.ifc_len = sizeof(buffer), .ifc_buf = buffer};
    CHECK_OK(ioctl(fd, OSIOCGIFCONF, &newer));
    CHECK(newer.ifc_len >= whole);
    int32_t at = 0;
    while (at < newer.ifc_len) {
        // An address starts with its length. Up to 16 bytes it fits the fixed 32-byte record; one
        // of 20 makes a record of 16 + 20 = 36.
        const uint8_t length = buffer[at + IFNAMSIZ];
        at += length <= 16 ? int32_t(sizeof(oifreq)) : IFNAMSIZ + length;
    }
    // The walk must land exactly on the end; one wrong step would overshoot it.
    CHECK_EQ(at, newer.ifc_len);

    oifconf bad{.ifc_len = -1, .ifc_buf = buffer};
    CHECK_ERROR(ioctl(fd, OSIOCGIFCONF, &bad), EINVAL);
    for (const char* name : {"lo5", "lo6"}) {
        ifreq ifr = named(name);
        CHECK_OK(ioctl(fd, SIOCIFDESTROY, &ifr));
    }
}

TEST(old_statistics_are_todays_in_the_old_layout)
{
    const int fd = route_socket();
    ifdatareq current{};
    strlcpy(current.ifdr_name, "lo0", sizeof(current.ifdr_name));
    ifdatareq50 old{};
    strlcpy(old.ifdr_name, "lo0", sizeof(old.ifdr_name));
    CHECK_OK(ioctl(fd, SIOCGIFDATA, &current));
    CHECK_OK(ioctl(fd, OSIOCGIFDATA, &old));
    // The two layouts agree up to ifi_lastchange, so that part compares as bytes. The counters
    // must not move between the two requests.
    CHECK_EQ(memcmp(&old.ifdr_data, &current.ifdr_data, offsetof(if_data50, ifi_lastchange)), 0);
    CHECK_EQ(old.ifdr_data.ifi_lastchange.tv_sec, current.ifdr_data.ifi_lastchange.tv_sec);
    // The old time has microseconds and the division drops the rest: 1234567 ns becomes 1234.
    CHECK_EQ(old.ifdr_data.ifi_lastchange.tv_usec, current.ifdr_data.ifi_lastchange.tv_nsec / 1000);

    strlcpy(old.ifdr_name, "nothere0", sizeof(old.ifdr_name));
    CHECK_ERROR(ioctl(fd, OSIOCGIFDATA, &old), ENXIO);
    strlcpy(old.ifdr_name, "lo0", sizeof(old.ifdr_name));
    CHECK_OK(ioctl(fd, OSIOCZIFDATA, &old));
    // This comes after the request that needs the superuser. The descriptor is the one opened
    // before, so the refusal depends on who asks now, not on who opened it; plain reading is still
    // allowed.
    become_user(1000);
    CHECK_ERROR(ioctl(fd, OSIOCZIFDATA, &old), EPERM);
    CHECK_OK(ioctl(fd, OSIOCGIFDATA, &old));
}

} // namespace
