// DDP datagrams to and from a peer, for the system tests on the hub:
//
//     echo ping NET NODE PORT SIZE...   sends each size to an echo service and checks what comes back
//     echo serve PORT COUNT             answers COUNT datagrams with their own bytes
//     echo listen PORT NET NODE TO      sends "SCRIPT" to NET.NODE:TO from PORT, then prints the size of each
//                                       datagram that arrives within two seconds
//     echo burst NET NODE PORT COUNT    sends COUNT datagrams at once, marked 1 to COUNT, from one socket
//     echo route NET MASK GWNET GWNODE  adds a route to network NET/MASK through the gateway
//     echo stats                        the ten DDP counters
#include "abi/route.h"
#include "support.h"

namespace {

constexpr uint8_t DDP_TYPE_ECHO = 4;

unsigned number(const char* text) { return unsigned(strtoul(text, nullptr, 0)); }

void set_timeout(int s, int seconds)
{
    const timeval limit = {.tv_sec = seconds, .tv_usec = 0};
    CHECK_OK(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit));
}

int ping(int argc, char** argv)
{
    sockaddr_at to = at_address(number(argv[2]), number(argv[3]), number(argv[4]));
    const int s = ddp_socket();
    // Bound first: a network of 0 means the socket's own.
    sockaddr_at here = at_address(0, 0);
    CHECK_OK(bind(s, sa(here), sizeof here));
    socklen_t here_length = sizeof here;
    CHECK_OK(getsockname(s, sa(here), &here_length));
    const uint16_t network = to.sat_addr.s_net ? to.sat_addr.s_net : here.sat_addr.s_net;
    set_timeout(s, 5);
    static char out[DDP_MAXSZ], in[DDP_MAXSZ + 1];
    for (int i = 5; i < argc; i++) {
        const size_t size = number(argv[i]);
        fill_pattern(out, size, uint32_t(size));
        out[0] = DDP_TYPE_ECHO;
        CHECK_EQ(sendto(s, out, size, 0, sa(to), sizeof to), ssize_t(size));
        sockaddr_at from{};
        socklen_t length = sizeof from;
        const ssize_t got = recvfrom(s, in, sizeof in, 0, sa(from), &length);
        if (got < 0) {
            printf("echo %zu lost\n", size);
            continue;
        }
        const bool same = size_t(got) == size && memcmp(in, out, size) == 0 &&
                          from.sat_addr.s_net == network && from.sat_addr.s_node == to.sat_addr.s_node;
        printf("echo %zu %s\n", size, same ? "ok" : "wrong");
    }
    return 0;
}

int serve(char** argv)
{
    const int s = ddp_socket();
    sockaddr_at here = at_address(0, 0, number(argv[2]));
    CHECK_OK(bind(s, sa(here), sizeof here));
    set_timeout(s, 30);
    static char data[DDP_MAXSZ + 1];
    for (unsigned count = number(argv[3]); count > 0; count--) {
        sockaddr_at from{};
        socklen_t length = sizeof from;
        const ssize_t got = CHECK_OK(recvfrom(s, data, sizeof data, 0, sa(from), &length));
        CHECK_EQ(sendto(s, data, size_t(got), 0, sa(from), length), got);
    }
    printf("served\n");
    return 0;
}

int listen_for(char** argv)
{
    const int s = ddp_socket();
    sockaddr_at here = at_address(0, 0, number(argv[2]));
    CHECK_OK(bind(s, sa(here), sizeof here));
    sockaddr_at to = at_address(number(argv[3]), number(argv[4]), number(argv[5]));
    const char script[] = "\x04SCRIPT";
    CHECK_EQ(sendto(s, script, sizeof script - 1, 0, sa(to), sizeof to), ssize_t(sizeof script - 1));
    set_timeout(s, 2);
    static char data[DDP_MAXSZ + 1];
    ssize_t got;
    while ((got = recvfrom(s, data, sizeof data, 0, nullptr, nullptr)) >= 0)
        printf("got %zd %02x\n", got, uint8_t(data[got - 1]));
    printf("quiet\n");
    return 0;
}

int burst(char** argv)
{
    sockaddr_at to = at_address(number(argv[2]), number(argv[3]), number(argv[4]));
    const int s = ddp_socket();
    for (unsigned mark = 1; mark <= number(argv[5]); mark++) {
        const uint8_t datagram[] = {DDP_TYPE_ECHO, uint8_t(mark)};
        CHECK_EQ(sendto(s, datagram, sizeof datagram, 0, sa(to), sizeof to), ssize_t(sizeof datagram));
    }
    return 0;
}

int add_route(char** argv)
{
    struct {
        rt_msghdr header;
        sockaddr_at destination, gateway, mask;
    } request{};
    static_assert(sizeof(sockaddr_at) % RT_ADDR_ALIGN == 0);
    request.header.rtm_msglen = sizeof request;
    request.header.rtm_version = RTM_VERSION;
    request.header.rtm_type = RTM_ADD;
    request.header.rtm_flags = RTF_UP | RTF_GATEWAY;
    request.header.rtm_addrs = RTA_DST | RTA_GATEWAY | RTA_NETMASK;
    request.destination = at_address(number(argv[2]), 0);
    request.mask = at_address(number(argv[3]), 0);
    request.gateway = at_address(number(argv[4]), number(argv[5]));
    const int s = CHECK_OK(socket(AF_ROUTE, SOCK_RAW, 0));
    CHECK_EQ(write(s, &request, sizeof request), ssize_t(sizeof request));
    return 0;
}

int stats()
{
    uint64_t counters[DDP_NSTATS];
    ddp_stats(counters);
    for (uint64_t counter : counters)
        printf("%llu ", static_cast<unsigned long long>(counter));
    printf("\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && strcmp(argv[1], "ping") == 0)
        return ping(argc, argv);
    if (argc == 4 && strcmp(argv[1], "serve") == 0)
        return serve(argv);
    if (argc == 6 && strcmp(argv[1], "listen") == 0)
        return listen_for(argv);
    if (argc == 6 && strcmp(argv[1], "burst") == 0)
        return burst(argv);
    if (argc == 6 && strcmp(argv[1], "route") == 0)
        return add_route(argv);
    if (argc == 2 && strcmp(argv[1], "stats") == 0)
        return stats();
    dprintf(STDERR, "usage: echo ping|serve|listen|burst|route|stats ...\n");
    return 2;
}
