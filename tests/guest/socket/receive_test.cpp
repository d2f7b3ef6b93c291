// Receiving from stream and datagram sockets: a peek that waits for all, gather lists with empty pieces, and
// a receiver that waits while its socket is shut down.
#include "../net/loopback.h"
#include "abi/socket.h"
#include "abi/uio.h"
#include "check.h"

namespace {

// Both ends of a connection: a local pair, or TCP over the loopback.
struct ends {
    int a, b;
    explicit ends(int type) { CHECK_OK(socketpair(AF_LOCAL, type, 0, &a)); }
    ends()
    {
        close(loopback_ready());
        const int l = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in here = inet(INET_LOOPBACK);
        CHECK_OK(bind(l, sa(here), sizeof here));
        CHECK_OK(listen(l, 1));
        socklen_t length = sizeof here;
        CHECK_OK(getsockname(l, sa(here), &length));
        a = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
        CHECK_OK(connect(a, sa(here), sizeof here));
        b = CHECK_OK(accept(l, nullptr, nullptr));
        close(l);
    }
    ~ends()
    {
        close(a);
        close(b);
    }
};

ssize_t receive(int s, void* bytes, size_t size, int flags)
{
    return recvfrom(s, bytes, size, flags, nullptr, nullptr);
}

void write_rest_later(void* argument)
{
    sleep_ms(100);
    CHECK_EQ(write(*static_cast<int*>(argument), "56789", 5), 5);
}

void shut_later(void* argument)
{
    sleep_ms(100);
    CHECK_OK(shutdown(*static_cast<int*>(argument), SHUT_RD));
}

} // namespace

// MSG_PEEK with MSG_WAITALL waits for the rest and leaves it all to be read.
TEST(a_peek_waits_for_all)
{
    for (const bool tcp : {false, true}) {
        check_context(tcp ? "TCP" : "local");
        ends both = tcp ? ends() : ends(SOCK_STREAM);
        CHECK_EQ(write(both.a, "01234", 5), 5);
        const lwpid_t writer = start_thread(write_rest_later, &both.a);
        char buffer[16] = {};
        CHECK_EQ(receive(both.b, buffer, 10, MSG_PEEK | MSG_WAITALL), 10);
        CHECK(memcmp(buffer, "0123456789", 10) == 0);
        join_thread(writer);
        memset(buffer, 0, sizeof buffer);
        CHECK_EQ(receive(both.b, buffer, sizeof buffer, 0), 10);
        CHECK(memcmp(buffer, "0123456789", 10) == 0);
    }
}

TEST(gather_lists_with_empty_pieces)
{
    for (const int type : {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET}) {
        check_context("type %d", type);
        ends both(type);
        char text[64];
        for (size_t i = 0; i < sizeof text; i++)
            text[i] = char('A' + i % 26);
        CHECK_EQ(write(both.a, text, sizeof text), sizeof text);
        static char into[64][2];
        iovec pieces[2 * 64];
        for (size_t i = 0; i < countof(pieces); i++)
            pieces[i] = i % 2 ? iovec{into[i / 2], 1} : iovec{into[i / 2] + 1, 0};
        memset(into, 0, sizeof into);
        msghdr message = {};
        message.msg_iov = pieces;
        message.msg_iovlen = countof(pieces);
        CHECK_EQ(recvmsg(both.b, &message, 0), ssize_t(sizeof text));
        for (size_t i = 0; i < sizeof text; i++)
            CHECK_EQ(into[i][0], text[i]);
        CHECK_EQ(message.msg_flags & MSG_TRUNC, 0);
    }
}

// A receiver waiting for data, or for the rest of what it asked for, returns when its socket is shut down.
TEST(a_shutdown_ends_a_waiting_receive)
{
    for (const int type : {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET}) {
        check_context("type %d", type);
        ends both(type);
        const lwpid_t shutter = start_thread(shut_later, &both.b);
        char buffer[8];
        CHECK_EQ(receive(both.b, buffer, sizeof buffer, 0), 0);
        join_thread(shutter);
        CHECK_EQ(receive(both.b, buffer, sizeof buffer, MSG_WAITALL), 0);
    }
    ends both(SOCK_STREAM);
    CHECK_EQ(write(both.a, "abc", 3), 3);
    const lwpid_t shutter = start_thread(shut_later, &both.b);
    char buffer[8];
    CHECK_EQ(receive(both.b, buffer, sizeof buffer, MSG_WAITALL), 3);
    join_thread(shutter);
}
