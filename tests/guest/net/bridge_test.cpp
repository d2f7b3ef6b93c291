// Bridges' control requests and their address cache, on the machine's one Ethernet interface le0.
#include "abi/if_bridge.h"
#include "cloned.h"

namespace {

// Sends driver-specific ioctls to bridge interfaces and checks the results, the error codes and
// the state read back. Small wrappers fill a zeroed record for a command and pass it to drvspec,
// which picks the get or the set ioctl. The setters hand back the raw result so that a test can
// expect an error, while get_param and list_cache insist on success. The tests share interface
// names and le0, so each one destroys its bridges before it ends.
int drvspec(int fd, const char* bridge, uint32_t command, void* record, uint32_t length, bool get)
{
    ifdrv ifd = {};
    strlcpy(ifd.ifd_name, bridge, sizeof ifd.ifd_name);
    ifd.ifd_cmd = command;
    ifd.ifd_len = length;
    ifd.ifd_data = record;
    return ioctl(fd, get ? SIOCGDRVSPEC : SIOCSDRVSPEC, &ifd);
}

int member_request(int fd, const char* bridge, uint32_t command, const char* member)
{
    bridge_member_req req = {};
    strlcpy(req.ifbr_ifsname, member, sizeof req.ifbr_ifsname);
    return drvspec(fd, bridge, command, &req, sizeof req, false);
}

// The value travels in ifbrp_csize whatever the command, times and priority included, and
// get_param reads it back from the same field.
int set_param(int fd, const char* bridge, uint32_t command, uint32_t value)
{
    bridge_param param = {};
    param.ifbrp_csize = value;
    return drvspec(fd, bridge, command, &param, sizeof param, false);
}

uint32_t get_param(int fd, const char* bridge, uint32_t command)
{
    bridge_param param = {};
    CHECK_OK(drvspec(fd, bridge, command, &param, sizeof param, true));
    return param.ifbrp_csize;
}

// The number fills the last two bytes, high byte first: 200 gives 02:00:00:00:00:c8. The leading
// 02 marks a locally administered unicast address.
int set_address(int fd, const char* bridge, const char* member, unsigned number, uint8_t flags)
{
    bridge_addr_req req = {};
    strlcpy(req.ifba_ifsname, member, sizeof req.ifba_ifsname);
    const uint8_t address[6] = {0x02, 0, 0, 0, uint8_t(number >> 8), uint8_t(number)};
    memcpy(req.ifba_dst, address, sizeof address);
    req.ifba_flags = flags;
    return drvspec(fd, bridge, BRDGSADDR, &req, sizeof req, false);
}

// The entries listed, by type.
struct cache_counts {
    unsigned dynamic, fixed;
};

cache_counts list_cache(int fd, const char* bridge)
{
    // The array must have room for the largest cache a test builds, 100 entries here: a short
    // buffer gets back the length needed, and the loop below takes its bound from that length.
    static bridge_addr_req records[256];
    bridge_list_req list = {sizeof records, records};
    CHECK_OK(drvspec(fd, bridge, BRDGRTS, &list, sizeof list, true));
    cache_counts counts = {};
    for (unsigned i = 0; i < list.ifbc_len / sizeof records[0]; i++) {
        if ((records[i].ifba_flags & IFBAF_TYPEMASK) == IFBAF_STATIC) {
            CHECK_EQ(records[i].ifba_expire, 0);
            counts.fixed++;
        } else {
            // A dynamic entry still has time to run, at most the default timeout of 1200 that
            // BRDGGTO reports; 0 is what a static entry shows.
            CHECK_BETWEEN(records[i].ifba_expire, 1, 1200);
            counts.dynamic++;
        }
    }
    return counts;
}

} // namespace

// Bad command numbers, directions, lengths and times are refused; the edges of the times are taken.
TEST(commands_check_their_number_direction_length_and_values)
{
    const int fd = control_socket();
    create(fd, "bridge0");
    bridge_param param = {};
    CHECK_ERROR(drvspec(fd, "bridge0", BRDG_NCOMMANDS, &param, sizeof param, true), EINVAL);
    // As unsigned this is 0xffffffff; a bound check done in signed arithmetic would let it through
    // as -1.
    CHECK_ERROR(drvspec(fd, "bridge0", uint32_t(-1), &param, sizeof param, true), EINVAL);
    // The number and length are right in these two, so only the direction can be the reason for
    // the refusal.
    CHECK_ERROR(drvspec(fd, "bridge0", BRDGGCACHE, &param, sizeof param, false), EINVAL);
    CHECK_ERROR(drvspec(fd, "bridge0", BRDGSCACHE, &param, sizeof param, true), EINVAL);
    CHECK_ERROR(drvspec(fd, "bridge0", BRDGGCACHE, &param, sizeof param + 1, true), EINVAL);
    // Still the default: the refused BRDGSCACHE above carried a 0 and must not have stored it.
    CHECK_EQ(get_param(fd, "bridge0", BRDGGCACHE), 100);
    CHECK_EQ(get_param(fd, "bridge0", BRDGGTO), 1200);

    struct time_case {
        uint32_t set, get, initial;
    };
    for (const time_case& t :
         {time_case{BRDGSHT, BRDGGHT, 2}, time_case{BRDGSFD, BRDGGFD, 15}, time_case{BRDGSMA, BRDGGMA, 20}}) {
        check_context("command %u", t.set);
        // The default has to be read before the set below replaces it.
        CHECK_EQ(get_param(fd, "bridge0", t.get), t.initial);
        CHECK_ERROR(set_param(fd, "bridge0", t.set, 0), EINVAL);
        CHECK_OK(set_param(fd, "bridge0", t.set, 255));
        CHECK_EQ(get_param(fd, "bridge0", t.get), 255);
    }
    CHECK_OK(set_param(fd, "bridge0", BRDGSPRI, 0x1234));
    // Only the low 16 bits are compared, as the priority is read through a 32-bit field.
    CHECK_EQ(get_param(fd, "bridge0", BRDGGPRI) & 0xffff, 0x1234);
    CHECK_ERROR(set_param(fd, "bridge0", BRDGSFILT, 2), EINVAL);
    CHECK_OK(set_param(fd, "bridge0", BRDGSFILT, IFBF_FILT_USEIPF));
    CHECK_EQ(get_param(fd, "bridge0", BRDGGFILT), IFBF_FILT_USEIPF);
    CHECK_OK(set_param(fd, "bridge0", BRDGSFILT, 0));
    destroy(fd, "bridge0");
}

// Members: what may join, which bridge holds it, and the list with its length.
TEST(members_join_one_bridge_and_are_listed)
{
    const int fd = control_socket();
    create(fd, "bridge0");
    create(fd, "bridge1");
    CHECK_ERROR(member_request(fd, "bridge0", BRDGADD, "nosuch0"), ENOENT);
    CHECK_ERROR(member_request(fd, "bridge0", BRDGADD, "lo0"), EINVAL);     // not simplex
    CHECK_ERROR(member_request(fd, "bridge0", BRDGADD, "bridge1"), EINVAL); // not Ethernet
    // Has to come before le0 joins, since the error depends on it not being a member yet.
    CHECK_ERROR(member_request(fd, "bridge0", BRDGDEL, "le0"), ENOENT);
    CHECK_OK(member_request(fd, "bridge0", BRDGADD, "le0"));
    CHECK_ERROR(member_request(fd, "bridge0", BRDGADD, "le0"), EEXIST);
    CHECK_ERROR(member_request(fd, "bridge1", BRDGADD, "le0"), EBUSY);

    ifreq ifr = named("le0");
    CHECK_OK(ioctl(fd, SIOCGIFFLAGS, &ifr));
    // A bridge must receive frames addressed to other stations, so joining turns promiscuous mode
    // on; leaving gives it back below.
    CHECK(ifr.ifr_ifru.ifru_flags & IFF_PROMISC);

    // An empty buffer asks for the length here, whereas BRDGRTS answers 0 to the same form.
    bridge_list_req list = {0, nullptr};
    CHECK_OK(drvspec(fd, "bridge0", BRDGGIFS, &list, sizeof list, true));
    CHECK_EQ(list.ifbc_len, sizeof(bridge_member_req));
    bridge_member_req record = {};
    list = {sizeof record, &record};
    CHECK_OK(drvspec(fd, "bridge0", BRDGGIFS, &list, sizeof list, true));
    CHECK_EQ(list.ifbc_len, sizeof record);
    CHECK_TEXT(record.ifbr_ifsname, "le0");
    CHECK_EQ(record.ifbr_ifsflags, IFBIF_LEARNING | IFBIF_DISCOVER);
    CHECK_EQ(record.ifbr_priority, 128);
    CHECK_EQ(record.ifbr_path_cost, 55);

    // The form that keeps length and pointer in the request itself.
    ifdrv ifd = {};
    strlcpy(ifd.ifd_name, "bridge0", sizeof ifd.ifd_name);
    ifd.ifd_cmd = BRDGGIFS_BY_REQUEST;
    CHECK_OK(ioctl(fd, SIOCGDRVSPEC, &ifd));
    CHECK_EQ(ifd.ifd_len, sizeof(bridge_member_req));

    CHECK_OK(member_request(fd, "bridge0", BRDGDEL, "le0"));
    ifr = named("le0");
    CHECK_OK(ioctl(fd, SIOCGIFFLAGS, &ifr));
    CHECK(!(ifr.ifr_ifru.ifru_flags & IFF_PROMISC));
    // The same request got EBUSY while bridge0 held le0.
    CHECK_OK(member_request(fd, "bridge1", BRDGADD, "le0"));
    destroy(fd, "bridge1"); // takes its member along
    CHECK_OK(member_request(fd, "bridge0", BRDGADD, "le0"));
    destroy(fd, "bridge0");
}

// The cache is bounded; trimming takes the newest dynamic entries and never a static one; a flush that is
// not total keeps the static ones.
TEST(address_cache_limits_trim_and_flush)
{
    const int fd = control_socket();
    create(fd, "bridge0");
    CHECK_ERROR(set_address(fd, "bridge0", "le0", 1, IFBAF_DYNAMIC), ENOENT); // not a member
    CHECK_OK(member_request(fd, "bridge0", BRDGADD, "le0"));

    for (unsigned i = 0; i < 100; i++)
        CHECK_OK(set_address(fd, "bridge0", "le0", i, IFBAF_DYNAMIC));
    // Numbers 0 to 99 fill the default limit of 100 exactly, so one new address is too many.
    CHECK_ERROR(set_address(fd, "bridge0", "le0", 100, IFBAF_DYNAMIC), ENOSPC);
    CHECK_OK(set_address(fd, "bridge0", "le0", 99, IFBAF_DYNAMIC)); // refreshing still works
    cache_counts counts = list_cache(fd, "bridge0");
    CHECK_EQ(counts.dynamic, 100);

    // Too small a buffer asks for the length; none at all answers nothing.
    bridge_addr_req one = {};
    bridge_list_req list = {sizeof one, &one};
    CHECK_OK(drvspec(fd, "bridge0", BRDGRTS, &list, sizeof list, true));
    CHECK_EQ(list.ifbc_len, 100 * sizeof one);
    list = {0, nullptr};
    CHECK_OK(drvspec(fd, "bridge0", BRDGRTS, &list, sizeof list, true));
    CHECK_EQ(list.ifbc_len, 0);

    // Lowering the limit trims at once: 90 entries go, and numbers 0 to 9 stay.
    CHECK_OK(set_param(fd, "bridge0", BRDGSCACHE, 10));
    counts = list_cache(fd, "bridge0");
    CHECK_EQ(counts.dynamic, 10);
    // The oldest ten are left.
    bridge_addr_req gone = {};
    gone.ifba_dst[5] = 50;
    gone.ifba_dst[0] = 0x02;
    CHECK_ERROR(drvspec(fd, "bridge0", BRDGDADDR, &gone, sizeof gone, false), ENOENT);
    gone.ifba_dst[5] = 5;
    CHECK_OK(drvspec(fd, "bridge0", BRDGDADDR, &gone, sizeof gone, false));

    // Nine dynamic entries remain after the delete; the higher limit makes room for 20 static ones
    // beside them.
    CHECK_OK(set_param(fd, "bridge0", BRDGSCACHE, 100));
    for (unsigned i = 200; i < 220; i++)
        CHECK_OK(set_address(fd, "bridge0", "le0", i, IFBAF_STATIC));
    // Getting from 29 entries down to 10 would take 19, but only the nine dynamic ones may go, so
    // the cache stays above its limit with 20.
    CHECK_OK(set_param(fd, "bridge0", BRDGSCACHE, 10));
    counts = list_cache(fd, "bridge0");
    CHECK_EQ(counts.fixed, 20);
    CHECK_EQ(counts.dynamic, 0);

    // With 20 static entries held, a limit of 10 would leave no room for the dynamic one added
    // next.
    CHECK_OK(set_param(fd, "bridge0", BRDGSCACHE, 100));
    CHECK_OK(set_address(fd, "bridge0", "le0", 1, IFBAF_DYNAMIC));
    // Zero flags ask for the partial flush; the 1 set further down asks for the total one.
    bridge_member_req flush = {};
    CHECK_OK(drvspec(fd, "bridge0", BRDGFLUSH, &flush, sizeof flush, false));
    counts = list_cache(fd, "bridge0");
    CHECK_EQ(counts.fixed, 20);
    CHECK_EQ(counts.dynamic, 0);
    flush.ifbr_ifsflags = 1;
    CHECK_OK(drvspec(fd, "bridge0", BRDGFLUSH, &flush, sizeof flush, false));
    counts = list_cache(fd, "bridge0");
    CHECK_EQ(counts.fixed + counts.dynamic, 0);

    // Removing the member takes its entries along.
    CHECK_OK(set_address(fd, "bridge0", "le0", 7, IFBAF_STATIC));
    CHECK_OK(member_request(fd, "bridge0", BRDGDEL, "le0"));
    counts = list_cache(fd, "bridge0");
    CHECK_EQ(counts.fixed + counts.dynamic, 0);
    destroy(fd, "bridge0");
}
