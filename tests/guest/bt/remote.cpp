// L2CAP and RFCOMM sockets of the first unit against a remote device on the air, 02:ce:cd:00:00:50, which the
// calling test scripts: an echo service on PSM 0x1001, PSM 0x1201 served by nobody, and an RFCOMM server on
// channel 1.
#include "bt/sockets.h"

namespace {

constexpr bdaddr REMOTE = {{0x50, 0x00, 0x00, 0xcd, 0xce, 0x02}};
constexpr uint16_t ECHO_PSM = 0x1001, UNSERVED_PSM = 0x1201;

bdaddr first_unit()
{
    const int s = CHECK_OK(socket(AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI));
    hci_unit_req r = {};
    CHECK_OK(ioctl(s, HCIIOC_NEXTUNIT, &r));
    close(s);
    return r.btr_bdaddr;
}

uint8_t pattern(size_t i) { return uint8_t(i * 7 + i / 251); }

void echo(int s, size_t size)
{
    check_context("%zu bytes", size);
    static uint8_t out[4001], in[4001];
    for (size_t i = 0; i < size; i++)
        out[i] = pattern(i + size);
    CHECK_EQ(sendto(s, out, size, 0, nullptr, 0), ssize_t(size));
    CHECK_EQ(recvfrom(s, in, sizeof in, 0, nullptr, nullptr), ssize_t(size));
    CHECK(memcmp(in, out, size) == 0);
}

int connect_l2cap(uint16_t psm, uint16_t in_mtu = 0)
{
    const int s = l2cap_socket(first_unit());
    if (in_mtu)
        CHECK_OK(setsockopt(s, BTPROTO_L2CAP, L2CAP_OPT_IN_MTU, &in_mtu, sizeof in_mtu));
    const bt_sockaddr remote = address(REMOTE, psm);
    CHECK_OK(connect(s, as_sockaddr(remote), sizeof remote));
    return s;
}

int rfcomm_connect()
{
    const int s = CHECK_OK(socket(AF_BLUETOOTH, SOCK_STREAM, BTPROTO_RFCOMM));
    bt_sockaddr local = address(first_unit(), 0);
    CHECK_OK(bind(s, as_sockaddr(local), sizeof local));
    bt_sockaddr remote = address(REMOTE, 0);
    remote.sbt_channel = 1;
    CHECK_OK(connect(s, as_sockaddr(remote), sizeof remote));
    return s;
}

void read_all(int s, uint8_t* into, size_t total)
{
    for (size_t got = 0; got < total;) {
        const ssize_t n = CHECK_OK(read(s, into + got, total - got));
        CHECK(n > 0);
        got += size_t(n);
    }
}

} // namespace

// Messages of 1, 48 and 672 bytes come back from the echo service, and 4000 bytes once both ends take 4000.
TEST(messages_echo)
{
    const int s = connect_l2cap(ECHO_PSM);
    for (size_t size : {1, 48, 672})
        echo(s, size);
    close(s);
    const int big = connect_l2cap(ECHO_PSM, 4000);
    uint16_t mtu = 0;
    socklen_t length = sizeof mtu;
    CHECK_OK(getsockopt(big, BTPROTO_L2CAP, L2CAP_OPT_OUT_MTU, &mtu, &length));
    CHECK_EQ(mtu, 4000);
    static uint8_t over[4001];
    CHECK_ERROR(sendto(big, over, sizeof over, 0, nullptr, 0), EMSGSIZE);
    echo(big, 4000);
    close(big);
}

TEST(unserved_psm_is_refused)
{
    const int s = l2cap_socket(first_unit());
    const bt_sockaddr remote = address(REMOTE, UNSERVED_PSM);
    CHECK_ERROR(connect(s, as_sockaddr(remote), sizeof remote), ECONNREFUSED);
    close(s);
}

TEST(silent_remote_times_out)
{
    const int s = l2cap_socket(first_unit());
    const bt_sockaddr remote = address(REMOTE, ECHO_PSM);
    CHECK_ERROR(connect(s, as_sockaddr(remote), sizeof remote), ETIMEDOUT);
    close(s);
}

// Two listeners, on 0x1001 and 0x1003; the remote connects to the first twice and sends messages, which come
// back, until it closes.
TEST(listen_for_the_remote)
{
    const bdaddr local = first_unit();
    const int listener = l2cap_socket(local);
    CHECK_OK(listen(listener, 4));
    const int second = l2cap_socket(local);
    CHECK_OK(listen(second, 4));
    bt_sockaddr sa = {};
    socklen_t length = sizeof sa;
    CHECK_OK(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length));
    CHECK_EQ(sa.sbt_psm, 0x1001);
    CHECK_OK(getsockname(second, reinterpret_cast<sockaddr*>(&sa), &length));
    CHECK_EQ(sa.sbt_psm, 0x1003);
    printf("listening\n");
    for (int connection = 0; connection < 2; connection++) {
        const int s = CHECK_OK(accept(listener, reinterpret_cast<sockaddr*>(&sa), &length));
        CHECK(memcmp(&sa.sbt_bdaddr, &REMOTE, sizeof REMOTE) == 0);
        uint8_t buffer[700];
        for (;;) {
            const ssize_t n = recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr);
            if (n <= 0)
                break;
            CHECK_EQ(sendto(s, buffer, size_t(n), 0, nullptr, 0), n);
        }
        close(s);
    }
    close(second);
    close(listener);
}

// The remote stops the session's flow, sends one byte and restarts the flow 2 s later: the 1000 bytes written
// meanwhile leave once it does, without another write, and come back.
// The remote never answers the SABM of the DLC, whatever else it sends.
TEST(rfcomm_connection_times_out)
{
    const int s = CHECK_OK(socket(AF_BLUETOOTH, SOCK_STREAM, BTPROTO_RFCOMM));
    bt_sockaddr local = address(first_unit(), 0);
    CHECK_OK(bind(s, as_sockaddr(local), sizeof local));
    bt_sockaddr remote = address(REMOTE, 0);
    remote.sbt_channel = 1;
    CHECK_ERROR(connect(s, as_sockaddr(remote), sizeof remote), ETIMEDOUT);
    close(s);
}

TEST(stream_waits_for_flow_on)
{
    const int s = rfcomm_connect();
    uint8_t go;
    read_all(s, &go, 1);
    static uint8_t out[1000], in[1000];
    for (size_t i = 0; i < sizeof out; i++)
        out[i] = pattern(i);
    CHECK_EQ(write(s, out, sizeof out), ssize_t(sizeof out));
    read_all(s, in, sizeof in);
    CHECK(memcmp(in, out, sizeof in) == 0);
    close(s);
}

namespace {

// `total` bytes out and back while the remote grants one credit at a time.
void stream_both_ways(size_t total)
{
    const int s = rfcomm_connect();
    static uint8_t out[1024 * 1024], in[1024 * 1024];
    CHECK(total <= sizeof out);
    for (size_t i = 0; i < total; i++)
        out[i] = pattern(i);
    const pid_t writer = spawn([&] {
        for (size_t sent = 0; sent < total;)
            sent += size_t(CHECK_OK(write(s, out + sent, min(total - sent, size_t(3000)))));
    });
    read_all(s, in, total);
    CHECK(memcmp(in, out, total) == 0);
    CHECK_CHILD(writer);
    close(s);
}

} // namespace

TEST(megabyte_under_single_credits) { stream_both_ways(1024 * 1024); }

namespace {

// The error of a connection to the echo service of `remote` with `mode`, or 0.
int connect_error(const bdaddr& remote, int mode = 0)
{
    const int s = l2cap_socket(first_unit());
    if (mode)
        CHECK_OK(setsockopt(s, BTPROTO_L2CAP, L2CAP_OPT_LINKMODE, &mode, sizeof mode));
    const bt_sockaddr sa = address(remote, ECHO_PSM);
    const int error = connect(s, as_sockaddr(sa), sizeof sa) == 0 ? 0 : errno;
    close(s);
    return error;
}

} // namespace

TEST(page_is_refused) { CHECK_EQ(connect_error(REMOTE), ECONNREFUSED); }

TEST(nobody_answers_the_page)
{
    constexpr bdaddr nobody = {{0x77, 0x00, 0x00, 0xcd, 0xce, 0x02}};
    CHECK_EQ(connect_error(nobody), EHOSTDOWN);
}

TEST(authenticated_connection) { CHECK_EQ(connect_error(REMOTE, L2CAP_LM_AUTH), 0); }

TEST(authentication_is_refused) { CHECK_EQ(connect_error(REMOTE, L2CAP_LM_AUTH), ECONNABORTED); }

// Holds an RFCOMM connection to the remote for twenty seconds, for it to attack the session meanwhile; the
// session may well fail under that.
TEST(hold_a_connection_to_the_remote)
{
    const int s = rfcomm_connect();
    printf("connected\n");
    sleep_ms(20000);
    close(s);
}

// A listener on 0x1001 with a queue of one that accepts nothing for five seconds.
TEST(listen_without_accepting)
{
    const int listener = l2cap_socket(first_unit(), ECHO_PSM);
    CHECK_OK(listen(listener, 1));
    printf("listening\n");
    sleep_ms(5000);
    close(listener);
}

// An RFCOMM listener, channel 1, whose two connections from the remote echo what comes until it closes them.
TEST(rfcomm_listen_for_the_remote)
{
    const int listener = CHECK_OK(socket(AF_BLUETOOTH, SOCK_STREAM, BTPROTO_RFCOMM));
    const bt_sockaddr local = address(first_unit(), 0);
    CHECK_OK(bind(listener, as_sockaddr(local), sizeof local));
    CHECK_OK(listen(listener, 2));
    bt_sockaddr bound = {};
    socklen_t length = sizeof bound;
    CHECK_OK(getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length));
    CHECK_EQ(bound.sbt_channel, 1);
    printf("listening\n");
    for (int connection = 0; connection < 2; connection++) {
        const int s = CHECK_OK(accept(listener, nullptr, nullptr));
        uint8_t buffer[1000];
        for (;;) {
            const ssize_t n = read(s, buffer, sizeof buffer);
            if (n <= 0)
                break;
            CHECK_EQ(write(s, buffer, size_t(n)), n);
        }
        close(s);
    }
    close(listener);
}
