// Receiving from a socket when mbufs run out: the copies that a peek or a partial read into mbufs makes.
#include "abi/errno.h"
#include "abi/socket.h"
#include "kern/fd/uio.h"
#include "kern/proc/lwp.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kernel_test.h"
#include "pool_shortage.h"

// With the mbufs at their limit, a peek at a local datagram's sender and a peek into mbufs at a stream's
// bytes end with ENOBUFS (the copy is not waited for under the socket's lock); once mbufs are back the same
// calls get what they asked for, and the data stays in the buffer.
KERNEL_TEST(a_peek_without_mbufs_for_its_copy_fails_soundly)
{
    struct peek {
        int type;
        bool wants_address, wants_mbufs;
    };
    for (const peek& p : {peek{SOCK_DGRAM, true, false}, peek{SOCK_STREAM, false, true}}) {
        socket *sender, *receiver;
        CHECK_EQ(socreate(AF_LOCAL, &receiver, p.type, 0, curlwp, nullptr), 0);
        CHECK_EQ(socreate(AF_LOCAL, &sender, p.type, 0, curlwp, receiver), 0);
        {
            socket_guard held(sender);
            CHECK_EQ(soconnect2(sender, receiver), 0);
        }
        char sent[] = "peeked";
        single_uio out(UIO_WRITE, sent, sizeof sent);
        CHECK_EQ(sosend(sender, nullptr, &out, nullptr, nullptr, 0, curlwp), 0);

        auto peek_once = [&](char(&into)[sizeof sent], mbuf** address, mbuf** data) {
            single_uio in(UIO_READ, into, sizeof into);
            int flags = MSG_PEEK | MSG_DONTWAIT;
            return soreceive(receiver, p.wants_address ? address : nullptr, &in,
                             p.wants_mbufs ? data : nullptr, nullptr, &flags);
        };
        char received[sizeof sent] = {};
        mbuf *address = nullptr, *data = nullptr;
        int short_error;
        {
            const pool_shortage shortage(mb_cache);
            short_error = peek_once(received, &address, &data);
        }
        m_freem(address);
        m_freem(data);
        address = data = nullptr;
        const int error = peek_once(received, &address, &data);
        const bool got_address = address != nullptr, got_data = data && mbuf_bytes(data) == sizeof sent;
        m_freem(address);
        m_freem(data);
        CHECK_EQ(soclose(sender), 0);
        CHECK_EQ(soclose(receiver), 0);
        CHECK_EQ(short_error, ENOBUFS);
        CHECK_EQ(error, 0);
        CHECK_EQ(got_address, p.wants_address);
        CHECK_EQ(got_data, p.wants_mbufs);
    }
}
