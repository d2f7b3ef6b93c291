// nfsd: opens the NFS sockets, hands them to the kernel and runs the server threads.
//
//     nfsd [-u] [-t] [-6] [-n count]
//
// -u serves UDP, -t TCP (both when neither is given); -6 serves UDP over IPv6 as well, on the same port,
// which the port mapper (IPv4 only) does not list; -n is the number of servers (4). Each server is a
// process that stays in nfssvc() until a signal ends it. The first process accepts TCP connections and
// registers each with the kernel; killing it ends the servers too.
#include "abi/errno.h"
#include "abi/in6.h"
#include "abi/nfs.h"
#include "abi/socket.h"
#include "inet.h"
#include "lib/endian.h"
#include "rpc.h"
#include "runtime.h"

static constexpr int DEFAULT_SERVERS = 4, MAX_SERVERS = 32;

static pid_t servers[MAX_SERVERS];
static int server_count;
static bool use_udp, use_tcp, use_udp6;

static void add_socket(int s, const sockaddr_in* peer)
{
    nfssvc_sockargs args{s, reinterpret_cast<const sockaddr*>(peer), peer ? int32_t(sizeof *peer) : 0};
    if (nfssvc(NFSSVC_ADDSOCK, &args) != 0)
        warn("nfssvc");
}

static int bind_udp6()
{
    const int s = socket(AF_INET6, SOCK_DGRAM, 0);
    if (s < 0)
        return -1;
    sockaddr_in6 any{};
    any.sin6_len = sizeof any;
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(NFS_PORT);
    if (bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        close(s);
        return -1;
    }
    return s;
}

[[noreturn]] static void serve()
{
    static uint8_t authenticator[RPCAUTH_MAXSIZ], verifier[RPCAUTH_MAXSIZ];
    nfssvc_srvargs args{};
    args.authenticator = authenticator;
    args.verifier = verifier;
    int flags = NFSSVC_NFSD;
    for (;;) {
        if (nfssvc(flags, &args) == 0)
            exit(0);
        if (errno != ENEEDAUTH)
            die("nfssvc");
        // No credentials can be checked here: every request handed up is refused.
        flags = NFSSVC_NFSD | NFSSVC_AUTHINFAIL;
    }
}

static void unregister()
{
    for (uint32_t version : {NFS_VER2, NFS_VER3})
        (void)rpc_register(NFS_PROG, version, false, 0, false);
}

static void stop(int)
{
    for (int i = 0; i < server_count; i++)
        (void)kill(servers[i], SIGTERM);
    unregister();
    exit(0);
}

int main(int argc, char** argv)
{
    int count = DEFAULT_SERVERS;
    int option;
    while ((option = getopt(argc, argv, "ut6n:")) != -1) {
        switch (option) {
        case 'u':
            use_udp = true;
            break;
        case 't':
            use_tcp = true;
            break;
        case '6':
            use_udp6 = true;
            break;
        case 'n':
            count = int(number_argument(optarg, INT32_MIN, INT32_MAX));
            if (count < 1 || count > MAX_SERVERS)
                usage("[-u] [-t] [-6] [-n count]");
            break;
        default:
            usage("[-u] [-t] [-6] [-n count]");
        }
    }
    if (!use_udp && !use_tcp)
        use_udp = use_tcp = true;

    int tcp = -1;
    unregister();
    if (use_udp) {
        const int udp = rpc_bind(SOCK_DGRAM, NFS_PORT, false);
        if (udp < 0)
            die("udp socket");
        add_socket(udp, nullptr);
        close(udp);
        for (uint32_t version : {NFS_VER2, NFS_VER3})
            if (!rpc_register(NFS_PROG, version, false, NFS_PORT, true))
                warn("portmap");
    }
    if (use_udp6) {
        const int udp6 = bind_udp6();
        if (udp6 < 0)
            die("udp6 socket");
        add_socket(udp6, nullptr);
        close(udp6);
    }
    if (use_tcp) {
        tcp = rpc_bind(SOCK_STREAM, NFS_PORT, false);
        if (tcp < 0)
            die("tcp socket");
        for (uint32_t version : {NFS_VER2, NFS_VER3})
            if (!rpc_register(NFS_PROG, version, true, NFS_PORT, true))
                warn("portmap");
    }
    for (int i = 0; i < count; i++) {
        const pid_t pid = fork();
        if (pid == 0)
            serve();
        if (pid > 0)
            servers[server_count++] = pid;
    }
    signal(SIGTERM, stop);
    signal(SIGINT, stop);
    if (tcp < 0) {
        int status;
        while (wait4(-1, &status, 0, nullptr) > 0)
            ;
        return 0;
    }
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int s = accept(tcp, reinterpret_cast<sockaddr*>(&peer), &length);
        if (s < 0)
            continue;
        add_socket(s, &peer);
        close(s);
    }
}
