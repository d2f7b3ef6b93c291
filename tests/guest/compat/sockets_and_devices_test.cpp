/*
 * Drives the old socket calls and the old requests of some devices, and checks them against
 * current calls on the same objects or against known input. The socket tests talk to themselves,
 * over a socket pair or by sending to their own address, so that both directions of an old layout
 * are covered. The disk test stacks a ccd on a vnd on a plain file and takes them apart in reverse
 * order. Descriptors left open go with the test's process.
 */
#include "abi/ccd.h"
#include "abi/compat_devices.h"
#include "abi/compat_socket.h"
#include "abi/compat_time.h"
#include "abi/if.h"
#include "abi/in.h"
#include "abi/sockio.h"
#include "abi/time.h"
#include "abi/vnd.h"
#include "guarded.h"
#include "lib/endian.h"

// dup() takes the lowest free number and the close gives it back, so the table is unchanged. A
// descriptor leaked or closed by mistake shows as a change in this number.
static int lowest_free_descriptor()
{
    const int fd = CHECK_OK(dup(STDIN));
    CHECK_OK(close(fd));
    return fd;
}

TEST(access_rights_carry_exactly_what_was_given)
{
    int pair[2], rights[56] = {STDIN};
    char byte = 'x';
    iovec data = {&byte, 1};
    CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, pair));
    // Taken once the pair is open, so it is the number that a received descriptor will get.
    const int next = lowest_free_descriptor();

    // Room for the descriptors is enough; with less none comes, and the one passed is closed.
    for (const int room : {64, 4, 3}) {
        check_context("room %d", room);
        const bool fits = room >= int(sizeof(int));
        // A round that fits leaves the received descriptor here, so the one to send is put back.
        rights[0] = STDIN;
        msghdr43 message = {nullptr, 0, &data, 1, rights, sizeof(int)};
        CHECK_EQ(compat_43_sendmsg(pair[0], &message, 0), 1);
        message.msg_accrightslen = room;
        CHECK_EQ(compat_43_recvmsg(pair[1], &message, 0), 1);
        CHECK_EQ(message.msg_accrightslen, fits ? sizeof(int) : 0);
        // With room, `next` is in use and the following number is free. Without it `next` itself
        // must still be free, which shows that the passed descriptor was not left open
        // unannounced.
        CHECK_EQ(lowest_free_descriptor(), fits ? next + 1 : next);
        CHECK_EQ(rights[0], fits ? next : STDIN);
        if (fits)
            CHECK_OK(close(next));
    }
    // All 56 entries make 224 bytes of rights, which has to be refused as a whole.
    const msghdr43 too_many = {nullptr, 0, &data, 1, rights, sizeof(rights)};
    CHECK_ERROR(compat_43_sendmsg(pair[0], &too_many, 0), EINVAL);
}

TEST(addresses_have_a_wide_family)
{
    // The old address starts with a 16-bit family, where the current one has a length byte and a
    // family byte.
    struct {
        uint16_t family;
        char path[14];
    } name = {AF_LOCAL, "name"}, answer;
    const auto address = [](auto* old) { return reinterpret_cast<sockaddr*>(old); };
    socklen_t length = sizeof(answer);
    const int fd = CHECK_OK(compat_30_socket(AF_LOCAL, SOCK_DGRAM, 0));
    CHECK_ERROR(compat_30_socket(30, SOCK_DGRAM, 0), EPROTONOSUPPORT);
    CHECK(bind(fd, address(&name), sizeof(name)) == 0 &&
          compat_43_getsockname(fd, address(&answer), &length) == 0);
    CHECK(answer.family == AF_LOCAL && strcmp(answer.path, "name") == 0);

    char byte = 'x';
    iovec data = {&byte, 1};
    const msghdr43 message = {&name, sizeof(name), &data, 1};
    // A marker that no call would store, to tell an untouched answer from a filled one. Two
    // datagrams are sent because the two receives below take one each.
    answer = {0x5555};
    CHECK(compat_43_sendmsg(fd, &message, 0) == 1 && compat_43_sendmsg(fd, &message, 0) == 1);
    // With a length of 0 nothing may be stored; with 2, below, just the family fits.
    CHECK(compat_43_recvfrom(fd, &byte, 1, 0, address(&answer), &(length = 0)) == 1 &&
          answer.family == 0x5555);
    CHECK(compat_43_recvfrom(fd, &byte, 1, 0, address(&answer), &(length = 2)) == 1 &&
          answer.family == AF_LOCAL);
}

// The same calls on an Internet datagram socket over loopback: the old address starts with a 16-bit family.
TEST(old_calls_on_an_internet_socket)
{
    struct {
        uint16_t family;
        uint16_t port;
        uint32_t address;
        uint8_t zero[8];
    } name{}, answer{};
    const auto address = [](auto* old) { return reinterpret_cast<sockaddr*>(old); };
    const int fd = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in here{}, mask{};
    here.sin_len = mask.sin_len = sizeof here;
    here.sin_family = mask.sin_family = AF_INET;
    here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    mask.sin_addr.s_addr = htonl(0xff000000);
    ifaliasreq loopback{};
    strlcpy(loopback.ifra_name, "lo0", sizeof loopback.ifra_name);
    memcpy(&loopback.ifra_addr, &here, sizeof here);
    memcpy(&loopback.ifra_mask, &mask, sizeof mask);
    // The address may be on the interface already, which serves as well.
    if (ioctl(fd, SIOCAIFADDR, &loopback) != 0)
        CHECK_EQ(errno, EEXIST);
    // The port is still 0, so the kernel picks one; the name read back must show it.
    CHECK_OK(bind(fd, reinterpret_cast<const sockaddr*>(&here), sizeof here));
    socklen_t length = sizeof answer;
    CHECK_OK(compat_43_getsockname(fd, address(&name), &length));
    uint8_t bytes[2];
    memcpy(bytes, &name, sizeof bytes);
    // As a little-endian 16-bit number the family 2 is the bytes 2, 0. The current layout would
    // begin with its length, 16, and then 2.
    CHECK(bytes[0] == AF_INET && bytes[1] == 0);
    CHECK(name.port != 0 && name.address == htonl(INADDR_LOOPBACK));

    char text[] = "old", got[8] = {};
    iovec out = {text, 3}, in = {got, sizeof got};
    // Sends to the name just as the old call returned it, so the socket receives its own datagram
    // and the sender's address must equal that name.
    const msghdr43 message = {&name, sizeof name, &out, 1};
    CHECK_EQ(compat_43_sendmsg(fd, &message, 0), 3);
    msghdr43 reply = {&answer, sizeof answer, &in, 1};
    CHECK_EQ(compat_43_recvmsg(fd, &reply, 0), 3);
    CHECK(memcmp(got, "old", 3) == 0);
    CHECK_EQ(answer.family, AF_INET);
    CHECK_EQ(answer.address, name.address);
    CHECK_EQ(answer.port, name.port);
    CHECK_OK(close(fd));
}

TEST(old_options_and_credentials)
{
    int pair[2];
    const int on = 1;
    const timeval50 instant = {0, 1}, negative = {-1, 0};
    guarded<timeval50> timeout;
    socklen_t size = sizeof(timeval50);
    char byte;
    CHECK_OK(socketpair(AF_LOCAL, SOCK_DGRAM, 0, pair));
    CHECK_ERROR(setsockopt(pair[1], SOL_SOCKET, SO_ORCVTIMEO, &negative, size), EDOM);
    CHECK_OK(setsockopt(pair[1], SOL_SOCKET, SO_ORCVTIMEO, &instant, size));
    CHECK_OK(getsockopt(pair[1], SOL_SOCKET, SO_ORCVTIMEO, &timeout, &size));
    // One microsecond is rounded up to a whole clock tick. Rounded down it would be 0, which means
    // no time-out, and the receive below would wait for ever.
    CHECK_EQ(timeout->tv_usec, sysctl_get<clockinfo>("kern.clockrate").tick);
    CHECK_ERROR(compat_43_recv(pair[1], &byte, 1, 0), EWOULDBLOCK);

    CHECK_OK(setsockopt(pair[1], SOL_LOCAL, LOCAL_OCREDS, &on, sizeof(on)));
    // The user changes after the pair is made but before the send, so the credentials must be
    // those of the sending moment.
    become_user(100);
    CHECK_EQ(compat_43_send(pair[0], "x", 1, 0), 1);
    // Lays the old credentials directly behind the control header; `room` takes whatever follows
    // their fixed part.
    struct {
        cmsghdr header;
        sockcred70 sender;
        char room[64];
    } control;
    iovec data = {&byte, 1};
    msghdr message = {nullptr, 0, &data, 1, &control, sizeof(control)};
    CHECK_EQ(recvmsg(pair[1], &message, 0), 1);
    CHECK(control.header.cmsg_type == SCM_OCREDS && control.sender.euid == 100 && control.sender.gid == 100);
}

TEST(pseudo_disk_queries)
{
    struct stat file;
    CHECK(ftruncate(open("image", O_RDWR | O_CREAT, 0600), 1 << 20) == 0 && stat("image", &file) == 0);
    const int vnd = CHECK_OK(open("/dev/rvnd0c", O_RDWR));
    vnd_config backing = {"image"};
    CHECK_OK(ioctl(vnd, VNDIOCCONFIG, &backing));
    // The two requests name the same disk in different ways: the unit of the open device, and unit
    // 0 by number.
    vnd_user_old<uint32_t> oldest = {VND_OWN_UNIT};
    vnd_user_old<uint64_t> old = {0};
    CHECK(ioctl(vnd, VNDIOCGET30, &oldest) == 0 && ioctl(vnd, VNDIOCGET50, &old) == 0);
    CHECK(oldest.ino == file.st_ino && old.ino == file.st_ino && old.dev == file.st_dev);

    const int ccd = CHECK_OK(open("/dev/rccd0c", O_RDWR));
    const char* const components[] = {"/dev/vnd0c"};
    ccd_config60 before = {components, 1};
    ccd_config now = {components, 1};
    // The old request must release the unit again, or the current one after it would find it
    // configured.
    CHECK(ioctl(ccd, CCDIOCCONFIG60, &before) == 0 && ioctl(ccd, CCDIOCUNCONFIG60, &before) == 0);
    CHECK(ioctl(ccd, CCDIOCCONFIG, &now) == 0 && ioctl(ccd, CCDIOCUNCONFIG, &now) == 0);
    CHECK(before.size == now.size && now.size != 0);
    // Comes last, as the ccd had the vnd as its component.
    CHECK_OK(ioctl(vnd, VNDIOCUNCONFIG, &backing));
}

TEST(clock_and_entropy_requests)
{
    timeval now;
    CHECK_OK(gettimeofday(&now, nullptr));
    // A jump of 1000 seconds cannot be mistaken for time passing. The clock starts at the full
    // second, so reading it at once must give the same second.
    const timeval50 later = {int32_t(now.tv_sec + 1000)};
    const clockctl50_set_tod setting = {&later};
    CHECK_OK(ioctl(open("/dev/clockctl", O_WRONLY), CLOCKCTL50_SET_TOD, &setting));
    CHECK(gettimeofday(&now, nullptr) == 0 && now.tv_sec == later.tv_sec);

    const int random = CHECK_OK(open("/dev/urandom", O_RDONLY));
    // Starts at source 0 and asks for the longest list allowed. The request replaces the count
    // with the number of sources returned, which bounds the loop below.
    rnd_list<rnd_user_source> current = {0, RND_LIST_MAX};
    rnd_list<rnd_user_source50> old = {0, RND_LIST_MAX};
    rnd_by_name<rnd_user_source50> named = {"sd0"};
    CHECK(ioctl(random, RNDIOC_GETSRCNUM, &current) == 0 && ioctl(random, RNDIOC_GETSRCNUM50, &old) == 0);
    CHECK(old.count == current.count && old.count > 0);
    for (uint32_t i = 0; i < old.count; ++i)
        CHECK(strcmp(old.sources[i].name, current.sources[i].name) == 0 &&
              old.sources[i].flags == current.sources[i].flags);
    CHECK(ioctl(random, RNDIOC_GETSRCNAME50, &named) == 0 && named.source.type == RND_TYPE_DISK);
    // One more than the list can hold must be refused, not cut down to fit.
    old.count = RND_LIST_MAX + 1;
    CHECK_ERROR(ioctl(random, RNDIOC_GETSRCNUM50, &old), EINVAL);
}
