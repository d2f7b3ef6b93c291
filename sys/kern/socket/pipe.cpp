// Pipes as pairs of local sockets, which spares the install kernel the code of the ordinary ones.
#include "abi/unistd.h"
#include "kern/fd/file.h"
#include "kern/socket/syscalls.h"

void pipe_init() {}

int pipe1(lwp* l, int fds[2], int flags)
{
    if (flags & ~(O_NONBLOCK | O_CLOEXEC | O_NOSIGPIPE))
        return EINVAL;

    const int type = SOCK_STREAM | (flags & O_NONBLOCK ? SOCK_NONBLOCK : 0) |
                     (flags & O_CLOEXEC ? SOCK_CLOEXEC : 0) | (flags & O_NOSIGPIPE ? SOCK_NOSIGPIPE : 0);
    socket_pair pair;
    TRY(pair.create(l, AF_LOCAL, type, 0));
    pair.files[0]->flags &= ~FWRITE;
    pair.files[1]->flags &= ~FREAD;

    socket *reader = pair.files[0]->data_as<socket>(), *writer = pair.files[1]->data_as<socket>();
    {
        socket_guard held(writer);
        reader->state |= SS_ISAPIPE;
        writer->state |= SS_ISAPIPE;

        // A writer waits until there is room for a whole atomic write.
        reader->rcv.lowat = 1;
        writer->snd.lowat = PIPE_BUF;
    }
    fds[0] = pair.fds[0];
    fds[1] = pair.fds[1];
    pair.publish(l);
    return 0;
}
