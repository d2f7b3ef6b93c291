// What nfssvc() refuses before any nfsd runs.
#include "abi/fcntl.h"
#include "abi/in.h"
#include "abi/in6.h"
#include "abi/mount.h"
#include "abi/nfs.h"
#include "abi/socket.h"
#include "check.h"

namespace {

int bound_datagram_socket(int family = AF_INET)
{
    const int s = CHECK_OK(socket(family, SOCK_DGRAM, 0));
    if (family == AF_INET6) {
        sockaddr_in6 any{};
        any.sin6_len = sizeof any;
        any.sin6_family = AF_INET6;
        CHECK_OK(bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any));
        return s;
    }
    sockaddr_in any{};
    any.sin_len = sizeof any;
    any.sin_family = AF_INET;
    CHECK_OK(bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any));
    return s;
}

} // namespace

TEST(registrations_and_requests_refused)
{
    const int file = CHECK_OK(open("plain", O_CREAT | O_RDWR, 0644));
    nfssvc_sockargs args{file, nullptr, 0};
    CHECK_ERROR(nfssvc(NFSSVC_ADDSOCK, &args), ENOTSOCK);
    args.sock = 999;
    CHECK_ERROR(nfssvc(NFSSVC_ADDSOCK, &args), EBADF);

    // One datagram socket of a family: a second would take the first one's place.
    args.sock = bound_datagram_socket();
    CHECK_OK(nfssvc(NFSSVC_ADDSOCK, &args));
    args.sock = bound_datagram_socket();
    CHECK_ERROR(nfssvc(NFSSVC_ADDSOCK, &args), EPERM);
    // IPv6 has a place of its own, taken once as well.
    args.sock = bound_datagram_socket(AF_INET6);
    CHECK_OK(nfssvc(NFSSVC_ADDSOCK, &args));
    args.sock = bound_datagram_socket(AF_INET6);
    CHECK_ERROR(nfssvc(NFSSVC_ADDSOCK, &args), EPERM);
    const int stream = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    args.sock = stream;
    CHECK_OK(nfssvc(NFSSVC_ADDSOCK, &args));
    args.sock = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    CHECK_OK(nfssvc(NFSSVC_ADDSOCK, &args));

    nfssvc_srvargs server{};
    server.cookie = 0x12345;
    CHECK_ERROR(nfssvc(NFSSVC_NFSD, &server), EINVAL);
    CHECK_ERROR(nfssvc(NFSSVC_MNTD, &server), ENOSYS);

    nfssvc_exportlist list{"plain", NFS_MAXEXPORTS + 1, nullptr};
    CHECK_ERROR(nfssvc(NFSSVC_REPLACEEXPORTSLIST, &list), EINVAL);
    list.count = 2;
    static export_spec entries[2] = {{.flags = int32_t(MNT_EXPORTED)}, {.flags = int32_t(MNT_EXPORTED)}};
    list.entries = entries;
    CHECK_ERROR(nfssvc(NFSSVC_SETEXPORTSLIST, &list), EOPNOTSUPP);
    // Set and replace at once is neither.
    CHECK_ERROR(nfssvc(NFSSVC_SETEXPORTSLIST | NFSSVC_REPLACEEXPORTSLIST, &list), EOPNOTSUPP);
    // A second default entry for one file system.
    CHECK_ERROR(nfssvc(NFSSVC_REPLACEEXPORTSLIST, &list), EPERM);
    list.count = 0;
    CHECK_OK(nfssvc(NFSSVC_REPLACEEXPORTSLIST, &list));

    // When the last nfsd leaves, every socket goes, and the datagram socket's place is free again.
    const pid_t nfsd = CHECK_OK(fork());
    if (nfsd == 0) {
        nfssvc_srvargs own{};
        _exit(nfssvc(NFSSVC_NFSD, &own) == 0 ? 0 : 1);
    }
    sleep_ms(200);
    CHECK_OK(kill(nfsd, SIGTERM));
    CHECK_KILLED(nfsd, SIGTERM);
    args.sock = bound_datagram_socket();
    CHECK_OK(nfssvc(NFSSVC_ADDSOCK, &args));
    args.sock = bound_datagram_socket(AF_INET6);
    CHECK_OK(nfssvc(NFSSVC_ADDSOCK, &args));
    // And goes again, for the programs that come next.
    const pid_t last = CHECK_OK(fork());
    if (last == 0) {
        nfssvc_srvargs own{};
        _exit(nfssvc(NFSSVC_NFSD, &own) == 0 ? 0 : 1);
    }
    sleep_ms(200);
    CHECK_OK(kill(last, SIGTERM));
    CHECK_KILLED(last, SIGTERM);
}
