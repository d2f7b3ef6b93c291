// Threads use, pass and close one another's sockets. Any call may fail; in the end nothing may be left.
#include "abi/poll.h"
#include "abi/socket.h"
#include "check.h"

constexpr unsigned THREADS = 4, STEPS = 2500, SEEDS = 2;
constexpr int FIRST_FD = 10, SOCKETS = 12;

static char buffer[20000];

static void meddle(void* seed)
{
    descriptor_dice dice(as_number(seed), FIRST_FD, SOCKETS);
    test_random& random = dice.random;

    for (unsigned step = 0; step < STEPS; step++) {
        constexpr int TYPES[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET};
        const int fd = dice.any(), type = TYPES[random.below(3)] | SOCK_NONBLOCK | SOCK_NOSIGPIPE;
        sockaddr name = {sizeof(name), AF_LOCAL, {char('a' + random.below(3))}};
        struct {
            cmsghdr header;
            int fds[2];
        } rights = {{sizeof(rights), SOL_SOCKET, SCM_RIGHTS, 0}, {dice.any(), dice.any()}};
        iovec segment = {buffer, random.below(2 << random.below(14))};
        msghdr message = {nullptr, 0, &segment, 1, &rights, sizeof(rights), 0};

        switch (random.below(16)) {
        case 0:
            if (int ends[2]; socketpair(AF_LOCAL, type, 0, ends) == 0)
                dice.keep(ends[0]), dice.keep(ends[1]);
            break;
        case 1:
            dice.keep(socket(AF_LOCAL, type, 0));
            break;
        case 2:
            unlink(name.sa_data);
            bind(fd, &name, sizeof(name));
            listen(fd, random.below(3));
            break;
        case 3 ... 4:
            connect(fd, &name, sizeof(name));
            break;
        case 5:
            dice.keep(paccept(fd, nullptr, nullptr, nullptr, SOCK_NONBLOCK | SOCK_NOSIGPIPE));
            break;
        case 6:
            if (random.below(3) == 0)
                shutdown(fd, random.below(3));
            break;
        case 7: {
            const int size = random.below(sizeof(buffer));
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF + random.below(4), &size, sizeof(size));
            break;
        }
        case 8 ... 9:
            sendmsg(fd, &message, 0);
            break;
        case 10:
            sendto(fd, buffer, segment.len, 0, step % 2 ? &name : nullptr, step % 2 * sizeof(name));
            break;
        case 11:
            read(fd, buffer, segment.len);
            break;
        case 12: {
            pollfd record = {fd, POLLIN | POLLOUT, 0};
            poll(&record, 1, 1);
            break;
        }
        default:
            if (recvmsg(fd, &message, random.below(4) ? 0 : MSG_PEEK) >= 0 &&
                message.msg_controllen == sizeof(rights))
                dice.keep(rights.fds[0]), dice.keep(rights.fds[1]);
        }
    }
}

TEST(nothing_is_left)
{
    const mbstat before = sysctl_get<mbstat>("kern.mbuf.stats");
    for (unsigned seed = 0; seed < SEEDS; seed++) {
        CHECK_CHILD(spawn([=] {
            lwpid_t threads[THREADS];
            for (unsigned i = 0; i < THREADS; i++)
                threads[i] = start_thread(meddle, reinterpret_cast<void*>(seed * THREADS + i));
            for (const lwpid_t thread : threads)
                join_thread(thread);
        }));
    }
    sleep_ms(4000); // for the collector
    const mbstat after = sysctl_get<mbstat>("kern.mbuf.stats");
    CHECK(memcmp(before.by_type, after.by_type, sizeof(after.by_type)) == 0);
}
