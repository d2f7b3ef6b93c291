// ping: sends ICMP echo requests and reports the replies and the errors that come back.
//
//     ping [-D] [-f] [-c count] [-i wait] [-s size] [-t ttl] address
//
// -D sets "don't fragment". -f floods, for the superuser only: each request goes as soon as a reply comes or
// 10 ms have passed, and only the statistics are printed. -i waits so many seconds (fractions allowed; under
// 0.2 for the superuser only) between requests instead of one. The program is set-user-id root: it opens its
// raw socket and then becomes its caller again before it reads anything from the network.
#include "abi/ip.h"
#include "abi/ip_icmp.h"
#include "abi/poll.h"
#include "abi/time.h"
#include "echo.h"
#include "inet.h"
#include "lib/endian.h"
#include "runtime.h"

namespace {

constexpr const char* PROGRAM = "ping";
constexpr const char* USAGE = "[-D] [-f] [-c count] [-i wait] [-s size] [-t ttl] address";
constexpr size_t DEFAULT_DATA = 56;
constexpr size_t MAX_DATA = IP_MAXPACKET - sizeof(struct ip) - ICMP_MINLEN;
constexpr int64_t NS_PER_MS = 1'000'000, NS_PER_SECOND = 1'000'000'000;
constexpr int64_t INTERVAL_NS = NS_PER_SECOND;
constexpr int64_t SHORTEST_USER_INTERVAL_NS = 200 * NS_PER_MS;
constexpr int64_t FLOOD_INTERVAL_NS = 10 * NS_PER_MS;
constexpr int64_t LAST_WAIT_NS = 2000 * NS_PER_MS;
constexpr int NO_REPLY_STATUS = 2;

int raw = -1;
uint16_t ident;
bool dont_fragment, flood;
int ttl;
in_addr target, source;
size_t data_size = DEFAULT_DATA;
uint8_t* packet;
uint8_t* reply;
echo_tally tally;

// The Internet checksum of the message as it is laid out.
uint16_t checksum(const uint8_t* bytes, size_t size)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += uint32_t{bytes[i]} << 8 | bytes[i + 1];
    if (size % 2)
        sum += uint32_t{bytes[size - 1]} << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

void send_request(uint16_t sequence)
{
    const size_t header = dont_fragment ? sizeof(struct ip) : 0;
    uint8_t* message = packet + header;
    const size_t size = ICMP_MINLEN + data_size;
    memset(message, 0, ICMP_MINLEN);
    message[0] = ICMP_ECHO;
    store<be16>(message + 4, ident);
    store<be16>(message + 6, sequence);
    uint8_t* data = message + ICMP_MINLEN;
    echo_fill(data, data_size);
    store<be16>(message + 2, checksum(message, size));
    if (dont_fragment) {
        auto* ip_header = reinterpret_cast<struct ip*>(packet);
        memset(ip_header, 0, sizeof *ip_header);
        ip_header->ip_vhl = ip_make_vhl(sizeof *ip_header);
        ip_header->ip_len = htons(uint16_t(header + size));
        ip_header->ip_off = htons(IP_DF);
        ip_header->ip_ttl = uint8_t(ttl ? ttl : IP_DEFTTL);
        ip_header->ip_p = IPPROTO_ICMP;
        ip_header->ip_src = source;
        ip_header->ip_dst = target;
    }
    const sockaddr_in to = inet_sockaddr(target, 0);
    if (sendto(raw, packet, header + size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        dprintf(STDERR, "%s: sendto: %s\n", PROGRAM, error_name(errno));
        return;
    }
    echo_sent(tally, sequence);
}

const char* error_text(uint8_t type, uint8_t code)
{
    switch (type) {
    case ICMP_UNREACH:
        switch (code) {
        case ICMP_UNREACH_NET:
            return "Destination Net Unreachable";
        case ICMP_UNREACH_HOST:
            return "Destination Host Unreachable";
        case ICMP_UNREACH_PROTOCOL:
            return "Destination Protocol Unreachable";
        case ICMP_UNREACH_PORT:
            return "Destination Port Unreachable";
        case ICMP_UNREACH_NEEDFRAG:
            return "Frag needed and DF set";
        case ICMP_UNREACH_SRCFAIL:
            return "Source Route Failed";
        default:
            return "Destination Unreachable";
        }
    case ICMP_TIMXCEED:
        return code == ICMP_TIMXCEED_REASS ? "Frag reassembly time exceeded" : "Time to live exceeded";
    case ICMP_PARAMPROB:
        return "Parameter problem";
    case ICMP_SOURCEQUENCH:
        return "Source Quench";
    case ICMP_REDIRECT:
        return "Redirect";
    default:
        return nullptr;
    }
}

// One message from the socket: a reply of ours, an error about one of ours, or something to ignore. True
// for the first reply to a request.
bool take(const uint8_t* bytes, size_t size)
{
    if (size < sizeof(struct ip))
        return false;
    struct ip header;
    memcpy(&header, bytes, sizeof header);
    const size_t header_length = ip_header_length(header);
    if (header_length < sizeof header || size < header_length + ICMP_MINLEN)
        return false;
    const uint8_t* message = bytes + header_length;
    const size_t message_size = size - header_length;
    const uint8_t type = message[0], code = message[1];
    if (type == ICMP_ECHOREPLY) {
        if (load<be16>(message + 4) != ident)
            return false;
        const uint16_t sequence = load<be16>(message + 6);
        const echo_reply kind = echo_take(tally, sequence);
        if (kind == echo_reply::stray)
            return false;
        if (flood)
            return kind == echo_reply::first;
        printf("%zu bytes from %s: icmp_seq=%u ttl=%u", message_size, inet_text(header.ip_src), sequence,
               header.ip_ttl);
        const uint8_t* data = message + ICMP_MINLEN;
        const size_t data_bytes = message_size - ICMP_MINLEN;
        echo_report(data, data_bytes, data_size, kind == echo_reply::duplicate);
        return kind == echo_reply::first;
    }
    const char* text = error_text(type, code);
    if (flood || !text || message_size < ICMP_MINLEN + sizeof(struct ip) + ICMP_MINLEN)
        return false;
    // The error quotes our request: its header and the start of its ICMP message.
    struct ip quoted;
    memcpy(&quoted, message + ICMP_MINLEN, sizeof quoted);
    const size_t quoted_length = ip_header_length(quoted);
    if (quoted.ip_p != IPPROTO_ICMP || message_size < ICMP_MINLEN + quoted_length + ICMP_MINLEN)
        return false;
    const uint8_t* request = message + ICMP_MINLEN + quoted_length;
    if (request[0] != ICMP_ECHO || load<be16>(request + 4) != ident)
        return false;
    printf("From %s icmp_seq=%u %s", inet_text(header.ip_src), load<be16>(request + 6), text);
    if (type == ICMP_UNREACH && code == ICMP_UNREACH_NEEDFRAG)
        printf(" (mtu = %u)", load<be16>(message + 6));
    printf("\n");
    return false;
}

// Takes what arrives until the deadline, or in a flood until the first reply.
void listen_until(int64_t deadline)
{
    for (;;) {
        const int64_t left = deadline - echo_now_ns();
        if (left <= 0)
            return;
        pollfd record = {.fd = raw, .events = POLLIN, .revents = 0};
        if (poll(&record, 1, int(left / NS_PER_MS) + 1) <= 0)
            continue;
        const ssize_t n = recvfrom(raw, reply, IP_MAXPACKET, 0, nullptr, nullptr);
        if (n > 0 && take(reply, size_t(n)) && flood)
            return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // The raw socket first, while the program may; from then on, only the caller's rights.
    raw = echo_open_raw(PROGRAM, AF_INET, IPPROTO_ICMP);

    long long count = -1;
    int64_t interval_ns = INTERVAL_NS;
    int argument = 1;
    for (; argument < argc && argv[argument][0] == '-'; argument++) {
        const char* option = argv[argument];
        if (strcmp(option, "-D") == 0)
            dont_fragment = true;
        else if (strcmp(option, "-f") == 0)
            flood = true;
        else if (argument + 1 < argc && strcmp(option, "-c") == 0)
            count = number_argument(argv[++argument]);
        else if (argument + 1 < argc && strcmp(option, "-i") == 0) {
            timespec wait;
            if (!seconds_span(argv[++argument], &wait))
                usage(USAGE);
            interval_ns = int64_t(wait.tv_sec) * NS_PER_SECOND + wait.tv_nsec;
        } else if (argument + 1 < argc && strcmp(option, "-s") == 0)
            data_size = size_t(number_argument(argv[++argument], 0, MAX_DATA));
        else if (argument + 1 < argc && strcmp(option, "-t") == 0)
            ttl = int(number_argument(argv[++argument], 0, IP_MAXTTL));
        else
            usage(USAGE);
    }
    if (argument + 1 != argc || !inet_parse(argv[argument], &target))
        usage(USAGE);
    if (flood && getuid() != 0) {
        dprintf(STDERR, "%s: -f is for the superuser\n", PROGRAM);
        return 1;
    }
    if (interval_ns < SHORTEST_USER_INTERVAL_NS && getuid() != 0) {
        dprintf(STDERR, "%s: -i under 0.2 seconds is for the superuser\n", PROGRAM);
        return 1;
    }
    ident = uint16_t(getpid());
    packet = static_cast<uint8_t*>(malloc(IP_MAXPACKET));
    reply = static_cast<uint8_t*>(malloc(IP_MAXPACKET));
    int buffer = int(IP_MAXPACKET) * 2;
    (void)setsockopt(raw, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    (void)setsockopt(raw, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (ttl && !dont_fragment && setsockopt(raw, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0)
        die_named(PROGRAM, "IP_TTL");
    if (dont_fragment) {
        const int on = 1;
        if (setsockopt(raw, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0)
            die_named(PROGRAM, "IP_HDRINCL");
    }

    printf("PING %s: %zu data bytes\n", inet_text(target), data_size);
    for (long long sequence = 0; count < 0 || sequence < count; sequence++) {
        send_request(uint16_t(sequence));
        const int64_t wait_ns = sequence + 1 == count ? LAST_WAIT_NS
                                : flood               ? FLOOD_INTERVAL_NS
                                                      : interval_ns;
        listen_until(echo_now_ns() + wait_ns);
    }
    printf("--- %s ping statistics ---\n", inet_text(target));
    echo_statistics(tally);
    return tally.received ? 0 : NO_REPLY_STATUS;
}
