// Carries out a script of route requests on the routing socket and writes what each answered, for a
// system test to compare with a model. Lines of the script:
//
//     a DESTINATION BITS GATEWAY     add; 33 bits is a host route
//     d DESTINATION BITS             delete
//     g DESTINATION                  the gateway of the most specific route, or the error's name
//
// Addresses are dotted quads of the family given as the first argument (2 for the Internet family).
#include "abi/in.h"
#include "abi/route.h"
#include "check.h"
#include "lib/endian.h"

namespace {

int family;

sockaddr_in address_of(const char* text)
{
    uint32_t value = 0, part = 0;
    for (const char* at = text;; at++) {
        if (*at >= '0' && *at <= '9') {
            part = part * 10 + (*at - '0');
            continue;
        }
        value = value << 8 | part;
        part = 0;
        if (*at != '.')
            break;
    }
    sockaddr_in sin{};
    sin.sin_len = sizeof(sin);
    sin.sin_family = family;
    sin.sin_addr.s_addr = htonl(value);
    return sin;
}

struct message {
    rt_msghdr header;
    uint8_t addresses[256];
};

void put(message* m, size_t* length, int which, const sockaddr_in& sin)
{
    memcpy(reinterpret_cast<uint8_t*>(m) + *length, &sin, sizeof(sin));
    *length += rt_roundup(sizeof(sin));
    m->header.rtm_addrs |= 1 << which;
}

// The request's error, and the reply in `m`.
int exchange(int fd, message* m, size_t length)
{
    static int sequence;
    m->header.rtm_msglen = length;
    m->header.rtm_version = RTM_VERSION;
    m->header.rtm_seq = ++sequence;
    const int error = write(fd, m, length) < 0 ? errno : 0;
    for (;;) {
        const ssize_t got = CHECK_OK(read(fd, m, sizeof(*m)));
        if (got >= ssize_t(sizeof(rt_msghdr)) && m->header.rtm_seq == sequence &&
            m->header.rtm_pid == getpid())
            return error;
    }
}

void print_address(int out, const sockaddr_in& sin)
{
    const uint32_t a = ntohl(sin.sin_addr.s_addr);
    dprintf(out, "%u.%u.%u.%u\n", a >> 24, a >> 16 & 0xff, a >> 8 & 0xff, a & 0xff);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        usage("family script results");
    family = number_argument(argv[1]);
    size_t size;
    char* script = read_file(argv[2], &size);
    const int out = CHECK_OK(open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644));
    const int fd = CHECK_OK(socket(AF_ROUTE, SOCK_RAW, 0));
    for (char* line = script; line && *line;) {
        char* end = strchr(line, '\n');
        if (end)
            *end = '\0';
        char* words[4] = {};
        int count = 0;
        for (char* word = line; *word && count < 4;) {
            while (*word == ' ')
                word++;
            words[count++] = word;
            while (*word && *word != ' ')
                word++;
            if (*word)
                *word++ = '\0';
        }
        message m{};
        size_t length = sizeof(rt_msghdr);
        const sockaddr_in destination = address_of(words[1]);
        put(&m, &length, RTAX_DST, destination);
        if (words[0][0] == 'g') {
            m.header.rtm_type = RTM_GET;
            if (const int error = exchange(fd, &m, length)) {
                dprintf(out, "%s\n", error_name(error));
            } else {
                sockaddr_in gateway;
                memcpy(&gateway, m.addresses + rt_roundup(sizeof(sockaddr_in)), sizeof(gateway));
                print_address(out, gateway);
            }
        } else {
            const int bits = number_argument(words[2]);
            m.header.rtm_type = words[0][0] == 'a' ? RTM_ADD : RTM_DELETE;
            m.header.rtm_flags = RTF_UP | RTF_STATIC | (bits > 32 ? RTF_HOST : 0);
            if (m.header.rtm_type == RTM_ADD) {
                m.header.rtm_flags |= RTF_GATEWAY;
                put(&m, &length, RTAX_GATEWAY, address_of(words[3]));
            }
            if (bits <= 32) {
                sockaddr_in mask = address_of("0");
                mask.sin_family = 0;
                mask.sin_addr.s_addr = htonl(bits ? ~0u << (32 - bits) : 0);
                put(&m, &length, RTAX_NETMASK, mask);
            }
            const int error = exchange(fd, &m, length);
            dprintf(out, "%s\n", error ? error_name(error) : "ok");
        }
        line = end ? end + 1 : nullptr;
    }
    close(out);
    return 0;
}
