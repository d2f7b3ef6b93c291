// SCO sockets from the first unit to the second, which the caller has brought up on controllers that share
// an air. Voice never moves (the transport keeps SCO off), so sent packets stay in the send buffer.
#include "abi/fcntl.h"
#include "bt/sockets.h"

namespace {

int sco_socket(const bdaddr& local)
{
    const int s = CHECK_OK(socket(AF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_SCO));
    const bt_sockaddr sa = address(local, 0);
    CHECK_OK(bind(s, as_sockaddr(sa), sizeof sa));
    return s;
}

uint16_t sco_option(int s, int name)
{
    uint16_t value = 0;
    socklen_t length = sizeof value;
    CHECK_OK(getsockopt(s, BTPROTO_SCO, name, &value, &length));
    CHECK_EQ(length, sizeof value);
    return value;
}

uint16_t unit_sco_mtu(const bdaddr& unit)
{
    const int s = CHECK_OK(socket(AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI));
    hci_unit_req r = {};
    r.btr_bdaddr = unit;
    CHECK_OK(ioctl(s, HCIIOC_GETINFO_ADDR, &r));
    close(s);
    return r.btr_sco_mtu;
}

// An ACL link from `a` to `b`, held open by an L2CAP connection for as long as this lives.
struct held_link {
    int listener, connected, accepted;

    held_link(const bdaddr& a, const bdaddr& b)
    {
        listener = l2cap_socket(b, 0x1001);
        CHECK_OK(listen(listener, 4));
        connected = l2cap_socket(a);
        const bt_sockaddr psm = address(b, 0x1001);
        CHECK_OK(connect(connected, as_sockaddr(psm), sizeof psm));
        accepted = CHECK_OK(accept(listener, nullptr, nullptr));
    }
    ~held_link()
    {
        close(connected);
        close(accepted);
        close(listener);
    }
};
} // namespace

// No ACL link to the peer: refused before any command. Options and addresses on an unconnected socket.
TEST(refusals_without_a_link)
{
    bdaddr a, b;
    units(&a, &b);
    const int s = sco_socket(a);
    uint16_t handle;
    socklen_t length = sizeof handle;
    CHECK_ERROR(getsockopt(s, BTPROTO_SCO, SCO_OPT_HANDLE, &handle, &length), ENOTCONN);
    const uint16_t mtu = 60;
    CHECK_ERROR(setsockopt(s, BTPROTO_SCO, SCO_OPT_MTU, &mtu, sizeof mtu), ENOPROTOOPT);
    CHECK_ERROR(setsockopt(s, BTPROTO_SCO, SCO_OPT_HANDLE, &mtu, sizeof mtu), ENOPROTOOPT);
    CHECK_ERROR(getsockopt(s, BTPROTO_SCO, 3, &handle, &length), ENOPROTOOPT);
    const bt_sockaddr peer = address(b, 0);
    CHECK_ERROR(connect(s, as_sockaddr(peer), sizeof peer), EHOSTUNREACH);
    close(s);

    const int t = sco_socket(a);
    bt_sockaddr other = peer;
    other.sbt_family = 2;
    CHECK_ERROR(connect(t, as_sockaddr(other), sizeof other), EAFNOSUPPORT);
    const bt_sockaddr nobody = address(bdaddr{}, 0);
    CHECK_ERROR(connect(t, as_sockaddr(nobody), sizeof nobody), EDESTADDRREQ);
    close(t);

    const int l = sco_socket(b);
    CHECK_OK(listen(l, 1));
    const bt_sockaddr again = address(b, 0);
    CHECK_ERROR(bind(l, as_sockaddr(again), sizeof again), EINVAL);
    bt_sockaddr name = {};
    socklen_t name_length = sizeof name;
    CHECK_OK(getsockname(l, reinterpret_cast<sockaddr*>(&name), &name_length));
    CHECK_EQ(name.sbt_len, sizeof name);
    CHECK_EQ(name.sbt_family, AF_BLUETOOTH);
    CHECK(name.sbt_bdaddr == b);
    close(l);
}

// Over an ACL link that an L2CAP connection holds open, an SCO link is made; packets must be exactly the
// unit's SCO size, and since none ever leaves, writes fill the send buffer and then would block.
TEST(packets_queue_while_voice_cannot_flow)
{
    bdaddr a, b;
    units(&a, &b);
    const held_link link(a, b);

    const int s = sco_socket(a);
    const bt_sockaddr peer = address(b, 0);
    CHECK_OK(connect(s, as_sockaddr(peer), sizeof peer));
    const uint16_t mtu = sco_option(s, SCO_OPT_MTU);
    CHECK_EQ(mtu, unit_sco_mtu(a));
    CHECK(mtu > 1);
    printf("sco handle %u mtu %u\n", sco_option(s, SCO_OPT_HANDLE), mtu);
    bt_sockaddr far = {};
    socklen_t far_length = sizeof far;
    CHECK_OK(getpeername(s, reinterpret_cast<sockaddr*>(&far), &far_length));
    CHECK(far.sbt_bdaddr == b);

    uint8_t packet[256] = {};
    CHECK_ERROR(sendto(s, packet, size_t(mtu - 1), 0, nullptr, 0), EMSGSIZE);
    CHECK_ERROR(sendto(s, packet, size_t(mtu + 1), 0, nullptr, 0), EMSGSIZE);
    CHECK_OK(fcntl(s, F_SETFL, O_NONBLOCK));
    int queued = 0;
    for (; queued < 4096; queued++) {
        packet[0] = uint8_t(queued);
        if (sendto(s, packet, mtu, 0, nullptr, 0) < 0)
            break;
    }
    CHECK_EQ(errno, EWOULDBLOCK);
    CHECK(queued > 0 && queued <= 4096 / mtu);
    printf("queued %d packets\n", queued);
    close(s);
}

// The controller refuses to add the SCO link in the command's status: the connection fails, it does not wait.
TEST(a_refused_sco_link_fails_the_connection)
{
    bdaddr a, b;
    units(&a, &b);
    const held_link link(a, b);
    const int s = sco_socket(a);
    const bt_sockaddr peer = address(b, 0);
    CHECK_ERROR(connect(s, as_sockaddr(peer), sizeof peer), EBUSY);
    close(s);
}
