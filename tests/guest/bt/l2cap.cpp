// L2CAP sockets between the first two units, which the caller has brought up on controllers that share an
// air: a listener on one, a client on the other.
#include "bt/sockets.h"

namespace {

uint16_t bound_psm(int s)
{
    bt_sockaddr sa = {};
    socklen_t length = sizeof sa;
    CHECK_OK(getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length));
    return sa.sbt_psm;
}

} // namespace

TEST(messages_cross_and_come_back)
{
    bdaddr a, b;
    units(&a, &b);
    const int listener = l2cap_socket(b);
    CHECK_OK(listen(listener, 4));
    CHECK_EQ(bound_psm(listener), 0x1001);
    const int second = l2cap_socket(b);
    CHECK_OK(listen(second, 4));
    CHECK_EQ(bound_psm(second), 0x1003);

    const pid_t echo = spawn([&] {
        const int s = CHECK_OK(accept(listener, nullptr, nullptr));
        uint8_t buffer[1000];
        for (int i = 0; i < 3; i++) {
            const ssize_t n = CHECK_OK(recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr));
            CHECK_EQ(sendto(s, buffer, size_t(n), 0, nullptr, 0), n);
        }
        close(s);
    });
    const int s = l2cap_socket(a);
    const bt_sockaddr peer = address(b, 0x1001);
    CHECK_OK(connect(s, as_sockaddr(peer), sizeof peer));
    // Before the echo's last answer, after which it closes and a send would find the connection gone.
    uint8_t big[673] = {};
    CHECK_ERROR(sendto(s, big, sizeof big, 0, nullptr, 0), EMSGSIZE);
    for (size_t size : {1, 48, 672}) {
        check_context("%zu bytes", size);
        uint8_t out[672], in[1000];
        for (size_t i = 0; i < size; i++)
            out[i] = uint8_t(i * 3 + size);
        CHECK_EQ(sendto(s, out, size, 0, nullptr, 0), ssize_t(size));
        CHECK_EQ(recvfrom(s, in, sizeof in, 0, nullptr, nullptr), ssize_t(size));
        CHECK(memcmp(in, out, size) == 0);
    }
    uint16_t mtu = 0;
    socklen_t length = sizeof mtu;
    CHECK_OK(getsockopt(s, BTPROTO_L2CAP, L2CAP_OPT_OUT_MTU, &mtu, &length));
    CHECK_EQ(mtu, 672);
    CHECK_CHILD(echo);
    // The echo's close disconnects from its end; waiting for that to arrive keeps this end's close from
    // crossing it with a request of its own.
    uint8_t end[1];
    CHECK_EQ(recvfrom(s, end, sizeof end, 0, nullptr, nullptr), 0);
    close(s);
    close(listener);
    close(second);
}

TEST(refusals)
{
    bdaddr a, b;
    units(&a, &b);
    const int s = l2cap_socket(a);
    const bt_sockaddr even = address(b, 0x1000), zero = address(bdaddr{}, 0x1001),
                      nobody = address(b, 0x1201);
    CHECK_ERROR(connect(s, as_sockaddr(even), sizeof even), EINVAL);
    close(s);
    const int t = l2cap_socket(a);
    CHECK_ERROR(connect(t, as_sockaddr(zero), sizeof zero), EDESTADDRREQ);
    close(t);
    const int u = l2cap_socket(a);
    CHECK_ERROR(connect(u, as_sockaddr(nobody), sizeof nobody), ECONNREFUSED);
    close(u);
    const int l = l2cap_socket(b, 0x1000);
    CHECK_ERROR(listen(l, 1), EINVAL);
    close(l);
    // Options.
    const int o = CHECK_OK(socket(AF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_L2CAP));
    const int secure = L2CAP_LM_SECURE;
    CHECK_OK(setsockopt(o, BTPROTO_L2CAP, L2CAP_OPT_LINKMODE, &secure, sizeof secure));
    int mode = 0;
    socklen_t length = sizeof mode;
    CHECK_OK(getsockopt(o, BTPROTO_L2CAP, L2CAP_OPT_LINKMODE, &mode, &length));
    CHECK_EQ(mode, 7);
    const uint16_t small = 47;
    CHECK_ERROR(setsockopt(o, BTPROTO_L2CAP, L2CAP_OPT_IN_MTU, &small, sizeof small), EINVAL);
    CHECK_ERROR(setsockopt(o, BTPROTO_L2CAP, L2CAP_OPT_OUT_MTU, &small, sizeof small), ENOPROTOOPT);
    close(o);
}

namespace {

// Connects from the first unit to a listener on the second, wanting an encrypted link.
int encrypted_connect()
{
    bdaddr a, b;
    units(&a, &b);
    const int listener = l2cap_socket(b, 0x1001);
    CHECK_OK(listen(listener, 4));
    const int s = l2cap_socket(a);
    const int encrypt = L2CAP_LM_ENCRYPT;
    CHECK_OK(setsockopt(s, BTPROTO_L2CAP, L2CAP_OPT_LINKMODE, &encrypt, sizeof encrypt));
    const bt_sockaddr peer = address(b, 0x1001);
    const int result = connect(s, as_sockaddr(peer), sizeof peer);
    const int error = result == 0 ? 0 : errno;
    close(s);
    close(listener);
    return error;
}

} // namespace

TEST(encrypted_connection_succeeds) { CHECK_EQ(encrypted_connect(), 0); }

TEST(encrypted_connection_is_aborted) { CHECK_EQ(encrypted_connect(), ECONNABORTED); }

// The link of the last channel stays the expiry time, then goes; with an expiry of 0 it stays.
TEST(link_outlives_its_last_channel_by_the_expiry)
{
    bdaddr a, b;
    units(&a, &b);
    const int listener = l2cap_socket(b, 0x1001);
    CHECK_OK(listen(listener, 4));
    const int s = l2cap_socket(a);
    const bt_sockaddr peer = address(b, 0x1001);
    CHECK_OK(connect(s, as_sockaddr(peer), sizeof peer));
    const int accepted = CHECK_OK(accept(listener, nullptr, nullptr));
    close(s);
    close(accepted);
    printf("closed\n");
    sleep_ms(15000);
    close(listener);
}

// The caller unplugs the first unit's controller after "connected": both ends' reads fail.
TEST(reads_fail_when_the_controller_goes)
{
    bdaddr a, b;
    units(&a, &b);
    const int listener = l2cap_socket(b, 0x1001);
    CHECK_OK(listen(listener, 4));
    const pid_t server = spawn([&] {
        const int s = CHECK_OK(accept(listener, nullptr, nullptr));
        uint8_t byte;
        CHECK_ERROR(recvfrom(s, &byte, 1, 0, nullptr, nullptr), ENOLINK);
        close(s);
    });
    const int s = l2cap_socket(a);
    const bt_sockaddr peer = address(b, 0x1001);
    CHECK_OK(connect(s, as_sockaddr(peer), sizeof peer));
    printf("connected\n");
    uint8_t byte;
    CHECK_ERROR(recvfrom(s, &byte, 1, 0, nullptr, nullptr), ECONNABORTED);
    close(s);
    CHECK_CHILD(server);
    close(listener);
}
