// ping6: sends ICMPv6 echo requests and reports the replies and the errors that come back.
//
//     ping6 [-c count] [-s size] [-h hoplimit] [-I index] [-b type] address
//
// -I sends through the interface of that index (which a link-local address needs); -b blocks one more
// message type in the socket's filter, which otherwise passes only replies and errors. The kernel computes
// the checksum. Set-user-id root: it opens its raw socket and then becomes its caller again.
#include "abi/icmp6.h"
#include "abi/in6.h"
#include "abi/ip6.h"
#include "abi/poll.h"
#include "abi/time.h"
#include "echo.h"
#include "inet.h"
#include "lib/endian.h"
#include "runtime.h"

namespace {

constexpr const char* PROGRAM = "ping6";
constexpr const char* USAGE = "[-c count] [-s size] [-h hoplimit] [-I index] [-b type] address";
constexpr size_t DEFAULT_DATA = 56;
constexpr size_t MAX_DATA = 65535 - sizeof(icmp6_hdr);
constexpr int MAX_HOPS = 255;
constexpr int MAX_ICMP6_TYPE = 255;
constexpr int INTERVAL_MS = 1000;
constexpr int LAST_WAIT_MS = 2000;
constexpr int NO_REPLY_STATUS = 2;
constexpr size_t CONTROL_SPACE = 64;

int raw = -1;
uint16_t ident;
sockaddr_in6 target{};
size_t data_size = DEFAULT_DATA;
uint8_t* packet;
uint8_t* reply;
echo_tally tally;

void send_request(uint16_t sequence)
{
    const size_t size = sizeof(icmp6_hdr) + data_size;
    memset(packet, 0, sizeof(icmp6_hdr));
    packet[0] = ICMP6_ECHO_REQUEST;
    store<be16>(packet + 4, ident);
    store<be16>(packet + 6, sequence);
    uint8_t* data = packet + sizeof(icmp6_hdr);
    echo_fill(data, data_size);
    if (sendto(raw, packet, size, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0) {
        dprintf(STDERR, "%s: sendto: %s\n", PROGRAM, error_name(errno));
        return;
    }
    echo_sent(tally, sequence);
}

const char* error_text(uint8_t type, uint8_t code)
{
    switch (type) {
    case ICMP6_DST_UNREACH:
        switch (code) {
        case ICMP6_DST_UNREACH_NOROUTE:
            return "Destination unreachable: no route";
        case ICMP6_DST_UNREACH_ADMIN:
            return "Destination unreachable: administratively prohibited";
        case ICMP6_DST_UNREACH_BEYONDSCOPE:
            return "Destination unreachable: beyond scope";
        case ICMP6_DST_UNREACH_ADDR:
            return "Destination unreachable: address unreachable";
        case ICMP6_DST_UNREACH_NOPORT:
            return "Destination unreachable: port unreachable";
        default:
            return "Destination unreachable";
        }
    case ICMP6_PACKET_TOO_BIG:
        return "Packet too big";
    case ICMP6_TIME_EXCEEDED:
        return code ? "Fragment reassembly time exceeded" : "Hop limit exceeded in transit";
    case ICMP6_PARAM_PROB:
        return "Parameter problem";
    default:
        return nullptr;
    }
}

// One message from the socket (which has no IPv6 header): a reply of ours, an error about one of ours, or
// something to ignore.
void take(const uint8_t* message, size_t size, const sockaddr_in6& from, int hlim)
{
    if (size < sizeof(icmp6_hdr))
        return;
    const uint8_t type = message[0], code = message[1];
    const char* source = inet6_text(from.sin6_addr);
    if (type == ICMP6_ECHO_REPLY) {
        if (load<be16>(message + 4) != ident)
            return;
        const uint16_t sequence = load<be16>(message + 6);
        const echo_reply kind = echo_take(tally, sequence);
        if (kind == echo_reply::stray)
            return;
        printf("%zu bytes from %s: icmp_seq=%u hlim=%d", size, source, sequence, hlim);
        const uint8_t* data = message + sizeof(icmp6_hdr);
        const size_t data_bytes = size - sizeof(icmp6_hdr);
        echo_report(data, data_bytes, data_size, kind == echo_reply::duplicate);
        return;
    }
    const char* text = error_text(type, code);
    // The error quotes our request: its IPv6 header and the start of the echo request.
    const size_t quoted = sizeof(icmp6_hdr) + sizeof(ip6_hdr);
    if (!text || size < quoted + sizeof(icmp6_hdr))
        return;
    ip6_hdr header;
    memcpy(&header, message + sizeof(icmp6_hdr), sizeof header);
    const uint8_t* request = message + quoted;
    if (header.ip6_nxt != IPPROTO_ICMPV6 || request[0] != ICMP6_ECHO_REQUEST ||
        load<be16>(request + 4) != ident)
        return;
    printf("From %s icmp_seq=%u %s", source, load<be16>(request + 6), text);
    if (type == ICMP6_PACKET_TOO_BIG)
        printf(" (mtu = %u)", load<be32>(message + 4));
    printf("\n");
}

void listen_until(int64_t deadline)
{
    for (;;) {
        const int64_t left = deadline - echo_now_ns();
        if (left <= 0)
            return;
        pollfd record = {.fd = raw, .events = POLLIN, .revents = 0};
        if (poll(&record, 1, int(left / 1000000) + 1) <= 0)
            continue;
        sockaddr_in6 from{};
        iovec vector = {.base = reply, .len = 65535};
        alignas(8) uint8_t control[CONTROL_SPACE];
        msghdr message = {.msg_name = &from,
                          .msg_namelen = sizeof from,
                          .msg_iov = &vector,
                          .msg_iovlen = 1,
                          .msg_control = control,
                          .msg_controllen = sizeof control,
                          .msg_flags = 0};
        const ssize_t n = recvmsg(raw, &message, 0);
        if (n <= 0)
            continue;
        int hlim = -1;
        for (size_t at = 0; at + sizeof(cmsghdr) <= message.msg_controllen;) {
            cmsghdr header;
            memcpy(&header, control + at, sizeof header);
            if (header.cmsg_len < sizeof header)
                break;
            if (header.cmsg_level == IPPROTO_IPV6 && header.cmsg_type == IPV6_HOPLIMIT)
                memcpy(&hlim, control + at + sizeof header, sizeof hlim);
            at += (header.cmsg_len + 7) & ~size_t{7};
        }
        take(reply, size_t(n), from, hlim);
    }
}

} // namespace

int main(int argc, char** argv)
{
    raw = echo_open_raw(PROGRAM, AF_INET6, IPPROTO_ICMPV6);

    long long count = -1;
    int hoplimit = -1;
    unsigned index = 0;
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(filter);
    for (int type :
         {ICMP6_ECHO_REPLY, ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG, ICMP6_TIME_EXCEEDED, ICMP6_PARAM_PROB})
        ICMP6_FILTER_SETPASS(type, filter);
    int argument = 1;
    for (; argument < argc && argv[argument][0] == '-'; argument++) {
        const char* option = argv[argument];
        if (argument + 1 >= argc)
            usage(USAGE);
        const char* value = argv[++argument];
        if (strcmp(option, "-c") == 0)
            count = number_argument(value);
        else if (strcmp(option, "-s") == 0)
            data_size = size_t(number_argument(value, 0, MAX_DATA));
        else if (strcmp(option, "-h") == 0)
            hoplimit = int(number_argument(value, -1, MAX_HOPS));
        else if (strcmp(option, "-I") == 0)
            index = unsigned(number_argument(value, 0, UINT32_MAX));
        else if (strcmp(option, "-b") == 0)
            ICMP6_FILTER_SETBLOCK(int(number_argument(value, 0, MAX_ICMP6_TYPE)), filter);
        else
            usage(USAGE);
    }
    target.sin6_len = sizeof target;
    target.sin6_family = AF_INET6;
    if (argument + 1 != argc || !inet6_parse(argv[argument], &target.sin6_addr))
        usage(USAGE);
    target.sin6_scope_id = index;
    ident = uint16_t(getpid());
    packet = static_cast<uint8_t*>(malloc(65535));
    reply = static_cast<uint8_t*>(malloc(65535));
    int buffer = 65535 * 2;
    (void)setsockopt(raw, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    (void)setsockopt(raw, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    const int on = 1;
    if (setsockopt(raw, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0)
        die_named(PROGRAM, "ICMP6_FILTER");
    if (setsockopt(raw, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on) != 0)
        die_named(PROGRAM, "IPV6_RECVHOPLIMIT");
    if (hoplimit >= 0) {
        if (setsockopt(raw, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hoplimit, sizeof hoplimit) != 0 ||
            setsockopt(raw, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hoplimit, sizeof hoplimit) != 0)
            die_named(PROGRAM, "hop limit");
    }
    if (index && setsockopt(raw, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0)
        die_named(PROGRAM, "IPV6_MULTICAST_IF");

    printf("PING6 %s: %zu data bytes\n", inet6_text(target.sin6_addr), data_size);
    for (long long sequence = 0; count < 0 || sequence < count; sequence++) {
        send_request(uint16_t(sequence));
        listen_until(echo_now_ns() + int64_t(sequence + 1 == count ? LAST_WAIT_MS : INTERVAL_MS) * 1000000);
    }
    printf("--- %s ping6 statistics ---\n", inet6_text(target.sin6_addr));
    echo_statistics(tally);
    return tally.received ? 0 : NO_REPLY_STATUS;
}
