// Connecting to a local listener when memory is short.
#include "abi/errno.h"
#include "abi/socket.h"
#include "kern/proc/lwp.h"
#include "kern/vfs/syscalls.h"
#include "lib/string.h"
#include "softnet_wait.h"

static sockaddr_un local_name(const char* path)
{
    sockaddr_un name{.sun_len = sizeof(sockaddr_un), .sun_family = AF_LOCAL, .sun_path = {}};
    strlcpy(name.sun_path, path, sizeof(name.sun_path));
    return name;
}

static int connect_to(socket* so, const sockaddr_un& name)
{
    socket_guard held(so);
    return soconnect(so, reinterpret_cast<const sockaddr*>(&name), curlwp);
}

// The new connection's copy of the listener's name is not waited for under the lock the two share. The
// connection is made by a longer name, so that the lookup's own copy comes from another cache.
KERNEL_TEST(a_local_connect_copies_the_listeners_name_without_waiting_under_softnet_lock)
{
    static constexpr char path[] = "/tmp/kc.sock";
    const sockaddr_un bound = local_name(path), longer = local_name("/tmp/../tmp/kc.sock");
    socket *listener, *warm, *connector;
    (void)do_sys_unlink(path);
    CHECK_EQ(socreate(AF_LOCAL, &listener, SOCK_STREAM, 0, curlwp, nullptr), 0);
    CHECK_EQ(sobind(listener, reinterpret_cast<const sockaddr*>(&bound), curlwp), 0);
    CHECK_EQ(solisten(listener, 5, curlwp), 0);
    CHECK_EQ(socreate(AF_LOCAL, &warm, SOCK_STREAM, 0, curlwp, nullptr), 0);
    CHECK_EQ(connect_to(warm, longer), 0); // warms every cache the path uses
    CHECK_EQ(socreate(AF_LOCAL, &connector, SOCK_STREAM, 0, curlwp, nullptr), 0);

    int error = -1;
    bool waited;
    run_without_softnet_lock_when_short(
        SOCKADDR_HEAD_SIZE + sizeof(path), [&] { error = connect_to(connector, longer); }, &waited);
    CHECK(error == 0 || error == ENOBUFS);
    soclose(connector);
    soclose(warm);
    soclose(listener);
    CHECK_EQ(do_sys_unlink(path), 0);
}
