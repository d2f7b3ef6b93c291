// nc: joins standard input and output to a network peer.
//
//     nc [-u] [-N] [-w seconds] [-p port] address port
//     nc -l [-u] [-w seconds] [-p port] [port]
//
// The address may be IPv6; called as nc6, the program listens on IPv6 too.
// -u speaks UDP: each read of standard input is one datagram, and each datagram goes to standard output.
// Listening for UDP, the first datagram's sender becomes the peer. -N shuts the connection down for sending
// at the end of input (TCP); -w ends a connection idle for that long. Failures are reported by the error's
// name.
#include "abi/poll.h"
#include "abi/socket.h"
#include "inet.h"
#include "lib/endian.h"
#include "runtime.h"

namespace {

constexpr const char* PROGRAM = "nc";
constexpr size_t BUFFER_SIZE = 65536;
constexpr int MS_PER_SECOND = 1000;
constexpr const char* USAGE = "[-l] [-u] [-N] [-w seconds] [-p port] [address] [port]";

bool udp, listening, half_close;
int idle_ms = -1;
uint8_t buffer[BUFFER_SIZE];

// Copies between the socket and the standard streams until either side ends.
int relay(int s)
{
    bool input_open = true;
    for (;;) {
        pollfd records[2] = {{.fd = s, .events = POLLIN, .revents = 0},
                             {.fd = input_open ? STDIN : -1, .events = POLLIN, .revents = 0}};
        const int ready = poll(records, 2, idle_ms);
        if (ready < 0)
            die_named(PROGRAM, "poll");
        if (ready == 0)
            return 0; // idle for -w seconds
        if (records[0].revents) {
            const ssize_t n = recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr);
            if (n < 0)
                die_named(PROGRAM, "receive");
            if (n == 0 && !udp)
                return 0;
            if (!write_all(STDOUT, buffer, size_t(n)))
                die_named(PROGRAM, "write");
        }
        if (input_open && records[1].revents) {
            const ssize_t n = read(STDIN, buffer, sizeof buffer);
            if (n < 0)
                die_named(PROGRAM, "read");
            if (n == 0) {
                input_open = false;
                if (!udp && half_close && shutdown(s, SHUT_WR) != 0)
                    die_named(PROGRAM, "shutdown");
                if (udp && idle_ms < 0)
                    return 0;
                continue;
            }
            if (sendto(s, buffer, size_t(n), 0, nullptr, 0) != n)
                die_named(PROGRAM, "send");
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    uint16_t local_port = 0;
    int argument = 1;
    for (; argument < argc && argv[argument][0] == '-'; argument++) {
        const char* option = argv[argument];
        if (strcmp(option, "-u") == 0)
            udp = true;
        else if (strcmp(option, "-l") == 0)
            listening = true;
        else if (strcmp(option, "-N") == 0)
            half_close = true;
        else if (argument + 1 < argc && strcmp(option, "-w") == 0)
            idle_ms = int(number_argument(argv[++argument], 0, INT32_MAX / MS_PER_SECOND)) * MS_PER_SECOND;
        else if (argument + 1 < argc && strcmp(option, "-p") == 0) {
            if (!port_parse(argv[++argument], &local_port))
                usage(USAGE);
        } else
            usage(USAGE);
    }

    const char* name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
    bool v6 = strcmp(name, "nc6") == 0;
    in_addr peer_address{0};
    in6_addr peer_address6{};
    uint16_t peer_port = 0;
    if (listening) {
        if (argument < argc && (argument + 1 != argc || !port_parse(argv[argument], &local_port)))
            usage(USAGE);
        if (!local_port)
            usage(USAGE);
    } else {
        if (argument + 2 != argc || !port_parse(argv[argument + 1], &peer_port))
            usage(USAGE);
        if (inet6_parse(argv[argument], &peer_address6))
            v6 = true;
        else if (v6 || !inet_parse(argv[argument], &peer_address))
            usage(USAGE);
    }

    // Either family's address, in a buffer that holds both.
    sockaddr_in6 address{};
    const auto make_address = [&](uint16_t port, bool peer) {
        if (v6) {
            address = {};
            address.sin6_len = sizeof address;
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            if (peer)
                address.sin6_addr = peer_address6;
        } else {
            const sockaddr_in sin = inet_sockaddr(peer ? peer_address : in_addr{0}, port);
            memcpy(&address, &sin, sizeof sin);
        }
        return reinterpret_cast<const sockaddr*>(&address);
    };
    const socklen_t address_length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);

    const int s = socket(v6 ? AF_INET6 : AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (s < 0)
        die_named(PROGRAM, "socket");
    if (local_port || listening) {
        const int on = 1;
        (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(s, make_address(local_port, false), address_length) != 0)
            die_named(PROGRAM, "bind");
    }

    if (!listening) {
        if (connect(s, make_address(peer_port, true), address_length) != 0)
            die_named(PROGRAM, "connect");
        return relay(s);
    }
    if (!udp) {
        if (listen(s, 1) != 0)
            die_named(PROGRAM, "listen");
        const int connection = accept(s, nullptr, nullptr);
        if (connection < 0)
            die_named(PROGRAM, "accept");
        close(s);
        return relay(connection);
    }
    // UDP: the first datagram says who the peer is.
    sockaddr_in6 from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0)
        die_named(PROGRAM, "receive");
    if (!write_all(STDOUT, buffer, size_t(n)))
        die_named(PROGRAM, "write");
    if (connect(s, reinterpret_cast<const sockaddr*>(&from), length) != 0)
        die_named(PROGRAM, "connect");
    return relay(s);
}
