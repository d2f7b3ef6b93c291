// RFCOMM sockets between the first two units, which the caller has brought up on controllers that share an
// air: listeners on the second, clients on the first.
#include "abi/fcntl.h"
#include "bt/sockets.h"

namespace {

bt_sockaddr channel_address(const bdaddr& a, uint8_t channel, uint16_t psm = 0)
{
    bt_sockaddr sa = address(a, psm);
    sa.sbt_channel = channel;
    return sa;
}

int rfcomm_socket(const bdaddr& local, uint8_t channel = 0)
{
    const int s = CHECK_OK(socket(AF_BLUETOOTH, SOCK_STREAM, BTPROTO_RFCOMM));
    const bt_sockaddr sa = channel_address(local, channel);
    CHECK_OK(bind(s, as_sockaddr(sa), sizeof sa));
    return s;
}

uint8_t bound_channel(int s)
{
    bt_sockaddr sa = {};
    socklen_t length = sizeof sa;
    CHECK_OK(getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length));
    return sa.sbt_channel;
}

uint8_t pattern(size_t i) { return uint8_t(i * 7 + i / 251); }

// Writes `total` bytes of the pattern in pieces of varying size.
void send_pattern(int s, size_t total)
{
    uint8_t piece[3000];
    for (size_t sent = 0; sent < total;) {
        const size_t size = min(total - sent, size_t(1 + sent % sizeof piece));
        for (size_t i = 0; i < size; i++)
            piece[i] = pattern(sent + i);
        const ssize_t n = CHECK_OK(write(s, piece, size));
        sent += size_t(n);
    }
}

// Reads `total` bytes and checks them against the pattern.
void receive_pattern(int s, size_t total)
{
    uint8_t buffer[2048];
    for (size_t got = 0; got < total;) {
        const ssize_t n = CHECK_OK(read(s, buffer, sizeof buffer));
        CHECK(n > 0);
        for (ssize_t i = 0; i < n; i++)
            if (buffer[i] != pattern(got + size_t(i))) {
                check_context("byte %zu", got + size_t(i));
                CHECK_EQ(buffer[i], pattern(got + size_t(i)));
            }
        got += size_t(n);
    }
}

rfcomm_fc_info flow_info(int s)
{
    rfcomm_fc_info info = {};
    socklen_t length = sizeof info;
    CHECK_OK(getsockopt(s, BTPROTO_RFCOMM, RFCOMM_OPT_FC_INFO, &info, &length));
    CHECK_EQ(length, sizeof info);
    return info;
}

constexpr size_t STREAM_SIZE = 1024 * 1024;

} // namespace

// Channel 0 asks for the lowest free channel; a stream crosses both ways intact under credits.
TEST(streams_cross_both_ways)
{
    bdaddr a, b;
    units(&a, &b);
    const int listener = rfcomm_socket(b);
    CHECK_OK(listen(listener, 4));
    CHECK_EQ(bound_channel(listener), 1);
    const int second = rfcomm_socket(b);
    CHECK_OK(listen(second, 4));
    CHECK_EQ(bound_channel(second), 2);

    const pid_t server = spawn([&] {
        const int s = CHECK_OK(accept(listener, nullptr, nullptr));
        receive_pattern(s, STREAM_SIZE);
        send_pattern(s, STREAM_SIZE);
        uint8_t byte;
        CHECK_EQ(read(s, &byte, 1), 0);
        close(s);
    });
    const int s = rfcomm_socket(a);
    const bt_sockaddr peer = channel_address(b, 1);
    CHECK_OK(connect(s, as_sockaddr(peer), sizeof peer));
    const rfcomm_fc_info info = flow_info(s);
    CHECK_EQ(info.cfc, 1);
    CHECK_EQ(info.lmodem, 0x8c);
    const int busy_mtu = 100;
    CHECK_ERROR(setsockopt(s, BTPROTO_RFCOMM, RFCOMM_OPT_MTU, &busy_mtu, sizeof(uint16_t)), EBUSY);
    send_pattern(s, STREAM_SIZE);
    receive_pattern(s, STREAM_SIZE);
    close(s);
    CHECK_CHILD(server);
    close(listener);
    close(second);
    printf("closed\n");
}

// A peer that stops reading stops granting credits: the writer's send buffer fills, and then it would block.
TEST(writes_block_when_the_peer_grants_nothing)
{
    bdaddr a, b;
    units(&a, &b);
    const int listener = rfcomm_socket(b, 5);
    CHECK_OK(listen(listener, 4));
    const int s = rfcomm_socket(a);
    const bt_sockaddr peer = channel_address(b, 5);
    CHECK_OK(connect(s, as_sockaddr(peer), sizeof peer));
    const int accepted = CHECK_OK(accept(listener, nullptr, nullptr));
    CHECK_OK(fcntl(s, F_SETFL, O_NONBLOCK));
    uint8_t block[512] = {};
    size_t written = 0;
    for (;;) {
        const ssize_t n = write(s, block, sizeof block);
        if (n < 0) {
            CHECK_EQ(errno, EWOULDBLOCK);
            break;
        }
        written += size_t(n);
        CHECK(written < 64 * 1024);
    }
    // What the peer's buffer took, and the writer's own buffer.
    CHECK_BETWEEN(written, 4096, 3 * 4096);
    CHECK_EQ(flow_info(s).tx_cred, 0);
    // Reading frees room and credits, and the rest arrives.
    CHECK_OK(fcntl(s, F_SETFL, 0));
    uint8_t buffer[1024];
    size_t got = 0;
    while (got < written) {
        const ssize_t n = CHECK_OK(read(accepted, buffer, sizeof buffer));
        CHECK(n > 0);
        got += size_t(n);
    }
    CHECK_EQ(got, written);
    close(s);
    close(accepted);
    close(listener);
}

TEST(refusals)
{
    bdaddr a, b;
    units(&a, &b);
    struct {
        uint8_t channel;
        uint16_t psm;
        int error;
    } const cases[] = {
        {31, 0, EDESTADDRREQ}, {0, 0, EDESTADDRREQ}, {1, 5, EINVAL},
        {1, 0x1000, EINVAL},   {9, 0, ECONNREFUSED}, // nobody listens there
    };
    for (const auto& c : cases) {
        check_context("channel %u psm %#x", c.channel, c.psm);
        const int s = rfcomm_socket(a);
        const bt_sockaddr peer = channel_address(b, c.channel, c.psm);
        CHECK_ERROR(connect(s, as_sockaddr(peer), sizeof peer), c.error);
        close(s);
    }
    check_context("no case");
    const int s = rfcomm_socket(a);
    const bt_sockaddr zero = channel_address(bdaddr{}, 1);
    CHECK_ERROR(connect(s, as_sockaddr(zero), sizeof zero), EDESTADDRREQ);
    bt_sockaddr other = channel_address(b, 1);
    other.sbt_family = AF_INET;
    CHECK_ERROR(connect(s, as_sockaddr(other), sizeof other), EAFNOSUPPORT);
    close(s);

    const int high = rfcomm_socket(b, 31);
    CHECK_ERROR(listen(high, 1), EADDRNOTAVAIL);
    close(high);
    const int even = CHECK_OK(socket(AF_BLUETOOTH, SOCK_STREAM, BTPROTO_RFCOMM));
    const bt_sockaddr even_psm = channel_address(b, 1, 0x1000);
    CHECK_OK(bind(even, as_sockaddr(even_psm), sizeof even_psm));
    CHECK_ERROR(listen(even, 1), EADDRNOTAVAIL);
    close(even);

    const int o = CHECK_OK(socket(AF_BLUETOOTH, SOCK_STREAM, BTPROTO_RFCOMM));
    const int secure = L2CAP_LM_SECURE;
    CHECK_OK(setsockopt(o, BTPROTO_RFCOMM, RFCOMM_OPT_LINKMODE, &secure, sizeof secure));
    int mode = 0;
    socklen_t length = sizeof mode;
    CHECK_OK(getsockopt(o, BTPROTO_RFCOMM, RFCOMM_OPT_LINKMODE, &mode, &length));
    CHECK_EQ(mode, 7);
    for (uint16_t mtu : {22, 32768}) {
        check_context("mtu %u", mtu);
        CHECK_ERROR(setsockopt(o, BTPROTO_RFCOMM, RFCOMM_OPT_MTU, &mtu, sizeof mtu), EINVAL);
    }
    const uint16_t mtu = 23;
    CHECK_OK(setsockopt(o, BTPROTO_RFCOMM, RFCOMM_OPT_MTU, &mtu, sizeof mtu));
    CHECK_ERROR(setsockopt(o, BTPROTO_RFCOMM, RFCOMM_OPT_FC_INFO, &mtu, sizeof mtu), ENOPROTOOPT);
    CHECK_ERROR(setsockopt(o, BTPROTO_L2CAP, RFCOMM_OPT_MTU, &mtu, sizeof mtu), ENOPROTOOPT);
    close(o);
}

// Holds a connection from the first unit to the second for twenty seconds, for the caller to speak on its
// session meanwhile.
TEST(hold_a_connection)
{
    bdaddr a, b;
    units(&a, &b);
    const int listener = rfcomm_socket(b, 3);
    CHECK_OK(listen(listener, 4));
    const int s = rfcomm_socket(a);
    const bt_sockaddr peer = channel_address(b, 3);
    CHECK_OK(connect(s, as_sockaddr(peer), sizeof peer));
    const int accepted = CHECK_OK(accept(listener, nullptr, nullptr));
    printf("connected\n");
    sleep_ms(20000);
    close(s);
    close(accepted);
    close(listener);
}

// The caller unplugs the first unit's controller after "connected", while a stream is crossing: the writer's
// and the reader's calls end in errors, not in an end of file.
TEST(a_transfer_fails_when_the_controller_goes)
{
    bdaddr a, b;
    units(&a, &b);
    const int listener = rfcomm_socket(b, 4);
    CHECK_OK(listen(listener, 4));
    const pid_t server = spawn([&] {
        const int s = CHECK_OK(accept(listener, nullptr, nullptr));
        uint8_t buffer[2048];
        ssize_t n;
        size_t got = 0;
        while ((n = read(s, buffer, sizeof buffer)) > 0)
            got += size_t(n);
        CHECK_EQ(n, -1);
        printf("reader: %s after %s\n", strerror(errno), got ? "some data" : "none");
        close(s);
    });
    const int s = rfcomm_socket(a);
    const bt_sockaddr peer = channel_address(b, 4);
    CHECK_OK(connect(s, as_sockaddr(peer), sizeof peer));
    CHECK_OK(signal(SIGPIPE, SIG_IGN)); // the error, not the signal
    printf("connected\n");
    uint8_t piece[1000] = {};
    ssize_t n;
    while ((n = write(s, piece, sizeof piece)) > 0)
        continue;
    CHECK_EQ(n, -1);
    printf("writer: %s\n", strerror(errno));
    close(s);
    CHECK_CHILD(server);
    close(listener);
}

namespace {

// Connects from the first unit to a listener on the second with link mode "encrypt", and on success sends a
// little through the channel.
int encrypted_connect()
{
    bdaddr a, b;
    units(&a, &b);
    const int listener = rfcomm_socket(b, 6);
    CHECK_OK(listen(listener, 4));
    const int s = rfcomm_socket(a);
    const int encrypt = L2CAP_LM_ENCRYPT; // the same bits for RFCOMM
    CHECK_OK(setsockopt(s, BTPROTO_RFCOMM, RFCOMM_OPT_LINKMODE, &encrypt, sizeof encrypt));
    int mode = 0;
    socklen_t length = sizeof mode;
    CHECK_OK(getsockopt(s, BTPROTO_RFCOMM, RFCOMM_OPT_LINKMODE, &mode, &length));
    CHECK_EQ(mode, L2CAP_LM_ENCRYPT | L2CAP_LM_AUTH);
    const bt_sockaddr peer = channel_address(b, 6);
    if (connect(s, as_sockaddr(peer), sizeof peer) != 0) {
        const int error = errno;
        close(s);
        close(listener);
        return error;
    }
    const int accepted = CHECK_OK(accept(listener, nullptr, nullptr));
    // Less than the send buffer holds: the one process writes it all before it reads.
    send_pattern(s, 1000);
    receive_pattern(accepted, 1000);
    close(s);
    close(accepted);
    close(listener);
    return 0;
}

} // namespace

TEST(encrypted_stream) { CHECK_EQ(encrypted_connect(), 0); }

TEST(encrypted_connection_is_aborted) { CHECK_EQ(encrypted_connect(), ECONNABORTED); }
